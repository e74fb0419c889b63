// Vertex input and draws: the draw bracket, range joining and the switch
// between ranges and indices, immediate-mode vertices and their back-fill, the
// attribute formats, the collection limits and the draw bridge's taps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gpu_fixture.h"
#include "log_capture.h"
#include "nv2a/pgraph/profile.h"
#include "nv2a/pgraph/vertex.h"

using namespace gpu;

namespace {

// Method arguments are raw 32-bit words, so floats are sent by their bit pattern. Copying the
// bytes avoids both a numeric conversion and an aliasing problem.
uint32_t bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Copies just the used part of the index collection, so that a test can compare length and
// contents in one step.
std::vector<uint32_t> elements(const PGRAPHState& pg)
{
    return std::vector<uint32_t>(pg.inline_elements, pg.inline_elements + pg.inline_elements_length);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Starts each test inside an open draw of primitive 5. The recorder is cleared after the begin, so
// a test sees only the renderer calls it causes itself.
struct DrawRig : Rig {
    DrawRig()
    {
        bind_kelvin();
        send(NV097_SET_BEGIN_END, {5});
        rec_clear();
    }
};

TEST(Draws, BeginAndEnd)
{
    Rig r;
    r.bind_kelvin();
    rec_clear();
    // The length is set directly, to show that even an end with no draw open resets what was
    // collected.
    r.pg().inline_array_length = 3;
    r.send(NV097_SET_BEGIN_END, {0});
    EXPECT_TRUE(rec_ops().empty()) << "an end without a draw reaches no renderer";
    EXPECT_EQ(r.pg().inline_array_length, 0u) << "but empties the collections";
    LogCapture log;
    r.send(NV097_SET_BEGIN_END, {11});
    EXPECT_EQ(r.pg().primitive_mode, 0u) << "no primitive 11";
    EXPECT_LE(log.count("nv2a: guest begin of primitive 11; ignored"), 1);
    r.send(NV097_SET_BEGIN_END, {5});
    r.pg().draw_arrays_length = 1;  // left from before: the begin empties it
    // The second begin changes neither the primitive nor the collected range, so the range is
    // still pending when the end arrives.
    r.send(NV097_SET_BEGIN_END, {6});
    EXPECT_EQ(r.pg().primitive_mode, 5u) << "a begin inside a draw is ignored";
    EXPECT_EQ(r.pg().draw_arrays_length, 1u);
    // The counter is global and may already have counted other draws, so the test looks at how
    // much it grows. Only the end that closes a real draw is measured.
    int ends = g_nv2a_stats.frame_working.counters[NV2A_PROF_BEGIN_ENDS];
    r.send(NV097_SET_BEGIN_END, {0});
    EXPECT_EQ(r.pg().primitive_mode, 0u);
    EXPECT_EQ(r.pg().draw_arrays_length, 0u);
    EXPECT_EQ(g_nv2a_stats.frame_working.counters[NV2A_PROF_BEGIN_ENDS], ends + 1);
    std::vector<std::string> ops = rec_ops();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0], "draw_begin prim 5");
    EXPECT_TRUE(starts_with(ops[1], "draw_end prim 5 ranges 1 ")) << ops[1] << ": drawn before the reset";
}

