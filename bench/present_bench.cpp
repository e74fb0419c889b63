// The window loop's figures under Wine: time from process start to the first
// present, then presents per second and CPU use with vsync on and nothing to
// show (targets: at most 61 per second at 60 Hz, under a quarter of a core).
// The process figure includes the OpenGL driver's own threads (llvmpipe's
// rasterizer threads under Wine, one per processor unless LP_NUM_THREADS says).
#include <windows.h>

#include <cstdio>

#include "kernel/kernel.h"
#include "log.h"
#include "main.h"
#include "nv2a/nv2a.h"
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

}  // namespace

int main()
{
    FILETIME created, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &created, &e, &k, &u);
    mm_init();
    video_init();
    video_loop_once();
    printf("present: first present %.0f ms after process start (target < 1500)\n",
           (now_s() - filetime_s(created)) * 1000.0);
    while (!nv2a_renderer_ready()) Sleep(1);

    const double secs = 4.0;
    double t0 = now_s(), p0 = process_cpu_s(), m0 = thread_cpu_s();
    int presents = 0;
    while (now_s() - t0 < secs) {
        video_loop_once();
        presents++;
    }
    double wall = now_s() - t0;
    printf("present: %.1f presents per second with vsync on (target <= 61 at 60 Hz)\n", presents / wall);
    printf("present: CPU %.1f%% of one core for the process, %.1f%% for the window loop's thread (target < 25)\n",
           (process_cpu_s() - p0) / wall * 100.0, (thread_cpu_s() - m0) / wall * 100.0);
    fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 0);
}
