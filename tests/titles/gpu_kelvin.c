/* Sends the Kelvin scene (kelvin_scene.h) through the command fetcher as a
 * title's Direct3D code would: instance memory with a RAMHT, the DMA objects
 * and the Kelvin object, one push buffer and one put. Then it reads back the
 * semaphore, the occlusion report, a few state registers and, through the
 * RDI window, the constant the state program computed. The runtime's
 * recording renderer writes the operations it received to render_trace.txt,
 * compared with kelvin_scene.trace.
 * expect-exit: 0
 * expect-log: DbgPrint: kelvin: 10 checks passed$
 * expect-nolog: FAIL
 * expect-nolog: unhandled method
 * expect-nolog: nv2a: guest
 */
#define GPU_TITLE "kelvin"
#include "gpu_title.h"
#include "kelvin_scene.h"

KIMPORT(MmAllocateContiguousMemory);

/* Instance memory layout. */
#define PUSH_DMA 0x18000
#define RAM_DMA 0x18010
#define SEM_DMA 0x18020
#define KELVIN_OBJ 0x18100

#define PUSH_BYTES 0x4000

void title_main(void)
{
    u32 pb_host = MmAllocateContiguousMemory(PUSH_BYTES);
    u32 sem_host = MmAllocateContiguousMemory(0x1000);
    check(pb_host != 0 && sem_host != 0 && sizeof kelvin_scene <= PUSH_BYTES, 1);
    volatile u32* pb = (volatile u32*)pb_host;
    volatile u8* sem = (volatile u8*)sem_host;
    for (u32 i = 0; i < 0x1000; i++) sem[i] = 0;
    for (u32 i = 0; i < sizeof kelvin_scene / 4; i++) pb[i] = kelvin_scene[i];

    dma_object(PUSH_DMA, pb_host - 0x80000000u, PUSH_BYTES - 1);
    dma_object(RAM_DMA, 0, 0x03FFFFFF);
    dma_object(SEM_DMA, sem_host - 0x80000000u, 0xFFF);
    INST(KELVIN_OBJ) = 0x97;
    ramht_put(KS_KELVIN_HANDLE, KELVIN_OBJ);
    ramht_put(KS_RAM_HANDLE, RAM_DMA);
    ramht_put(KS_SEM_HANDLE, SEM_DMA);

    channel_start(PUSH_DMA);

    u32 put = sizeof kelvin_scene;
    USER(0x40) = put;
    check(wait_get(put), 2);
    check((PFIFO(0x1228) >> 29) == 0 && (PFIFO(0x1220) & 0x1000) == 0, 3); /* no error, not suspended */
    check(*(volatile u32*)(sem + KS_SEMAPHORE_OFFSET) == KS_SEMAPHORE_VALUE, 4);
    /* The report: the fixed 64-bit stamp, then one draw since the clear. */
    volatile u32* report = (volatile u32*)(sem + KS_REPORT_OFFSET);
    check(report[0] == 0x44556677u && report[1] == 0x00112233u && report[2] == 1 && report[3] == 0, 5);
    /* State as the registers hold it. */
    check(PGRAPH(0x1980) == 0xFF204080u, 6);  /* fog colour, red and blue exchanged */
    check(PGRAPH(0x1804) == 0x0001354Au, 7);  /* blend: equation, enable, factors, logic op */
    check(PGRAPH(0x1A04) == 0x0A0A1188u, 8);  /* texture format of stage 0, repacked */
    check(PGRAPH(0x19A0) == KS_SEMAPHORE_OFFSET && PGRAPH(0x1940) == 0x00011102u, 9);
    /* c[101] = v0 * c[96] = (1, 4, 9, 16), its words last to first. */
    PGRAPH(0x750) = (0x17u << 16) | ((101u * 4) << 2);
    u32 w = PGRAPH(0x754), z = PGRAPH(0x754), y = PGRAPH(0x754), x = PGRAPH(0x754);
    check(x == 0x3F800000u && y == 0x40800000u && z == 0x41100000u && w == 0x41800000u, 10);

    if (failed == 0) DbgPrint("kelvin: %u checks passed\n", checks);
}
