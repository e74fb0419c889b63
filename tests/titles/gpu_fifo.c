/* Drives the NV2A command path as a title's Direct3D code does: instance
 * memory with a RAMHT, DMA objects and objects; a push buffer fetched through
 * a call, a return, a jump and an old-style jump; a Kelvin bind; a semaphore
 * released and read back; an image blit; a no-operation notification handled
 * once; a flip stall released by advancing the read index. The runtime's
 * recording renderer writes the operations it received to render_trace.txt,
 * compared with gpu_fifo.trace.
 * With GPU_TITLE_ISR the notification is taken by the title's interrupt
 * routine, connected through the kernel; without, the title polls for it.
 * expect-exit: 0
 * expect-log: DbgPrint: gpu: 19 checks passed$
 * expect-nolog: FAIL
 * expect-nolog: unhandled method
 */
#define GPU_TITLE "gpu"
#include "gpu_title.h"

KIMPORT(MmAllocateContiguousMemory);
#if GPU_TITLE_ISR
KIMPORT(HalGetInterruptVector);
KIMPORT(KeInitializeInterrupt);
KIMPORT(KeConnectInterrupt);
#endif

/* Instance memory layout. */
#define PUSH_DMA 0x18000
#define KELVIN_OBJ 0x18100
#define BLIT_OBJ 0x18110
#define SURF2D_OBJ 0x18120
#define SEM_DMA 0x18140
#define KELVIN_HANDLE 0xB0000097u
#define BLIT_HANDLE 0xB000009Fu
#define SURF2D_HANDLE 0xB0000062u
#define SEM_HANDLE 0xB000003Du

#define INC(subch, method, count) (((count) << 18) | ((subch) << 13) | (method))
#define JUMP(off) ((off) | 1)
#define CALL(off) ((off) | 2)
#define OLD_JUMP(off) (0x20000000u | (off))
#define RETURN 0x00020000u

static volatile u32* pb;
static volatile u32* sem;

static void put_words(u32 offset, const u32* words, u32 n)
{
    for (u32 i = 0; i < n; i++) pb[offset / 4 + i] = words[i];
}

static volatile u32 nop_seen, nop_param;

/* Takes the no-operation notification: records it and acknowledges it. */
static void take_notification(void)
{
    if (!(PGRAPH(0x100) & 0x100000)) return;
    nop_param = PGRAPH(0x708); /* before the count: the main thread waits on the count */
    PGRAPH(0x100) = 0x100000;
    nop_seen++;
}

#if GPU_TITLE_ISR
static u8 interrupt_object[112] __attribute__((aligned(16)));

static volatile u32 isr_calls;

static u8 __attribute__((stdcall)) gpu_isr(void* interrupt, void* context)
{
    isr_calls++;
    if (PMC(0x100) & 0x1000) take_notification();
    return 1;
}
#endif

static void setup(void)
{
    u32 pb_host = MmAllocateContiguousMemory(0x10000);
    u32 sem_host = MmAllocateContiguousMemory(0x1000);
    check(pb_host != 0 && sem_host != 0, 1);
    pb = (volatile u32*)pb_host;
    sem = (volatile u32*)sem_host;
    for (u32 i = 0; i < 0x10000 / 4; i++) pb[i] = 0;
    sem[4] = 0;

    dma_object(PUSH_DMA, pb_host - 0x80000000u, 0xFFFF);
    dma_object(SEM_DMA, sem_host - 0x80000000u, 0xFFF);
    INST(KELVIN_OBJ) = 0x97;
    INST(BLIT_OBJ) = 0x9F;
    INST(SURF2D_OBJ) = 0x62;
    ramht_put(KELVIN_HANDLE, KELVIN_OBJ);
    ramht_put(BLIT_HANDLE, BLIT_OBJ);
    ramht_put(SURF2D_HANDLE, SURF2D_OBJ);
    ramht_put(SEM_HANDLE, SEM_DMA);

    PGRAPH(0x140) = 0x100000; /* notifications */
    PMC(0x140) = 0x1000;      /* PGRAPH */
    channel_start(PUSH_DMA);
}

