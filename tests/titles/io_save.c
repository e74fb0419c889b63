/* Writes a save record by record from guest RAM and never ends: the harness
 * kills the runtime while it writes, then io_save_check reads the save back.
 * Each record is appended at its offset, then the header at offset 0 is
 * rewritten with the count, then the count is logged.
 * expect-log: DbgPrint: save: wrote 200$
 * expect-nolog: FAIL
 * expect-nolog: UNIMPLEMENTED
 */
#include "io_title.h"
#include "io_save.h"

KIMPORT(NtCreateFile);
KIMPORT(NtWriteFile);
KIMPORT(NtFlushBuffersFile);
KIMPORT(NtWaitForSingleObject);
KIMPORT(MmAllocateContiguousMemory);

void title_main(void)
{
    io_title_name = "save";
    IoStatus io;
    Path p;
    u32 dir, h;
    check_eq(NtCreateFile(&dir, 0xC0000000u, path_in(&p, SAVE_FOLDER, 0), &io, 0, 0x10, 7, 3, OPT_DIRECTORY), 0, 1);
    check_eq(NtCreateFile(&h, 0xC0000000u, path_in(&p, SAVE_FILE, 0), &io, 0, 0x80, 7, 5, OPT_FILE), 0, 2);
    SaveRecord* rec = (SaveRecord*)MmAllocateContiguousMemory(2 * sizeof(SaveRecord));
    SaveRecord* head = rec + 1;
    s64 one_ms = -10000;
    for (u32 n = 0; n < 1000000 && !io_failed; n++) {
        u64 at = (u64)(n + 1) * sizeof(SaveRecord);
        save_record(rec, SAVE_RECORD_MAGIC, n);
        check_eq(NtWriteFile(h, 0, 0, 0, &io, rec, sizeof *rec, &at), 0, 3);
        save_record(head, SAVE_HEADER_MAGIC, n + 1);
        at = 0;
        check_eq(NtWriteFile(h, 0, 0, 0, &io, head, sizeof *head, &at), 0, 4);
        check_eq(io.Information, sizeof *head, 5);
        DbgPrint("save: wrote %u\n", n + 1);
        if ((n & 15) == 15) NtFlushBuffersFile(h, &io);
        /* A short wait on the thread itself, so the kill lands between writes and inside them. */
        NtWaitForSingleObject(0xFFFFFFFEu, 0, &one_ms);
    }
    report();
}
