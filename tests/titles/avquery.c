/* The AV and settings queries, reported with DbgPrint; run once with the
 * default 16:9 aspect and once with --aspect 4:3 (see CMakeLists.txt).
 * expect-exit: 0
 * expect-log: DbgPrint: av: mode=0+ size=00000004 type=00000004
 * expect-log: AvSetDisplayMode\(step 0, mode 00000c01, fmt 12, pitch 7680, fb 80010000\)
 * expect-log: DbgPrint: av: all=00000000 type=00000003 size=00000010
 * expect-nolog: UNIMPLEMENTED
 */
#include "title.h"

KIMPORT(AvSendTVEncoderOption);
KIMPORT(AvSetDisplayMode);
KIMPORT(ExQueryNonVolatileSetting);
KIMPORT(DbgPrint);
KIMPORT(HalReturnToFirmware);

void title_main(void)
{
    u32 enc = 0, mode = 0, type = 0, size = 0;
    AvSendTVEncoderOption(0, 6, 0, &enc);
    ExQueryNonVolatileSetting(8, &type, &mode, 4, &size);
    DbgPrint("av: encoder=%08x video=%08x\n", enc, mode);
    /* A two-byte buffer is left alone; the result length still says 4. */
    u32 small = 0xA5A5A5A5;
    ExQueryNonVolatileSetting(8, &type, &small, 2, &size);
    DbgPrint("av: mode=%08x size=%08x type=%08x\n", small == 0xA5A5A5A5 ? 0 : small, size, type);
    u8 all[20];
    memset(all, 0x5A, sizeof all);
    ExQueryNonVolatileSetting(0xFFFF, &type, all, 16, &size);
    u32 nz = 0;
    for (int i = 0; i < 16; i++) nz |= all[i];
    DbgPrint("av: all=%08x type=%08x size=%08x tail=%02x\n", nz, type, size, all[16]);
    AvSetDisplayMode(0, 0, 0x00000C01, 0x12, 7680, 0x80010000);
    HalReturnToFirmware(0);
}
