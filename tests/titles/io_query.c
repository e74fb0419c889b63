/* Queries and changes on open files: information classes with truncate and
 * extend, rename through the same handle, a canary after a short query
 * buffer, volume and device answers, and folder enumeration compared as name
 * sets (the order is the host's).
 * args: -vf
 * expect-exit: 0
 * expect-log: DbgPrint: io_query: [0-9]+ checks passed$
 * expect-log: NtQueryDirectoryFile \\Device\\CdRom0\\? \[\*\.XBE\] -> default.xbe$
 * expect-log: NtQueryInformationFile: unhandled class 9$
 * expect-nolog: FAIL
 * expect-nolog: UNIMPLEMENTED
 */
#include "io_title.h"

KIMPORT(NtCreateFile);
KIMPORT(NtReadFile);
KIMPORT(NtWriteFile);
KIMPORT(NtQueryInformationFile);
KIMPORT(NtSetInformationFile);
KIMPORT(NtQueryFullAttributesFile);
KIMPORT(NtQueryVolumeInformationFile);
KIMPORT(NtQueryDirectoryFile);
KIMPORT(NtDeviceIoControlFile);
KIMPORT(NtFlushBuffersFile);
KIMPORT(NtDeleteFile);

/* Clears the handle before the call, so a failed open leaves 0 rather than stack garbage. The
   access mask asks for both read and write, and the NT status goes back to the caller unchecked. */
static u32 create(const char* name, u32 disp, u32 opt, u32* handle)
{
    Path p;
    IoStatus io;
    *handle = 0;
    return NtCreateFile(handle, 0xC0000000u, path_in(&p, name, 0), &io, 0, 0x80, 7, disp, opt);
}

static u32 set_u64(u32 h, u32 cls, u64 v)
{
    IoStatus io;
    return NtSetInformationFile(h, &io, &v, 8, cls);
}

/* A failed query returns a marker value that no check here expects, so the comparison at the
   caller fails too. The buffer has room for the 56 bytes of class 34, and offset + 8 must stay
   within its 64. */
static u64 query_u64(u32 h, u32 cls, u32 offset)
{
    u8 buf[64];
    IoStatus io;
    if (NtQueryInformationFile(h, &io, buf, sizeof buf, cls) != 0) return 0xDEADDEADDEADDEADull;
    return *(u64*)(buf + offset);
}

static u32 write_text(u32 h, const char* text, u32 offset)
{
    IoStatus io;
    u64 off = offset;
    return NtWriteFile(h, 0, 0, 0, &io, text, strlen(text), &off);
}

/* True only if exactly strlen(want) bytes arrive and match, so a short read fails. `want` must fit
   in 32 bytes, and file data beyond it goes unnoticed. */
static int read_is(u32 h, u32 offset, const char* want)
{
    char buf[32];
    IoStatus io;
    u64 off = offset;
    u32 n = strlen(want);
    return NtReadFile(h, 0, 0, 0, &io, buf, n, &off) == 0 && io.Information == n && memcmp(buf, want, n) == 0;
}

