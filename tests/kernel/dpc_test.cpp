// DPCs and interrupt delivery, driven by fake device threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "kconc.h"

namespace {

// Connects an interrupt object for the length of a test.
struct Connected {
    GInterrupt obj{};
    // Initializes and connects in one step. The vector is the level plus 48, the mapping
    // HalGetInterruptVector reports (3 gives 51), and initialization gets the bus level back from
    // it.
    Connected(uint32_t level, GIsr isr, void* ctx, uint32_t irql)
    {
        kc().KeInitializeInterrupt(&obj, isr, ctx, level + 48, irql, 0, 0);
        EXPECT_EQ(kc().KeConnectInterrupt(&obj), 1u);
    }
    // The tests declare this after the context and the fake device, so it is destroyed first: the
    // routine is off its level before the objects it points to go away.
    ~Connected() { kc().KeDisconnectInterrupt(&obj); }
};

// Passes on the IRQL that belongs to a bus level. The tests expect 26 minus the level, so level 3
// gives 23 and level 9 gives 17.
uint8_t level_of(uint32_t bus)
{
    uint8_t irql = 0;
    kc().HalGetInterruptVector(bus, &irql);
    return irql;
}

TEST(Interrupts, VectorsAndInterruptObjects)
{
    uint8_t irql = 0;
    EXPECT_EQ(kc().HalGetInterruptVector(3, &irql), 51u);
    EXPECT_EQ(irql, 23);
    EXPECT_EQ(kc().HalGetInterruptVector(5, nullptr), 53u);

    GInterrupt obj;
    // The fill makes a field that initialization forgets show up as 0xAA instead of passing as a
    // lucky zero.
    memset(&obj, 0xAA, sizeof obj);
    // The last three arguments carry bits above the low byte on purpose. Only the low part may
    // reach the object: 0x117 becomes IRQL 0x17, and 0x201 and 0x301 both become 1.
    kc().KeInitializeInterrupt(&obj, (GIsr)(uintptr_t)0x11223344, (void*)0x55667788, 51, 0x117, 0x201, 0x301);
    EXPECT_EQ(obj.ServiceRoutine, 0x11223344u);
    EXPECT_EQ(obj.ServiceContext, 0x55667788u);
    EXPECT_EQ(obj.BusInterruptLevel, 3u);
    EXPECT_EQ(obj.Irql, 0x17u);
    EXPECT_EQ(obj.Mode, 1);
    EXPECT_EQ(obj.ShareVector, 1);
    EXPECT_EQ(obj.Connected, 0);
    const uint8_t* raw = (const uint8_t*)&obj;
    for (int i = 0x13; i < 0x70; i++) EXPECT_EQ(raw[i], 0) << "byte " << i;
}

struct Counted {
    volatile LONG runs = 0;
    volatile LONG clear_line = 0;
    FakeDevice* dev = nullptr;
};

// Counts deliveries. With no device set, as when a test calls ke_fire_interrupt directly, there is
// no line to lower and it only counts.
uint32_t __stdcall counting_isr(GInterrupt*, void* ctx)
{
    Counted* c = (Counted*)ctx;
    InterlockedIncrement(&c->runs);
    if (c->dev) c->dev->lower();
    return 1;
}

TEST(Interrupts, ConnectingReplacesTheLevelsObjectAndDisconnectingKeepsTheOther)
{
    LogCapture log;
    Counted a, b;
    GInterrupt first{}, second{};
    kc().KeInitializeInterrupt(&first, counting_isr, &a, 48 + 9, level_of(9), 0, 0);
    kc().KeInitializeInterrupt(&second, counting_isr, &b, 48 + 9, level_of(9), 0, 0);
    // Nothing is connected at level 9 yet, so the call has no routine to run and reports false.
    EXPECT_FALSE(ke_fire_interrupt(9));
    EXPECT_EQ(kc().KeConnectInterrupt(&first), 1u);
    // Connecting an object that is already connected is refused with 0 and leaves it connected.
    EXPECT_EQ(kc().KeConnectInterrupt(&first), 0u);
    EXPECT_EQ(first.Connected, 1);
    // The level holds one object: the second takes the place of the first, although the first
    // still has Connected set. The next delivery therefore raises b.runs and not a.runs.
    EXPECT_EQ(kc().KeConnectInterrupt(&second), 1u);
    EXPECT_TRUE(ke_fire_interrupt(9));
    EXPECT_EQ(a.runs, 0);
    EXPECT_EQ(b.runs, 1);
    // The replaced object still counts as connected, so this returns 1 and clears its flag, but it
    // must not empty the level, which now belongs to the second object.
    EXPECT_EQ(kc().KeDisconnectInterrupt(&first), 1u);
    EXPECT_EQ(first.Connected, 0);
    EXPECT_TRUE(ke_fire_interrupt_c(9 + 32));  // levels count modulo 32
    EXPECT_EQ(b.runs, 2);
    EXPECT_EQ(kc().KeDisconnectInterrupt(&second), 1u);
    EXPECT_EQ(kc().KeDisconnectInterrupt(&second), 0u);
    EXPECT_FALSE(ke_fire_interrupt(9));
    EXPECT_FALSE(ke_fire_interrupt_c(9));
    EXPECT_EQ(b.runs, 2);
    char want[96];
    snprintf(want, sizeof want, "KeConnectInterrupt: irq 9 isr=%08x ctx=%08x", addr((void*)counting_isr), addr(&a));
    // Two lines are expected because both connect calls on the first object log, the refused one
    // included. The second object's line has another ctx and does not match.
    EXPECT_EQ(log.lines_with(want).size(), 2u) << want;
}

struct Seen {
    FakeDevice* dev;
    DWORD device_tid;
    uint8_t isr_irql;
    bool isr_dispatch_held, isr_int_held;
    DWORD isr_tid;
    GDpc dpc;
    volatile LONG dpc_runs;
    DWORD dpc_tid;
    uint8_t dpc_irql;
    bool dpc_dispatch_held;
    uint32_t dpc_args[2];
    void* dpc_ctx;
};

// Runs on the device thread and records what a routine can observe: its IRQL and whether other
// threads are shut out of each lock. It queues the DPC before lowering the line, so the DPC is
// pending when the routine returns.
uint32_t __stdcall observing_isr(GInterrupt*, void* ctx)
{
    Seen* s = (Seen*)ctx;
    s->isr_tid = GetCurrentThreadId();
    s->isr_irql = xthread_current()->Irql;
    s->isr_dispatch_held = !free_for_others(&g_dispatch_lock);
    s->isr_int_held = !free_for_others(&g_int_lock);
    kc().KeInsertQueueDpc(&s->dpc, 0x1111, 0x2222);
    s->dev->lower();
    return 1;
}

void __stdcall observing_dpc(GDpc* dpc, void* ctx, uint32_t a1, uint32_t a2)
{
    Seen* s = (Seen*)ctx;
    s->dpc_tid = GetCurrentThreadId();
    s->dpc_irql = xthread_current()->Irql;
    s->dpc_dispatch_held = !free_for_others(&g_dispatch_lock);
    s->dpc_args[0] = a1;
    s->dpc_args[1] = a2;
    s->dpc_ctx = ctx;
    // Incremented last, because the test polls this counter from another thread and reads the
    // other fields as soon as it is nonzero.
    InterlockedIncrement(&s->dpc_runs);
}

TEST(Interrupts, DeliveryRunsTheRoutineAtItsIrqlUnderBothLocks)
{
    struct Case {
        const char* what;
        uint32_t bus;
        bool inline_dpcs;
    } cases[] = {
        {"ke_fire_interrupt leaves the DPCs to the DPC thread", 4, false},
        {"ke_fire_interrupt_c runs them on the device thread", 3, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reading the statistics also resets them, so this discards whatever earlier deliveries
        // left behind.
        isr_stats();
        FakeDevice dev(c.bus, c.inline_dpcs);
        Seen s{};
        s.dev = &dev;
        kc().KeInitializeDpc(&s.dpc, observing_dpc, &s);
        Connected conn(c.bus, observing_isr, &s, level_of(c.bus));
        dev.raise();
        ASSERT_TRUE(dev.wait_round(10000));
        // The routine lowers the line, so a single round is enough. A line left up is delivered
        // again, as the storm test shows.
        EXPECT_EQ(dev.last_round(), 1);
        EXPECT_EQ(s.isr_irql, 26 - c.bus);
        EXPECT_TRUE(s.isr_dispatch_held);
        EXPECT_TRUE(s.isr_int_held);
        EXPECT_NE(s.isr_tid, GetCurrentThreadId());
        if (c.inline_dpcs) {
            // Already run when the delivery returned.
            EXPECT_EQ(s.dpc_runs, 1);
            EXPECT_EQ(s.dpc_tid, s.isr_tid);
        } else {
            // The DPC thread runs on its own schedule, so the test polls for up to about 5 seconds
            // (1000 times 5 ms) before it checks the count.
            for (int i = 0; i < 1000 && !s.dpc_runs; i++) Sleep(5);
            EXPECT_EQ(s.dpc_runs, 1);
            EXPECT_NE(s.dpc_tid, s.isr_tid);
            EXPECT_NE(s.dpc_tid, GetCurrentThreadId());
        }
        EXPECT_EQ(s.dpc_irql, DISPATCH_LEVEL);
        EXPECT_TRUE(s.dpc_dispatch_held);
        EXPECT_EQ(s.dpc_args[0], 0x1111u);
        EXPECT_EQ(s.dpc_args[1], 0x2222u);
        EXPECT_EQ(s.dpc_ctx, &s);
        EXPECT_EQ(s.dpc.Inserted, 0);
        IsrStats st = isr_stats();
        EXPECT_EQ(st.isr, 0);  // no contention
        // The gpu counter covers level 3 only, so the level 4 case must leave it at zero.
        EXPECT_EQ(st.gpu, c.bus == 3 ? 1 : 0);
        EXPECT_TRUE(free_for_others(&g_dispatch_lock));
        EXPECT_TRUE(free_for_others(&g_int_lock));
    }
}

// Handshake between a thread that holds the dispatch lock, the test and the interrupt routine. The
// routine sets flag[0] to let the holder go; raised and lowered tell the others how far the holder
// has come.
struct Holder {
    volatile uint32_t flag[2] = {0, 0};  // release, spin count (written by the title-code loop)
    volatile LONG raised = 0, lowered = 0;
    // Chooses where the holder spins: in title code, where a delivery can freeze it, or in this
    // program's own code, where it cannot.
    bool title_code = true;
};

DWORD WINAPI holding_thread(void* p)
{
    Holder* h = (Holder*)p;
    ke_raise_irql(DISPATCH_LEVEL);
    // Set only after the raise, so a test that sees it knows the dispatch lock is taken.
    InterlockedExchange(&h->raised, 1);
    if (h->title_code) {
        title_code().spin_until(h->flag);
    } else {
        while (!h->flag[0]) __builtin_ia32_pause();
    }
    // Set before the IRQL drops, while the lock is still held. A routine that reads 0 here
    // therefore ran before the holder got out of its loop.
    InterlockedExchange(&h->lowered, 1);
    ke_lower_irql(PASSIVE_LEVEL);
    return 0;
}

struct FreezeSeen {
    Holder* holder;
    FakeDevice* dev;
    uint32_t count_before, count_after;
    LONG lowered_at_isr;
    double at;
};

// Proves the freeze by sampling the holder's spin count twice, 5 ms apart. A running holder would
// move the count in that time; a frozen one cannot.
uint32_t __stdcall freeze_isr(GInterrupt*, void* ctx)
{
    FreezeSeen* s = (FreezeSeen*)ctx;
    s->at = now_s();
    s->count_before = s->holder->flag[1];
    double until = now_s() + 0.005;
    while (now_s() < until) {
    }
    s->count_after = s->holder->flag[1];
    s->lowered_at_isr = s->holder->lowered;
    // The holder waits for this flag and would spin for ever without it. It can act on it only
    // once the delivery has let it run again.
    s->holder->flag[0] = 1;
    s->dev->lower();
    return 1;
}

TEST(Interrupts, AHolderInTitleCodeIsFrozenWhileTheRoutineRuns)
{
    isr_stats();
    Holder h;
    HANDLE t = CreateThread(nullptr, 0, holding_thread, &h, 0, nullptr);
    while (!h.raised || h.flag[1] == 0) Sleep(1);
    FakeDevice dev(5, false);
    FreezeSeen s{&h, &dev};
    Connected conn(5, freeze_isr, &s, level_of(5));
    double fired = now_s();
    dev.raise();
    ASSERT_TRUE(dev.wait_round(20000));
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    CloseHandle(t);
    EXPECT_EQ(s.count_after, s.count_before) << "the holder ran on during the routine";
    EXPECT_EQ(s.lowered_at_isr, 0);
    // The delivery first tries for the lock for 1 ms before it freezes the holder; the bound is
    // 0.9 ms to leave room for timer error.
    EXPECT_GE(s.at - fired, 0.0009);  // the quick attempt lasts 1 ms
    IsrStats st = isr_stats();
    // This counter covers contended deliveries only: the uncontended ones in the earlier test
    // leave it at 0.
    EXPECT_EQ(st.isr, 1);
    EXPECT_EQ(st.frozen, 1);
    EXPECT_EQ(st.gaveup, 0);
    EXPECT_TRUE(free_for_others(&g_dispatch_lock));
}

struct GiveUpSeen {
    Holder* holder;
    FakeDevice* dev;
    double at;
    LONG lowered_at_isr;
};

uint32_t __stdcall giveup_isr(GInterrupt*, void* ctx)
{
    GiveUpSeen* s = (GiveUpSeen*)ctx;
    s->at = now_s();
    // Read before the release below. This holder is not frozen, so once flag[0] is set it may set
    // lowered at any moment.
    s->lowered_at_isr = s->holder->lowered;
    s->holder->flag[0] = 1;
    s->dev->lower();
    return 1;
}

TEST(Interrupts, AHolderInRuntimeCodeIsGivenUpOnAfter100ms)
{
    LogCapture log;
    isr_stats();
    FakeDevice dev(10, false);
    long gaveup = 0;
    // One pass more than the log limit: passes 0 to 19 must each log one line and pass 20 must log
    // none. Each pass needs its own holder, because the routine releases it for good.
    for (int i = 0; i < 21; i++) {
        SCOPED_TRACE(i);
        Holder h;
        h.title_code = false;
        DWORD tid = 0;
        HANDLE t = CreateThread(nullptr, 0, holding_thread, &h, 0, &tid);
        while (!h.raised) Sleep(1);
        GiveUpSeen s{&h, &dev};
        Connected conn(10, giveup_isr, &s, level_of(10));
        double fired = now_s();
        dev.raise();
        ASSERT_TRUE(dev.wait_round(20000));
        EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
        CloseHandle(t);
        EXPECT_EQ(s.lowered_at_isr, 0) << "the routine ran while the holder went on";
        // The routine may start only after the delivery has tried for the full 100 ms to get the
        // lock or freeze its holder.
        EXPECT_GE(s.at - fired, 0.1);
        IsrStats st = isr_stats();
        EXPECT_EQ(st.frozen, 0);
        EXPECT_GE(st.retries, 1);
        // Summed here because each isr_stats call starts the counters afresh; one give-up per pass
        // makes 21 at the end.
        gaveup += st.gaveup;
        auto lines = log.lines_with("not freezable for 100 ms");
        if (i < 20) {
            // One line on every pass, not a growing number, so the capture has to yield only what
            // was logged since the last call.
            ASSERT_EQ(lines.size(), 1u);
            char want[128];
            snprintf(want, sizeof want,
                     "interrupt 10: dispatch-lock holder tid %lu not freezable for 100 ms - ISR runs concurrently",
                     tid);
            EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << "the 21st event is not logged";
        }
    }
    EXPECT_EQ(gaveup, 21);
}

struct SyncSeen {
    GInterrupt* obj;
    FakeDevice* dev;
    volatile LONG isr_runs, sync_runs;
    uint8_t sync_irql;
    bool sync_int_held;
};

uint32_t __stdcall sync_isr(GInterrupt*, void* ctx)
{
    SyncSeen* s = (SyncSeen*)ctx;
    InterlockedIncrement(&s->isr_runs);
    s->dev->lower();
    return 1;
}

// Runs under KeSynchronizeExecution and notes the IRQL and the interrupt lock it runs with.
uint32_t __stdcall sync_routine(void* ctx)
{
    SyncSeen* s = (SyncSeen*)ctx;
    s->sync_irql = xthread_current()->Irql;
    s->sync_int_held = !free_for_others(&g_int_lock);
    InterlockedIncrement(&s->sync_runs);
    // Wider than a byte on purpose: the caller must get only the low byte, 0x34.
    return 0x1234;
}

// A holder of the dispatch lock that then wants the interrupt lock, while a
// delivery holds the interrupt lock and waits for the dispatch lock.
TEST(Interrupts, ADispatchHolderTakingTheInterruptLockDoesNotDeadlockADelivery)
{
    isr_stats();
    FakeDevice dev(11, false);
    SyncSeen s{};
    s.dev = &dev;
    Connected conn(11, sync_isr, &s, level_of(11));
    s.obj = &conn.obj;
    // From here this thread holds the dispatch lock that the delivery needs.
    ke_raise_irql(DISPATCH_LEVEL);
    dev.raise();
    Sleep(30);  // the delivery is past its quick attempt, on the contended path
    // Needs the interrupt lock, which the delivery uses too. The delivery has to let go of it
    // while it waits, or each side would wait for the other. At 30 ms it has not yet reached its
    // 100 ms limit.
    EXPECT_EQ(kc().KeSynchronizeExecution(&conn.obj, sync_routine, &s), 0x34u);
    EXPECT_EQ(s.sync_irql, 26 - 11);
    EXPECT_TRUE(s.sync_int_held);
    // The call must return to the IRQL it was entered at, not to passive level, since this thread
    // still owns the dispatch lock.
    EXPECT_EQ(xthread_current()->Irql, DISPATCH_LEVEL);
    ke_lower_irql(PASSIVE_LEVEL);
    ASSERT_TRUE(dev.wait_round(20000));
    EXPECT_EQ(s.isr_runs, 1);
    EXPECT_EQ(isr_stats().isr, 1);
    // From passive level it takes and gives back both locks.
    EXPECT_EQ(kc().KeSynchronizeExecution(&conn.obj, sync_routine, &s), 0x34u);
    EXPECT_EQ(xthread_current()->Irql, PASSIVE_LEVEL);
    EXPECT_TRUE(free_for_others(&g_dispatch_lock));
    EXPECT_TRUE(free_for_others(&g_int_lock));
}

struct Storm {
    GDpc dpc;
    volatile LONG isr_runs, queued, dpc_runs, dpc_off_thread;
    DWORD device_tid;
};

// Never lowers the line, so the device keeps delivering. The thread id is stored before the insert
// because the DPC compares itself with it.
uint32_t __stdcall storm_isr(GInterrupt*, void* ctx)
{
    Storm* s = (Storm*)ctx;
    s->device_tid = GetCurrentThreadId();
    InterlockedIncrement(&s->isr_runs);
    // Counts only the inserts that succeed; one that finds the DPC still queued returns 0.
    if (kc().KeInsertQueueDpc(&s->dpc, 0, 0)) InterlockedIncrement(&s->queued);  // the line stays up
    return 1;
}

void __stdcall storm_dpc(GDpc*, void* ctx, uint32_t, uint32_t)
{
    Storm* s = (Storm*)ctx;
    if (GetCurrentThreadId() != s->device_tid) InterlockedIncrement(&s->dpc_off_thread);
    InterlockedIncrement(&s->dpc_runs);
}

// A title thread that keeps entering DISPATCH_LEVEL, in title code while it holds it.
DWORD WINAPI raise_lower_loop(void* p)
{
    // Element 0 is the stop flag and element 1 counts finished passes, which lets the test show
    // that the title thread still made progress.
    volatile LONG* stop = (volatile LONG*)p;
    while (!stop[0]) {
        ke_raise_irql(DISPATCH_LEVEL);
        title_code().spin_n(2000);
        ke_lower_irql(PASSIVE_LEVEL);
        InterlockedIncrement(&stop[1]);
        // Leaves the lock free for a while on each pass, so that deliveries meet both a held and a
        // free lock.
        for (int i = 0; i < 2000; i++) __builtin_ia32_pause();
    }
    return 0;
}

TEST(Interrupts, ARoutineThatNeverClearsItsSourceIsBounded)
{
    isr_stats();
    Storm s{};
    kc().KeInitializeDpc(&s.dpc, storm_dpc, &s);
    volatile LONG ctl[2] = {0, 0};
    HANDLE title = CreateThread(nullptr, 0, raise_lower_loop, (void*)ctl, 0, nullptr);
    {
        FakeDevice dev(3, true);
        Connected conn(3, storm_isr, &s, level_of(3));
        dev.raise();
        ASSERT_TRUE(dev.wait_round(60000));
        // The line is still up, so it is the limit on rounds that ends the delivery, at 1002.
        EXPECT_EQ(dev.last_round(), 1002);
        // Lowered by hand before the scope ends, since the routine never does it, so the device is
        // quiet when the interrupt is disconnected.
        dev.lower();
    }
    InterlockedExchange(&ctl[0], 1);
    EXPECT_EQ(WaitForSingleObject(title, 10000), WAIT_OBJECT_0);
    CloseHandle(title);
    EXPECT_EQ(s.isr_runs, 1002);
    // Every queued DPC runs once: on the device thread, or on the DPC thread
    // when a delivery ran without the dispatch lock.
    for (int i = 0; i < 1000 && s.dpc_runs < s.queued; i++) Sleep(2);
    EXPECT_EQ(s.dpc_runs, s.queued);
    // An insert fails only while a DPC waits for the DPC thread, and one such
    // DPC can stand for several rounds on a busy host; with none, every round queued.
    if (s.dpc_off_thread == 0) {
        EXPECT_EQ(s.queued, 1002);
    }
    EXPECT_GT(s.queued, 0);
    EXPECT_GT(ctl[1], 0);
    IsrStats st = isr_stats();
    EXPECT_EQ(st.gpu, 1002);
    EXPECT_GT(st.run_avg_ms, 0.0);
}

struct Blocker {
    GDpc dpc;
    HANDLE running, release;
};

// Occupies the DPC thread until release is set. Whatever is queued meanwhile stays queued, which
// makes the insert and remove results predictable.
void __stdcall blocking_dpc(GDpc*, void* ctx, uint32_t, uint32_t)
{
    Blocker* b = (Blocker*)ctx;
    SetEvent(b->running);
    WaitForSingleObject(b->release, INFINITE);
}

struct DpcRun {
    GDpc dpc;
    int order[8];
    volatile LONG n;
    uint32_t args[2];
    int requeue;  // queue itself again this many times
    int requeued;
};

// One sequence shared by all recorded DPCs, so that their order can be compared across objects.
volatile LONG g_order = 0;

void __stdcall recording_dpc(GDpc* dpc, void* ctx, uint32_t a1, uint32_t a2)
{
    DpcRun* r = (DpcRun*)ctx;
    // The count before this run is its index: the first run gets 0. Runs past the eighth are
    // counted but their order is not stored.
    LONG i = InterlockedIncrement(&r->n) - 1;
    if (i < 8) r->order[i] = InterlockedIncrement(&g_order);
    r->args[0] = a1;
    r->args[1] = a2;
    if (r->requeue > 0) {
        r->requeue--;
        // Queuing itself from its own routine works only because Inserted is already cleared when
        // the routine starts. Each success adds 1 to requeued.
        r->requeued += (int)kc().KeInsertQueueDpc(dpc, a1 + 1, a2);
    }
}

TEST(Dpcs, QueueSemantics)
{
    LogCapture log;
    Blocker blk{};
    blk.running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    blk.release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    kc().KeInitializeDpc(&blk.dpc, blocking_dpc, &blk);
    DpcRun twice{}, removed{}, later{}, self{};
    self.requeue = 2;
    GDpc* all[] = {&twice.dpc, &removed.dpc, &later.dpc, &self.dpc};
    DpcRun* runs[] = {&twice, &removed, &later, &self};
    for (int i = 0; i < 4; i++) {
        // Garbage in the object shows that initialization sets the checked fields itself.
        memset(all[i], 0xAA, sizeof(GDpc));
        kc().KeInitializeDpc(all[i], recording_dpc, runs[i]);
        EXPECT_EQ(all[i]->Type, 19);
        EXPECT_EQ(all[i]->Inserted, 0);
        EXPECT_EQ(all[i]->DeferredRoutine, addr((void*)recording_dpc));
        EXPECT_EQ(all[i]->DeferredContext, addr(runs[i]));
    }
    char want[96];
    snprintf(want, sizeof want, "KeInitializeDpc: dpc=%08x routine=%08x ctx=%08x", addr(&self.dpc),
             addr((void*)recording_dpc), addr(&self));
    EXPECT_EQ(log.lines_with(want).size(), 1u) << want;

    // Keep the DPC thread busy so that nothing below runs before the checks.
    ASSERT_EQ(kc().KeInsertQueueDpc(&blk.dpc, 0, 0), 1u);
    ASSERT_EQ(WaitForSingleObject(blk.running, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(kc().KeInsertQueueDpc(&twice.dpc, 1, 2), 1u);
    EXPECT_EQ(twice.dpc.Inserted, 1);
    // The DPC is already queued, so this is refused and must not overwrite the arguments: the
    // single run later sees 1 and 2, not 3 and 4.
    EXPECT_EQ(kc().KeInsertQueueDpc(&twice.dpc, 3, 4), 0u);
    EXPECT_EQ(kc().KeInsertQueueDpc(&removed.dpc, 5, 6), 1u);
    EXPECT_EQ(kc().KeInsertQueueDpc(&later.dpc, 7, 8), 1u);
    EXPECT_EQ(kc().KeInsertQueueDpc(&self.dpc, 10, 0), 1u);
    // Taken out while waiting, so its routine never runs; a second removal finds nothing and
    // returns 0.
    EXPECT_EQ(kc().KeRemoveQueueDpc(&removed.dpc), 1u);
    EXPECT_EQ(removed.dpc.Inserted, 0);
    EXPECT_EQ(kc().KeRemoveQueueDpc(&removed.dpc), 0u);
    SetEvent(blk.release);
    // The self-queuing DPC went in last and runs three times, so its third run means the others
    // are done. The short sleep after it gives an unwanted extra run time to show.
    for (int i = 0; i < 2000 && self.n < 3; i++) Sleep(1);
    Sleep(20);
    EXPECT_EQ(twice.n, 1);
    EXPECT_EQ(twice.args[0], 1u);
    EXPECT_EQ(twice.args[1], 2u);
    EXPECT_EQ(removed.n, 0);
    EXPECT_EQ(later.n, 1);
    EXPECT_EQ(self.n, 3);
    // It was queued with 10 and adds 1 each time it queues itself: 10, 11, 12 over three runs.
    EXPECT_EQ(self.args[0], 12u);
    EXPECT_EQ(self.requeued, 2);
    EXPECT_EQ(self.dpc.Inserted, 0);
    // The queue is first in, first out. Removing the entry between these two must not disturb that
    // order.
    EXPECT_LT(twice.order[0], later.order[0]);
    EXPECT_LT(later.order[0], self.order[0]);
    EXPECT_EQ(kc().KeRemoveQueueDpc(&twice.dpc), 0u);
    CloseHandle(blk.running);
    CloseHandle(blk.release);
}

TEST(Dpcs, StatisticsWithoutGpuInterrupts)
{
    char buf[256];
    ke_isr_stats(buf, sizeof buf);
    // The first call clears what earlier tests left, so the second reports an idle period. The
    // averages must then print as zero although there is nothing to divide by.
    ke_isr_stats(buf, sizeof buf);
    EXPECT_STREQ(buf,
                 "isr 0 frozen 0 retries 0 gaveup 0 freeze-time 0.0 ms | gpu irq 0: lock wait avg 0.000 ms, isr+dpc "
                 "avg 0.000 ms");
}

}  // namespace
