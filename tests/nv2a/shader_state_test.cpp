// Capture of the shader state from PGRAPH and the dirty test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "nv2a/pgraph/glsl/shaders.h"
#include "nv2a/pgraph/pgraph.h"
#include "shader_corpus.h"

namespace {

// A bare PGRAPH state for capture tests, with no GL context behind it. Registers go through w and
// flip, which use the register accessors; the arrow operator reaches the plain fields that have no
// register here.
struct Pg {
    std::unique_ptr<PGRAPHState> pg{new PGRAPHState()};
    PGRAPHState* operator->() { return pg.get(); }
    PGRAPHState* get() { return pg.get(); }
    void w(unsigned reg, uint32_t v) { pgraph_reg_w(pg.get(), reg, v); }
    // Toggling instead of setting guarantees that the value changes, whatever the baseline put
    // there. It also means that a second flip of the same bits undoes the first.
    void flip(unsigned reg, uint32_t bits) { w(reg, pgraph_reg_r(pg.get(), reg) ^ bits); }
};

// Every field group active: fixed function with fog, lighting, point
// parameters and texture generation; two combiner stages; four enabled
// texture stages, stage 0 with a convolution filter and a border.
void baseline(Pg& pg)
{
    pg.w(0x1958, 1u << 8 | 1u << 7 | 1u << 16);                 // fog on, smooth, exp
    pg.w(0x0FB8, 1u << 31 | 1u << 16 | 1u << 21 | 1u << 10);    // lighting, specular, diffuse source
    // 0xAAAA is the two-bit value 2 repeated eight times, one pair for each light, so every light
    // is on and flipping either bit of a pair gives another light type.
    pg.w(0x0FB4, 0xAAAA | 2u << 22 | 1u << 25 | 1u << 26);      // local lights, planar fog, point params, skinning
    pg.w(0x0FC0, 0x12345670);
    pg.w(0x0FBC, 0x0FEDCBA0);
    pg.w(0x198C, 24);
    pg.w(0x194C, 1u << 12 | 4u << 8 | 0x80);
    pg.w(0x1990, 2u << 0 | 2u << 2);
    // Two combiner stages are counted, and the loop below fills just those. Stage i has its words
    // at base + 4 * i, so 0x1908 would be the input word of an uncounted third stage; later tests
    // rely on that.
    pg.w(0x1940, 2);
    for (unsigned i = 0; i < 2; i++) {
        pg.w(0x1900 + 4 * i, 0x04050809);
        pg.w(0x1920 + 4 * i, 0x00C);
        pg.w(0x18C0 + 4 * i, 0x14151819);
        pg.w(0x18E0 + 4 * i, 0x00C);
    }
    pg.w(0x1944, 0x0000000C);
    pg.w(0x1948, 0x00001C00);
    // Five bits select the mode of each texture stage, starting at bits 0, 5, 10 and 15.
    pg.w(0x199C, 1 | 1 << 5 | 2 << 10 | 3 << 15);  // PROJECT2D, PROJECT2D, PROJECT3D, CUBEMAP
    pg.w(0x1998, 0x00100000);
    pg.w(0x1994, 0x00008421);
    pg.w(0x19A4, 3);
    for (unsigned i = 0; i < 4; i++) {
        pg.w(0x19CC + 4 * i, 1u << 30);
        // The size fields are base-2 logarithms: 8, 7 and 0 from bits 20, 24 and 28 mean 256 x 128
        // x 1. The colour format sits in bits 8 to 14.
        pg.w(0x1A04 + 4 * i, 2u << 6 | 0x06u << 8 | 8u << 20 | 7u << 24 | 0u << 28);
    }
    pg.w(0x19F4, 7u << 16 | 1u << 13);
    pg->surface_shape.zeta_format = 2;
    pg->surface_scale_factor = 2;
    pg->primitive_mode = PRIM_TYPE_TRIANGLES;
    pg->specular_power = 8.0f;
    for (int i = 0; i < 8; i++) pg->point_params[i] = (float)i;
}

// Compares raw bytes, so padding counts and floats match by bit pattern. It works only because
// capture gives equal inputs identical bytes throughout, unused fields and padding included.
bool same(const ShaderState& a, const ShaderState& b) { return memcmp(&a, &b, sizeof a) == 0; }

// One named change to a PGRAPH that already holds the baseline. The name is what a failed check
// prints.
struct Mutation {
    std::string name;
    std::function<void(Pg&)> apply;
};

std::vector<Mutation> captured_inputs()
{
    std::vector<Mutation> m;
    // Adds one mutation per listed bit, so a failure names the exact bit. The inner lambda copies
    // reg and b because it runs after this function has returned; m is taken by reference, as it
    // is only used while the list is built.
    auto bits = [&](const char* what, unsigned reg, std::initializer_list<int> list) {
        for (int b : list)
            m.push_back({strf("%s bit %d", what, b), [=](Pg& pg) { pg.flip(reg, 1u << b); }});
    };
    bits("control 3", 0x1958, {0, 7, 8, 16, 17, 18});
    bits("csv0_c", 0x0FB8, {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 30, 31});
    // Bit 31 turns the vertex mode from 0 to 2, which switches from fixed function to a vertex
    // program. Bit 30 is absent on purpose: the test of left-out inputs expects it to make no
    // difference on its own.
    bits("csv0_d", 0x0FB4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 22, 23, 24, 25, 26, 27, 28, 31});
    for (int b = 4; b < 32; b++) {
        if (b >= 16 && b < 20) continue;  // between the two stages' fields
        bits("csv1_a", 0x0FC0, {b});
        bits("csv1_b", 0x0FBC, {b});
    }
    bits("point size", 0x198C, {0, 3, 10});
    bits("control 0", 0x194C, {8, 9, 10, 11, 12, 23});
    bits("setup raster", 0x1990, {0, 1, 2, 3, 9, 29, 31});
    bits("combiner control", 0x1940, {0, 8, 12, 16});
    bits("final combiner 0", 0x1944, {0, 31});
    bits("final combiner 1", 0x1948, {5, 6, 7, 8, 31});
    // Only stages 0 and 1, matching the combiner count in the baseline. Words of later stages are
    // not captured, so listing them here would fail.
    for (unsigned i = 0; i < 2; i++)
        for (unsigned reg : {0x1900u, 0x1920u, 0x18C0u, 0x18E0u}) bits("combiner word", reg + 4 * i, {0, 17});
    bits("shader program", 0x199C, {0, 5, 10, 15, 19});
    bits("other stage input", 0x1998, {0, 4, 8, 16, 20});
    bits("clip plane mode", 0x1994, {1, 15});
    bits("shadow function", 0x19A4, {0, 2});
    bits("z clamp", 0x1A84, {4});
    for (unsigned i = 0; i < 4; i++) {
        std::string s = strf(" stage %u", i);
        bits(strf("texture control%s", s.c_str()).c_str(), 0x19CC + 4 * i, {0, 1, 2, 30});
        bits(strf("texture format%s", s.c_str()).c_str(), 0x1A04 + 4 * i, {2, 6, 7});
        // Builds a mutation that replaces the seven-bit colour format and keeps the dimensionality
        // and size bits. Flipping bits would not do, since these cases need particular formats.
        auto fmt = [=](uint32_t color) {
            return [=](Pg& pg) { pg.w(0x1A04 + 4 * i, (pgraph_reg_r(pg.get(), 0x1A04 + 4 * i) & ~0x7F00u) | color << 8); };
        };
        m.push_back({"linear format" + s, fmt(0x12)});
        m.push_back({"depth format" + s, fmt(0x2C)});
        m.push_back({"x8y24 format" + s, fmt(0x2E)});
        m.push_back({"texture matrix" + s, [=](Pg& pg) { pg->texture_matrix_enable[i] = true; }});
    }
    bits("texture format border", 0x1A04, {3, 20, 24, 28});
    // Bits 13 and 14 change the kernel number itself. Bit 16 turns the filter value 7 into 6,
    // which must change the captured convolution as well.
    bits("convolution kernel", 0x19F4, {13, 14, 16});
    m.push_back({"compressed attrs", [](Pg& pg) { pg->compressed_attrs = 4; }});
    m.push_back({"uniform attrs", [](Pg& pg) { pg->uniform_attrs = 1; }});
    m.push_back({"swizzle attrs", [](Pg& pg) { pg->swizzle_attrs = 8; }});
    m.push_back({"surface scale", [](Pg& pg) { pg->surface_scale_factor = 3; }});
    m.push_back({"specular power", [](Pg& pg) { pg->specular_power = 9.0f; }});
    m.push_back({"specular power back", [](Pg& pg) { pg->specular_power_back = 2.0f; }});
    for (int i = 0; i < 8; i++) m.push_back({strf("point param %d", i), [=](Pg& pg) { pg->point_params[i] += 1; }});
    m.push_back({"primitive", [](Pg& pg) { pg->primitive_mode = PRIM_TYPE_QUADS; }});
    m.push_back({"zeta format", [](Pg& pg) { pg->surface_shape.zeta_format = 1; }});
    return m;
}

