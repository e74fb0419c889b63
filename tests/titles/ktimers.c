/* Kernel timers and their DPCs, the tick count, the performance counter, and
 * delays, all measured with the kernel's performance counter.
 * expect-exit: 0
 * expect-log: DbgPrint: ktimers: all checks passed$
 * expect-log: KeInitializeDpc: dpc=[0-9a-f]{8} routine=[0-9a-f]{8} ctx=00000000$
 * expect-nolog: FAIL
 * expect-nolog: UNIMPLEMENTED
 */
#include "title.h"

/* Runs four groups of checks in a fixed order; a failed check is logged and counted, and the run
   goes on. Plain delays come first because the later groups pace themselves with the same delay
   call and tick scale. The DPC routines just record into static variables, which the test thread
   polls against a time limit, so a DPC that does not arrive shows up as a failed check and not as
   a hang. The pass message depends on the shared failure count still being zero at the end. */
KIMPORT(KeInitializeTimerEx);
KIMPORT(KeSetTimer);
KIMPORT(KeSetTimerEx);
KIMPORT(KeCancelTimer);
KIMPORT(KeInitializeDpc);
KIMPORT(KeInsertQueueDpc);
KIMPORT(KeWaitForSingleObject);
KIMPORT(KeQueryPerformanceCounter);
KIMPORT(KeQueryPerformanceFrequency);
KIMPORT(KeDelayExecutionThread);
KIMPORT(KeStallExecutionProcessor);
KIMPORT(KeRaiseIrqlToDpcLevel);
KIMPORT(KfLowerIrql);
KIMPORT(KeTickCount);
KIMPORT(DbgPrint);
KIMPORT(HalReturnToFirmware);

/* 3,375,000 counts per second divided by 1000; delays() checks that the kernel reports this
   frequency. */
#define TICKS_PER_MS 3375u

/* The fields add up to 40 bytes, which is the ten 32-bit words one_shot() expects in Size.
   SignalState is volatile because the kernel changes it while the test looks on. */
struct KTIMER {
    u8 Type, Absolute, Size, Inserted;
    volatile s32 SignalState;
    u32 Flink, Blink;
    u64 DueTime;
    u32 ListFlink, ListBlink;
    u32 Dpc;
    s32 Period;
};

struct KDPC {
    short Type;
    u8 Inserted, Padding;
    u32 Flink, Blink;
    u32 DeferredRoutine, DeferredContext, SystemArgument1, SystemArgument2;
};

static int failures;

static void check(int ok, const char* what)
{
    if (!ok) {
        failures++;
        DbgPrint("ktimers: FAIL %s\n", what);
    }
}

/* The difference is cut to 32 bits before the division, so it holds for spans up to about 1272
   seconds; fractions of a millisecond are dropped. */
static u32 ms_since(u64 start) { return (u32)(KeQueryPerformanceCounter() - start) / TICKS_PER_MS; }

static void delay_ms(u32 ms)
{
    /* A negative time is relative, in units of 100 ns, so 1 ms is -10000. */
    s64 d = -(s64)ms * 10000;
    KeDelayExecutionThread(0, 0, &d);
}

/* Each run of the periodic timer's DPC, by the performance counter. */
#define MAX_RUNS 256
static struct KTIMER periodic;
static struct KDPC periodic_dpc;
static volatile u32 runs;
static u32 run_at[MAX_RUNS];

/* The stamp is stored before the count goes up, so a thread that sees runs at 21 can read
   run_at[20]. Runs past MAX_RUNS are counted but not stamped. */
static void KSTD on_period(u32 dpc, u32 ctx, u32 a1, u32 a2)
{
    if (runs < MAX_RUNS) run_at[runs] = (u32)KeQueryPerformanceCounter();
    runs++;
}

/* Returns on the limit as well as on success, so the caller has to look at runs again. */
static void wait_runs(u32 n, u32 limit_ms)
{
    u64 t0 = KeQueryPerformanceCounter();
    while (runs < n && ms_since(t0) < limit_ms) delay_ms(1);
}

static void periodic_timer(void)
{
    KeInitializeTimerEx(&periodic, 1);
    KeInitializeDpc(&periodic_dpc, on_period, 0);
    /* The due time is passed as two 32-bit halves: -100000 is 10 ms from now, and -1 is its sign
       extension. The period after that is in milliseconds. */
    check(KeSetTimerEx(&periodic, -100000, -1, 10, &periodic_dpc) == 0, "the periodic timer was not queued");
    wait_runs(21, 5000);
    check(runs >= 21, "the periodic DPC runs");
    /* Twenty-one stamps enclose twenty periods, hence index 20 and not 21. */
    u32 span = (run_at[20] - run_at[0]) / TICKS_PER_MS;
    check(span >= 180 && span <= 400, "twenty periods of 10 ms take about 200 ms");
    check(periodic.Inserted == 1, "a periodic timer stays queued");

    /* DISPATCH_LEVEL held for 100 ms keeps the DPC from running; afterwards it
     * runs once for the periods it missed and then keeps its rate. */
    u32 old = KeRaiseIrqlToDpcLevel();
    /* Read after the raise, so no DPC can slip in between the snapshot and the hold. */
    u32 before = runs;
    /* The argument is in microseconds. A stall spins without waiting, which keeps the thread at
       DISPATCH_LEVEL for about ten periods. */
    KeStallExecutionProcessor(100000);
    check(runs == before, "no DPC runs while DISPATCH_LEVEL is held");
    u64 lowered = KeQueryPerformanceCounter();
    KfLowerIrql(old);
    /* Polls without sleeping, so that the count is sampled right after the late DPC and before the
       next regular one. */
    while (runs == before && ms_since(lowered) < 1000) {
    }
    u32 first = runs - before;
    check(first == 1, "the DPC missed during the hold runs once");
    u64 t1 = KeQueryPerformanceCounter();
    /* Half a period leaves room for one regular run beside the late one, hence the limit of 2. */
    while (ms_since(t1) < 5) {
    }
    check(runs - before <= 2, "no burst of DPCs follows the hold");
    u32 mark = runs;
    u64 t2 = KeQueryPerformanceCounter();
    delay_ms(100);
    /* With 10 periods elapsed, the check below accepts 4 to 13 runs. */
    u32 later = runs - mark, periods = ms_since(t2) / 10;
    /* A loaded host delays single DPCs, so only a stopped timer (too few) or a
     * doubled rate (too many) fails here; the burst check above is the strict one. */
    check(2 * later + 2 >= periods && later <= periods + 3, "the rate after the hold is one DPC per period");

    check(KeCancelTimer(&periodic) == 1, "cancelling a queued timer returns 1");
    check(periodic.Inserted == 0, "a cancelled timer is no longer queued");
    check(KeCancelTimer(&periodic) == 0, "cancelling it again returns 0");
    /* Gives a DPC that was already on its way time to finish before the count is taken as final. */
    delay_ms(30);
    u32 after = runs;
    delay_ms(50);
    check(runs == after, "no DPC after the cancel");
}

