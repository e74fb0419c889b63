// The command fetcher, one pass at a time: the command-word decode table,
// bursts cut by put, RAMHT placement and lookups, the epoch, and garbage push
// buffers that must only ever suspend the fetcher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "gpu_fixture.h"
#include "log_capture.h"

using namespace gpu;

namespace {

constexpr uint32_t kSuspended = kPfifoDmaPushSuspended;

TEST(Pusher, CommandDecodeTable)
{
    // The first two rows of members are the setup: words placed in the push buffer, its limit, and
    // the starting get, put and subroutine registers. The rest is what the registers must hold
    // after one run up to put.
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> words;  // (offset, word)
        uint32_t limit, get0, put, sub0;
        uint32_t get, error, sub, jump_shadow;
        bool suspended;
    };
    // Error 1 is a call inside a subroutine, 3 a return without a call, 4 a reserved word and 6 a
    // fetch past the limit. A refused call or reserved word leaves get on itself, but a stray
    // return is consumed, so get is 4. The subroutine register holds the return address with bit 0
    // as the active flag: a call at 0 gives 4 | 1 = 5, and the return leaves 4. A jump stores the
    // address after itself in the shadow, so one at 0x40 leaves 0x44.
    const Case cases[] = {
        {"old jump", {{0, old_jump_cmd(0x40)}}, 0xFFFFF, 0, 0x40, 0, 0x40, 0, 0, 4, false},
        {"jump", {{0, jump_cmd(0x80)}}, 0xFFFFF, 0, 0x80, 0, 0x80, 0, 0, 4, false},
        {"jump to put behind get", {{0x40, jump_cmd(0x0)}}, 0xFFFFF, 0x40, 0, 0, 0, 0, 0, 0x44, false},
        {"call", {{0, call_cmd(0x40)}}, 0xFFFFF, 0, 0x40, 0, 0x40, 0, 0x5, 0, false},
        {"call inside a subroutine", {{0, call_cmd(0x40)}, {0x40, call_cmd(0x80)}}, 0xFFFFF, 0, 0x80, 0, 0x40, 1,
         0x5, 0, true},
        {"return", {{0, call_cmd(0x40)}, {0x40, kReturnCmd}}, 0xFFFFF, 0, 4, 0, 4, 0, 0x4, 0, false},
        {"return without call", {{0, kReturnCmd}}, 0xFFFFF, 0, 8, 0, 4, 3, 0, 0, true},
        {"reserved: low bits 3", {{0, 0x00000003}}, 0xFFFFF, 0, 8, 0, 0, 4, 0, 0, true},
        {"reserved: bit 16", {{0, inc_hdr(0, 0x100, 1) | 0x10000}}, 0xFFFFF, 0, 8, 0, 0, 4, 0, 0, true},
        {"reserved: top bits", {{0, 0x80000000}}, 0xFFFFF, 0, 8, 0, 0, 4, 0, 0, true},
        // The limit is the buffer's last byte.
        {"get one past the limit", {}, 0x3F, 0x40, 0x80, 0, 0x40, 6, 0, 0, true},
        {"get past the limit", {}, 0x40, 0x44, 0x80, 0, 0x44, 6, 0, 0, true},
        {"jump past the limit", {{0, jump_cmd(0x100)}}, 0x40, 0, 0x104, 0, 0x100, 6, 0, 4, true},
        {"jump in the last word", {{0xFFC, jump_cmd(0x40)}}, 0xFFF, 0xFFC, 0x40, 0, 0x40, 0, 0, 0x1000, false},
        {"jump in the word holding the limit", {{0x3C, jump_cmd(0)}}, 0x3D, 0x3C, 0, 0, 0, 0, 0, 0x40, false},
        {"jump at a limit on the word's first byte", {{0x40, jump_cmd(0x80)}}, 0x40, 0x40, 0x80, 0, 0x80, 0, 0, 0x44,
         false},
    };
    for (const Case& c : cases) {
        // A new device for each case, since a suspended fetcher or a stored error would carry over
        // into the next one.
        Rig r;
        r.set_dma(kPushDma, kPushBase, c.limit);
        for (auto [off, w] : c.words) r.at(off, {w});
        r.fifo(NV_PFIFO_CACHE1_DMA_GET) = c.get0;
        r.fifo(NV_PFIFO_CACHE1_DMA_SUBROUTINE) = c.sub0;
        // The limit is checked only when a word is to be fetched. In the last case the jump lands
        // on 0x80, past the limit of 0x40, but put is 0x80 too, so the run ends there without an
        // error.
        r.run(c.put);
        EXPECT_EQ(r.get(), c.get) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_EQ(r.suspended(), c.suspended) << c.what;
        EXPECT_EQ(r.fifo(NV_PFIFO_CACHE1_DMA_SUBROUTINE), c.sub) << c.what;
        EXPECT_EQ(r.fifo(NV_PFIFO_CACHE1_DMA_GET_JMP_SHADOW), c.jump_shadow) << c.what;
        // A suspended fetcher stays put until the title clears the bit.
        uint32_t get = r.get();
        r.pass();
        EXPECT_EQ(r.get(), get) << c.what;
    }
}

