// The AC97 controller's registers.
#include <gtest/gtest.h>

#include "audio/aci.h"
#include "log_capture.h"

namespace {

TEST(Aci, RegisterTable)
{
    aci_reset();
    struct Step {
        bool write;
        uint32_t off, val;
        unsigned size;
        uint32_t want;  // for reads
    } steps[] = {
        {false, 0x7C, 0, 4, 0x76528384},  // vendor identification
        {false, 0x7D, 0, 2, 0x8384},
        {false, 0x26, 0, 2, 0x000F},
        {false, 0x130, 0, 4, 0x300},
        {true, 0x130, 0, 4, 0},
        {false, 0x130, 0, 4, 0x300},      // whatever was written
        {false, 0x116, 0, 1, 1},          // halted after start-up
        {true, 0x11B, 0x01, 1, 0},        // run
        {false, 0x116, 0, 1, 0},
        {true, 0x11B, 0x00, 1, 0},
        {false, 0x116, 0, 1, 1},
        {true, 0x120, 0x44332211, 4, 0},
        {true, 0x126, 0xFFFF0000, 4, 0},   // a status byte written as part of a word: plain bytes
        {true, 0x12B, 0x02, 1, 0},        // reset: bytes 0-10 cleared, halted, control cleared
        {false, 0x120, 0, 4, 0},
        {false, 0x124, 0, 4, 0x00010000},
        {false, 0x12B, 0, 1, 0},
        {true, 0x176, 0x1D, 1, 0},        // w1c of bits 2-4 only: bit 0 stays
        {false, 0x176, 0, 1, 1},
        {true, 0x02, 0xBEEF1234, 4, 0},   // mixer words in pairs
        {false, 0x02, 0, 2, 0x1234},
        {false, 0x04, 0, 2, 0xBEEF},
        {false, 0x17E, 0, 4, 0},          // stops at the end of the area
        {false, 0x200, 0, 4, 0},
    };
    for (const Step& s : steps) {
        if (s.write)
            aci_write(nullptr, s.off, s.val, s.size);
        else
            EXPECT_EQ(aci_read(nullptr, s.off, s.size), s.want) << std::hex << s.off;
    }
}

TEST(Aci, LogsOnlyTheFirstFortyAccesses)
{
    aci_reset();
    LogCapture cap;
    for (int i = 0; i < 45; i++) aci_read(nullptr, 0x100, 1);
    EXPECT_EQ(cap.count("ACI read  100/1 -> 00000000"), 40);
}

}  // namespace
