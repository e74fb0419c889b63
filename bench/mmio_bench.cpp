// Cost of a trapped register read: the fault path, the rewritten-site path, and
// the two floors they are measured against (a bare vectored-handler round trip
// and a bare stub-shaped call that reaches the device handler directly).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cpu/mmio.h"
#include "xbe.h"

namespace {

constexpr uint32_t kWin = 0xFB000000, kBare = 0xFB400000;

volatile uint32_t g_regs[16] = {0, 0, 0, 0, 0x1234};

__attribute__((noinline)) uint32_t dev_rd(void*, uint32_t off, unsigned) { return g_regs[(off >> 2) & 15]; }
void dev_wr(void*, uint32_t, uint32_t, unsigned) {}

__attribute__((force_align_arg_pointer)) LONG CALLBACK bare_handler(EXCEPTION_POINTERS* ep)
{
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    if (rec->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || rec->ExceptionInformation[1] - kBare >= 0x1000)
        return EXCEPTION_CONTINUE_SEARCH;
    ep->ContextRecord->Eax = dev_rd(nullptr, 0x10, 4);
    ep->ContextRecord->Eip += 2;  // mov eax,[ebx]
    return EXCEPTION_CONTINUE_EXECUTION;
}

extern "C" __attribute__((force_align_arg_pointer)) void bare_dispatch(int, StubFrame* f)
{
    f->eax = dev_rd(nullptr, 0x10, 4);
}

extern "C" uint32_t plain_read() { return dev_rd(nullptr, 0x10, 4); }

uint8_t* g_code = xbe_region;

// f(ebx, count): runs body count times in a dec ecx / jnz loop.
typedef void(__cdecl* Loop)(uint32_t ebx, uint32_t count);

// With x87, an x87 value stays live across the loop (fld1 ... fstp st0).
Loop make_loop(std::vector<uint8_t> body, int call_at = -1, const void* target = nullptr, bool x87 = false)
{
    std::vector<uint8_t> c = {0x53, 0x8B, 0x5C, 0x24, 0x08, 0x8B, 0x4C, 0x24, 0x0C};
    if (x87) c.insert(c.end(), {0xD9, 0xE8});
    size_t top = c.size();
    c.insert(c.end(), body.begin(), body.end());
    c.push_back(0x49);  // dec ecx
    c.push_back(0x75);  // jnz top
    c.push_back((uint8_t)(top - (c.size() + 1)));
    if (x87) c.insert(c.end(), {0xDD, 0xD8});
    c.push_back(0x5B);
    c.push_back(0xC3);
    uint8_t* at = g_code;
    g_code += (c.size() + 63) & ~(size_t)63;
    if (call_at >= 0) {
        uint32_t rel = (uint32_t)(uintptr_t)target - ((uint32_t)(uintptr_t)at + top + call_at + 5);
        memcpy(&c[top + call_at + 1], &rel, 4);
    }
    memcpy(at, c.data(), c.size());
    FlushInstructionCache(GetCurrentProcess(), at, c.size());
    return (Loop)(uintptr_t)at;
}

double now_s()
{
    static LARGE_INTEGER f;
    if (!f.QuadPart) QueryPerformanceFrequency(&f);
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart / (double)f.QuadPart;
}

// Best of five runs, in nanoseconds per iteration.
double time_ns(Loop f, uint32_t ebx, uint32_t n)
{
    f(ebx, 16);  // warm up (and rewrite a rewritable site)
    double best = 1e30;
    for (int k = 0; k < 5; k++) {
        double t0 = now_s();
        f(ebx, n);
        best = std::min(best, (now_s() - t0) * 1e9 / n);
    }
    return best;
}

}  // namespace

int main()
{
    mmio_register_c(kWin, 0x10000, dev_rd, dev_wr, nullptr, "bench");
    if (VirtualAlloc((void*)(uintptr_t)kBare, 0x1000, MEM_RESERVE, PAGE_NOACCESS) != (void*)(uintptr_t)kBare) {
        fprintf(stderr, "cannot reserve %08x\n", kBare);
        return 1;
    }
    // In front of the trap, as a later handler would be: the trap's faults pass it.
    AddVectoredExceptionHandler(1, bare_handler);

    Loop fault = make_loop({0x8B, 0x43, 0x10});                      // mov eax,[ebx+10h]: 3 bytes, never rewritten
    Loop site = make_loop({0x8B, 0x83, 0x10, 0, 0, 0});              // mov eax,[ebx+10h]: 6 bytes, rewritten
    Loop site_x87 = make_loop({0x8B, 0x83, 0x10, 0, 0, 0}, -1, nullptr, true);
    Loop bare = make_loop({0x8B, 0x03});                             // mov eax,[ebx] on a plain no-access page
    Loop stubcall = make_loop({0x9C, 0x60, 0x54, 0x68, 0, 0, 0, 0,   // pushfd, pushad, push esp, push 0
                               0xE8, 0, 0, 0, 0,                     // call bare_dispatch
                               0x83, 0xC4, 0x08, 0x61, 0x9D},        // add esp,8, popad, popfd
                              8, (const void*)&bare_dispatch);
    Loop plain = make_loop({0x51, 0xE8, 0, 0, 0, 0, 0x59}, 1, (const void*)&plain_read);  // push ecx, call, pop ecx

    const double f_ns = time_ns(fault, kWin, 20000);
    const double s_ns = time_ns(site, kWin, 2000000);
    const double sx_ns = time_ns(site_x87, kWin, 2000000);
    const double b_ns = time_ns(bare, kBare, 20000);
    const double c_ns = time_ns(stubcall, 0, 2000000);
    const double p_ns = time_ns(plain, 0, 10000000);
    uint32_t sum;
    const double rt_us = mmio_time_reads(kWin + 0x10, 10000, &sum);

    printf("register-trap benchmark (best of 5 runs)\n");
    printf("  fault path (title code, 3-byte form)   %8.3f us per access\n", f_ns / 1000);
    printf("  fault path (runtime code, bench loop)  %8.3f us per access (sum %08x)\n", rt_us, sum);
    printf("  rewritten-site path                    %8.1f ns per access\n", s_ns);
    printf("  rewritten-site path, x87 value live    %8.1f ns per access\n", sx_ns);
    printf("  bare vectored-handler round trip       %8.3f us\n", b_ns / 1000);
    printf("  bare stub-shaped call                  %8.1f ns\n", c_ns);
    printf("  plain call of the read handler         %8.1f ns\n", p_ns);
    printf("ratios (targets in brackets)\n");
    printf("  rewritten / bare stub-shaped call      %6.2fx  [<= 10]  %s\n", s_ns / c_ns, s_ns <= 10 * c_ns ? "met" : "MISSED");
    printf("  rewritten / plain call                 %6.2fx\n", s_ns / p_ns);
    printf("  fault / rewritten                      %6.1fx  [>= 20]  %s\n", f_ns / s_ns, f_ns >= 20 * s_ns ? "met" : "MISSED");
    printf("  fault / bare handler round trip        %6.2fx  [<= 1.5] %s\n", f_ns / b_ns, f_ns <= 1.5 * b_ns ? "met" : "MISSED");
    printf("  sites rewritten: %d\n", mmio_site_count());
    return 0;
}
