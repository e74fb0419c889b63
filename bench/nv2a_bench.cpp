// Costs on the NV2A's hot paths, without the register trap in front: the block
// dispatch under the big lock, the clock read around profiled steps, a phase
// scope with timing off, and arming a software timer.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "nv2a/nv2a.h"
#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/profile.h"

template <class F>
static double ns_per_call(int n, F f)
{
    LARGE_INTEGER a, b, q;
    QueryPerformanceFrequency(&q);
    QueryPerformanceCounter(&a);
    for (int i = 0; i < n; i++) f(i);
    QueryPerformanceCounter(&b);
    return (double)(b.QuadPart - a.QuadPart) * 1e9 / (double)q.QuadPart / n;
}

int main()
{
    static MemoryRegion vram = {nullptr, 0x08000000};
    NV2AState* d = (NV2AState*)calloc(1, sizeof *d);
    d->vram = &vram;
    nv2a_power_on(d);
    ptimer_init(d);
    ptimer_reset(d);
    const int n = 2000000;
    uint32_t sink = 0;

    printf("dispatch, first block (PMC boot id): %.1f ns\n",
           ns_per_call(n, [&](int) { sink += nv2a_mmio_read(d, 0x000000, 4); }));
    printf("dispatch, last block (USER):         %.1f ns\n",
           ns_per_call(n, [&](int) { sink += nv2a_mmio_read(d, 0x800040, 4); }));
    printf("dispatch, PTIMER TIME_0:             %.1f ns\n",
           ns_per_call(n, [&](int) { sink += nv2a_mmio_read(d, 0x009400, 4); }));
    printf("dispatch, PFB store:                 %.1f ns\n",
           ns_per_call(n, [&](int i) { nv2a_mmio_write(d, 0x100240, (uint32_t)i, 4); }));
    printf("os_clock_get_ns:                     %.1f ns\n",
           ns_per_call(n, [&](int) { sink += (uint32_t)os_clock_get_ns(OS_CLOCK_REALTIME); }));
    g_ps_enabled = false;
    printf("ProfScope, timing off:               %.1f ns\n", ns_per_call(n, [&](int) { ProfScope s(PS_PUSHER); }));
    g_ps_enabled = true;
    printf("ProfScope, timing on:                %.1f ns\n", ns_per_call(n, [&](int) { ProfScope s(PS_PUSHER); }));
    OsTimer t;
    timer_init_full(&t, OS_CLOCK_VIRTUAL, 1, [](void*) {}, nullptr);
    int64_t later = os_clock_get_ns(OS_CLOCK_VIRTUAL) + 3600ll * 1000000000;
    printf("timer_mod (far deadline):            %.1f ns\n",
           ns_per_call(n / 10, [&](int i) { timer_mod(&t, later + i); }));
    timer_del(&t);
    // Keeps the reads from being optimised away.
    return sink == 0x12345678;
}
