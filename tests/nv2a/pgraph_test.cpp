// PGRAPH: dispatch by class, the Kelvin table and its stored default, draw
// merging, the synchronisation methods and registers, the context switch,
// semaphores, renderer selection and the display hand-off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "gpu_fixture.h"
#include "log_capture.h"
#include "nv2a/pgraph/profile.h"

using namespace gpu;

namespace {

// Register writes come in under the big lock, as the register dispatch does.
struct Bql {
    Bql() { nv2a_bql_lock(); }
    ~Bql() { nv2a_bql_unlock(); }
};

// Hands pgraph_method a burst of p followed by more, holding the PGRAPH lock around the call. The
// result is the number of parameter words it consumed, so 1 means that the words in more were left
// for later. With inc false the burst is a non-increasing one, where each word goes to the same
// method.
int method(Rig& r, unsigned subch, unsigned m, uint32_t p, std::vector<uint32_t> more = {}, bool inc = true)
{
    std::vector<uint32_t> words = {p};
    words.insert(words.end(), more.begin(), more.end());
    os_mutex_lock(&r.pg().lock);
    int n = pgraph_method(r.d, subch, m, p, words.data(), words.size(), words.size(), inc);
    os_mutex_unlock(&r.pg().lock);
    return n;
}

// Method 0 binds the object at this instance address to the subchannel. A failed ASSERT_EQ leaves
// only this helper, not the test that called it.
void bind(Rig& r, unsigned subch, hwaddr instance) { ASSERT_EQ(method(r, subch, 0, (uint32_t)instance), 1); }

TEST(Dispatch, BindFillsTheSubchannelsContextAndEveryMethodLoadsIt)
{
    Rig r;
    r.ramin_w(kKelvinObject + 4, 0x11111111);
    r.ramin_w(kKelvinObject + 8, 0x22222222);
    r.ramin_w(kKelvinObject + 12, 0x33333333);
    pgraph_clear_dirty_reg_map(&r.pg());
    bind(r, 6, kKelvinObject);
    // A second bind on another subchannel replaces the current context, so the later method on
    // subchannel 6 has to reload its own from the caches.
    bind(r, 2, kBetaObject);
    const uint32_t caches[5] = {NV_PGRAPH_CTX_CACHE1, NV_PGRAPH_CTX_CACHE2, NV_PGRAPH_CTX_CACHE3,
                                NV_PGRAPH_CTX_CACHE4, NV_PGRAPH_CTX_CACHE5};
    const uint32_t want[5] = {0x97, 0x11111111, 0x22222222, 0x33333333, (uint32_t)kKelvinObject};
    for (int i = 0; i < 5; i++) {
        // Each cache register has one word per subchannel, so subchannel 6 is found at 6 * 4 = 24
        // bytes. The first cache holds the class, the next three the object's words at 4, 8 and
        // 12, and the fifth the instance address.
        EXPECT_EQ(r.gr(caches[i] + 24), want[i]) << i;
        EXPECT_TRUE(pgraph_is_reg_dirty(&r.pg(), caches[i] + 24)) << i;
    }
    EXPECT_EQ(r.gr(NV_PGRAPH_CTX_SWITCH1) & 0xFF, 0x12u) << "the last method's subchannel";
    method(r, 6, 0x1D90, 5);
    for (int i = 0; i < 5; i++) EXPECT_EQ(r.gr(NV_PGRAPH_CTX_SWITCH1 + 4 * i), want[i]) << i;
    EXPECT_EQ(r.gr(NV_PGRAPH_COLORCLEARVALUE), 5u);
}

TEST(Dispatch, InlineClasses)
{
    Rig r;
    bind(r, 0, kBetaObject);
    EXPECT_EQ(r.pg().beta.object_instance, kBetaObject);
    // A set sign bit gives 0, and the low 23 bits are dropped: 0x3FFFFFFF keeps only 0x3F800000,
    // while 0x007FFFFF has nothing left.
    struct {
        uint32_t p, beta;
    } betas[] = {{0x80000001, 0}, {0x3F800000, 0x3F800000}, {0x3FFFFFFF, 0x3F800000}, {0x007FFFFF, 0}};
    for (auto b : betas) {
        EXPECT_EQ(method(r, 0, 0x300, b.p), 1);
        EXPECT_EQ(r.pg().beta.beta, b.beta) << std::hex << b.p;
    }

    r.object(0x12050, 0x44);
    bind(r, 1, 0x12050);
    method(r, 1, 0x310, 0xABCD);
    EXPECT_EQ(r.gr(NV_PGRAPH_PATTERN_SHAPE), 0xABCDu);

    bind(r, 2, kSurfaces2DObject);
    ContextSurfaces2DState& s = r.pg().context_surfaces_2d;
    method(r, 2, 0x184, 0x1111);
    method(r, 2, 0x188, 0x2222);
    method(r, 2, 0x300, 0xA);
    // Both pitches share one word, the source in the low half (0x500) and the destination in the
    // high half (0xA00). The two offsets below keep 27 bits, so 0xF8001234 becomes 0x1234.
    method(r, 2, 0x304, 0x0A000500);
    method(r, 2, 0x308, 0xF8001234);
    method(r, 2, 0x30C, 0xFFFFFFFF);
    EXPECT_EQ(s.object_instance, kSurfaces2DObject);
    EXPECT_EQ(s.dma_image_source, 0x1111u);
    EXPECT_EQ(s.dma_image_dest, 0x2222u);
    EXPECT_EQ(s.color_format, 0xAu);
    EXPECT_EQ(s.source_pitch, 0x500u);
    EXPECT_EQ(s.dest_pitch, 0xA00u);
    EXPECT_EQ(s.source_offset, 0x00001234u);
    EXPECT_EQ(s.dest_offset, 0x07FFFFFFu);

    bind(r, 3, kBlitObject);
    rec_clear();
    method(r, 3, 0x19C, (uint32_t)kSurfaces2DObject);
    method(r, 3, 0x2FC, 3);
    // Points and sizes are packed with y or height in the high half: 0x00200010 is x 16, y 32. The
    // size word is the one that starts the blit, so the surfaces, operation and both points must
    // be set before it.
    method(r, 3, 0x300, 0x00200010);
    method(r, 3, 0x304, 0x00400030);
    method(r, 3, 0x308, 0x00050000);  // width 0: stored, no blit
    EXPECT_EQ(r.pg().image_blit.width, 0u);
    EXPECT_EQ(r.pg().image_blit.height, 5u);
    EXPECT_TRUE(rec_ops().empty());
    method(r, 3, 0x308, 0x00050008);
    ASSERT_EQ(rec_ops().size(), 1u);
    EXPECT_EQ(rec_ops()[0], "image_blit op 3 surfaces 12020 in 16,32 out 48,64 size 8x5");
}

TEST(Dispatch, UnknownClassesMethodsAndEmptyKelvinSlotsAreTracedAndConsumed)
{
    Rig r;
    r.object(0x12060, 0x55);
    bind(r, 4, 0x12060);
    bind(r, 5, kKelvinObject);
    // Three words are offered but one is consumed. An unknown method must still report progress,
    // or the fetcher would stay on the same word.
    EXPECT_EQ(method(r, 4, 0x300, 1, {2, 3}), 1);
    EXPECT_EQ(method(r, 5, 0x104, 7, {2, 3}), 1) << "0x104 is no Kelvin method";
    bind(r, 2, kBetaObject);
    EXPECT_EQ(method(r, 2, 0x304, 9), 1);
    // Their log lines are checked in a process of their own (UnhandledTrace):
    // the limit is process-wide.
}

TEST(KelvinTable, NamesBasesAndHandlers)
{
    // The method column is the address looked up, and base is the first address of the array it
    // belongs to. The difference gives the position inside the array: 0x4C4 - 0x480 = 0x44 bytes,
    // which is word 17 of the model-view matrices. Methods that stand alone have themselves as
    // base.
    struct {
        unsigned method;
        uint32_t base;
        const char* name;
    } rows[] = {
        {0x000, 0x000, "NV097_SET_OBJECT"},
        {0x130, 0x130, "NV097_FLIP_STALL"},
        {0x4C4, 0x480, "NV097_SET_MODEL_VIEW_MATRIX"},
        {0x8D0, 0x840, "NV097_SET_TEXGEN_PLANE_S"},
        {0x3D4, 0x3C4, "NV097_SET_TEXGEN_T"},
        {0x10F4, 0x1000, "NV097_SET_LIGHT_AMBIENT_COLOR"},
        {0x1B68, 0x1B28, "NV097_SET_TEXTURE_SET_BUMP_ENV_MAT"},
        {0x1B44, 0x1B04, "NV097_SET_TEXTURE_FORMAT"},
        {0x1630, 0x1630, "NV097_SET_TEXCOORD3_4S"},
        {0x1AFC, 0x1A00, "NV097_SET_VERTEX_DATA4F_M"},
        {0x1D70, 0x1D70, "NV097_BACK_END_WRITE_SEMAPHORE_RELEASE"},
    };
    for (const auto& row : rows) {
        const KelvinMethodInfo& e = pgraph_kelvin_methods[row.method >> 2];
        ASSERT_NE(e.handler, nullptr) << std::hex << row.method;
        EXPECT_EQ(e.base, row.base) << std::hex << row.method;
        EXPECT_STREQ(e.name, row.name);
    }
    for (unsigned empty : {0x104u, 0x18Cu, 0x1400u, 0x1D74u, 0x1FFCu})
        EXPECT_EQ(pgraph_kelvin_methods[empty >> 2].handler, nullptr) << std::hex << empty;
}

TEST(KelvinTable, BulkHandlersTakeTheRestOfTheirArrayInAnIncreasingBurst)
{
    Rig r;
    bind(r, 0, kKelvinObject);
    std::vector<uint32_t> more;
    // With the first parameter this makes 70 words, more than any array below can take, so the
    // returned counts come from the array's end and not from the burst's.
    for (uint32_t i = 1; i < 70; i++) more.push_back(0x700 + i);
    EXPECT_EQ(method(r, 0, 0x480, 0x700, more), 64) << "to the end of the model-view matrices";
    // The four matrices fill 64 words, so the last one taken is word 63, with value 0x73F. It
    // lands in the last component of constant 35.
    EXPECT_EQ(r.pg().vsh_constants[35][3], 0x700u + 63) << "matrix 3, row 3, column 3";
    EXPECT_EQ(r.pg().vsh_constants[12][0], 0u) << "the inverse matrices are another array";
    // The model-view array ends at 0x480 + 64 * 4 = 0x580. From 0x570 only 16 bytes remain, which
    // is 4 words.
    EXPECT_EQ(method(r, 0, 0x570, 0x800, more), 4);
    EXPECT_EQ(method(r, 0, 0x680, 0x900, more), 16) << "composite, not on into the texture matrices";
    EXPECT_EQ(method(r, 0, 0x1B68, 0x900, more), 1) << "texture-stage methods take one word";
    EXPECT_EQ(method(r, 0, 0x1D90, 0xA00, more), 1);
    EXPECT_EQ(method(r, 0, 0x480, 0xB00, more, false), 1) << "non-increasing: one word per call";
    pgraph_set_bulk_methods(false);
    EXPECT_EQ(method(r, 0, 0x480, 0xC00, more), 1) << "bulk methods off";
    // The switch is process-wide, so it is turned on again for the tests that follow.
    pgraph_set_bulk_methods(true);
}

TEST(DrawMerging, EndBeginOfTheSamePrimitiveKeepsTheDrawOpen)
{
    // A merge needs six words behind the DRAW_ARRAYS parameter: an END header with 0, a BEGIN
    // header with the open primitive, and a DRAW_ARRAYS header with its parameter. BEGIN and END
    // are the same method, 0x17FC, where parameter 0 ends the draw.
    const uint32_t end_hdr = inc_hdr(0, 0x17FC, 1), draw_hdr = inc_hdr(0, 0x1810, 1);
    struct Case {
        const char* what;
        std::vector<uint32_t> after;  // the words behind the DRAW_ARRAYS parameter
        uint32_t elements, ranges;
        // A merge reports 5 words: the method's own parameter plus the four words of the END and
        // BEGIN. The following DRAW_ARRAYS header is not counted, so the fetcher reads it as an
        // ordinary command. Without a merge the result is 1.
        int consumed;
    };
    const Case cases[] = {
        {"merges", {end_hdr, 0, end_hdr, 5, draw_hdr, 0x0200000E}, 0, 0, 5},
        {"only six words up to put", {end_hdr, 0, end_hdr, 5, draw_hdr}, 0, 0, 1},
        {"end is not 0", {end_hdr, 1, end_hdr, 5, draw_hdr, 0}, 0, 0, 1},
        {"another primitive", {end_hdr, 0, end_hdr, 6, draw_hdr, 0}, 0, 0, 1},
        {"then not DRAW_ARRAYS", {end_hdr, 0, end_hdr, 5, inc_hdr(0, 0x1808, 1), 0}, 0, 0, 1},
        {"indices collected", {end_hdr, 0, end_hdr, 5, draw_hdr, 0}, 1, 0, 1},
        // Counted after the DRAW_ARRAYS added its own range.
        {"1,248 ranges", {end_hdr, 0, end_hdr, 5, draw_hdr, 0}, 0, 1247, 5},
        {"1,249 ranges", {end_hdr, 0, end_hdr, 5, draw_hdr, 0}, 0, 1248, 1},
        {"headers on another subchannel",
         {inc_hdr(3, 0x17FC, 1), 0, inc_hdr(3, 0x17FC, 1), 5, inc_hdr(3, 0x1810, 1), 0},
         0,
         0,
         5},
        {"end header of another method", {inc_hdr(0, 0x17F8, 1), 0, end_hdr, 5, draw_hdr, 0}, 0, 0, 1},
    };
    for (const Case& c : cases) {
        Rig r;
        bind(r, 0, kKelvinObject);
        r.pg().primitive_mode = 5;
        r.pg().inline_elements_length = c.elements;
        // The method appends its own range before it checks the limit. Starting from 1,247 it sees
        // 1,248 and still merges; starting from 1,248 it sees 1,249 and lets the draw end.
        r.pg().draw_arrays_length = c.ranges;
        r.pg().draw_arrays_prevent_connect = false;
        EXPECT_EQ(method(r, 0, 0x1810, 0x0300000A, c.after), c.consumed) << c.what;
        // The flag goes with the merge: it tells the next DRAW_ARRAYS to start a range of its own,
        // because the swallowed END and BEGIN separated the two.
        EXPECT_EQ(r.pg().draw_arrays_prevent_connect, c.consumed == 5) << c.what;
    }
}

TEST(DrawMerging, ThroughTheFetcherTheNextDrawArraysIsTheNextCommand)
{
    Rig r;
    uint32_t p = r.bind_words(0, kKelvinHandle, 0);
    // The parameters pack the vertex count less one in the top byte and the start below it.
    // 0x0300000A is 4 vertices from 10, and 0x0200000E is 3 from 14. The second range begins
    // exactly where the first stops, so only the prevent-connect flag keeps them from being joined
    // into one range.
    r.at(p, {inc_hdr(0, 0x17FC, 1), 5, inc_hdr(0, 0x1810, 1), 0x0300000A, inc_hdr(0, 0x17FC, 1), 0,
             inc_hdr(0, 0x17FC, 1), 5, inc_hdr(0, 0x1810, 1), 0x0200000E});
    rec_clear();
    r.run(p + 40);
    EXPECT_EQ(r.get(), p + 40);
    EXPECT_EQ(r.error(), 0u);
    EXPECT_EQ(rec_ops(), std::vector<std::string>{"draw_begin prim 5"}) << "the end and begin never ran";
    ASSERT_EQ(r.pg().draw_arrays_length, 2u) << "two ranges of one draw, not joined";
    EXPECT_EQ(r.pg().draw_arrays_start[1], 14);
    EXPECT_EQ(r.pg().draw_arrays_count[1], 3);
}

bool g_known_token_seen;
bool consume_token(uint32_t token)
{
    g_known_token_seen = true;
    // True means that the token has been dealt with, and then no error interrupt is raised.
    // 0xD8000005 is turned down here, so it raises like an ordinary parameter although its top
    // byte matches.
    return token == 0xD8000001;
}

TEST(Notification, NoOperationRaisesForEveryNonzeroParameterButKnownTokens)
{
    pgraph_set_packet_consumer(consume_token);
    struct {
        uint32_t p;
        bool raised;
    } cases[] = {{0, false}, {0x1234, true}, {0xD8000001, false}, {0xD8000005, true}, {0xD7000001, true}};
    for (auto c : cases) {
        Rig r;
        // Puts 3 in the channel field of the user register, so the trapped address can be seen to
        // carry it. That address packs the channel from bit 20, the subchannel from bit 16 and the
        // method in the low bits.
        r.gr(NV_PGRAPH_CTX_USER) = 3u << 24;
        bind(r, 2, kKelvinObject);
        EXPECT_EQ(method(r, 2, 0x100, c.p), 1);
        EXPECT_EQ(r.pg().waiting_for_nop, c.raised) << std::hex << c.p;
        EXPECT_EQ((r.pg().pending_interrupts & kPgraphIntrError) != 0, c.raised) << std::hex << c.p;
        if (!c.raised) continue;
        EXPECT_EQ(r.gr(NV_PGRAPH_TRAPPED_ADDR), (3u << 20) | (2u << 16) | 0x100);
        EXPECT_EQ(r.gr(NV_PGRAPH_TRAPPED_DATA), c.p);
        EXPECT_EQ(r.gr(NV_PGRAPH_NSOURCE), 1u);
    }
    // The consumer is process-wide. Left in place, it would also be asked about the tokens of
    // later tests.
    pgraph_set_packet_consumer(nullptr);
}

TEST(Notification, AcknowledgingEndsTheWaitAndKicksTheFetcher)
{
    Rig r;
    bind(r, 0, kKelvinObject);
    method(r, 0, 0x100, 0x55);
    // Sets up a second pending interrupt beside the error one, to show that each acknowledgement
    // ends only the wait belonging to the bit it writes.
    r.pg().pending_interrupts |= kPgraphIntrContextSwitch;
    r.pg().waiting_for_context_switch = true;
    Bql bql;
    r.d->pfifo.fifo_kick = false;
    // Writing a one clears that pending bit. The kick makes the fetcher look again at whatever it
    // was waiting for, so it has to follow an acknowledgement even while another wait is still on.
    pgraph_write(r.d, NV_PGRAPH_INTR, kPgraphIntrContextSwitch, 4);
    EXPECT_TRUE(r.pg().waiting_for_nop) << "bit 20 still pending";
    EXPECT_FALSE(r.pg().waiting_for_context_switch);
    EXPECT_TRUE(r.d->pfifo.fifo_kick);
    pgraph_write(r.d, NV_PGRAPH_INTR, kPgraphIntrError, 4);
    EXPECT_FALSE(r.pg().waiting_for_nop);
    EXPECT_EQ(r.pg().pending_interrupts, 0u);
    EXPECT_EQ(pgraph_read(r.d, NV_PGRAPH_INTR, 4), 0u);
    pgraph_write(r.d, NV_PGRAPH_INTR_EN, 0x00101000, 4);
    EXPECT_EQ(pgraph_read(r.d, NV_PGRAPH_INTR_EN, 4), 0x00101000u);
}

TEST(Flip, IndexMethodsAndTheIncrementRegister)
{
    Rig r;
    bind(r, 0, kKelvinObject);
    auto field = [&](unsigned shift) { return pgraph_surface_field(r.gr(NV_PGRAPH_SURFACE), shift); };
    pgraph_clear_dirty_reg_map(&r.pg());
    // 0x128 sets the modulo, 0x120 the read index and 0x124 the write index, all in fields of one
    // surface register. 0xA is cut to 3 bits and becomes 2. 0x12C then advances the write index.
    method(r, 0, 0x128, 3);
    method(r, 0, 0x120, 0xA);  // only 3 bits
    method(r, 0, 0x124, 2);
    EXPECT_EQ(r.gr(NV_PGRAPH_SURFACE), (3u << 28) | (2u << 24) | (2u << 20));
    EXPECT_TRUE(pgraph_is_reg_dirty(&r.pg(), NV_PGRAPH_SURFACE));
    int frames = r.pg().frame_time;
    method(r, 0, 0x12C, 0);
    EXPECT_EQ(field(kPgraphSurfaceWriteShift), 0u) << "(2 + 1) mod 3";
    EXPECT_EQ(r.pg().frame_time, frames + 1);

    Bql bql;
    uint32_t gen = g_nv2a_display_gen.load();
    r.d->pfifo.fifo_kick = false;
    // Only bit 1 advances the read index, here from 2 to (2 + 1) mod 3 = 0. The same write kicks
    // the fetcher, which may be held by a flip stall, and raises the display generation so that
    // the window loop asks for a new picture.
    pgraph_write(r.d, NV_PGRAPH_INCREMENT, 1, 4);
    EXPECT_EQ(field(kPgraphSurfaceReadShift), 2u) << "bit 1 clear: nothing";
    EXPECT_FALSE(r.d->pfifo.fifo_kick);
    EXPECT_EQ(g_nv2a_display_gen.load(), gen);
    pgraph_write(r.d, NV_PGRAPH_INCREMENT, 2, 4);
    EXPECT_EQ(field(kPgraphSurfaceReadShift), 0u);
    EXPECT_TRUE(r.d->pfifo.fifo_kick);
    EXPECT_EQ(g_nv2a_display_gen.load(), gen + 1);

    // Without a modulo the indices stay where they are.
    method(r, 0, 0x128, 0);
    method(r, 0, 0x124, 5);
    method(r, 0, 0x120, 6);
    method(r, 0, 0x12C, 0);
    EXPECT_EQ(field(kPgraphSurfaceWriteShift), 5u);
    pgraph_write(r.d, NV_PGRAPH_INCREMENT, 2, 4);
    EXPECT_EQ(field(kPgraphSurfaceReadShift), 6u);
    EXPECT_EQ(g_nv2a_display_gen.load(), gen + 2) << "still a flip";
}

TEST(Flip, StallHoldsTheFetcherUntilTheReadIndexMoves)
{
    Rig r;
    uint32_t p = r.bind_words(0, kKelvinHandle, 0);
    // Modulo 2, read index 1 and write index 0, then one increment of the write index: (0 + 1) mod
    // 2 = 1. Both indices are now equal, which is the condition that makes the stall at 0x130
    // hold.
    r.at(p, {inc_hdr(0, 0x128, 1), 2, inc_hdr(0, 0x120, 1), 1, inc_hdr(0, 0x124, 1), 0, inc_hdr(0, 0x12C, 1), 0,
             inc_hdr(0, 0x130, 1), 0, inc_hdr(0, 0x1D90, 1), 0x99});
    uint32_t end = p + 48;
    uint32_t closed = g_nv2a_stats.frame_count;
    rec_clear();
    r.run(end);
    // The twelve words end at p + 48. The header of the last method has already been read, and its
    // parameter at end - 4 is what waits.
    EXPECT_EQ(r.get(), end - 4) << "the stall is taken, the next method's word waits";
    EXPECT_TRUE(r.pg().waiting_for_flip);
    EXPECT_EQ(g_nv2a_stats.frame_count, closed + 1);
    std::vector<std::string> want = {"surface_update 0 1 1", "flip_stall surface 21100000"};
    EXPECT_EQ(rec_ops(), want);
    r.pass();
    EXPECT_EQ(r.get(), end - 4) << "read and write index still equal";
    {
        Bql bql;
        // The read index moves to (1 + 1) mod 2 = 0 and no longer equals the write index. The next
        // pass can then end the wait and deliver the parameter that was held back.
        pgraph_write(r.d, NV_PGRAPH_INCREMENT, 2, 4);
    }
    r.pass();
    EXPECT_EQ(r.get(), end);
    EXPECT_FALSE(r.pg().waiting_for_flip);
    EXPECT_EQ(r.gr(NV_PGRAPH_COLORCLEARVALUE), 0x99u);
}

TEST(ContextSwitch, BindOnAnUnloadedChannelWaitsForTheTitle)
{
    Rig r;
    // Clears the channel-valid bit, so PGRAPH has no context loaded and the first bind must ask
    // the title for one.
    r.gr(NV_PGRAPH_CTX_CONTROL) = 0;
    uint32_t p = r.bind_words(0, kKelvinHandle, 0);
    r.at(p, {inc_hdr(0, 0x1D90, 1), 0x31});
    r.run(p + 8);
    // The header at 0 has been read, but its parameter at 4 is not consumed. The bind can
    // therefore run from the start once the context is there, and until then the context cache
    // stays empty.
    EXPECT_EQ(r.get(), 4u) << "the bind word is left for later";
    EXPECT_TRUE(r.pg().waiting_for_context_switch);
    EXPECT_TRUE(r.pg().pending_interrupts & kPgraphIntrContextSwitch);
    EXPECT_EQ(r.gr(NV_PGRAPH_CTX_CACHE5), 0u);
    r.pass();
    EXPECT_EQ(r.get(), 4u);

    // The title's interrupt routine loads channel 0's context and acknowledges.
    r.ramin_w(0x5000, 0x00000000);
    Bql bql;
    pgraph_write(r.d, NV_PGRAPH_CTX_CONTROL, kPgraphCtxControlChidValid, 4);
    // A value that differs from the stored 0, so the check below can tell a real load from an
    // untouched register.
    pgraph_write(r.d, NV_PGRAPH_CTX_USER, 7u << 24, 4);
    // The pointer counts in units of 16 bytes: 0x500 stands for instance address 0x5000, where the
    // context's first word was stored above. It must be set before the trigger, which performs the
    // load.
    pgraph_write(r.d, NV_PGRAPH_CHANNEL_CTX_POINTER, 0x500, 4);
    pgraph_write(r.d, NV_PGRAPH_CHANNEL_CTX_TRIGGER, 1, 4);
    EXPECT_EQ(r.gr(NV_PGRAPH_CTX_USER), 0u) << "loaded from instance memory";
    // Comes last because it ends the wait: the next pass runs the held bind against whatever
    // context is loaded at that time.
    pgraph_write(r.d, NV_PGRAPH_INTR, kPgraphIntrContextSwitch, 4);
    EXPECT_FALSE(r.pg().waiting_for_context_switch);
    r.pass();
    EXPECT_EQ(r.get(), p + 8);
    EXPECT_EQ(r.gr(NV_PGRAPH_CTX_CACHE5), kKelvinObject);
    EXPECT_EQ(r.gr(NV_PGRAPH_COLORCLEARVALUE), 0x31u);
}

TEST(Registers, StorageDirtyMapRdiAndFifoAccess)
{
    Rig r;
    Bql bql;
    pgraph_clear_dirty_reg_map(&r.pg());
    // The register already holds 0. Writing an equal value leaves the dirty bit alone, so
    // unchanged state is not taken for new.
    pgraph_write(r.d, 0x1A88, 0, 4);
    EXPECT_FALSE(pgraph_is_reg_dirty(&r.pg(), 0x1A88)) << "unchanged";
    pgraph_write(r.d, 0x1A88, 0x1234, 4);
    EXPECT_TRUE(pgraph_is_reg_dirty(&r.pg(), 0x1A88));
    EXPECT_FALSE(pgraph_is_reg_dirty(&r.pg(), 0x1A8C));
    EXPECT_EQ(pgraph_read(r.d, 0x1A88, 4), 0x1234u);
    pgraph_clear_dirty_reg_map(&r.pg());
    EXPECT_FALSE(pgraph_is_reg_dirty(&r.pg(), 0x1A88));

    r.d->pfifo.fifo_kick = false;
    pgraph_write(r.d, NV_PGRAPH_FIFO, 0, 4);
    EXPECT_TRUE(r.d->pfifo.fifo_kick);
    EXPECT_EQ(pgraph_read(r.d, NV_PGRAPH_FIFO, 4), 0u);

    // RDI: the four words of a constant appear in reverse order, and the
    // address moves on after each access.
    r.pg().vsh_constants[5][0] = 0xA0;
    r.pg().vsh_constants[5][3] = 0xA3;
    // The address counts words: 20 / 4 is constant 5, and position 0 within it reads component 3
    // because the order is reversed. After the read the address is 21, so the write below reaches
    // component 2.
    pgraph_write(r.d, NV_PGRAPH_RDI_INDEX, (0x17u << 16) | (20u << 2), 4);
    EXPECT_EQ(pgraph_read(r.d, NV_PGRAPH_RDI_DATA, 4), 0xA3u);
    EXPECT_EQ((r.gr(NV_PGRAPH_RDI_INDEX) >> 2) & 0x7FF, 21u);
    pgraph_write(r.d, NV_PGRAPH_RDI_DATA, 0xB2, 4);
    EXPECT_EQ(r.pg().vsh_constants[5][2], 0xB2u);
    EXPECT_TRUE(r.pg().vsh_constants_dirty[5]);
    // Word 0x7FF would belong to constant 511, so the read gives 0 and touches no storage. The
    // address field has 11 bits, and the step after 0x7FF returns it to 0.
    pgraph_write(r.d, NV_PGRAPH_RDI_INDEX, (0xCCu << 16) | (0x7FFu << 2), 4);
    EXPECT_EQ(pgraph_read(r.d, NV_PGRAPH_RDI_DATA, 4), 0u) << "beyond the 192 constants";
    EXPECT_EQ((r.gr(NV_PGRAPH_RDI_INDEX) >> 2) & 0x7FF, 0u) << "wraps";
    EXPECT_EQ(r.gr(NV_PGRAPH_CONTROL_3) & kPgraphControl3Shademode, kPgraphControl3Shademode);
}

TEST(Semaphore, ReleaseWritesInsideTheObjectOnly)
{
    Rig r;
    uint32_t p = r.bind_words(0, kKelvinHandle, 0);
    // The object's limit is 0xFFF, the last byte inside it. Four bytes at 0xFFC end exactly there,
    // while four at 0xFFD would reach 0x1000 and are refused as a whole.
    r.at(p, {inc_hdr(0, 0x1A4, 1), kSemaphoreHandle, inc_hdr(0, 0x1D6C, 1), 0xFFC, inc_hdr(0, 0x1D70, 1), 0xCAFE,
             inc_hdr(0, 0x1D6C, 1), 0xFFD, inc_hdr(0, 0x1D70, 1), 0xBAD});
    rec_clear();
    LogCapture log;
    r.run(p + 40);
    EXPECT_EQ(r.get(), p + 40);
    uint32_t v;
    // Read after both releases, so it also shows that the refused one did not overwrite bytes
    // 0xFFD to 0xFFF.
    memcpy(&v, r.vram.ptr + kSemaphoreBase + 0xFFC, 4);
    EXPECT_EQ(v, 0xCAFEu);
    memcpy(&v, r.vram.ptr + kSemaphoreBase + 0x1000, 4);
    EXPECT_EQ(v, 0u) << "past the object's limit: dropped";
    EXPECT_EQ(r.gr(NV_PGRAPH_SEMAPHOREOFFSET), 0xFFDu);
    // The surfaces are updated before the bounds check decides, so the refused release leaves an
    // entry too.
    std::vector<std::string> want(2, "surface_update 0 1 1");
    EXPECT_EQ(rec_ops(), want);
    // The line's limit is process-wide: the garbage push buffers run elsewhere.
    EXPECT_EQ(log.count("nv2a: guest semaphore at offset ffd outside its DMA object \\(limit fff\\)"), 1);
}

// A renderer whose start-up fails.
void failing_init(NV2AState*, Error** errp)
{
    *errp = (Error*)calloc(1, sizeof(Error));
    (*errp)->msg = strdup("no device");
}
const PGRAPHRenderer kFailing = {CONFIG_DISPLAY_RENDERER_OPENGL, "Failing", {nullptr, failing_init}};
// All its callbacks are null, so starting it also shows that context start-up skips a callback
// that a renderer lacks.
const PGRAPHRenderer kWorking = {CONFIG_DISPLAY_RENDERER_OPENGL, "Working", {}};

// Restores the registry and the settings after a selection test.
struct Selection {
    // Member initialisers run before the constructor's body, so the settings are copied before the
    // test changes them.
    nv2a_config saved = g_config;
    Selection() { pgraph_renderer_registry_clear(); }
    ~Selection()
    {
        pgraph_renderer_registry_clear();
        // Other tests draw through the recording renderer and expect to find it registered.
        pgraph_renderer_register(&g_recording_renderer);
        g_config = saved;
    }
};

TEST(RendererSelection, ContextInitFallsBackAndStartsEveryRegisteredRenderer)
{
    {
        Selection s;
        pgraph_renderer_register(&g_recording_renderer);
        g_config.display.renderer = CONFIG_DISPLAY_RENDERER_OPENGL;
        rec_clear();
        // The configured renderer is replaced by one that is registered: OpenGL gives way to the
        // null slot, where the recording renderer sits. In the next block Vulkan gives way to
        // OpenGL.
        nv2a_context_init();
        EXPECT_EQ(g_config.display.renderer, CONFIG_DISPLAY_RENDERER_NULL) << "OpenGL is not there";
        EXPECT_EQ(rec_ops(), std::vector<std::string>{"early_context_init"});
    }
    {
        Selection s;
        pgraph_renderer_register(&kWorking);
        g_config.display.renderer = CONFIG_DISPLAY_RENDERER_VULKAN;
        nv2a_context_init();
        EXPECT_EQ(g_config.display.renderer, CONFIG_DISPLAY_RENDERER_OPENGL);
    }
    {
        Selection s;
        EXPECT_STREQ(pgraph_renderer_for(CONFIG_DISPLAY_RENDERER_NULL)->name, "Null")
            << "an empty registry still answers for the null slot";
        EXPECT_EQ(pgraph_renderer_for(CONFIG_DISPLAY_RENDERER_OPENGL), nullptr);
        EXPECT_EQ(pgraph_renderer_for(7), nullptr);
    }
}

TEST(RendererSelection, StartOnThePfifoThread)
{
    {
        // Declared before the rig and so destroyed after it: the registry and settings are
        // restored only once the device is gone.
        Selection s;
        pgraph_renderer_register(&g_recording_renderer);
        g_config.display.renderer = CONFIG_DISPLAY_RENDERER_NULL;
        Rig r;
        // Cleared so that the pointer checked below can only have been set by pgraph_init_thread.
        r.pg().renderer = nullptr;
        LogCapture log;
        rec_clear();
        pgraph_init_thread(r.d);
        EXPECT_EQ(r.pg().renderer, &g_recording_renderer);
        EXPECT_EQ(log.count("Renderer active: Recording"), 1);
        EXPECT_EQ(rec_ops(), std::vector<std::string>{"init"});
    }
    {
        // OpenGL asked for but missing, not required: the default slot runs.
        Selection s;
        pgraph_renderer_register(&g_recording_renderer);
        g_config.display.renderer = CONFIG_DISPLAY_RENDERER_OPENGL;
        g_config.display.require_renderer = false;
        Rig r;
        pgraph_init_thread(r.d);
        EXPECT_EQ(r.pg().renderer, &g_recording_renderer);
        EXPECT_EQ(g_config.display.renderer, CONFIG_DISPLAY_RENDERER_NULL);
    }
}

TEST(RendererSelectionDeathTest, FailuresEndTheProcessWithCode1)
{
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork. The statement executes only in that child, so the registry and settings changed by
    // start do not reach the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto start = [](bool required) {
        pgraph_renderer_registry_clear();
        pgraph_renderer_register(&kFailing);
        g_config.display.renderer = CONFIG_DISPLAY_RENDERER_OPENGL;
        g_config.display.require_renderer = required;
        Rig r;
        pgraph_init_thread(r.d);
    };
    EXPECT_EXIT(start(true), ::testing::ExitedWithCode(1), "Fatal: explicitly requested renderer failed to initialize");
    // Not required, but the default is the same failing renderer.
    EXPECT_EXIT(start(false), ::testing::ExitedWithCode(1), "Fatal error: cannot initialize renderer");
}

