// Kernel timers, time and delays.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kconc.h"

namespace {

// Drives the kernel's timers, clocks and delays through kc() and judges them by host time, timer
// header fields and the runs of a DPC. A timer test initialises a GTimer, usually ties a DPC to a
// Fires record, arms the timer and then waits on the timer itself or on the record's count.
// fire_dpc fills in an entry before it raises that count, and wait_until polls the count, so
// entries below it are complete. Due times and intervals are in units of 100 ns, negative for
// relative, while a timer's period is in milliseconds. Timers and records are locals of the tests,
// so a periodic timer has to be cancelled before its test returns.
constexpr uint32_t kTimeout = 0x102;
// A zero timeout makes a wait test the state once and return without blocking.
const int64_t kPoll = 0;

int64_t system_time()
{
    int64_t t;
    kc().KeQuerySystemTime(&t);
    return t;
}

// One DPC's runs, with the DPC inside the record and the record's address as its context, so it
// must stay in place while the timer is armed. n counts every run, but only the first 256 leave
// their times.
struct Fires {
    GDpc dpc;
    volatile LONG n = 0;
    double at[256];
    uint64_t arg_time[256];
};

// The two system arguments are the low and high halves of the fire time: a1 = 5 and a2 = 1 make
// 0x100000005. n is raised last, so a reader that sees 1 finds entry 0 filled in.
void __stdcall fire_dpc(GDpc*, void* ctx, uint32_t a1, uint32_t a2)
{
    Fires* f = (Fires*)ctx;
    LONG i = f->n;
    if (i < 256) {
        f->at[i] = now_s();
        f->arg_time[i] = (uint64_t)a2 << 32 | a1;
    }
    InterlockedIncrement(&f->n);
}

// Polls about once a millisecond. The result comes from the count and not from the clock, so a
// count reached right at the deadline still passes.
bool wait_until(volatile LONG* v, LONG want, double seconds)
{
    double end = now_s() + seconds;
    while (*v < want && now_s() < end) Sleep(1);
    return *v >= want;
}

TEST(Timers, InitializeTimerEx)
{
    for (uint32_t type : {0u, 1u}) {
        GTimer t;
        // Filled with 0xAA first, so that a field the initialiser leaves alone cannot pass for
        // zero.
        memset(&t, 0xAA, sizeof t);
        kc().KeInitializeTimerEx(&t, type);
        // Type 0 becomes 8, a notification timer, and type 1 becomes 9, a synchronization timer.
        EXPECT_EQ(t.Header.Type, 8 + type);
        EXPECT_EQ(t.Header.Size, 10);
        EXPECT_EQ(t.Header.Inserted, 0);
        EXPECT_EQ(t.Header.SignalState, 0);
        EXPECT_EQ(t.DueTime, 0u);
        EXPECT_EQ(t.Period, 0);
    }
}

TEST(Timers, AOneShotTimerSignalsAndQueuesItsDpc)
{
    GTimer t;
    kc().KeInitializeTimerEx(&t, 0);
    Fires f;
    kc().KeInitializeDpc(&f.dpc, fire_dpc, &f);
    int64_t before = system_time();
    double t0 = now_s();
    // -10000 is 1 ms from now. The result 0 says that the timer was not queued before the call.
    EXPECT_EQ(kc().KeSetTimer(&t, -10000, &f.dpc), 0u);
    EXPECT_EQ(t.DueTime, 0u);  // not written
    // At most 5 s, so that a timer that does not fire fails the test instead of hanging it.
    int64_t limit = -50000000;
    EXPECT_EQ(kc().KeWaitForSingleObject(&t, 0, 0, 0, &limit), 0u);
    double took = now_s() - t0;
    EXPECT_GE(took, 0.0009);
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(t.Header.SignalState, 1);  // a notification timer stays signalled
    EXPECT_EQ(t.Header.Inserted, 0);
    // The timer being signalled does not show that its DPC has run, so the count is waited for
    // separately.
    ASSERT_TRUE(wait_until(&f.n, 1, 5));
    EXPECT_GE((int64_t)f.arg_time[0], before);
    EXPECT_LE((int64_t)f.arg_time[0], system_time());
    // The timer has already expired, so there is nothing queued to cancel and the result is 0.
    EXPECT_EQ(kc().KeCancelTimer(&t), 0u);

    // A synchronization timer is consumed by its wait.
    GTimer s;
    kc().KeInitializeTimerEx(&s, 1);
    kc().KeSetTimer(&s, -10000, nullptr);
    EXPECT_EQ(kc().KeWaitForSingleObject(&s, 0, 0, 0, &limit), 0u);
    EXPECT_EQ(s.Header.SignalState, 0);
    EXPECT_EQ(kc().KeWaitForSingleObject(&s, 0, 0, 0, &kPoll), kTimeout);
}

TEST(Timers, SettingAQueuedTimerReplacesItsDueTimeAndPeriod)
{
    GTimer t;
    kc().KeInitializeTimerEx(&t, 0);
    EXPECT_EQ(kc().KeSetTimerEx(&t, -100000000, 5, nullptr), 0u);  // 10 s, periodic
    EXPECT_EQ(t.Header.Inserted, 1);
    EXPECT_EQ(t.Period, 5);
    t.Header.SignalState = 1;  // the title's own write
    double t0 = now_s();
    // 100 ms ahead, so a busy host cannot let it fire before the checks below.
    EXPECT_EQ(kc().KeSetTimer(&t, -1000000, nullptr), 1u);
    // Setting the timer has to clear the signal that was written by hand, or the poll below would
    // succeed at once.
    EXPECT_EQ(t.Header.SignalState, 0);
    // KeSetTimer takes no period, so the 5 ms from the first call must not survive.
    EXPECT_EQ(t.Period, 0);
    EXPECT_EQ(kc().KeWaitForSingleObject(&t, 0, 0, 0, &kPoll), kTimeout);
    int64_t limit = -50000000;
    EXPECT_EQ(kc().KeWaitForSingleObject(&t, 0, 0, 0, &limit), 0u);
    // Well under the 10 s of the first call, which shows that the old due time is gone.
    EXPECT_LT(now_s() - t0, 1.0);
    EXPECT_EQ(t.Header.Inserted, 0);

    // An absolute due time in the past fires on the next pass.
    EXPECT_EQ(kc().KeSetTimer(&t, 1, nullptr), 0u);
    EXPECT_EQ(kc().KeWaitForSingleObject(&t, 0, 0, 0, &limit), 0u);
    // And one 20 ms ahead after about 20 ms.
    t0 = now_s();
    EXPECT_EQ(kc().KeSetTimer(&t, system_time() + 200000, nullptr), 0u);
    EXPECT_EQ(kc().KeWaitForSingleObject(&t, 0, 0, 0, &limit), 0u);
    EXPECT_GE(now_s() - t0, 0.018);
}

TEST(Timers, APeriodicTimerFiresAtItsRateUntilCancelled)
{
    GTimer t;
    kc().KeInitializeTimerEx(&t, 1);
    Fires f;
    kc().KeInitializeDpc(&f.dpc, fire_dpc, &f);
    EXPECT_EQ(kc().KeSetTimerEx(&t, -160000, 16, &f.dpc), 0u);
    // Thirteen fires give entries 0 to 12, which lie 12 periods apart.
    ASSERT_TRUE(wait_until(&f.n, 13, 10));
    EXPECT_EQ(t.Header.Inserted, 1);
    // A periodic timer stays queued between fires, so the first cancel returns 1 and the second
    // finds nothing.
    EXPECT_EQ(kc().KeCancelTimer(&t), 1u);
    EXPECT_EQ(t.Header.Inserted, 0);
    EXPECT_EQ(kc().KeCancelTimer(&t), 0u);
    // The fire times the timer thread handed to the DPC, 12 periods apart.
    double span_ms = (double)(f.arg_time[12] - f.arg_time[0]) / 10000.0;
    // 12 periods of 16 ms are 192 ms; 172.8 to 288 ms are accepted.
    EXPECT_GT(span_ms, 12 * 16 * 0.9);
    EXPECT_LT(span_ms, 12 * 16 * 1.5);
    // A DPC queued just before the cancel may still run, so the count is taken after 30 ms. The
    // next 60 ms would hold three more periods if the timer were still going.
    Sleep(30);
    LONG n = f.n;
    Sleep(60);
    EXPECT_EQ(f.n, n) << "no fires after the cancel";
}

// The timer thread held up for 60 ms: the 5 ms timer fires once when it
// resumes and then keeps its rate; it does not fire for every period it missed.
TEST(Timers, APeriodicTimerThatFellBehindDoesNotCatchUp)
{
    GTimer t;
    kc().KeInitializeTimerEx(&t, 1);
    Fires f;
    kc().KeInitializeDpc(&f.dpc, fire_dpc, &f);
    kc().KeSetTimerEx(&t, -50000, 5, &f.dpc);
    ASSERT_TRUE(wait_until(&f.n, 2, 5));
    EnterCriticalSection(&g_timer_lock);
    Sleep(60);
    // Read while the lock is still held, so the entry with this index is the first fire after the
    // release.
    LONG before = f.n;
    int64_t released = system_time();
    LeaveCriticalSection(&g_timer_lock);
    // Fourteen fires, 5 ms apart, reach past the 50 ms window judged below.
    ASSERT_TRUE(wait_until(&f.n, before + 14, 5));
    kc().KeCancelTimer(&t);
    // The hold missed 12 periods. Catching up would fire about 12 times at once;
    // without it, the 50 ms after the release hold at most 10 fires and one for
    // the missed periods (one more for jitter). Single fires may be late on a
    // busy host, so gaps between neighbours are not judged.
    uint64_t a = f.arg_time[before];
    EXPECT_LT((int64_t)a - released, 200000) << "fired when the timer thread resumed";
    int in_window = 0;
    // n can pass 256, but the arrays cannot, so the index is bounded by both.
    for (LONG i = before; i < f.n && i < 256; i++)
        in_window += (int64_t)(f.arg_time[i] - released) < 500000;
    EXPECT_LE(in_window, 12) << "fires in the 50 ms after the release: a catch-up burst";
}

TEST(Timers, DueTimesFarInTheFutureDoNotWrapAround)
{
    int64_t now = system_time();
    struct Case {
        const char* what;
        // Subtracting INT64_MIN from the current time does not fit in int64_t. A due time that
        // wrapped would lie in the past, and its timer would fire at once.
        int64_t due;
    } cases[] = {
        {"relative, 30 years", -30LL * 365 * 86400 * 10000000},
        {"relative, 2^62", -(1LL << 62)},
        {"relative, the most negative value", INT64_MIN},
        {"absolute, 30 years ahead", now + 30LL * 365 * 86400 * 10000000},
        {"absolute, the largest value", INT64_MAX},
    };
    // Sized in full before any timer is armed, because growing the vector would move timers that
    // the kernel has queued.
    std::vector<GTimer> timers(std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        kc().KeInitializeTimerEx(&timers[i], 0);
        kc().KeSetTimer(&timers[i], cases[i].due, nullptr);
    }
    // Long enough for the timer thread to fire a timer whose due time had wrapped.
    Sleep(40);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(timers[i].Header.SignalState, 0);
        EXPECT_EQ(timers[i].Header.Inserted, 1);
        // The 1 confirms that the timer was still queued, and the cancel takes it off before the
        // vector's memory goes away.
        EXPECT_EQ(kc().KeCancelTimer(&timers[i]), 1u);
    }
}