TEST(Pusher, BurstEndingAtTheLimitIsDelivered)
{
    Rig r;
    uint32_t p = r.bind_words(0, kKelvinHandle, 0);
    // Three words from p take up bytes p to p + 11, so the limit names the last byte of the last
    // data word. Treating the limit as exclusive would lose that word, the 0x77 that starts the
    // clear.
    r.set_dma(kPushDma, kPushBase, p + 11);
    r.at(p, {inc_hdr(0, 0x1D90, 2), 0x66, 0x77});
    r.run(p + 12);
    EXPECT_EQ(r.get(), p + 12);
    EXPECT_EQ(r.error(), 0u);
    EXPECT_EQ(r.gr(NV_PGRAPH_COLORCLEARVALUE), 0x66u);
    ASSERT_FALSE(rec_ops().empty());
    EXPECT_EQ(rec_ops().back(), "clear_surface 00000077") << "the data word holding the last byte";
}

TEST(Pusher, MethodHeaderLoadsTheStateAndTheShadows)
{
    Rig r;
    uint32_t hdr = inc_hdr(5, 0x1D90, 3);
    // Only the header lies before put, so the state still shows the full count with no data word
    // taken.
    r.at(0, {hdr});
    // A stale value, to show that a new header starts the data count again from 0.
    r.fifo(NV_PFIFO_CACHE1_DMA_DCOUNT) = 9;
    r.run(4);
    EXPECT_EQ(r.state(), hdr) << "method, subchannel and count, increasing";
    EXPECT_EQ(r.fifo(NV_PFIFO_CACHE1_DMA_RSVD_SHADOW), hdr);
    EXPECT_EQ(r.fifo(NV_PFIFO_CACHE1_DMA_DCOUNT), 0u);
    Rig n;
    uint32_t nhdr = noninc_hdr(2, 0x110, 7);
    n.at(0, {nhdr});
    n.run(4);
    // The mask keeps the method (bits 2 to 12), the subchannel (13 to 15) and the count (18 to
    // 28). The header's own type bits are dropped, and bit 0 of the state marks the burst as
    // non-increasing instead.
    EXPECT_EQ(n.state(), (nhdr & 0x1FFCFFFC) | 1u) << "non-increasing";
}

TEST(Pusher, PutEqualToGetRunsNothingAndTheEpochCountsNewPutsOnly)
{
    Rig r;
    // The epoch is a global counter that outlives the Rig, so the checks are relative to its value
    // here.
    uint32_t e0 = g_nv2a_kick_epoch.load();
    r.run(0);
    EXPECT_EQ(g_nv2a_kick_epoch.load(), e0) << "put equal to get";
    uint32_t p = r.bind_words(0, kKelvinHandle, 0);
    // Method 0x100 with this argument raises a notification, which holds the fetcher before the
    // second header at p + 8 until the flag is cleared.
    r.at(p, {inc_hdr(0, 0x100, 1), 0x1234, inc_hdr(0, 0x1D90, 1), 0x22});
    r.run(p + 16);
    EXPECT_EQ(g_nv2a_kick_epoch.load(), e0 + 1);
    EXPECT_TRUE(r.pg().waiting_for_nop);
    EXPECT_EQ(r.get(), p + 8) << "held after the notification";
    // The test plays the title's part in answering the notification. The following pass finishes
    // the old put, so it moves get but not the epoch.
    r.pg().waiting_for_nop = false;
    r.pass();
    EXPECT_EQ(r.get(), p + 16);
    EXPECT_EQ(g_nv2a_kick_epoch.load(), e0 + 1) << "the same put again";
    EXPECT_EQ(r.gr(NV_PGRAPH_COLORCLEARVALUE), 0x22u);
    r.at(p + 16, {inc_hdr(0, 0x1D90, 1), 0x33});
    r.run(p + 24);
    EXPECT_EQ(g_nv2a_kick_epoch.load(), e0 + 2);
    EXPECT_EQ(r.gr(NV_PGRAPH_COLORCLEARVALUE), 0x33u);
}

