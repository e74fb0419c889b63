/* The PTIMER alarm as a title uses it: an interrupt routine on IRQ 3, the
 * alarm armed 10 ms ahead of the time register, and the delay to the routine
 * measured with the kernel's performance counter, over a few rounds. No round
 * fires early; the median round fires within 3 ms of the due time. Single
 * rounds may be later on a busy host, where the timer service and the
 * interrupt thread both wake through the shared Wine server, but never by
 * anything near the 575 ms that an alarm missed until the next wrap of TIME_0
 * would take.
 * expect-exit: 0
 * expect-log: DbgPrint: alarm: [0-9]+ checks passed$
 * expect-log: DbgPrint: alarm: fired after( [0-9]+){5} us, median [0-9]+ us$
 * expect-nolog: FAIL
 */
#include "title.h"

KIMPORT(DbgPrint);
KIMPORT(HalGetInterruptVector);
KIMPORT(KeInitializeInterrupt);
KIMPORT(KeConnectInterrupt);
KIMPORT(KeQueryPerformanceCounter);
KIMPORT(KeQueryPerformanceFrequency);
KIMPORT(KeDelayExecutionThread);

#define NV2A 0xFD000000u
#define REG(o) (*(volatile u32*)(NV2A + (o)))
#define PMC(o) REG(0x000000 + (o))
#define PTIMER(o) REG(0x009000 + (o))

#define PMC_INTR_PTIMER 0x00100000u
/* 10 ms of the time register: 32 per tick of the 233,333,324 Hz core clock. */
#define ALARM_AHEAD 74666656u
#define ROUNDS 5
#define EARLIEST_US 9990 /* the alarm's own rounding */
#define MEDIAN_LATEST_US 13000
#define LATEST_US 30000

static u32 checks, failed;

static void check(int ok, u32 what)
{
    checks++;
    if (!ok) {
        failed++;
        DbgPrint("alarm: FAIL check %u\n", what);
    }
}

static u8 interrupt_object[112] __attribute__((aligned(16)));
static volatile u32 fires, spurious, fired_at;

static u8 __attribute__((stdcall)) alarm_isr(void* interrupt, void* context)
{
    if (!(PMC(0x100) & PMC_INTR_PTIMER)) {
        spurious++;
        return 0;
    }
    fired_at = (u32)KeQueryPerformanceCounter();
    /* Disarmed first: an enabled alarm fires again at every wrap of TIME_0. */
    PTIMER(0x140) = 0;
    PTIMER(0x100) = 1;
    fires++;
    return 1;
}

static void delay_ms(u32 ms)
{
    s64 d = -(s64)ms * 10000;
    KeDelayExecutionThread(0, 0, &d);
}

void title_main(void)
{
    u32 freq = (u32)KeQueryPerformanceFrequency();
    u8 irql = 0;
    u32 vector = HalGetInterruptVector(3, &irql);
    KeInitializeInterrupt(interrupt_object, (u32)alarm_isr, 0, vector, (u32)irql, 0, 0);
    check(KeConnectInterrupt(interrupt_object) == 1, 1);
    PMC(0x140) = PMC_INTR_PTIMER;

    u32 us[ROUNDS];
    for (int r = 0; r < ROUNDS; r++) {
        u32 before = fires;
        /* The counter first: the alarm is due 10 ms after the time read, so
         * never sooner than 10 ms after this. */
        u32 armed_at = (u32)KeQueryPerformanceCounter();
        PTIMER(0x420) = PTIMER(0x400) + ALARM_AHEAD;
        PTIMER(0x140) = 1;
        check((PTIMER(0x100) & 1) == 0, 10 + r); /* not due at once */
        for (u32 waited = 0; fires == before && waited < 1000; waited++) delay_ms(1);
        check(fires == before + 1, 20 + r);
        us[r] = (u32)((double)(fired_at - armed_at) * 1e6 / freq);
        check(us[r] >= EARLIEST_US && us[r] <= LATEST_US, 30 + r);
        delay_ms(20);
    }
    check(fires == ROUNDS && spurious == 0, 2);
    check(PMC(0x100) == 0, 3); /* acknowledged and disarmed: the line is down */
    u32 sorted[ROUNDS];
    for (int i = 0; i < ROUNDS; i++) {
        int j = i;
        for (; j > 0 && sorted[j - 1] > us[i]; j--) sorted[j] = sorted[j - 1];
        sorted[j] = us[i];
    }
    u32 median = sorted[ROUNDS / 2];
    check(median <= MEDIAN_LATEST_US, 4);
    DbgPrint("alarm: fired after %u %u %u %u %u us, median %u us\n", us[0], us[1], us[2], us[3], us[4], median);
    if (failed == 0) DbgPrint("alarm: %u checks passed\n", checks);
}