TEST(ShaderStateCapture, EveryInputChangesTheState)
{
    Pg base;
    baseline(base);
    ShaderState before = pgraph_glsl_get_shader_state(base.get());
    // Each mutation starts from a fresh baseline, so exactly one change is compared at a time and
    // no effect carries over to the next.
    for (const Mutation& mut : captured_inputs()) {
        Pg pg;
        baseline(pg);
        mut.apply(pg);
        EXPECT_FALSE(same(pgraph_glsl_get_shader_state(pg.get()), before)) << mut.name;
    }
    // Capturing the untouched base again must give the same bytes. This shows that the differences
    // found above come from the mutations and not from capture itself being unstable.
    EXPECT_TRUE(same(pgraph_glsl_get_shader_state(base.get()), before));
}

// What selects no code is left out, so equal programs share one binding:
// under a condition (applied to both), the change makes no difference.
TEST(ShaderStateCapture, InputsThatSelectNoCodeAreLeftOut)
{
    // The condition is applied to both sides and the change to one. An empty condition means the
    // baseline already makes the input irrelevant: with two combiner stages counted, a write to
    // the third stage's word at 0x1908 selects nothing.
    struct Case {
        const char* name;
        std::function<void(Pg&)> condition, change;
    } cases[] = {
        {"combiner stage beyond the count", [](Pg&) {}, [](Pg& pg) { pg.w(0x1908, 1); }},
        {"fog colour", [](Pg&) {}, [](Pg& pg) { pg.w(0x1980, 0x123456); }},
        {"vertex mode bit 30", [](Pg&) {}, [](Pg& pg) { pg.flip(0x0FB4, 1u << 30); }},
        {"colour format of the same kind", [](Pg&) {}, [](Pg& pg) { pg.flip(0x1A04, 1u << 8); }},
        {"fog mode with fog off", [](Pg& pg) { pg.flip(0x1958, 1u << 8); }, [](Pg& pg) { pg.flip(0x1958, 1u << 17); }},
        {"fog generation with fog off", [](Pg& pg) { pg.flip(0x1958, 1u << 8); },
         [](Pg& pg) { pg.flip(0x0FB4, 1u << 23); }},
        {"lights with lighting off", [](Pg& pg) { pg.flip(0x0FB8, 1u << 31); }, [](Pg& pg) { pg.flip(0x0FB4, 3); }},
        {"point parameters while disabled", [](Pg& pg) { pg.flip(0x0FB4, 1u << 25); },
         [](Pg& pg) { pg->point_params[2] = 7; }},
        {"disabled texture stage", [](Pg& pg) { pg.w(0x19CC, 0); }, [](Pg& pg) { pg.w(0x19CC, 1u << 2 | 3); }},
    };
    for (const Case& c : cases) {
        Pg a, b;
        baseline(a);
        baseline(b);
        c.condition(a);
        c.condition(b);
        c.change(b);
        EXPECT_TRUE(same(pgraph_glsl_get_shader_state(a.get()), pgraph_glsl_get_shader_state(b.get()))) << c.name;
    }
}

