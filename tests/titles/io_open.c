/* Opening files: every disposition on a missing and an existing file (status
 * and Information), the refusals, partition 0 as a raw image, drive links and
 * title paths that try to leave their folders.
 * args: -vf
 * expect-exit: 0
 * expect-log: DbgPrint: io_open: [0-9]+ checks passed$
 * expect-log: NtCreateFile \\Device\\Harddisk0\\Partition0 -> raw disk image .*\\save\\Partition0.img$
 * expect-log: NtCreateFile: unknown device for '\\Device\\Floppy0\\boot.ini'$
 * expect-log: NtCreateFile: unknown device for '\\\?\?\\e:\\\.\.\\\.\.\\game\\default.xbe'$
 * expect-log: IoCreateSymbolicLink \\\?\?\\u: -> \\Device\\Harddisk0\\Partition3\\Util\\Deep$
 * expect-log: Scene asset opened: level1.scn$
 * expect-nolog: FAIL
 * expect-nolog: UNIMPLEMENTED
 */
#include "io_title.h"

KIMPORT(NtCreateFile);
KIMPORT(NtOpenFile);
KIMPORT(NtReadFile);
KIMPORT(NtWriteFile);
KIMPORT(NtQueryInformationFile);
KIMPORT(NtQueryFullAttributesFile);
KIMPORT(IoCreateSymbolicLink);
KIMPORT(IoDeleteSymbolicLink);
KIMPORT(NtOpenSymbolicLinkObject);
KIMPORT(NtQuerySymbolicLinkObject);

/* Runs one open and checks that the status block repeats the returned status, on refusals too.
   Both fields start as 0xEEEEEEEE, so a caller can tell when the call left Information untouched.
   Check 1000 is shared by every call here, so its number alone doesn't say which open failed. */
static u32 create(const char* name, u32 disp, u32 opt, u32 root, IoStatus* io, u32* handle)
{
    Path p;
    io->Status = io->Information = 0xEEEEEEEEu;
    *handle = 0;
    /* Share mode 7 admits other readers, writers and deleters, which lets a case reopen a file
       while an earlier handle to it is still open. */
    u32 st = NtCreateFile(handle, 0xC0000000u, path_in(&p, name, root), io, 0, 0x80, 7, disp, opt);
    check_eq(io->Status, st, 1000);
    return st;
}

/* Class 5 puts the 64-bit end of file at byte 8; only its low half is returned. A failed query
   gives 0xFFFFFFFF, which matches none of the sizes expected after a successful open. */
static u32 end_of_file(u32 h)
{
    u8 info[24];
    IoStatus io;
    if (NtQueryInformationFile(h, &io, info, sizeof info, 5) != 0) return 0xFFFFFFFFu;
    return *(u32*)(info + 8);
}

/* The terminator is not written, so "old" makes a 3-byte file. The explicit offset keeps the write
   independent of the handle's file position. */
static u32 write_at(u32 h, const char* text, u32 offset)
{
    IoStatus io;
    u64 off = offset;
    return NtWriteFile(h, 0, 0, 0, &io, text, strlen(text), &off);
}

/* Names of the form "e:\UDATA\dN_M.bin" so no case needs a file deleted. */
static char* case_name(char* buf, u32 disp, int exists)
{
    /* The 18 bytes are 17 characters plus the terminator. Indexes 10 and 12 are the two digits, so
       disposition 4 on an existing file gives d4_1.bin; both values must stay single digits. */
    memcpy(buf, "e:\\UDATA\\d0_0.bin", 18);
    buf[10] = (char)('0' + disp);
    buf[12] = (char)('0' + exists);
    return buf;
}

