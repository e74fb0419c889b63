/* The network adapter as a title's driver meets it: the link down in the PHY,
 * the register file's end, the link bit set through MDIO, a two-descriptor
 * frame transmitted and released with IRQ 4 reaching a connected interrupt
 * routine, an oversize frame refused (released, nothing copied), and the ring
 * wrapping to a frame after it that goes through as before.
 * expect-exit: 0
 * expect-log: nvnet: initialized \(link down\)$
 * expect-log: nvnet: guest transmit of 65536 bytes from [0-9a-f]+ at frame offset 0 refused
 * expect-log: DbgPrint: nvnet: 15 checks passed$
 * expect-nolog: FAIL
 */
#include "title.h"

KIMPORT(DbgPrint);
KIMPORT(HalGetInterruptVector);
KIMPORT(KeInitializeInterrupt);
KIMPORT(KeConnectInterrupt);
KIMPORT(KeDelayExecutionThread);
KIMPORT(MmAllocateContiguousMemory);

#define NVNET 0xFEF00000u
#define REG(o) (*(volatile u32*)(NVNET + (o)))
#define STATUS_TX_DONE 0x10u
#define OWNED 0x80000000u
#define LAST 0x00010000u

static u32 checks, failed;

static void check(int ok, u32 what)
{
    checks++;
    if (!ok) {
        failed++;
        DbgPrint("nvnet: FAIL check %u\n", what);
    }
}

static u8 interrupt_object[112] __attribute__((aligned(16)));
static volatile u32 fires, spurious;

static u8 __attribute__((stdcall)) nvnet_isr(void* interrupt, void* context)
{
    u32 status = REG(0x000) & REG(0x004);
    if (!status) {
        spurious++;
        return 0;
    }
    REG(0x000) = status;
    fires++;
    return 1;
}

static void delay_ms(u32 ms)
{
    s64 d = -(s64)ms * 10000;
    KeDelayExecutionThread(0, 0, &d);
}

static u32 mdio(u32 phy, u32 reg, int write, u32 value)
{
    if (write) REG(0x194) = value;
    REG(0x190) = (phy << 5) | reg | (write ? 0x400 : 0) | 0x8000;
    return REG(0x194);
}

static void wait_fires(u32 want)
{
    for (u32 waited = 0; fires < want && waited < 1000; waited++) delay_ms(1);
}

void title_main(void)
{
    u8 irql = 0;
    u32 vector = HalGetInterruptVector(4, &irql);
    KeInitializeInterrupt(interrupt_object, (u32)nvnet_isr, 0, vector, (u32)irql, 0, 0);
    check(KeConnectInterrupt(interrupt_object) == 1, 1);

    check(mdio(1, 1, 0, 0) == 0x0008, 2); /* no link, no auto-negotiation */
    check(mdio(3, 1, 0, 0) == 0xFFFFFFFFu, 3);
    check((REG(0x188) & 4) == 0, 4);
    check(REG(0x400) == 0 && REG(0xFFFC) == 0, 5);
    mdio(1, 1, 1, 0x0008 | 4);

    u32 ring = MmAllocateContiguousMemory(0x3000);
    volatile u32* desc = (volatile u32*)ring;
    u32 frame = ring + 0x1000;
    desc[0] = frame - 0x80000000u;
    desc[1] = OWNED | (100 - 1);
    desc[2] = frame - 0x80000000u + 100;
    desc[3] = OWNED | LAST | (60 - 1);
    desc[4] = frame - 0x80000000u;
    desc[5] = OWNED | LAST | 0xFFFF; /* 65536 bytes */
    REG(0x004) = STATUS_TX_DONE;
    REG(0x084) = 1;
    REG(0x100) = ring - 0x80000000u;
    REG(0x108) = 2; /* three descriptors */
    REG(0x144) = 0x10; /* ring pointers to the base */
    check(REG(0x134) == ring - 0x80000000u, 6);

    REG(0x144) = 0x01;
    wait_fires(1);
    check(fires == 1, 7);
    check((desc[1] & OWNED) == 0 && (desc[3] & OWNED) == 0, 8);
    check((desc[5] & OWNED) != 0, 9); /* the next frame waits */
    check(REG(0x134) == ring - 0x80000000u + 16, 10);
    check((REG(0x144) & 8) != 0, 11);

    REG(0x144) = 0x01;
    wait_fires(2);
    check(fires == 2, 12);
    check((desc[5] & OWNED) == 0 && REG(0x134) == ring - 0x80000000u, 13);

    desc[1] |= OWNED;
    desc[3] |= OWNED;
    REG(0x144) = 0x01;
    wait_fires(3);
    check(fires == 3 && (desc[1] & OWNED) == 0 && (desc[3] & OWNED) == 0, 14);
    delay_ms(20);
    check(fires == 3 && spurious == 0 && REG(0x000) == 0, 15);
    if (failed == 0) DbgPrint("nvnet: %u checks passed\n", checks);
}
