/* Routines at the title addresses that start-up patches: the fs-segment reads
 * find the calling thread's block, the clock routines count at the console's
 * processor clock, and a site with other bytes is left alone.
 * expect-exit: 0
 * expect-log: fs patch: 6 sites patched
 * expect-log: fs patch: unexpected bytes at 0010f6bb
 * expect-log: fs patch: unexpected bytes at 002e9cbe
 * expect-log: DbgPrint: fspatch: all checks passed$
 * expect-log: HalReturnToFirmware\(0\) - game exited
 * expect-nolog: FAIL
 * expect-nolog: UNIMPLEMENTED
 * args: -vk
 * expect-log: hook 0010b5a4 -> hle_QueryPerformanceCounter
 * expect-log: hook 0022faa0 -> hle_D3D_rdtsc
 */
#include "title.h"

KIMPORT(PsCreateSystemThreadEx);
KIMPORT(NtWaitForSingleObject);
KIMPORT(KfRaiseIrql);
KIMPORT(KfLowerIrql);
KIMPORT(DbgPrint);
KIMPORT(HalReturnToFirmware);

/* Each fs read is the body of a routine that returns the value in EAX. The
 * sections are placed at 0x10B000, 0x10F000 and 0x22F000 by the link. */
__asm__(".section .fsite1,\"xr\"\n"
        ".org 0x5A4\n" /* 0x10B5A4: the title's QueryPerformanceCounter */
        "  xorl %eax, %eax\n  ret $4\n"
        ".org 0x7E9\n"
        "  movl %fs:0x20, %eax\n  ret\n"
        ".org 0x835\n"
        "  movl %fs:0x28, %eax\n  ret\n"
        ".org 0x902\n"
        "  movl %fs:0x58, %eax\n  ret\n"
        ".org 0x90E\n"
        "  .byte 0x64, 0x0F, 0xB6, 0x05, 0x24, 0, 0, 0\n  ret\n" /* movzx eax, byte fs:[0x24] */
        ".org 0x92B\n"
        "  movl %fs:0x04, %ecx\n  movl %ecx, %eax\n  ret\n"
        ".org 0xF8B\n"
        "  pushl %edi\n  movl %fs:0x04, %edi\n  movl %edi, %eax\n  popl %edi\n  ret\n"
        ".section .fsite2,\"xr\"\n"
        ".org 0x6BB\n" /* 0x10F6BB: mov eax, fs:[0x2C] matches no pattern */
        "  movl %fs:0x2C, %eax\n  ret\n"
        ".section .clock,\"xr\"\n"
        ".org 0xAA0\n" /* 0x22FAA0: the title's time-stamp routine */
        "  rdtsc\n  ret\n  nop\n  nop\n"
        ".text\n");

typedef u32 (*read_fn)(void);
#define FS_READ(addr) (((read_fn)(addr))())

static int failures;

static void check(int ok, const char* what)
{
    if (!ok) {
        failures++;
        DbgPrint("fspatch: FAIL %s\n", what);
    }
}

static const u8 kPatched[] = {0xE8};
static const u8 kLeft[] = {0x64, 0xA1, 0x2C, 0x00, 0x00, 0x00, 0xC3};

static void block_fields(const char* who, u32 tls_size)
{
    u32 thread = FS_READ(0x10B835);
    u32 block = thread - 0x300;
    check(thread != 0, who);
    check(FS_READ(0x10B7E9) == block + 0x28, "fs:[0x20] is the block's Prcb");
    check(*(u32*)(block + 0x1C) == block, "the block's SelfPcr is the block");
    check(*(u8*)thread == 6 && *(u8*)(thread + 2) == 0x80, "the thread object's header");
    check(FS_READ(0x10B902) == 0, "fs:[0x58] reads 0");
    check(FS_READ(0x10B90E) == 0, "the IRQL starts at passive level");
    KfRaiseIrql(2);
    check(FS_READ(0x10B90E) == 2, "the raised IRQL reads 2");
    KfLowerIrql(0);
    check(FS_READ(0x10B90E) == 0, "the lowered IRQL reads 0");
    u32 tls_data = *(u32*)(thread + 0x28);
    u32 want = tls_size ? tls_data + tls_size : 0;
    check(FS_READ(0x10B92B) == want, "mov ecx, fs:[4] is the TLS end");
    check(FS_READ(0x10BF8B) == want, "mov edi, fs:[4] is the TLS end");
    if (tls_size) {
        u8* tls = (u8*)(want - tls_size);
        for (u32 i = 0; i < tls_size; i++) check(tls[i] == 0, "the TLS data starts zeroed");
        tls[tls_size - 1] = 0x5A;
    }
}

static volatile u32 thread_tid;

static void KSTD tls_thread(u32 ctx)
{
    block_fields("the thread object of a created thread", 16);
    thread_tid = *(u32*)(FS_READ(0x10B835) + 0x12C);
}

static void clocks(void)
{
    u32 (KSTD *qpc)(u64*) = (u32 (KSTD*)(u64*))0x10B5A4;
    u64 (*tsc)(void) = (u64 (*)(void))0x22FAA0;
    u64 q1 = 0, q2 = 0;
    check(qpc(&q1) == 1, "the performance counter routine answers TRUE");
    u64 t1 = tsc();
    check(t1 >= q1, "both clocks count from the same start");
    check(q1 < 733333333ull * 60, "the counter starts near zero when patched");
    do {
        qpc(&q2);
    } while (q2 - q1 < 733333333ull / 100); /* 10 ms of console clock */
    u64 t2 = tsc();
    check(t2 >= q2 && t2 > t1, "the time stamp keeps counting");
}

void title_main(void)
{
    check(memcmp((const void*)0x10B7E9, kPatched, 1) == 0, "a matching site is patched");
    check(memcmp((const void*)0x10F6BB, kLeft, sizeof kLeft) == 0, "a site with other bytes is left alone");
    block_fields("the entry thread's thread object", 0);

    u32 handle = 0, tid = 0;
    check(PsCreateSystemThreadEx(&handle, 0, 0, 16, &tid, tls_thread, 0, 0, 0, 0) == 0, "a thread with TLS starts");
    check(NtWaitForSingleObject(handle, 0, 0) == 0, "the thread ends");
    check(thread_tid == tid, "the thread object holds the thread id");

    clocks();
    if (failures == 0) DbgPrint("fspatch: all checks passed");
    HalReturnToFirmware(0);
}