// Word k of a burst from the first model-view matrix on: the model-view
// matrices, then the inverse ones, row by row.
static uint32_t& matrix_burst_word(Rig& r, uint32_t k)
{
    // The burst lies in 0x40-byte matrices, but the constants hold each model-view matrix next to
    // its inverse, 8 rows per pair. Word 39 is byte 0x9C: matrix 2, row 1, column 3, which is
    // vsh_constants[8 + 16 + 1][3]. Word 64 is the first inverse word and lands in row 12, column
    // 0.
    uint32_t o = (4 * k) % 0x100, first = k < 64 ? 8 : 12;
    return r.pg().vsh_constants[first + 8 * (o / 0x40) + ((o >> 4) & 3)][(o >> 2) & 3];
}

TEST(Pusher, BurstCutByPutResumesWithTheRestOfTheCount)
{
    Rig r;
    uint32_t p = r.bind_words(1, kKelvinHandle, 0);
    std::vector<uint32_t> words = {inc_hdr(1, 0x480, 100)};
    for (uint32_t i = 0; i < 100; i++) words.push_back(0x5000 + i);
    r.at(p, words);
    uint32_t data = p + 4;
    // Put cuts the burst after 40 of its 100 words. What is left must survive in the state
    // register alone, since the next run begins at a data word with no header before it: 60 words
    // to go and method 0x480 + 160 = 0x520.
    r.run(data + 40 * 4);
    EXPECT_EQ(r.get(), data + 40 * 4);
    EXPECT_EQ((r.state() >> 18) & 0x7FF, 60u) << "count left";
    EXPECT_EQ(((r.state() >> 2) & 0x7FF) << 2, 0x480u + 40 * 4) << "method advanced";
    EXPECT_EQ((r.state() >> 13) & 7, 1u);
    EXPECT_EQ(r.fifo(NV_PFIFO_CACHE1_DMA_DCOUNT), 40u);
    EXPECT_EQ(matrix_burst_word(r, 39), 0x5000u + 39);
    EXPECT_EQ(matrix_burst_word(r, 40), 0u);
    r.run(data + 100 * 4);
    EXPECT_EQ(r.get(), data + 400);
    EXPECT_EQ((r.state() >> 18) & 0x7FF, 0u);
    // The data count runs on over the cut, 40 + 60, because no new header came between the two
    // runs.
    EXPECT_EQ(r.fifo(NV_PFIFO_CACHE1_DMA_DCOUNT), 100u);
    for (uint32_t i = 0; i < 100; i++) ASSERT_EQ(matrix_burst_word(r, i), 0x5000u + i) << i;
}

TEST(Pusher, PartialWordAtPutWaitsForTheWholeWord)
{
    Rig r;
    uint32_t p = r.bind_words(0, kKelvinHandle, 0);
    r.at(p, {inc_hdr(0, 0x1D90, 1), 0x77});
    // Put lies two bytes into the data word. A fetcher that only compared get and put for equality
    // would take the word too early and step past put.
    r.run(p + 6);
    EXPECT_EQ(r.get(), p + 4) << "the header is whole, its data word is not";
    EXPECT_EQ(r.error(), 0u);
    r.run(p + 8);
    EXPECT_EQ(r.get(), p + 8);
    EXPECT_EQ(r.gr(NV_PGRAPH_COLORCLEARVALUE), 0x77u);
}

TEST(Pusher, NonIncreasingBurstSendsEveryWordToTheSameMethod)
{
    Rig r;
    uint32_t p = r.bind_words(0, kKelvinHandle, 0);
    r.at(p, {noninc_hdr(0, 0x110, 4), 1, 2, 3, 4});
    // Drops what the setup recorded, so the whole list can be compared below.
    rec_clear();
    r.run(p + 20);
    EXPECT_EQ(r.get(), p + 20);
    std::vector<std::string> want(4, "surface_update 0 1 1");
    EXPECT_EQ(rec_ops(), want) << "four WAIT_FOR_IDLE";
    EXPECT_EQ(((r.state() >> 2) & 0x7FF) << 2, 0x110u) << "the method stays";
}

