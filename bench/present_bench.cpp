// The window loop's figures under Wine: time from process start to the first
// present, then rounds per second and CPU use with vsync on, first with
// nothing to show (idle), then with a 640x480 display surface drawn every
// round (targets: at most 61 per second at 60 Hz, under a quarter of a core).
// The process figure includes the OpenGL driver's own threads (llvmpipe's
// rasterizer threads under Wine, one per processor unless LP_NUM_THREADS says).
#include <glad/gl.h>
#include <windows.h>

#include <cstdio>
#include <vector>

#include "kernel/kernel.h"
#include "log.h"
#include "main.h"
#include "nv2a/nv2a.h"
#include "nv2a/nv2a_int.h"
#include "video/present.h"

namespace {

double filetime_s(FILETIME t) { return (double)(((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime) / 1e7; }

double now_s()
{
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return filetime_s(t);
}

double process_cpu_s()
{
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    return filetime_s(k) + filetime_s(u);
}

double thread_cpu_s()
{
    FILETIME c, e, k, u;
    GetThreadTimes(GetCurrentThread(), &c, &e, &k, &u);
    return filetime_s(k) + filetime_s(u);
}

bool g_show;
GLuint g_tex;

int surface(NV2AState*)
{
    if (!g_show) return 0;
    if (!g_tex) {
        std::vector<uint8_t> px(640 * 480 * 4, 0x80);
        glGenTextures(1, &g_tex);
        glBindTexture(GL_TEXTURE_2D, g_tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 640, 480, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    }
    return (int)g_tex;
}

PGRAPHRenderer bench_renderer()
{
    PGRAPHRenderer r = {CONFIG_DISPLAY_RENDERER_NULL, "Bench", {}};
    r.ops.get_framebuffer_surface = surface;
    return r;
}
const PGRAPHRenderer kBench = bench_renderer();

void measure(const char* what)
{
    const double secs = 3.0;
    double t0 = now_s(), p0 = process_cpu_s(), m0 = thread_cpu_s();
    int rounds = 0;
    while (now_s() - t0 < secs) {
        video_loop_once();
        rounds++;
    }
    double wall = now_s() - t0;
    printf("present, %s: %.1f rounds per second with vsync on (target <= 61 at 60 Hz)\n", what, rounds / wall);
    printf("present, %s: CPU %.1f%% of one core for the process, %.1f%% for the loop's thread (target < 25)\n", what,
           (process_cpu_s() - p0) / wall * 100.0, (thread_cpu_s() - m0) / wall * 100.0);
}

}  // namespace

int main()
{
    FILETIME created, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &created, &e, &k, &u);
    mm_init();
    g_config.display.renderer = CONFIG_DISPLAY_RENDERER_NULL;
    pgraph_renderer_register(&kBench);
    video_init();
    video_loop_once();
    printf("present: first present %.0f ms after process start (target < 1500)\n",
           (now_s() - filetime_s(created)) * 1000.0);
    while (!nv2a_renderer_ready()) Sleep(1);
    measure("idle");
    g_show = true;
    g_nv2a_display_gen.fetch_add(1);
    measure("showing a surface");
    fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 0);
}