static const u32 main_words[] = {
    INC(0, 0, 1), KELVIN_HANDLE,       /* 0x000: bind Kelvin to subchannel 0 */
    CALL(0x400),                       /* 0x008 */
    INC(0, 0x1A4, 1), SEM_HANDLE,      /* 0x00C: semaphore DMA context */
    INC(0, 0x1D6C, 1), 0x10,           /* semaphore offset */
    INC(0, 0x1D70, 1), 1,              /* release 1 */
    JUMP(0x800),                       /* 0x024 */
};
static const u32 sub_words[] = {
    INC(0, 0x110, 1), 0,                            /* 0x400: WAIT_FOR_IDLE */
    INC(2, 0, 1), BLIT_HANDLE,                      /* bind the image blit */
    INC(2, 0x19C, 1), SURF2D_HANDLE,                /* its 2D surfaces */
    INC(2, 0x2FC, 4), 3, 0x00200010, 0x00400030, 0x00050008,
    RETURN,
};
static const u32 second_words[] = {
    OLD_JUMP(0xC00), /* 0x800 */
};
static const u32 flip_words[] = {
    INC(0, 0x100, 1), 0x1234, /* 0xC00: notification */
    INC(0, 0x128, 1), 2,      /* modulo 2 */
    INC(0, 0x120, 1), 1,      /* read index 1 */
    INC(0, 0x124, 1), 0,      /* write index 0 */
    INC(0, 0x12C, 1), 0,      /* write index 1: equal to read */
    INC(0, 0x130, 1), 0,      /* FLIP_STALL */
    INC(0, 0x1D70, 1), 2,     /* 0xC30: release 2 once the flip is shown */
};

void title_main(void)
{
    setup();
    put_words(0x000, main_words, sizeof main_words / 4);
    put_words(0x400, sub_words, sizeof sub_words / 4);
    put_words(0x800, second_words, sizeof second_words / 4);
    put_words(0xC00, flip_words, sizeof flip_words / 4);

    /* Up to the jump: call, subroutine, return, semaphore. */
    USER(0x40) = 0x800;
    check(wait_get(0x800), 2);
    check(sem[4] == 1, 3);
    check((PGRAPH(0x14C) & 0xFF) == 0x97, 4); /* Kelvin bound on the last method's subchannel */
    check(PGRAPH(0x160) == 0x97 && PGRAPH(0x1E0) == KELVIN_OBJ, 5);
    check((PFIFO(0x124C) & 1) == 0, 6); /* back from the subroutine */
    check(PFIFO(0x12A4) == 0x28, 7);    /* jump shadow */

#if GPU_TITLE_ISR
    u8 irql = 0;
    u32 vector = HalGetInterruptVector(3, &irql);
    KeInitializeInterrupt(interrupt_object, (u32)gpu_isr, 0, vector, (u32)irql, 0, 0);
    check(KeConnectInterrupt(interrupt_object) == 1, 8);
#else
    check(1, 8);
#endif

    /* The notification, then the flip stall. */
    USER(0x40) = 0xC38;
    u64 t0 = KeQueryPerformanceCounter();
    while (!nop_seen && !timed_out(t0)) {
#if !GPU_TITLE_ISR
        take_notification();
#endif
    }
    check(nop_seen == 1, 9);
    check(nop_param == 0x1234, 10);
    check(PGRAPH(0x704) == 0x100, 11); /* channel 0, subchannel 0, NO_OPERATION */
    check(wait_get(0xC34), 12);        /* stalled before the last release */
    int held = 1;
    for (u32 i = 0; i < 2000; i++) held &= USER(0x44) == 0xC34 && sem[4] == 1;
    check(held, 13);
    check((PGRAPH(0x710) >> 24 & 7) == 1 && (PGRAPH(0x710) >> 20 & 7) == 1, 14);

    PGRAPH(0x71C) = 2; /* show the finished buffer: read index 1 -> 0 */
    check(wait_get(0xC38), 15);
    check(sem[4] == 2, 16);
    check((PGRAPH(0x710) >> 24 & 7) == 0, 17);
    check((PFIFO(0x1228) >> 29) == 0 && (PFIFO(0x1220) & 0x1000) == 0, 18); /* no error, not suspended */
    /* Handled once: the acknowledgement dropped the line at once, so the
     * interrupt is not delivered again. */
    for (u32 i = 0; i < 200000; i++) (void)PMC(0x100);
#if GPU_TITLE_ISR
    u32 handled = isr_calls;
#else
    u32 handled = nop_seen;
#endif
    check(handled == 1 && nop_seen == 1 && PMC(0x100) == 0, 19);

    if (failed == 0) DbgPrint("gpu: %u checks passed\n", checks);
    DbgPrint("gpu: notification %08x handled %s by the %s\n", nop_param, handled == 1 ? "once" : "more than once",
             GPU_TITLE_ISR ? "interrupt routine" : "polling");
}
