/* The NV2A's identification registers and PTIMER as a title reads them: the
 * chip and PCI identities, the memory size, the core clock, the PTIMER divider
 * and time registers, and PTIMER's rate measured against the kernel's
 * performance counter over a second.
 * expect-exit: 0
 * expect-log: DbgPrint: nv2a: 13 checks passed$
 * expect-log: DbgPrint: nv2a: ptimer rate [0-9]+ Hz \([-+][0-9]+ ppm\) over [0-9]+ ms$
 * expect-nolog: FAIL
 * expect-nolog: unmapped MMIO
 */
#include "title.h"

KIMPORT(DbgPrint);
KIMPORT(KeQueryPerformanceCounter);
KIMPORT(KeQueryPerformanceFrequency);
KIMPORT(KeDelayExecutionThread);

#define NV2A 0xFD000000u
#define REG(o) (*(volatile u32*)(NV2A + (o)))
#define PTIMER(o) REG(0x009000 + (o))

#define CORE_CLOCK_HZ 233333324.0

static u32 checks, failed;

static void check(int ok, u32 what)
{
    checks++;
    if (!ok) {
        failed++;
        DbgPrint("nv2a: FAIL check %u\n", what);
    }
}

/* TIME_1 then TIME_0 then TIME_1 again, so a carry between the two words is
 * never read half-way. */
static s64 ptimer_time(void)
{
    for (;;) {
        u32 hi = PTIMER(0x410);
        u32 lo = PTIMER(0x400);
        if (PTIMER(0x410) == hi) return (s64)(((u64)hi << 32) | lo);
    }
}

struct sample {
    s64 time; /* PTIMER time */
    s64 qpc;  /* the kernel counter at the middle of the read */
};

/* The read of PTIMER bracketed most tightly by two counter reads out of a few
 * tries: a thread preempted between the reads would skew the rate. */
static struct sample take_sample(void)
{
    struct sample best = {0, 0};
    s64 best_width = -1;
    for (int i = 0; i < 64; i++) {
        s64 q0 = (s64)KeQueryPerformanceCounter();
        s64 t = ptimer_time();
        s64 q1 = (s64)KeQueryPerformanceCounter();
        if (best_width < 0 || q1 - q0 < best_width) {
            best_width = q1 - q0;
            best.time = t;
            best.qpc = q0 + ((q1 - q0) >> 1);
        }
        if (best_width < 100) break;
    }
    return best;
}

static void delay_ms(u32 ms)
{
    s64 d = -(s64)ms * 10000;
    KeDelayExecutionThread(0, 0, &d);
}

void title_main(void)
{
    check(REG(0x000000) == 0x02A000A3u, 1);  /* PMC boot identification */
    check(REG(0x001800) == 0x02A010DEu, 2);  /* PBUS: PCI device and vendor */
    check(REG(0x001808) == 0x030000A1u, 3);  /* PBUS: class and revision */
    check(REG(0x10020C) == 0x08000000u, 4);  /* PFB: 128 MiB */
    check(REG(0x680500) == 0x00011C01u, 5);  /* PRAMDAC: NVPLL of the start-up clock */
    check(PTIMER(0x200) == 1 && PTIMER(0x210) == 1, 6);  /* divider 1/1 */

    u32 lo0 = PTIMER(0x400), lo1 = PTIMER(0x400);
    check((lo0 & 31) == 0 && (lo1 & 31) == 0 && lo1 != lo0, 7);
    check(PTIMER(0x410) < 0x20000000u, 8); /* 29 bits */

    double freq = (double)(s64)KeQueryPerformanceFrequency();
    struct sample a = take_sample();
    delay_ms(1000);
    struct sample b = take_sample();
    double secs = (double)(b.qpc - a.qpc) / freq;
    double rate = (double)(b.time - a.time) / 32.0 / secs;
    double dev = rate / CORE_CLOCK_HZ - 1.0;
    check(secs > 0.9 && dev < 0.001 && dev > -0.001, 9);
    DbgPrint("nv2a: ptimer rate %.0f Hz (%+.0f ppm) over %.0f ms\n", rate, dev * 1e6, secs * 1000.0);

    /* Time writes: the high word, then the low word, read straight back. The
     * low word is cleared first so that no carry reaches the high word between
     * the writes. */
    PTIMER(0x400) = 0;
    PTIMER(0x410) = 0x00001234;
    PTIMER(0x400) = 0x8000003F;
    u32 hi = PTIMER(0x410);
    u32 lo = PTIMER(0x400);
    check(hi == 0x1234, 10);
    check(lo >= 0x80000020u && lo - 0x80000020u < 0x20000000u, 11); /* bits 0-4 clear, at most ~70 ms on */
    PTIMER(0x420) = 0x1234567F;
    check(PTIMER(0x420) == 0x12345660u, 12); /* the alarm reads back without bits 0-4 */
    REG(0x000000) = 0;
    REG(0x001800) = 0;
    REG(0x001808) = 0;
    check(REG(0x000000) == 0x02A000A3u && REG(0x001800) == 0x02A010DEu && REG(0x001808) == 0x030000A1u, 13);

    if (failed == 0) DbgPrint("nv2a: %u checks passed\n", checks);
}
