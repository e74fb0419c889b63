/* What the GPU titles share: the NV2A's register blocks and instance memory,
 * the RAMHT entries and DMA objects placed there, a started channel 0 in DMA
 * mode, waits bounded by time, and counted checks reported through DbgPrint.
 * A title defines GPU_TITLE (the prefix of its lines) before including this. */
#ifndef GPU_TITLE_H
#define GPU_TITLE_H

#include "title.h"

KIMPORT(DbgPrint);
KIMPORT(KeQueryPerformanceCounter);

#define NV2A 0xFD000000u
#define RAMIN 0xFD700000u
#define REG(o) (*(volatile u32*)(NV2A + (o)))
#define PMC(o) REG(0x000000 + (o))
#define PFIFO(o) REG(0x002000 + (o))
#define PGRAPH(o) REG(0x400000 + (o))
#define USER(o) REG(0x800000 + (o))
#define INST(o) (*(volatile u32*)(RAMIN + (o)))

#define RAMHT_BASE 0x10000 /* register value 0x100: 4 KiB table; objects go from 0x18000 */

/* Waits are bounded by time, not by a spin count: a loaded host may take
   tens of milliseconds to get to the work. */
#define WAIT_TICKS (5000u * 3375u)
static int timed_out(u64 start) { return KeQueryPerformanceCounter() - start > WAIT_TICKS; }

static u32 checks, failed;

static void check(int ok, u32 what)
{
    checks++;
    if (!ok) {
        failed++;
        DbgPrint(GPU_TITLE ": FAIL check %u\n", what);
    }
}

static void ramht_put(u32 handle, u32 instance)
{
    u32 h = 0, rest = handle;
    while (rest) {
        h ^= rest & 0x7FF;
        rest >>= 11;
    }
    INST(RAMHT_BASE + h * 8) = handle;
    INST(RAMHT_BASE + h * 8 + 4) = 0x80000000u | (1u << 16) | (instance >> 4); /* valid, graphics, channel 0 */
}

static void dma_object(u32 at, u32 phys, u32 limit)
{
    INST(at) = 0x3D | ((phys & 0xFFF) << 20);
    INST(at + 4) = limit;
    INST(at + 8) = (phys & ~0xFFFu) | 3;
}

/* Channel 0 in DMA mode over the push buffer's DMA object, its context
   loaded, get and put at 0, the pusher and puller on. */
static void channel_start(u32 push_dma)
{
    PFIFO(0x210) = 0x100;
    PFIFO(0x504) = 1;      /* channel 0 in DMA mode */
    PFIFO(0x1204) = 0x100; /* current channel 0, DMA */
    PFIFO(0x122C) = push_dma >> 4;
    PFIFO(0x1240) = 0;
    PFIFO(0x1244) = 0;
    PGRAPH(0x720) = 1;       /* FIFO access */
    PGRAPH(0x144) = 0x10000; /* channel 0's context is loaded */
    PGRAPH(0x148) = 0;
    PFIFO(0x1200) = 1;
    PFIFO(0x1250) = 1;
    PFIFO(0x1220) = 1;
}

static __attribute__((unused)) int wait_get(u32 get)
{
    u64 t0 = KeQueryPerformanceCounter();
    while (!timed_out(t0))
        if (USER(0x44) == get) return 1;
    return 0;
}

#endif