static void dispositions(void)
{
    /* Information tells what happened: 0 superseded, 1 opened, 2 created, 3 overwritten, 4 already
       exists, 5 does not exist. Row {3, 1, 0, 1, 3} opens the old file and keeps its 3 bytes,
       while {5, 1, 0, 3, 0} empties it. */
    static const struct {
        u32 disp, exists, status, info, size_after; /* size 0xFFFFFFFF: no file */
    } cases[] = {
        {0, 0, 0, 2, 0}, {0, 1, 0, 0, 0},
        {1, 0, ST_NAME_NOT_FOUND, 5, 0xFFFFFFFFu}, {1, 1, 0, 1, 3},
        {2, 0, 0, 2, 0}, {2, 1, ST_NAME_COLLISION, 4, 0xFFFFFFFFu},
        {3, 0, 0, 2, 0}, {3, 1, 0, 1, 3},
        {4, 0, ST_NAME_NOT_FOUND, 5, 0xFFFFFFFFu}, {4, 1, 0, 3, 0},
        {5, 0, 0, 2, 0}, {5, 1, 0, 3, 0},
    };
    /* Check numbers are 20 apart per kind, enough for the 12 rows: row 9 (overwrite an existing
       file) uses 109, 129, 149, 169 and 189. */
    for (u32 i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        char name[20];
        IoStatus io;
        u32 h, old;
        case_name(name, cases[i].disp, cases[i].exists);
        if (cases[i].exists) {
            /* Disposition 2 fails if the name is taken, so the cases need a save folder without
               files from an earlier run. */
            check_eq(create(name, 2, OPT_FILE, 0, &io, &old), 0, 100 + i);
            check_eq(write_at(old, "old", 0), 0, 120 + i);
        }
        u32 st = create(name, cases[i].disp, OPT_FILE, 0, &io, &h);
        check_eq(st, cases[i].status, 140 + i);
        check_eq(io.Information, cases[i].info, 160 + i);
        if (st == 0) check_eq(end_of_file(h), cases[i].size_after, 180 + i);
    }
}

static void refusals(void)
{
    IoStatus io;
    u32 h;
    check_eq(create("e:\\UDATA\\nothing.txt", 1, OPT_FILE, 0, &io, &h), ST_NAME_NOT_FOUND, 200);
    check_eq(io.Information, 5, 201);
    /* A missing parent folder gives a different status from a missing file in an existing folder,
       as in check 200. */
    check_eq(create("e:\\UDATA\\nofolder\\nothing.txt", 1, OPT_FILE, 0, &io, &h), ST_PATH_NOT_FOUND, 202);
    check_eq(io.Information, 5, 203);
    check_eq(create("e:\\UDATA", 1, OPT_FILE, 0, &io, &h), ST_FILE_IS_A_DIRECTORY, 204);
    check_eq(io.Information, 4, 205);
    check_eq(create("d:\\default.xbe", 1, OPT_DIRECTORY, 0, &io, &h), ST_NOT_A_DIRECTORY, 206);
    check_eq(io.Information, 4, 207);
    check_eq(create("\\Device\\Floppy0\\boot.ini", 1, OPT_FILE, 0, &io, &h), ST_PATH_NOT_FOUND, 208);
    /* For an unknown device only Status is set; Information still holds the fill value from
       create(). */
    check_eq(io.Information, 0xEEEEEEEEu, 209);

    /* Paths that would leave the save or the game folder. */
    static const char* const escapes[] = {
        "\\??\\e:\\..\\..\\game\\default.xbe", "d:\\..\\save\\Partition1\\x.bin", "e:\\UDATA\\..\\..\\..\\x.bin",
        "e:/UDATA/../../../x.bin",           "e:\\UDATA\\...\\x.bin",          "e:\\UDATA\\save.bin:stream",
        "e:\\UDATA\\NUL",                    "c:\\C:\\x.bin",
    };
    /* Disposition 5 would create or overwrite the file, so only the refusal of the path itself can
       stop it. The handle must stay 0. */
    for (u32 i = 0; i < sizeof escapes / sizeof escapes[0]; i++) {
        check_eq(create(escapes[i], 5, OPT_FILE, 0, &io, &h), ST_PATH_NOT_FOUND, 220 + i);
        check_eq(h, 0, 240 + i);
    }
    Path p;
    u8 info[56];
    check_eq(NtQueryFullAttributesFile(path_in(&p, "e:\\..\\..\\game\\default.xbe", 0), info), ST_PATH_NOT_FOUND, 250);
}