TEST(Pusher, BindGoesThroughRamhtAndDmaContextHandlesBecomeInstances)
{
    Rig r;
    uint32_t p = r.bind_words(3, kKelvinHandle, 0);
    r.at(p, {inc_hdr(3, 0x1A4, 1), kSemaphoreHandle});
    r.run(p + 8);
    EXPECT_EQ(r.get(), p + 8);
    // These registers form arrays with one word per subchannel, so subchannel 3 is at byte 4 x 3 =
    // 12.
    EXPECT_EQ(r.gr(NV_PGRAPH_CTX_CACHE1 + 12), 0x97u);
    EXPECT_EQ(r.gr(NV_PGRAPH_CTX_CACHE5 + 12), kKelvinObject);
    EXPECT_EQ(r.gr(NV_PGRAPH_CTX_SWITCH1) & 0xFF, 0x97u);
    EXPECT_EQ(r.pg().kelvin.object_instance, kKelvinObject) << "SET_OBJECT sees the instance";
    // The engine register packs four bits per subchannel, which puts the field of subchannel 3 at
    // bit 12.
    EXPECT_EQ((r.fifo(NV_PFIFO_CACHE1_ENGINE) >> 12) & 3, (unsigned)ENGINE_GRAPHICS);
    EXPECT_EQ(r.fifo(NV_PFIFO_CACHE1_PULL1) & 3, (unsigned)ENGINE_GRAPHICS);
    EXPECT_EQ(r.pg().dma_semaphore, kSemaphoreDma) << "a method at 0x1A4 gets the instance, not the handle";
}

TEST(Pusher, UnusableHandlesAreDroppedAndTheFetcherGoesOn)
{
    Rig r;
    // This handle is in the table but belongs to the software engine. Handle 0 finds an empty
    // slot, and 0xDEADBEEF below is a DMA context handle with no entry. Each must be skipped
    // without an error, as the good bind and the clear colour after them show.
    r.ramht(0xC0000001, kKelvinObject, ENGINE_SOFTWARE);
    uint32_t p = r.bind_words(0, 0xC0000001, 0);           // software engine
    p = r.bind_words(1, 0x00000000, p);                      // empty slot
    p = r.bind_words(2, kKelvinHandle, p);
    r.at(p, {inc_hdr(2, 0x1A4, 1), 0xDEADBEEF, inc_hdr(2, 0x1D90, 1), 0x42});
    r.run(p + 16);
    EXPECT_EQ(r.get(), p + 16);
    EXPECT_EQ(r.error(), 0u);
    EXPECT_EQ(r.gr(NV_PGRAPH_CTX_CACHE5 + 0), 0u) << "nothing bound on subchannel 0";
    EXPECT_EQ(r.gr(NV_PGRAPH_CTX_CACHE5 + 8), kKelvinObject);
    EXPECT_EQ(r.gr(NV_PGRAPH_COLORCLEARVALUE), 0x42u);
}

TEST(UserWindow, OnlyTheCurrentChannelInDmaModeAnswers)
{
    Rig r;
    r.fifo(NV_PFIFO_CACHE1_DMA_PUT) = 0x40;
    r.fifo(NV_PFIFO_CACHE1_DMA_GET) = 0x20;
    r.fifo(NV_PFIFO_CACHE1_REF) = 7;
    EXPECT_EQ(user_read(r.d, 0x40, 4), 0x40u);
    EXPECT_EQ(user_read(r.d, 0x44, 4), 0x20u);
    EXPECT_EQ(user_read(r.d, 0x48, 4), 7u);
    EXPECT_EQ(user_read(r.d, 0x4C, 4), 0u) << "no register there";
    struct {
        const char* what;
        hwaddr addr;
        uint32_t mode;
    } ignored[] = {
        {"another channel", 0x10040, 0xFFFFFFFF},
        {"a channel beyond the 32", 0x200040, 0xFFFFFFFF},
        {"the current channel out of DMA mode", 0x40, 0},
    };
    for (const auto& c : ignored) {
        // The mode register has one bit per channel. All ones put every channel in DMA mode, so
        // the first two rows can be refused only because of the channel, which is the address >>
        // 16: 0x10040 is channel 1 and 0x200040 is channel 32.
        r.fifo(NV_PFIFO_MODE) = c.mode;
        // Cleared so that a kick from the refused write would show.
        r.d->pfifo.fifo_kick = false;
        user_write(r.d, c.addr, 0x80, 4);
        EXPECT_EQ(r.fifo(NV_PFIFO_CACHE1_DMA_PUT), 0x40u) << c.what;
        EXPECT_FALSE(r.d->pfifo.fifo_kick) << c.what;
        EXPECT_EQ(user_read(r.d, c.addr, 4), 0u) << c.what;
    }
    r.fifo(NV_PFIFO_MODE) = 1;
    user_write(r.d, 0x40, 0x80, 4);
    EXPECT_EQ(r.fifo(NV_PFIFO_CACHE1_DMA_PUT), 0x80u);
    EXPECT_TRUE(r.d->pfifo.fifo_kick);
}