TEST(DisplayHandOff, ReusesTheLastSurfaceWhileTheGenerationStandsForUpTo100ms)
{
    Rig r;  // the last device made is the one the window loop sees
    rec_clear();
    // Makes the generation new, so that the first request has to compose and cannot reuse an
    // earlier test's surface.
    g_nv2a_display_gen.fetch_add(1);
    int a = nv2a_get_framebuffer_surface();
    EXPECT_TRUE(r.pg().framebuffer_in_use);
    nv2a_release_framebuffer_surface();
    EXPECT_FALSE(r.pg().framebuffer_in_use);
    int b = nv2a_get_framebuffer_surface();
    nv2a_release_framebuffer_surface();
    EXPECT_EQ(a, b) << "no new composition";
    g_nv2a_display_gen.fetch_add(1);
    int c = nv2a_get_framebuffer_surface();
    nv2a_release_framebuffer_surface();
    EXPECT_NE(c, b);
    // The generation is unchanged here, so only the age of the surface can force the new
    // composition.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    int e = nv2a_get_framebuffer_surface();
    nv2a_release_framebuffer_surface();
    EXPECT_NE(e, c) << "older than 100 ms";
    std::vector<std::string> ops = rec_ops();
    // Three of the four requests reach the renderer, each with its release, which makes six. The
    // reused one adds only a release, hence seven in all and two releases in a row at 1 and 2.
    ASSERT_EQ(ops.size(), 7u);
    EXPECT_EQ(ops[1], "release_framebuffer_surface");
    EXPECT_EQ(ops[2], "release_framebuffer_surface") << "the reused answer is still released";
}