TEST(Draws, RangesJoinUnlessAnEndAndBeginStoodBetween)
{
    DrawRig r;
    // The top byte of the word is the count less one and the low 24 bits are the start. These two
    // words mean 10 to 13 and 14 to 16, which join into one range of seven starting at 10.
    r.send(NV097_DRAW_ARRAYS, {0x0300000A});
    r.send(NV097_DRAW_ARRAYS, {0x0200000E});
    ASSERT_EQ(r.pg().draw_arrays_length, 1u);
    EXPECT_EQ(r.pg().draw_arrays_start[0], 10);
    EXPECT_EQ(r.pg().draw_arrays_count[0], 7);
    // The test sets the flag by hand to stand for an end and begin between two ranges. It holds
    // for one range only: vertex 17 would follow on from 16 but opens a new entry, and the flag is
    // cleared.
    r.pg().draw_arrays_prevent_connect = true;
    r.send(NV097_DRAW_ARRAYS, {0x00000011});
    ASSERT_EQ(r.pg().draw_arrays_length, 2u) << "contiguous, but kept apart";
    EXPECT_FALSE(r.pg().draw_arrays_prevent_connect);
    r.send(NV097_DRAW_ARRAYS, {0xFF000002});
    ASSERT_EQ(r.pg().draw_arrays_length, 3u) << "not contiguous";
    EXPECT_EQ(r.pg().draw_arrays_count[2], 256);
    // Despite its name, the maximum is the end of the furthest range, not the largest count: 2 +
    // 256 = 258. Together with the smallest start it bounds the vertices the draw touches.
    EXPECT_EQ(r.pg().draw_arrays_min_start, 2u);
    EXPECT_EQ(r.pg().draw_arrays_max_count, 258u);
    EXPECT_TRUE(rec_ops().empty());
}

TEST(Draws, IndicesAndRangesNeverShareABatch)
{
    {
        DrawRig r;
        // A 16-bit element word holds two indices, low half first, so this adds 3 and then 5.
        r.send(NV097_ARRAY_ELEMENT16, {0x00050003});
        r.send(NV097_ARRAY_ELEMENT32, {7});
        r.send(NV097_DRAW_ARRAYS, {0x01000002});
        EXPECT_EQ(elements(r.pg()), (std::vector<uint32_t>{3, 5, 7, 2, 3})) << "the range goes on as indices";
        EXPECT_EQ(r.pg().draw_arrays_length, 0u);
    }
    {
        // One range, then indices: the range becomes indices, nothing is drawn yet.
        DrawRig r;
        r.send(NV097_DRAW_ARRAYS, {0x02000004});
        r.send(NV097_ARRAY_ELEMENT32, {9});
        EXPECT_EQ(elements(r.pg()), (std::vector<uint32_t>{4, 5, 6, 9}));
        EXPECT_EQ(r.pg().draw_arrays_length, 0u);
        EXPECT_TRUE(rec_ops().empty());
    }
    {
        // Two ranges, then an index: the first range is drawn on its own, the
        // second one continues as indices (and is not drawn twice).
        DrawRig r;
        r.send(NV097_DRAW_ARRAYS, {0x0300000A});
        // Without the flag the two ranges, 10 to 13 and 14 to 15, would join into one, and there
        // would be no earlier range to draw on its own.
        r.pg().draw_arrays_prevent_connect = true;
        r.send(NV097_DRAW_ARRAYS, {0x0100000E});
        r.send(NV097_ARRAY_ELEMENT32, {7});
        std::vector<std::string> ops = rec_ops();
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_TRUE(starts_with(ops[0], "flush_draw ranges 1 10+4 elements 0/")) << ops[0];
        EXPECT_EQ(elements(r.pg()), (std::vector<uint32_t>{14, 15, 7}));
        EXPECT_EQ(r.pg().draw_arrays_length, 0u);
        // The smallest start goes back to the largest possible value, so the first range collected
        // next becomes the minimum whatever its start is.
        EXPECT_EQ(r.pg().draw_arrays_min_start, 0xFFFFFFFFu);
    }
}

TEST(Draws, NonIncreasingBurstsAreTakenWhole)
{
    // Bulk handling is a switch for speed, so both settings must collect the same data and report
    // the same number of words taken.
    for (bool bulk : {true, false}) {
        DrawRig r;
        pgraph_set_bulk_methods(bulk);
        // The last argument makes the burst non-increasing: all words go to the same method, and
        // the return value says how many of them one call used up. In an increasing burst the
        // second word belongs to the next method, so the inline array may take only one.
        EXPECT_EQ(r.call(NV097_ARRAY_ELEMENT16, {0x00010000, 0x00030002, 0x00050004}, false), 3);
        EXPECT_EQ(r.call(NV097_ARRAY_ELEMENT32, {6, 7}, false), 2);
        EXPECT_EQ(elements(r.pg()), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7})) << bulk;
        EXPECT_EQ(r.call(NV097_INLINE_ARRAY, {bits(1), bits(2), bits(3)}, false), 3);
        EXPECT_EQ(r.pg().inline_array_length, 3u);
        EXPECT_EQ(r.pg().inline_array[2], bits(3));
        EXPECT_EQ(r.call(NV097_INLINE_ARRAY, {bits(4), bits(5)}), 1) << "one method in an increasing burst";
    }
    // The switch is global and outlives the rig, so it is put back for the tests that follow.
    pgraph_set_bulk_methods(true);
}