static void raw_partition(void)
{
    IoStatus io;
    u32 h;
    Path p;
    check_eq(NtOpenFile(&h, 0xC0000000u, path_in(&p, "\\Device\\Harddisk0\\Partition0", 0), &io, 3, OPT_SYNC), 0, 300);
    check_eq(io.Information, 1, 301);
    check_eq(end_of_file(h), 0x80000, 302);
    check_eq(write_at(h, "boot", 0x200), 0, 303);
    u8 b[4] = {0};
    u64 off = 0x200;
    check_eq(NtReadFile(h, 0, 0, 0, &io, b, 4, &off), 0, 304);
    check(memcmp(b, "boot", 4) == 0, 305);
}

static void links_and_roots(void)
{
    IoStatus io;
    u32 h, dir, file;
    KANSI_STRING link = ansi("\\??\\U:"), target = ansi("\\Device\\Harddisk0\\Partition3\\Util\\Deep");
    /* No earlier step makes Util\Deep, yet the next create must succeed inside it. The link is
       defined as U: and used as u:, so its lookup must ignore case. */
    check_eq(IoCreateSymbolicLink(&link, &target), 0, 400);
    check_eq(create("u:\\tool.bin", 2, OPT_FILE, 0, &io, &h), 0, 401);
    check_eq(io.Information, 2, 402);
    /* Disposition 1 never creates, so success by the full device path proves the link led to that
       folder. */
    check_eq(create("\\Device\\Harddisk0\\Partition3\\Util\\Deep\\tool.bin", 1, OPT_FILE, 0, &io, &h), 0, 403);

    Path p;
    u32 lh;
    char out[64];
    u32 len = 0;
    /* Room for 8 bytes is too little for the 38-character target. The first query must fail but
       still report the length needed; the second gets the whole buffer. */
    KANSI_STRING got = {0, 8, (u32)out};
    check_eq(NtOpenSymbolicLinkObject(&lh, path_in(&p, "\\??\\u:", 0)), 0, 404);
    check_eq(NtQuerySymbolicLinkObject(lh, &got, &len), ST_BUFFER_TOO_SMALL, 405);
    check_eq(len, target.Length, 406);
    got.MaximumLength = sizeof out;
    check_eq(NtQuerySymbolicLinkObject(lh, &got, &len), 0, 407);
    check(got.Length == target.Length && memcmp(out, (const void*)target.Buffer, target.Length) == 0, 408);
    check_eq(IoDeleteSymbolicLink(&link), 0, 409);
    /* With the link gone, a path through it fails as path not found, while opening the link object
       itself fails as name not found. */
    check_eq(create("u:\\tool.bin", 1, OPT_FILE, 0, &io, &h), ST_PATH_NOT_FOUND, 410);
    check_eq(NtOpenSymbolicLinkObject(&lh, path_in(&p, "\\??\\u:", 0)), ST_NAME_NOT_FOUND, 411);

    /* The drive-letter directory and a folder handle as roots. */
    check_eq(create("D:\\DEFAULT.XBE", 1, OPT_FILE, 0, &io, &h), 0, 420);
    check_eq(create("d:\\default.xbe", 1, OPT_FILE, 0xFFFFFFFDu, &io, &h), 0, 421);
    check_eq(create("e:\\UDATA\\rooted", 3, OPT_DIRECTORY, 0, &io, &dir), 0, 422);
    check_eq(create("child.bin", 2, OPT_FILE, dir, &io, &file), 0, 423);
    check_eq(create("\\??\\e:\\UDATA\\rooted\\child.bin", 1, OPT_FILE, 0, &io, &h), 0, 424);
    /* This open produces the "Scene asset opened" line the expected log asks for, so it is needed
       although nothing uses the handle afterwards. */
    check_eq(create("e:\\UDATA\\level1.scn", 5, OPT_FILE, 0, &io, &h), 0, 425);
}

/* Each routine numbers its checks in its own range (100s, 200s, 300s, 400s), so a failing number
   other than 1000 points to its routine. */
void title_main(void)
{
    io_title_name = "io_open";
    dispositions();
    refusals();
    raw_partition();
    links_and_roots();
    report();
}
