/* Threads and IRQL through the kernel exports, reported with DbgPrint, ended
 * through HalReturnToFirmware.
 * expect-exit: 0
 * expect-log: PsCreateSystemThreadEx: tid=[0-9]+ start=[0-9a-f]{8} ctx=[0-9a-f]{8} sys=00000000 tls=0 stack=4000$
 * expect-log: PsCreateSystemThreadEx: tid=[0-9]+ start=[0-9a-f]{8} ctx=[0-9a-f]{8} sys=[0-9a-f]{8} tls=8 stack=200000$
 * expect-log: DbgPrint: threads: all checks passed$
 * expect-log: HalReturnToFirmware\(0\) - game exited
 * expect-log: backtrace\[HalReturnToFirmware\]: ([0-9a-f]{8} )+
 * expect-nolog: FAIL
 * expect-nolog: UNIMPLEMENTED
 * expect-nolog: XBE entry point returned
 */
#include "title.h"

KIMPORT(PsCreateSystemThreadEx);
KIMPORT(NtWaitForSingleObject);
KIMPORT(KfRaiseIrql);
KIMPORT(KfLowerIrql);
KIMPORT(KeRaiseIrqlToDpcLevel);
KIMPORT(DbgPrint);
KIMPORT(HalReturnToFirmware);

static int failures;

static void check(int ok, const char* what)
{
    if (!ok) {
        failures++;
        DbgPrint("threads: FAIL %s\n", what);
    }
}

/* The host's thread environment block, which title code reaches through fs. */
static u32 teb(u32 offset)
{
    u32 v;
    __asm__ volatile("movl %%fs:(%1), %0" : "=r"(v) : "r"(offset));
    return v;
}

struct Seen {
    u32 ctx;
    u32 tid;
    u32 reserve;
    u32 start;
    volatile u32 done;
};

static void KSTD start_routine(u32 ctx)
{
    struct Seen* s = (struct Seen*)ctx;
    s->ctx = ctx;
    s->tid = teb(0x24);                     /* the host thread id */
    s->reserve = teb(0x04) - teb(0xE0C);    /* stack base less the reservation's start */
    s->done = 1;
}

static void KSTD system_routine(u32 start, u32 ctx)
{
    ((struct Seen*)ctx)->start = start;
    ((void(KSTD*)(u32))start)(ctx);
}

static void run_thread(const char* what, u32 stack, u32 tls, int with_system)
{
    struct Seen s = {0};
    u32 handle = 0, tid = 0;
    u32 st = PsCreateSystemThreadEx(&handle, 0, stack, tls, &tid, start_routine, &s, 0, 0,
                                    with_system ? (u32)system_routine : 0);
    check(st == 0, what);
    check(handle != 0 && tid != 0, "handle and thread id are filled");
    check(NtWaitForSingleObject(handle, 0, 0) == 0, "the wait on the thread returns when it ends");
    check(s.done, "the thread ran before its end was seen");
    check(s.ctx == (u32)&s, "the context arrives");
    check(s.tid == tid, "the thread id is the thread's own");
    check(s.reserve >= 0x100000, "the stack reserve is at least 1 MiB");
    check(s.reserve >= stack, "the stack reserve covers the request");
    check(s.start == (with_system ? (u32)start_routine : 0), "the system routine gets the start routine");
}

static volatile u32 probe_started, probe_acquired, holder_released, probe_saw_release;

static void KSTD probe(u32 ctx)
{
    probe_started = 1;
    u32 old = KeRaiseIrqlToDpcLevel();
    probe_saw_release = holder_released;
    probe_acquired = 1;
    KfLowerIrql(old);
}

static void irql_across_threads(void)
{
    check(KfRaiseIrql(2) == 0, "KfRaiseIrql from passive level returns 0");
    check(KfRaiseIrql(2) == 2, "a second raise returns 2");
    u32 handle = 0;
    check(PsCreateSystemThreadEx(&handle, 0, 0, 0, 0, probe, 0, 0, 0, 0) == 0, "the probe thread starts");
    while (!probe_started) {
    }
    s64 timeout = -50 * 10000; /* 50 ms */
    check(NtWaitForSingleObject(handle, 0, &timeout) == 0x102, "the probe is still blocked after 50 ms");
    check(!probe_acquired, "the probe cannot raise while DISPATCH_LEVEL is held");
    holder_released = 1;
    KfLowerIrql(0);
    check(NtWaitForSingleObject(handle, 0, 0) == 0, "the probe ends once the level is lowered");
    check(probe_acquired && probe_saw_release, "the probe got the dispatch lock only after the release");
}

void title_main(void)
{
    run_thread("a thread without a system routine", 0x4000, 0, 0);
    run_thread("a thread with a system routine", 0x200000, 8, 1);
    irql_across_threads();
    if (failures == 0) DbgPrint("threads: all checks passed\r\n");
    HalReturnToFirmware(0);
}
