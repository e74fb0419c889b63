// What the generators choose for a state: vertex-program decoding and slot
// pairing, attribute inputs, fog and point-size constants, skinning, the
// geometry stage's selection, combiner code, and the defined outcomes of
// states that have no hardware meaning. Whether the texts compile is the
// corpus tests' business; what they draw is the GL tests'.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "nv2a_vsh_cpu/nv2a_vsh_fields.h"
#include "shader_corpus.h"

namespace {

// Takes over the caller's reference and releases it after copying the text. A null string, which
// the geometry generator returns when no stage is needed, becomes "(none)", and
// WhichPrimitivesGoThroughTheStage compares against that.
std::string take(MString* s)
{
    if (!s) return "(none)";
    std::string r = mstring_get_str(s);
    mstring_unref(s);
    return r;
}

// The options start zeroed, so apart from prefix_outputs every test sees the generator's zero
// settings.
std::string vsh_text(const ShaderState& s, bool prefix = false)
{
    GenVshGlslOptions o{};
    o.prefix_outputs = prefix;
    return take(pgraph_glsl_gen_vsh(&s.vsh, o));
}
std::string geom_text(const ShaderState& s) { return take(pgraph_glsl_gen_geom(&s.geom, GenGeomGlslOptions{})); }
std::string psh_text(const ShaderState& s) { return take(pgraph_glsl_gen_psh(&s.psh, GenPshGlslOptions{})); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Builds a programmable state from the given slots. It does not mark a last slot: the caller sets
// final_ where the program is to end. An empty list gives a program of length zero, which
// ConstantPointSize uses.
ShaderState program(const std::vector<VshSlotSpec>& slots)
{
    ShaderState s = corpus_base_state();
    s.vsh.is_fixed_function = false;
    for (size_t i = 0; i < slots.size(); i++) vsh_encode_slot(slots[i], s.vsh.programmable.program_data[i]);
    s.vsh.programmable.program_length = (int32_t)slots.size();
    return s;
}

// The statements of slot 0.
std::string slot0(const VshSlotSpec& spec)
{
    VshSlotSpec s = spec;
    // The copy is marked final so the one slot is a complete program, whatever the caller's spec
    // says.
    s.final_ = true;
    std::string text = vsh_text(program({s}));
    // The cut runs from the slot's heading to the first statement of the shader's epilogue, so
    // searches cannot match helper macros or declarations elsewhere in the text. Without the
    // heading, at is npos and substr throws, which fails the test.
    size_t at = text.find("/* Slot 0:");
    size_t end = text.find("  oPos.w = clampAwayZeroInf", at);
    return text.substr(at, end - at);
}

// Each variant is a copy of mov with a few fields changed, so a failure points at the decoding of
// those fields.
TEST(VertexProgram, SlotDecoding)
{
    VshSlotSpec mov;  // MOV oD0.xyzw, v3
    mov.mac = MAC_MOV;
    mov.a = {PARAM_V, 3};
    mov.o_mask = 15;
    mov.address = 3;
    EXPECT_TRUE(has(slot0(mov), "MOV(oD0,xyzw, v3);")) << slot0(mov);

    VshSlotSpec rel = mov;  // a constant relative to A0, negated
    rel.a = {PARAM_C, 10, "xyzw", true};
    rel.a0x = true;
    EXPECT_TRUE(has(slot0(rel), "MOV(oD0,xyzw, -c[A0+10]);")) << slot0(rel);

    VshSlotSpec add = mov;  // ADD reads A and C; a write mask of y and w
    add.mac = MAC_ADD;
    add.a = {PARAM_R, 4};
    // B is filled although ADD does not use it: if the generator took its second operand from B,
    // the text would show v9 instead of c[7].
    add.b = {PARAM_V, 9};
    add.c = {PARAM_C, 7};
    add.o_mask = 0;
    // With o_mask at 0 the result goes to the temporary alone, and the two mask bits come out as
    // the yw of R11.
    add.mac_mask = kVshMaskY | kVshMaskW;
    add.out_r = 11;
    EXPECT_TRUE(has(slot0(add), "ADD(R11,yw, R4, c[7]);")) << slot0(add);

    VshSlotSpec fog = mov;  // oFog writes leading components
    fog.address = 5;
    // The mask names w, but one selected component is written as the first one, x.
    fog.o_mask = kVshMaskW;
    EXPECT_TRUE(has(slot0(fog), "MOV(oFog,x, v3);")) << slot0(fog);
}

// Trailing components that repeat the one before them are left out: xyyy becomes xy and zwww
// becomes zw, while yyyx stays whole because its last component differs. The identity xyzw gets no
// suffix. The closing parenthesis in each expected text keeps a longer swizzle from passing as a
// shorter one.
TEST(VertexProgram, SwizzlesAreShortenedByRepetition)
{
    struct Case {
        const char* swizzle;
        const char* text;
    } cases[] = {
        {"xyzw", "v1)"}, {"xxxx", "v1.x)"}, {"xyyy", "v1.xy)"}, {"xyzz", "v1.xyz)"},
        {"wzyx", "v1.wzyx)"}, {"yyyx", "v1.yyyx)"}, {"zwww", "v1.zw)"},
    };
    for (const Case& c : cases) {
        VshSlotSpec s;
        s.mac = MAC_MOV;
        s.a = {PARAM_V, 1, c.swizzle};
        s.mac_mask = 15;
        s.out_r = 2;
        EXPECT_TRUE(has(slot0(s), std::string("MOV(R2,xyzw, ") + c.text)) << c.swizzle << ": " << slot0(s);
    }
}

// The two units of a slot run in parallel on the hardware, while GLSL statements run in sequence.
// The generator therefore has to choose the order, and buffer results, so that neither unit sees
// what the other wrote in the same slot.
TEST(VertexProgram, PairedUnitsReadTheRegistersOfBeforeTheSlot)
{
    // MUL into R1 with RSQ: the ILU writes R1, the MUL's temp write is
    // dropped, and the RSQ reads one component.
    VshSlotSpec s;
    s.mac = MAC_MUL;
    s.ilu = ILU_RSQ;
    s.a = {PARAM_R, 2};
    s.b = {PARAM_V, 0};
    s.c = {PARAM_R, 3, "zyxw"};
    s.mac_mask = 15;
    s.ilu_mask = kVshMaskX;
    // Both units aim at R1 here, so the ILU wins, and with its temp write gone the MUL has nothing
    // to write and disappears from the text. The RSQ reads R3.z because z is the first component
    // of the swizzle zyxw.
    s.out_r = 1;
    std::string t = slot0(s);
    EXPECT_TRUE(has(t, "RSQ(R1,x, R3.z);")) << t;
    EXPECT_FALSE(has(t, "MUL(")) << t;

    // MAD into R2 with RCP: the MAD goes through _temp_vec and lands after
    // the RCP, which writes R1.
    s.mac = MAC_MAD;
    s.ilu = ILU_RCP;
    // R2 is both a source and the destination of the MAD, and no longer clashes with the R1 of the
    // ILU, so both results are kept. The MAD's C operand is expected as R3.z too, the same single
    // component that the RCP reads.
    s.out_r = 2;
    t = slot0(s);
    size_t mad = t.find("MAD(_temp_vec,xyzw, R2, v0, R3.z);"), rcp = t.find("RCP(R1,x, R3.z);"),
           copy = t.find("R2.xyzw = _temp_vec.xyzw;");
    ASSERT_NE(mad, std::string::npos) << t;
    ASSERT_NE(rcp, std::string::npos) << t;
    ASSERT_NE(copy, std::string::npos) << t;
    // Compute, then ILU, then copy: writing R2 directly in the first step would show an ILU that
    // reads R2 the new value.
    EXPECT_LT(mad, rcp);
    EXPECT_LT(rcp, copy);

    // ARL with an ILU: A0 changes after the slot.
    s.mac = MAC_ARL;
    // The address goes to _temp_addr first, so a constant read relative to A0 in the same slot
    // still uses the old address.
    t = slot0(s);
    EXPECT_LT(t.find("ARL(_temp_addr, R2);"), t.find("A0 = _temp_addr;")) << t;
}

// program_length is 3 here, yet generation must stop after slot 1, whose final flag is set. Only
// slot 2 reads v7, so an operand v7 in the text would show that the generator ran past the end.
TEST(VertexProgram, TheProgramEndsAtItsFinalSlot)
{
    VshSlotSpec a;
    a.mac = MAC_MOV;
    a.a = {PARAM_V, 0};
    a.o_mask = 15;
    VshSlotSpec b = a;
    b.final_ = true;
    VshSlotSpec c = a;
    c.a = {PARAM_V, 7};
    std::string t = vsh_text(program({a, b, c}));
    EXPECT_TRUE(has(t, "/* Slot 1:"));
    EXPECT_FALSE(has(t, "/* Slot 2:"));
    EXPECT_FALSE(has(t, "v7)"));
}

// States no title should write, each logged once and drawn a defined way.
TEST(VertexProgram, UndefinedOperandsAndWritesHaveDefinedOutcomes)
{
    // Source and both destinations are invalid in this slot, so no MOV may be left at all.
    VshSlotSpec s;
    s.mac = MAC_MOV;
    s.a = {0, 0};  // source kind 0
    s.o_mask = 15;
    s.address = 1;  // no such output
    s.mac_mask = 15;
    s.out_r = 14;  // no such temp
    std::string t = slot0(s);
    EXPECT_FALSE(has(t, "MOV(")) << t;
    // Here the temporary R4 is a valid destination, so the instruction stays, and the constant out
    // of range reads as a zero vector instead of indexing past the array.
    VshSlotSpec c = s;
    c.a = {PARAM_C, 200};  // beyond the 192 constants
    c.orb = false;         // a constant write
    c.out_r = 4;
    t = slot0(c);
    EXPECT_TRUE(has(t, "MOV(R4,xyzw, vec4(0.0));")) << t;
    EXPECT_FALSE(has(t, "c200")) << t;
}

// Each mask has one bit per attribute. Uniform attributes take their inlineValue index from their
// rank among the set bits, not from their number: with 0x0011, v0 uses entry 0 and v4 uses entry
// 1. Compressed ones arrive as a single int and are unpacked, swizzled ones are reordered to bgra,
// and an attribute in none of the masks, such as 15, is a plain vec4 input.
TEST(VertexShader, AttributeInputs)
{
    ShaderState s = corpus_base_state();
    s.vsh.uniform_attrs = 0x0011;     // 0 and 4: read from inlineValue, packed in order
    s.vsh.compressed_attrs = 0x0004;  // the normal
    s.vsh.swizzle_attrs = 0x0008;
    std::string t = vsh_text(s);
    EXPECT_TRUE(has(t, "uniform vec4 inlineValue[16];"));
    EXPECT_TRUE(has(t, "vec4 v0 = inlineValue[0];\n"));
    EXPECT_TRUE(has(t, "vec4 v4 = inlineValue[1];\n"));
    EXPECT_TRUE(has(t, "layout(location = 2) in int v2_cmp;\n"));
    EXPECT_TRUE(has(t, "vec4 v2 = decompress_11_11_10(v2_cmp);\n"));
    EXPECT_TRUE(has(t, "layout(location = 3) in vec4 v3_sw;\n"));
    EXPECT_TRUE(has(t, "vec4 v3 = v3_sw.bgra;\n"));
    EXPECT_TRUE(has(t, "layout(location = 15) in vec4 v15;\n"));
    EXPECT_FALSE(has(t, "in vec4 v0;"));
    // With no uniform attributes even the array's declaration has to go.
    s.vsh.uniform_attrs = 0;
    EXPECT_FALSE(has(vsh_text(s), "inlineValue"));
}

// The same constant serves two cases: an infinite fog distance and a fog factor that turns out
// NaN. The value does not follow from the curve alone, as FOG_MODE_EXP gives 1.0 but
// FOG_MODE_EXP_ABS gives 0.0. The abs column also checks that the other modes do not take the
// absolute value.
TEST(VertexShader, FogValueAtInfiniteDistance)
{
    struct Case {
        VshFogMode mode;
        const char* value;
        bool abs;
    } cases[] = {
        {FOG_MODE_LINEAR, "1.0", false}, {FOG_MODE_EXP, "1.0", false},      {FOG_MODE_EXP2, "0.0", false},
        {FOG_MODE_LINEAR_ABS, "1.0", true}, {FOG_MODE_EXP_ABS, "0.0", true}, {FOG_MODE_EXP2_ABS, "0.0", true},
    };
    for (const Case& c : cases) {
        ShaderState s = corpus_base_state();
        s.vsh.fog_enable = true;
        s.vsh.fog_mode = c.mode;
        std::string t = vsh_text(s);
        EXPECT_TRUE(has(t, std::string("if (isinf(fogDistance)) {\n    oFog = vec4(") + c.value + ");")) << c.mode;
        EXPECT_TRUE(has(t, std::string("NaNToValue(vec4(fogFactor), ") + c.value + ")")) << c.mode;
        EXPECT_EQ(has(t, "fogFactor = abs(fogFactor);"), c.abs) << c.mode;
    }
}

// The size is written as a literal multiplied by the surface scale. Fixed function raises anything
// below one to 1.0, so 0.5 at scale 2 gives 1.0 * 2. A program keeps 0.5, and only a size of zero
// becomes 1.0.
TEST(VertexShader, ConstantPointSize)
{
    struct Case {
        bool program;
        float size;
        unsigned scale;
        const char* text;
    } cases[] = {
        {false, 0.0f, 3, "oPts.x = 1.0 * 3;"},  {false, 0.5f, 2, "oPts.x = 1.0 * 2;"},
        {false, 6.25f, 1, "oPts.x = 6.25 * 1;"}, {true, 0.0f, 3, "oPts.x = 1.0 * 3;"},
        {true, 0.5f, 2, "oPts.x = 0.5 * 2;"},    // programs keep sizes below one
    };
    for (const Case& c : cases) {
        ShaderState s = c.program ? program({}) : corpus_base_state();
        s.vsh.point_size = c.size;
        s.vsh.surface_scale_factor = c.scale;
        EXPECT_TRUE(has(vsh_text(s), c.text)) << c.text;
    }
}

// Two weights blend three matrices: weight.x and weight.y are each subtracted from weight_n as
// they are used, and the third matrix gets what is left. The expected text is one unbroken run, so
// the order of the subtractions is checked as well.
TEST(VertexShader, SkinningWithTheRemainingWeight)
{
    ShaderState s = corpus_base_state();
    s.vsh.fixed_function.skinning = SKINNING_2WEIGHTS;
    std::string t = vsh_text(s);
    EXPECT_TRUE(has(t, "  weight_i = weight.x;\n  weight_n -= weight_i;\n"
                       "  tPosition += (position * modelViewMat0).xyzw * weight_i;\n"
                       "  weight_i = weight.y;\n  weight_n -= weight_i;\n"
                       "  tPosition += (position * modelViewMat1).xyzw * weight_i;\n"
                       "  weight_i = weight_n;\n"
                       "  tPosition += (position * modelViewMat2).xyzw * weight_i;\n"))
        << t;
    EXPECT_FALSE(has(t, "modelViewMat3).xyzw"));
    EXPECT_FALSE(has(t, "  tPosition = position;"));  // skinned positions stay in eye space
}

// The prefix keeps the vertex outputs apart from the geometry stage's own outputs, which carry the
// plain names: that stage reads v_vtxD0 and writes vtxD0. The defines let the rest of the vertex
// shader go on using the plain names.
TEST(VertexShader, PrefixedOutputsBeforeAGeometryStage)
{
    ShaderState s = corpus_base_state();
    std::string t = vsh_text(s, true);
    EXPECT_TRUE(has(t, "out vec4 v_vtxD0;\n"));
    EXPECT_TRUE(has(t, "#define vtxD0 v_vtxD0\n"));
    EXPECT_TRUE(has(t, "#define triMZ v_triMZ\n"));
    EXPECT_FALSE(has(vsh_text(s, false), "v_vtx"));
}

// The predicate and the generator must agree: where pgraph_glsl_need_geom says no, the generator
// has to return null, seen here as "(none)". Points never need the stage in this table, lines need
// it even in point mode, and a polygon needs it except in point mode. The value 11, outside the
// named primitives, gets no stage.
TEST(GeometryShader, WhichPrimitivesGoThroughTheStage)
{
    struct Case {
        ShaderPrimitiveMode prim;
        ShaderPolygonMode mode;
        bool need;
    } cases[] = {
        {PRIM_TYPE_INVALID, POLY_MODE_FILL, false},  {PRIM_TYPE_POINTS, POLY_MODE_FILL, false},
        {PRIM_TYPE_LINES, POLY_MODE_POINT, true},    {PRIM_TYPE_LINE_LOOP, POLY_MODE_FILL, true},
        {PRIM_TYPE_LINE_STRIP, POLY_MODE_FILL, true}, {PRIM_TYPE_TRIANGLES, POLY_MODE_POINT, true},
        {PRIM_TYPE_TRIANGLE_STRIP, POLY_MODE_LINE, true}, {PRIM_TYPE_TRIANGLE_FAN, POLY_MODE_FILL, true},
        {PRIM_TYPE_QUADS, POLY_MODE_FILL, true},     {PRIM_TYPE_QUAD_STRIP, POLY_MODE_LINE, true},
        {PRIM_TYPE_POLYGON, POLY_MODE_FILL, true},   {PRIM_TYPE_POLYGON, POLY_MODE_LINE, true},
        {PRIM_TYPE_POLYGON, POLY_MODE_POINT, false}, {(ShaderPrimitiveMode)11, POLY_MODE_FILL, false},
    };
    for (const Case& c : cases) {
        ShaderState s = corpus_base_state();
        s.geom.primitive_mode = c.prim;
        s.geom.polygon_front_mode = s.geom.polygon_back_mode = c.mode;
        EXPECT_EQ(pgraph_glsl_need_geom(&s.geom), c.need) << c.prim << "/" << c.mode;
        EXPECT_EQ(geom_text(s) != "(none)", c.need) << c.prim << "/" << c.mode;
    }
}

// With flat shading every emitted vertex copies its colour from one input vertex. Triangles name
// that vertex through v, the rotated order of the corners, while lines and quads use a plain
// index. In a strip whose last vertex provokes, the corner depends on parity: triangle 2 takes
// v[2] and triangle 3 takes v[1]. Quads use vertex 3 even when the first vertex is selected.
TEST(GeometryShader, ProvokingVertexOfFlatShading)
{
    struct Case {
        ShaderPrimitiveMode prim;
        bool first;
        const char* vertex;
    } cases[] = {
        {PRIM_TYPE_TRIANGLES, false, "v[2]"}, {PRIM_TYPE_TRIANGLE_STRIP, false, "v[2 - (gl_PrimitiveIDIn & 1)]"},
        {PRIM_TYPE_TRIANGLE_FAN, false, "v[1]"}, {PRIM_TYPE_TRIANGLE_STRIP, true, "v[0]"},
        {PRIM_TYPE_POLYGON, true, "v[2]"},     {PRIM_TYPE_QUADS, true, "3"},
        {PRIM_TYPE_LINE_STRIP, false, "1"},    {PRIM_TYPE_LINES, true, "0"},
    };
    for (const Case& c : cases) {
        ShaderState s = corpus_base_state();
        s.geom.primitive_mode = c.prim;
        s.geom.smooth_shading = false;
        s.geom.first_vertex_is_provoking = c.first;
        std::string t = geom_text(s);
        EXPECT_TRUE(has(t, std::string("  vtxD0 = v_vtxD0[") + c.vertex + "];")) << c.prim << "\n" << t;
        EXPECT_TRUE(has(t, std::string("  vtxB1 = v_vtxB1[") + c.vertex + "];")) << c.prim;
        // With smooth shading each vertex keeps its own colour, so the fixed index must give way
        // to the index being emitted.
        s.geom.smooth_shading = true;
        EXPECT_TRUE(has(geom_text(s), "  vtxD0 = v_vtxD0[index];")) << c.prim;
    }
}

TEST(GeometryShader, StripRotationsAndQuadStrips)
{
    ShaderState s = corpus_base_state();
    s.geom.primitive_mode = PRIM_TYPE_TRIANGLE_STRIP;
    // Equal rotations for even and odd triangles need no test of the primitive number, so a single
    // constant order is written. Rotation 1 is (2, 0, 1) and rotation 2 is (1, 2, 0).
    s.geom.tri_rot0 = s.geom.tri_rot1 = 1;
    EXPECT_TRUE(has(geom_text(s), "\nvoid main() {\n  v = ivec3(2, 0, 1);\n"));
    s.geom.tri_rot1 = 2;
    EXPECT_TRUE(has(geom_text(s), "  v = (gl_PrimitiveIDIn & 1) == 0 ? ivec3(2, 0, 1) : ivec3(1, 2, 0);\n"));

    // Each primitive brings four vertices and leaves as two separate triangles, hence six.
    // Neighbouring quads of a strip start two vertices apart, so the primitives with odd numbers
    // are skipped. Separate quads do not overlap and have no such test.
    s.geom.primitive_mode = PRIM_TYPE_QUAD_STRIP;
    std::string t = geom_text(s);
    EXPECT_TRUE(has(t, "layout(lines_adjacency) in;\nlayout(triangle_strip, max_vertices = 6) out;\n"));
    EXPECT_TRUE(has(t, "  if ((gl_PrimitiveIDIn & 1) != 0) { return; }\n"));
    s.geom.primitive_mode = PRIM_TYPE_QUADS;
    EXPECT_FALSE(has(geom_text(s), "gl_PrimitiveIDIn"));
}

// Triangle outlines need three edges of two vertices each, which is the 6 in the line layout. The
// point layout needs one vertex per corner, hence 3.
TEST(GeometryShader, UndefinedPolygonModes)
{
    ShaderState s = corpus_base_state();
    s.geom.primitive_mode = PRIM_TYPE_TRIANGLES;
    s.geom.polygon_front_mode = POLY_MODE_LINE;
    s.geom.polygon_back_mode = POLY_MODE_FILL;  // the front mode is drawn
    EXPECT_TRUE(has(geom_text(s), "layout(line_strip, max_vertices = 6) out;"));
    s.geom.polygon_front_mode = s.geom.polygon_back_mode = (ShaderPolygonMode)3;  // as points
    EXPECT_TRUE(has(geom_text(s), "layout(points, max_vertices = 3) out;"));
}

// The stage count sits in the low bits of combiner_control, so a plain number selects that many
// stages with no flags set.
ShaderState combiner_state(unsigned stages)
{
    ShaderState s = corpus_base_state();
    s.psh.combiner_control = stages;
    return s;
}

// With no stage in between, the final combiner reads the interpolated colours directly through v0
// and v1, and r0, which nothing uses, must not be declared.
TEST(PixelShader, NoCombinerStagesLeavesTheFinalCombiner)
{
    std::string t = psh_text(combiner_state(0));
    EXPECT_FALSE(has(t, "// Stage"));
    EXPECT_TRUE(has(t, "// Final Combiner\nfragColor.rgb = max(v0.rgb, 0.0) + mix("));
    EXPECT_TRUE(has(t, "fragColor.a = max(v0.a, 0.0);"));
    EXPECT_TRUE(has(t, "vec4 v0 = pD0;\nvec4 v1 = pD1;\n"));
    EXPECT_TRUE(has(t, "vec4 pFog = vec4(fogColor.rgb, clamp(vtxFog, 0.0, 1.0));"));
    EXPECT_FALSE(has(t, "vec4 r0"));
}

TEST(PixelShader, StageWithoutDestinationsWritesNothing)
{
    ShaderState s = combiner_state(1);
    s.psh.rgb_inputs[0] = 0x04050809;
    s.psh.rgb_outputs[0] = 0;  // all three destinations discard
    std::string t = psh_text(s);
    // The body is cut between the two headings because assignments before and after the stage are
    // expected. Any " = " inside it would be a write that all three discarded destinations rule
    // out.
    size_t stage = t.find("// Stage 0\n"), final = t.find("// Final Combiner");
    std::string body = t.substr(stage, final - stage);
    EXPECT_FALSE(has(body, " = ")) << body;
}

// The alpha of r0 starts as the alpha of texture 0, so t0 has to be declared before r0. With no
// texture mode in stage 0 it starts at 1.0 instead.
TEST(PixelShader, R0IsDeclaredWithItsAlphaFromStage0)
{
    ShaderState s = combiner_state(1);
    s.psh.rgb_inputs[0] = 0x04050000;
    s.psh.rgb_outputs[0] = 0x00C;  // CD to r0
    s.psh.shader_stage_program = PS_TEXTUREMODES_PROJECT2D;
    s.psh.dim_tex[0] = 2;
    std::string t = psh_text(s);
    EXPECT_TRUE(has(t, "vec4 r0 = vec4(0);\nr0.a = t0.a;\n")) << t;
    EXPECT_LT(t.find("vec4 t0 ="), t.find("vec4 r0 ="));
    s.psh.shader_stage_program = 0;
    EXPECT_TRUE(has(psh_text(s), "vec4 r0 = vec4(0);\nr0.a = 1.0;\n"));
}

// Unless the flags say otherwise, every stage reads the constants of stage 0, so stage 3 is
// expected to use c0_0 and c1_0. The unique flags, placed above the count by the shift of 8,
// switch it to c0_3 and c1_3.
TEST(PixelShader, StageFactorsAreSharedUnlessUnique)
{
    ShaderState s = combiner_state(4);
    s.psh.rgb_inputs[3] = 0x01020000;  // C0 * C1 in stage 3
    s.psh.rgb_outputs[3] = 0x0D0;      // AB to r1
    EXPECT_TRUE(has(psh_text(s), "ab.rgb = clamp(vec3((max(c0_0.rgb, 0.0) * max(c1_0.rgb, 0.0))), -1.0, 1.0);"));
    s.psh.combiner_control |= (PS_COMBINERCOUNT_UNIQUE_C0 | PS_COMBINERCOUNT_UNIQUE_C1) << 8;
    EXPECT_TRUE(has(psh_text(s), "(max(c0_3.rgb, 0.0) * max(c1_3.rgb, 0.0))"));
}

// Two functions need no comparison: ALWAYS leaves no trace of the test and NEVER discards
// unconditionally just before the depth write. The others discard on the negated pass condition.
TEST(PixelShader, AlphaTestAndDepthWrite)
{
    ShaderState s = combiner_state(0);
    s.psh.alpha_test = true;
    s.psh.alpha_func = ALPHA_FUNC_ALWAYS;
    EXPECT_FALSE(has(psh_text(s), "fragAlpha"));
    EXPECT_FALSE(has(psh_text(s), "discard;\ngl_FragDepth"));
    s.psh.alpha_func = ALPHA_FUNC_NEVER;
    EXPECT_TRUE(has(psh_text(s), "discard;\ngl_FragDepth"));
    s.psh.alpha_func = ALPHA_FUNC_LEQUAL;
    EXPECT_TRUE(has(psh_text(s), "if (!(fragAlpha <= alphaRef)) discard;"));

    struct Case {
        PshDepthFormat format;
        const char* write;
    } cases[] = {
        {DEPTH_FORMAT_D24, "gl_FragDepth = uintBitsToFloat(floatBitsToUint(floor(zvalue) / 16777216.0) + 1u);"},
        {DEPTH_FORMAT_D16, "gl_FragDepth = floor(zvalue) / 65535.0;"},
        {DEPTH_FORMAT_F24, "gl_FragDepth = zvalue / clipRange.y;"},
        {DEPTH_FORMAT_F16, "gl_FragDepth = zvalue / clipRange.y;"},
    };
    for (const Case& c : cases) {
        s.psh.depth_format = c.format;
        EXPECT_TRUE(has(psh_text(s), c.write)) << c.format;
    }
}

// Both input words at zero mean that the final combiner is off, so its block is left out and the
// output is a constant.
TEST(PixelShader, FinalCombinerOffWritesZero)
{
    ShaderState s = combiner_state(0);
    s.psh.final_inputs_0 = s.psh.final_inputs_1 = 0;
    std::string t = psh_text(s);
    EXPECT_TRUE(has(t, "fragColor = vec4(0.0);"));
    EXPECT_FALSE(has(t, "Final Combiner"));
}

TEST(TextureStages, ModesOfNoSampler)
{
    ShaderState s = corpus_base_state();
    std::string t = psh_text(s);
    EXPECT_TRUE(has(t, "vec4 t0 = vec4(0.0, 0.0, 0.0, 1.0); /* PS_TEXTUREMODES_NONE */"));
    EXPECT_FALSE(has(t, "texSamp"));

    // Each stage's mode takes five bits, so a shift by 5 addresses stage 1. A coordinate below
    // zero discards the pixel, and the compare flag set for the third one turns its test into >=
    // 0.0.
    s.psh.shader_stage_program = PS_TEXTUREMODES_CLIPPLANE << 5;
    s.psh.compare_mode[1][2] = true;
    t = psh_text(s);
    EXPECT_TRUE(has(t, "  if(pT1.x < 0.0) { discard; };\n  if(pT1.y < 0.0) { discard; };\n"
                       "  if(pT1.z >= 0.0) { discard; };\n  if(pT1.w < 0.0) { discard; };\n"));
}

// Coordinates of a linear texture count texels, so norm0 divides them by the size with the scale
// taken out: for a texture 1280 wide at scale 2, coordinate 320 becomes 320 / 640 = 0.5.
TEST(TextureStages, LinearTexturesAreNormalised)
{
    ShaderState s = corpus_base_state();
    s.psh.shader_stage_program = PS_TEXTUREMODES_PROJECT2D;
    s.psh.dim_tex[0] = 2;
    s.psh.rect_tex[0] = true;
    std::string t = psh_text(s);
    EXPECT_TRUE(has(t, "uniform sampler2D texSamp0;"));
    EXPECT_TRUE(has(t, "vec4 t0 = textureProj(texSamp0, norm0(pT0.xyw));"));
    EXPECT_TRUE(has(t, "return coord / (textureSize(texSamp0, 0) / texScale[0]);"));
    // GLSL needs a name declared before its use, and norm0 calls textureSize on the sampler.
    EXPECT_LT(t.find("uniform sampler2D texSamp0;"), t.find("vec2 norm0("));
}

// The modes differ only in what a match does: clear the alpha, clear the whole colour or drop the
// pixel. The last check makes sure that the helper is defined only once.
TEST(TextureStages, ColourKeyModes)
{
    struct Case {
        int mode;
        const char* body;
    } cases[] = {{1, "  t0.a = 0.0;\n"}, {2, "  t0 = vec4(0.0);\n"}, {3, "  discard;\n"}};
    for (const Case& c : cases) {
        ShaderState s = corpus_base_state();
        s.psh.shader_stage_program = PS_TEXTUREMODES_PROJECT2D;
        s.psh.dim_tex[0] = 2;
        s.psh.colorkey_mode[0] = c.mode;
        std::string t = psh_text(s);
        EXPECT_TRUE(has(t, std::string("if (check_color_key(t0, colorKey[0], colorKeyMask[0])) {\n") + c.body + "}\n"))
            << c.mode;
        EXPECT_EQ(t.find("bool check_color_key"), t.rfind("bool check_color_key"));
    }
}

// When the comparison always passes, the result is a constant 1.0 and the texture is not read at
// all. Otherwise the stored depth is the left operand and the coordinate's z the right one.
TEST(TextureStages, ShadowMapsWithoutSampling)
{
    ShaderState s = corpus_base_state();
    s.psh.shader_stage_program = PS_TEXTUREMODES_PROJECT3D;
    s.psh.dim_tex[0] = 2;
    s.psh.shadow_map[0] = true;
    s.psh.shadow_depth_func = SHADOW_DEPTH_FUNC_ALWAYS;
    EXPECT_TRUE(has(psh_text(s), "vec4 t0 = vec4(1.0);\n"));
    EXPECT_FALSE(has(psh_text(s), "textureProj"));
    s.psh.shadow_depth_func = SHADOW_DEPTH_FUNC_GREATER;
    EXPECT_TRUE(has(psh_text(s), "vec4 t0 = vec4(t0_depth.x > pT0.z ? 1.0 : 0.0);"));
}

// Borders on two-component coordinates scale two components.
TEST(TextureStages, BorderOnTwoComponentCoordinates)
{
    // The logical size scales the coordinate to texels, 4 skips the border, and the inverse real
    // size scales back: x = 0.5 gives (0.5 * 256 + 4) / 512 = 0.2578125. The third components are
    // set but must not appear, since this stage's coordinate has only two.
    ShaderState s = corpus_base_state();
    s.psh.shader_stage_program = PS_TEXTUREMODES_PROJECT2D | PS_TEXTUREMODES_DPNDNT_AR << 5;
    s.psh.dim_tex[0] = s.psh.dim_tex[1] = 2;
    s.psh.border_logical_size[1][0] = 256.0f;
    s.psh.border_logical_size[1][1] = 32.0f;
    s.psh.border_logical_size[1][2] = 1.0f;
    s.psh.border_inv_real_size[1][0] = 1.0f / 512;
    s.psh.border_inv_real_size[1][1] = 1.0f / 64;
    s.psh.border_inv_real_size[1][2] = 0.0625f;
    std::string t = psh_text(s);
    EXPECT_TRUE(has(t, "vec2 t1LogicalSize = vec2(256.0, 32.0);\n"
                       "t1AR.xy = (t1AR.xy * t1LogicalSize + vec2(4, 4)) * vec2(0.001953125, 0.015625);\n"))
        << t;
}

// Each pair puts a mode into a stage that cannot use it, or uses the number 25, which is no mode.
// Although dim_tex describes a texture, the result must be the same opaque black as with no mode,
// and no sampler may be declared.
TEST(TextureStages, ModesAStageCannotCarryReadNothing)
{
    struct Case {
        int stage, mode;
    } cases[] = {
        {0, PS_TEXTUREMODES_BUMPENVMAP},     {1, PS_TEXTUREMODES_DOT_ST},   {2, PS_TEXTUREMODES_DOT_RFLCT_SPEC},
        {0, PS_TEXTUREMODES_DPNDNT_GB},      {3, PS_TEXTUREMODES_DOTPRODUCT}, {3, 25},
    };
    for (const Case& c : cases) {
        ShaderState s = corpus_base_state();
        s.psh.shader_stage_program = (uint32_t)c.mode << (5 * c.stage);
        s.psh.dim_tex[c.stage] = 2;
        std::string t = psh_text(s);
        EXPECT_TRUE(has(t, "vec4 t" + std::to_string(c.stage) + " = vec4(0.0, 0.0, 0.0, 1.0);")) << c.mode;
        EXPECT_FALSE(has(t, "texSamp")) << c.mode;
    }
}

// Each undefined state is logged the first time a generator meets it, not
// at every program. Runs in a process of its own: the limits are the
// process's.
TEST(GlslFallbacksLogOnce, EachMessageOnce)
{
    LogCapture log;
    // Three rounds meet the same states, so a message logged per program would be counted three
    // times. The expected count of 1 also fails when a message is missing.
    for (int round = 0; round < 3; round++) {
        ShaderState s = corpus_base_state();
        s.vsh.fog_enable = true;
        s.vsh.fog_mode = FOG_MODE_ERROR2;
        s.vsh.fixed_function.skinning = (VshSkinning)7;
        s.geom.polygon_front_mode = POLY_MODE_LINE;
        s.psh.alpha_test = true;
        s.psh.alpha_func = (PshAlphaFunc)9;
        s.psh.shader_stage_program = 25;
        corpus_program_texts(s);
        // The vertex-program messages need a state of their own, as the one above goes through
        // fixed function. Only the log matters here, so the returned text is dropped.
        VshSlotSpec slot;
        slot.mac = MAC_MOV;
        slot.a = {0, 0};
        slot.o_mask = 15;
        slot.orb = false;
        slot0(slot);
    }
    const char* messages[] = {"fog mode 2 is undefined",       "skinning mode 7 is undefined",
                              "front polygon mode 2 and back", "alpha function 9 is undefined",
                              "texture mode 0x19 is undefined", "source kind 0x0",
                              "constant c0, which programs cannot"};
    for (const char* m : messages) EXPECT_EQ(log.count(m), 1) << m;
}

// Shader text must not depend on the C runtime's numeric locale.
TEST(GlslText, CommaDecimalLocaleGivesTheSameShaders)
{
    std::vector<CorpusEntry> corpus = shader_corpus();
    std::vector<std::string> before;
    for (const CorpusEntry& e : corpus) {
        ProgramTexts t = corpus_program_texts(e.state);
        before.push_back(t.vsh + t.geom + t.psh);
    }
    // Copied into a string because a later setlocale call may overwrite the buffer behind the
    // returned pointer.
    std::string saved = setlocale(LC_ALL, nullptr);
    // Locale names differ between systems, so several spellings are tried and the first one
    // accepted is used. A failed setlocale changes nothing, so skipping needs no restore.
    const char* locales[] = {"de_DE.UTF-8", "de_DE", "German_Germany.1252", "German", "fr_FR.UTF-8"};
    const char* chosen = nullptr;
    for (const char* l : locales)
        if (setlocale(LC_ALL, l)) {
            chosen = l;
            break;
        }
    if (!chosen) GTEST_SKIP() << "no comma-decimal locale on this system";
    char probe[16];
    // Formatted while the locale is active, to prove that it really changes the decimal point.
    // Otherwise equal shader texts would show nothing.
    snprintf(probe, sizeof probe, "%.1f", 1.5);
    size_t differ = 0;
    for (size_t i = 0; i < corpus.size(); i++) {
        ProgramTexts t = corpus_program_texts(corpus[i].state);
        if (t.vsh + t.geom + t.psh != before[i]) differ++;
    }
    // The locale is restored before the checks, so neither their messages nor later tests run
    // under the foreign one.
    setlocale(LC_ALL, saved.c_str());
    EXPECT_STREQ(probe, "1,5") << chosen << " is not a comma-decimal locale";
    EXPECT_EQ(differ, 0u);
}

}  // namespace