static void information(void)
{
    u32 h;
    check_eq(create("e:\\UDATA\\info.bin", 5, OPT_FILE, &h), 0, 1);
    check_eq(write_text(h, "0123456789", 0), 0, 2);
    check_eq(set_u64(h, 14, 4), 0, 3);
    check(query_u64(h, 14, 0) == 4, 4);
    /* Class 5 holds the allocated size at 0 and the file size at 8. Ten bytes take one cluster: 32
       sectors of 512 bytes, or 0x4000. */
    check(query_u64(h, 5, 0) == 0x4000 && query_u64(h, 5, 8) == 10, 5);
    check(query_u64(h, 20, 0) == 10 && query_u64(h, 19, 0) == 10, 6);
    check(query_u64(h, 34, 0x28) == 10 && query_u64(h, 34, 0x20) == 0x4000, 7);
    /* These answers are four bytes long. The cast drops the upper half, which the query leaves
       uninitialised in the helper's buffer. */
    check((u32)query_u64(h, 16, 0) == 0x20 && (u32)query_u64(h, 17, 0) == 0, 8);

    /* Truncate and extend keep the position; allocation never shrinks a file. */
    check_eq(set_u64(h, 19, 3), 0, 10);
    check(query_u64(h, 20, 0) == 10, 11);
    check_eq(set_u64(h, 20, 6), 0, 12);
    check(query_u64(h, 20, 0) == 6, 13);
    /* An allocation beyond the end moves the end as well: the size becomes 0x5000, which rounds up
       to two clusters, 0x8000. */
    check_eq(set_u64(h, 19, 0x5000), 0, 14);
    check(query_u64(h, 20, 0) == 0x5000 && query_u64(h, 5, 0) == 0x8000, 15);
    check_eq(set_u64(h, 20, 8), 0, 16);
    /* Must come before the reads below, because a read on a synchronous handle moves the position
       even when it passes its own offset. */
    check(query_u64(h, 14, 0) == 4, 17);
    check(read_is(h, 0, "012345"), 18);
    {
        /* Bytes 6 and 7 were cut off by the truncation to 6 and regained by later extension, so
           they must read as zero, not as the old "67". Starting from ones exposes a read that
           stores nothing. */
        u8 z[2] = {1, 1};
        IoStatus io;
        u64 off = 6;
        check(NtReadFile(h, 0, 0, 0, &io, z, 2, &off) == 0 && io.Information == 2 && z[0] == 0 && z[1] == 0, 19);
        /* Offset 8 is exactly the file size, so nothing is left to read and the status is end of
           file instead of a short success. */
        off = 8;
        check_eq(NtReadFile(h, 0, 0, 0, &io, z, 2, &off), ST_END_OF_FILE, 21);
        check_eq(io.Information, 0, 22);
    }

    /* A short buffer gets nothing, not even the part that would fit. */
    struct {
        /* One byte less than the 56 that class 34 needs. With the canary the struct is 64 bytes
           without padding, so the loops below can scan it whole. */
        u8 info[55];
        u8 canary[9];
    } b;
    memset(&b, 0x5A, sizeof b);
    IoStatus io = {1, 1};
    check_eq(NtQueryInformationFile(h, &io, &b, 55, 34), ST_INFO_LENGTH_MISMATCH, 30);
    check(io.Status == ST_INFO_LENGTH_MISMATCH && io.Information == 0, 31);
    int clean = 1;
    for (u32 i = 0; i < sizeof b; i++) clean &= ((u8*)&b)[i] == 0x5A;
    check(clean, 32);
    /* Each length is again one byte short: 7 of 8 for the position, 23 of 24 for the volume sizes.
       The 0x5A fill is still intact from the previous check and needs no renewal. */
    check_eq(NtQueryInformationFile(h, &io, &b, 7, 14), ST_INFO_LENGTH_MISMATCH, 33);
    check_eq(NtQueryVolumeInformationFile(h, &io, &b, 23, 3), ST_INFO_LENGTH_MISMATCH, 34);
    clean = 1;
    for (u32 i = 0; i < sizeof b; i++) clean &= ((u8*)&b)[i] == 0x5A;
    check(clean, 35);
    check_eq(NtQueryInformationFile(h, &io, &b, sizeof b.info, 9), 0xC000000Du, 36);

    check_eq(NtFlushBuffersFile(h, &io), 0, 37);
    check_eq(NtFlushBuffersFile(0x12345678u, &io), ST_INVALID_HANDLE, 38);
}

