// The network adapter's register file on guest memory of the test's own: the
// register table, the PHY through MDIO, the ring reset and the transmit walk.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "log_capture.h"
#include "net/nvnet.h"

namespace {

// Drives the adapter through register reads and writes over a 128 KiB buffer that plays guest
// memory. A Nic resets the adapter state onto its own buffer, so each one starts from the power-on
// values. ready() brings up the link, turns on DMA and loads the ring, desc() places descriptors,
// and writing the start bit to 0x144 walks one frame. The walk is finished when that write
// returns, so the tests read flags, ring pointers and status straight afterwards.
constexpr uint32_t kGuestSize = 0x20000;
constexpr uint32_t kRing = 0x1000, kFrames = 0x2000;

// The reset hands the adapter the address of guest, so the vector must not be resized while the
// Nic is in use.
struct Nic {
    std::vector<uint8_t> guest = std::vector<uint8_t>(kGuestSize);
    NvNetState* s = nvnet_state();
    Nic() { nvnet_reset(guest.data(), kGuestSize); }

    uint32_t rd(uint32_t off, unsigned size = 4) { return nvnet_host_mmio_read(s, off, size); }
    void wr(uint32_t off, uint32_t v, unsigned size = 4) { nvnet_host_mmio_write(s, off, v, size); }
    // Writing the command with bit 0x8000 starts the access, and the result can be read from 0x194
    // without polling. PHY 1, register 1 makes the command 0x20 | 1 | 0x8000 = 0x8021.
    uint32_t phy_read(unsigned phy, unsigned reg)
    {
        wr(0x190, (phy << 5) | reg | 0x8000);
        return rd(0x194);
    }
    // The value goes into 0x194 first, because writing 0x190 carries the command out. Bit 0x400
    // makes it a write: PHY 1, register 4 gives 0x8424.
    void phy_write(unsigned phy, unsigned reg, uint32_t v)
    {
        wr(0x194, v);
        wr(0x190, (phy << 5) | reg | 0x400 | 0x8000);
    }
    // The second word holds the length less one in its low half and the flags in its high half: 60
    // bytes with flags 0x8001 give 0x8001003B. A length of 0 would wrap and set every flag.
    void desc(unsigned i, uint32_t buffer, uint32_t length, uint16_t flags)
    {
        uint32_t w[2] = {buffer, (length - 1) | (uint32_t)flags << 16};
        memcpy(guest.data() + kRing + 8 * i, w, 8);
    }
    // The flags are the upper half of the second word, which on a little-endian host starts at
    // byte 6.
    uint16_t desc_flags(unsigned i)
    {
        uint16_t f;
        memcpy(&f, guest.data() + kRing + 8 * i + 6, 2);
        return f;
    }
    // Link up through the PHY, DMA on, a ring of `count` descriptors.
    void ready(unsigned count)
    {
        // Bit 2 of PHY register 1 is the link. The register is read first so that its other bits
        // are kept.
        phy_write(1, 1, phy_read(1, 1) | 4);
        wr(0x084, 1);
        wr(0x100, kRing);
        // The register takes the count less one, so a ring of 3 is written as 2.
        wr(0x108, count - 1);
        wr(0x144, 0x10);  // ring pointers to the bases
    }
};

// kOwned hands a descriptor to the adapter, which clears the bit on release; kLast marks the end
// of a frame.
constexpr uint16_t kOwned = 0x8000, kLast = 0x0001;

TEST(NvNet, RegisterTable)
{
    Nic n;
    struct {
        const char* what;
        uint32_t off;
        unsigned size;
        uint32_t want;
    } power_on[] = {
        {"control: idle", 0x144, 4, 0x08},
        {"link status: down", 0x188, 4, 0},
        {"past the file", 0x400, 4, 0},
        {"window's last word", 0xFFFC, 4, 0},
        {"status", 0x000, 4, 0},
    };
    for (const auto& c : power_on) EXPECT_EQ(n.rd(c.off, c.size), c.want) << c.what;

    // Each row writes and then reads back, perhaps at another offset or width. The file is
    // little-endian, so 0x12345678 at 0x010 has 0x56 at 0x011 and 0x1234 at 0x012.
    struct {
        const char* what;
        uint32_t off, value;
        unsigned size;
        uint32_t read_off;
        unsigned read_size;
        uint32_t want;
    } writes[] = {
        {"plain word", 0x010, 0x12345678, 4, 0x010, 4, 0x12345678},
        {"byte of it", 0x010, 0x12345678, 4, 0x011, 1, 0x56},
        {"halfword of it", 0x010, 0x12345678, 4, 0x012, 2, 0x1234},
        {"byte write lands in the low byte", 0x020, 0xAB, 1, 0x020, 4, 0xAB},
        {"past the file: ignored", 0x400, 5, 4, 0x400, 4, 0},
        {"the file's last word", 0x3FC, 0xCAFE, 4, 0x3FC, 4, 0xCAFE},
        {"misaligned read past the file: refused", 0x3FC, 0xCAFE, 4, 0x3FE, 4, 0},
        {"misaligned halfword read: refused", 0x030, 0x11223344, 4, 0x031, 2, 0},
        {"write off a word boundary: refused", 0x042, 0x7777, 2, 0x040, 4, 0},
        {"control keeps its idle bit", 0x144, 0x00, 4, 0x144, 4, 0x08},
        {"control takes the rest", 0x144, 0x20, 4, 0x144, 4, 0x28},
        {"control cleared marks 0x130", 0x144, 0x00, 4, 0x130, 4, 0x80000000},
    };
    for (const auto& c : writes) {
        n.wr(c.off, c.value, c.size);
        EXPECT_EQ(n.rd(c.read_off, c.read_size), c.want) << c.what;
    }
}

TEST(NvNet, StatusWordsClearTheWrittenOnes)
{
    Nic n;
    for (uint32_t off : {0x000u, 0x180u}) {
        uint32_t v = 0x13;
        // Placed straight into the register file, because a write through the register would clear
        // these bits instead of setting them. Writing 0x10 then leaves 0x13 & ~0x10 = 0x03.
        memcpy(n.s->regs + off, &v, 4);
        n.wr(off, 0x10);
        EXPECT_EQ(n.rd(off), 0x03u) << off;
    }
    // The line follows status and mask after every such write.
    n.wr(0x004, 0x02);
    // Status 0x03 and mask 0x02 share bit 1, which raises the line. Clearing that bit leaves 0x01,
    // which the mask hides.
    EXPECT_TRUE(nvnet_irq_line());
    n.wr(0x000, 0x02);
    EXPECT_FALSE(nvnet_irq_line());
    // Bit 1 of the control word clears the status.
    uint32_t v = 0x13;
    memcpy(n.s->regs, &v, 4);
    n.wr(0x144, 0x02);
    EXPECT_EQ(n.rd(0x000), 0u);
}

TEST(NvNet, PhyThroughMdio)
{
    Nic n;
    struct {
        unsigned phy, reg;
        uint32_t want;
    } reads[] = {
        {1, 0, 0x1100}, {1, 1, 0x0008}, {1, 4, 0x03E0}, {1, 5, 0x03E0},  // no link, no auto-negotiation
        {1, 6, 0},                                                       // beyond the six registers
        {0, 1, 0xFFFFFFFF}, {2, 1, 0xFFFFFFFF},                          // no PHY there
    };
    for (const auto& c : reads) EXPECT_EQ(n.phy_read(c.phy, c.reg), c.want) << c.phy << ":" << c.reg;
    EXPECT_EQ(n.rd(0x190) & 0x8000, 0u) << "busy clears";
    n.phy_write(1, 4, 0x1234ABCD);
    EXPECT_EQ(n.phy_read(1, 4), 0xABCDu) << "16 bits";
    n.phy_write(2, 4, 0x5555);
    EXPECT_EQ(n.phy_read(1, 4), 0xABCDu) << "another address writes nothing";
    // Had this two-byte command been carried out, 0x194 would hold register 0's 0x1100 instead of
    // the last value read.
    n.wr(0x190, (1 << 5) | 0, 2);
    EXPECT_EQ(n.rd(0x194), 0xABCDu) << "a narrow MDIO access is refused";
    n.phy_write(1, 6, 0x5555);
    EXPECT_EQ(n.phy_read(1, 6), 0u);
    // A register number past the six must not reach the state beyond the PHY registers.
    EXPECT_EQ(n.s->tx_dma_buf_offset, 0u) << "a register past the six writes nothing";
}

TEST(NvNet, RingResetWithTheLinkDownTransmitsNothing)
{
    Nic n;
    n.wr(0x084, 1);
    n.wr(0x100, kRing);
    n.wr(0x104, kRing + 0x100);
    n.wr(0x108, 3);
    n.desc(0, kFrames, 64, kOwned | kLast);
    // Ring reset (0x10) and start (0x01) in one write.
    n.wr(0x144, 0x11);
    EXPECT_EQ(n.desc_flags(0), kOwned | kLast) << "no link: not taken";
    // The reset copies the base at 0x100 into 0x11C and 0x134, and the base at 0x104 into 0x120
    // and 0x138, link or no link.
    EXPECT_EQ(n.rd(0x11C), kRing);
    EXPECT_EQ(n.rd(0x134), kRing);
    EXPECT_EQ(n.rd(0x120), kRing + 0x100);
    EXPECT_EQ(n.rd(0x138), kRing + 0x100);
    EXPECT_EQ(n.rd(0x000), 0u);
}

TEST(NvNet, TransmitWalksOneFrameReleasesItAndRaisesTheLine)
{
    Nic n;
    n.ready(3);
    // Lets the transmit-done bit, 0x10, through to the line.
    n.wr(0x004, 0x10);
    for (uint32_t i = 0; i < 100; i++) n.guest[kFrames + i] = (uint8_t)i;
    // Without kLast the frame goes on into descriptor 1. On release, 0x8C1A & 0x3F7 leaves 0x0012.
    n.desc(0, kFrames, 60, kOwned | 0x0C1A);
    n.desc(1, kFrames + 60, 40, kOwned | kLast);
    n.desc(2, kFrames, 10, kOwned | kLast);  // the next frame, not started by this walk
    n.wr(0x144, 0x01);
    EXPECT_EQ(n.desc_flags(0), 0x0012) << "released: the flags masked to 0x3F7";
    EXPECT_EQ(n.desc_flags(1), kLast);
    EXPECT_EQ(n.desc_flags(2), kOwned | kLast);
    // 0x11C stays at the last descriptor handled, number 1, and 0x134 points at the next, number
    // 2.
    EXPECT_EQ(n.rd(0x11C), kRing + 8);
    EXPECT_EQ(n.rd(0x134), kRing + 16);
    EXPECT_EQ(n.rd(0x000), 0x10u) << "transmit done";
    EXPECT_EQ(n.rd(0x144) & 0x0C, 0x08u) << "idle";
    EXPECT_TRUE(nvnet_irq_line());
    // The 60 and 40 byte pieces lie next to each other in guest memory, so one comparison covers
    // the whole frame.
    EXPECT_EQ(memcmp(n.s->tx_dma_buf, n.guest.data() + kFrames, 100), 0) << "the frame was gathered";
    EXPECT_EQ(n.s->tx_dma_buf_offset, 0u);

    // The next walk takes descriptor 2 and wraps to the base.
    n.wr(0x000, 0x10);
    EXPECT_FALSE(nvnet_irq_line());
    n.wr(0x144, 0x01);
    EXPECT_EQ(n.desc_flags(2), kLast);
    EXPECT_EQ(n.rd(0x134), kRing);
    // Nothing owned: the walk stops at once, idle.
    n.wr(0x000, 0x10);
    n.wr(0x144, 0x01);
    EXPECT_EQ(n.rd(0x000), 0u);
    EXPECT_EQ(n.rd(0x144) & 0x08, 0x08u);
    // 0x11C moves to the descriptor that the walk looked at, even though it was not taken.
    EXPECT_EQ(n.rd(0x11C), kRing);
}

TEST(NvNet, TransmitNeedsStartWithoutStopDmaAndTheLink)
{
    struct {
        const char* what;
        // Bit 0x01 starts a walk and 0x04 stops it; with both set, as in 0x05, the stop wins.
        uint32_t control, dma;
        bool link, taken;
    } cases[] = {
        {"start", 0x01, 1, true, true},
        {"start with the other bits", 0x01 | 0x10 | 0x20, 1, true, true},
        {"start and stop", 0x05, 1, true, false},
        {"DMA off", 0x01, 0, true, false},
        {"link down", 0x01, 1, false, false},
        {"no start", 0x20, 1, true, false},
    };
    for (const auto& c : cases) {
        Nic n;
        n.ready(2);
        // ready() has already brought the link up, so this case clears bit 2 again and leaves the
        // others alone.
        if (!c.link) n.phy_write(1, 1, n.phy_read(1, 1) & ~4u);
        n.wr(0x084, c.dma);
        n.desc(0, kFrames, 64, kOwned | kLast);
        n.wr(0x144, c.control);
        EXPECT_EQ((n.desc_flags(0) & kOwned) == 0, c.taken) << c.what;
        EXPECT_EQ(n.rd(0x000) == 0x10, c.taken) << c.what;
    }
}

TEST(NvNet, OversizeFramesAreRefusedWithMemoryIntact)
{
    Nic n;
    n.ready(4);
    // A pattern in the receive buffer shows whether a refused frame was written past the transmit
    // buffer.
    memset(n.s->rx_dma_buf, 0x5A, sizeof n.s->rx_dma_buf);
    LogCapture log;
    n.desc(0, kFrames, 2048, kOwned | kLast);             // longer than the buffer
    n.desc(1, kFrames, 1000, kOwned);                     // fits
    n.desc(2, kFrames, 1000, kOwned | kLast);             // 2000 in all: does not
    n.desc(3, kGuestSize - 16, 64, kOwned | kLast);       // runs past guest RAM
    // Four descriptors make three frames: 0, then 1 with 2, then 3. Refused ones have to be
    // released too, or the walk would stay stuck on them.
    for (int frame = 0; frame < 3; frame++) n.wr(0x144, 0x01);
    for (unsigned i = 0; i < 4; i++) EXPECT_EQ(n.desc_flags(i) & kOwned, 0) << "released: " << i;
    for (uint8_t b : n.s->rx_dma_buf) ASSERT_EQ(b, 0x5A) << "past the transmit buffer";
    EXPECT_EQ(n.s->tx_dma_buf_offset, 0u);
    EXPECT_EQ(log.count("nvnet: guest transmit of 2048 bytes from 00002000 at frame offset 0 refused"), 1);
    EXPECT_EQ(log.count("nvnet: guest transmit of 1000 bytes from 00002000 at frame offset 1000 refused"), 1);
    EXPECT_EQ(log.count("nvnet: guest transmit of 64 bytes from 0001fff0 at frame offset 0 refused"), 1);
}

TEST(NvNet, NoRingMeansIdleAndNothingTaken)
{
    Nic n;
    n.ready(1);
    // Replaces the usable size from ready(). The walk has to treat this value as no ring and leave
    // the owned descriptor alone.
    n.wr(0x108, 0xFFFF);
    n.desc(0, kFrames, 64, kOwned | kLast);
    n.wr(0x144, 0x01);
    EXPECT_EQ(n.desc_flags(0), kOwned | kLast);
    EXPECT_EQ(n.rd(0x144) & 0x08, 0x08u);
}

}  // namespace
