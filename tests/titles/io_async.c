/* Asynchronous reads with the title's own event and completion routine, the
 * wait on a file for its pending reads, end of file, and files deleted when
 * their handle closes. Needs the kernel's events, handle waits and NtClose
 * with the file services connected to them.
 * expect-exit: 0
 * expect-log: DbgPrint: io_async: [0-9]+ checks passed$
 * expect-nolog: FAIL
 * expect-nolog: UNIMPLEMENTED
 */
#include "io_title.h"

KIMPORT(NtCreateFile);
KIMPORT(NtReadFile);
KIMPORT(NtWriteFile);
KIMPORT(NtSetInformationFile);
KIMPORT(NtQueryFullAttributesFile);
KIMPORT(NtCreateEvent);
KIMPORT(NtWaitForSingleObject);
KIMPORT(NtClose);
KIMPORT(KeQueryPerformanceCounter);
KIMPORT(KeQueryPerformanceFrequency);

static volatile u32 apc_calls, apc_ctx, apc_iosb, apc_status, apc_info;

static void KSTD completion(u32 ctx, u32 iosb, u32 reserved)
{
    apc_ctx = ctx;
    apc_iosb = iosb;
    apc_status = ((volatile IoStatus*)iosb)->Status;
    apc_info = ((volatile IoStatus*)iosb)->Information;
    apc_calls++;
}

static u32 create(const char* name, u32 disp, u32 opt, u32* handle)
{
    Path p;
    IoStatus io;
    *handle = 0;
    return NtCreateFile(handle, 0xC0000000u, path_in(&p, name, 0), &io, 0, 0x80, 7, disp, opt);
}

/* Alertable waits on the thread itself until `want` completion routines ran. */
static int run_routines(u32 want)
{
    s64 ten_ms = -100000;
    for (int i = 0; i < 100 && apc_calls < want; i++) NtWaitForSingleObject(0xFFFFFFFEu, 1, &ten_ms);
    return apc_calls == want;
}

/* Whether `us` microseconds have passed since t0 (no 64-bit division here). */
static int passed_us(u64 t0, u64 us)
{
    return (KeQueryPerformanceCounter() - t0) * 1000000 >= us * KeQueryPerformanceFrequency();
}

static int exists(const char* name)
{
    Path p;
    u8 info[56];
    return NtQueryFullAttributesFile(path_in(&p, name, 0), info) == 0;
}

static void deferred_read(void)
{
    u32 h, ev;
    /* Neither synchronous-I/O option: reads at an offset complete later. */
    check_eq(create("d:\\default.xbe", 1, OPT_NON_DIRECTORY, &h), 0, 1);
    check_eq(NtCreateEvent(&ev, 0, 0, 1), 0, 2);
    volatile IoStatus io = {0xEEEEEEEEu, 0xEEEEEEEEu};
    u8 buf[4] = {0};
    u64 off = 0;
    u64 t0 = KeQueryPerformanceCounter();
    u32 st = NtReadFile(h, ev, completion, 0x600D, &io, buf, 4, &off);
    u32 seen = io.Status;
    s64 zero = 0;
    u32 polled = NtWaitForSingleObject(ev, 0, &zero);
    check_eq(st, ST_PENDING, 3);
    /* Nothing is delivered earlier than 2 ms after the read. */
    if (!passed_us(t0, 1900)) {
        check_eq(seen, ST_PENDING, 4);
        check_eq(polled, 0x102, 5);
    }
    check_eq(NtWaitForSingleObject(ev, 0, 0), 0, 6);
    check(passed_us(t0, 1900), 7);
    check(io.Status == 0 && io.Information == 4, 8);
    check(memcmp(buf, "XBEH", 4) == 0, 9);
    check_eq(apc_calls, 0, 10); /* only at an alertable wait */
    check(run_routines(1), 11);
    check(apc_ctx == 0x600D && apc_iosb == (u32)&io && apc_status == 0 && apc_info == 4, 12);

    /* Past the end: pending, then end of file with nothing read, still signalled. */
    io.Status = 0xEEEEEEEEu;
    off = 0x100000;
    check_eq(NtReadFile(h, ev, completion, 0xE0F, &io, buf, 4, &off), ST_PENDING, 20);
    check_eq(NtWaitForSingleObject(ev, 0, 0), 0, 21);
    check(io.Status == ST_END_OF_FILE && io.Information == 0, 22);
    check(run_routines(2), 23);
    check(apc_ctx == 0xE0F && apc_status == ST_END_OF_FILE, 24);

    /* A wait on the file returns when every pending read is delivered. */
    IoStatus many[3];
    u8 bytes[3];
    for (u32 i = 0; i < 3; i++) {
        off = i;
        many[i].Status = 0xEEEEEEEEu;
        check_eq(NtReadFile(h, 0, 0, 0, &many[i], &bytes[i], 1, &off), ST_PENDING, 30 + i);
    }
    check_eq(NtWaitForSingleObject(h, 0, 0), 0, 33);
    for (u32 i = 0; i < 3; i++) check(many[i].Status == 0 && bytes[i] == (u8)"XBE"[i], 34 + i);

    /* Without an offset the read completes at once. */
    check_eq(NtReadFile(h, ev, 0, 0, &io, buf, 2, 0), 0, 40);
    check(io.Status == 0 && io.Information == 2, 41);
    check_eq(NtClose(ev), 0, 42);
    check_eq(NtClose(h), 0, 43);

    u32 s;
    check_eq(create("d:\\default.xbe", 1, OPT_FILE, &s), 0, 50);
    off = 1;
    check_eq(NtReadFile(s, 0, completion, 0x5, &io, buf, 2, &off), 0, 51);
    check(io.Status == 0 && io.Information == 2 && buf[0] == 'B', 52);
    check(run_routines(3), 53);
    check_eq(NtClose(s), 0, 54);
}

static void delete_on_close(void)
{
    u32 h;
    IoStatus io;
    u64 zero = 0;
    check_eq(create("e:\\UDATA\\scratch.tmp", 5, OPT_FILE | OPT_DELETE_ON_CLOSE, &h), 0, 60);
    check_eq(NtWriteFile(h, 0, 0, 0, &io, "tmp", 3, &zero), 0, 61);
    check(exists("e:\\UDATA\\scratch.tmp"), 62);
    check_eq(NtClose(h), 0, 63);
    check(!exists("e:\\UDATA\\scratch.tmp"), 64);

    check_eq(create("e:\\UDATA\\doomed.tmp", 5, OPT_FILE, &h), 0, 70);
    u8 del = 1;
    check_eq(NtSetInformationFile(h, &io, &del, 1, 13), 0, 71);
    check_eq(NtClose(h), 0, 72);
    check(!exists("e:\\UDATA\\doomed.tmp"), 73);
    check_eq(NtClose(h), ST_INVALID_HANDLE, 74);
}

void title_main(void)
{
    io_title_name = "io_async";
    deferred_read();
    delete_on_close();
    report();
}
