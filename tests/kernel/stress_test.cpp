// Lock-order stress: device threads deliver interrupts (one of them draining
// DPCs inline) while title threads raise, spin in title code at DISPATCH_LEVEL,
// synchronise with interrupt routines, wait, set events and arm timers. Runs
// for WM_STRESS_SECONDS (default 60); a thread that stops making progress for
// 20 s ends the run as a deadlock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "kconc.h"

namespace {

// A xorshift generator, one per thread, so drawing a number needs no lock. The state must start
// nonzero, since zero maps to itself for ever. The seeds below are fixed, so a thread draws the
// same sequence on every run and only the interleaving differs.
struct Rng {
    uint32_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // Gives 0 to n - 1; n must not be zero.
    uint32_t below(uint32_t n) { return next() % n; }
};

constexpr int kDevices = 3;
constexpr int kTitles = 4;
constexpr uint32_t kIrqs[kDevices] = {3, 4, 5};
// Kernel timeouts count in units of 100 ns: zero polls and returns at once, a negative value is
// relative to now.
const int64_t kPoll = 0;
const int64_t kLostSignal = -100000000;  // 10 s

struct Shared {
    volatile LONG stop = 0;
    // Who is inside code that needs the dispatch lock, and inside code that
    // needs the interrupt lock; each may only ever be one thread.
    volatile LONG dispatch_inside = 0, int_inside = 0;
    volatile LONG dispatch_overlaps = 0, int_overlaps = 0;
    volatile LONG lost_signals = 0, lock_overlaps = 0, wait_errors = 0;
    volatile LONG isr_runs = 0, dpc_runs = 0, dpc_queued = 0, sections = 0, syncs = 0, pingpongs = 0;
    // Slots 0-2 belong to the device threads, 3-6 to the title threads and 7-8 to the lock
    // threads. The ping and pong threads have no slot; the watchdog follows them through
    // pingpongs.
    volatile LONG progress[kDevices + kTitles + 2] = {};

