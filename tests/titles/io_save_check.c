/* Reads back the save of io_save after the runtime was killed while writing
 * it: the header and every record it counts are intact, and at most the one
 * record whose header update the kill cut off follows them.
 * expect-exit: 0
 * expect-log: DbgPrint: check: [0-9]+ records intact$
 * expect-nolog: FAIL
 * expect-nolog: UNIMPLEMENTED
 */
#include "io_title.h"
#include "io_save.h"

KIMPORT(NtOpenFile);
KIMPORT(NtReadFile);
KIMPORT(NtQueryInformationFile);
KIMPORT(MmAllocateContiguousMemory);

void title_main(void)
{
    io_title_name = "check";
    IoStatus io;
    Path p;
    u32 h;
    check_eq(NtOpenFile(&h, 0x80000000u, path_in(&p, SAVE_FILE, 0), &io, 1, OPT_FILE), 0, 1);
    SaveRecord* r = (SaveRecord*)MmAllocateContiguousMemory(sizeof(SaveRecord));
    check_eq(NtReadFile(h, 0, 0, 0, &io, r, sizeof *r, 0), 0, 2);
    check_eq(io.Information, sizeof *r, 3);
    u32 count = r->value;
    check(save_valid(r, SAVE_HEADER_MAGIC, count), 4);
    u32 n = 0;
    /* Sequential reads from the end of the header. */
    for (;; n++) {
        u32 st = NtReadFile(h, 0, 0, 0, &io, r, sizeof *r, 0);
        if (st == ST_END_OF_FILE) break;
        if (st != 0 || io.Information != sizeof *r || !save_valid(r, SAVE_RECORD_MAGIC, n)) break;
    }
    check(n >= count && n <= count + 1, 5);
    u8 std_info[24];
    check_eq(NtQueryInformationFile(h, &io, std_info, sizeof std_info, 5), 0, 6);
    check_eq(*(u32*)(std_info + 8), (n + 1) * sizeof *r, 7);
    DbgPrint("check: %u records intact\n", count);
    report();
}
