// Rewriting sites that other threads are executing, the limit of the site
// table, and many threads meeting fresh sites together.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mmio_test_util.h"

using namespace mt;

namespace {

constexpr uint32_t kValue = 0xC0FFEE11;

volatile uint32_t g_site;
volatile DWORD g_other_tid;
volatile LONG g_other_held;
HANDLE g_go_other, g_other_trapped;

// A fresh copy of mov eax,[ebx+10h] (a 6-byte, rewritable site) in the title region.
Call2 fresh_load(uint8_t** site)
{
    size_t off;
    auto code = call2(bytes({0x8B, 0x83, 0x10, 0, 0, 0}), &off);
    uint8_t* f = place(title_alloc(code.size()), code);
    *site = f + off;
    return (Call2)(uintptr_t)f;
}

bool wait_until(volatile uint8_t* p, uint8_t v)
{
    for (int i = 0; i < 10000 && *p != v; i++) Sleep(1);
    return *p == v;
}

DWORD WINAPI other_thread(void* p)
{
    auto* o = (std::pair<Call2, uint32_t>*)p;
    o->second = o->first(kWin + 0x100, 0);
    return 0;
}

DWORD WINAPI other_thread_on_go(void* p)
{
    WaitForSingleObject(g_go_other, 10000);
    return other_thread(p);
}

void prepare_value()
{
    memcpy(g_win_mem + 0x110, &kValue, 4);
    g_win_log.clear();
}

volatile uint8_t g_site_done;

// A thread that trapped on the original instruction, but whose exception reaches
// the trap only after another thread rewrote the site (or made it no-ops), runs
// the new code.
TEST(MmioRace, TrapOnASiteChangedMeanwhileResumesThere)
{
    setup();
    if (!patch_enabled()) GTEST_SKIP() << "needs site rewriting";
    struct Case {
        const char* name;
        std::vector<uint8_t> insn;
        uint8_t done;  // the site's first byte once changed
        int accesses;
    } cases[] = {
        {"register load", bytes({0x8B, 0x83, 0x10, 0, 0, 0}), 0xE9, 2},
        {"cli", bytes({0xFA}), 0x90, 0},
        {"wbinvd", bytes({0x0F, 0x09}), 0x66, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        size_t off;
        auto code = call2(k.insn, &off);
        uint8_t* f = place(title_alloc(code.size()), code);
        std::pair<Call2, uint32_t> other{(Call2)(uintptr_t)f, 0};
        g_site = (uint32_t)(uintptr_t)(f + off);
        g_site_done = k.done;
        prepare_value();
        g_other_held = 0;
        // Hold the other thread's exception in front of the trap until the site changed.
        g_front_hook = [](EXCEPTION_POINTERS* ep) {
            if (ep->ExceptionRecord->ExceptionCode == EXCEPTION_BREAKPOINT || GetCurrentThreadId() != g_other_tid)
                return;
            g_other_held = 1;
            wait_until((volatile uint8_t*)(uintptr_t)g_site, g_site_done);
        };
        DWORD tid;
        HANDLE h = CreateThread(nullptr, 0, other_thread, &other, CREATE_SUSPENDED, &tid);
        g_other_tid = tid;
        ResumeThread(h);
        for (int i = 0; i < 10000 && !g_other_held; i++) Sleep(1);
        ASSERT_TRUE(g_other_held);
        uint32_t mine = other.first(kWin + 0x100, 0);
        EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
        CloseHandle(h);
        g_front_hook = nullptr;
        g_other_tid = 0;
        EXPECT_EQ(*(uint8_t*)(uintptr_t)g_site, k.done);
        if (k.accesses) {
            EXPECT_EQ(mine, kValue);
            EXPECT_EQ(other.second, kValue);
        }
        EXPECT_EQ(g_win_log.size(), (size_t)k.accesses) << "each thread's access happened exactly once";
    }
}

void hold_rewrite(uint32_t site)
{
    if (site != g_site) return;
    SetEvent(g_go_other);
    WaitForSingleObject(g_other_trapped, 10000);
    Sleep(20);  // let the other thread reach the trap's wait
}

// A thread that meets the int3 of a half-rewritten site waits and resumes at the
// site once the jump is complete.
TEST(MmioRace, ThreadMeetingAHalfRewrittenSiteWaitsAndResumes)
{
    setup();
    if (!patch_enabled()) GTEST_SKIP() << "needs site rewriting";
    uint8_t* site;
    std::pair<Call2, uint32_t> other{fresh_load(&site), 0};
    g_site = (uint32_t)(uintptr_t)site;
    prepare_value();
    g_go_other = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_other_trapped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_front_hook = [](EXCEPTION_POINTERS* ep) {
        if (ep->ExceptionRecord->ExceptionCode == EXCEPTION_BREAKPOINT &&
            (uint32_t)(uintptr_t)ep->ExceptionRecord->ExceptionAddress == g_site)
            SetEvent(g_other_trapped);
    };
    mmio_set_rewrite_hook(hold_rewrite);
    LONG faults = g_win_faults, traps = g_breakpoints;
    HANDLE h = CreateThread(nullptr, 0, other_thread_on_go, &other, 0, nullptr);
    uint32_t mine = other.first(kWin + 0x100, 0);
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    CloseHandle(h);
    mmio_set_rewrite_hook(nullptr);
    g_front_hook = nullptr;
    CloseHandle(g_go_other);
    CloseHandle(g_other_trapped);
    EXPECT_EQ(mine, kValue);
    EXPECT_EQ(other.second, kValue);
    EXPECT_EQ(site[0], 0xE9);
    EXPECT_EQ(g_win_faults - faults, 1) << "only the rewriting thread faulted";
    EXPECT_EQ(g_breakpoints - traps, 1) << "the other thread met the int3";
    EXPECT_EQ(g_win_log.size(), 2u);
}

// Its own process (cpu_site_limit), since it uses up the site table.
TEST(MmioSiteLimit, SitesBeyondTheTableKeepFaulting)
{
    if (!getenv("WM_MMIO_SITE_LIMIT")) GTEST_SKIP() << "runs as cpu_site_limit";
    setup();
    ASSERT_TRUE(patch_enabled());
    prepare_value();
    Call2 first_f = nullptr;
    while (mmio_site_count() < kMmioMaxSites) {
        uint8_t* site;
        Call2 f = fresh_load(&site);
        int before = mmio_site_count();
        ASSERT_EQ(f(kWin + 0x100, 0), kValue);
        ASSERT_EQ(mmio_site_count(), before + 1);
        ASSERT_EQ(site[0], 0xE9);
        if (!first_f) first_f = f;
    }
    uint8_t* site;
    Call2 f = fresh_load(&site);
    uint8_t orig[6];
    memcpy(orig, site, 6);
    for (int i = 0; i < 3; i++) {
        LONG faults = g_win_faults;
        EXPECT_EQ(f(kWin + 0x100, 0), kValue);
        EXPECT_EQ(g_win_faults - faults, 1);
        EXPECT_TRUE(memcmp(site, orig, 6) == 0);
    }
    EXPECT_EQ(mmio_site_count(), kMmioMaxSites);
    LONG faults = g_win_faults;
    EXPECT_EQ(first_f(kWin + 0x100, 0), kValue) << "an early site still runs its stub";
    EXPECT_EQ(g_win_faults, faults);
}

struct StressRound {
    Call2 f;
    uint32_t ebx, want;
};

constexpr int kThreads = 8, kRounds = 3000;
StressRound g_rounds[kRounds];
volatile LONG g_round = -1, g_done, g_wrong;

DWORD WINAPI stress_thread(void*)
{
    for (int r = 0; r < kRounds; r++) {
        while (__atomic_load_n(&g_round, __ATOMIC_ACQUIRE) < r) YieldProcessor();
        const StressRound& k = g_rounds[r];
        for (int rep = 0; rep < 2; rep++)
            if (k.f(k.ebx, kStressEcx) != k.want) InterlockedIncrement(&g_wrong);
        InterlockedIncrement(&g_done);
    }
    return 0;
}

// Its own process (cpu_stress): every round gives all threads the same fresh
// code (two rewritable sites, a short read-modify-write that always faults, and
// a CLI that becomes a no-op), started together.
TEST(MmioStress, ThreadsMeetFreshSitesTogether)
{
    if (!getenv("WM_MMIO_STRESS")) GTEST_SKIP() << "runs as cpu_stress";
    setup();
    ASSERT_TRUE(patch_enabled());
    for (int r = 0; r < kRounds; r++) {
        uint32_t base = (uint32_t)(r * 0x40) & 0xFFC0;
        size_t off;
        auto code = call2(bytes({0x8B, 0x83, 0x04, 0, 0, 0,   // mov eax,[ebx+4]
                                 0x89, 0x8B, 0x08, 0, 0, 0,   // mov [ebx+8],ecx
                                 0x01, 0x4B, kStressAddOff,   // add [ebx+c],ecx
                                 0xFA}),                      // cli
                          &off);
        g_rounds[r] = {(Call2)(uintptr_t)place(title_alloc(code.size()), code), kStressWin + base,
                       stress_value(base + 4)};
    }
    HANDLE th[kThreads];
    for (HANDLE& h : th) h = CreateThread(nullptr, 0, stress_thread, nullptr, 0, nullptr);
    for (int r = 0; r < kRounds; r++) {
        __atomic_store_n(&g_round, r, __ATOMIC_RELEASE);
        while (__atomic_load_n(&g_done, __ATOMIC_ACQUIRE) < kThreads * (r + 1)) YieldProcessor();
    }
    EXPECT_EQ(WaitForMultipleObjects(kThreads, th, TRUE, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(g_wrong, 0);
    EXPECT_EQ(g_stress_bad, 0);
    EXPECT_EQ(g_stress_reads, kThreads * kRounds * 2 * 2);
    EXPECT_EQ(g_stress_writes, kThreads * kRounds * 2 * 2);
    EXPECT_EQ(mmio_site_count(), kMmioMaxSites);
}

}  // namespace