// Needs XB_NOP_LOG from the start of a process of its own.
TEST(NopLog, AcknowledgementsReportUpTo16ParametersEveryTwoSeconds)
{
    if (!getenv("XB_NOP_LOG")) GTEST_SKIP() << "runs in a process of its own with XB_NOP_LOG";
    Rig r;
    bind(r, 0, kKelvinObject);
    Bql bql;
    // Raises the error interrupt and acknowledges it at once. The report is written during the
    // acknowledgement, so both halves are needed for a parameter to be counted and printed.
    auto notify = [&](uint32_t p) {
        method(r, 0, 0x100, p);
        pgraph_write(r.d, NV_PGRAPH_INTR, kPgraphIntrError, 4);
    };
    LogCapture first;
    // The first acknowledgement has no earlier line to wait for and reports at once. It also
    // starts the two-second interval and empties the table for the values below.
    notify(0x11);
    EXPECT_EQ(first.count(R"(nop methods: 00000011:1/[0-9]+\.[0-9]ms$)"), 1);
    LogCapture later;
    // The values run from 0x100 to 0x110. The first 16 fill the table and 0x110 finds no room; the
    // repeated 0x100 below already has an entry, so its count rises to 2.
    for (uint32_t p = 0x100; p < 0x111; p++) notify(p);  // 17 values
    notify(0x100);
    EXPECT_EQ(later.count("nop methods:"), 0) << "within two seconds of the last line";
    std::this_thread::sleep_for(std::chrono::milliseconds(2050));
    // Brings out the overdue line but is not in it, since the table is still full when it is
    // counted.
    notify(0x999);
    ASSERT_EQ(later.count("nop methods:"), 1);
    std::string line = later.lines().back();
    EXPECT_NE(line.find(" 00000100:2/"), std::string::npos) << line;
    EXPECT_NE(line.find(" 0000010f:1/"), std::string::npos) << line;
    EXPECT_EQ(line.find("00000110"), std::string::npos) << "the 17th is not tracked: " << line;
    EXPECT_EQ(line.find("00000999"), std::string::npos) << line;
}