TEST(ShaderStateCapture, VertexProgramSlots)
{
    // The copy runs from the start slot up to and including the first final slot, or to the end of
    // the 136 slots if none follows. So start 0 with final 3 gives 4 slots, start 130 without a
    // final gives 136 - 130 = 6, and a start of 136 or more gives 0.
    struct Case {
        unsigned start;
        int final_slot;  // -1: none
        int length;
    } cases[] = {{0, 3, 4}, {10, 10, 1}, {130, -1, 6}, {0, -1, 136}, {135, 135, 1}, {136, -1, 0}, {255, 5, 0}};
    for (const Case& c : cases) {
        Pg pg;
        pg.w(0x0FB4, 2u << 30);
        pg.w(0x0FB8, c.start << 8);
        // Tags each slot with its own index, so the check below can tell that captured slot i came
        // from start + i: the copy is moved down to begin at 0. The end of a program is bit 0 of
        // the slot's fourth word.
        for (int i = 0; i < 136; i++) pg->program_data[i][1] = 0x1000 + i;
        if (c.final_slot >= 0) pg->program_data[c.final_slot][3] = 1;
        ShaderState s = pgraph_glsl_get_shader_state(pg.get());
        EXPECT_FALSE(s.vsh.is_fixed_function);
        EXPECT_EQ(s.vsh.programmable.program_length, c.length) << c.start;
        for (int i = 0; i < c.length; i++) EXPECT_EQ(s.vsh.programmable.program_data[i][1], 0x1000 + c.start + i);
        EXPECT_EQ(s.vsh.fixed_function.lighting, false);

        // Words after the copied slots select nothing.
        Pg other;
        other.w(0x0FB4, 2u << 30);
        other.w(0x0FB8, c.start << 8);
        memcpy(other->program_data, pg->program_data, sizeof pg->program_data);
        // Alters the first slot after the copied range, which must leave the state equal. With
        // start 10 and length 1 that is slot 11. When the range reaches slot 136 or beyond there
        // is no such slot, and the write is skipped.
        if (c.start + c.length < 136) other->program_data[c.start + c.length][2] = 0xFFFF;
        EXPECT_TRUE(same(pgraph_glsl_get_shader_state(other.get()), s)) << c.start;
    }
}