static void rename_and_delete(void)
{
    u32 h;
    Path p;
    u8 attrs[56];
    check_eq(create("e:\\UDATA\\before.sav", 5, OPT_FILE, &h), 0, 50);
    check_eq(write_text(h, "progress", 0), 0, 51);
    RenameInfo r;
    /* Zeroing leaves `replace` and `root` at 0, so the rename may not overwrite an existing file
       and its name is taken as a full path. */
    memset(&r, 0, sizeof r);
    r.name = ansi("\\??\\e:\\UDATA\\after.sav");
    IoStatus io;
    check_eq(NtSetInformationFile(h, &io, &r, sizeof r, 10), 0, 52);
    check_eq(NtQueryFullAttributesFile(path_in(&p, "e:\\UDATA\\before.sav", 0), attrs), ST_NAME_NOT_FOUND, 53);
    check_eq(NtQueryFullAttributesFile(path_in(&p, "e:\\UDATA\\after.sav", 0), attrs), 0, 54);
    /* Offset 0x28 is the file size, as in class 34: the eight letters of "progress" moved with the
       name. */
    check(*(u32*)(attrs + 0x28) == 8, 55);
    check(read_is(h, 0, "progress"), 56);
    check_eq(write_text(h, "!", 8), 0, 57);
    check(read_is(h, 0, "progress!"), 58);
    /* The second ".." would climb above the root of e:, and the rename has to fail. Only the name
       changes; the other fields keep their zeros. */
    r.name = ansi("e:\\UDATA\\..\\..\\escaped.sav");
    check_eq(NtSetInformationFile(h, &io, &r, sizeof r, 10), ST_PATH_NOT_FOUND, 59);

    u32 other;
    check_eq(create("e:\\UDATA\\victim.sav", 5, OPT_FILE, &other), 0, 60);
    /* The file is still open through `other` at this point, and the delete by path must succeed
       all the same. */
    check_eq(NtDeleteFile(path_in(&p, "e:\\UDATA\\victim.sav", 0)), 0, 61);
    check_eq(NtDeleteFile(path_in(&p, "e:\\UDATA\\nosuch.sav", 0)), ST_NAME_NOT_FOUND, 63);
}

static void volume_and_device(void)
{
    u8 b[32];
    IoStatus io;
    u32 h;
    check_eq(create("e:\\", 1, OPT_DIRECTORY, &h), 0, 70);
    memset(b, 0x5A, sizeof b);
    check_eq(NtQueryVolumeInformationFile(h, &io, b, sizeof b, 5), 0, 71);
    /* The name length limit is at 4 and the name itself at 12, so the answer is 12 + 4 = 16 bytes
       although the buffer has 32. */
    check(io.Information == 16 && memcmp(b + 12, "FATX", 4) == 0 && *(u32*)(b + 4) == 255, 72);
    check_eq(NtQueryVolumeInformationFile(h, &io, b, sizeof b, 3), 0, 73);
    /* Total and free clusters, then sectors per cluster and bytes per sector. 0x80000 clusters of
       0x4000 bytes make 8 GiB, half of it free. */
    check(*(u32*)b == 0x80000 && *(u32*)(b + 8) == 0x40000 && *(u32*)(b + 16) == 32 && *(u32*)(b + 20) == 512, 74);
    check_eq(NtQueryVolumeInformationFile(h, &io, b, sizeof b, 4), 0, 75);
    check(io.Information == 8 && *(u32*)b == 7, 76);
    check_eq(NtDeviceIoControlFile(h, 0, 0, 0, &io, 0x70000, 0, 0, b, 24), 0, 77);
    check(io.Information == 24 && *(u32*)b == 4096 && *(u32*)(b + 20) == 512, 78);
}

struct Found {
    u32 status;
    char name[64];
};

/* Fetches one entry. A null mask passes no string at all, which continues the scan with the mask
   the handle already has. The name is copied out of the static buffer, so the result survives the
   next call. */
static struct Found next(u32 dir, const char* mask, u32 restart)
{
    static u8 buf[0x40 + 64];
    KANSI_STRING m;
    struct Found f;
    IoStatus io;
    if (mask) m = ansi(mask);
    f.status = NtQueryDirectoryFile(dir, 0, 0, 0, &io, buf, sizeof buf, 1, mask ? &m : 0, restart);
    f.name[0] = 0;
    if (f.status == 0) {
        /* The name length is at 0x3C and the name, without a terminator, at 0x40. The copy is cut
           to 63 to leave room for the zero, while check 80 uses the full length. */
        u32 n = *(u32*)(buf + 0x3C);
        if (n > 63) n = 63;
        memcpy(f.name, buf + 0x40, n);
        f.name[n] = 0;
        check_eq(io.Information, 0x40 + *(u32*)(buf + 0x3C), 80);
    }
    return f;
}