TEST(Draws, FullCollectionsDropTheRestAndFullRangeListsAreDrawn)
{
    for (bool bulk : {true, false}) {
        DrawRig r;
        pgraph_set_bulk_methods(bulk);
        PGRAPHState& pg = r.pg();
        LogCapture log;
        // Leaves room for one index without sending half a million. The first word holds 1 and 2,
        // so 1 takes the last place and 2 is dropped, as are both indices of the next word.
        pg.inline_elements_length = NV2A_MAX_BATCH_LENGTH - 1;
        r.send(NV097_ARRAY_ELEMENT16, {0x00020001, 0x00040003}, false);
        EXPECT_EQ(pg.inline_elements_length, (uint32_t)NV2A_MAX_BATCH_LENGTH) << bulk;
        EXPECT_EQ(pg.inline_elements[NV2A_MAX_BATCH_LENGTH - 1], 1u) << "what fits goes in";
        r.send(NV097_ARRAY_ELEMENT32, {5}, false);
        // With indices already collected, a range is turned into indices as well, so it meets the
        // same limit and must be dropped instead of being written past the end.
        r.send(NV097_DRAW_ARRAYS, {0x00000005});
        EXPECT_EQ(pg.inline_elements_length, (uint32_t)NV2A_MAX_BATCH_LENGTH);
        pg.inline_array_length = NV2A_MAX_BATCH_LENGTH - 1;
        r.send(NV097_INLINE_ARRAY, {1, 2, 3}, false);
        EXPECT_EQ(pg.inline_array_length, (uint32_t)NV2A_MAX_BATCH_LENGTH);
        EXPECT_EQ(pg.inline_array[NV2A_MAX_BATCH_LENGTH - 1], 1u);
        pg.inline_buffer_length = NV2A_MAX_BATCH_LENGTH;
        // Marking the position slot as having a buffer makes a completed vertex a candidate for
        // storing, so the limit is tested where a write could happen.
        pg.vertex_attributes[0].inline_buffer_populated = true;
        r.send(NV097_SET_VERTEX4F, {1, 2, 3, 4});
        EXPECT_EQ(pg.inline_buffer_length, (uint32_t)NV2A_MAX_BATCH_LENGTH);
        EXPECT_LE(log.count("nv2a: guest draw collects more than 524287 "), 1);
    }
    pgraph_set_bulk_methods(true);

    DrawRig r;
    PGRAPHState& pg = r.pg();
    // Starts four apart with one vertex each never touch, so no two ranges can be joined and the
    // list is truly full.
    for (int i = 0; i < NV2A_MAX_DRAW_ARRAYS; i++) {
        pg.draw_arrays_start[i] = 4 * i;
        pg.draw_arrays_count[i] = 1;
    }
    pg.draw_arrays_length = NV2A_MAX_DRAW_ARRAYS;
    // Start 0x100000 with three vertices. The full list is drawn first, 1250 ranges ending at 4 *
    // 1249 = 4996, and then this range opens a new list whose bounds cover it alone.
    r.send(NV097_DRAW_ARRAYS, {0x02100000});
    std::vector<std::string> ops = rec_ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_TRUE(starts_with(ops[0], "flush_draw ranges 1250 0+1 4+1 8+1 .. 4996+1 elements")) << ops[0];
    ASSERT_EQ(pg.draw_arrays_length, 1u) << "the draw goes on with a new list";
    EXPECT_EQ(pg.draw_arrays_start[0], 0x100000);
    EXPECT_EQ(pg.draw_arrays_count[0], 3);
    EXPECT_EQ(pg.draw_arrays_min_start, 0x100000u);
    EXPECT_EQ(pg.draw_arrays_max_count, 0x100003u);
}