// The probe results as the renderer would report them. The values 2 and 0 differ from the rest, so
// a strip must pick up precisely that pair, in that order, while triangles, fans and polygons get
// 1.
GPUProperties g_props = {{1, 2, 0, 1}};
GPUProperties* props() { return &g_props; }

TEST(ShaderStateCapture, TriangleRotationsComeFromTheProbe)
{
    PGRAPHRenderer renderer = {};
    // Only this operation is filled in and the rest stay null, so the test also depends on capture
    // calling no other renderer operation.
    renderer.ops.get_gpu_properties = props;
    struct Case {
        ShaderPrimitiveMode prim;
        int16_t rot0, rot1;
    } cases[] = {
        {PRIM_TYPE_TRIANGLES, 1, 1}, {PRIM_TYPE_TRIANGLE_STRIP, 2, 0}, {PRIM_TYPE_TRIANGLE_FAN, 1, 1},
        {PRIM_TYPE_POLYGON, 1, 1},   {PRIM_TYPE_QUADS, 0, 0},          {PRIM_TYPE_LINES, 0, 0},
    };
    for (const Case& c : cases) {
        Pg pg;
        pg->renderer = &renderer;
        pg->primitive_mode = c.prim;
        ShaderState s = pgraph_glsl_get_shader_state(pg.get());
        EXPECT_EQ(s.geom.tri_rot0, c.rot0) << c.prim;
        EXPECT_EQ(s.geom.tri_rot1, c.rot1) << c.prim;
    }
}