    GInterrupt irq[kDevices];
    // The level of each device's interrupt line: the device thread raises it to 1 and the
    // interrupt routine drops it to 0.
    volatile LONG line[kDevices] = {};
    GDpc dev_dpc[kDevices];
    GDpc title_dpc[kTitles];
    GTimer timer[kTitles];
    GDpc timer_dpc[kTitles];
    GTimer periodic;
    GDpc periodic_dpc;
    X_DISPATCHER_HEADER ping = guest_event(1, 0), pong = guest_event(1, 0);
    X_DISPATCHER_HEADER lock = guest_event(1, 1);  // a lock built on a synchronization event
    X_DISPATCHER_HEADER notify = guest_event(0, 0);
};
Shared* g;

// Detects a broken lock without being one: the increment gives 1 only when nobody else was inside,
// and anything higher is counted as an overlap. Nothing blocks here. Each call needs its leave()
// on the same counter, or every later entry counts as an overlap.
void enter(volatile LONG* inside, volatile LONG* overlaps)
{
    if (InterlockedIncrement(inside) != 1) InterlockedIncrement(overlaps);
}
void leave(volatile LONG* inside) { InterlockedDecrement(inside); }

uint32_t __stdcall stress_isr(GInterrupt* obj, void* ctx)
{
    int d = (int)(uintptr_t)ctx;
    enter(&g->int_inside, &g->int_overlaps);
    InterlockedIncrement(&g->isr_runs);
    title_code().spin_n(20);
    // The insert reports false when this DPC is already queued, so dpc_queued counts real
    // insertions only, and the final check against dpc_runs depends on that.
    if (kc().KeInsertQueueDpc(&g->dev_dpc[d], d, 0)) InterlockedIncrement(&g->dpc_queued);
    if ((g->isr_runs & 15) == 0) kc().KeSetEvent(&g->notify, 0, 0);
    // The source clears after a few deliveries.
    if ((g->isr_runs & 3) == 0) InterlockedExchange(&g->line[d], 0);
    leave(&g->int_inside);
    return 1;
}

void __stdcall stress_dpc(GDpc*, void* ctx, uint32_t, uint32_t)
{
    enter(&g->dispatch_inside, &g->dispatch_overlaps);
    InterlockedIncrement(&g->dpc_runs);
    // The low three bits of the context set the length: device contexts 0-2 spin 100, 150 or 200,
    // while title contexts 8-11 and timer contexts 16-19 both give 100 to 250.
    title_code().spin_n(100 + ((uint32_t)(uintptr_t)ctx & 7) * 50);
    leave(&g->dispatch_inside);
}

DWORD WINAPI device_thread(void* p)
{
    int d = (int)(uintptr_t)p;
    Rng r{0x9E3779B9u * (d + 1)};
    bool inline_dpcs = kIrqs[d] == 3;
    while (!g->stop) {
        InterlockedExchange(&g->line[d], 1);
        int n = 0;
        // Models a level-triggered line: deliver again while it stays raised. The loop also ends
        // when a delivery returns false or after 1002 of them, so one raise cannot hold the thread
        // for ever. From the sixth delivery on it yields between attempts.
        while (g->line[d] && n < 1002 && (inline_dpcs ? ke_fire_interrupt_c(kIrqs[d]) : ke_fire_interrupt(kIrqs[d]))) {
            if (++n > 5) Sleep(0);
        }
        InterlockedIncrement(&g->progress[d]);
        switch (r.below(4)) {
        case 0: SwitchToThread(); break;
        case 1: Sleep(0); break;
        case 2: Sleep(1); break;
        default: break;
        }
    }
    return 0;
}

// Shares int_inside with stress_isr, so a synchronised routine overlapping an interrupt routine is
// caught just like two interrupt routines overlapping.
uint32_t __stdcall stress_sync(void* ctx)
{
    enter(&g->int_inside, &g->int_overlaps);
    InterlockedIncrement(&g->syncs);
    title_code().spin_n(30);
    leave(&g->int_inside);
    return 1;
}

DWORD WINAPI title_thread(void* p)
{
    int t = (int)(uintptr_t)p;
    Rng r{0x85EBCA6Bu * (t + 7)};
    volatile LONG* progress = &g->progress[kDevices + t];
    while (!g->stop) {
        switch (r.below(8)) {
        case 0:
        case 1: {  // a section at DISPATCH_LEVEL in title code, now and then longer than the quick attempt
            uint32_t old = kc().KfRaiseIrql(DISPATCH_LEVEL);
            enter(&g->dispatch_inside, &g->dispatch_overlaps);
            InterlockedIncrement(&g->sections);
            // One time in 40 the spin is 20000 to 39999, otherwise 50 to 549.
            title_code().spin_n(r.below(40) == 0 ? 20000 + r.below(20000) : 50 + r.below(500));
            if (r.below(2)) kc().KeSetEvent(&g->notify, 0, 0);
            if (r.below(2) && kc().KeInsertQueueDpc(&g->title_dpc[t], t, 0)) InterlockedIncrement(&g->dpc_queued);
            // Must come before the level drops: a DPC that runs as soon as it is lowered enters
            // the same counter and would be reported as a false overlap.
            leave(&g->dispatch_inside);
            kc().KfLowerIrql(old);
            break;
        }
        case 2: {  // synchronise with a device's routine, from passive level or holding DISPATCH_LEVEL
            bool raised = r.below(2);
            uint32_t old = raised ? kc().KfRaiseIrql(DISPATCH_LEVEL) : 0;
            kc().KeSynchronizeExecution(&g->irq[r.below(kDevices)], stress_sync, nullptr);
            if (raised) kc().KfLowerIrql(old);
            break;
        }
        case 3: {  // now and then, a title handle through its record (records live for the process)
            if (r.below(64)) break;
            HANDLE h = nullptr;
            void* rec = nullptr;
            if (kc().NtCreateEvent(&h, nullptr, 1, 0) != 0 || kc().ObReferenceObjectByHandle(h, 0, &rec) != 0) {
                InterlockedIncrement(&g->wait_errors);
                break;
            }
            kc().NtSetEvent(h, nullptr);
            // The event resets itself when a wait succeeds, so the first poll must take the signal
            // and the second must time out with 0x102. A second success would mean the signal was
            // not consumed.
            if (kc().KeWaitForSingleObject(rec, 0, 0, 0, &kPoll) != 0) InterlockedIncrement(&g->lost_signals);
            if (kc().KeWaitForSingleObject(rec, 0, 0, 0, &kPoll) != 0x102) InterlockedIncrement(&g->wait_errors);
            kc().NtClose(h);
            break;
        }
        case 4: {  // re-arm or cancel a timer, sometimes wait for it
            if (r.below(3) == 0) {
                kc().KeCancelTimer(&g->timer[t]);
            } else {
                // Due in 0.1 to 3 ms: a draw of 0 gives -1000, a draw of 29 gives -30000.
                kc().KeSetTimer(&g->timer[t], -(int64_t)(1 + r.below(30)) * 1000, &g->timer_dpc[t]);
                if (r.below(2)) {
                    // Only this thread arms or cancels timer[t], so nobody can cancel it during
                    // the wait, and running into the 10 s limit means the expiry was lost.
                    uint32_t w = kc().KeWaitForSingleObject(&g->timer[t], 0, 0, 0, &kLostSignal);
                    if (w != 0) InterlockedIncrement(&g->lost_signals);
                }
            }
            break;
        }
        case 5: {  // wait on several objects with a short timeout
            void* objs[] = {&g->notify, &g->timer[t], &g->periodic};
            int64_t timeout = -(int64_t)r.below(3) * 10000;
            // Waits for any one of the three, so the result is an index from 0 to 2, or 0x102 on
            // timeout. The timeout is 0, 1 or 2 ms.
            uint32_t w = kc().KeWaitForMultipleObjects(3, objs, 1, 0, 0, 0, &timeout, nullptr);
            if (w > 2 && w != 0x102) InterlockedIncrement(&g->wait_errors);
            if (w == 0 && r.below(2)) g->notify.SignalState = 0;  // the title clears it itself
            break;
        }
        case 6: {
            int64_t d = -(int64_t)r.below(3) * 5000;
            kc().KeDelayExecutionThread(1, 0, &d);
            break;
        }
        default:
            if (kc().KeInsertQueueDpc(&g->title_dpc[t], t, 1)) InterlockedIncrement(&g->dpc_queued);
            break;
        }
        InterlockedIncrement(progress);
        title_code().spin_n(200 + r.below(2000));  // the title's own work between kernel calls
    }
    return 0;
}

// The event lock, held for a moment in title code.
volatile LONG g_lock_inside = 0;

// A successful wait resets the event and so takes the lock; setting it again hands the lock on. A
// thread whose wait fails leaves for good, and its progress slot then stands still.
DWORD WINAPI lock_thread(void* p)
{
    int t = (int)(uintptr_t)p;
    Rng r{0xC2B2AE35u * (t + 3)};
    while (!g->stop) {
        if (kc().KeWaitForSingleObject(&g->lock, 0, 0, 0, &kLostSignal) != 0) {
            InterlockedIncrement(&g->lost_signals);
            break;
        }
        enter(&g_lock_inside, &g->lock_overlaps);
        title_code().spin_n(1 + r.below(200));
        // Leave before the event is set: the other lock thread may wake at once and would be
        // counted as an overlap.
        leave(&g_lock_inside);
        kc().KeSetEvent(&g->lock, 0, 0);
        InterlockedIncrement(&g->progress[kDevices + kTitles + t]);
        title_code().spin_n(500 + r.below(2000));
    }
    return 0;
}

DWORD WINAPI ping_thread(void*)
{
    while (!g->stop) {
        kc().KeSetEvent(&g->ping, 0, 0);
        if (kc().KeWaitForSingleObject(&g->pong, 0, 0, 0, &kLostSignal) != 0) {
            InterlockedIncrement(&g->lost_signals);
            return 1;
        }
        InterlockedIncrement(&g->pingpongs);
    }
    // The partner may have seen stop still clear and be waiting for one more ping. Without this
    // last signal it would sit out its 10 s and count a lost signal.
    kc().KeSetEvent(&g->ping, 0, 0);
    return 0;
}

DWORD WINAPI pong_thread(void*)
{
    while (!g->stop) {
        if (kc().KeWaitForSingleObject(&g->ping, 0, 0, 0, &kLostSignal) != 0) {
            InterlockedIncrement(&g->lost_signals);
            return 1;
        }
        kc().KeSetEvent(&g->pong, 0, 0);
    }
    // The same parting signal the other way, for a ping thread already waiting when this loop saw
    // stop.
    kc().KeSetEvent(&g->pong, 0, 0);
    return 0;
}

TEST(LockOrder, DevicesAndTitleThreadsRunForAMinuteWithoutDeadlock)
{
    const char* env = getenv("WM_STRESS_SECONDS");
    double seconds = env && *env ? atof(env) : 60.0;
    g = new Shared();
    title_code();
    isr_stats();
    for (int d = 0; d < kDevices; d++) {
        uint8_t irql = 0;
        kc().HalGetInterruptVector(kIrqs[d], &irql);
        kc().KeInitializeInterrupt(&g->irq[d], stress_isr, (void*)(uintptr_t)d, kIrqs[d] + 48, irql, 0, 0);
        ASSERT_EQ(kc().KeConnectInterrupt(&g->irq[d]), 1u);
        kc().KeInitializeDpc(&g->dev_dpc[d], stress_dpc, (void*)(uintptr_t)d);
    }
    for (int t = 0; t < kTitles; t++) {
        kc().KeInitializeDpc(&g->title_dpc[t], stress_dpc, (void*)(uintptr_t)(t + 8));
        kc().KeInitializeDpc(&g->timer_dpc[t], stress_dpc, (void*)(uintptr_t)(t + 16));
        // Odd titles get a synchronization timer, which one wait consumes, and even titles a
        // notification timer, which stays signalled, so both kinds are exercised.
        kc().KeInitializeTimerEx(&g->timer[t], t & 1);
    }
    kc().KeInitializeDpc(&g->periodic_dpc, stress_dpc, (void*)(uintptr_t)24);
    kc().KeInitializeTimerEx(&g->periodic, 0);
    // First due after 2 ms, then every 2 ms.
    kc().KeSetTimerEx(&g->periodic, -20000, 2, &g->periodic_dpc);

    std::vector<HANDLE> threads;
    auto start = [&](LPTHREAD_START_ROUTINE fn, int arg) {
        threads.push_back(CreateThread(nullptr, 0, fn, (void*)(uintptr_t)arg, 0, nullptr));
    };
    for (int d = 0; d < kDevices; d++) start(device_thread, d);
    for (int t = 0; t < kTitles; t++) start(title_thread, t);
    for (int t = 0; t < 2; t++) start(lock_thread, t);
    start(ping_thread, 0);
    start(pong_thread, 0);

    const int watched = kDevices + kTitles + 2;
    LONG last[watched];
    double moved[watched];
    double begun = now_s();
    // No counter starts at -1, so the first look always registers as movement.
    for (int i = 0; i < watched; i++) last[i] = -1, moved[i] = begun;
    LONG last_pingpong = -1;
    double pingpong_moved = begun;
    while (now_s() - begun < seconds) {
        Sleep(250);
        double now = now_s();
        for (int i = 0; i < watched; i++) {
            if (g->progress[i] != last[i]) last[i] = g->progress[i], moved[i] = now;
            if (now - moved[i] > 20) {
                fprintf(stderr, "deadlock: thread %d made no progress for 20 s (dispatch owner %lu)\n", i,
                        g_dispatch_owner_tid);
                fflush(stderr);
                // Stuck threads could not be joined, so the process ends on the spot with code 3;
                // the flush comes first because termination skips the C runtime's own.
                TerminateProcess(GetCurrentProcess(), 3);
            }
        }
        if (g->pingpongs != last_pingpong) last_pingpong = g->pingpongs, pingpong_moved = now;
        if (now - pingpong_moved > 20) {
            fprintf(stderr, "deadlock: the ping-pong stopped for 20 s\n");
            fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }
    InterlockedExchange(&g->stop, 1);
    // The 30 s allowance exceeds the 10 s limit of the longest kernel wait, so a thread whose last
    // wait fails can still finish.
    EXPECT_EQ(WaitForMultipleObjects((DWORD)threads.size(), threads.data(), TRUE, 30000), WAIT_OBJECT_0);
    for (HANDLE h : threads) CloseHandle(h);
    // Timers stop before the queue is drained, since the periodic one would keep queueing its DPC.
    kc().KeCancelTimer(&g->periodic);
    for (int t = 0; t < kTitles; t++) kc().KeCancelTimer(&g->timer[t]);
    for (int d = 0; d < kDevices; d++) kc().KeDisconnectInterrupt(&g->irq[d]);
    // True while any DPC is still marked as queued. The mark says nothing about a routine already
    // taken off the queue and running, hence the short sleep after the polling loop.
    auto queued = [] {
        bool any = g->periodic_dpc.Inserted != 0;
        for (auto& d : g->dev_dpc) any |= d.Inserted != 0;
        for (auto& d : g->title_dpc) any |= d.Inserted != 0;
        for (auto& d : g->timer_dpc) any |= d.Inserted != 0;
        return any;
    };
    for (int i = 0; i < 5000 && queued(); i++) Sleep(1);
    Sleep(20);  // the last one dequeued finishes
    IsrStats st = isr_stats();
    fprintf(stderr,
            "stress %.0f s: %ld ISRs, %ld DPCs, %ld sections, %ld syncs, %ld ping-pongs; contended %ld, frozen %ld, "
            "retries %ld, gave up %ld\n",
            now_s() - begun, g->isr_runs, g->dpc_runs, g->sections, g->syncs, g->pingpongs, st.isr, st.frozen,
            st.retries, st.gaveup);
    EXPECT_EQ(g->dispatch_overlaps, 0);
    EXPECT_EQ(g->int_overlaps, 0);
    EXPECT_EQ(g->lock_overlaps, 0);
    EXPECT_EQ(g->lost_signals, 0);
    EXPECT_EQ(g->wait_errors, 0);
    EXPECT_GT(g->isr_runs, 1000);
    EXPECT_GT(g->pingpongs, 100);
    EXPECT_GT(st.frozen, 0) << "title code at DISPATCH_LEVEL was never frozen";
    // Runs may exceed dpc_queued because DPCs queued by timers are counted only when they run.
    EXPECT_GE(g->dpc_runs, g->dpc_queued) << "a queued DPC never ran";
    EXPECT_TRUE(free_for_others(&g_dispatch_lock));
    EXPECT_TRUE(free_for_others(&g_int_lock));
}

}  // namespace
