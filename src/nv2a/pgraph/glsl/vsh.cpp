// The vertex shader frame shared by the fixed-function pipeline and vertex
// programs: uniforms, attribute inputs, fog, outputs and the conversion from
// window to clip space. Also the vertex uniforms' table and values.
#include "nv2a/pgraph/glsl/vsh.h"

#include <cstring>

#include "nv2a/nv2a.h"
#include "nv2a/pgraph/pgraph.h"
#include "nv2a/pgraph/vertex.h"

// Builds a complete vertex shader as text and fills the values that its uniforms take.
// pgraph_glsl_gen_vsh collects declarations and main() in separate strings, hands the middle to
// the fixed-function or the program generator, then adds fog and the output code and joins the
// parts. The generators leave their results in shared globals such as oPos, oD0 and oFog, which
// the closing statements turn into varyings and a clip position. VshUniformInfo links the two
// halves: it yields the declarations and records where each value lies in VshUniformValues.
#define VSH_ROW(name, type, size, count) \
    {#name, UniformElementType_##type, size, count, offsetof(VshUniformValues, name)}

// Rows must stay in the order of the VshUniform enumerators, because the generator indexes by
// enumerator and also declares whole runs of rows. The numbers are the bytes of one element and
// the element count: c is 16 * 192 = 3072 bytes.
const UniformInfo VshUniformInfo[VshUniform__COUNT] = {
    VSH_ROW(c, vec4, 16, 192),
    VSH_ROW(clipRange, vec4, 16, 1),
    VSH_ROW(fogParam, vec2, 8, 1),
    VSH_ROW(inlineValue, vec4, 16, 16),
    VSH_ROW(lightInfiniteDirection, vec3, 12, 8),
    VSH_ROW(lightInfiniteHalfVector, vec3, 12, 8),
    VSH_ROW(lightLocalAttenuation, vec3, 12, 8),
    VSH_ROW(lightLocalPosition, vec3, 12, 8),
    VSH_ROW(ltc1, vec4, 16, 20),
    VSH_ROW(ltctxa, vec4, 16, 26),
    VSH_ROW(ltctxb, vec4, 16, 52),
    VSH_ROW(material_alpha, float, 4, 1),
    VSH_ROW(pointParams, float, 4, 8),
    VSH_ROW(specularPower, float, 4, 1),
    VSH_ROW(surfaceSize, vec2, 8, 1),
    VSH_ROW(uiSquash, float, 4, 1),
};
#undef VSH_ROW

// The output globals start at (0, 0, 0, 1), so one that is never written still has a defined
// value. decompress_11_11_10 relies on bitfieldExtract sign-extending an int: a field of 1023
// gives 1.0 and -1023 gives -1.0. clampAwayZeroInf keeps magnitudes between 2^-64 and 2^64 and
// tests the bits of zero, so +0 becomes 2^-64 and -0 becomes -2^-64. roundScreenCoords drops
// anything finer than 1/16: 10.99 becomes 10.9375.
static const char kVshCommon[] =
    "#define fogPlane c[0x39]\n"
    "#define texMat0 mat4(c[0x44], c[0x45], c[0x46], c[0x47])\n"
    "#define texMat1 mat4(c[0x4C], c[0x4D], c[0x4E], c[0x4F])\n"
    "#define texMat2 mat4(c[0x54], c[0x55], c[0x56], c[0x57])\n"
    "#define texMat3 mat4(c[0x5C], c[0x5D], c[0x5E], c[0x5F])\n"
    "#define FLOAT_MAX uintBitsToFloat(0x7F7FFFFFu)\n"
    "\n"
    "vec4 oPos = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oD0 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oD1 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oB0 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oB1 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oPts = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oFog = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oT0 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oT1 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oT2 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "vec4 oT3 = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "\n"
    "vec4 decompress_11_11_10(int cmp) {\n"
    "    float x = float(bitfieldExtract(cmp, 0, 11)) / 1023.0;\n"
    "    float y = float(bitfieldExtract(cmp, 11, 11)) / 1023.0;\n"
    "    float z = float(bitfieldExtract(cmp, 22, 10)) / 511.0;\n"
    "    return vec4(x, y, z, 1);\n"
    "}\n"
    "\n"
    "float clampAwayZeroInf(float t) {\n"
    "    if (t > 0.0 || floatBitsToUint(t) == 0u) {\n"
    "        t = clamp(t, uintBitsToFloat(0x1F800000u), uintBitsToFloat(0x5F800000u));\n"
    "    } else {\n"
    "        t = clamp(t, uintBitsToFloat(0xDF800000u), uintBitsToFloat(0x9F800000u));\n"
    "    }\n"
    "    return t;\n"
    "}\n"
    "\n"
    "vec4 NaNToOne(vec4 src) {\n"
    "    return mix(src, vec4(1.0), isnan(src));\n"
    "}\n"
    "\n"
    "vec4 NaNToValue(vec4 src, float value) {\n"
    "    return mix(src, vec4(value), isnan(src));\n"
    "}\n"
    "\n"
    "vec2 roundScreenCoords(vec2 pos) {\n"
    "    return trunc(pos * 16.0) / 16.0;\n"
    "}\n"
    "\n";

// With prefixed outputs each name here becomes a macro for its v_ form, so body code is written
// the same way in both cases. A varying missing from the list would keep its bare name and not
// match a prefixed declaration.
static const char* const kVaryingNames[13] = {
    "vtxD0", "vtxD1", "vtxB0", "vtxB1", "vtxFog", "vtxT0", "vtxT1", "vtxT2", "vtxT3", "vtxPos0", "vtxPos1", "vtxPos2",
    "triMZ",
};

// Leaves the fog value in oFog for vtxFog. It emits statements into main(), so it must run after
// the transform code that supplies the distance.
static void append_fog(const VshState* state, MString* body)
{
    if (!state->fog_enable) {
        // The constant replaces whatever a vertex program wrote to oFog.
        mstring_append(body, "  oFog = vec4(1.0);\n");
        return;
    }
    // A program delivers its distance in oFog.x, which has to be saved before oFog is overwritten
    // below. The fixed-function code must have declared fogDistance itself.
    if (!state->is_fixed_function) mstring_append(body, "  float fogDistance = oFog.x;\n");

    VshFogMode mode = state->fog_mode;
    // After this remapping only the six defined modes remain, which is what lets the switch below
    // treat its default as exp2.
    if (mode == FOG_MODE_ERROR2 || mode == FOG_MODE_ERROR6 || mode > FOG_MODE_EXP2_ABS) {
        GLSL_LOG_ONCE("nv2a: fog mode %u is undefined, drawn as linear", (unsigned)mode);
        mode = mode == FOG_MODE_ERROR6 ? FOG_MODE_LINEAR_ABS : FOG_MODE_LINEAR;
    }
    float infinite_value;
    switch (mode) {
    case FOG_MODE_LINEAR:
    case FOG_MODE_LINEAR_ABS:
        // With fogParam = (2, -0.01) and a distance of 50 the factor is 2 - 0.5 - 1 = 0.5.
        mstring_append(body, "  float fogFactor = fogParam.x + fogDistance * fogParam.y;\n"
                             "  fogFactor -= 1.0;\n");
        infinite_value = 1.0f;
        break;
    case FOG_MODE_EXP:
    case FOG_MODE_EXP_ABS:
        // With fogParam = (1.5, -1/16) and a distance of 1 the exponent is -1, so the factor is
        // 1.5 + 0.5 - 1.5 = 0.5.
        mstring_append(body, "  float fogFactor = fogParam.x + exp2(fogDistance * fogParam.y * 16.0);\n"
                             "  fogFactor -= 1.5;\n");
        infinite_value = mode == FOG_MODE_EXP ? 1.0f : 0.0f;
        break;
    default:  // exp2 and exp2-abs
        mstring_append(body, "  float fogFactor = fogParam.x + exp2(-fogDistance * fogDistance * fogParam.y * "
                             "fogParam.y * 32.0);\n"
                             "  fogFactor -= 1.5;\n");
        infinite_value = 0.0f;
        break;
    }
    // The absolute value is taken of the finished factor, not of the distance, so it has to follow
    // the subtraction.
    if (mode == FOG_MODE_LINEAR_ABS || mode == FOG_MODE_EXP_ABS || mode == FOG_MODE_EXP2_ABS)
        mstring_append(body, "  fogFactor = abs(fogFactor);\n");
    // One constant serves both an infinite distance and a NaN factor. The distance is tested first
    // because infinity in the formula could give infinity or NaN. The final clamp only keeps the
    // result finite; it doesn't limit it to 0..1.
    GlslFloat v = glsl_float(infinite_value);
    mstring_append_fmt(body,
                       "  if (isinf(fogDistance)) {\n"
                       "    oFog = vec4(%s);\n"
                       "  } else {\n"
                       "    oFog = clamp(NaNToValue(vec4(fogFactor), %s), -FLOAT_MAX, FLOAT_MAX);\n"
                       "  }\n",
                       v.s, v.s);
}

// Returns a newly built string that the caller takes over; the three working strings are released
// here. The state is only read.
MString* pgraph_glsl_gen_vsh(const VshState* state, GenVshGlslOptions opts)
{
    MString* uniforms = mstring_new();
    const UniformInfo* info = VshUniformInfo;
    // Covers three consecutive rows: c, clipRange and fogParam. inlineValue follows them in the
    // table but is declared only when some attribute needs it.
    pgraph_glsl_append_uniform_decls(uniforms, &info[VshUniform_c], 3);
    if (state->uniform_attrs) pgraph_glsl_append_uniform_decls(uniforms, &info[VshUniform_inlineValue], 1);
    pgraph_glsl_append_uniform_decls(uniforms, &info[VshUniform_lightInfiniteDirection],
                                     VshUniform__COUNT - VshUniform_lightInfiniteDirection);

    MString* header = mstring_new_sized(2048);
    mstring_append(header, kVshCommon);
    pgraph_glsl_get_vtx_header(header, false, state->smooth_shading, false, opts.prefix_outputs, false);
    if (opts.prefix_outputs)
        for (const char* name : kVaryingNames) mstring_append_fmt(header, "#define %s v_%s\n", name, name);
    mstring_append(header, "\n");

    MString* body = mstring_from_str("void main() {\n");

    // Attribute inputs. An attribute read from a uniform is neither packed
    // nor swizzled; were a state to say so, the uniform wins.
    int uniform_index = 0;
    // Each attribute ends up as a vec4 named v0 to v15 whatever its source, so the generators
    // needn't care. Packed and swizzled ones are locals of main(), and functions placed in the
    // header can't see those.
    for (int i = 0; i < 16; i++) {
        uint16_t b = (uint16_t)(1u << i);
        if (state->uniform_attrs & b) {
            if (state->compressed_attrs & b || state->swizzle_attrs & b)
                GLSL_LOG_ONCE("nv2a: attribute %d is both inline and packed or swizzled; inline used", i);
            // The index counts uniform attributes only: with the mask 0b1010, v1 reads
            // inlineValue[0] and v3 reads inlineValue[1]. The values must be supplied in that same
            // packed order.
            mstring_append_fmt(header, "vec4 v%d = inlineValue[%d];\n", i, uniform_index++);
        } else if (state->compressed_attrs & b) {
            mstring_append_fmt(header, "layout(location = %d) in int v%d_cmp;\n", i, i);
            mstring_append_fmt(body, "  vec4 v%d = decompress_11_11_10(v%d_cmp);\n", i, i);
        } else if (state->swizzle_attrs & b) {
            mstring_append_fmt(header, "layout(location = %d) in vec4 v%d_sw;\n", i, i);
            // Exchanges the first and third components: (0.1, 0.2, 0.3, 1) is read as (0.3, 0.2,
            // 0.1, 1).
            mstring_append_fmt(body, "  vec4 v%d = v%d_sw.bgra;\n", i, i);
        } else {
            mstring_append_fmt(header, "layout(location = %d) in vec4 v%d;\n", i, i);
        }
    }
    mstring_append(header, "\n");

    if (state->is_fixed_function) {
        pgraph_glsl_gen_vsh_ff(state, header, body);
    } else {
        int length = state->programmable.program_length;
        // The length is signed and part of a record that is also stored in files, so it is forced
        // into 0..kVshProgramSlots before it bounds reads of program_data.
        if (length < 0 || length > kVshProgramSlots) length = length < 0 ? 0 : kVshProgramSlots;
        pgraph_glsl_gen_vsh_prog(1, &state->programmable.program_data[0][0], (unsigned)length, header, body);
        // Emitted after the program so that it overrides any size the program wrote. A size of 0
        // becomes 1, and the surface scale multiplies it: 1.5 at scale 2 gives 3.
        if (!state->point_params_enable) {
            float size = state->point_size > 0.0f ? state->point_size : 1.0f;
            mstring_append_fmt(body, "  oPts.x = %s * %u;\n", glsl_float(size).s, state->surface_scale_factor);
        }
    }

    // Has to come between the generated transform, which supplies the distance, and the output
    // code, which copies oFog.x.
    append_fog(state, body);

    // NaN is replaced before the clamp because GLSL leaves clamp undefined for NaN. vtxPos must
    // already be declared by the generator.
    mstring_append(body,
                   "\n"
                   "  vtxD0 = clamp(NaNToOne(oD0), 0.0, 1.0);\n"
                   "  vtxB0 = clamp(NaNToOne(oB0), 0.0, 1.0);\n"
                   "  vtxFog = oFog.x;\n"
                   "  vtxT0 = oT0;\n"
                   "  vtxT1 = oT1;\n"
                   "  vtxT2 = oT2;\n"
                   "  vtxT3 = oT3;\n"
                   "  vtxPos0 = vtxPos;\n"
                   "  vtxPos1 = vtxPos;\n"
                   "  vtxPos2 = vtxPos;\n"
                   "  triMZ = 0.0;\n"
                   "  gl_PointSize = oPts.x;\n");
    // Without specular the varyings are still written, as black with alpha 1, so later stages
    // never read undefined values. Ignoring the alpha comes last, after the copy that would
    // overwrite it.
    if (state->specular_enable) {
        mstring_append(body, "  vtxD1 = clamp(NaNToOne(oD1), 0.0, 1.0);\n"
                             "  vtxB1 = clamp(NaNToOne(oB1), 0.0, 1.0);\n");
        if (state->ignore_specular_alpha) mstring_append(body, "  vtxD1.w = 1.0;\n  vtxB1.w = 1.0;\n");
    } else {
        mstring_append(body, "  vtxD1 = vec4(0.0, 0.0, 0.0, 1.0);\n"
                             "  vtxB1 = vec4(0.0, 0.0, 0.0, 1.0);\n");
    }
    // Maps depth from 0..w to the -w..w range that OpenGL clips against: with w = 2, z of 0, 1 and
    // 2 becomes -2, 0 and 2.
    mstring_append(body, "  gl_Position = vec4(oPos.x, oPos.y, 2.0*oPos.z - oPos.w, oPos.w);\n"
                         "}\n");

    // The extra 16 bytes cover the 14 characters of the version line and a terminator.
    MString* out = mstring_new_sized(mstring_get_length(uniforms) + mstring_get_length(header) +
                                     mstring_get_length(body) + 16);
    mstring_append_fmt(out, "#version %d\n\n", 400);
    // GLSL wants the version line first, and the uniforms must precede the header because its
    // attribute globals are initialized from inlineValue.
    mstring_append_mstring(out, uniforms);
    mstring_append_mstring(out, header);
    mstring_append_mstring(out, body);
    mstring_unref(uniforms);
    mstring_unref(header);
    mstring_unref(body);
    return out;
}

// Uniform values.

static float reg_float(const PGRAPHState* pg, unsigned addr)
{
    // The register holds the bits of a float, so they are copied, not converted: 0x3F800000 yields
    // 1.0.
    uint32_t v = pgraph_reg_r(pg, addr);
    float f;
    memcpy(&f, &v, 4);
    return f;
}

void pgraph_glsl_aa_factors(const PGRAPHState* pg, int* x, int* y)
{
    // The factors tell how many samples the surface stores per pixel in each direction. Mode 1
    // doubles the width only, and an undefined mode falls back to 1 by 1.
    switch (pg->surface_shape.anti_aliasing) {
    case 1: *x = 2, *y = 1; break;
    case 2: *x = 2, *y = 2; break;
    case 0: *x = 1, *y = 1; break;
    default:
        GLSL_LOG_ONCE("nv2a: anti-aliasing mode %u is undefined, drawn without", pg->surface_shape.anti_aliasing);
        *x = 1, *y = 1;
        break;
    }
}

float pgraph_glsl_ui_squash(const PGRAPHState* pg)
{
    int xf, yf;
    pgraph_glsl_aa_factors(pg, &xf, &yf);
    int xshift = xf == 2 ? 1 : 0, yshift = yf == 2 ? 1 : 0;
    // The size is compared after removing the anti-aliasing factors, so 1280 by 960 in mode 2
    // counts as 640 by 480. Other sizes, or stage 0 reading a surface, get 1.
    if ((pg->surface_binding_dim.width >> xshift) == 640 && (pg->surface_binding_dim.height >> yshift) == 480 &&
        !pg->ui_stage0_is_surface)
        return g_nv2a_ui_squash;
    return 1.0f;
}

void pgraph_glsl_set_clip_range_uniform_value(PGRAPHState* pg, float out[4])
{
    bool float_depth = pg->surface_shape.z_format != 0;
    float zmax;
    // The integer limits are 2^16 - 1 and 2^24 - 1, the largest depth each format stores. This
    // pair depends on the buffer format alone; the clip limits in out[2] and out[3] come from the
    // registers unscaled.
    switch (pg->surface_shape.zeta_format) {
    case 1: zmax = float_depth ? 511.9375f : 65535.0f; break;
    case 2: zmax = float_depth ? 1.0e30f : 16777215.0f; break;
    default:
        GLSL_LOG_ONCE("nv2a: zeta format 0x%x given the 24-bit depth range", pg->surface_shape.zeta_format);
        zmax = float_depth ? 1.0e30f : 16777215.0f;
        break;
    }
    out[0] = 0.0f;
    out[1] = zmax;
    out[2] = reg_float(pg, NV_PGRAPH_ZCLIPMIN);
    out[3] = reg_float(pg, NV_PGRAPH_ZCLIPMAX);
}

void pgraph_glsl_set_vsh_uniform_values(PGRAPHState* pg, const VshState* state, const int32_t* locs,
                                        VshUniformValues* values)
{
    bool ff = state->is_fixed_function;
    // Rows with location -1 are skipped and their part of values is left as it was, so the caller
    // must not rely on those entries.
    if (locs[VshUniform_c] != -1) memcpy(values->c, pg->vsh_constants, sizeof values->c);
    if (locs[VshUniform_clipRange] != -1) pgraph_glsl_set_clip_range_uniform_value(pg, values->clipRange[0]);
    if (locs[VshUniform_fogParam] != -1) {
        values->fogParam[0][0] = reg_float(pg, NV_PGRAPH_FOGPARAM0);
        values->fogParam[0][1] = reg_float(pg, NV_PGRAPH_FOGPARAM1);
    }
    if (locs[VshUniform_inlineValue] != -1) {
        int n;
        // Must fill the array in ascending attribute order, since the generator numbered its
        // inlineValue reads that way. The returned count isn't needed.
        pgraph_get_inline_values(pg, state->uniform_attrs, values->inlineValue, &n);
    }
    // Lighting rows are declared in each shader but written only for the fixed-function pipeline.
    if (ff) {
        if (locs[VshUniform_lightInfiniteDirection] != -1)
            memcpy(values->lightInfiniteDirection, pg->light_infinite_direction, sizeof values->lightInfiniteDirection);
        if (locs[VshUniform_lightInfiniteHalfVector] != -1)
            memcpy(values->lightInfiniteHalfVector, pg->light_infinite_half_vector,
                   sizeof values->lightInfiniteHalfVector);
        if (locs[VshUniform_lightLocalAttenuation] != -1)
            memcpy(values->lightLocalAttenuation, pg->light_local_attenuation, sizeof values->lightLocalAttenuation);
        if (locs[VshUniform_lightLocalPosition] != -1)
            memcpy(values->lightLocalPosition, pg->light_local_position, sizeof values->lightLocalPosition);
        if (locs[VshUniform_ltc1] != -1) memcpy(values->ltc1, pg->ltc1, sizeof values->ltc1);
        if (locs[VshUniform_ltctxa] != -1) memcpy(values->ltctxa, pg->ltctxa, sizeof values->ltctxa);
        if (locs[VshUniform_ltctxb] != -1) memcpy(values->ltctxb, pg->ltctxb, sizeof values->ltctxb);
        if (locs[VshUniform_specularPower] != -1) values->specularPower[0] = pg->specular_power;
    }
    if (locs[VshUniform_material_alpha] != -1) values->material_alpha[0] = pg->material_alpha;
    if (locs[VshUniform_pointParams] != -1) memcpy(values->pointParams, pg->point_params, sizeof values->pointParams);
    if (locs[VshUniform_surfaceSize] != -1) {
        int xf, yf;
        pgraph_glsl_aa_factors(pg, &xf, &yf);
        // Divides out the anti-aliasing samples: a 1280-wide surface in mode 1 gives 640.
        values->surfaceSize[0][0] = (float)pg->surface_binding_dim.width / (float)xf;
        values->surfaceSize[0][1] = (float)pg->surface_binding_dim.height / (float)yf;
    }
    float squash = pgraph_glsl_ui_squash(pg);
    if (locs[VshUniform_uiSquash] != -1) values->uiSquash[0] = squash;
    // Recorded whether or not the shader has the uniform, and held at 1 for vertex programs even
    // when uiSquash itself received another value.
    pg->ui_squash_value = ff ? squash : 1.0f;
}
