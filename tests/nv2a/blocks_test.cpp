/*
 * Drives the small register blocks through their read and write functions directly. Many tests
 * hand run() a table of accesses, which it plays in order against one fresh device state, so a
 * step sees what earlier steps stored. The others set fields of that state first, to reach masks,
 * counters and derived values. The display generation lives outside the state, so it is compared
 * with a value taken at the start of the test.
 */
#include <gtest/gtest.h>

#include "device_fixture.h"
#include "nv2a/nv2a_int.h"

namespace {

// One register access: a write, or a read with the value it must return
// (masked to the access size, as the register trap keeps only those bytes).
struct Step {
    bool write;
    hwaddr addr;
    unsigned size;
    uint32_t value;
};
constexpr bool W = true, R = false;

struct Block {
    nv2a_block_read_fn read;
    nv2a_block_write_fn write;
};

// Shifting a 32-bit value by 32 is undefined in C++, so size 4 has its own case; size 2 gives (1
// << 16) - 1 = 0xFFFF.
uint32_t size_mask(unsigned size) { return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

// A read can change the device, so an R step calls the block exactly once. A failed read does not
// stop the later steps; the index i tells apart repeated reads of one address.
void run(NV2AState* d, Block b, std::initializer_list<Step> steps)
{
    int i = 0;
    for (const Step& s : steps) {
        if (s.write)
            b.write(d, s.addr, s.value, s.size);
        else
            EXPECT_EQ((uint32_t)b.read(d, s.addr, s.size) & size_mask(s.size), s.value)
                << "step " << i << ": read of " << std::hex << s.addr << " size " << s.size;
        i++;
    }
}

using SmallBlocks = Device;

TEST_F(SmallBlocks, Pmc)
{
    run(d, {pmc_read, pmc_write},
        {
            {R, 0x000, 4, 0x02A000A3},
            {W, 0x000, 4, 0},
            {R, 0x000, 4, 0x02A000A3},
            {R, 0x140, 4, 0},
            {W, 0x140, 4, 0x01100000},
            {R, 0x140, 4, 0x01100000},
            {R, 0x100, 4, 0},
            {R, 0x004, 4, 0},
            {W, 0x104, 4, 0xFFFFFFFF},
            {R, 0x104, 4, 0},
        });
}

// Register 0x100 clears the bits written as 1, and bit 24 is derived from PCRTC. Writing
// 0x01000001 over 0x11 drops bit 0 and leaves 0x10; PCRTC still has an enabled interrupt pending,
// so the read gives 0x01000010. Bit 24 stays away only once its source is cleared.
TEST_F(SmallBlocks, PmcClearsPendingBitsButBlockBitsComeBack)
{
    d->pmc.pending_interrupts = 0x00000011;
    d->pcrtc.enabled_interrupts = 1;
    d->pcrtc.pending_interrupts = 1;
    pmc_write(d, 0x100, 0x01000001, 4);
    EXPECT_EQ(pmc_read(d, 0x100, 4), 0x01000010u) << "PCRTC still pending: bit 24 is recomputed";
    d->pcrtc.pending_interrupts = 0;
    pmc_write(d, 0x100, 0x01000000, 4);
    EXPECT_EQ(pmc_read(d, 0x100, 4), 0x00000010u);
}

TEST_F(SmallBlocks, Pbus)
{
    run(d, {pbus_read, pbus_write},
        {
            {R, 0x800, 4, 0x02A010DE},
            {R, 0x804, 4, 0x02B00007},
            {R, 0x808, 4, 0x030000A1},
            {W, 0x800, 4, 0x11111111},
            {W, 0x808, 4, 0x22222222},
            {W, 0x804, 4, 0x12345678},
            {R, 0x800, 4, 0x02A010DE},
            {R, 0x804, 4, 0x12345678},
            {R, 0x808, 4, 0x030000A1},
            {R, 0x000, 4, 0},
            {R, 0x80C, 4, 0},
        });
    // pbus_init takes no device, so the value at 0x804 is not held in the fixture's state. The
    // call also undoes the 0x12345678 written above.
    pbus_init();
    EXPECT_EQ(pbus_read(d, 0x804, 4), 0x02B00007u);
}

TEST_F(SmallBlocks, Pfb)
{
    run(d, {pfb_read, pfb_write},
        {
            {R, 0x20C, 4, 0x08000000},
            {W, 0x20C, 4, 0x1234},
            {R, 0x20C, 4, 0x08000000},
            {W, 0x410, 4, 0xFFFF},
            {R, 0x410, 4, 0},
            {W, 0x240, 4, 0x00000001},
            {W, 0x244, 4, 0x00FFFFFF},
            {R, 0x240, 4, 0x00000001},
            {R, 0x244, 4, 0x00FFFFFF},
            {R, 0x000, 4, 0},
            {W, 0xFFC, 4, 0xCAFEF00D},
            {R, 0xFFC, 4, 0xCAFEF00D},
        });
    // Storage is by byte offset: register 0x240 is regs[0x240].
    EXPECT_EQ(d->pfb.regs[0x240], 1u);
    // An index by 32-bit word would have stored it at 0x240 / 4 = 0x90.
    EXPECT_EQ(d->pfb.regs[0x90], 0u);
}

// The start address loses its top bits: 0xF0001000 reads back as 0x1000.
TEST_F(SmallBlocks, PcrtcStartMasksAndBumpsTheDisplayGeneration)
{
    uint32_t gen = g_nv2a_display_gen.load();
    pcrtc_write(d, 0x800, 0xF0001000, 4);
    EXPECT_EQ(pcrtc_read(d, 0x800, 4), 0x00001000u);
    EXPECT_EQ(g_nv2a_display_gen.load(), gen + 1);
    pcrtc_write(d, 0x140, 1, 4);
    EXPECT_EQ(g_nv2a_display_gen.load(), gen + 1) << "only the start address changes the picture";
}

// A read returns the counter and then adds one, so the number and order of reads matter. The write
// of 100 is dropped, which is why the next read gives 3; the vblank tick starts the count again at
// 0.
TEST_F(SmallBlocks, PcrtcRasterAdvancesOnEveryRead)
{
    run(d, {pcrtc_read, pcrtc_write},
        {
            {R, 0x808, 4, 0},
            {R, 0x808, 4, 1},
            {R, 0x808, 4, 2},
            {W, 0x808, 4, 100},
            {R, 0x808, 4, 3},
        });
    nv2a_vblank_tick(d);
    EXPECT_EQ(pcrtc_read(d, 0x808, 4), 0u);
    EXPECT_EQ(pcrtc_read(d, 0x808, 4), 1u);
}

// Pending bits clear where a 1 is written: writing 0 leaves 1 & ~0 = 1, writing 1 leaves 1 & ~1 =
// 0.
TEST_F(SmallBlocks, PcrtcInterruptMasks)
{
    d->pcrtc.pending_interrupts = 1;
    run(d, {pcrtc_read, pcrtc_write},
        {
            {R, 0x100, 4, 1},
            {W, 0x140, 4, 1},
            {R, 0x140, 4, 1},
            {W, 0x100, 4, 0},
            {R, 0x100, 4, 1},
            {W, 0x100, 4, 1},
            {R, 0x100, 4, 0},
            {R, 0x804, 4, 0},
        });
}

TEST_F(SmallBlocks, PramdacRegisters)
{
    run(d, {pramdac_read, pramdac_write},
        {
            {R, 0x500, 4, 0x11C01},
            {R, 0x504, 4, 0},
            {R, 0x508, 4, 0x3C20D},
            {W, 0x504, 4, 0xAAAA},
            {W, 0x508, 4, 0xBBBB},
            {R, 0x504, 4, 0xAAAA},
            {R, 0x508, 4, 0xBBBB},
            {R, 0x514, 4, 0xE8000000},
            {W, 0x514, 4, 0},
            {R, 0x514, 4, 0xE8000000},
            {W, 0x600, 4, 0x11223344},
            {W, 0x800, 4, 0x1E0},
            {W, 0x808, 4, 0x1E1},
            {W, 0x810, 4, 0x1E2},
            {W, 0x818, 4, 0x1E3},
            {W, 0x820, 4, 0x280},
            {W, 0x828, 4, 0x281},
            {W, 0x838, 4, 0x282},
            {R, 0x600, 4, 0x11223344},
            {R, 0x800, 4, 0x1E0},
            {R, 0x808, 4, 0x1E1},
            {R, 0x810, 4, 0x1E2},
            {R, 0x818, 4, 0x1E3},
            {R, 0x820, 4, 0x280},
            {R, 0x828, 4, 0x281},
            {R, 0x838, 4, 0x282},
            {W, 0x830, 4, 5},
            {R, 0x830, 4, 0},
            {W, 0x601, 1, 0x99},  // writes take exact offsets only
            {R, 0x600, 4, 0x11223344},
        });
}

// The byte at offset k starts at bit 8 * (3 - k), the reverse of little-endian memory: 0x601 gives
// 0x11223344 >> 16, cut to 0x22.
TEST_F(SmallBlocks, PramdacSubWordReadsCountFromTheMostSignificantByte)
{
    d->pramdac.general_control = 0x11223344;
    run(d, {pramdac_read, pramdac_write},
        {
            {R, 0x514, 1, 0xE8},
            {R, 0x515, 1, 0x00},
            {R, 0x517, 1, 0x00},
            {R, 0x514, 2, 0xE800},
            {R, 0x516, 2, 0x0000},
            {R, 0x600, 1, 0x11},
            {R, 0x601, 1, 0x22},
            {R, 0x602, 1, 0x33},
            {R, 0x603, 1, 0x44},
            {R, 0x600, 2, 0x1122},
            {R, 0x602, 2, 0x3344},
            {R, 0x601, 2, 0x2233},
            // Past the register's last byte: the bytes it covers, then zeros.
            {R, 0x603, 2, 0x4400},
            {R, 0x602, 4, 0x33440000},
        });
}

// M is the low byte, N the next, and P above them is a shift. The expected values equal 16666666 *
// N >> P, divided by M: for 0x21802 that is 399999984 >> 2 = 99999996, then / 2 = 49999998. A zero
// M must give 0 instead of a division by zero.
TEST_F(SmallBlocks, PramdacCoreClock)
{
    struct {
        uint32_t coeff;
        uint64_t hz;
    } cases[] = {
        {0x11C01, 233333324},  // M 1, N 28, P 1: the start-up clock
        {0x01C01, 466666648},
        {0x21802, 49999998},   // M 2, N 24, P 2
        {0x0FF01, 4249999830}, // the largest N stays inside 32 bits
        {0x71C01, 3645833},
        {0x11C00, 0},          // M 0
        {0x00001, 0},          // N 0
    };
    for (const auto& c : cases) {
        pramdac_write(d, 0x500, c.coeff, 4);
        EXPECT_EQ(d->pramdac.core_clock_freq, c.hz) << std::hex << c.coeff;
        EXPECT_EQ(pramdac_read(d, 0x500, 4), c.coeff);
    }
}

// Writing 1 to 0x704 zeroes 0x700, while writing 0 leaves it alone. That write of 0 still counts
// as one of the five that bump the generation.
TEST_F(SmallBlocks, PvideoStopAndStorage)
{
    uint32_t gen = g_nv2a_display_gen.load();
    run(d, {pvideo_read, pvideo_write},
        {
            {W, 0x700, 4, 0xABC},
            {R, 0x700, 4, 0xABC},
            {W, 0x704, 4, 0},
            {R, 0x700, 4, 0xABC},
            {W, 0x704, 4, 1},
            {R, 0x700, 4, 0},
            {R, 0x704, 4, 0},
            {W, 0x900, 4, 0x12345678},
            {R, 0x900, 4, 0x12345678},
            {W, 0xFFC, 4, 7},
            {R, 0xFFC, 4, 7},
        });
    EXPECT_EQ(g_nv2a_display_gen.load(), gen + 5) << "every write bumps the generation";
    EXPECT_EQ(d->pvideo.regs[0x704], 0u) << "STOP is not stored";
}

TEST_F(SmallBlocks, StubsReadZeroAndDropWrites)
{
    Block stubs[] = {{prma_read, prma_write},   {pcounter_read, pcounter_write}, {pvpe_read, pvpe_write},
                     {ptv_read, ptv_write},     {prmfb_read, prmfb_write},       {pstraps_read, pstraps_write}};
    for (const Block& b : stubs) {
        for (hwaddr a : {0x0ull, 0x10ull, 0xFFCull, 0x1FFFCull}) {
            // Written before the read, so a block that kept the value would return it.
            b.write(d, a, 0xFFFFFFFF, 4);
            EXPECT_EQ(b.read(d, a, 4), 0u);
        }
    }
}

// Region i has its flags at 0x240 + 0x10 * i, where bit 0 makes it valid, and its inclusive limit
// 4 bytes on. A blit running past the limit is cut to limit + 1 - base: 0x17FF + 1 - 0x1000 =
// 0x800. In the last case limit + 1 is 0x100000000, which would wrap to 0 in 32 bits.
TEST_F(SmallBlocks, TileClipping)
{
    struct {
        uint32_t tile0, limit0, tile1, limit1;
        hwaddr base, len, expect;
    } cases[] = {
        {1, 0x1FFF, 0, 0, 0x1000, 0x2000, 0x1000},   // cut at region 0's end
        {1, 0x1FFF, 0, 0, 0x2000, 0x2000, 0x2000},   // starts past the limit
        {1, 0x1FFF, 0, 0, 0x1FFF, 0x2000, 0x2000},   // the limit is the first byte: not inside
        {1, 0x1FFF, 0, 0, 0x0000, 0x2000, 0x2000},   // the limit is the last byte: the whole blit fits
        {0, 0x1FFF, 0, 0, 0x1000, 0x2000, 0x2000},   // no valid region
        {0, 0x1FFF, 1, 0x17FF, 0x1000, 0x2000, 0x800},
        {1, 0x2FFF, 1, 0x17FF, 0x1000, 0x4000, 0x2000},  // the first qualifying region in order
        {3, 0xFFFFFFFF, 0, 0, 0xFFFFF000, 0x2000, 0x1000},  // 64-bit end past 4 GiB
    };
    for (const auto& c : cases) {
        d->pfb.regs[0x240] = c.tile0;
        d->pfb.regs[0x244] = c.limit0;
        d->pfb.regs[0x250] = c.tile1;
        d->pfb.regs[0x254] = c.limit1;
        EXPECT_EQ(nv_clip_gpu_tile_blit(d, c.base, c.len), c.expect) << std::hex << c.base << " " << c.len;
    }
}

}  // namespace
