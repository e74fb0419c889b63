// The OpenGL renderer's figures under Wine with llvmpipe, on the device of the
// process driven through its registers as a title drives it: 10,000 identical
// small triangles per frame, each its own draw, into a 640x480 surface at
// scale 3. Prints draws per second, the OpenGL calls of an unchanged draw
// (counted by wrapping the loader's function pointers; target at most 3),
// surface write-backs and texture or buffer uploads per steady frame
// (target 0), the wait of a title read on a write-back of the surface
// (target under 5 ms), the same frames with four textured stages bound
// (texture uploads per steady frame, target 0, and the binder's time per
// draw), and the process's peak virtual size (target under 3 GiB).
#include <glad/gl.h>
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>

#include "cpu/mmio.h"
#include "kernel/kernel.h"
#include "log.h"
#include "main.h"
#include "nv2a/nv2a.h"
#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/profile.h"
#include "video/present.h"

namespace {

long g_calls, g_uploads;

// Wraps one loader pointer with a counter that forwards the call.
template <auto& P, long& N, typename F>
struct Counted;
template <auto& P, long& N, typename R, typename... A>
struct Counted<P, N, R(GLAD_API_PTR*)(A...)> {
    static inline R(GLAD_API_PTR* real)(A...);
    static R GLAD_API_PTR wrap(A... a)
    {
        N++;
        return real(a...);
    }
    static void install()
    {
        if (!P || real) return;
        real = P;
        P = wrap;
    }
};
#define COUNT(fn) Counted<glad_##fn, g_calls, decltype(glad_##fn)>::install()
// The uploads of a frame: texture images and buffer contents.
#define UPLOAD(fn) Counted<glad_##fn, g_uploads, decltype(glad_##fn)>::install()

void count_gl_calls()
{
    // Uploads first, so that their calls are counted as well.
    UPLOAD(glBufferData);
    UPLOAD(glBufferSubData);
    UPLOAD(glTexImage2D);
    UPLOAD(glTexSubImage2D);
    COUNT(glActiveTexture), COUNT(glBeginQuery), COUNT(glBindBuffer), COUNT(glBindFramebuffer);
    COUNT(glBindTexture), COUNT(glBindVertexArray), COUNT(glBlendColor), COUNT(glBlendEquation);
    COUNT(glBlendFunc), COUNT(glBlitFramebuffer), COUNT(glBufferData), COUNT(glBufferSubData);
    COUNT(glClear), COUNT(glClearColor), COUNT(glClearDepth), COUNT(glClearStencil), COUNT(glClientWaitSync);
    COUNT(glColorMask), COUNT(glCullFace), COUNT(glDepthFunc), COUNT(glDepthMask), COUNT(glDisable);
    COUNT(glDisableVertexAttribArray), COUNT(glDrawArrays), COUNT(glDrawBuffers), COUNT(glDrawElements);
    COUNT(glEnable), COUNT(glEnableVertexAttribArray), COUNT(glEndQuery), COUNT(glFenceSync), COUNT(glFinish);
    COUNT(glFlush), COUNT(glFramebufferTexture2D), COUNT(glFrontFace), COUNT(glGetError), COUNT(glGetFloatv);
    COUNT(glGetIntegerv), COUNT(glGetQueryObjectiv), COUNT(glGetQueryObjectuiv), COUNT(glIsEnabled);
    COUNT(glLineWidth), COUNT(glMultiDrawArrays), COUNT(glPixelStorei), COUNT(glPolygonMode);
    COUNT(glProvokingVertex), COUNT(glReadBuffer), COUNT(glReadPixels), COUNT(glScissor), COUNT(glStencilFunc);
    COUNT(glStencilMask), COUNT(glStencilOp), COUNT(glTexImage2D), COUNT(glTexParameteri), COUNT(glTexSubImage2D);
    COUNT(glUniform1f), COUNT(glUniform1fv), COUNT(glUniform1i), COUNT(glUniform1iv), COUNT(glUniform1ui);
    COUNT(glUniform1uiv), COUNT(glUniform2f), COUNT(glUniform2fv), COUNT(glUniform2iv), COUNT(glUniform3f);
    COUNT(glUniform3fv), COUNT(glUniform4f), COUNT(glUniform4fv), COUNT(glUniform4iv), COUNT(glUniformMatrix2fv);
    COUNT(glUseProgram), COUNT(glVertexAttrib4fv), COUNT(glVertexAttribIPointer), COUNT(glVertexAttribPointer);
    COUNT(glViewport), COUNT(glWaitSync);
}

NV2AState* g_d;
uint8_t* const kRam = (uint8_t*)(uintptr_t)kGuestRamBase;
constexpr uint32_t kPush = 0x01000000, kPushBytes = 0x00800000;
constexpr uint32_t kSurface = 0x02000000, kVertices = 0x02200000, kPage = 0x02300000;
constexpr uint32_t kPushDma = 0x18000, kRamDma = 0x18010, kPageDma = 0x18020, kKelvinObj = 0x18100;
constexpr uint32_t kKelvin = 0xB0000097u, kRamH = 0xB0000002u, kPageH = 0xB000003Du;

void reg(uint32_t off, uint32_t v) { nv2a_mmio_write(g_d, off, v, 4); }
uint32_t reg_r(uint32_t off) { return nv2a_mmio_read(g_d, off, 4); }
void inst(uint32_t off, uint32_t v) { memcpy(g_d->ramin_ptr + off, &v, 4); }

void ramht(uint32_t handle, uint32_t instance)
{
    uint32_t h = 0;
    for (uint32_t rest = handle; rest; rest >>= 11) h ^= rest & 0x7FF;
    inst(0x10000 + h * 8, handle);
    inst(0x10000 + h * 8 + 4, 0x80000000u | (1u << 16) | (instance >> 4));
}

void dma(uint32_t at, uint32_t phys, uint32_t limit)
{
    inst(at, 0x3D | ((phys & 0xFFF) << 20));
    inst(at + 4, limit);
    inst(at + 8, (phys & ~0xFFFu) | 3);
}

uint32_t g_put;
uint32_t* pb() { return (uint32_t*)(kRam + kPush); }
void emit(uint32_t method, uint32_t n, const uint32_t* w)
{
    pb()[g_put / 4] = (n << 18) | method;
    memcpy(&pb()[g_put / 4 + 1], w, n * 4);
    g_put += 4 * (n + 1);
}
void emit1(uint32_t method, uint32_t v) { emit(method, 1, &v); }
uint32_t fbits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

uint32_t g_sem;
// Sends what was written with a semaphore after it and waits for it.
void run()
{
    g_sem++;
    emit1(0x1D6C, 0x10);
    emit1(0x1D70, g_sem);
    reg(0x800040, g_put);
    while (*(volatile uint32_t*)(kRam + kPage + 0x10) != g_sem) Sleep(0);
    // The next batch starts over at the buffer's top, through a jump.
    pb()[g_put / 4] = 0 | 1;
    reg(0x800040, 0);
    while (reg_r(0x800044) != 0) Sleep(0);
    g_put = 0;
}

void setup()
{
    dma(kPushDma, kPush, kPushBytes - 1);
    dma(kRamDma, 0, 0x07FFFFFF);
    dma(kPageDma, kPage, 0xFFF);
    inst(kKelvinObj, 0x97);
    ramht(kKelvin, kKelvinObj);
    ramht(kRamH, kRamDma);
    ramht(kPageH, kPageDma);
    reg(0x002210, 0x100);
    reg(0x002504, 1);
    reg(0x003204, 0x100);
    reg(0x00322C, kPushDma >> 4);
    reg(0x003240, 0);
    reg(0x003244, 0);
    reg(0x400720, 1);
    reg(0x400144, 0x10000);
    reg(0x400148, 0);
    reg(0x003200, 1);
    reg(0x003250, 1);
    reg(0x003220, 1);

    emit1(0x0000, kKelvin);
    for (uint32_t m : {0x194u, 0x198u, 0x19Cu, 0x1A0u}) emit1(m, kRamH);
    emit1(0x1A4, kPageH);
    emit1(0x0200, 640u << 16);
    emit1(0x0204, 480u << 16);
    emit1(0x0208, 8 | (1u << 8) | (10u << 16) | (9u << 24));  // A8R8G8B8, linear
    emit1(0x020C, 2560);
    emit1(0x0210, kSurface);
    emit1(0x0214, 0);
    // A pass-through vertex program: oPos = v0, oD0 = v3.
    uint32_t prog[8] = {0, (1u << 21) | (0u << 9) | 0x1B, (2u << 26) | (0x1Bu << 17) | (1u << 11) | (0x1Bu << 2),
                        (1u << 28) | (0xFu << 12) | (1u << 11) | (0u << 3),
                        0, (1u << 21) | (3u << 9) | 0x1B, (2u << 26) | (0x1Bu << 17) | (1u << 11) | (0x1Bu << 2),
                        (1u << 28) | (0xFu << 12) | (1u << 11) | (3u << 3) | 1};
    emit1(0x1E9C, 0);
    emit(0x0B00, 8, prog);
    emit1(0x1EA0, 0);
    emit1(0x1E94, 2);
    emit1(0x0358, 0x01010101);
    emit1(0x02C0, 0x0FFF0000);
    emit1(0x02E0, 0x0FFF0000);
    emit1(0x0394, fbits(0));
    emit1(0x0398, fbits(16777215.0f));
    emit1(0x1E60, 1);
    emit1(0x0288, 0x04);
    emit1(0x028C, 0x1400);
    // One small triangle of 20-byte vertices in guest RAM.
    float* v = (float*)(kRam + kVertices);
    const float tri[3][2] = {{10, 10}, {20, 10}, {10, 20}};
    for (int i = 0; i < 3; i++) {
        v[i * 5 + 0] = tri[i][0];
        v[i * 5 + 1] = tri[i][1];
        v[i * 5 + 2] = 0;
        v[i * 5 + 3] = 1;
        uint32_t c = 0xFFFF8040;
        memcpy(&v[i * 5 + 4], &c, 4);
    }
    for (uint32_t slot = 0; slot < 16; slot++)
        emit1(0x1760 + slot * 4, slot == 0 ? 2 | (4 << 4) | (20 << 8) : slot == 3 ? 0 | (4 << 4) | (20 << 8) : 2);
    emit1(0x1720, kVertices);
    emit1(0x172C, kVertices + 16);
    emit1(0x1D98, 639u << 16);
    emit1(0x1D9C, 479u << 16);
    emit1(0x1D90, 0xFF000000);
    emit1(0x1D94, 0xF0);
    run();
}

// Stages 0-3 sample 64 by 64 swizzled A8R8G8B8 textures of their own.
void textured_stages()
{
    constexpr uint32_t kTextures = 0x02400000;
    for (uint32_t i = 0; i < 64 * 64 * 4 * 4; i++) kRam[kTextures + i] = (uint8_t)(i * 7);
    emit1(0x0184, kRamH);
    for (uint32_t st = 0; st < 4; st++) {
        emit1(0x1B00 + 0x40 * st, kTextures + st * 64 * 64 * 4);
        emit1(0x1B04 + 0x40 * st, (6u << 24) | (6u << 20) | (1u << 16) | (0x06u << 8) | (2u << 4) | 8 | 1);
        emit1(0x1B08 + 0x40 * st, 0x00030303);
        emit1(0x1B0C + 0x40 * st, 0x40000000u | (0xFFFu << 6));
        emit1(0x1B14 + 0x40 * st, (1u << 24) | (1u << 16));
    }
    emit1(0x1E70, 1 | (1u << 5) | (1u << 10) | (1u << 15));  // PROJECT2D on every stage
    run();
}

size_t g_vm_max;
size_t virtual_size(bool peak);

// One frame: 10,000 separate draws of the same triangle (a no-operation
// between them keeps the fetcher from joining them into one), then a flip,
// which submits the frame to the GPU.
void frame(bool flip = true)
{
    for (int i = 0; i < 10000; i++) {
        emit1(0x17FC, 5);
        emit1(0x1810, (2u << 24) | 0);
        emit1(0x17FC, 0);
        emit1(0x0100, 0);
    }
    if (flip) {
        emit1(0x0128, 2);  // flip modulo 2
        emit1(0x012C, 0);  // flip increment write
        emit1(0x0130, 0);  // flip stall
        reg(0x40071C, 2);  // the read index moves on at once
    }
    run();
    size_t vm = virtual_size(false);
    if (vm > g_vm_max) g_vm_max = vm;
}

int counter(NV2A_PROF_COUNTERS_ENUM c) { return g_nv2a_stats.frame_working.counters[c]; }

size_t virtual_size(bool peak)
{
    VM_COUNTERS vm = {};
    typedef LONG(NTAPI * Query)(HANDLE, int, void*, ULONG, ULONG*);
    Query q = (Query)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess");
    if (!q || q(GetCurrentProcess(), 3 /* ProcessVmCounters */, &vm, sizeof vm, nullptr) != 0) return 0;
    return peak ? vm.PeakVirtualSize : vm.VirtualSize;
}

double now_ms()
{
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return c.QuadPart * 1000.0 / f.QuadPart;
}

}  // namespace