TEST(Time, PerformanceCounterTickCountAndSystemTime)
{
    EXPECT_EQ(kc().KeQueryPerformanceFrequency(), 3375000u);
    LARGE_INTEGER q0, q1, f;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&q0);
    // Both kernel reads lie between the two host reads, so the kernel's span has to fit inside the
    // host's.
    uint64_t k0 = kc().KeQueryPerformanceCounter();
    Sleep(200);
    uint64_t k1 = kc().KeQueryPerformanceCounter();
    QueryPerformanceCounter(&q1);
    double host_s = (double)(q1.QuadPart - q0.QuadPart) / (double)f.QuadPart;
    double kernel_s = (double)(k1 - k0) / 3375000.0;
    EXPECT_LE(kernel_s, host_s);
    EXPECT_GT(kernel_s, host_s - 0.001);
    // Exact against the boot counter.
    LARGE_INTEGER q;
    QueryPerformanceCounter(&q);
    uint64_t k = kc().KeQueryPerformanceCounter();
    // Multiplying before dividing keeps the fraction: at 10000000 host ticks a second, 5000000
    // ticks since boot become 1687500.
    uint64_t want = (uint64_t)(q.QuadPart - g_boot_qpc) * 3375000 / (uint64_t)g_qpf;
    EXPECT_GE(k, want);
    EXPECT_LT(k - want, 3375000u / 100);

    uint32_t tick0 = xv_KeTickCount;
    Sleep(200);
    uint32_t tick1 = xv_KeTickCount;
    // Unsigned subtraction stays right when the count wraps: from 0xFFFFFF00 to 0x50 is 0x150, or
    // 336.
    EXPECT_GE(tick1 - tick0, 150u);
    EXPECT_LE(tick1 - tick0, 2000u);
    QueryPerformanceCounter(&q);
    uint32_t ms = (uint32_t)((q.QuadPart - g_boot_qpc) * 1000 / g_qpf);
    EXPECT_LE(ms - xv_KeTickCount, 100u) << "kept current by the timer thread";

    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    int64_t host = (int64_t)((uint64_t)ft.dwHighDateTime << 32 | ft.dwLowDateTime);
    int64_t st = system_time();
    EXPECT_GE(st, host);
    EXPECT_LT(st - host, 10000000);
    int64_t zero = 0, old = 0;
    // The call reports success and hands back the current time, but the zero is not taken over as
    // the new time. A null pointer for the old time is accepted too.
    EXPECT_EQ(kc().NtSetSystemTime(&zero, &old), 0u);
    EXPECT_GE(old, st);
    EXPECT_EQ(kc().NtSetSystemTime(&zero, nullptr), 0u);
    EXPECT_GE(system_time(), old) << "the clock was not changed";
}