TEST(Ramht, PlacementAndDecode)
{
    struct {
        uint32_t reg, handle;
        unsigned channel;
        hwaddr entry;  // instance offset of the entry
    } cases[] = {
        {0x100, 0x12345678, 0, 0x10000 + 0x5D0},  // chunks 0x678, 0x68A and 0x48 fold to 0xBA
        {0x10100, 0x12345678, 1, 0x10000 + 0x2178},  // 12-bit chunks, channel 1 at bit 8
        {0x30150, 0x00000001, 2, 0x15000 + 0x4008},
    };
    // The register gives the table's base and size. The handle is cut into chunks as wide as the
    // hash, which are folded with XOR; the channel is then mixed in, and each entry takes 8 bytes.
    // Row one: 0x678 ^ 0x68A ^ 0x48 = 0xBA, times 8 is 0x5D0. Row two: 0x678 ^ 0x345 ^ 0x12 ^
    // 0x100 = 0x42F, times 8 is 0x2178. Row three has 14-bit chunks and the channel at bit 10: 1 ^
    // 0x800 = 0x801, times 8 is 0x4008.
    for (const auto& c : cases) {
        Rig r;
        r.fifo(NV_PFIFO_RAMHT) = c.reg;
        r.fifo(NV_PFIFO_CACHE1_PUSH1) = 0x100 | c.channel;
        EXPECT_EQ(ramht_slot(c.reg, c.handle, c.channel), c.entry);
        r.ramin_w(c.entry, c.handle);
        // The second word of an entry: valid in bit 31, the channel from bit 24, the engine from
        // bit 16, and the instance address in units of 16 bytes, so 0x1234 reads back as 0x12340.
        r.ramin_w(c.entry + 4, 0x80000000u | (c.channel << 24) | (2u << 16) | 0x1234);
        RAMHTEntry e = ramht_lookup(r.d, c.handle);
        EXPECT_TRUE(e.valid);
        EXPECT_EQ(e.handle, c.handle);
        EXPECT_EQ(e.instance, 0x12340u);
        EXPECT_EQ(e.engine, ENGINE_DVD);
        EXPECT_EQ(e.channel_id, c.channel);
    }
    Rig r;
    // A hash past the nominal end of a 4 KiB table still reads its entry,
    // which lies inside instance memory.
    EXPECT_EQ(ramht_slot(0x100, 0x7FF, 0), kRamhtBase + 0x3FF8);
    r.ramin_w(kRamhtBase + 0x3FF8, 0x7FF);
    r.ramin_w(kRamhtBase + 0x3FFC, 0x80010000 | 0x222);
    RAMHTEntry e = ramht_lookup(r.d, 0x7FF);
    EXPECT_TRUE(e.valid);
    EXPECT_EQ(e.instance, 0x2220u);
}