// Immediate mode: a slot gets a buffer once it changes after vertices were
// made; those vertices get the value it had for them.
TEST(Immediate, BackFillKeepsEachVertexsOwnValue)
{
    DrawRig r;
    PGRAPHState& pg = r.pg();
    VertexAttribute* pos = &pg.vertex_attributes[NV2A_VERTEX_ATTR_POSITION];
    VertexAttribute* diffuse = &pg.vertex_attributes[NV2A_VERTEX_ATTR_DIFFUSE];
    // Red is in the lowest byte, so this word is opaque red; 0xFF00FF00 further down is opaque
    // green.
    r.send(NV097_SET_DIFFUSE_COLOR4UB, {0xFF0000FF});
    r.send(NV097_SET_VERTEX3F, {bits(1), bits(2), bits(3)});
    EXPECT_EQ(pg.inline_buffer_length, 1u);
    EXPECT_FALSE(pos->inline_buffer_populated);
    EXPECT_FALSE(diffuse->inline_buffer_populated);
    const float red[4] = {1, 0, 0, 1}, first[4] = {1, 2, 3, 1};
    EXPECT_EQ(memcmp(diffuse->inline_value, red, 16), 0);
    EXPECT_EQ(memcmp(pos->inline_value, first, 16), 0);
    // Only x of the second vertex has arrived, yet the position now differs from that of the
    // finished vertex. The slot must save the old value before it is overwritten, so the buffer
    // appears here and not when the vertex is complete.
    r.send(NV097_SET_VERTEX3F, {bits(4)});
    EXPECT_TRUE(pos->inline_buffer_populated) << "the next vertex's x";
    EXPECT_EQ(memcmp(&pos->inline_buffer[0], first, 16), 0) << "entry 0 holds the first position";
    // The remaining y and z are sent from the method's second word on. The last component is what
    // completes the vertex, and w is filled in as 1.
    r.send(NV097_SET_VERTEX3F + 4, {bits(5), bits(6)});
    EXPECT_EQ(pg.inline_buffer_length, 2u);
    const float second[4] = {4, 5, 6, 1};
    EXPECT_EQ(memcmp(&pos->inline_buffer[4], second, 16), 0);

    // A colour first sent after two vertices: they keep the old one.
    r.send(NV097_SET_DIFFUSE_COLOR4UB, {0xFF00FF00});
    EXPECT_TRUE(diffuse->inline_buffer_populated);
    EXPECT_EQ(memcmp(&diffuse->inline_buffer[0], red, 16), 0);
    EXPECT_EQ(memcmp(&diffuse->inline_buffer[4], red, 16), 0);
    // The third vertex stores the current colour in entry 2, which starts at float 8. The
    // back-filled entries 0 and 1 must stay red.
    r.send(NV097_SET_VERTEX3F, {bits(7), bits(8), bits(9)});
    const float green[4] = {0, 1, 0, 1};
    EXPECT_EQ(memcmp(&diffuse->inline_buffer[8], green, 16), 0) << "from the third vertex on";
    EXPECT_EQ(pg.inline_buffer_length, 3u);
    std::vector<std::string> ops = rec_ops();
    EXPECT_TRUE(ops.empty());
}