TEST(ShaderStateCapture, TextureStageFields)
{
    Pg pg;
    pg.w(0x199C, 1);  // stage 0 PROJECT2D
    pg.w(0x19CC, 1u << 30 | 1u << 2 | 2);
    pg.w(0x1A04, 2u << 6 | 0x06u << 8 | 9u << 20 | 2u << 24 | 0u << 28);
    pg.w(0x19F4, 7u << 16 | 2u << 13);
    ShaderState s = pgraph_glsl_get_shader_state(pg.get());
    const PshState& p = s.psh;
    EXPECT_TRUE(p.alphakill[0]);
    EXPECT_EQ(p.colorkey_mode[0], 2);
    EXPECT_EQ(p.dim_tex[0], 2);
    EXPECT_EQ(p.conv_tex[0], CONVOLUTION_FILTER_GAUSSIAN);
    EXPECT_FALSE(p.rect_tex[0]);
    // Logarithms 9, 2 and 0 give 512 x 4 x 1. The inverse sizes below fit a stored texture of
    // twice that size but at least 16 texels: 512 becomes 1024, while 4 and 1 would give 8 and 2
    // and are both raised to 16.
    EXPECT_EQ(p.border_logical_size[0][0], 512.0f);
    EXPECT_EQ(p.border_logical_size[0][1], 4.0f);
    EXPECT_EQ(p.border_logical_size[0][2], 1.0f);
    EXPECT_EQ(p.border_inv_real_size[0][0], 1.0f / 1024);
    EXPECT_EQ(p.border_inv_real_size[0][1], 0.0625f);
    EXPECT_EQ(p.border_inv_real_size[0][2], 0.0625f);

    pg.w(0x1A04, 2u << 6 | 0x12u << 8 | 9u << 20);  // linear: no border, sampled in texels
    pg.w(0x19F4, 7u << 16 | 5u << 13);               // an undefined kernel
    s = pgraph_glsl_get_shader_state(pg.get());
    EXPECT_TRUE(s.psh.rect_tex[0]);
    EXPECT_EQ(s.psh.border_logical_size[0][0], 0.0f);
    EXPECT_EQ(s.psh.conv_tex[0], CONVOLUTION_FILTER_DISABLED);

    // Bit 29 of 0x1990 chooses between integer and float depth. Format 1 is the 16-bit one, and
    // the values 0 and 3 at the end of the table fall back to 24 bits, so capture yields a usable
    // depth format for them too.
    struct Zeta {
        uint32_t format;
        bool float_depth;
        PshDepthFormat depth;
    } zetas[] = {{1, false, DEPTH_FORMAT_D16}, {1, true, DEPTH_FORMAT_F16}, {2, false, DEPTH_FORMAT_D24},
                 {2, true, DEPTH_FORMAT_F24},  {0, false, DEPTH_FORMAT_D24}, {3, true, DEPTH_FORMAT_F24}};
    for (const Zeta& z : zetas) {
        pg->surface_shape.zeta_format = z.format;
        pg.w(0x1990, z.float_depth ? 1u << 29 : 0);
        EXPECT_EQ(pgraph_glsl_get_shader_state(pg.get()).psh.depth_format, z.depth) << z.format;
    }
}