TEST(DmaObject, LoadAndMapStayInsideGuestRam)
{
    Rig r;
    // The low 12 bits are the class, bits 16 and 17 the target, and the top 12 bits the byte
    // offset within the page. The third word gives the page, so the address is 0xF7654000 + 0xABC.
    r.ramin_w(0x3000, 0xABC23002);
    r.ramin_w(0x3004, 0x1FFF);
    r.ramin_w(0x3008, 0xF7654003);
    DMAObject o = nv_dma_load(r.d, 0x3000);
    EXPECT_EQ(o.dma_class, 0x002u);
    EXPECT_EQ(o.dma_target, 2u);
    EXPECT_EQ(o.address, 0xF7654ABCu);
    EXPECT_EQ(o.limit, 0x1FFFu);
    hwaddr len;
    uint8_t* p = (uint8_t*)nv_dma_map(r.d, 0x3000, &len);
    EXPECT_EQ(p - r.vram.ptr, 0x07654ABC) << "the page bits are cut to the 128 MiB window";
    EXPECT_EQ(len, 0x1FFFu);
    // The mapped pointer may lie outside RAM, as it does here at about 118 MiB, so callers must
    // ask for the bytes left before they read through it.
    EXPECT_EQ(nv2a_vram_bytes_from(r.d, p), 0u) << "beyond this 16 MiB RAM";
    // Objects that do not lie inside instance memory read as zeros.
    o = nv_dma_load(r.d, 0xFFFFC);
    // The limit is the object's second word, at 0xFFFFC + 4 = 0x100000, the first address past
    // instance memory.
    EXPECT_EQ(o.limit, 0u);
    EXPECT_EQ(nv2a_ramin_word(r.d, 0x100000), 0u);
    // Adding the word size to this address wraps around to a small number, which a plain
    // end-of-word comparison would let through.
    EXPECT_EQ(nv2a_ramin_word(r.d, ~(hwaddr)0), 0u);
}

TEST(Pusher, PushBufferBeyondGuestRamSuspendsWithoutReading)
{
    Rig r;
    // The object's address lies past the end of this device's RAM, its limit
    // at 4 GiB: nothing may be read.
    r.set_dma(kPushDma, 0x07FFF000, 0xFFFFFFFF);
    r.run(0x100);
    // The limit cannot stop this fetch, since get 0 is far below 4 GiB; the error comes from the
    // size of RAM and has the same code as a limit error.
    EXPECT_EQ(r.error(), 6u);
    EXPECT_TRUE(r.suspended());
    EXPECT_EQ(r.get(), 0u);
}

TEST(Pusher, ReadsStopAtTheEndOfGuestRamWhateverTheLimit)
{
    Rig r(1u << 20);
    // 0xFF000 leaves the last 4 KiB of a 1 MiB RAM, that is 1024 words.
    r.set_dma(kPushDma, 0xFF000, 0xFFFFFFFF);
    // A burst running up to the last word of RAM and a count that goes on.
    uint32_t* ram = (uint32_t*)(r.vram.ptr + 0xFF000);
    ram[0] = inc_hdr(0, 0, 1);
    ram[1] = kKelvinHandle;
    // The count asks for 2047 words but only 1021 follow before RAM ends. As the burst is
    // non-increasing, the register keeps the last word taken, which shows how far the fetcher got.
    ram[2] = noninc_hdr(0, 0x1D90, 2047);
    for (int i = 3; i < 1024; i++) ram[i] = 0x1000 + i;
    r.run(0xFFFFFF00);
    EXPECT_EQ(r.error(), 6u);
    EXPECT_TRUE(r.suspended());
    EXPECT_EQ(r.get(), 0x1000u) << "every word inside RAM was taken";
    EXPECT_EQ(r.gr(NV_PGRAPH_COLORCLEARVALUE), 0x1000u + 1023);
}

TEST(Pusher, RunawayJumpLoopLetsOtherThreadsIn)
{
    Rig r;
    r.at(0x40, {jump_cmd(0x40)});
    r.fifo(NV_PFIFO_CACHE1_DMA_GET) = 0x40;
    r.fifo(NV_PFIFO_CACHE1_DMA_PUT) = 0x80;
    // A jump onto itself never reaches put; the pass must still let the title
    // in to switch the fetcher off.
    std::thread title([&] {
        // The shadow becomes 0x44, the address after the jump, once the loop has gone round.
        // Waiting for it makes sure that the switch-off comes while the pass is running.
        volatile uint32_t* shadow = &r.fifo(NV_PFIFO_CACHE1_DMA_GET_JMP_SHADOW);
        while (*shadow != 0x44) std::this_thread::yield();
        os_mutex_lock(&r.d->pfifo.lock);
        r.fifo(NV_PFIFO_CACHE1_DMA_PUSH) = 0;
        os_mutex_unlock(&r.d->pfifo.lock);
    });
    // The pass returns only if it lets go of pfifo.lock now and then and looks at the push
    // register again. If it held the lock throughout, the test would hang here.
    r.pass();
    title.join();
    EXPECT_EQ(r.get(), 0x40u);
    EXPECT_EQ(r.error(), 0u);
}