// Each immediate-mode method: the slot, its four components afterwards (from
// (9, 9, 9, 9)) and the vertices it completes.
TEST(Immediate, AttributeMethods)
{
    const float N = 9;  // untouched
    // A vertex is completed only when the last component of slot 0 arrives, so three words of a
    // four-component position complete none. Colour bytes are divided by 255, 0x33 giving 0.2, and
    // normal shorts by 32767 with -32768 held at -1. Texture coordinate and vertex data shorts
    // keep their integer value. Two-component forms set z to 0 and w to 1.
    struct {
        unsigned method;
        std::vector<uint32_t> words;
        unsigned slot;
        float v[4];
        unsigned vertices;
    } rows[] = {
        {NV097_SET_VERTEX3F, {bits(1), bits(2), bits(3)}, 0, {1, 2, 3, 1}, 1},
        {NV097_SET_VERTEX4F, {bits(1), bits(2), bits(3), bits(4)}, 0, {1, 2, 3, 4}, 1},
        {NV097_SET_VERTEX4F, {bits(1), bits(2), bits(3)}, 0, {1, 2, 3, N}, 0},
        {NV097_SET_NORMAL3F, {bits(1), bits(2), bits(3)}, 2, {1, 2, 3, N}, 0},
        {NV097_SET_NORMAL3S, {0x80007FFF, 0x00004000}, 2, {1, -1, 16384 / 32767.0f, 0}, 0},
        {NV097_SET_DIFFUSE_COLOR4F, {bits(.1f), bits(.2f), bits(.3f), bits(.4f)}, 3, {.1f, .2f, .3f, .4f}, 0},
        {NV097_SET_DIFFUSE_COLOR3F, {bits(.1f), bits(.2f), bits(.3f)}, 3, {.1f, .2f, .3f, 1}, 0},
        {NV097_SET_DIFFUSE_COLOR4UB, {0x80FF0033}, 3, {0.2f, 0, 1, 128 / 255.0f}, 0},
        {NV097_SET_SPECULAR_COLOR4F, {bits(.5f), 0, 0, bits(1)}, 4, {.5f, 0, 0, 1}, 0},
        {NV097_SET_SPECULAR_COLOR3F, {bits(.5f)}, 4, {.5f, N, N, 1}, 0},
        {NV097_SET_SPECULAR_COLOR4UB, {0x000000FF}, 4, {1, 0, 0, 0}, 0},
        {NV097_SET_TEXCOORD0_2F, {bits(1), bits(2)}, 9, {1, 2, 0, 1}, 0},
        {NV097_SET_TEXCOORD0_4S, {0x00020001, 0xFFFF0003}, 9, {1, 2, 3, -1}, 0},
        {NV097_SET_TEXCOORD1_2S, {0xFFFE0003}, 10, {3, -2, 0, 1}, 0},
        {NV097_SET_TEXCOORD1_4F, {bits(1), bits(2), bits(3), bits(4)}, 10, {1, 2, 3, 4}, 0},
        {NV097_SET_TEXCOORD2_2F + 4, {bits(5)}, 11, {N, 5, 0, 1}, 0},
        {NV097_SET_TEXCOORD2_4S + 4, {0x00080007}, 11, {N, N, 7, 8}, 0},
        {NV097_SET_TEXCOORD3_2F, {bits(1), bits(2)}, 12, {1, 2, 0, 1}, 0},
        {NV097_SET_TEXCOORD3_2S, {0x00020001}, 12, {1, 2, 0, 1}, 0},
        {NV097_SET_TEXCOORD3_4F, {bits(1), bits(2), bits(3), bits(4)}, 12, {1, 2, 3, 4}, 0},
        {NV097_SET_TEXCOORD3_4S, {0x00020001, 0x00040003}, 12, {1, 2, 3, 4}, 0},
        {NV097_SET_FOG_COORD, {bits(2.5f)}, 5, {2.5f, 2.5f, 2.5f, 2.5f}, 0},
        {NV097_SET_WEIGHT1F, {bits(.5f)}, 1, {.5f, 0, 0, 1}, 0},
        {NV097_SET_WEIGHT2F, {bits(1), bits(2)}, 1, {1, 2, 0, 1}, 0},
        {NV097_SET_WEIGHT3F, {bits(1), bits(2), bits(3)}, 1, {1, 2, 3, 1}, 0},
        {NV097_SET_WEIGHT4F, {bits(1), bits(2), bits(3), bits(4)}, 1, {1, 2, 3, 4}, 0},
        {NV097_SET_VERTEX_DATA2F_M + 7 * 8, {bits(1), bits(2)}, 7, {1, 2, 0, 1}, 0},
        {NV097_SET_VERTEX_DATA2F_M, {bits(1), bits(2)}, 0, {1, 2, 0, 1}, 1},
        {NV097_SET_VERTEX_DATA2F_M, {bits(1)}, 0, {1, N, 0, 1}, 0},
        {NV097_SET_VERTEX_DATA2S + 3 * 4, {0x7FFF8000}, 3, {-32768, 32767, 0, 1}, 0},
        {NV097_SET_VERTEX_DATA2S, {0x00010001}, 0, {1, 1, 0, 1}, 1},
        {NV097_SET_VERTEX_DATA4UB + 15 * 4, {0xFF000033}, 15, {0.2f, 0, 0, 1}, 0},
        {NV097_SET_VERTEX_DATA4UB, {0}, 0, {0, 0, 0, 0}, 1},
        {NV097_SET_VERTEX_DATA4S_M + 2 * 8, {0x00020001, 0x00040003}, 2, {1, 2, 3, 4}, 0},
        {NV097_SET_VERTEX_DATA4S_M, {0x00020001, 0x00040003}, 0, {1, 2, 3, 4}, 1},
        {NV097_SET_VERTEX_DATA4S_M, {0x00020001}, 0, {1, 2, N, N}, 0},
        {NV097_SET_VERTEX_DATA4F_M + 16, {bits(1), bits(2), bits(3), bits(4)}, 1, {1, 2, 3, 4}, 0},
        {NV097_SET_VERTEX_DATA4F_M, {bits(1), bits(2), bits(3), bits(4)}, 0, {1, 2, 3, 4}, 1},
        {NV097_SET_VERTEX_DATA4F_M, {bits(1), bits(2), bits(3)}, 0, {1, 2, 3, N}, 0},
    };
    DrawRig r;
    for (auto& row : rows) {
        // Collected vertices are dropped and each component is set to 9 before every row, so a
        // component that a method leaves alone can be told from one it sets to 0 or 1.
        pgraph_reset_inline_buffers(&r.pg());
        for (VertexAttribute& a : r.pg().vertex_attributes)
            for (float& c : a.inline_value) c = N;
        const char* name = pgraph_kelvin_methods[row.method >> 2].name;
        // A burst over several neighbouring method words must be handled by a single call, which
        // returns the number of words it used.
        EXPECT_EQ(r.call(row.method, row.words), (int)row.words.size()) << name << ": one call";
        const float* v = r.pg().vertex_attributes[row.slot].inline_value;
        for (int c = 0; c < 4; c++) EXPECT_FLOAT_EQ(v[c], row.v[c]) << name << " +" << (row.method & 0x7F) << " " << c;
        EXPECT_EQ(r.pg().inline_buffer_length, row.vertices) << name;
    }
}