void __stdcall nop_apc(ULONG_PTR) {}

TEST(Delays, KeDelayExecutionThread)
{
    struct Case {
        const char* what;
        bool absolute;
        // Used as it is when relative. For an absolute case it is added to the clock just before
        // the call, so 200000 is due 20 ms ahead and -10000000 lies one second in the past.
        int64_t interval;
        bool alertable, apc;
        // 0xC0 is STATUS_USER_APC, returned when an APC cut the delay short; a delay that ran its
        // course gives 0.
        uint32_t want;
        double min_s, max_s;
    } cases[] = {
        {"zero yields", false, 0, false, false, 0, 0, 0.5},
        {"10 ms", false, -100000, false, false, 0, 0.0095, 1.0},
        {"10 ms, alertable", false, -100000, true, false, 0, 0.009, 1.0},
        {"an APC ends an alertable delay", false, -100000000, true, true, 0xC0, 0, 1.0},
        {"an APC waits for a delay that is not alertable", false, -200000, false, true, 0, 0.019, 1.0},
        {"alertable under 1 ms takes the timer path", false, -5000, true, true, 0, 0.0004, 1.0},
        {"absolute, in the past", true, -10000000, false, false, 0, 0, 0.5},
        {"absolute, 20 ms ahead", true, 200000, false, false, 0, 0.019, 1.0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        SleepEx(0, TRUE);  // run what earlier cases left queued
        int64_t v = c.absolute ? system_time() + c.interval : c.interval;
        // Queued to this same thread, so it is already pending when the delay starts. An alertable
        // delay of 10 s then has to end at once.
        if (c.apc) QueueUserAPC(nop_apc, GetCurrentThread(), 0);
        double t0 = now_s();
        EXPECT_EQ(kc().KeDelayExecutionThread(1, c.alertable, &v), c.want);
        double took = now_s() - t0;
        EXPECT_GE(took, c.min_s);
        EXPECT_LT(took, c.max_s);
    }
    SleepEx(0, TRUE);
    EXPECT_NE(xthread_current()->delay_timer, nullptr);

    double t0 = now_s();
    // The argument is in microseconds, so 3000 must stall for at least 3 ms.
    kc().KeStallExecutionProcessor(3000);
    EXPECT_GE(now_s() - t0, 0.003);
}

}  // namespace