// Title accesses while a batch runs, staged from a WAIT_FOR_IDLE's renderer
// call on the fetching thread (the batch holds the PGRAPH lock, not pfifo.lock).
std::function<void(NV2AState*)> g_in_batch;
// Passes the renderer's call on to g_in_batch, which can hold a lambda with captures.
void in_batch_hook(NV2AState* d) { g_in_batch(d); }
// Installs a function to run at each recorded surface update for as long as the object lives.
// There is one global slot, so two must not overlap: the second would replace the first, and its
// end would remove the hook for both. Declare it after what its lambda captures, so that the hook
// goes first.
struct InBatch {
    explicit InBatch(std::function<void(NV2AState*)> f)
    {
        g_in_batch = std::move(f);
        g_rec_surface_update_hook = in_batch_hook;
    }
    ~InBatch() { g_rec_surface_update_hook = nullptr; }
};

TEST(Pusher, TitleWritesToTheFetchersRegistersDuringABatchTakeEffect)
{
    struct {
        const char* what;
        uint32_t reg, value;
    } rows[] = {
        {"state", NV_PFIFO_CACHE1_DMA_STATE, 0x1D90},
        {"subroutine", NV_PFIFO_CACHE1_DMA_SUBROUTINE, 0x205},
        {"jump shadow", NV_PFIFO_CACHE1_DMA_GET_JMP_SHADOW, 0x123C},
        {"command shadow", NV_PFIFO_CACHE1_DMA_RSVD_SHADOW, 0xABCD},
        {"data shadow", NV_PFIFO_CACHE1_DMA_DATA_SHADOW, 0xDCBA},
        {"data count", NV_PFIFO_CACHE1_DMA_DCOUNT, 77},
        {"engine", NV_PFIFO_CACHE1_ENGINE, 0x5},
    };
    for (const auto& row : rows) {
        Rig r;
        uint32_t p = r.bind_words(0, kKelvinHandle, 0);
        r.at(p, {inc_hdr(0, 0x110, 1), 0});
        // The write comes from inside the method, in the middle of the batch. If the batch put its
        // own copies of these registers back at its end, the title's value would be lost.
        InBatch during([&](NV2AState* d) { pfifo_write(d, row.reg, row.value, 4); });
        r.run(p + 8);
        EXPECT_EQ(r.fifo(row.reg), row.value) << row.what;
    }

    // A new get: the fetcher goes on from there, not from where the batch was.
    Rig r;
    uint32_t p = r.bind_words(0, kKelvinHandle, 0);
    // Both ways end at 0x808: the old stream jumps there and the title's stream runs up to it. The
    // final get therefore cannot tell them apart, and only the clear with 0x600D shows which one
    // was followed.
    r.at(p, {inc_hdr(0, 0x110, 1), 0, inc_hdr(0, 0x1D90, 1), 0x1, jump_cmd(0x808)});
    r.at(0x800, {inc_hdr(0, 0x1D94, 1), 0x600D});
    // Moves get once only; a later surface update would otherwise send the fetcher back to 0x800
    // again.
    bool once = false;
    InBatch during([&](NV2AState* d) {
        if (!once) user_write(d, 0x44, 0x800, 4);
        once = true;
    });
    r.run(0x808);
    r.pass();  // the title's write kicks the fetcher again
    EXPECT_EQ(r.get(), 0x808u);
    ASSERT_FALSE(rec_ops().empty());
    EXPECT_EQ(rec_ops().back(), "clear_surface 0000600d") << "fetched from the title's get";
}