// Vertex arrays.

TEST(VertexArrays, FormatsAndOffsets)
{
    Rig r;
    r.bind_kelvin();
    PGRAPHState& pg = r.pg();
    // A nonzero marker in each entry shows that writing a slot's format or offset clears its
    // cached resource.
    for (uint64_t& res : pg.hle_vertex_resources) res = 0xAB;
    // The low four bits of the word are the type, the next four the component count, and the
    // stride starts at bit 8. So 0x00001042 is type 2 with four components and a stride of 16. The
    // size is that of one component, with a packed vector counting as one of four bytes.
    struct {
        uint32_t word, format, count, stride, size;
    } rows[] = {
        {0x00001042, NV097_VERTEX_FORMAT_F, 4, 0x10, 4},  {0x00000C36, NV097_VERTEX_FORMAT_CMP, 3, 0xC, 4},
        {0x00002040, NV097_VERTEX_FORMAT_UB_D3D, 4, 0x20, 1}, {0x00FFFF21, NV097_VERTEX_FORMAT_S1, 2, 0xFFFF, 2},
        {0x00000814, NV097_VERTEX_FORMAT_UB_OGL, 1, 8, 1},  {0x00000035, NV097_VERTEX_FORMAT_S32K, 3, 0, 2},
    };
    std::vector<uint32_t> words;
    for (auto& row : rows) words.push_back(row.word);
    // Starting at the second format word, the six values land in slots 1 to 6.
    EXPECT_EQ(r.call(NV097_SET_VERTEX_DATA_ARRAY_FORMAT + 4, words), 6);
    for (unsigned i = 0; i < 6; i++) {
        const VertexAttribute& a = pg.vertex_attributes[1 + i];
        EXPECT_EQ(a.format, rows[i].format) << i;
        EXPECT_EQ(a.count, rows[i].count) << i;
        EXPECT_EQ(a.stride, rows[i].stride) << i;
        EXPECT_EQ(a.size, rows[i].size) << i;
        EXPECT_EQ(pg.hle_vertex_resources[1 + i], 0u) << i;
    }
    // The packed format was the second word sent, so it belongs to slot 2 and sets bit 2 of the
    // mask.
    EXPECT_EQ(pg.compressed_attrs, 1u << 2);
    r.send(NV097_SET_VERTEX_DATA_ARRAY_FORMAT + 8, {0x42});
    EXPECT_EQ(pg.compressed_attrs, 0u) << "cleared by another format";
    r.send(NV097_SET_VERTEX_DATA_ARRAY_FORMAT + 60, {0x1237});
    EXPECT_EQ(pg.vertex_attributes[15].size, 0u) << "format 7 is none";

    // Two words are sent, but there is no slot after 15, so just one may be taken. The top bit
    // selects the DMA object and the other 31 bits are the offset.
    EXPECT_EQ(r.call(NV097_SET_VERTEX_DATA_ARRAY_OFFSET + 60, {0x80001000, 0x1234}), 1) << "the last slot";
    EXPECT_TRUE(pg.vertex_attributes[15].dma_select);
    EXPECT_EQ(pg.vertex_attributes[15].offset, 0x1000u);
    EXPECT_EQ(pg.hle_vertex_resources[15], 0u);
    r.send(NV097_SET_VERTEX_DATA_ARRAY_OFFSET, {0x7FFFFFFF});
    EXPECT_FALSE(pg.vertex_attributes[0].dma_select);
    EXPECT_EQ(pg.vertex_attributes[0].offset, 0x7FFFFFFFu);
}