// The dirty test against the state of the bound program.
TEST(ShaderStateDirty, ListedRegistersAndFields)
{
    // Written out here instead of taken from the code under test, so dropping a register from the
    // dirty test makes a case fail. Only the dirty mark is set and no value changes: for registers
    // the mark alone must be enough to ask for a new capture.
    const unsigned listed[] = {0x1940, 0x1944, 0x1948, 0x194C, 0x1958, 0x0FB4, 0x0FB8, 0x0FBC,
                               0x0FC0, 0x198C, 0x1990, 0x1994, 0x1998, 0x199C, 0x19A4, 0x1A84};
    std::vector<Mutation> dirty, clean;
    for (unsigned r : listed) dirty.push_back({strf("register 0x%x", r), [=](Pg& pg) { pgraph_mark_reg_dirty(pg.get(), r); }});
    for (unsigned i = 0; i < 4; i++)
        for (unsigned r : {0x19CCu, 0x19F4u, 0x1A04u})
            dirty.push_back({strf("texture register 0x%x", r + 4 * i),
                             [=](Pg& pg) { pgraph_mark_reg_dirty(pg.get(), r + 4 * i); }});
    for (unsigned i = 0; i < 2; i++)
        for (unsigned r : {0x18C0u, 0x18E0u, 0x1900u, 0x1920u})
            dirty.push_back({strf("combiner register 0x%x", r + 4 * i),
                             [=](Pg& pg) { pgraph_mark_reg_dirty(pg.get(), r + 4 * i); }});
    dirty.push_back({"program data", [](Pg& pg) { pg->program_data_dirty = true; }});
    // The fields from here on have no dirty mark, so the test has to find them by comparing with
    // the bound state. Each mutation therefore gives a value that differs from the baseline.
    dirty.push_back({"uniform attrs", [](Pg& pg) { pg->uniform_attrs ^= 1; }});
    dirty.push_back({"swizzle attrs", [](Pg& pg) { pg->swizzle_attrs ^= 1; }});
    dirty.push_back({"compressed attrs", [](Pg& pg) { pg->compressed_attrs ^= 1; }});
    dirty.push_back({"primitive", [](Pg& pg) { pg->primitive_mode = PRIM_TYPE_LINES; }});
    dirty.push_back({"surface scale", [](Pg& pg) { pg->surface_scale_factor = 4; }});
    dirty.push_back({"zeta format", [](Pg& pg) { pg->surface_shape.zeta_format = 1; }});
    dirty.push_back({"texture matrix 3", [](Pg& pg) { pg->texture_matrix_enable[3] = true; }});

    clean.push_back({"nothing", [](Pg&) {}});
    // Specular power is captured, yet a change to it alone must not report dirty. The new value
    // enters the state when something else causes the next capture.
    clean.push_back({"specular power", [](Pg& pg) { pg->specular_power = 100; }});
    clean.push_back({"clip minimum", [](Pg& pg) { pgraph_mark_reg_dirty(pg.get(), 0x1A90); }});
    clean.push_back({"fog colour", [](Pg& pg) { pgraph_mark_reg_dirty(pg.get(), 0x1980); }});
    clean.push_back({"texture address", [](Pg& pg) { pgraph_mark_reg_dirty(pg.get(), 0x19BC); }});
    clean.push_back({"combiner beyond the count", [](Pg& pg) { pgraph_mark_reg_dirty(pg.get(), 0x1908); }});

    for (auto* list : {&dirty, &clean}) {
        for (const Mutation& mut : *list) {
            Pg pg;
            baseline(pg);
            ShaderState bound = pgraph_glsl_get_shader_state(pg.get());
            // The baseline's register writes may have left dirty marks, so they are wiped after
            // the bound state is taken and before the mutation. Otherwise the clean cases could
            // report dirty for reasons of their own setup.
            memset(pg->regs_dirty, 0, sizeof pg->regs_dirty);
            mut.apply(pg);
            // The address of the list being walked doubles as the expected answer: true for
            // entries of dirty, false for entries of clean.
            EXPECT_EQ(pgraph_glsl_check_shader_state_dirty(pg.get(), &bound), list == &dirty) << mut.name;
        }
    }
}

TEST(ShaderStateDirty, CaptureClearsTheProgramFlag)
{
    Pg pg;
    pg->program_data_dirty = true;
    ShaderState s = pgraph_glsl_get_shader_state(pg.get());
    // Capture consumes the flag. If it stayed set, the dirty test would ask for a new capture at
    // each bind even though the program had not changed.
    EXPECT_FALSE(pg->program_data_dirty);
    EXPECT_FALSE(pgraph_glsl_check_shader_state_dirty(pg.get(), &s));
}

}  // namespace