// A PGRAPH register write (the vblank routine's flip-index advance) gets the
// PGRAPH lock at the batch's next step, not at its end.
TEST(Pusher, PgraphRegisterWriteDuringABatchGetsInAtTheNextMethod)
{
    Rig r;
    uint32_t p = r.bind_words(0, kKelvinHandle, 0);
    std::vector<uint32_t> words;
    for (int i = 0; i < 100; i++) words.insert(words.end(), {inc_hdr(0, 0x110, 1), 0});
    r.at(p, words);
    r.gr(NV_PGRAPH_SURFACE) = 2u << 28;  // modulo 2
    std::thread writer;
    // done_at stays -1 if no method sees the write, which the lower bound below catches.
    int methods = 0, done_at = -1;
    InBatch during([&](NV2AState* d) {
        // The first method starts the writer and stays until it is queued. The batch holds the
        // PGRAPH lock meanwhile, so the write can be seen from method 1 on at the earliest.
        if (methods == 0) {
            writer = std::thread([d] { pgraph_write(d, NV_PGRAPH_INCREMENT, 2, 4); });
            // Until the writer waits for the lock (a loaded host may start it late).
            for (int ms = 0; d->pfifo.batch_yield.load() < 0x10000 && ms < 5000; ms++)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (done_at < 0 && ((d->pgraph.regs_[NV_PGRAPH_SURFACE] >> 24) & 7) == 1) {
            done_at = methods;  // the write is in: this method runs after it
        }
        methods++;
    });
    r.run(p + 800);
    writer.join();
    EXPECT_EQ(methods, 100);
    EXPECT_GE(done_at, 1);
    // The bound leaves a few methods for the lock to change hands, yet is far from the 100 of the
    // whole run.
    EXPECT_LE(done_at, 12) << "waited out the batch";
}

// Slow methods (renderer work) end a batch after about a millisecond, so get
// is published while the push buffer is still being worked through.
TEST(Pusher, BatchOfSlowMethodsPublishesGetAsItGoes)
{
    Rig r;
    uint32_t p = r.bind_words(0, kKelvinHandle, 0);
    std::vector<uint32_t> words;
    for (int i = 0; i < 10; i++) words.insert(words.end(), {inc_hdr(0, 0x110, 1), 0});
    r.at(p, words);
    std::vector<uint32_t> published;
    InBatch during([&](NV2AState*) {
        published.push_back(r.get());
        // Twice the batch's time of about a millisecond, so ten such methods cannot fit into one
        // batch.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    r.run(p + 80);
    ASSERT_EQ(published.size(), 10u);
    // If get were stored only at the end, all ten calls would read its value from before the run.
    EXPECT_GT(published[9], p) << "get stood still for the whole batch";
}

TEST(Pusher, GarbageNeverFaultsAndEndsSuspendedOrWaiting)
{
    // A fixed seed, so the generator gives the same numbers on every run.
    std::mt19937 rng(20240611);
    int suspended = 0;
    for (int round = 0; round < 100; round++) {
        Rig r(4u << 20);
        // Limits past RAM, addresses anywhere in the window.
        uint32_t address = rng() & 0x07FFF000;
        // Every third round starts inside the 4 MiB of RAM, so that garbage is really decoded;
        // most other addresses in the window lie past its end and suspend at the first fetch.
        if (round % 3 == 0) address = rng() & 0x003FF000;
        r.set_dma(kPushDma, address, round % 2 ? 0xFFFFFFFF : rng());
        uint32_t* ram = (uint32_t*)r.vram.ptr;
        // Random words with gaps of up to seven words between them.
        for (size_t i = 0; i < r.vram.size / 4; i += 1 + (rng() & 7)) ram[i] = rng();
        // Now and then a believable header, a wild jump, a call or a bind.
        for (int i = 0; i < 4096; i++) {
            size_t at = rng() % (r.vram.size / 4);
            switch (rng() & 3) {
            case 0:
                ram[at] = jump_cmd(rng() & ~3u);
                break;
            case 1:
                ram[at] = inc_hdr(rng() & 7, rng() & 0x1FFC, rng() & 0x7FF);
                break;
            case 2:
                ram[at] = call_cmd(rng() & 0x3FFFFC);
                break;
            default:
                // Method 0 is a bind, and its handle is whatever the next word happens to hold.
                ram[at] = inc_hdr(rng() & 7, 0, 1);
                break;
            }
        }
        r.fifo(NV_PFIFO_CACHE1_DMA_GET) = rng() & 0x3FFFFC;
        r.fifo(NV_PFIFO_CACHE1_DMA_PUT) = rng() & ~3u;
        // A suspended fetcher would not move again, so the round ends there; eight passes bound
        // the rounds that keep running or waiting.
        for (int pass = 0; pass < 8 && !r.suspended(); pass++) {
            // PGRAPH's waits (a notification, a flip, a switch) are let go at once.
            r.pg().waiting_for_nop = r.pg().waiting_for_flip = r.pg().waiting_for_context_switch = false;
            r.pass();
        }
        // The two must agree: no suspension without an error code, and no error that leaves the
        // fetcher running.
        EXPECT_EQ(r.suspended(), r.error() != 0) << "round " << round;
        suspended += r.suspended();
    }
    // Shows that the garbage did reach the error paths; otherwise the check above could pass with
    // no error ever raised.
    EXPECT_GT(suspended, 0);
}

}  // namespace
