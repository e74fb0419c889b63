/* What the file-service titles share: the console's file structures, paths as
 * object attributes, and counted checks reported through DbgPrint. */
#ifndef IO_TITLE_H
#define IO_TITLE_H

#include "title.h"

KIMPORT(DbgPrint);

typedef struct {
    u32 Status;
    u32 Information;
} IoStatus;

typedef struct {
    u32 RootDirectory;
    u32 ObjectName; /* KANSI_STRING* */
    u32 Attributes;
} ObjAttr;

/* One path as the title hands it to the kernel. */
typedef struct {
    KANSI_STRING str;
    ObjAttr oa;
} Path;

/* Fills `p` and returns the part the kernel takes. ObjectName points back into `p` and Buffer at
   the caller's text, so both must outlive the call and a Path must not be copied after this. */
static inline ObjAttr* path_in(Path* p, const char* text, u32 root)
{
    p->str.Length = p->str.MaximumLength = (u16)strlen(text);
    p->str.Buffer = (u32)text;
    p->oa.RootDirectory = root;
    p->oa.ObjectName = (u32)&p->str;
    p->oa.Attributes = 0;
    return &p->oa;
}

/* The string borrows `text`, and its length leaves out the terminator. */
static inline KANSI_STRING ansi(const char* text)
{
    KANSI_STRING s;
    s.Length = s.MaximumLength = (u16)strlen(text);
    s.Buffer = (u32)text;
    return s;
}

/* NtSetInformationFile class 10. */
typedef struct {
    u8 replace;
    /* Puts `root` at offset 4 explicitly. */
    u8 pad[3];
    u32 root;
    KANSI_STRING name;
} RenameInfo;

#define ST_PENDING 0x103u
#define ST_BUFFER_OVERFLOW 0x80000005u
#define ST_NO_MORE_FILES 0x80000006u
#define ST_INFO_LENGTH_MISMATCH 0xC0000004u
#define ST_INVALID_HANDLE 0xC0000008u
#define ST_NO_SUCH_FILE 0xC000000Fu
#define ST_END_OF_FILE 0xC0000011u
#define ST_ACCESS_DENIED 0xC0000022u
#define ST_BUFFER_TOO_SMALL 0xC0000023u
#define ST_NAME_NOT_FOUND 0xC0000034u
#define ST_NAME_COLLISION 0xC0000035u
#define ST_PATH_NOT_FOUND 0xC000003Au
#define ST_FILE_IS_A_DIRECTORY 0xC00000BAu
#define ST_NOT_A_DIRECTORY 0xC0000103u

#define OPT_DIRECTORY 0x01u
#define OPT_SYNC 0x20u
#define OPT_NON_DIRECTORY 0x40u
#define OPT_DELETE_ON_CLOSE 0x1000u
#define OPT_FILE (OPT_SYNC | OPT_NON_DIRECTORY)

/* Static, so each title that includes this header has its own counters. io_save also ends its
   write loop on `io_failed`. */
static u32 io_checks, io_failed;
static const char* io_title_name = "io";

/* `what` numbers the check, so a failure line says which one. */
static inline void check(int ok, u32 what)
{
    io_checks++;
    if (!ok) {
        io_failed++;
        DbgPrint("%s: FAIL check %u\n", io_title_name, what);
    }
}

/* Both sides are compared as 32 bits, so a wider value loses its upper half; 64-bit results go
   through check instead. */
static inline void check_eq(u32 got, u32 want, u32 what)
{
    io_checks++;
    if (got != want) {
        io_failed++;
        DbgPrint("%s: FAIL check %u: %x, expected %x\n", io_title_name, what, got, want);
    }
}

/* Call it last, as later checks would be missing from the totals. They count checks run, not check
   numbers, so one inside a loop counts on each pass. */
static inline void report(void)
{
    if (io_failed)
        DbgPrint("%s: FAIL %u of %u checks\n", io_title_name, io_failed, io_checks);
    else
        DbgPrint("%s: %u checks passed\n", io_title_name, io_checks);
}

#endif
