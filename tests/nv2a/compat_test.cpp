/*
 * Checks the layer that supplies locks, events, threads, clocks, timers, settings and file calls
 * on Windows. The timer tests share one fixed pool: pool_ready() disarms it and clears the probes,
 * the test arms timers with absolute deadlines, and probe_fired() records the firings on another
 * thread while the test polls with wait_until(). Each timer test therefore has to begin with
 * pool_ready(). The settings are shared by the whole process too, so their defaults are read
 * before a setter runs.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "nv2a/compat/nv2a_compat.h"
#include "nv2a/compat/strdup_printf.h"

namespace {

// The unsigned difference stays right when GetTickCount wraps. pred is tried before the time is
// looked at, so a condition that already holds passes even with a timeout of 0.
template <class Pred>
bool wait_until(Pred pred, int timeout_ms)
{
    DWORD start = GetTickCount();
    while (!pred()) {
        if ((int)(GetTickCount() - start) > timeout_ms) return false;
        Sleep(1);
    }
    return true;
}

// The timers are set up on OS_CLOCK_VIRTUAL but their deadlines come from this clock, so both must
// count from the same origin.
int64_t now_ns() { return os_clock_get_ns(OS_CLOCK_REALTIME); }

TEST(OsCond, TimedWaitOfZeroReturnsFalseAtOnce)
{
    OsMutex m;
    OsCond c;
    os_mutex_init(&m);
    os_cond_init(&c);
    os_mutex_lock(&m);
    DWORD t0 = GetTickCount();
    EXPECT_FALSE(os_cond_timedwait(&c, &m, 0));
    EXPECT_LT(GetTickCount() - t0, 500u);
    EXPECT_FALSE(os_cond_timedwait(&c, &m, 20));
    os_mutex_unlock(&m);
}

struct CondPair {
    OsMutex m;
    OsCond c;
    bool flag;
};

// The flag changes under the mutex, so the waiter cannot miss it between its test and its wait.
void* signal_later(void* p)
{
    CondPair* cp = (CondPair*)p;
    Sleep(20);
    os_mutex_lock(&cp->m);
    cp->flag = true;
    os_cond_signal(&cp->c);
    os_mutex_unlock(&cp->m);
    return nullptr;
}

TEST(OsCond, SignalWakesATimedWaiter)
{
    CondPair cp;
    os_mutex_init(&cp.m);
    os_cond_init(&cp.c);
    cp.flag = false;
    OsThread t;
    // Taken before the thread starts, so the signaller cannot set the flag until the wait releases
    // the mutex. Otherwise the flag could be true at the first test, the loop would be skipped and
    // woken would stay false.
    os_mutex_lock(&cp.m);
    os_thread_create(&t, "signaller", signal_later, &cp, 0);
    bool woken = false;
    while (!cp.flag) woken = os_cond_timedwait(&cp.c, &cp.m, 5000);
    os_mutex_unlock(&cp.m);
    EXPECT_TRUE(woken);
    // cp is on this stack, so the thread must be done with it before the test returns.
    os_thread_join(&t);
}

TEST(OsEvent, IsManualReset)
{
    OsEvent e;
    os_event_init(&e, false);
    EXPECT_EQ(WaitForSingleObject(e.handle, 0), (DWORD)WAIT_TIMEOUT);
    os_event_set(&e);
    os_event_wait(&e);
    // A wait does not consume the signal.
    EXPECT_EQ(WaitForSingleObject(e.handle, 0), (DWORD)WAIT_OBJECT_0);
    os_event_reset(&e);
    EXPECT_EQ(WaitForSingleObject(e.handle, 0), (DWORD)WAIT_TIMEOUT);

    OsEvent s;
    os_event_init(&s, true);
    EXPECT_EQ(WaitForSingleObject(s.handle, 0), (DWORD)WAIT_OBJECT_0);
    CloseHandle(e.handle);
    CloseHandle(s.handle);
}

struct ThreadFacts {
    int priority;
    SIZE_T stack_reserve;
};

void* record_thread_facts(void* p)
{
    ThreadFacts* f = (ThreadFacts*)p;
    f->priority = GetThreadPriority(GetCurrentThread());
    MEMORY_BASIC_INFORMATION mbi;
    // The buffer is itself a local, so its address also serves as a point inside this thread's
    // stack.
    VirtualQuery(&mbi, &mbi, sizeof mbi);
    void* base = mbi.AllocationBase;
    SIZE_T total = 0;
    char* at = (char*)base;
    // The stack is one reservation split into reserved, guard and committed regions, so their
    // sizes are added up until the allocation base changes.
    while (VirtualQuery(at, &mbi, sizeof mbi) && mbi.AllocationBase == base) {
        total += mbi.RegionSize;
        at += mbi.RegionSize;
    }
    f->stack_reserve = total;
    return nullptr;
}

// The prefix is matched with its dot and in lower case: "mcpx." alone is enough, "mcpx" and
// "MCPX." are not. The name has no effect on the stack, which is 0x400000 bytes (4 MiB) in each
// case.
TEST(OsThread, PriorityFollowsTheNameAndTheStackIsReserved)
{
    struct {
        const char* name;
        int priority;
    } cases[] = {
        {"mcpx.voice_worker", THREAD_PRIORITY_HIGHEST},
        {"mcpx.", THREAD_PRIORITY_HIGHEST},
        {"mcpx", THREAD_PRIORITY_NORMAL},
        {"nv2a.pfifo_thread", THREAD_PRIORITY_NORMAL},
        {"MCPX.apu_thread", THREAD_PRIORITY_NORMAL},
        {nullptr, THREAD_PRIORITY_NORMAL},
    };
    for (const auto& c : cases) {
        // No thread has priority -99, so a thread that did not run cannot pass.
        ThreadFacts facts = {-99, 0};
        OsThread t;
        os_thread_create(&t, c.name, record_thread_facts, &facts, 0);
        ASSERT_NE(t.handle, nullptr);
        EXPECT_EQ(os_thread_join(&t), nullptr);
        EXPECT_EQ(t.handle, nullptr);
        EXPECT_EQ(facts.priority, c.priority) << (c.name ? c.name : "(null)");
        EXPECT_EQ(facts.stack_reserve, (SIZE_T)0x400000) << (c.name ? c.name : "(null)");
    }
    OsThread none = {nullptr};
    EXPECT_EQ(os_thread_join(&none), nullptr);
}

TEST(OsClock, CountsNanosecondsForward)
{
    int64_t a = os_clock_get_ns(OS_CLOCK_REALTIME);
    Sleep(20);
    int64_t b = os_clock_get_ns(OS_CLOCK_HOST);
    int64_t c = os_clock_get_ns(OS_CLOCK_VIRTUAL);
    // 15 ms for a sleep of 20 allows for a coarse system tick, and the 5 s limit below for a busy
    // machine; a clock in microseconds would fail here with about 20000.
    EXPECT_GE(b - a, 15000000);
    EXPECT_LT(b - a, 5000000000);
    EXPECT_GE(c, b);
}

// The service never gives a slot back, so every test shares one pool of 16
// timers, registered first in the process; the probes say what fired.
struct Probe {
    OsTimer* timer;
    std::atomic<int> fired;
    std::atomic<int64_t> fired_at;
    std::atomic<int> rearm_left;
};

constexpr int kSlots = 16;
OsTimer g_pool[kSlots];
Probe g_probes[kSlots];

void probe_fired(void* p)
{
    Probe* pr = (Probe*)p;
    // Stored before the count goes up, so a test that sees fired above 0 also finds the time set.
    pr->fired_at = now_ns();
    pr->fired++;
    if (pr->rearm_left > 0) {
        // Counted down before re-arming, as the next firing reads it: a start of 4 gives 1 + 4 = 5
        // firings.
        pr->rearm_left--;
        timer_mod(pr->timer, now_ns() + 1000000);
    }
}

void pool_ready()
{
    static bool ready = false;
    if (!ready) {
        for (int i = 0; i < kSlots; i++) {
            g_probes[i].timer = &g_pool[i];
            timer_init_full(&g_pool[i], OS_CLOCK_VIRTUAL, 1, probe_fired, &g_probes[i]);
        }
        ready = true;
    }
    for (int i = 0; i < kSlots; i++) {
        // Disarmed before its probe is cleared, or a timer left armed by an earlier test could
        // count in this one.
        timer_del(&g_pool[i]);
        g_pool[i].scale = 1;
        g_probes[i].fired = 0;
        g_probes[i].fired_at = 0;
        g_probes[i].rearm_left = 0;
    }
}

TEST(TimerService, InitialisedTimerIsNotPending)
{
    pool_ready();
    for (OsTimer& t : g_pool) {
        EXPECT_FALSE(timer_pending(&t));
        EXPECT_EQ(t.expire_time, -1);
    }
}

TEST(TimerService, PastDeadlineFiresOnce)
{
    pool_ready();
    timer_mod(&g_pool[0], 0);
    EXPECT_TRUE(wait_until([] { return g_probes[0].fired.load() > 0; }, 2000));
    Sleep(50);
    EXPECT_EQ(g_probes[0].fired.load(), 1);
    EXPECT_FALSE(timer_pending(&g_pool[0]));
}

TEST(TimerService, DeletedBeforeDueNeverFires)
{
    pool_ready();
    timer_mod(&g_pool[1], now_ns() + 60000000);
    EXPECT_TRUE(timer_pending(&g_pool[1]));
    timer_del(&g_pool[1]);
    EXPECT_FALSE(timer_pending(&g_pool[1]));
    Sleep(150);
    EXPECT_EQ(g_probes[1].fired.load(), 0);
}

TEST(TimerService, CallbackMayReArmItsOwnTimer)
{
    pool_ready();
    g_probes[2].rearm_left = 4;
    timer_mod(&g_pool[2], now_ns() + 1000000);
    EXPECT_TRUE(wait_until([] { return g_probes[2].fired.load() >= 5; }, 3000));
    Sleep(30);
    EXPECT_EQ(g_probes[2].fired.load(), 5);
}

// The deadline is kept as time * scale in nanoseconds, and a negative product means unarmed: -5 *
// 1 and 5 * -1 both end that way.
TEST(TimerService, NegativeProductLeavesTheTimerUnarmed)
{
    pool_ready();
    timer_mod(&g_pool[3], -5);
    EXPECT_FALSE(timer_pending(&g_pool[3]));
    g_pool[4].scale = -1;
    timer_mod(&g_pool[4], 5);
    EXPECT_FALSE(timer_pending(&g_pool[4]));
    // In microseconds, a minute ahead.
    g_pool[5].scale = 1000;
    int64_t us = now_ns() / 1000 + 60000000;
    timer_mod(&g_pool[5], us);
    EXPECT_EQ(g_pool[5].expire_time, us * 1000);
    timer_del(&g_pool[5]);
    Sleep(50);
    EXPECT_EQ(g_probes[3].fired.load() + g_probes[4].fired.load() + g_probes[5].fired.load(), 0);
    g_pool[4].scale = 1;
    g_pool[5].scale = 1;
}

TEST(TimerService, SixteenStaggeredTimersAllFireNeverEarly)
{
    pool_ready();
    int64_t deadline[kSlots];
    int64_t base = now_ns();
    // Later slots come due first, so slot order alone cannot pass the test.
    for (int i = 0; i < kSlots; i++) {
        // Slot 0 is due at base + 48 ms and slot 15 at base + 3 ms. One shared base keeps the gaps
        // exact however long the arming takes.
        deadline[i] = base + (int64_t)(kSlots - i) * 3000000;
        timer_mod(&g_pool[i], deadline[i]);
    }
    EXPECT_TRUE(wait_until(
        [] {
            for (const Probe& p : g_probes)
                if (p.fired.load() == 0) return false;
            return true;
        },
        3000));
    Sleep(20);
    for (int i = 0; i < kSlots; i++) {
        EXPECT_EQ(g_probes[i].fired.load(), 1) << "slot " << i;
        EXPECT_GE(g_probes[i].fired_at.load(), deadline[i]) << "slot " << i;
    }
}

// pool_ready() has to come first, to fill the 16 slots. Both extras are then refused with a single
// log line. A refused timer still takes a deadline and reports itself pending, so pending does not
// prove that it will fire.
TEST(TimerService, SeventeenthTimerIsRefusedAndLoggedOnce)
{
    pool_ready();
    static OsTimer extra[2];
    static std::atomic<int> extra_fired;
    LogCapture log;
    for (OsTimer& t : extra)
        timer_init_full(&t, OS_CLOCK_VIRTUAL, 1, [](void*) { extra_fired++; }, nullptr);
    EXPECT_EQ(log.count("timer service: all 16 slots taken"), 1);
    timer_mod(&extra[0], 0);
    EXPECT_TRUE(timer_pending(&extra[0]));
    // The pool still works beside it.
    timer_mod(&g_pool[6], 0);
    EXPECT_TRUE(wait_until([] { return g_probes[6].fired.load() > 0; }, 2000));
    Sleep(50);
    EXPECT_EQ(extra_fired.load(), 0);
    EXPECT_TRUE(timer_pending(&extra[0]));
}

TEST(Config, DefaultsAndSetters)
{
    EXPECT_EQ(g_config.display.renderer, CONFIG_DISPLAY_RENDERER_OPENGL);
    EXPECT_FALSE(g_config.display.require_renderer);
    EXPECT_EQ(g_config.display.quality.surface_scale, 1);
    EXPECT_TRUE(g_config.perf.cache_shaders);
    EXPECT_TRUE(g_config.audio.use_dsp);
    EXPECT_FALSE(g_config.audio.use_dsp_jit);
    EXPECT_TRUE(g_config.audio.hrtf);
    EXPECT_EQ(g_config.audio.volume_limit, 1.0f);
    EXPECT_EQ(g_config.audio.vp.num_workers, 0);

    // Values under 1 become 1, as 0 and -4 do; higher ones, up to the 8 tried here, pass
    // unchanged.
    struct {
        int in, out;
    } scales[] = {{3, 3}, {2, 2}, {1, 1}, {0, 1}, {-4, 1}, {8, 8}};
    for (const auto& s : scales) {
        nv2a_config_set_surface_scale(s.in);
        EXPECT_EQ(g_config.display.quality.surface_scale, s.out) << s.in;
    }

    // A refused renderer returns false and leaves both fields as they were. Asking for OpenGL sets
    // require_renderer although it was already selected.
    EXPECT_FALSE(nv2a_config_set_renderer(CONFIG_DISPLAY_RENDERER_VULKAN));
    EXPECT_FALSE(nv2a_config_set_renderer(CONFIG_DISPLAY_RENDERER_NULL));
    EXPECT_FALSE(g_config.display.require_renderer);
    EXPECT_EQ(g_config.display.renderer, CONFIG_DISPLAY_RENDERER_OPENGL);
    EXPECT_TRUE(nv2a_config_set_renderer(CONFIG_DISPLAY_RENDERER_OPENGL));
    EXPECT_TRUE(g_config.display.require_renderer);

    EXPECT_STREQ(runtime_version, "windlemarsh-glsl2");
    EXPECT_EQ(strlen(runtime_version), 17u);
}

TEST(OsFiles, MkdirAndUnlinkReportTheRuntimeResult)
{
    char tmp[MAX_PATH];
    GetTempPathA(sizeof tmp, tmp);
    std::string dir = std::string(tmp) + "wm_nv2a_dir_" + std::to_string(GetCurrentProcessId());
    EXPECT_EQ(os_mkdir(dir.c_str()), 0);
    EXPECT_EQ(os_mkdir(dir.c_str()), -1);
    std::string file = dir + "\\f.bin";
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(os_unlink(file.c_str()), 0);
    EXPECT_EQ(os_unlink(file.c_str()), -1);
    // RemoveDirectoryA takes only an empty directory, so the file has to be gone by now.
    RemoveDirectoryA(dir.c_str());
}

TEST(StrdupPrintf, AllocatesExactlyTheText)
{
    char* s = g_strdup_printf("%s-%d", "abc", 42);
    EXPECT_STREQ(s, "abc-42");
    free(s);
    // Long text must come back whole: 5000 characters and 2 brackets make 5002, with the last at
    // index 5001.
    std::string big(5000, 'x');
    char* t = g_strdup_printf("<%s>", big.c_str());
    EXPECT_EQ(strlen(t), 5002u);
    EXPECT_EQ(t[5001], '>');
    free(t);
    char* e = g_strdup_printf("%s", "");
    EXPECT_STREQ(e, "");
    free(e);
}

}  // namespace