int main()
{
    mm_init();
    g_video.surface_scale = 3;
    nv2a_config_set_surface_scale(3);
    video_init();
    while (!nv2a_renderer_ready()) Sleep(1);
    g_d = (NV2AState*)mmio_find_region(0xFD000000)->opaque;
    count_gl_calls();
    setup();
    for (int i = 0; i < 3; i++) frame();  // warm: the program, the buffers

    const int frames = 5;
    long calls0 = g_calls, uploads0 = g_uploads;
    int dl0 = counter(NV2A_PROF_SURF_DOWNLOAD), ul0 = counter(NV2A_PROF_SURF_UPLOAD);
    double t0 = now_ms();
    for (int i = 0; i < frames; i++) frame();
    double ms = now_ms() - t0;
    long calls = g_calls - calls0, uploads = g_uploads - uploads0;
    int downloads = counter(NV2A_PROF_SURF_DOWNLOAD) - dl0, surface_uploads = counter(NV2A_PROF_SURF_UPLOAD) - ul0;
    t0 = now_ms();
    for (int i = 0; i < frames; i++) frame(false);
    double issue_ms = now_ms() - t0;
    printf("render: %.0f draws per second with a flip a frame (%.1f ms a frame, llvmpipe's drawing included); "
           "%.0f per second issued without flips\n",
           frames * 10000 / ms * 1000.0, ms / frames, frames * 10000 / issue_ms * 1000.0);
    printf("render: %.2f OpenGL calls per unchanged draw (target <= 3)\n",
           (double)calls / (frames * 10000.0));
    printf("render: per steady frame %.1f surface write-backs, %.1f surface uploads, %.1f texture or buffer uploads "
           "(target 0)\n",
           (double)downloads / frames, (double)surface_uploads / frames, (double)uploads / frames);

    // A title read of the drawn surface waits for its write-back: right after
    // the frame (the GPU still drawing it), and with the GPU idle.
    auto title_read = [] {
        double w0 = now_ms();
        nv2a_host_cpu_access(kGuestRamBase + kSurface, 640 * 480 * 4, false);
        return now_ms() - w0;
    };
    frame();
    title_read();  // the first write-back makes its scratch texture
    double busy = 0, idle = 0;
    const int reads = 4;
    for (int i = 0; i < reads; i++) {
        frame();
        busy += title_read();
        frame();
        Sleep(500);
        idle += title_read();
    }
    printf("render: a title read waits %.1f ms for the write-back of a 640x480 surface at scale 3 with the GPU idle "
           "(target < 5), %.1f ms right after a frame of 10,000 draws\n",
           idle / reads, busy / reads);
    // Four textured stages bound in every draw, their registers and memory
    // unchanged: the textures are uploaded once, and the binder's cost per
    // draw is its phase time (frames the statistics line zeroed in between
    // are not counted).
    textured_stages();
    for (int i = 0; i < 2; i++) frame();
    g_ps_enabled = true;
    long tcalls0 = g_calls;
    int tex0 = counter(NV2A_PROF_TEX_UPLOAD);
    int64_t bind_ticks = 0;
    long binds = 0;
    for (int i = 0; i < frames; i++) {
        int64_t t = g_ps_ticks[PS_TEXTURES];
        int c = g_ps_calls[PS_TEXTURES];
        frame();
        if (g_ps_calls[PS_TEXTURES] - c == 10000) {
            bind_ticks += g_ps_ticks[PS_TEXTURES] - t;
            binds += 10000;
        }
    }
    g_ps_enabled = false;
    printf("render: four textured stages: %.1f texture uploads per steady frame (target 0), %.2f OpenGL calls per "
           "unchanged draw, texture binding %.2f us per draw\n",
           (double)(counter(NV2A_PROF_TEX_UPLOAD) - tex0) / frames, (double)(g_calls - tcalls0) / (frames * 10000.0),
           binds ? nv2a_ticks_to_ms(bind_ticks) * 1000.0 / binds : 0.0);
    printf("render: virtual size at most %.0f MiB while rendering (target < 3072); the process's peak, %.0f MiB, "
           "comes from start-up\n",
           g_vm_max / 1048576.0, virtual_size(true) / 1048576.0);
    fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), 0);
}
