// The APU's global registers as the title sees them.
#include <gtest/gtest.h>

#include "apu/apu.h"
#include "apu_fixture.h"

namespace {

uint32_t rd(MCPXAPUState* d, uint32_t off, unsigned size = 4) { return apu_host_mmio_read(d, off, size); }
void wr(MCPXAPUState* d, uint32_t off, uint32_t v, unsigned size = 4) { apu_host_mmio_write(d, off, v, size); }

TEST(ApuRegs, IstsWriteOneToClearAndTheSummaryBit)
{
    ApuTestDevice t;
    MCPXAPUState* d = t.d;
    struct Case {
        uint32_t ists, ien, fectl, write, want;
        bool line;
    } cases[] = {
        {0xFF, 0x00, 0x00, 0xFFFFFFFF, 0x00, false},  // every bit clears
        {0x71, 0x00, 0xE0, 0xFFFFFFFF, 0x10, false},  // the trapped front end comes back at once
        {0x61, 0x41, 0x00, 0x20, 0x41, true},         // bit 6 stays enabled: the summary comes back
        {0x61, 0x21, 0x00, 0x20, 0x40, false},        // only a disabled bit remains
        {0x40, 0x40, 0x00, 0x00, 0x40, false},        // no global enable, no summary
    };
    for (const Case& c : cases) {
        d->regs[APU_ISTS] = c.ists;
        d->regs[APU_IEN] = c.ien;
        d->regs[APU_FECTL] = c.fectl;
        mcpx_apu_host_set_irq(!c.line);
        wr(d, APU_ISTS, c.write);
        EXPECT_EQ(rd(d, APU_ISTS), c.want) << std::hex << c.ists << " ien " << c.ien << " w " << c.write;
        EXPECT_EQ(mcpx_apu_host_irq_level(), c.line) << std::hex << c.ists << " ien " << c.ien;
    }
}

TEST(ApuRegs, EveryByteOffsetIsItsOwnCell)
{
    ApuTestDevice t;
    MCPXAPUState* d = t.d;
    d->regs[APU_ISTS] = 0x50;
    wr(d, 0x1001, 0xFF, 1);
    EXPECT_EQ(rd(d, APU_ISTS), 0x50u);
    EXPECT_EQ(rd(d, 0x1001, 1), 0xFFu);
    wr(d, 0x1236, 0x12345678, 2);  // the size is not applied to a plain cell
    EXPECT_EQ(rd(d, 0x1236, 1), 0x12345678u);
}

TEST(ApuRegs, SampleCounterFollowsTheFrameCounter)
{
    ApuTestDevice t;
    t.d->ep_frame_div = 7;
    wr(t.d, APU_XGSCNT, 0x1111);
    EXPECT_EQ(rd(t.d, APU_XGSCNT), 7u << 5);
}

TEST(ApuRegs, OffsetsOutsideTheSubWindowsAboveTheGlobalsAreDead)
{
    ApuTestDevice t;
    for (uint32_t off : {0x40000u, 0x4FFFCu, 0x60000u, 0x7FFFCu}) {
        wr(t.d, off, 0xDEADBEEF);
        EXPECT_EQ(rd(t.d, off), 0u) << std::hex << off;
    }
    EXPECT_EQ(rd(t.d, 0x20010), 0x80u);  // free method slots of the voice processor
    EXPECT_EQ(rd(t.d, 0x20014), 0u);
}

TEST(ApuRegs, MemoryWriteUsesTheLow28AddressBitsAndStaysInsideRam)
{
    ApuTestDevice t;
    MCPXAPUState* d = t.d;
    wr(d, APU_FEMEMADDR, 0xF0001000);
    wr(d, APU_FEMEMDATA, 0xAABBCCDD);
    EXPECT_EQ(t.at(0x1000)[0], 0xDD);
    EXPECT_EQ(t.r32(0x1000), 0xAABBCCDDu);
    EXPECT_EQ(rd(d, APU_FEMEMDATA), 0xAABBCCDDu);

    // A word that would run past the end of guest RAM is not written at all.
    for (uint32_t tail = 1; tail <= 3; tail++) {
        uint32_t pa = kTestRamSize - tail;
        memset(t.at(kTestRamSize - 4), 0x11, 4);
        wr(d, APU_FEMEMADDR, pa);
        wr(d, APU_FEMEMDATA, 0xFFFFFFFF);
        EXPECT_EQ(t.r32(kTestRamSize - 4), 0x11111111u) << tail;
    }
    wr(d, APU_FEMEMADDR, kTestRamSize - 4);
    wr(d, APU_FEMEMDATA, 0x01020304);
    EXPECT_EQ(t.r32(kTestRamSize - 4), 0x01020304u);
}

}  // namespace
