// Conditions the trap cannot continue from end the process with a message.
#include <gtest/gtest.h>

#include "mmio_test_util.h"

using namespace mt;

namespace {

// Each test drives the trap into a condition it cannot recover from and matches both exit code 1
// and the printed message. The condition is triggered inside EXPECT_EXIT, so the process that dies
// is a child and the test process carries on. Tests that need a working trap call setup() first,
// while the TLS test starts the trap itself inside the child.
TEST(MmioDeathTest, InstructionsOutsideTheEmulatedSetAreFatal)
{
    setup();
    struct Case {
        std::vector<uint8_t> code;
        const char* bytes;
    } cases[] = {
        {{0xF0, 0x01, 0x4B, 0x10}, "f0 01 4b 10"},  // lock add [ebx+10h],ecx
        {{0x11, 0x4B, 0x10}, "11 4b 10 5b"},        // adc [ebx+10h],ecx
        {{0x83, 0x53, 0x10, 0x01}, "83 53 10 01"},  // adc dword [ebx+10h],1
        {{0xF7, 0x53, 0x10}, "f7 53 10 5b"},        // not dword [ebx+10h]
        {{0x66, 0xFF, 0x73, 0x10}, "66 ff 73 10"},  // push word [ebx+10h]
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        size_t off;
        auto code = call2(c.code, &off);
        Call2 f = (Call2)(uintptr_t)place(title_alloc(code.size()), code);
        // The message prints six bytes but c.bytes holds four, so two \\w+ match the rest. A
        // three-byte form ends in 5b, the routine's own next byte. With ebx = fb000100, the
        // operand at ebx+10h gives addr fb000110.
        std::string msg = std::string("FATAL: MMIO test: cannot emulate instruction at \\w+ \\(") + c.bytes +
                          " \\w+ \\w+\\) addr fb000110";
        EXPECT_EXIT(f(kWin + 0x100, 0), testing::ExitedWithCode(1), msg);
    }
}

// The trap's own start-up, in a process whose low TLS slots are taken.
TEST(MmioDeathTest, PushSlotsOutsideTheInlineArrayAreFatal)
{
    // Slots taken here die with the child. The loop stops once an index of 63 or more comes back,
    // or on failure, since TLS_OUT_OF_INDEXES is FFFFFFFF.
    EXPECT_EXIT(
        {
            while (TlsAlloc() < 63) {
            }
            mmio_init();
        },
        testing::ExitedWithCode(1), "FATAL: mmio_init: TLS slots \\d+/\\d+ are not in the thread block's inline array");
}

uint32_t nothing_rd(void*, uint32_t, unsigned) { return 0; }
void nothing_wr(void*, uint32_t, uint32_t, unsigned) {}

TEST(MmioDeathTest, ReservationThatCannotLandIsFatal)
{
    setup();
    // setup() already holds this range, so reserving it again must fail.
    EXPECT_EXIT(mmio_register_c(kWin, kWinSize, nothing_rd, nothing_wr, nullptr, "again"),
                testing::ExitedWithCode(1), "FATAL: mmio_register\\(again\\): cannot reserve fb000000\\+10000 \\(err \\d+\\)");
}

TEST(MmioDeathTest, NinthWindowIsFatal)
{
    setup();
    // The ranges are spaced by their own size and do not overlap, so the full table is what stops
    // the loop, not a failed reservation.
    EXPECT_EXIT(
        {
            for (uint32_t k = 0; k < kMmioMaxRegions; k++)
                mmio_register_c(0xFB200000 + k * 0x10000, 0x10000, nothing_rd, nothing_wr, nullptr, "extra");
        },
        testing::ExitedWithCode(1), "FATAL: mmio_register\\(extra\\): the window table is full \\(8 windows\\)");
}

}  // namespace