static void one_shot(void)
{
    struct KTIMER t;
    KeInitializeTimerEx(&t, 0);
    check(t.Type == 8 && t.Size == 10 && t.Inserted == 0, "KeInitializeTimerEx makes a notification timer");
    /* One second, relative: a timer that fails to fire ends the wait with a nonzero status. */
    s64 limit = -10000000;
    u64 t0 = KeQueryPerformanceCounter();
    check(KeSetTimer(&t, -10000, -1, 0) == 0, "the one-shot timer was not queued");
    check(KeWaitForSingleObject(&t, 0, 0, 0, &limit) == 0, "a 1 ms timer fires");
    check(ms_since(t0) < 200, "a 1 ms timer fires within a few ms");
    check(t.SignalState == 1 && t.Inserted == 0, "a fired one-shot is signalled and unqueued");
    /* A wait does not reset a notification timer, so this second one succeeds without setting the
       timer again. */
    check(KeWaitForSingleObject(&t, 0, 0, 0, &limit) == 0, "a notification timer stays signalled");
}

static struct KDPC plain_dpc;
static volatile u32 plain_runs, plain_args;

static void KSTD on_plain(u32 dpc, u32 ctx, u32 a1, u32 a2)
{
    plain_args = a1 + a2;
    plain_runs++;
}

static void queued_dpc(void)
{
    KeInitializeDpc(&plain_dpc, on_plain, 0);
    /* Holding DISPATCH_LEVEL keeps the first DPC in the queue. Otherwise it could run before the
       second insert, which would then succeed. */
    u32 old = KeRaiseIrqlToDpcLevel();
    check(KeInsertQueueDpc(&plain_dpc, 40, 2) == 1, "a DPC is queued");
    check(KeInsertQueueDpc(&plain_dpc, 1, 1) == 0, "a queued DPC is not queued twice");
    KfLowerIrql(old);
    u64 t0 = KeQueryPerformanceCounter();
    while (!plain_runs && ms_since(t0) < 2000) delay_ms(1);
    /* Leaves time for a wrong second run to show. The refused insert would have made the sum 2,
       where 42 is expected. */
    delay_ms(10);
    check(plain_runs == 1 && plain_args == 42, "the DPC runs once with its first arguments");
}

static void delays(void)
{
    check(KeQueryPerformanceFrequency() == 3375000, "the performance counter counts at 3,375,000 Hz");
    u32 shortest = 0xFFFFFFFF, longest = 0;
    for (int i = 0; i < 5; i++) {
        s64 d = -100000; /* 10 ms */
        u64 t0 = KeQueryPerformanceCounter();
        check(KeDelayExecutionThread(0, 0, &d) == 0, "a delay returns 0");
        u32 ticks = (u32)(KeQueryPerformanceCounter() - t0);
        if (ticks < shortest) shortest = ticks;
        if (ticks > longest) longest = ticks;
    }
    /* A tenth of a millisecond of slack: 33750 - 337 = 33413 ticks. */
    check(shortest >= 10 * TICKS_PER_MS - TICKS_PER_MS / 10, "a 10 ms delay lasts at least 10 ms");
    check(longest < 200 * TICKS_PER_MS, "a 10 ms delay ends within tolerance");

    s64 zero = 0;
    u64 t0 = KeQueryPerformanceCounter();
    check(KeDelayExecutionThread(0, 0, &zero) == 0 && ms_since(t0) < 100, "a zero delay only yields");

    t0 = KeQueryPerformanceCounter();
    KeStallExecutionProcessor(2000);
    check((u32)(KeQueryPerformanceCounter() - t0) >= 2 * TICKS_PER_MS, "a 2 ms stall lasts 2 ms");

    u32 tick0 = *KeTickCount;
    t0 = KeQueryPerformanceCounter();
    delay_ms(100);
    u32 dticks = *KeTickCount - tick0, dms = ms_since(t0);
    /* The slack is added on both sides, since subtracting could wrap these unsigned values. For
       100 ms measured, 70 to 130 ticks pass. */
    check(dticks + 30 >= dms && dticks <= dms + 30, "the tick count follows the performance counter in ms");
}

void title_main(void)
{
    delays();
    one_shot();
    queued_dpc();
    periodic_timer();
    if (failures == 0) DbgPrint("ktimers: all checks passed\r\n");
    HalReturnToFirmware(0);
}
