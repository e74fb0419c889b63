/* Vertical blanks as a title takes them: an interrupt routine connected to
 * IRQ 3 through the kernel, the PCRTC vblank interrupt enabled, each one
 * acknowledged and time-stamped with the kernel's performance counter. The
 * counts in two back-to-back windows of 2 s are printed for the test to judge
 * against the refresh rate it asked for.
 * expect-exit: 0
 * expect-log: KeConnectInterrupt: irq 3 isr=[0-9a-f]{8} ctx=00000000$
 * expect-log: DbgPrint: vblank: [0-9]+ checks passed$
 * expect-nolog: FAIL
 */
#include "title.h"

KIMPORT(DbgPrint);
KIMPORT(HalGetInterruptVector);
KIMPORT(KeInitializeInterrupt);
KIMPORT(KeConnectInterrupt);
KIMPORT(KeDisconnectInterrupt);
KIMPORT(KeQueryPerformanceCounter);
KIMPORT(KeQueryPerformanceFrequency);
KIMPORT(KeDelayExecutionThread);

#define NV2A 0xFD000000u
#define REG(o) (*(volatile u32*)(NV2A + (o)))
#define PMC(o) REG(0x000000 + (o))
#define PCRTC(o) REG(0x600000 + (o))

#define PMC_INTR_PCRTC 0x01000000u
#define WARM_UP 5
#define WANTED 250 /* enough for two windows of 2 s at 60 Hz after the warm-up */
#define MAX_STAMPS 512

static u32 checks, failed;

static void check(int ok, u32 what)
{
    checks++;
    if (!ok) {
        failed++;
        DbgPrint("vblank: FAIL check %u\n", what);
    }
}

static u8 interrupt_object[112] __attribute__((aligned(16)));
static volatile u32 vblanks, spurious;
static u32 stamp[MAX_STAMPS];

static u8 __attribute__((stdcall)) vblank_isr(void* interrupt, void* context)
{
    if (!(PMC(0x100) & PMC_INTR_PCRTC) || !(PCRTC(0x100) & 1)) {
        spurious++;
        return 0;
    }
    u32 n = vblanks;
    if (n < MAX_STAMPS) stamp[n] = (u32)KeQueryPerformanceCounter();
    PCRTC(0x100) = 1;
    vblanks = n + 1;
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
    KeInitializeInterrupt(interrupt_object, (u32)vblank_isr, 0, vector, (u32)irql, 0, 0);
    check(KeConnectInterrupt(interrupt_object) == 1, 1);
    PCRTC(0x100) = 1; /* a vblank from before the routine was there */
    PCRTC(0x140) = 1;
    PMC(0x140) = PMC_INTR_PCRTC;

    for (u32 waited = 0; vblanks < WANTED && waited < 10000; waited += 10) delay_ms(10);
    PMC(0x140) = 0;
    PCRTC(0x140) = 0;
    u32 n = vblanks;
    check(n >= WANTED, 2);
    check(spurious == 0, 3);
    check(KeDisconnectInterrupt(interrupt_object) == 1, 4);
    if (n > MAX_STAMPS) n = MAX_STAMPS;

    /* Windows counted from a vblank's own stamp, so the title's wake-up times
     * do not enter the counts. */
    u32 window = 2 * freq, first = 0, second = 0, min_gap = 0xFFFFFFFFu, max_gap = 0;
    for (u32 i = WARM_UP; i < n; i++) {
        u32 since = stamp[i] - stamp[WARM_UP];
        if (since < window)
            first++;
        else if (since < 2 * window)
            second++;
        if (i > WARM_UP) {
            u32 gap = stamp[i] - stamp[i - 1];
            if (gap < min_gap) min_gap = gap;
            if (gap > max_gap) max_gap = gap;
        }
    }
    check(stamp[n - 1] - stamp[WARM_UP] >= 2 * window, 5); /* the second window is complete */
    DbgPrint("vblank: %u and %u interrupts in two windows of 2 s, gaps %.0f to %.0f us\n", first, second,
             min_gap * 1e6 / freq, max_gap * 1e6 / freq);
    if (failed == 0) DbgPrint("vblank: %u checks passed\n", checks);
}
