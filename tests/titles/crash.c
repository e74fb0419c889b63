/* A fault at a known title address with distinct register values: the crash
 * logger names it as title code with the registers, 16 stack words and the
 * frame chain, and the process ends with the fault's status.
 * expect-exit: 5
 * expect-log: ^\[[ 0-9]{5} [ 0-9]{6}\] EXCEPTION c0000005 at 00200100 \(xbox code \+0\) info=\[00000001 00000010\]$
 * expect-log: ^\[.*\]   eax=a1a1a1a1 ebx=b2b2b2b2 ecx=c3c3c3c3 edx=d4d4d4d4 esi=e5e5e5e5 edi=f6f6f6f6 ebp=[0-9a-f]{8} esp=[0-9a-f]{8}$
 * expect-log: ^\[.*\]   stack: 5a5a0000 5a5a0001 5a5a0002 5a5a0003 5a5a0004 5a5a0005 5a5a0006 5a5a0007 5a5a0008 5a5a0009 5a5a000a 5a5a000b 5a5a000c 5a5a000d 5a5a000e 5a5a000f $
 * expect-log: ^\[.*\]   frames: ([0-9a-f]{8} )+$
 * expect-nolog: XBE entry point returned
 */
#include "title.h"

/* Placed at 0x200000 by the link; the faulting store is at 0x200100. */
__asm__(".section .crash,\"xr\"\n"
        "  .globl _crash\n"
        "_crash:\n"
        "  .irp n, f, e, d, c, b, a, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0\n"
        "  pushl $0x5a5a000\\n\n"
        "  .endr\n"
        "  movl $0xa1a1a1a1, %eax\n"
        "  movl $0xb2b2b2b2, %ebx\n"
        "  movl $0xc3c3c3c3, %ecx\n"
        "  movl $0xd4d4d4d4, %edx\n"
        "  movl $0xe5e5e5e5, %esi\n"
        "  movl $0xf6f6f6f6, %edi\n"
        "  jmp 1f\n"
        ".org 0x100\n"
        "1: movl %eax, 0x10\n"
        "  ret\n"
        ".text\n");

void crash(void);

void title_main(void) { crash(); }