TEST(VertexArrays, OneVertexOfArrayDataAsFloats)
{
    // Components the array does not supply become 0, 0, 0, 1. Bytes keep their memory order in
    // both byte formats. Normalized shorts hold -32768 at -1, while S32K shorts stay whole
    // numbers. The row with 15 components has only 16 bytes of data, so reading more than four
    // floats would run past it.
    struct {
        uint32_t format, count;
        std::vector<uint8_t> data;
        float v[4];
    } rows[] = {
        {NV097_VERTEX_FORMAT_UB_D3D, 4, {0, 255, 51, 102}, {0, 1, 0.2f, 0.4f}},
        {NV097_VERTEX_FORMAT_UB_OGL, 3, {255, 0, 51, 99}, {1, 0, 0.2f, 1}},
        {NV097_VERTEX_FORMAT_S1, 2, {0x00, 0x80, 0xFF, 0x7F}, {-1, 1, 0, 1}},
        {NV097_VERTEX_FORMAT_S1, 1, {0x01, 0x80}, {-32767 / 32767.0f, 0, 0, 1}},
        {NV097_VERTEX_FORMAT_S32K, 2, {0xFB, 0xFF, 0x07, 0x00}, {-5, 7, 0, 1}},
        {NV097_VERTEX_FORMAT_F, 3, {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40}, {1, 2, 3, 1}},
        {NV097_VERTEX_FORMAT_CMP, 1, {0xFF, 0x03, 0, 0}, {1, 0, 0, 1}},
        // x = -1024 (held at -1), y = 512, z = -1 of 511.
        {NV097_VERTEX_FORMAT_CMP, 1, {0, 0, 0, 0}, {-1, 512 / 1023.0f, -1 / 511.0f, 1}},
        {NV097_VERTEX_FORMAT_F, 15, std::vector<uint8_t>(16, 0), {0, 0, 0, 0}},  // four components at most
        {3, 4, {1, 2, 3, 4}, {0, 0, 0, 1}},                                       // no such format
    };
    // The packed row's word: y field 512 at bits 11-21, z field 0x3FF at 22-31.
    uint32_t packed = 0x400u | (512u << 11) | (0x3FFu << 22);
    // Fills in the second packed row by position, so a row added above it means changing this
    // index. The x field 0x400 is -1024 in eleven signed bits, and the z field 0x3FF is -1 in ten.
    memcpy(rows[7].data.data(), &packed, 4);
    for (auto& row : rows) {
        VertexAttribute a = {};
        a.format = row.format;
        a.count = row.count;
        // A buffer of exactly the data, so that a read past it shows.
        std::vector<uint8_t> data(row.data);
        pgraph_update_inline_value(&a, data.data());
        for (int c = 0; c < 4; c++) EXPECT_FLOAT_EQ(a.inline_value[c], row.v[c]) << row.format << " " << c;
    }
}

