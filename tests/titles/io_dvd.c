/* The DVD is the read-only game folder: the title may open and read it, but
 * every attempt to create, replace, change, rename or delete something there
 * (directly, through a link, or by a path that climbs out of the save folder)
 * is refused, and the game folder's tree is the same afterwards.
 * expect-exit: 0
 * expect-game-unchanged: 1
 * expect-log: DbgPrint: io_dvd: [0-9]+ checks passed$
 * expect-nolog: FAIL
 * expect-nolog: UNIMPLEMENTED
 */
#include "io_title.h"

KIMPORT(NtCreateFile);
KIMPORT(NtReadFile);
KIMPORT(NtWriteFile);
KIMPORT(NtSetInformationFile);
KIMPORT(NtDeleteFile);
KIMPORT(IoCreateSymbolicLink);

static u32 create(const char* name, u32 disp, u32 opt, u32* handle, IoStatus* io)
{
    Path p;
    *handle = 0;
    return NtCreateFile(handle, 0xC0000000u, path_in(&p, name, 0), io, 0, 0x80, 7, disp, opt);
}

static u32 set_info(u32 h, const void* in, u32 len, u32 cls)
{
    IoStatus io;
    return NtSetInformationFile(h, &io, in, len, cls);
}

static u32 rename_to(u32 h, const char* to, u8 replace)
{
    RenameInfo r;
    memset(&r, 0, sizeof r);
    r.replace = replace;
    r.name = ansi(to);
    return set_info(h, &r, sizeof r, 10);
}

void title_main(void)
{
    io_title_name = "io_dvd";
    IoStatus io;
    u32 h;
    Path p;

    /* Creating, superseding and overwriting on the DVD. */
    static const char* const new_names[] = {"d:\\new.bin", "\\Device\\CdRom0\\new.bin", "D:/sub/new.bin"};
    for (u32 i = 0; i < 3; i++)
        for (u32 disp = 0; disp <= 5; disp++) {
            /* Open and overwrite need an existing file; the rest would create one. */
            u32 missing = i == 2 ? ST_PATH_NOT_FOUND : ST_NAME_NOT_FOUND;
            u32 want = disp == 1 || disp == 4 ? missing : ST_ACCESS_DENIED;
            check_eq(create(new_names[i], disp, OPT_FILE, &h, &io), want, 10 * i + disp);
            check_eq(io.Information, 5, 30 + 10 * i + disp);
            check_eq(h, 0, 60 + 10 * i + disp);
        }
    check_eq(create("d:\\default.xbe", 0, OPT_FILE, &h, &io), ST_ACCESS_DENIED, 100);
    check_eq(create("d:\\default.xbe", 4, OPT_FILE, &h, &io), ST_ACCESS_DENIED, 101);
    check_eq(create("d:\\default.xbe", 5, OPT_FILE, &h, &io), ST_ACCESS_DENIED, 102);
    check_eq(create("d:\\default.xbe", 1, OPT_FILE | OPT_DELETE_ON_CLOSE, &h, &io), ST_ACCESS_DENIED, 103);
    check_eq(create("d:\\NewFolder", 3, OPT_DIRECTORY, &h, &io), ST_ACCESS_DENIED, 104);
    check_eq(NtDeleteFile(path_in(&p, "d:\\default.xbe", 0)), ST_ACCESS_DENIED, 105);
    check_eq(NtDeleteFile(path_in(&p, "\\Device\\CdRom0", 0)), ST_ACCESS_DENIED, 106);

    /* Opening for writing gives a handle that reads only. */
    check_eq(create("d:\\default.xbe", 3, OPT_FILE, &h, &io), 0, 110);
    check_eq(io.Information, 1, 111);
    u8 magic[4] = {0};
    u64 zero = 0;
    check_eq(NtReadFile(h, 0, 0, 0, &io, magic, 4, &zero), 0, 112);
    check(memcmp(magic, "XBEH", 4) == 0, 113);
    check_eq(NtWriteFile(h, 0, 0, 0, &io, "evil", 4, &zero), ST_ACCESS_DENIED, 114);
    check_eq(NtWriteFile(h, 0, 0, 0, &io, "evil", 4, 0), ST_ACCESS_DENIED, 115);
    u8 del = 1;
    check_eq(set_info(h, &del, 1, 13), ST_ACCESS_DENIED, 116);
    u64 size = 1;
    check_eq(set_info(h, &size, 8, 20), ST_ACCESS_DENIED, 117);
    size = 0x100000;
    check_eq(set_info(h, &size, 8, 19), ST_ACCESS_DENIED, 118);
    u64 basic[5] = {0x01D0000000000000ull, 0x01D0000000000000ull, 0x01D0000000000000ull, 0, 1};
    check_eq(set_info(h, basic, sizeof basic, 4), ST_ACCESS_DENIED, 119);
    check_eq(rename_to(h, "e:\\UDATA\\taken.xbe", 0), ST_ACCESS_DENIED, 120);
    check_eq(rename_to(h, "d:\\renamed.xbe", 1), ST_ACCESS_DENIED, 121);

    /* The DVD root as a folder. */
    u32 root;
    check_eq(create("d:\\", 1, OPT_DIRECTORY, &root, &io), 0, 130);
    check_eq(rename_to(root, "e:\\UDATA\\game", 0), ST_ACCESS_DENIED, 131);
    check_eq(set_info(root, &del, 1, 13), ST_ACCESS_DENIED, 132);
    {
        u32 child = 0;
        check_eq(NtCreateFile(&child, 0xC0000000u, path_in(&p, "planted.bin", root), &io, 0, 0x80, 7, 2, OPT_FILE),
                 ST_ACCESS_DENIED, 134);
    }

    /* A save file may not be moved onto the DVD. */
    u32 save;
    check_eq(create("e:\\UDATA\\plant.bin", 5, OPT_FILE, &save, &io), 0, 140);
    check_eq(NtWriteFile(save, 0, 0, 0, &io, "plant", 5, &zero), 0, 141);
    check_eq(rename_to(save, "d:\\planted.bin", 0), ST_ACCESS_DENIED, 142);
    check_eq(rename_to(save, "d:\\default.xbe", 1), ST_ACCESS_DENIED, 143);
    check_eq(rename_to(save, "e:\\..\\..\\game\\planted.bin", 1), ST_PATH_NOT_FOUND, 144);

    /* Paths from the save folder that climb into the game folder. */
    check_eq(create("e:\\..\\..\\game\\default.xbe", 5, OPT_FILE, &h, &io), ST_PATH_NOT_FOUND, 150);
    check_eq(create("\\Device\\Harddisk0\\Partition1\\..\\..\\game\\x.bin", 2, OPT_FILE, &h, &io),
             ST_PATH_NOT_FOUND, 151);
    check_eq(NtDeleteFile(path_in(&p, "e:\\..\\..\\game\\default.xbe", 0)), ST_PATH_NOT_FOUND, 152);

    /* A link onto the DVD makes no folders there and writes nothing through it. */
    KANSI_STRING link = ansi("\\??\\w:"), target = ansi("\\Device\\CdRom0\\MadeByLink");
    check_eq(IoCreateSymbolicLink(&link, &target), 0, 160);
    check_eq(create("w:\\x.bin", 2, OPT_FILE, &h, &io), ST_ACCESS_DENIED, 161);
    KANSI_STRING up = ansi("\\Device\\Harddisk0\\Partition1\\..\\..\\game");
    check_eq(IoCreateSymbolicLink(&link, &up), 0, 162);
    check_eq(create("w:\\x.bin", 2, OPT_FILE, &h, &io), ST_PATH_NOT_FOUND, 163);

    report();
}