static int same(const char* a, const char* b) { return strlen(a) == strlen(b) && memcmp(a, b, strlen(a)) == 0; }

/* Returns the set of names a mask finds as bits of `names`, -1 for a name outside it. */
static int enumerate(u32 dir, const char* mask, const char* const* names, u32 count, u32* end)
{
    int seen = 0;
    /* Only this first call gives the mask and restarts the scan; the loop relies on the handle to
       remember both mask and place. */
    struct Found f = next(dir, mask, 1);
    for (; f.status == 0; f = next(dir, 0, 0)) {
        u32 i = 0;
        while (i < count && !same(f.name, names[i])) i++;
        /* A name reported twice also gives -1. This return leaves `*end` unwritten. */
        if (i == count || (seen & (1 << i))) return -1;
        seen |= 1 << i;
    }
    *end = f.status;
    return seen;
}

static void directories(void)
{
    /* The index is the bit in the result of enumerate: 1, 2, 4, 8 and 16 in this order. */
    static const char* const names[] = {"a.xbe", "B.XBE", "c.txt", "sub.xbe", "long_name_to_overflow_a_buffer.xbe"};
    u32 dir, h, end = 0;
    check_eq(create("e:\\UDATA\\enum", 3, OPT_DIRECTORY, &dir), 0, 90);
    for (u32 i = 0; i < 5; i++) {
        char path[64] = "e:\\UDATA\\enum\\";
        /* The prefix is 14 characters long, and the extra byte copies the terminator. The longest
           name ends at 14 + 34 + 1 = 49 of 64. */
        memcpy(path + 14, names[i], strlen(names[i]) + 1);
        check_eq(create(path, 2, i == 3 ? OPT_DIRECTORY : OPT_FILE, &h), 0, 91);
    }
    /* 0x1B is 1 + 2 + 8 + 16: the mask ignores case, takes the folder sub.xbe too and leaves out
       c.txt. */
    check_eq(enumerate(dir, "*.xbe", names, 5, &end), 0x1B, 92);
    check_eq(end, ST_NO_MORE_FILES, 93);
    check_eq(next(dir, 0, 0).status, ST_NO_MORE_FILES, 94);
    check_eq(enumerate(dir, "*", names, 5, &end), 0x1F, 95);
    check_eq(enumerate(dir, "?.*", names, 5, &end), 0x07, 96);
    check_eq(enumerate(dir, "*.zip", names, 5, &end), 0, 97);
    /* A mask that matches nothing ends with a different status from a scan that has run out of
       entries. */
    check_eq(end, ST_NO_SUCH_FILE, 98);

    /* A buffer without room for the name returns the same entry next time. */
    u8 small[0x40 + 8];
    KANSI_STRING m = ansi("long*");
    IoStatus io = {7, 7};
    check_eq(NtQueryDirectoryFile(dir, 0, 0, 0, &io, small, sizeof small, 1, &m, 1), ST_BUFFER_OVERFLOW, 99);
    /* The sevens set above must survive: this status leaves the status block untouched. */
    check(io.Status == 7 && io.Information == 7, 100);
    struct Found f = next(dir, 0, 0);
    check(f.status == 0 && same(f.name, names[4]), 101);

    u32 dvd;
    static const char* const dvd_names[] = {"default.xbe"};
    check_eq(create("d:\\", 1, OPT_DIRECTORY, &dvd), 0, 102);
    check_eq(enumerate(dvd, "*.XBE", dvd_names, 1, &end), 1, 103);
    /* `h` still holds the last file the loop created, and a file handle cannot be enumerated. */
    check_eq(NtQueryDirectoryFile(h, 0, 0, 0, &io, small, sizeof small, 1, 0, 0), ST_INVALID_HANDLE, 104);
}

void title_main(void)
{
    /* Set before the first check, since failure lines and the final report print it. */
    io_title_name = "io_query";
    information();
    rename_and_delete();
    volume_and_device();
    directories();
    report();
}