// Needs a process of its own: the limit counts over the whole process.
TEST(UnhandledTrace, UnknownClassesAndEmptyKelvinSlotsAreLoggedOnlyTheFirst200Times)
{
    if (!getenv("WM_UNHANDLED_LIMIT")) GTEST_SKIP() << "runs in a process of its own";
    LogCapture log;
    Rig r;
    r.object(0x12060, 0x55);
    bind(r, 4, 0x12060);  // the bind is a method of the unknown class too
    bind(r, 5, kKelvinObject);
    method(r, 4, 0x300, 1, {2, 3});
    method(r, 5, 0x104, 7, {2, 3});
    EXPECT_EQ(log.count("nv2a: unhandled method subch 4 class 55 method 0 param 12060$"), 1);
    EXPECT_EQ(log.count("nv2a: unhandled method subch 4 class 55 method 300 param 1$"), 1);
    EXPECT_EQ(log.count("nv2a: unhandled method subch 5 class 97 method 104 param 7$"), 1);
    // Three lines have been logged already: the bind, method 0x300 and method 0x104. That leaves
    // 197 for this loop, i from 0 to 196, and 196 is 0xc4. The next, 0xc5, is dropped.
    for (int i = 0; i < 250; i++) nv2a_trace_unhandled_method(1, 0x97, 0x104, (uint32_t)i);
    EXPECT_EQ(log.count("nv2a: unhandled method"), 200);
    EXPECT_EQ(log.count("subch 1 class 97 method 104 param c4$"), 1) << "the 200th";
    EXPECT_EQ(log.count("subch 1 class 97 method 104 param c5$"), 0) << "the 201st";
}

}  // namespace