TEST(VertexArrays, InlineValuesOfASetOfSlots)
{
    Rig r;
    // Each value encodes its slot and component, so 91 can only be component 1 of slot 9.
    for (int i = 0; i < NV2A_VERTEXSHADER_ATTRIBUTES; i++)
        for (int c = 0; c < 4; c++) r.pg().vertex_attributes[i].inline_value[c] = 10.0f * i + c;
    float values[16][4];
    int count = -1;
    // Mask 0x0A01 has bits 0, 9 and 11 set. The chosen slots are packed in rising order without
    // gaps, so slot 9 lands in row 1 and slot 11 in row 2.
    EXPECT_EQ(pgraph_get_inline_values(&r.pg(), 0x0A01, values, &count), 3);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(values[0][0], 0.0f);
    EXPECT_EQ(values[1][1], 91.0f);
    EXPECT_EQ(values[2][3], 113.0f);
}

// The draw bridge's verification taps.
std::vector<std::string> g_taps;
void tap_up(uint32_t w) { g_taps.push_back("up " + std::to_string(w)); }
void tap_index(uint32_t i) { g_taps.push_back("index " + std::to_string(i)); }
// Records the number of words, not of indices, and only the first word, which is enough to
// recognise the burst.
void tap_batch(const uint32_t* w, size_t n, bool packed)
{
    g_taps.push_back("batch " + std::to_string(n) + (packed ? " packed " : " ") + std::to_string(w[0]));
}
const PGRAPHVerifyTaps kTaps = {tap_up, tap_index, tap_batch};

TEST(Draws, VerificationTapsSeeTheWordsBeforeTheyAreStored)
{
    DrawRig r;
    pgraph_set_verify_taps(&kTaps);
    // The list is shared at namespace level, so it is emptied before anything is recorded.
    g_taps.clear();
    r.send(NV097_ARRAY_ELEMENT16, {0x00050003});
    r.send(NV097_INLINE_ARRAY, {8});
    EXPECT_TRUE(g_taps.empty()) << "no verification under way";
    g_hle_index_verify_active = true;
    // A lone word is reported index by index, while a non-increasing burst of several element
    // words is reported once as a batch. Packed words arrive undivided: 0x00020001 is 131073.
    // Inline array words are reported one at a time even in a burst.
    r.send(NV097_ARRAY_ELEMENT16, {0x00050003});
    r.send(NV097_ARRAY_ELEMENT32, {9});
    r.send(NV097_ARRAY_ELEMENT16, {0x00020001, 0x00040003}, false);
    r.send(NV097_ARRAY_ELEMENT32, {10, 11}, false);
    g_hle_index_verify_active = false;
    g_hle_up_verify_active = true;
    r.send(NV097_INLINE_ARRAY, {12, 13}, false);
    g_hle_up_verify_active = false;
    std::vector<std::string> want = {"index 3",          "index 5", "index 9", "batch 2 packed 131073",
                                     "batch 2 10",       "up 12",   "up 13"};
    EXPECT_EQ(g_taps, want);
    // Collection goes on the same with or without taps: the list also holds the first 3 and 5,
    // sent before verification was switched on.
    EXPECT_EQ(elements(r.pg()), (std::vector<uint32_t>{3, 5, 3, 5, 9, 1, 2, 3, 4, 10, 11}));
    EXPECT_EQ(r.pg().inline_array_length, 3u);
    // The taps are global, so they are removed before other tests run.
    pgraph_set_verify_taps(nullptr);
}

}  // namespace
