/*
 * Drives the NV2A device through its register handlers and its host entry points, and checks
 * register state, the interrupt line and the log text. The register tests work on the fixture's
 * device d and call the handlers directly, while the Host tests share one device that
 * host_device() starts and whose threads then keep running. The interrupt line, the vblank count,
 * the statistics sources, the refresh rate and the limit on unmapped-access messages belong to the
 * process, not to a device. Tests that change the settings among these put them back, and two
 * tests depend on being the first to reach their subject.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>

#include "device_fixture.h"
#include "fake_mmio.h"
#include "log_capture.h"
#include "nv2a/nv2a.h"
#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/profile.h"

namespace {

// Polls about once a millisecond and gives false after timeout_ms. The condition is tested before
// the clock, so one that already holds succeeds even with a timeout of 0. It is called without any
// lock, so a condition on device state takes the lock itself.
template <class Pred>
bool wait_until(Pred pred, int timeout_ms)
{
    DWORD start = GetTickCount();
    while (!pred()) {
        // The unsigned difference stays right when the tick count wraps between the two readings.
        if ((int)(GetTickCount() - start) > timeout_ms) return false;
        Sleep(1);
    }
    return true;
}

// The one device of the process, created on first use. Its threads run from
// then on; tests that need a quiet line hold the big lock.
uint8_t g_ram[0x10000];
// The local static runs the start-up once, whichever test asks first. The device pointer comes
// from the opaque argument registered with the MMIO window, so exactly one window must have been
// registered by then; the renderer has to be chosen before the start-up.
NV2AState* host_device()
{
    static NV2AState* d = [] {
        // No OpenGL here: the renderer that needs none.
        g_config.display.renderer = CONFIG_DISPLAY_RENDERER_NULL;
        nv2a_host_init(g_ram, sizeof g_ram);
        EXPECT_EQ(g_fake_mmio_count, 1);
        return (NV2AState*)g_fake_mmio[0].opaque;
    }();
    return d;
}

struct Row {
    const char* name;
    uint32_t offset, size;
};
// The expected address map, with offsets from the start of the MMIO window. USER fills the upper
// half, up to the window's end at 0x1000000.
const Row kRows[] = {
    {"PMC", 0x000000, 0x1000},     {"PBUS", 0x001000, 0x1000},    {"PFIFO", 0x002000, 0x2000},
    {"PRMA", 0x007000, 0x1000},    {"PVIDEO", 0x008000, 0x1000},  {"PTIMER", 0x009000, 0x1000},
    {"PCOUNTER", 0x00A000, 0x1000}, {"PVPE", 0x00B000, 0x1000},   {"PTV", 0x00D000, 0x1000},
    {"PRMFB", 0x0A0000, 0x20000},  {"PRMVIO", 0x0C0000, 0x1000},  {"PFB", 0x100000, 0x1000},
    {"PSTRAPS", 0x101000, 0x1000}, {"PGRAPH", 0x400000, 0x2000},  {"PCRTC", 0x600000, 0x1000},
    {"PRMCIO", 0x601000, 0x1000},  {"PRAMDAC", 0x680000, 0x1000}, {"PRMDIO", 0x681000, 0x1000},
    {"USER", 0x800000, 0x800000},
};

// Looks up both ends of a block and expects the same table entry, so a size that is too short
// shows up at the last byte. For PFIFO these are 0x2000 and 0x3FFF.
TEST(BlockTable, FirstAndLastOffsetOfEveryBlockFindTheBlock)
{
    for (const Row& r : kRows) {
        const NV2ABlockInfo* first = nv2a_block_at(r.offset);
        const NV2ABlockInfo* last = nv2a_block_at(r.offset + r.size - 1);
        ASSERT_NE(first, nullptr) << r.name;
        ASSERT_NE(last, nullptr) << r.name;
        EXPECT_STREQ(first->name, r.name);
        EXPECT_EQ(first, last) << r.name;
        EXPECT_EQ(first->offset, r.offset);
        EXPECT_EQ(first->size, r.size);
        // The byte before a block must belong to a neighbour or to none: 0x1FFF must not give
        // PFIFO. Offset 0 is left out because the subtraction would wrap to 0xFFFFFFFF.
        if (r.offset > 0) {
            EXPECT_NE(nv2a_block_at(r.offset - 1), first) << r.name;
        }
    }
    // Gaps, RAMIN included, belong to no block.
    for (uint32_t a : {0x004000u, 0x006FFFu, 0x00C000u, 0x00E000u, 0x09FFFFu, 0x0C1000u, 0x102000u, 0x3FFFFFu,
                       0x402000u, 0x602000u, 0x67FFFFu, 0x682000u, 0x700000u, 0x7FFFFFu})
        EXPECT_EQ(nv2a_block_at(a), nullptr) << std::hex << a;
}

using Dispatch = Device;

// A handler sees the offset less its block's start, so a write to 0x100FFC lands in
// pfb.regs[0xFFC]. The first and last registers of PFB and PVIDEO are used to catch a wrong base
// at either end.
TEST_F(Dispatch, AccessesReachTheOwningHandlerWithTheBlockOffset)
{
    EXPECT_EQ(nv2a_mmio_read(d, 0x000000, 4), 0x02A000A3u);
    EXPECT_EQ(nv2a_mmio_read(d, 0x001800, 4), 0x02A010DEu);
    nv2a_mmio_write(d, 0x100000, 0x11, 4);
    nv2a_mmio_write(d, 0x100FFC, 0x22, 4);
    EXPECT_EQ(d->pfb.regs[0], 0x11u);
    EXPECT_EQ(d->pfb.regs[0xFFC], 0x22u);
    EXPECT_EQ(nv2a_mmio_read(d, 0x100FFC, 4), 0x22u);
    EXPECT_EQ(nv2a_mmio_read(d, 0x10020C, 4), 0x08000000u);
    nv2a_mmio_write(d, 0x008000, 0x33, 4);
    nv2a_mmio_write(d, 0x008FFC, 0x44, 4);
    EXPECT_EQ(d->pvideo.regs[0], 0x33u);
    EXPECT_EQ(d->pvideo.regs[0xFFC], 0x44u);
    nv2a_mmio_write(d, 0x600800, 0x1000, 4);
    EXPECT_EQ(d->pcrtc.start, 0x1000u);
    EXPECT_EQ(nv2a_mmio_read(d, 0x680500, 4), 0x11C01u);
    EXPECT_EQ(nv2a_mmio_read(d, 0x680514, 1) & 0xFF, 0xE8u);
    EXPECT_EQ(nv2a_mmio_read(d, 0x009200, 4), 1u) << "PTIMER numerator";
    // The 64-bit handler value is cut to the window's 32 bits.
    EXPECT_EQ(nv2a_mmio_read(d, 0x680514, 4), 0xE8000000u);
    // The CRTC index goes to port 0x3D4 before the data is read at 0x3D5. PRMVIO and PRMCIO are
    // two windows on the same VGA ports, so the port number is the offset within the block.
    nv2a_mmio_write(d, 0x0C03D4, 0x39, 1);
    EXPECT_EQ(nv2a_mmio_read(d, 0x0C03D5, 1), 0xFFu) << "PRMVIO reaches the CRTC";
    nv2a_mmio_write(d, 0x6013D4, 0x39, 1);
    EXPECT_EQ(nv2a_mmio_read(d, 0x6013D5, 1), 0xFFu) << "PRMCIO reaches the CRTC";
    nv2a_mmio_write(d, 0x6813C8, 1, 1);
    EXPECT_EQ(nv2a_mmio_read(d, 0x6813C8, 1), 1u);
}

TEST_F(Dispatch, UnmappedOffsetsReadZeroAndOnlyTheFirst64AreLogged)
{
    LogCapture log;
    EXPECT_EQ(nv2a_mmio_read(d, 0x7FFFFF, 1), 0u);
    EXPECT_EQ(log.count("nv2a: read from unmapped MMIO offset 7fffff \\(size 1\\)"), 1);
    nv2a_mmio_write(d, 0x004000, 0xDEAD, 4);
    EXPECT_EQ(log.count("nv2a: write to unmapped MMIO offset 004000 = 0000dead \\(size 4\\)"), 1);
    // USER owns everything from 0x800000: not unmapped.
    EXPECT_EQ(nv2a_mmio_read(d, 0x800000, 4), 0u);
    EXPECT_EQ(nv2a_mmio_read(d, 0xFFFFFC, 4), 0u);
    EXPECT_EQ(log.count("unmapped MMIO offset (800000|fffffc)"), 0);
    // Reads and writes share one limit. One of each has been logged, so 62 of these 70 reads are
    // still reported and the last 8 are silent. The highest offset, 0x700114, is still inside the
    // RAMIN gap.
    for (int i = 0; i < 70; i++) nv2a_mmio_read(d, 0x700000 + i * 4, 4);
    // No other test reaches an unmapped offset, so this one uses up the limit.
    EXPECT_EQ(log.count("unmapped MMIO offset"), 64);
    LogCapture later;
    nv2a_mmio_read(d, 0x7FFFFF, 1);
    nv2a_mmio_write(d, 0x7FFFFF, 1, 1);
    EXPECT_EQ(later.count("unmapped MMIO"), 0) << "the 65th and later are silent";
}

using Irq = Device;

// pmc pending before, pmc enable, then each block's pending and enable masks.
TEST_F(Irq, LineTruthTable)
{
    // A block counts as pending when its pending and enable masks share a bit, and then sets its
    // own PMC bit: PFIFO 0x100, PGRAPH 0x1000, PTIMER 0x100000, PCRTC 0x01000000. The PMC enable
    // is not matched bit by bit: the line is high when the enable and the pending word are both
    // nonzero, so an enable of 1 lets PFIFO's 0x100 through.
    struct {
        uint32_t pmc_pend, pmc_en;
        uint32_t fifo_p, fifo_e, gr_p, gr_e, crtc_p, crtc_e, tmr_p, tmr_e;
        uint32_t expect_pend;
        bool line;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, false},
        {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, false},
        {0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0x00000100, true},
        {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, false},  // pending but not enabled
        {0, 1, 0, 0, 0x1000, 0x1000, 0, 0, 0, 0, 0x00001000, true},
        {0, 1, 0, 0, 0x1000, 0x0100, 0, 0, 0, 0, 0, false},  // different bits
        {0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0x01000000, true},
        {0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0x00100000, true},
        {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0x01000000, false},  // PMC masks everything
        {0, 0xFFFFFFFF, 1, 1, 1, 1, 1, 1, 1, 1, 0x01101100, true},
        // Stale block bits are dropped, other bits kept.
        {0x01101100, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, false},
        {0x80000001, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x80000001, true},
        {0x80000001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80000001, false},
        {0x00000010, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0x01000010, true},
    };
    int i = 0;
    for (const auto& c : cases) {
        d->pmc.pending_interrupts = c.pmc_pend;
        d->pmc.enabled_interrupts = c.pmc_en;
        d->pfifo.pending_interrupts = c.fifo_p;
        d->pfifo.enabled_interrupts = c.fifo_e;
        d->pgraph.pending_interrupts = c.gr_p;
        d->pgraph.enabled_interrupts = c.gr_e;
        d->pcrtc.pending_interrupts = c.crtc_p;
        d->pcrtc.enabled_interrupts = c.crtc_e;
        d->ptimer.pending_interrupts = c.tmr_p;
        d->ptimer.enabled_interrupts = c.tmr_e;
        // The rows set the fields directly, past the register handlers, so the PMC word and the
        // line have to be worked out by hand here.
        nv2a_update_irq(d);
        EXPECT_EQ(d->pmc.pending_interrupts, c.expect_pend) << "row " << i;
        EXPECT_EQ(nv2a_irq_line(), c.line) << "row " << i;
        i++;
    }
}

// The PMC enable gates the line but not the record of what is pending, so turning it off and on
// again brings the line back without a new event. The handlers recompute the line themselves; just
// the direct field writes at the start need nv2a_update_irq.
TEST_F(Irq, PmcEnableRaisesAndDropsTheLineWithoutTouchingPending)
{
    d->pcrtc.pending_interrupts = 1;
    d->pcrtc.enabled_interrupts = 1;
    nv2a_update_irq(d);
    EXPECT_FALSE(nv2a_irq_line());
    pmc_write(d, 0x140, 0x01000000, 4);
    EXPECT_TRUE(nv2a_irq_line());
    pmc_write(d, 0x140, 0, 4);
    EXPECT_FALSE(nv2a_irq_line());
    EXPECT_EQ(d->pmc.pending_interrupts, 0x01000000u);
    EXPECT_EQ(d->pcrtc.pending_interrupts, 1u);
    // The acknowledgement drops it for good.
    pmc_write(d, 0x140, 0x01000000, 4);
    // Writing 1 to the pending register clears that bit, and with the block quiet its PMC bit goes
    // as well.
    pcrtc_write(d, 0x100, 1, 4);
    EXPECT_FALSE(nv2a_irq_line());
    EXPECT_EQ(d->pmc.pending_interrupts, 0u);
}

TEST_F(Irq, PtimerAlarmShowsAsPmcBit20)
{
    pmc_write(d, 0x140, 0x00100000, 4);
    // Enabling the interrupt is enough to raise it at once when the alarm time has already passed.
    ptimer_write(d, 0x140, 1, 4);  // the alarm, still 0 after reset, lies behind
    EXPECT_EQ(d->pmc.pending_interrupts, 0x00100000u);
    EXPECT_TRUE(nv2a_irq_line());
    ptimer_write(d, 0x100, 1, 4);
    EXPECT_EQ(d->pmc.pending_interrupts, 0u);
    EXPECT_FALSE(nv2a_irq_line());
    // Leaves the alarm disabled at the end of the test.
    ptimer_write(d, 0x140, 0, 4);
}

// One tick sets the CRTC's pending bit, puts the raster back to 0 and counts one vblank.
TEST_F(Irq, VblankTickRaisesTheCrtcInterrupt)
{
    d->pmc.enabled_interrupts = 0x01000000;
    pcrtc_write(d, 0x140, 1, 4);
    d->pcrtc.raster = 77;
    uint32_t count = nv2a_vblank_count();
    nv2a_vblank_tick(d);
    EXPECT_EQ(d->pcrtc.pending_interrupts, 1u);
    EXPECT_EQ(d->pcrtc.raster, 0u);
    EXPECT_EQ(d->pmc.pending_interrupts, 0x01000000u);
    EXPECT_TRUE(nv2a_irq_line());
    // The count has no device argument, so ticks of a running host device may add to it; hence at
    // least one more, not exactly one.
    EXPECT_GE(nv2a_vblank_count(), count + 1);
    pcrtc_write(d, 0x100, 1, 4);
    EXPECT_FALSE(nv2a_irq_line());
}

std::atomic<int> g_fires;
// The delivery at which fire_connected acknowledges the interrupt; 0 lets it stay pending.
int g_drop_after;
// The callback is given just the interrupt number, so it finds the device here.
NV2AState* g_burst_dev;

// Stands for a connected interrupt routine: true tells the burst that the delivery was taken, and
// the line decides whether another follows.
bool fire_connected(uint32_t irq)
{
    EXPECT_EQ(irq, 3);
    g_fires++;
    // The title's routine acknowledges after a few deliveries.
    if (g_drop_after && g_fires == g_drop_after) pcrtc_write(g_burst_dev, 0x100, 1, 4);
    return true;
}
// Returning false ends the burst after one call, and that call is not counted as a delivery.
bool fire_unconnected(uint32_t)
{
    g_fires++;
    return false;
}

// A burst repeats the callback while the line stays high. Unacknowledged it ends at 1002
// deliveries, so a routine that does not clear its interrupt cannot hold the caller for ever; an
// acknowledgement in the third call ends it at 3.
TEST_F(Irq, DeliveryBurstStopsWhenTheLineDropsOrNoRoutineOrAfter1002)
{
    g_burst_dev = d;
    struct {
        bool (*fire)(uint32_t);
        int drop_after;
        int delivered, calls;
    } cases[] = {
        {fire_connected, 0, 1002, 1002},
        {fire_connected, 3, 3, 3},
        {fire_connected, 1, 1, 1},
        {fire_unconnected, 0, 0, 1},
    };
    for (const auto& c : cases) {
        // Raised anew for each row, because the rows that acknowledge have cleared the pending
        // bit.
        d->pmc.enabled_interrupts = 0x01000000;
        d->pcrtc.enabled_interrupts = 1;
        d->pcrtc.pending_interrupts = 1;
        nv2a_update_irq(d);
        ASSERT_TRUE(nv2a_irq_line());
        g_fires = 0;
        g_drop_after = c.drop_after;
        EXPECT_EQ(nv2a_irq_deliver_burst(c.fire), c.delivered);
        EXPECT_EQ(g_fires.load(), c.calls);
    }
    d->pcrtc.pending_interrupts = 0;
    nv2a_update_irq(d);
    g_fires = 0;
    EXPECT_EQ(nv2a_irq_deliver_burst(fire_connected), 0) << "a low line delivers nothing";
    EXPECT_EQ(g_fires.load(), 0);
}

// Target n lies at start + n * f / rate, computed from the start each time, so rounding and late
// wake-ups do not add up. A call moves n on by one and returns the counts left until that target,
// zero or negative when it has passed.
TEST(Vblank, ScheduleKeepsToAnAbsoluteStartAndRestartsWhenFarBehind)
{
    const int64_t f = 10000000;  // 10 MHz counter: a tick of 60 Hz is 166,666.67 counts
    VblankSchedule s = {1000, 0};
    // Target 1 is 166,666 counts after the start. The next call, made 200,000 counts in, aims at
    // target 2, 333,333, and so waits 133,333.
    EXPECT_EQ(nv2a_vblank_next_wait(&s, 1000, f, 60), 166666);
    EXPECT_EQ(s.n, 1);
    // Woken late: the next target still counts from the start.
    EXPECT_EQ(nv2a_vblank_next_wait(&s, 1000 + 200000, f, 60), 333333 - 200000);
    // Up to a second late: no wait, no restart.
    EXPECT_LE(nv2a_vblank_next_wait(&s, 1000 + 500000 + f, f, 60), 0);
    // Target 3 is 500,000 counts in and the call came exactly f counts after it; a full second
    // behind still keeps the old start.
    EXPECT_EQ(s.start, 1000);
    EXPECT_EQ(s.n, 3);
    // Two seconds behind (a host suspend): the tick comes at once and the
    // schedule starts again from now.
    int64_t now = 1000 + 3 * f;
    // Target 4 is 666,666 counts in, so this call is 29,333,334 counts late, more than f. The
    // start moves to now and n to 0, which spares the catch-up of the missed ticks.
    EXPECT_LE(nv2a_vblank_next_wait(&s, now, f, 60), 0);
    EXPECT_EQ(s.start, now);
    EXPECT_EQ(s.n, 0);
    // Target 1 of the new schedule. At 50 Hz the following call recomputes target 2 whole, 2 *
    // 200,000 = 400,000, and does not add one 50 Hz tick to the 60 Hz target.
    EXPECT_EQ(nv2a_vblank_next_wait(&s, now, f, 60), 166666);
    // The rate is taken at every tick.
    EXPECT_EQ(nv2a_vblank_next_wait(&s, now, f, 50), 400000);
}

using Vga = Device;

TEST_F(Vga, PortsTable)
{
    // The steps run in order on one device, so a read checks what earlier writes left; value is
    // the byte written or the byte expected. Ports 0x3B4 and 0x3B5 are the same registers as 0x3D4
    // and 0x3D5. The miscellaneous register is written at 0x3C2 and read at 0x3CC: a write to
    // 0x3CC changes nothing and a read of 0x3C2 gives 0xFF.
    struct {
        bool write;
        uint32_t port, value;
    } steps[] = {
        {true, 0x3D4, 0x13},  {true, 0x3D5, 0x50},  {false, 0x3D4, 0x13}, {false, 0x3D5, 0x50},
        {false, 0x3B4, 0x13}, {false, 0x3B5, 0x50}, {true, 0x3B4, 0x39},  {false, 0x3D5, 0xFF},
        {true, 0x3C4, 0x01},  {true, 0x3C5, 0x21},  {false, 0x3C4, 0x01}, {false, 0x3C5, 0x21},
        {true, 0x3CE, 0x06},  {true, 0x3CF, 0x05},  {false, 0x3CE, 0x06}, {false, 0x3CF, 0x05},
        {false, 0x3CC, 0x01}, {false, 0x3C2, 0xFF}, {true, 0x3C2, 0xE3},  {false, 0x3CC, 0xE3},
        {true, 0x3CC, 0x00},  {false, 0x3CC, 0xE3}, {false, 0x3C7, 0xFF}, {false, 0x3B0, 0xFF},
    };
    for (const auto& s : steps) {
        if (s.write)
            vga_ioport_write(&d->vga, s.port, s.value);
        else
            EXPECT_EQ(vga_ioport_read(&d->vga, s.port), s.value) << std::hex << s.port;
    }
}

// Port 0x3C0 takes an index and a data byte in turn, so the order of the writes matters; the reads
// of 0x3C0 and 0x3C1 here do not move the turn. Reading 0x3DA first makes the next write an index.
TEST_F(Vga, AttributePortAlternatesIndexAndData)
{
    vga_ioport_read(&d->vga, 0x3DA);  // index state
    vga_ioport_write(&d->vga, 0x3C0, 0xC5);
    // The index keeps the low six bits: 0xC5 becomes 0x05.
    EXPECT_EQ(d->vga.ar_index, 0x05);
    vga_ioport_write(&d->vga, 0x3C0, 0x77);
    EXPECT_EQ(d->vga.ar[5], 0x77);
    EXPECT_EQ(vga_ioport_read(&d->vga, 0x3C1), 0x77u);
    EXPECT_EQ(vga_ioport_read(&d->vga, 0x3C0), 0x05u);
    // Through PRMCIO an index write also sets the palette-access bit.
    prmcio_write(d, 0x3C0, 0x10, 1);
    // 0x10 with the palette-access bit 0x20 gives 0x30; the register number is still 0x10, where
    // the next data byte goes.
    EXPECT_EQ(d->vga.ar_index, 0x30);
    prmcio_write(d, 0x3C0, 0x10, 1);  // data: unchanged
    EXPECT_EQ(d->vga.ar[0x10], 0x10);
    prmvio_write(d, 0x3C0, 0x10, 1);
    EXPECT_EQ(d->vga.ar_index, 0x10) << "PRMVIO leaves the index as written";
}

TEST_F(Vga, RetraceStatusTogglesAndResetsTheFlipFlop)
{
    d->vga.ar_flip_flop = 1;
    uint32_t a = vga_ioport_read(&d->vga, 0x3DA);
    EXPECT_EQ(d->vga.ar_flip_flop, 0);
    uint32_t b = vga_ioport_read(&d->vga, 0x3BA);
    uint32_t c = vga_ioport_read(&d->vga, 0x3DA);
    // Bits 0 and 3 flip with each read of either status port, so a program that polls for the
    // retrace sees both states. The phase at the start is left open, which is why the first value
    // may be 9 or 0.
    EXPECT_EQ(a ^ b, 9u);
    EXPECT_TRUE(a == 9 || a == 0);
    EXPECT_EQ(c, a);
}

// The palette starts as a grey ramp, three bytes an entry. Data writes step through red, green and
// blue and then on to the next entry.
TEST_F(Vga, DacPalette)
{
    for (int i = 0; i < 256; i++) {
        ASSERT_EQ(d->puserdac.palette[i * 3], i);
        ASSERT_EQ(d->puserdac.palette[i * 3 + 2], i);
    }
    prmdio_write(d, 0x3C8, 255, 1);
    EXPECT_EQ(prmdio_read(d, 0x3C8, 1), 255u);
    // Entry 255 begins at byte 765, so the fourth value goes past the end and wraps to byte 0.
    // 0x133 is cut to its low byte, 0x33.
    for (uint32_t v : {0x11u, 0x22u, 0x133u, 0x44u}) prmdio_write(d, 0x3C9, v, 1);
    EXPECT_EQ(d->puserdac.palette[765], 0x11);
    EXPECT_EQ(d->puserdac.palette[766], 0x22);
    EXPECT_EQ(d->puserdac.palette[767], 0x33);
    EXPECT_EQ(d->puserdac.palette[0], 0x44) << "the fourth byte wraps to entry 0's red";
    EXPECT_EQ(d->puserdac.palette[1], 0);
    EXPECT_EQ(prmdio_read(d, 0x3C8, 1), 256u) << "the index counts on past the table";
    EXPECT_EQ(prmdio_read(d, 0x3C9, 1), 0u);
    prmdio_write(d, 0x3C8, 0x102, 1);
    // An index write keeps eight bits, so 0x102 becomes 2, though counting may carry the index to
    // 256.
    EXPECT_EQ(prmdio_read(d, 0x3C8, 1), 2u);
    // Setting the read index leaves the write index alone.
    prmdio_write(d, 0x3C7, 9, 1);
    EXPECT_EQ(prmdio_read(d, 0x3C8, 1), 2u);
}

// Counters of other subsystems that the test registers.
int64_t take_epoch()
{
    // Reported as the change since the last report, so the value rises by 3 a call: 1003 in the
    // first report, 1006 in the second, and the line shows 3.
    static uint32_t epoch = 1000;
    return epoch += 3;
}
// These sources are reported as they stand, not as differences: 7 in two reports in a row still
// prints 7.
int64_t take_seven() { return 7; }
int64_t take_two() { return 2; }
int64_t take_two_ms() { return 20000; }  // at the host's 10 MHz counter
void fill_vis(char* buf, int n) { snprintf(buf, n, "vis hits 5"); }
void fill_isr(char* buf, int n) { snprintf(buf, n, "isr gpu 9"); }
std::atomic<int> g_reports;
void count_report() { g_reports++; }

// Reports once with no sources, where their fields must read zero, and then with a source in each
// place. In the second report 20,000 ticks for 2 interrupts are 2.0 ms in total and 1.000 ms on
// average.
TEST(Stats, LinesReportRegisteredSourcesAndZeroForTheRest)
{
    nv2a_profile_reset();
    g_nv2a_stats.frame_working.counters[NV2A_PROF_BEGIN_ENDS] = 3;
    g_nv2a_stats.frame_working.counters[NV2A_PROF_TEX_UPLOAD] = 12;
    // The flip closes the working frame, whose counters are the ones reported from then on. The
    // time is in microseconds, so 40000 after the reset prints as 40 ms.
    nv2a_profile_flip_stall_at(40000);

    LogCapture empty;
    nv2a_stats_report();
    EXPECT_EQ(empty.count(R"(dirty: epochs \d+ queries 0 \| nop irqs 0, total wait 0\.0 ms \(avg 0\.000 ms\) \| irq wakes \d+ avg [0-9.]+ ms)"), 1);
    EXPECT_EQ(empty.count(R"(\]  \| $)"), 1);
    EXPECT_EQ(empty.count(R"(perf: 0 fps, last frame 40 ms \| ww sync 0 \(0\.0 ms\) discard 0 \| reports deferred 0 blocking 0 \| BEGIN_ENDS=3 TEX_UPLOAD=12 $)"), 1);
    EXPECT_EQ(empty.count("gpu time:"), 0) << "phase timing is off";

    nv2a_stats_register_counter(NV2A_STAT_KICK_EPOCH, take_epoch);
    nv2a_stats_register_counter(NV2A_STAT_WW_QUERIES, take_seven);
    nv2a_stats_register_counter(NV2A_STAT_NOP_COUNT, take_two);
    nv2a_stats_register_counter(NV2A_STAT_NOP_WAIT_TICKS, take_two_ms);
    nv2a_stats_register_counter(NV2A_STAT_WW_SYNC_CALLS, take_two);
    nv2a_stats_register_counter(NV2A_STAT_WW_TICKS, take_two_ms);
    nv2a_stats_register_counter(NV2A_STAT_WW_DISCARDS, take_seven);
    nv2a_stats_register_counter(NV2A_STAT_REPORTS_DEFERRED, take_two);
    nv2a_stats_register_counter(NV2A_STAT_REPORTS_BLOCKING, take_seven);
    nv2a_stats_register_text(NV2A_STAT_TEXT_VIS, fill_vis);
    nv2a_stats_register_text(NV2A_STAT_TEXT_ISR, fill_isr);
    for (int r = 0; r < NV2A_STAT_REPORT__COUNT; r++) nv2a_stats_register_report((Nv2aStatReport)r, count_report);
    nv2a_stats_report();  // takes up the epoch's starting value
    g_reports = 0;
    bool timing = g_ps_enabled;
    g_ps_enabled = true;
    // 30,000 ticks at 10 MHz are 3 ms, printed with the call count as 3ms/4.
    g_ps_ticks[PS_PUSHER] = 30000;
    g_ps_calls[PS_PUSHER] = 4;

    LogCapture log;
    nv2a_stats_report();
    g_ps_enabled = timing;
    LARGE_INTEGER qpf;
    QueryPerformanceFrequency(&qpf);
    // The expected milliseconds hold for a 10 MHz counter; at another frequency these three lines
    // are not checked.
    if (qpf.QuadPart == 10000000) {
        EXPECT_EQ(log.count(R"(dirty: epochs 3 queries 7 \| nop irqs 2, total wait 2\.0 ms \(avg 1\.000 ms\) \| irq wakes)"), 1);
        EXPECT_EQ(log.count(R"(perf: 0 fps, last frame 40 ms \| ww sync 2 \(2\.0 ms\) discard 7 \| reports deferred 2 blocking 7 \| BEGIN_ENDS=3)"), 1);
        EXPECT_EQ(log.count(R"(gpu time: draw_begin 0ms/0 .* PUSHER 3ms/4 .*vk_present_wait 0ms/0  \| rebind 0 memdirty 0 \(unchanged 0\) create 0 park 0 restore 0)"), 1);
    }
    EXPECT_EQ(log.count(R"(\] vis hits 5 \| isr gpu 9$)"), 1);
    EXPECT_GE(g_reports.load(), 4);
    EXPECT_EQ(g_ps_ticks[PS_PUSHER], 0) << "the phases are zeroed as they are reported";
    EXPECT_EQ(g_ps_calls[PS_PUSHER], 0);

    // The registrations outlive the test, so they are taken back before later reports can call
    // them.
    for (int c = 0; c < NV2A_STAT__COUNT; c++) nv2a_stats_register_counter((Nv2aStatCounter)c, nullptr);
    for (int t = 0; t < NV2A_STAT_TEXT__COUNT; t++) nv2a_stats_register_text((Nv2aStatText)t, nullptr);
    for (int r = 0; r < NV2A_STAT_REPORT__COUNT; r++) nv2a_stats_register_report((Nv2aStatReport)r, nullptr);
    nv2a_profile_reset();
}

// Counters at zero are left out of the line, so all of them get a seven-digit value to make the
// text too long. It must reach 960 characters and stay below 1024.
TEST(Stats, CounterTextStopsNear960Characters)
{
    nv2a_profile_reset();
    for (int i = 0; i < NV2A_PROF__COUNT; i++) g_nv2a_stats.frame_working.counters[i] = 1000000 + i;
    nv2a_profile_flip_stall_at(0);
    LogCapture log;
    nv2a_stats_report();
    std::string perf;
    for (const std::string& l : log.lines())
        if (l.find("perf: ") != std::string::npos) perf = l;
    ASSERT_FALSE(perf.empty());
    // 13 is the length of the searched text, which leaves the counters alone.
    std::string text = perf.substr(perf.find("blocking 0 | ") + 13);
    EXPECT_GE(text.size(), 960u);
    EXPECT_LT(text.size(), 1024u);
    EXPECT_EQ(text.find("QUEUE_SUBMIT_5="), std::string::npos) << "later counters are left out";
    // Searching backwards from position 0 tests for a prefix: counter 0, with 1000000, must come
    // first.
    EXPECT_EQ(text.rfind("FINISH_VERTEX_BUFFER_DIRTY=1000000 ", 0), 0u);
    nv2a_profile_reset();
}

// Needs to be the first test that calls host_device(): the start-up messages come once, and the
// capture has to be in place before them.
TEST(Host, InitRegistersTheWindowCommitsRaminAndRunsVblanks)
{
    LogCapture log;
    NV2AState* d = host_device();
    ASSERT_NE(d, nullptr);
    const MmioRegion& r = g_fake_mmio[0];
    EXPECT_EQ(r.base, 0xFD000000u);
    EXPECT_EQ(r.size, 0x1000000u);
    EXPECT_EQ(r.rd, nv2a_mmio_read);
    EXPECT_EQ(r.wr, nv2a_mmio_write);
    EXPECT_STREQ(r.name, "NV2A");

    EXPECT_EQ(d->ramin_ptr, (uint8_t*)0xFD700000);
    EXPECT_EQ(d->ramin.size, 0x100000u);
    // Touches the first and the last byte of the megabyte, which would fault if either page were
    // not committed.
    d->ramin_ptr[0] = 0x5A;
    d->ramin_ptr[0xFFFFF] = 0xA5;
    EXPECT_EQ(d->ramin_ptr[0], 0x5A);
    EXPECT_EQ(d->vram_ptr, g_ram);
    EXPECT_EQ(d->vram->size, sizeof g_ram);

    EXPECT_EQ(d->vga.msr, 1);
    EXPECT_EQ(d->pramdac.core_clock_freq, 233333324u);
    EXPECT_EQ(d->pramdac.video_clock_coeff, 0x3C20Du);
    EXPECT_EQ(d->pfifo.regs[0x1214] & 0x10, 0x10u);
    EXPECT_EQ(d->ptimer.numerator, 1u);
    EXPECT_EQ(nv2a_get_dac_palette(), d->puserdac.palette);
    EXPECT_EQ(nv2a_get_dac_palette()[3 * 200 + 1], 200);
    EXPECT_EQ(log.count("CPU phase timing: (enabled|disabled \\(XB_CPU_TIMING=1 to enable\\))"), 1);
    EXPECT_EQ(log.count("nv2a: initialized \\(vram [0-9A-Fa-f]+, ramin 0*(FD|fd)700000\\)"), 1);

    uint32_t count = nv2a_vblank_count();
    EXPECT_TRUE(wait_until([&] { return nv2a_vblank_count() >= count + 3; }, 2000));

    char state[512];
    nv2a_debug_state(state, sizeof state);
    EXPECT_EQ(std::string(state).rfind("get 00000000 put 00000000 flipwait 0 nopwait 0 ctxwait 0 fifo_access 0 | pmc pend ", 0), 0u)
        << state;
}

TEST(Host, StatisticsLinesComeEvery120Vblanks)
{
    host_device();
    LogCapture log;
    // 0 sets the rate back to the default of 60 at the end. Waiting for two perf lines shows that
    // the report repeats.
    nv2a_set_refresh_rate(1200);  // 120 vblanks in a tenth of a second
    bool seen = wait_until([&] { return log.count("\\] perf: ") >= 2; }, 10000);
    nv2a_set_refresh_rate(0);
    EXPECT_TRUE(seen);
    EXPECT_GE(log.count("\\] dirty: epochs "), 1);
    EXPECT_GE(log.count(R"(\] .* \| isr \d+ frozen \d+ retries \d+ gaveup \d+ freeze-time )"), 1)
        << "the kernel's interrupt statistics";
}

TEST(Host, DisplayModeReachesTheScanOut)
{
    NV2AState* d = host_device();
    VGADisplayParams p;
    int w = 0, h = 0;

    // The top address bit is dropped, so scan-out starts at 0x03C00000, and start_addr counts in
    // units of four bytes. The pitch is 1920 * 4 = 7680 bytes. CRTC register 0x39 is 0x00 for this
    // interlaced mode and 0xFF for the 480-line one below.
    nv2a_av_set_display_mode(0x83C00000, 7680, 0x1E, 1920, 1080);
    d->vga.get_resolution(&d->vga, &w, &h);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 540) << "1080 lines scan out as one field";
    EXPECT_EQ(d->vga.cr[0x39], 0x00);
    EXPECT_EQ(d->pcrtc.start, 0x03C00000u);
    d->vga.get_params(&d->vga, &p);
    EXPECT_EQ(p.line_offset, 7680);
    EXPECT_EQ(p.start_addr, 0x03C00000 / 4);
    EXPECT_EQ(p.line_compare, 0);

    nv2a_av_set_display_mode(0x80010000, 2560, 0x1E, 640, 480);
    d->vga.get_resolution(&d->vga, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(d->vga.cr[0x39], 0xFF);
    EXPECT_EQ(d->pcrtc.start, 0x00010000u);
}

TEST(Host, UiSquashAndRefreshRateSetters)
{
    nv2a_set_ui_squash(0.75f);
    EXPECT_EQ(g_nv2a_ui_squash, 0.75f);
    // Zero and negative factors fall back to 1.
    nv2a_set_ui_squash(0.0f);
    EXPECT_EQ(g_nv2a_ui_squash, 1.0f);
    nv2a_set_ui_squash(-2.0f);
    EXPECT_EQ(g_nv2a_ui_squash, 1.0f);
    nv2a_set_ui_squash(1.0f);

    struct {
        int in, out;
    } rates[] = {{50, 50}, {144, 144}, {1, 1}, {0, 60}, {-30, 60}};
    for (const auto& r : rates) {
        // Setting 75 first makes sure that the result comes from the tested call: without it, the
        // 60 left by the row for 0 would hide a call that ignores -30.
        nv2a_set_refresh_rate(75);
        nv2a_set_refresh_rate(r.in);
        EXPECT_EQ(nv2a_refresh_rate(), r.out) << r.in;
    }
    nv2a_set_refresh_rate(60);
}

TEST(Host, PtimerAlarmFiresOnTheTimerService)
{
    host_device();
    // A device of its own whose alarm is served by the real timer service.
    static NV2AState* d = test_device_new();
    ptimer_init(d);
    // Held from reading the clock to enabling the alarm, so that the check for nothing pending
    // comes before the timer service can raise it.
    nv2a_bql_lock();
    uint32_t t0 = (uint32_t)ptimer_read(d, 0x400, 4);
    // 2,333,333 clocks at about 233 MHz are 10 ms; the factor 32 is there because the time
    // register counts in steps of 32. The sum may wrap, as a 32-bit register value does.
    ptimer_write(d, 0x420, t0 + 2333333u * 32, 4);  // about 10 ms ahead
    ptimer_write(d, 0x140, 1, 4);
    EXPECT_EQ(d->ptimer.pending_interrupts, 0u);
    nv2a_bql_unlock();
    bool fired = wait_until(
        [&] {
            // Taken afresh for each poll and released before the sleep, so that the waiting test
            // does not keep the timer service from the device.
            nv2a_bql_lock();
            bool p = d->ptimer.pending_interrupts != 0;
            nv2a_bql_unlock();
            return p;
        },
        3000);
    EXPECT_TRUE(fired);
    nv2a_bql_lock();
    ptimer_write(d, 0x140, 0, 4);
    nv2a_bql_unlock();
}

}  // namespace
