/* A title thread spinning in a known routine while --dump-after dumps every
 * thread: the dump names the routine's address as title code and the
 * runtime's own threads by the routines in their frame chains.
 * args: --dump-after 1
 * expect-exit: 0
 * expect-log: ^\[.*\] ==== thread dump \(--dump-after\): [0-9]+ threads ====$
 * expect-log: ^\[.*\]   tid +[0-9]+ eip=0020000[0-9a-f] esp=
 * expect-log: ^\[.*\]     at xbox:0020000[0-9a-f] \|
 * expect-log: ^\[.*\]     chain: .*dpc_thread\(void\*\)\+0x
 * expect-log: ^\[.*\]     chain: .*timer_thread\(void\*\)\+0x
 * expect-log: ^\[.*\]     chain: .*pfifo_thread\(void\*\)\+0x
 * expect-log: DbgPrint: dump: the spinner stopped$
 */
#include "title.h"

KIMPORT(PsCreateSystemThreadEx);
KIMPORT(NtWaitForSingleObject);
KIMPORT(NtClose);
KIMPORT(KeDelayExecutionThread);
KIMPORT(DbgPrint);

volatile u32 stop_spinning;

/* void spin(void* ctx), stdcall: loops until stop_spinning is set. Placed at
 * 0x200000 by the link. */
__asm__(".section .spin,\"xr\"\n"
        "  .globl _spin@4\n"
        "_spin@4:\n"
        "1: movl _stop_spinning, %eax\n"
        "  testl %eax, %eax\n"
        "  jz 1b\n"
        "  ret $4\n"
        ".text\n");

void KSTD spin(u32 ctx);

void title_main(void)
{
    u32 handle = 0;
    if (PsCreateSystemThreadEx(&handle, 0, 0, 0, 0, (u32)spin, 0, 0, 0, 0) != 0) return;
    s64 wait = -25000000; /* 2.5 s: the dump comes at 1 s */
    KeDelayExecutionThread(0, 0, &wait);
    stop_spinning = 1;
    if (NtWaitForSingleObject(handle, 0, 0) == 0) DbgPrint("dump: the spinner stopped\n");
    NtClose(handle);
}
