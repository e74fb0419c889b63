// The fragment stage: window clip, per-pixel depth, the four texture stages,
// up to eight register-combiner stages, the final combiner, the alpha test
// and the depth write. Also the pixel uniforms' table and values.
#include "nv2a/pgraph/glsl/psh.h"

#include <cstring>

#include "nv2a/pgraph/glsl/vsh.h"
#include "nv2a/pgraph/pgraph.h"

// One identifier serves as the GLSL name and as the field of PshUniformValues, so renaming a field
// renames the uniform in the generated program too. The size and count are typed by hand and must
// match that field.
#define PSH_ROW(name, type, size, count) \
    {#name, UniformElementType_##type, size, count, offsetof(PshUniformValues, name)}

// The count of 18 for consts is two constants for each of the eight general stages and two more
// for the final combiner, in the order that the c0_ and c1_ defines of the generator expect.
const UniformInfo PshUniformInfo[PshUniform__COUNT] = {
    PSH_ROW(alphaRef, int, 4, 1),       PSH_ROW(bumpMat, mat2, 16, 4),      PSH_ROW(bumpOffset, float, 4, 4),
    PSH_ROW(bumpScale, float, 4, 4),    PSH_ROW(clipRange, vec4, 16, 1),    PSH_ROW(clipRegion, ivec4, 16, 8),
    PSH_ROW(colorKey, uint, 4, 4),      PSH_ROW(colorKeyMask, uint, 4, 4),  PSH_ROW(consts, vec4, 16, 18),
    PSH_ROW(depthFactor, float, 4, 1),  PSH_ROW(depthOffset, float, 4, 1),  PSH_ROW(fogColor, vec4, 16, 1),
    PSH_ROW(surfaceScale, ivec2, 8, 1), PSH_ROW(texScale, float, 4, 4),
};
#undef PSH_ROW

namespace {

// A decoded input byte. mod and chan keep their bits in place instead of being shifted down, so
// chan compares directly with PS_CHANNEL_ALPHA and mod needs a shift by 5 to index the mapping
// table.
struct InputInfo {
    int reg, mod, chan;
};

struct InputVarInfo {
    InputInfo a, b, c, d;
};

// ab, cd and muxsum are destination registers. The _op and _alphablue fields are masked flag bits,
// to be tested for non-zero, not for 1.
struct OutputInfo {
    int ab, cd, muxsum, flags, ab_op, cd_op, muxsum_op, mapping, ab_alphablue, cd_alphablue;
};

struct PSStageInfo {
    InputVarInfo rgb_input, alpha_input;
    OutputInfo rgb_output, alpha_output;
    int c0, c1;
};

// Inputs a to f are read as RGB and g as a single value for the output alpha. The sum flags alter
// how PS_REGISTER_V1R0_SUM is written out.
struct FCInputInfo {
    InputInfo a, b, c, d, e, f, g;
    bool v1r0_sum, clamp_sum, inv_v1, inv_r0, enabled;
};

// Working state of one generator run. cur_stage selects the constants that get_var names, and has
// to be set before the code of a stage is built; 8 stands for the final combiner. varE and varF
// are non-null just while the final combiner's other inputs are being built. var_refs collects r0
// and r1 as they are used, for declaration at the end.
struct PixelShader {
    GenPshGlslOptions opts;
    const PshState* state;
    int num_stages;
    int flags;
    PSStageInfo stage[8];
    FCInputInfo final_input;
    int tex_modes[4], input_tex[4], dot_map[4];
    MString* varE;
    MString* varF;
    MString* code;
    int cur_stage;
    int num_var_refs;
    char var_refs[32][32];
};

// Records a register name once, in order of first use. A repeated name is ignored, so callers can
// call this at each read or write without causing a second declaration.
void add_var_ref(PixelShader* ps, const char* name)
{
    for (int i = 0; i < ps->num_var_refs; i++)
        if (strcmp(ps->var_refs[i], name) == 0) return;
    if (ps->num_var_refs < 32) snprintf(ps->var_refs[ps->num_var_refs++], 32, "%s", name);
}

// Splits a byte into register (low 4 bits), channel (bit 4) and mapping (top 3 bits). Byte 0x3C
// gives register 12, channel 0x10 and mapping 0x20. Higher bits of the argument are masked off, so
// callers may pass a shifted word.
InputInfo parse_input(uint32_t byte)
{
    return {(int)(byte & 0xF), (int)(byte & 0xE0), (int)(byte & 0x10)};
}

// The top byte is input a and the lowest is input d.
InputVarInfo parse_inputs(uint32_t word)
{
    return {parse_input(word >> 24), parse_input(word >> 16), parse_input(word >> 8), parse_input(word)};
}

// From the low end: CD destination, AB destination, sum or mux destination, 4 bits each, then the
// flags. Word 0x2C40 gives cd 0, ab 4, muxsum 12 and flags 2.
OutputInfo parse_outputs(uint32_t word)
{
    OutputInfo o;
    o.cd = (int)(word & 0xF);
    o.ab = (int)((word >> 4) & 0xF);
    o.muxsum = (int)((word >> 8) & 0xF);
    o.flags = (int)(word >> 12);
    o.cd_op = o.flags & PS_COMBINEROUTPUT_CD_DOT_PRODUCT;
    o.ab_op = o.flags & PS_COMBINEROUTPUT_AB_DOT_PRODUCT;
    o.muxsum_op = o.flags & PS_COMBINEROUTPUT_AB_CD_MUX;
    o.mapping = o.flags & 0x38;
    o.cd_alphablue = o.flags & PS_COMBINEROUTPUT_CD_BLUE_TO_ALPHA;
    o.ab_alphablue = o.flags & PS_COMBINEROUTPUT_AB_BLUE_TO_ALPHA;
    return o;
}

// The GLSL of a register as a source.
MString* get_var(PixelShader* ps, int reg)
{
    switch (reg) {
    case PS_REGISTER_ZERO: return mstring_from_str("vec4(0.0)");
    case PS_REGISTER_C0:
        // Unless the unique flag is set, the general stages share the constant of stage 0. The
        // final combiner has its own pair, c0_8 and c1_8, whatever the flags say.
        if ((ps->flags & PS_COMBINERCOUNT_UNIQUE_C0) || ps->cur_stage == 8)
            return mstring_from_fmt("c0_%d", ps->cur_stage);
        return mstring_from_str("c0_0");
    case PS_REGISTER_C1:
        if ((ps->flags & PS_COMBINERCOUNT_UNIQUE_C1) || ps->cur_stage == 8)
            return mstring_from_fmt("c1_%d", ps->cur_stage);
        return mstring_from_str("c1_0");
    case PS_REGISTER_FOG: return mstring_from_str("pFog");
    case PS_REGISTER_V0: return mstring_from_str("v0");
    case PS_REGISTER_V1: return mstring_from_str("v1");
    case PS_REGISTER_T0: return mstring_from_str("t0");
    case PS_REGISTER_T1: return mstring_from_str("t1");
    case PS_REGISTER_T2: return mstring_from_str("t2");
    case PS_REGISTER_T3: return mstring_from_str("t3");
    case PS_REGISTER_R0: add_var_ref(ps, "r0"); return mstring_from_str("r0");
    case PS_REGISTER_R1: add_var_ref(ps, "r1"); return mstring_from_str("r1");
    // The inversions and the clamp come from the final combiner's settings. The sum has no alpha
    // of its own, so reading that channel gives 0.0.
    case PS_REGISTER_V1R0_SUM: {
        add_var_ref(ps, "r0");
        const FCInputInfo& f = ps->final_input;
        const char* v1 = f.inv_v1 ? "(1.0 - v1)" : "v1";
        const char* r0 = f.inv_r0 ? "(1.0 - r0)" : "r0";
        if (f.clamp_sum) return mstring_from_fmt("clamp(vec4(%s.rgb + %s.rgb, 0.0), 0.0, 1.0)", v1, r0);
        return mstring_from_fmt("vec4(%s.rgb + %s.rgb, 0.0)", v1, r0);
    }
    case PS_REGISTER_EF_PROD:
        // Both pointers are tested because F is built while E is already set: an F input that asks
        // for the product must still take the path below.
        if (ps->varE && ps->varF)
            return mstring_from_fmt("vec4(%s * %s, 0.0)", mstring_get_str(ps->varE), mstring_get_str(ps->varF));
        // E and F themselves, or a general stage: there is no product yet.
        GLSL_LOG_ONCE("nv2a: combiner reads E*F outside the final combiner's A to D and G; zero read");
        return mstring_from_str("vec4(0.0)");
    default:
        GLSL_LOG_ONCE("nv2a: combiner register %d is undefined; zero read", reg);
        return mstring_from_str("vec4(0.0)");
    }
}

// The register written by a combiner destination, or null when the write
// goes nowhere (discard, and registers that cannot be written).
const char* dest_var(PixelShader* ps, int reg)
{
    switch (reg) {
    case PS_REGISTER_DISCARD: return nullptr;
    case PS_REGISTER_V0: return "v0";
    case PS_REGISTER_V1: return "v1";
    case PS_REGISTER_T0: return "t0";
    case PS_REGISTER_T1: return "t1";
    case PS_REGISTER_T2: return "t2";
    case PS_REGISTER_T3: return "t3";
    case PS_REGISTER_R0: add_var_ref(ps, "r0"); return "r0";
    case PS_REGISTER_R1: add_var_ref(ps, "r1"); return "r1";
    default:
        GLSL_LOG_ONCE("nv2a: combiner writes register %d, which cannot be written; write dropped", reg);
        return nullptr;
    }
}

// Builds the text of one combiner input: register, then channel, then mapping. An RGB input is a
// vec3, either the colour or alpha repeated three times; an alpha input is one float, alpha or
// blue. The caller must release the string.
MString* get_input_var(PixelShader* ps, InputInfo in, bool is_alpha)
{
    MString* reg = get_var(ps, in.reg);
    const char* suffix;
    if (!is_alpha)
        suffix = in.chan == PS_CHANNEL_ALPHA ? ".aaa" : ".rgb";
    else
        suffix = in.chan == PS_CHANNEL_ALPHA ? ".a" : ".b";
    MString* v = mstring_from_fmt("%s%s", mstring_get_str(reg), suffix);
    mstring_unref(reg);

    // Indexed by the top three bits of the input byte, so the order is fixed. Mapping 0x20 picks
    // entry 1, the inversion: a value of 0.25 becomes 0.75. The first six entries remove negative
    // values first; the last two keep the sign.
    static const char* const kMapping[8] = {
        "max(%s, 0.0)",        "(1.0 - clamp(%s, 0.0, 1.0))", "(2.0 * max(%s, 0.0) - 1.0)", "(-2.0 * max(%s, 0.0) + 1.0)",
        "(max(%s, 0.0) - 0.5)", "(-max(%s, 0.0) + 0.5)",       "%s",                         "-%s",
    };
    MString* res = mstring_new();
    // The table entries are fixed formats with one %s each.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    mstring_append_fmt(res, kMapping[(in.mod >> 5) & 7], mstring_get_str(v));
#pragma GCC diagnostic pop
    mstring_unref(v);
    return res;
}

// Applies the output bias or scale to an expression. The identity cases return the same string
// with one more reference, so the caller can release the result in the same way in each case.
MString* get_output(MString* expr, int mapping)
{
    switch (mapping) {
    case PS_COMBINEROUTPUT_IDENTITY: return mstring_ref(expr);
    case PS_COMBINEROUTPUT_BIAS: return mstring_from_fmt("(%s - 0.5)", mstring_get_str(expr));
    case PS_COMBINEROUTPUT_SHIFTLEFT_1: return mstring_from_fmt("(%s * 2.0)", mstring_get_str(expr));
    case PS_COMBINEROUTPUT_SHIFTLEFT_1_BIAS: return mstring_from_fmt("((%s - 0.5) * 2.0)", mstring_get_str(expr));
    case PS_COMBINEROUTPUT_SHIFTLEFT_2: return mstring_from_fmt("(%s * 4.0)", mstring_get_str(expr));
    case PS_COMBINEROUTPUT_SHIFTRIGHT_1: return mstring_from_fmt("(%s / 2.0)", mstring_get_str(expr));
    default:
        GLSL_LOG_ONCE("nv2a: combiner output mapping %d is undefined, identity used", mapping);
        return mstring_ref(expr);
    }
}

// Appends one part (RGB or alpha) of a combiner stage's computation to the
// code and returns its register writes, which follow both parts.
MString* add_stage_code(PixelShader* ps, InputVarInfo input, OutputInfo output, const char* write_mask,
                        const char* caster, bool is_alpha)
{
    MString* a = get_input_var(ps, input.a, is_alpha);
    MString* b = get_input_var(ps, input.b, is_alpha);
    MString* c = get_input_var(ps, input.c, is_alpha);
    MString* d = get_input_var(ps, input.d, is_alpha);

    // A dot product yields a float even for RGB, which the caster later spreads over three
    // components. In the alpha part the operands are floats, and dot() of two floats is their
    // plain product.
    MString* ab = mstring_from_fmt(output.ab_op ? "dot(%s, %s)" : "(%s * %s)", mstring_get_str(a), mstring_get_str(b));
    MString* cd = mstring_from_fmt(output.cd_op ? "dot(%s, %s)" : "(%s * %s)", mstring_get_str(c), mstring_get_str(d));

    MString* ab_mapping = get_output(ab, output.mapping);
    MString* cd_mapping = get_output(cd, output.mapping);
    // These calls are needed even where no text follows from them directly: dest_var also
    // registers r0 and r1 for declaration.
    const char* ab_dest = dest_var(ps, output.ab);
    const char* cd_dest = dest_var(ps, output.cd);
    const char* sum_dest = dest_var(ps, output.muxsum);

    // Results go to the temporaries ab, cd and mux_sum rather than to registers, so a later input
    // of the same stage still reads the register's old value. The RGB and alpha parts use
    // different components of the temporaries and cannot overwrite each other.
    if (ab_dest)
        mstring_append_fmt(ps->code, "ab.%s = clamp(%s(%s), -1.0, 1.0);\n", write_mask, caster,
                           mstring_get_str(ab_mapping));
    if (cd_dest)
        mstring_append_fmt(ps->code, "cd.%s = clamp(%s(%s), -1.0, 1.0);\n", write_mask, caster,
                           mstring_get_str(cd_mapping));

    MString* sum;
    // The mux picks CD when the condition holds, else AB. The condition tests r0's alpha, either
    // against 0.5 or by the lowest bit of its 8-bit value: 3/255 is odd and picks CD. The caster
    // wraps both arms because ?: needs equal types, and one of them may be a dot product.
    if (output.muxsum_op) {
        const char* cond = (ps->flags & PS_COMBINERCOUNT_MUX_MSB) ? "r0.a >= 0.5" : "(uint(r0.a * 255.0) & 1u) == 1u";
        add_var_ref(ps, "r0");
        sum = mstring_from_fmt("((%s) ? %s(%s) : %s(%s))", cond, caster, mstring_get_str(cd), caster,
                               mstring_get_str(ab));
    } else {
        // The sum uses the unmapped products, so that the mapping is applied once. With AB = 0.25,
        // CD = 0.125 and a scale of 2, the sum register gets 0.75, while AB and CD themselves are
        // written as 0.5 and 0.25.
        sum = mstring_from_fmt("(%s + %s)", mstring_get_str(ab), mstring_get_str(cd));
    }
    if (sum_dest) {
        MString* sum_mapping = get_output(sum, output.mapping);
        mstring_append_fmt(ps->code, "mux_sum.%s = clamp(%s(%s), -1.0, 1.0);\n", write_mask, caster,
                           mstring_get_str(sum_mapping));
        mstring_unref(sum_mapping);
    }

    MString* assign = mstring_new();
    if (ab_dest) {
        mstring_append_fmt(assign, "%s.%s = ab.%s;\n", ab_dest, write_mask, write_mask);
        // Blue to alpha is written in the RGB part's assignments. The caller appends the alpha
        // part's assignments after them, so an alpha write to the same register replaces this one.
        if (!is_alpha && output.ab_alphablue) mstring_append_fmt(assign, "%s.a = ab.b;\n", ab_dest);
    }
    if (cd_dest) {
        mstring_append_fmt(assign, "%s.%s = cd.%s;\n", cd_dest, write_mask, write_mask);
        if (!is_alpha && output.cd_alphablue) mstring_append_fmt(assign, "%s.a = cd.b;\n", cd_dest);
    }
    // The sum is assigned last, so it wins if several outputs name the same register.
    if (sum_dest) mstring_append_fmt(assign, "%s.%s = mux_sum.%s;\n", sum_dest, write_mask, write_mask);

    // The identity mapping returned a further reference to ab or cd, so releasing both names is
    // balanced.
    for (MString* s : {a, b, c, d, ab, cd, ab_mapping, cd_mapping, sum}) mstring_unref(s);
    return assign;
}

// Emits the final combiner, which computes D + A*B + (1 - A)*C for the colour and takes alpha from
// G.
void add_final_stage_code(PixelShader* ps, FCInputInfo final)
{
    ps->cur_stage = 8;
    mstring_append(ps->code, "// Final Combiner\n");
    // E and F must be built before A to D and G, since get_var inserts their texts when one of
    // those inputs reads the product.
    ps->varE = get_input_var(ps, final.e, false);
    ps->varF = get_input_var(ps, final.f, false);
    MString* a = get_input_var(ps, final.a, false);
    MString* b = get_input_var(ps, final.b, false);
    MString* c = get_input_var(ps, final.c, false);
    MString* d = get_input_var(ps, final.d, false);
    MString* g = get_input_var(ps, final.g, true);
    // mix(C, B, A) gives B where A is 1. With A = 0.25, B = 1.0, C = 0.0 and D = 0.5 the colour is
    // 0.75. The vec3 casts keep the three arguments of mix of one type.
    mstring_append_fmt(ps->code, "fragColor.rgb = %s + mix(vec3(%s), vec3(%s), vec3(%s));\n", mstring_get_str(d),
                       mstring_get_str(c), mstring_get_str(b), mstring_get_str(a));
    mstring_append_fmt(ps->code, "fragColor.a = %s;\n", mstring_get_str(g));
    for (MString* s : {a, b, c, d, g, ps->varE, ps->varF}) mstring_unref(s);
    // The strings were just released, so the pointers are cleared to keep get_var from reading
    // freed text.
    ps->varE = ps->varF = nullptr;
}

// Helper functions included in full in each program, whether used or not. sign1, sign2 and sign3
// turn an unsigned 8-bit channel into a signed value under three conventions: under sign3, 127
// gives 1.0 and 255 gives -1/127. area returns twice the signed area, with the same
// error-corrected determinant as the geometry stage. The gaussian3x3 weights add up to 1, so
// filtering keeps brightness. remap2DToCube places a 2D coordinate on the +X face, the inverse of
// that branch in remapCubeTo2D.
const char kPshLibrary[] =
    "float sign1(float x) {\n"
    "    x *= 255.0;\n"
    "    return (x - 128.0) / 127.0;\n"
    "}\n"
    "float sign2(float x) {\n"
    "    x *= 255.0;\n"
    "    if (x >= 128.0) return (x - 255.5) / 127.5;\n"
    "    else return (x + 0.5) / 127.5;\n"
    "}\n"
    "float sign3(float x) {\n"
    "    x *= 255.0;\n"
    "    if (x >= 128.0) return (x - 256.0) / 127.0;\n"
    "    else return x / 127.0;\n"
    "}\n"
    "float sign3_to_0_to_1(float x) {\n"
    "    if (x >= 0.0) return x / 2.0;\n"
    "    else return 1.0 + x / 2.0;\n"
    "}\n"
    "vec3 dotmap_zero_to_one(vec4 col) {\n"
    "    return col.rgb;\n"
    "}\n"
    "vec3 dotmap_minus1_to_1_d3d(vec4 col) {\n"
    "    return vec3(sign1(col.r), sign1(col.g), sign1(col.b));\n"
    "}\n"
    "vec3 dotmap_minus1_to_1_gl(vec4 col) {\n"
    "    return vec3(sign2(col.r), sign2(col.g), sign2(col.b));\n"
    "}\n"
    "vec3 dotmap_minus1_to_1(vec4 col) {\n"
    "    return vec3(sign3(col.r), sign3(col.g), sign3(col.b));\n"
    "}\n"
    "vec3 dotmap_hilo_1(vec4 col) {\n"
    "    uvec4 i = uvec4(col * 255.0);\n"
    "    return vec3(float(i.a * 256u + i.r) / 65535.0, float(i.g * 256u + i.b) / 65535.0, 1.0);\n"
    "}\n"
    "vec3 dotmap_hilo_hemisphere_d3d(vec4 col) {\n"
    "    return col.rgb;\n"
    "}\n"
    "vec3 dotmap_hilo_hemisphere_gl(vec4 col) {\n"
    "    return col.rgb;\n"
    "}\n"
    "vec3 dotmap_hilo_hemisphere(vec4 col) {\n"
    "    return col.rgb;\n"
    "}\n"
    "float kahan_det(vec2 a, vec2 b) {\n"
    "    precise float cd = a.y * b.x;\n"
    "    precise float err = fma(-a.y, b.x, cd);\n"
    "    precise float dop = fma(a.x, b.y, -cd);\n"
    "    precise float result = dop + err;\n"
    "    return result;\n"
    "}\n"
    "float area(vec2 a, vec2 b, vec2 c) {\n"
    "    return kahan_det(b - a, c - a);\n"
    "}\n"
    "const float gaussian3x3[9] = float[9](\n"
    "    1.0/16.0, 2.0/16.0, 1.0/16.0,\n"
    "    2.0/16.0, 4.0/16.0, 2.0/16.0,\n"
    "    1.0/16.0, 2.0/16.0, 1.0/16.0);\n"
    "const vec2 convolution3x3[9] = vec2[9](\n"
    "    vec2(-1.0,-1.0), vec2(0.0,-1.0), vec2(1.0,-1.0),\n"
    "    vec2(-1.0, 0.0), vec2(0.0, 0.0), vec2(1.0, 0.0),\n"
    "    vec2(-1.0, 1.0), vec2(0.0, 1.0), vec2(1.0, 1.0));\n"
    "vec2 remapCubeTo2D(vec3 co) {\n"
    "    vec3 a = abs(co);\n"
    "    if (a.x > a.y && a.x > a.z) {\n"
    "        return (co.x > 0.0 ? vec2(-co.z, co.y) : vec2(co.z, co.y)) / a.x;\n"
    "    } else if (a.y > a.x && a.y > a.z) {\n"
    "        return (co.y > 0.0 ? vec2(co.x, -co.z) : vec2(co.x, co.z)) / a.y;\n"
    "    } else {\n"
    "        return (co.z > 0.0 ? vec2(co.x, co.y) : vec2(-co.x, co.y)) / a.z;\n"
    "    }\n"
    "}\n"
    "vec3 remap2DToCube(vec3 co) {\n"
    "    vec2 st = co.xy / co.z;\n"
    "    return normalize(vec3(1.0, st.y, -st.x));\n"
    "}\n";

// Rebuilds the texel as a packed word with alpha on top, then red, green and blue, and compares it
// under the mask. Rounding is needed because a sampled channel times 255 may land just below its
// integer.
const char kCheckColorKey[] =
    "bool check_color_key(vec4 texel, uint color_key, uint color_key_mask) {\n"
    "    uvec4 b = uvec4(round(clamp(texel, 0.0, 1.0) * 255.0));\n"
    "    uint color = (b.a << 24) | (b.r << 16) | (b.g << 8) | b.b;\n"
    "    return (color & color_key_mask) == (color_key & color_key_mask);\n"
    "}\n";

// Indexed by the dot-mapping number, so the order must stay. Callers replace numbers of 8 and
// above with 0 before indexing.
const char* const kDotMaps[8] = {
    "dotmap_zero_to_one",         "dotmap_minus1_to_1_d3d",     "dotmap_minus1_to_1_gl", "dotmap_minus1_to_1",
    "dotmap_hilo_1",              "dotmap_hilo_hemisphere_d3d", "dotmap_hilo_hemisphere_gl",
    "dotmap_hilo_hemisphere",
};

// Shared by the shadow comparison and the alpha test, indexed by the function number. The empty
// first and last entries belong to never and always, which both users handle before they build a
// comparison.
const char* const kCompareOps[8] = {"", "<", "==", "<=", ">", "!=", ">=", ""};

// Texture stages.

struct StageText {
    // Text at global scope: samplers and the helper functions that some stages need. vars, in
    // contrast, goes inside main().
    MString* preamble;
    MString* vars;
    // Set once the colour-key function is in the preamble, because a second definition would not
    // compile.
    bool color_key_helper;
    // Marks the stages that have declared a dot<i> variable. Later modes that combine dot products
    // check this before naming them.
    bool dot_declared[4];
};

// Whether `mode` may sit on stage i, and what it needs of earlier stages.
bool mode_allowed(const PixelShader* ps, const StageText* st, int i, int mode)
{
    switch (mode) {
    case PS_TEXTUREMODES_BUMPENVMAP:
    case PS_TEXTUREMODES_BUMPENVMAP_LUM:
    case PS_TEXTUREMODES_DPNDNT_AR:
    case PS_TEXTUREMODES_DPNDNT_GB:
        return i >= 1;
    case PS_TEXTUREMODES_BRDF:
    case PS_TEXTUREMODES_DOT_ZW:
        return i >= 2;
    case PS_TEXTUREMODES_DOT_ST:
        return i >= 2 && st->dot_declared[i - 1];
    case PS_TEXTUREMODES_DOT_RFLCT_DIFF:
        // The diffuse reflection on stage 2 also computes stage 3's dot product early, so the
        // texture that stage 3 reads must already exist, which limits it to stage 0 or 1.
        return i == 2 && st->dot_declared[1] && ps->input_tex[3] >= 0 && ps->input_tex[3] < 2;
    case PS_TEXTUREMODES_DOT_RFLCT_SPEC:
    case PS_TEXTUREMODES_DOT_STR_3D:
    case PS_TEXTUREMODES_DOT_STR_CUBE:
        // These modes build a three-component vector from the dot products of stages 1, 2 and 3,
        // so both earlier ones must have been declared.
        return i == 3 && st->dot_declared[1] && st->dot_declared[2];
    case PS_TEXTUREMODES_DOTPRODUCT:
        return i == 1 || i == 2;
    case PS_TEXTUREMODES_DOT_RFLCT_SPEC_CONST:
        return i == 3;
    default:
        return mode <= PS_TEXTUREMODES_DOT_RFLCT_SPEC_CONST;
    }
}

// Tells whether the generated text names the result of the stage's input texture. append_stage
// uses it to make sure that this result is declared earlier in main().
bool mode_reads_input(int mode)
{
    switch (mode) {
    case PS_TEXTUREMODES_BUMPENVMAP:
    case PS_TEXTUREMODES_BUMPENVMAP_LUM:
    case PS_TEXTUREMODES_DOT_ST:
    case PS_TEXTUREMODES_DOT_ZW:
    case PS_TEXTUREMODES_DOT_RFLCT_DIFF:
    case PS_TEXTUREMODES_DOT_RFLCT_SPEC:
    case PS_TEXTUREMODES_DOT_STR_3D:
    case PS_TEXTUREMODES_DOT_STR_CUBE:
    case PS_TEXTUREMODES_DPNDNT_AR:
    case PS_TEXTUREMODES_DPNDNT_GB:
    case PS_TEXTUREMODES_DOTPRODUCT:
        return true;
    default:
        return false;
    }
}

// The sampler a mode reads, null for none; *bad is set for a dimensionality
// the mode cannot sample.
const char* get_sampler_type(const PshState* s, int mode, int i, bool* bad)
{
    int dim = s->dim_tex[i];
    bool cube = s->tex_cubemap[i];
    *bad = false;
    switch (mode) {
    case PS_TEXTUREMODES_PROJECT2D:
        if (dim == 3) return "sampler3D";
        if (dim == 2) return cube ? "samplerCube" : "sampler2D";
        break;
    case PS_TEXTUREMODES_PROJECT3D:
    case PS_TEXTUREMODES_DOT_STR_3D:
        // A depth texture gets a 2D sampler here whatever its dimensionality, as the shadow path
        // in append_stage requires one.
        if (s->shadow_map[i] || dim == 2) return "sampler2D";
        if (dim == 3) return "sampler3D";
        break;
    case PS_TEXTUREMODES_CUBEMAP:
    case PS_TEXTUREMODES_DOT_RFLCT_DIFF:
    case PS_TEXTUREMODES_DOT_RFLCT_SPEC:
    case PS_TEXTUREMODES_DOT_STR_CUBE:
        if (dim == 2) return cube ? "samplerCube" : "sampler2D";
        break;
    case PS_TEXTUREMODES_BUMPENVMAP:
    case PS_TEXTUREMODES_BUMPENVMAP_LUM:
        if (dim == 2) return "sampler2D";
        if (dim == 3) return "sampler3D";
        break;
    case PS_TEXTUREMODES_DOT_ST:
    case PS_TEXTUREMODES_DPNDNT_AR:
    case PS_TEXTUREMODES_DPNDNT_GB:
        if (dim == 2) return "sampler2D";
        break;
    default:
        return nullptr;
    }
    *bad = true;
    return nullptr;
}

// A small fixed buffer returned by value, so a variable name can be built and passed on without
// allocating. When coord_name(...).s is passed straight into a call, the temporary lives until
// that call ends.
struct Name {
    char s[24];
};
Name coord_name(const char* fmt, int stage)
{
    Name n;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(n.s, sizeof n.s, fmt, stage);
#pragma GCC diagnostic pop
    return n;
}

// Scales a coordinate to texels, steps over the texture's 4-texel border
// and rescales to the stored size. Two-component coordinates take the first
// two sizes.
void apply_border_adjustment(const PshState* s, MString* vars, int i, const char* var, int components)
{
    // A logical width of 0 marks a texture without a border, and the coordinate is left alone.
    // Otherwise, with a logical size of 64 and an inverse real size of 1/128, coordinate 0 becomes
    // 4/128 = 0.03125 and 1 becomes 68/128 = 0.53125. The named variable is changed in place, so
    // this must come before the fetch.
    if (s->border_logical_size[i][0] == 0.0f) return;
    GlslFloat l[3], r[3];
    for (int k = 0; k < 3; k++) {
        l[k] = glsl_float(s->border_logical_size[i][k]);
        r[k] = glsl_float(s->border_inv_real_size[i][k]);
    }
    if (components == 2)
        mstring_append_fmt(vars,
                           "vec2 t%dLogicalSize = vec2(%s, %s);\n"
                           "%s.xy = (%s.xy * t%dLogicalSize + vec2(4, 4)) * vec2(%s, %s);\n",
                           i, l[0].s, l[1].s, var, var, i, r[0].s, r[1].s);
    else
        mstring_append_fmt(vars,
                           "vec3 t%dLogicalSize = vec3(%s, %s, %s);\n"
                           "%s.xyz = (%s.xyz * t%dLogicalSize + vec3(4, 4, 4)) * vec3(%s, %s, %s);\n",
                           i, l[0].s, l[1].s, l[2].s, var, var, i, r[0].s, r[1].s, r[2].s);
}

// Declares t<i> as all ones or all zeros from a depth comparison. The stored depth is the left
// operand. compare selects between testing against the pixel's own depth, for 3D projection, and
// testing against zero, for 2D projection.
void append_shadowmap(const PixelShader* ps, MString* vars, int i, bool compare, const char* norm)
{
    PshShadowDepthFunc func = ps->state->shadow_depth_func;
    // A function with a fixed answer needs no fetch. Function numbers above always are treated as
    // always, which also keeps the operator lookup below within its table.
    if (func == SHADOW_DEPTH_FUNC_NEVER) {
        mstring_append_fmt(vars, "vec4 t%d = vec4(0.0);\n", i);
        return;
    }
    if (func == SHADOW_DEPTH_FUNC_ALWAYS || func > SHADOW_DEPTH_FUNC_ALWAYS) {
        mstring_append_fmt(vars, "vec4 t%d = vec4(1.0);\n", i);
        return;
    }
    // The coordinate is passed as x, y, w because a projective fetch from a 2D sampler divides by
    // the last component.
    mstring_append_fmt(vars, "%svec4 t%d_depth%s = textureProj(texSamp%d, %s(pT%d.xyw));\n", "", i, "", i, norm, i);
    const char* op = kCompareOps[func];
    if (compare) {
        // The stored depth's range: 24-bit when y is positive, else a
        // positive z selects the 16-bit float range.
        mstring_append_fmt(vars,
                           "float t%d_max_depth;\n"
                           "if (t%d_depth.y > 0) {\n"
                           "  t%d_max_depth = 0xFFFFFF;\n"
                           "} else {\n"
                           "  t%d_max_depth = t%d_depth.z > 0 ? 511.9375 : 0xFFFF;\n"
                           "}\n"
                           "t%d_depth.x *= t%d_max_depth;\n"
                           "pT%d.z = clamp(pT%d.z / pT%d.w, 0, t%d_max_depth);\n"
                           "vec4 t%d = vec4(t%d_depth.x %s pT%d.z ? 1.0 : 0.0);\n",
                           i, i, i, i, i, i, i, i, i, i, i, i, i, op, i);
    } else {
        mstring_append_fmt(vars, "vec4 t%d = vec4(t%d_depth.x %s 0.0 ? 1.0 : 0.0);\n", i, i, op);
    }
}

// The cube fetch of a reflection or STR vector, or its 2D remap.
void append_cube_fetch(MString* vars, int i, bool cube, const char* vec)
{
    // A direction goes straight into a cube sampler. For a 2D sampler it is first projected onto a
    // face, and vec itself is overwritten, so its original direction is gone afterwards.
    if (cube) {
        mstring_append_fmt(vars, "vec4 t%d = texture(texSamp%d, %s%s);\n", i, i, vec, "");
    } else {
        mstring_append_fmt(vars, "%s.xy = remapCubeTo2D(%s);\n", vec, vec);
        mstring_append_fmt(vars, "vec4 t%d = texture(texSamp%d, %s%s);\n", i, i, vec, ".xy");
    }
}

// Writes one stage's declaration of t<i>, with its coordinates, keys and kills, to vars, and its
// sampler and helpers to the preamble. Stages must be handled in the order 0 to 3, because a stage
// may name the t and dot variables of earlier ones. A setting that cannot be honoured falls back
// to PS_TEXTUREMODES_NONE, so t<i> still exists for the combiners.
void append_stage(PixelShader* ps, StageText* st, int i)
{
    const PshState* s = ps->state;
    MString* vars = st->vars;
    int mode = ps->tex_modes[i];

    if (mode > PS_TEXTUREMODES_DOT_RFLCT_SPEC_CONST) {
        GLSL_LOG_ONCE("nv2a: texture mode 0x%x is undefined; stage %d reads (0, 0, 0, 1)", mode, i);
        mode = PS_TEXTUREMODES_NONE;
    }
    // The input must be an earlier stage, otherwise its t variable would not be declared yet.
    // Stage 0 has input -1 and so fails here for a mode that reads an input.
    if (mode_reads_input(mode) && (ps->input_tex[i] < 0 || ps->input_tex[i] >= i)) {
        GLSL_LOG_ONCE("nv2a: texture stage %d reads stage %d, which does not precede it; it reads (0, 0, 0, 1)", i,
                      ps->input_tex[i]);
        mode = PS_TEXTUREMODES_NONE;
    }
    if (!mode_allowed(ps, st, i, mode)) {
        GLSL_LOG_ONCE("nv2a: texture mode %d cannot run on stage %d with the stages before it; it reads (0, 0, 0, 1)",
                      mode, i);
        mode = PS_TEXTUREMODES_NONE;
    }
    bool bad_dims;
    // This has to follow the mode checks, since the fallback mode needs no sampler and then
    // reports no bad dimensionality.
    const char* sampler = get_sampler_type(s, mode, i, &bad_dims);
    if (bad_dims) {
        GLSL_LOG_ONCE("nv2a: texture mode %d cannot sample %d-dimensional textures (stage %d); it reads (0, 0, 0, 1)",
                      mode, s->dim_tex[i], i);
        mode = PS_TEXTUREMODES_NONE;
    }

    // Linear textures are sampled in texel units, through a 2D sampler only.
    bool rect = s->rect_tex[i] && sampler && strcmp(sampler, "sampler2D") == 0;
    // On these stages the coordinate is already normalised: it comes from a texture's colour or
    // from gl_PointCoord, and dividing it by the size again would shrink it towards zero.
    if (rect && (mode == PS_TEXTUREMODES_DPNDNT_AR || mode == PS_TEXTUREMODES_DPNDNT_GB ||
                 (i == 3 && s->point_sprite))) {
        GLSL_LOG_ONCE("nv2a: linear texture on dependent or point-sprite stage %d sampled as a normalised one", i);
        rect = false;
    }
    // An empty name leaves plain parentheses around the coordinate in the formats below, so the
    // same text serves linear and normalised textures.
    char norm[16] = "";
    if (rect) snprintf(norm, sizeof norm, "norm%d", i);

    bool shadow = s->shadow_map[i];
    // The depth comparison is written for the two projective modes on a 2D sampler. In other
    // sampling modes the texture is read like a colour texture.
    if (shadow && !((mode == PS_TEXTUREMODES_PROJECT2D || mode == PS_TEXTUREMODES_PROJECT3D) && sampler &&
                    strcmp(sampler, "sampler2D") == 0)) {
        if (mode != PS_TEXTUREMODES_NONE)
            GLSL_LOG_ONCE("nv2a: depth texture in texture mode %d (stage %d) sampled as colour", mode, i);
        shadow = false;
    }

    int dot_map = ps->dot_map[i];
    if (dot_map >= 8) {
        GLSL_LOG_ONCE("nv2a: dot-product mapping %d is undefined, zero-to-one used", dot_map);
        dot_map = 0;
    }
    const char* dmap = kDotMaps[dot_map];
    int in = ps->input_tex[i];
    // Declares dot<i> from the stage's coordinate and the mapped input texture. The flag is set
    // together with the text, so that it stays true to what has been declared.
    auto dot_line = [&]() {
        mstring_append_fmt(vars, "float dot%d = dot(pT%d.xyz, %s(t%d));\n", i, i, dmap, in);
        st->dot_declared[i] = true;
    };

    switch (mode) {
    case PS_TEXTUREMODES_NONE:
        mstring_append_fmt(vars, "vec4 t%d = vec4(0.0, 0.0, 0.0, 1.0); /* PS_TEXTUREMODES_NONE */\n", i);
        sampler = nullptr;
        break;
    case PS_TEXTUREMODES_PROJECT2D: {
        if (shadow) {
            append_shadowmap(ps, vars, i, false, norm);
            break;
        }
        apply_border_adjustment(s, vars, i, coord_name("pT%d", i).s, 3);
        ConvolutionFilter conv = s->conv_tex[i];
        // The filter is limited to 2D samplers because it offsets two components by texel steps
        // and passes a three-component projective coordinate.
        if ((conv == CONVOLUTION_FILTER_QUINCUNX || conv == CONVOLUTION_FILTER_GAUSSIAN) &&
            strcmp(sampler, "sampler2D") == 0) {
            // Both kernels use the Gaussian weights.
            mstring_append_fmt(vars,
                               "vec4 t%d = vec4(0.0);\n"
                               "for (int i = 0; i < 9; i++) {\n"
                               "    vec3 texCoordDelta = vec3(convolution3x3[i], 0);\n"
                               "    texCoordDelta.xy /= textureSize(texSamp%d, 0);\n"
                               "    t%d += textureProj(texSamp%d, %s(pT%d.xyw) + texCoordDelta) * gaussian3x3[i];\n"
                               "}\n",
                               i, i, i, i, norm, i);
        } else if (s->dim_tex[i] == 3) {
            // A 3D texture read by a 2D projection gets a third coordinate of 0. The
            // four-component form is what a projective fetch from a 3D sampler takes.
            mstring_append_fmt(vars, "vec4 t%d = textureProj(texSamp%d, vec4(pT%d.xy, 0.0, pT%d.w));\n", i, i, i, i);
        } else if (s->tex_cubemap[i]) {
            mstring_append_fmt(vars, "vec4 t%d = texture(texSamp%d, remap2DToCube(%s(pT%d.xyw)));\n", i, i, norm, i);
        } else {
            mstring_append_fmt(vars, "vec4 t%d = textureProj(texSamp%d, %s(pT%d.xyw));\n", i, i, norm, i);
        }
        break;
    }
    case PS_TEXTUREMODES_PROJECT3D: {
        if (shadow) {
            append_shadowmap(ps, vars, i, true, norm);
            break;
        }
        apply_border_adjustment(s, vars, i, coord_name("pT%d", i).s, 3);
        mstring_append_fmt(vars, "vec4 t%d = textureProj(texSamp%d, %s(pT%d.xyzw));\n", i, i, norm, i);
        break;
    }
    case PS_TEXTUREMODES_CUBEMAP:
        if (s->tex_cubemap[i]) {
            mstring_append_fmt(vars, "vec4 t%d = texture(texSamp%d, pT%d.xy%s);\n", i, i, i, "z");
        } else {
            mstring_append_fmt(vars, "pT%d.xy = remapCubeTo2D(pT%d.xyz);\n", i, i);
            mstring_append_fmt(vars, "vec4 t%d = texture(texSamp%d, pT%d.xy%s);\n", i, i, i, "");
        }
        break;
    case PS_TEXTUREMODES_PASSTHRU:
        mstring_append_fmt(vars, "vec4 t%d = pT%d;\n", i, i);
        break;
    case PS_TEXTUREMODES_CLIPPLANE:
        mstring_append_fmt(vars, "vec4 t%d = vec4(0.0); /* PS_TEXTUREMODES_CLIPPLANE */\n", i);
        // Tests the four coordinates separately, and one failing is enough to drop the pixel. A
        // set compare_mode entry discards values of zero or more, a clear one discards negative
        // values.
        for (int j = 0; j < 4; j++)
            mstring_append_fmt(vars, "  if(pT%d.%c %s 0.0) { discard; };\n", i, "xyzw"[j],
                               s->compare_mode[i][j] ? ">=" : "<");
        break;
    case PS_TEXTUREMODES_BUMPENVMAP:
    case PS_TEXTUREMODES_BUMPENVMAP_LUM: {
        bool lum = mode == PS_TEXTUREMODES_BUMPENVMAP_LUM;
        char delta[16];
        if (lum) {
            // The offset comes from the input's blue and green as signed values. Red goes to the
            // third component, named p below, and scales the luminance; the matrix touches the
            // first two components only.
            mstring_append_fmt(vars, "vec3 dsdtl%d = vec3(sign3(t%d.b), sign3(t%d.g), t%d.r);\n", i, in, in, in);
            mstring_append_fmt(vars, "dsdtl%d.st = bumpMat[%d] * dsdtl%d.st;\n", i, i, i);
            snprintf(delta, sizeof delta, "dsdtl%d.st", i);
        } else {
            mstring_append_fmt(vars, "vec2 dsdt%d = vec2(sign3(t%d.b), sign3(t%d.g));\n", i, in, in);
            mstring_append_fmt(vars, "dsdt%d = bumpMat[%d] * dsdt%d;\n", i, i, i);
            snprintf(delta, sizeof delta, "dsdt%d", i);
        }
        // A 3D texture keeps its own third coordinate and is offset in x and y.
        if (s->dim_tex[i] == 3)
            mstring_append_fmt(vars, "vec4 t%d = texture(texSamp%d, vec3(pT%d.xy + %s, pT%d.z));\n", i, i, i, delta, i);
        else
            mstring_append_fmt(vars, "vec4 t%d = texture(texSamp%d, %s(pT%d.xy + %s));\n", i, i, norm, i, delta);
        if (lum)
            mstring_append_fmt(vars, "t%d = t%d * (bumpScale[%d] * dsdtl%d.p + bumpOffset[%d]);\n", i, i, i, i, i);
        break;
    }
    case PS_TEXTUREMODES_BRDF:
        mstring_append_fmt(vars, "vec4 t%d = vec4(0.0); /* PS_TEXTUREMODES_BRDF */\n", i);
        break;
    case PS_TEXTUREMODES_DOT_ST: {
        mstring_append(vars, "/* PS_TEXTUREMODES_DOT_ST */\n");
        // Must come before the next line, which pairs the previous stage's dot product with the
        // one declared here.
        dot_line();
        mstring_append_fmt(vars, "vec2 dotST%d = vec2(dot%d, dot%d);\n", i, i - 1, i);
        Name coord = coord_name("dotST%d", i);
        apply_border_adjustment(s, vars, i, coord.s, 2);
        mstring_append_fmt(vars, "vec4 t%d = texture(texSamp%d, %s(dotST%d));\n", i, i, norm, i);
        break;
    }
    case PS_TEXTUREMODES_DOT_ZW:
        mstring_append(vars, "/* PS_TEXTUREMODES_DOT_ZW */\n");
        dot_line();
        mstring_append_fmt(vars, "vec4 t%d = vec4(0.0);\n", i);
        break;
    case PS_TEXTUREMODES_DOT_RFLCT_DIFF: {
        mstring_append(vars, "/* PS_TEXTUREMODES_DOT_RFLCT_DIFF */\n");
        dot_line();
        // The normal's third component is taken from stage 3's coordinates, mapping and input,
        // although this is stage 2. An undefined mapping falls back to entry 0, as for the stage's
        // own.
        int map3 = ps->dot_map[3] < 8 ? ps->dot_map[3] : 0;
        mstring_append_fmt(vars, "float dot%d_n = dot(pT%d.xyz, %s(t%d));\n", i, 3, kDotMaps[map3], ps->input_tex[3]);
        mstring_append_fmt(vars, "vec3 n_%d = vec3(dot%d, dot%d, dot%d_n);\n", i, i - 1, i, i);
        Name coord = coord_name("n_%d", i);
        apply_border_adjustment(s, vars, i, coord.s, 3);
        append_cube_fetch(vars, i, s->tex_cubemap[i], coord.s);
        break;
    }
    case PS_TEXTUREMODES_DOT_RFLCT_SPEC: {
        mstring_append(vars, "/* PS_TEXTUREMODES_DOT_RFLCT_SPEC */\n");
        dot_line();
        mstring_append_fmt(vars, "vec3 n_%d = vec3(dot%d, dot%d, dot%d);\n", i, i - 2, i - 1, i);
        // The eye vector is carried in the w components of the coordinates of stages 1, 2 and 3.
        mstring_append_fmt(vars, "vec3 e_%d = vec3(pT%d.w, pT%d.w, pT%d.w);\n", i, i - 2, i - 1, i);
        // Reflects e about n, and dividing by dot(n, n) removes the need for a unit-length normal.
        // With n = (0, 0, 2) and e = (1, 0, 1), both dot(n, e) = 2 and dot(n, n) = 4 enter, and rv
        // is (0, 0, 2) - e = (-1, 0, 1).
        mstring_append_fmt(vars, "vec3 rv_%d = 2*n_%d*dot(n_%d,e_%d)/dot(n_%d,n_%d) - e_%d;\n", i, i, i, i, i, i, i);
        Name coord = coord_name("rv_%d", i);
        apply_border_adjustment(s, vars, i, coord.s, 3);
        append_cube_fetch(vars, i, s->tex_cubemap[i], coord.s);
        break;
    }
    case PS_TEXTUREMODES_DOT_STR_3D: {
        mstring_append(vars, "/* PS_TEXTUREMODES_DOT_STR_3D */\n");
        mstring_append_fmt(vars, "float dot%d = dot(pT%d.xyz, %s(t%d));\nvec3 dotSTR%d = vec3(dot%d, dot%d, dot%d);\n",
                           i, i, dmap, in, i, i - 2, i - 1, i);
        st->dot_declared[i] = true;
        Name coord = coord_name("dotSTR%d", i);
        apply_border_adjustment(s, vars, i, coord.s, 3);
        // With a 2D sampler the third component has to be dropped, as texture() then takes a vec2.
        mstring_append_fmt(vars, "vec4 t%d = texture(texSamp%d, %s(dotSTR%d%s));\n", i, i, norm, i,
                           s->dim_tex[i] == 2 ? ".xy" : "");
        break;
    }
    case PS_TEXTUREMODES_DOT_STR_CUBE: {
        mstring_append(vars, "/* PS_TEXTUREMODES_DOT_STR_CUBE */\n");
        dot_line();
        mstring_append_fmt(vars, "vec3 dotSTR%dCube = vec3(dot%d, dot%d, dot%d);\n", i, i - 2, i - 1, i);
        Name coord = coord_name("dotSTR%dCube", i);
        apply_border_adjustment(s, vars, i, coord.s, 3);
        append_cube_fetch(vars, i, s->tex_cubemap[i], coord.s);
        break;
    }
    case PS_TEXTUREMODES_DPNDNT_AR:
    case PS_TEXTUREMODES_DPNDNT_GB: {
        const char* ch = mode == PS_TEXTUREMODES_DPNDNT_AR ? "AR" : "GB";
        const char* sw = mode == PS_TEXTUREMODES_DPNDNT_AR ? "ar" : "gb";
        // The dependent coordinate is a copy, so the border adjustment that follows changes the
        // copy and not the earlier stage's result, which the combiners may still read.
        mstring_append_fmt(vars, "vec2 t%d%s = t%d.%s;\n", i, ch, in, sw);
        Name coord = coord_name(mode == PS_TEXTUREMODES_DPNDNT_AR ? "t%dAR" : "t%dGB", i);
        apply_border_adjustment(s, vars, i, coord.s, 2);
        mstring_append_fmt(vars, "vec4 t%d = texture(texSamp%d, %s(t%d%s));\n", i, i, norm, i, ch);
        break;
    }
    case PS_TEXTUREMODES_DOTPRODUCT:
        mstring_append(vars, "/* PS_TEXTUREMODES_DOTPRODUCT */\n");
        dot_line();
        mstring_append_fmt(vars, "vec4 t%d = vec4(0.0);\n", i);
        break;
    case PS_TEXTUREMODES_DOT_RFLCT_SPEC_CONST:
        mstring_append_fmt(vars, "vec4 t%d = vec4(0.0); /* PS_TEXTUREMODES_DOT_RFLCT_SPEC_CONST */\n", i);
        break;
    }

    if (sampler) mstring_append_fmt(st->preamble, "uniform %s texSamp%d;\n", sampler, i);
    // The alpha kill is emitted before the colour key, so it tests the alpha that was sampled and
    // not the zero that key modes 1 and 2 write.
    if (s->alphakill[i]) mstring_append_fmt(vars, "if (t%d.a == 0.0) { discard; };\n", i);
    int key = s->colorkey_mode[i];
    if (key < 0 || key > 3) {
        GLSL_LOG_ONCE("nv2a: colour-key mode %d is undefined, no colour key", key);
        key = 0;
    }
    if (key != 0) {
        if (!st->color_key_helper) {
            mstring_append(st->preamble, kCheckColorKey);
            st->color_key_helper = true;
        }
        // Mode 1 clears just the alpha of a matching texel, mode 2 clears the whole texel, and
        // mode 3 discards the pixel.
        mstring_append_fmt(vars, "if (check_color_key(t%d, colorKey[%d], colorKeyMask[%d])) {\n", i, i, i);
        if (key == 1) mstring_append_fmt(vars, "  t%d.a = 0.0;\n", i);
        else if (key == 2) mstring_append_fmt(vars, "  t%d = vec4(0.0);\n", i);
        else mstring_append(vars, "  discard;\n");
        mstring_append(vars, "}\n");
    }
    // The function reads texSamp<i>, so it has to follow the sampler's declaration above. It
    // divides by the unscaled size: a texture 1280 texels wide with texScale 2 counts as 640, so
    // coordinate 320 becomes 0.5. The vec3 form leaves its last component alone, because that
    // holds w for the projective fetch.
    if (rect)
        mstring_append_fmt(st->preamble,
                           "vec2 norm%d(vec2 coord) {\n"
                           "    return coord / (textureSize(texSamp%d, 0) / texScale[%d]);\n"
                           "}\n"
                           "vec3 norm%d(vec3 coord) {\n"
                           "    return vec3(norm%d(coord.xy), coord.z);\n"
                           "}\n"
                           "vec4 norm%d(vec4 coord) {\n"
                           "    return vec4(norm%d(coord.xy), 0, coord.w);\n"
                           "}\n",
                           i, i, i, i, i, i, i);
}

// Writes the start of main(): the window-clip test and the computation of zvalue, which the end of
// the program turns into gl_FragDepth.
void append_clip_and_depth(const PshState* s, MString* clip)
{
    mstring_append_fmt(clip, "/*  Window-clip (%slusive) */\n", s->window_clip_exclusive ? "Exc" : "Inc");
    if (!s->window_clip_exclusive) mstring_append(clip, "bool clipContained = false;\n");
    // Subtracting 0.5 turns pixel centres into whole numbers. The upper bounds are exclusive: a
    // region from 0 to 640 holds columns 0 to 639. Inclusive clipping needs one region that
    // contains the pixel, while exclusive clipping discards on the first one that does.
    mstring_append(clip, "vec2 coord = gl_FragCoord.xy - 0.5;\n"
                         "for (int i = 0; i < 8; i++) {\n"
                         "  bool outside = any(bvec4(\n"
                         "      lessThan(coord, vec2(clipRegion[i].xy)),\n"
                         "      greaterThanEqual(coord, vec2(clipRegion[i].zw))));\n"
                         "  if (!outside) {\n");
    mstring_append(clip, s->window_clip_exclusive ? "    discard;\n" : "    clipContained = true;\n    break;\n");
    mstring_append(clip, "  }\n}\n");
    if (!s->window_clip_exclusive) mstring_append(clip, "if (!clipContained) {\n  discard;\n}\n");

    // Depth from the three window-space vertex positions of the primitive.
    mstring_append(clip, "vec2 unscaled_xy = gl_FragCoord.xy / surfaceScale;\n"
                         "precise float bc0 = area(unscaled_xy, vtxPos1.xy, vtxPos2.xy);\n"
                         "precise float bc1 = area(unscaled_xy, vtxPos2.xy, vtxPos0.xy);\n"
                         "precise float bc2 = area(unscaled_xy, vtxPos0.xy, vtxPos1.xy);\n");
    // Dividing the areas by w makes the weights perspective-correct, so that the interpolated
    // value below is the pixel's own w.
    if (s->z_perspective)
        mstring_append(clip, "bc0 /= vtxPos0.w;\n"
                             "bc1 /= vtxPos1.w;\n"
                             "bc2 /= vtxPos2.w;\n");
    // Points and zero-length lines have no area, which makes the inverse infinite. Using 0 instead
    // makes both weights 0, so the depth is that of vtxPos0. bc0 is not scaled because the
    // interpolation starts from vertex 0 and uses the other two weights.
    mstring_append(clip, "float inv_bcsum = 1.0 / (bc0 + bc1 + bc2);\n"
                         "if (isinf(inv_bcsum)) {\n"
                         "  inv_bcsum = 0.0;\n"
                         "}\n"
                         "bc1 *= inv_bcsum;\n"
                         "bc2 *= inv_bcsum;\n");
    // triMZ is the slope of 1/w here, and a small change in 1/w changes w by about w squared times
    // as much, hence the two factors of zvalue. That term is computed before depthOffset is added,
    // so it uses the unbiased w. Values that are not positive or not a number become the largest
    // finite float. A NaN would fail both comparisons of the range test and slip through it.
    if (s->z_perspective)
        mstring_append(clip, "precise float zvalue = vtxPos0.w + (bc1 * (vtxPos1.w - vtxPos0.w) + bc2 * (vtxPos2.w - "
                             "vtxPos0.w));\n"
                             "if (zvalue > 0.0) {\n"
                             "  float zslopeofs = depthFactor * triMZ * zvalue * zvalue;\n"
                             "  zvalue += depthOffset;\n"
                             "  zvalue += zslopeofs;\n"
                             "} else {\n"
                             "  zvalue = uintBitsToFloat(0x7F7FFFFFu);\n"
                             "}\n"
                             "if (isnan(zvalue)) {\n"
                             "  zvalue = uintBitsToFloat(0x7F7FFFFFu);\n"
                             "}\n");
    else
        mstring_append(clip, "precise float zvalue = vtxPos0.z + (bc1 * (vtxPos1.z - vtxPos0.z) + bc2 * (vtxPos2.z - "
                             "vtxPos0.z));\n"
                             "zvalue += depthOffset;\n"
                             "zvalue += depthFactor * triMZ;\n");
    // Depth is checked after the polygon offset, so an offset can move a pixel out of range.
    mstring_append(clip, s->depth_clipping ? "if (zvalue < clipRange.z || clipRange.w < zvalue) {\n  discard;\n}\n"
                                           : "zvalue = clamp(zvalue, clipRange.z, clipRange.w);\n");
}

}  // namespace

// Decodes the register words, builds four pieces of text (preamble, clip and depth, variables,
// combiner code) and joins them at the end. They are kept apart because later steps still add to
// earlier pieces: texture stages add samplers to the preamble, and the combiners decide which
// registers the variables must declare. The caller owns the returned string.
MString* pgraph_glsl_gen_psh(const PshState* state, GenPshGlslOptions opts)
{
    PixelShader ps_storage;
    // Zeroing matters for varE, varF and num_var_refs, which are read before they are first
    // assigned.
    memset(&ps_storage, 0, sizeof ps_storage);
    PixelShader* ps = &ps_storage;
    ps->opts = opts;
    ps->state = state;
    // The low byte is the stage count and the bits above it are the flags. The count is capped at
    // 8 because it bounds the loop over the stage array.
    ps->num_stages = (int)(state->combiner_control & 0xFF);
    if (ps->num_stages > 8) {
        GLSL_LOG_ONCE("nv2a: %d combiner stages asked for, 8 used", ps->num_stages);
        ps->num_stages = 8;
    }
    ps->flags = (int)(state->combiner_control >> 8);
    for (int i = 0; i < 8; i++) {
        ps->stage[i].rgb_input = parse_inputs(state->rgb_inputs[i]);
        ps->stage[i].alpha_input = parse_inputs(state->alpha_inputs[i]);
        ps->stage[i].rgb_output = parse_outputs(state->rgb_outputs[i]);
        ps->stage[i].alpha_output = parse_outputs(state->alpha_outputs[i]);
    }
    FCInputInfo& f = ps->final_input;
    f.a = parse_input(state->final_inputs_0 >> 24);
    f.b = parse_input(state->final_inputs_0 >> 16);
    f.c = parse_input(state->final_inputs_0 >> 8);
    f.d = parse_input(state->final_inputs_0);
    f.e = parse_input(state->final_inputs_1 >> 24);
    f.f = parse_input(state->final_inputs_1 >> 16);
    f.g = parse_input(state->final_inputs_1 >> 8);
    f.clamp_sum = state->final_inputs_1 & 0x80;
    f.inv_v1 = state->final_inputs_1 & 0x40;
    f.inv_r0 = state->final_inputs_1 & 0x20;
    f.enabled = state->final_inputs_0 || state->final_inputs_1;

    // Five bits for each stage, with stage 0 lowest. A program word of 0x21 puts mode 1 on stages
    // 0 and 1.
    for (int i = 0; i < 4; i++) ps->tex_modes[i] = (int)((state->shader_stage_program >> (5 * i)) & 0x1F);
    // Stage 0 has nothing before it and stage 1 can read stage 0 only. Stages 2 and 3 name their
    // input in 4 bits, so values up to 15 can appear; append_stage rejects those that are not
    // earlier stages.
    ps->input_tex[0] = -1;
    ps->input_tex[1] = 0;
    ps->input_tex[2] = (int)((state->other_stage_input >> 16) & 0xF);
    ps->input_tex[3] = (int)((state->other_stage_input >> 20) & 0xF);
    ps->dot_map[0] = 0;
    ps->dot_map[1] = (int)(state->other_stage_input & 0xF);
    ps->dot_map[2] = (int)((state->other_stage_input >> 4) & 0xF);
    ps->dot_map[3] = (int)((state->other_stage_input >> 8) & 0xF);

    MString* preamble = mstring_new_sized(8192);
    pgraph_glsl_get_vtx_header(preamble, false, state->smooth_shading, true, false, false);
    mstring_append(preamble, "layout(location = 0) out vec4 fragColor;\n");
    pgraph_glsl_append_uniform_decls(preamble, PshUniformInfo, PshUniform__COUNT);
    // c0_<i> and c1_<i> are neighbours in the consts array: c1_3 is consts[7]. Index 8 is the
    // final combiner's pair, consts[16] and consts[17], and the uniform code at the end must fill
    // the array in this order.
    for (int i = 0; i <= 8; i++) {
        mstring_append_fmt(preamble, "#define c%d_%d consts[%d]\n", 0, i, 2 * i);
        mstring_append_fmt(preamble, "#define c%d_%d consts[%d]\n", 1, i, 2 * i + 1);
    }
    mstring_append(preamble, kPshLibrary);

    MString* clip = mstring_new_sized(2048);
    append_clip_and_depth(state, clip);

    MString* vars = mstring_new_sized(2048);
    mstring_append(vars, "vec4 pD0 = vtxD0;\n"
                         "vec4 pD1 = vtxD1;\n"
                         "vec4 pB0 = vtxB0;\n"
                         "vec4 pB1 = vtxB1;\n"
                         "vec4 pFog = vec4(fogColor.rgb, clamp(vtxFog, 0.0, 1.0));\n"
                         "vec4 pT0 = vtxT0;\n"
                         "vec4 pT1 = vtxT1;\n"
                         "vec4 pT2 = vtxT2;\n");
    // A point sprite replaces the fourth coordinate set by the position within the point. Its last
    // component is 1.0, so a projective fetch leaves it unchanged.
    mstring_append(vars, state->point_sprite ? "vec4 pT3 = vec4(gl_PointCoord, 1.0, 1.0);\n" : "vec4 pT3 = vtxT3;\n");
    mstring_append(vars, "\n"
                         "vec4 v0 = pD0;\n"
                         "vec4 v1 = pD1;\n"
                         "vec4 ab;\n"
                         "vec4 cd;\n"
                         "vec4 mux_sum;\n");

    StageText st = {preamble, vars, false, {false, false, false, false}};
    for (int i = 0; i < 4; i++) append_stage(ps, &st, i);

    ps->code = mstring_new_sized(4096);
    // Both parts of a stage compute their results before either writes a register, so the alpha
    // part does not see what the RGB part has just written.
    for (int s = 0; s < ps->num_stages; s++) {
        ps->cur_stage = s;
        mstring_append_fmt(ps->code, "// Stage %d\n", s);
        MString* rgb = add_stage_code(ps, ps->stage[s].rgb_input, ps->stage[s].rgb_output, "rgb", "vec3", false);
        MString* alpha = add_stage_code(ps, ps->stage[s].alpha_input, ps->stage[s].alpha_output, "a", "", true);
        mstring_append_mstring(ps->code, rgb);
        mstring_append_mstring(ps->code, alpha);
        mstring_unref(rgb);
        mstring_unref(alpha);
    }

    if (f.enabled) {
        add_final_stage_code(ps, f);
    } else {
        // All-zero final-combiner words select zero for every input.
        mstring_append(ps->code, "fragColor = vec4(0.0);\n");
    }

    if (state->alpha_test) {
        // The test compares whole 8-bit values: an alpha of 0.25 gives 63.75, rounded to 64, so it
        // passes a greater-or-equal test against a reference of 64 and fails a greater test.
        PshAlphaFunc func = state->alpha_func;
        if (func > ALPHA_FUNC_ALWAYS) {
            GLSL_LOG_ONCE("nv2a: alpha function %u is undefined, no alpha test", (unsigned)func);
            func = ALPHA_FUNC_ALWAYS;
        }
        if (func == ALPHA_FUNC_NEVER)
            mstring_append(ps->code, "discard;\n");
        else if (func != ALPHA_FUNC_ALWAYS)
            mstring_append_fmt(ps->code,
                               "int fragAlpha = int(round(fragColor.a * 255.0));\n"
                               "if (!(fragAlpha %s alphaRef)) discard;\n",
                               kCompareOps[func]);
    }

    // Scales zvalue to the 0 to 1 range of gl_FragDepth. The integer formats drop the fraction
    // first; the float formats divide by clipRange.y.
    switch (state->depth_format) {
    case DEPTH_FORMAT_D16:
        mstring_append(ps->code, "gl_FragDepth = floor(zvalue) / 65535.0;\n");
        break;
    case DEPTH_FORMAT_F24:
    case DEPTH_FORMAT_F16:
        mstring_append(ps->code, "gl_FragDepth = zvalue / clipRange.y;\n");
        break;
    default:
        if (state->depth_format != DEPTH_FORMAT_D24)
            GLSL_LOG_ONCE("nv2a: depth format %u is undefined, 24-bit depth written", (unsigned)state->depth_format);
        // Dividing by 2^24 is exact for whole depths below 2^24, but gives slightly less than the
        // fraction a 24-bit normalised buffer uses, whose divisor is 2^24 - 1. Adding 1 to the bit
        // pattern moves to the next float up: depth 16777215 becomes exactly 1.0.
        mstring_append(ps->code,
                       "gl_FragDepth = uintBitsToFloat(floatBitsToUint(floor(zvalue) / 16777216.0) + 1u);\n");
        break;
    }

    // Registers the code reads or writes, declared after the texture stages.
    for (int i = 0; i < ps->num_var_refs; i++) {
        // This loop must run after the combiner code is built, because that is what fills
        // var_refs, yet the text lands before that code in the program. A register that the code
        // does not mention is not declared.
        mstring_append_fmt(vars, "vec4 %s = vec4(0);\n", ps->var_refs[i]);
        // r0's alpha starts as stage 0's texture alpha, or 1.0 when that stage is off. t0 exists
        // even if append_stage rejected the mode, so naming it here compiles.
        if (strcmp(ps->var_refs[i], "r0") == 0)
            mstring_append(vars, ps->tex_modes[0] != PS_TEXTUREMODES_NONE ? "r0.a = t0.a;\n" : "r0.a = 1.0;\n");
    }

    // The extra 64 bytes cover the version line, the opening of main() and the closing brace,
    // about 30 characters, so joining the pieces should not need to grow the string.
    MString* out = mstring_new_sized(mstring_get_length(preamble) + mstring_get_length(clip) +
                                     mstring_get_length(vars) + mstring_get_length(ps->code) + 64);
    mstring_append_fmt(out, "#version %d\n\n", 400);
    mstring_append_mstring(out, preamble);
    mstring_append(out, "void main() {\n");
    mstring_append_mstring(out, clip);
    mstring_append_mstring(out, vars);
    mstring_append_mstring(out, ps->code);
    mstring_append(out, "}\n");
    for (MString* s : {preamble, clip, vars, ps->code}) mstring_unref(s);
    return out;
}

// Uniform values.

void pgraph_argb_pack32_to_rgba_float(uint32_t argb, float out[4])
{
    // The word holds alpha in the top byte, then red, green and blue, while the output order is
    // red, green, blue, alpha. 0x80FF4000 gives about (1.0, 0.251, 0.0, 0.502).
    out[0] = (float)((argb >> 16) & 0xFF) / 255.0f;
    out[1] = (float)((argb >> 8) & 0xFF) / 255.0f;
    out[2] = (float)(argb & 0xFF) / 255.0f;
    out[3] = (float)(argb >> 24) / 255.0f;
}

// Reinterprets the register's bits as a float instead of converting the number: 0x3F800000 reads
// as 1.0.
static float reg_float(const PGRAPHState* pg, unsigned addr)
{
    uint32_t v = pgraph_reg_r(pg, addr);
    float f;
    memcpy(&f, &v, 4);
    return f;
}

// Looks at the enable bit that matches how polygons are drawn, since fill, point and line have
// separate ones. Just the front mode is consulted, in line with the geometry stage, which lets the
// front mode win.
static bool polygon_offset_applies(const PGRAPHState* pg)
{
    if (pg->primitive_mode < 5) return false;  // points and lines
    uint32_t raster = pgraph_reg_r(pg, NV_PGRAPH_SETUPRASTER);
    switch (pgraph_field(raster, kPgraphSetupRasterFrontFaceMode)) {
    case 0: return raster & kPgraphSetupRasterPOffsetFillEnable;
    case 1: return raster & kPgraphSetupRasterPOffsetPointEnable;
    case 2: return raster & kPgraphSetupRasterPOffsetLineEnable;
    default: return false;
    }
}

// Fills the values record from the registers. A location of -1 means that the linked program lacks
// the uniform, and the matching field is then left as it was.
void pgraph_glsl_set_psh_uniform_values(PGRAPHState* pg, const int32_t* locs, PshUniformValues* values)
{
    if (locs[PshUniform_alphaRef] != -1)
        values->alphaRef[0] = (int32_t)(pgraph_reg_r(pg, NV_PGRAPH_CONTROL_0) & kPgraphControl0AlphaRef);
    // Starts at 1 because the bump modes are refused on stage 0, so element 0 is left unwritten.
    for (int i = 1; i < 4; i++) {
        if (locs[PshUniform_bumpMat] != -1) {
            values->bumpMat[i][0][0] = reg_float(pg, NV_PGRAPH_BUMPMAT00 + 4 * i);
            values->bumpMat[i][0][1] = reg_float(pg, NV_PGRAPH_BUMPMAT01 + 4 * i);
            values->bumpMat[i][1][0] = reg_float(pg, NV_PGRAPH_BUMPMAT10 + 4 * i);
            values->bumpMat[i][1][1] = reg_float(pg, NV_PGRAPH_BUMPMAT11 + 4 * i);
        }
        if (locs[PshUniform_bumpOffset] != -1) values->bumpOffset[i] = reg_float(pg, NV_PGRAPH_BUMPOFFSET0 + 4 * i);
        if (locs[PshUniform_bumpScale] != -1) values->bumpScale[i] = reg_float(pg, NV_PGRAPH_BUMPSCALE0 + 4 * i);
    }
    if (locs[PshUniform_clipRange] != -1) pgraph_glsl_set_clip_range_uniform_value(pg, values->clipRange[0]);

    int xf, yf;
    // Fetched outside the location checks, as both the clip regions and surfaceScale depend on
    // these factors.
    pgraph_glsl_aa_factors(pg, &xf, &yf);
    int scale = (int)pg->surface_scale_factor;
    if (locs[PshUniform_clipRegion] != -1) {
        for (int k = 0; k < 8; k++) {
            uint32_t x = pgraph_reg_r(pg, NV_PGRAPH_WINDOWCLIPX0 + 4 * k);
            uint32_t y = pgraph_reg_r(pg, NV_PGRAPH_WINDOWCLIPY0 + 4 * k);
            int32_t* r = values->clipRegion[k];
            r[0] = (int32_t)(x & 0xFFF) * xf * scale;
            r[1] = (int32_t)(y & 0xFFF) * yf * scale;
            // The registers store the last column and row inside the region, and adding 1 makes
            // the bound exclusive, as the shader's test expects. The 1 is added before scaling: an
            // upper x of 639 at scale 2 without antialiasing becomes 1280, which includes both
            // columns of the last scaled pixel.
            r[2] = (int32_t)(((x >> 16) & 0xFFF) + 1) * xf * scale;
            r[3] = (int32_t)(((y >> 16) & 0xFFF) + 1) * yf * scale;
        }
    }
    for (int i = 0; i < 4; i++) {
        if (locs[PshUniform_colorKey] != -1) values->colorKey[i] = pgraph_reg_r(pg, NV_PGRAPH_COLORKEYCOLOR0 + 4 * i);
        if (locs[PshUniform_colorKeyMask] != -1) {
            unsigned fmt = pgraph_field(pgraph_reg_r(pg, NV_PGRAPH_TEXFMT0 + 4 * i), kPgraphTexFmtColor);
            // For these formats the key comparison leaves out the alpha byte, so just red, green
            // and blue have to match.
            bool no_alpha = fmt == 0x03 || fmt == 0x07 || fmt == 0x1C || fmt == 0x1E;
            values->colorKeyMask[i] = no_alpha ? 0x00FFFFFFu : 0xFFFFFFFFu;
        }
    }
    if (locs[PshUniform_consts] != -1) {
        for (int i = 0; i < 8; i++) {
            pgraph_argb_pack32_to_rgba_float(pgraph_reg_r(pg, NV_PGRAPH_COMBINEFACTOR0 + 4 * i), values->consts[2 * i]);
            pgraph_argb_pack32_to_rgba_float(pgraph_reg_r(pg, NV_PGRAPH_COMBINEFACTOR1 + 4 * i),
                                             values->consts[2 * i + 1]);
        }
        // The final combiner's constants come from registers of their own and go behind the
        // sixteen of the general stages.
        pgraph_argb_pack32_to_rgba_float(pgraph_reg_r(pg, NV_PGRAPH_SPECFOGFACTOR0), values->consts[16]);
        pgraph_argb_pack32_to_rgba_float(pgraph_reg_r(pg, NV_PGRAPH_SPECFOGFACTOR1), values->consts[17]);
    }
    // When the offset does not apply, zeros are written instead of skipping the fields, because
    // the shader adds both terms unconditionally.
    bool offset = polygon_offset_applies(pg);
    if (locs[PshUniform_depthFactor] != -1)
        values->depthFactor[0] = offset ? reg_float(pg, NV_PGRAPH_ZOFFSETFACTOR) : 0.0f;
    if (locs[PshUniform_depthOffset] != -1)
        values->depthOffset[0] = offset ? reg_float(pg, NV_PGRAPH_ZOFFSETBIAS) : 0.0f;
    if (locs[PshUniform_fogColor] != -1)
        pgraph_argb_pack32_to_rgba_float(pgraph_reg_r(pg, NV_PGRAPH_FOGCOLOR), values->fogColor[0]);
    // The shader divides gl_FragCoord by this to get back to the unscaled coordinates of the
    // vertex positions. The clip regions are multiplied by the same product and compare with the
    // unmodified gl_FragCoord.
    if (locs[PshUniform_surfaceScale] != -1) {
        values->surfaceScale[0][0] = xf * scale;
        values->surfaceScale[0][1] = yf * scale;
    }
}
