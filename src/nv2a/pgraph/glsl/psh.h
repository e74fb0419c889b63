// Pixel-stage shader state, its capture, the fragment shader generator
// (window clip, per-pixel depth, texture stages, register combiners, final
// combiner, alpha test, depth write) and the pixel uniforms. Like the vertex
// record, every byte of the state is a named field.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nv2a/pgraph/glsl/common.h"

// Describes a fragment shader in two parts: what selects its code and what feeds its uniforms.
// pgraph_glsl_set_psh_state fills a PshState from PGRAPH, pgraph_glsl_gen_psh takes that record to
// produce GLSL, and pgraph_glsl_set_psh_uniform_values supplies numbers through locations indexed
// by PshUniform. A change in PshState therefore means another shader, while a change in
// PshUniformValues only means new values for the same one. The constants between them decode the
// packed words that PshState keeps raw.
struct PGRAPHState;

// Numbered as the kernel field of the texture filter register. Capture stores only 1 and 2; for
// another kernel, such as 3, it leaves the zero-filled entry, which reads as disabled.
enum ConvolutionFilter : uint32_t {
    CONVOLUTION_FILTER_DISABLED = 0,
    CONVOLUTION_FILTER_QUINCUNX = 1,
    CONVOLUTION_FILTER_GAUSSIAN = 2,
};

// Capture casts the register field straight to this type, so the numbers are the hardware encoding
// and can't be rearranged.
enum PshShadowDepthFunc : uint32_t {
    SHADOW_DEPTH_FUNC_NEVER = 0,
    SHADOW_DEPTH_FUNC_LESS = 1,
    SHADOW_DEPTH_FUNC_EQUAL = 2,
    SHADOW_DEPTH_FUNC_LEQUAL = 3,
    SHADOW_DEPTH_FUNC_GREATER = 4,
    SHADOW_DEPTH_FUNC_NOTEQUAL = 5,
    SHADOW_DEPTH_FUNC_GEQUAL = 6,
    SHADOW_DEPTH_FUNC_ALWAYS = 7,
};

// Also cast straight from the register. The CONTROL_0 field is four bits wide, and the fixed
// underlying type lets the enum hold values 8 to 15, which have no name here.
enum PshAlphaFunc : uint32_t {
    ALPHA_FUNC_NEVER = 0,
    ALPHA_FUNC_LESS = 1,
    ALPHA_FUNC_EQUAL = 2,
    ALPHA_FUNC_LEQUAL = 3,
    ALPHA_FUNC_GREATER = 4,
    ALPHA_FUNC_NOTEQUAL = 5,
    ALPHA_FUNC_GEQUAL = 6,
    ALPHA_FUNC_ALWAYS = 7,
};

// Bit 0 tells 16-bit from 24-bit and bit 1 tells float from integer, so a float 16-bit buffer is 1
// + 2 = 3. The numbers end up in the stored record.
enum PshDepthFormat : uint32_t {
    DEPTH_FORMAT_D24 = 0,
    DEPTH_FORMAT_D16 = 1,
    DEPTH_FORMAT_F24 = 2,
    DEPTH_FORMAT_F16 = 3,
};

// Texture modes of the four stages.
constexpr int PS_TEXTUREMODES_NONE = 0;
// Each stage's mode is five bits of shader_stage_program, stage i starting at bit 5 * i. The word
// 0x21 thus gives mode 1 to both stage 0 and stage 1.
constexpr int PS_TEXTUREMODES_PROJECT2D = 1;
constexpr int PS_TEXTUREMODES_PROJECT3D = 2;
constexpr int PS_TEXTUREMODES_CUBEMAP = 3;
constexpr int PS_TEXTUREMODES_PASSTHRU = 4;
constexpr int PS_TEXTUREMODES_CLIPPLANE = 5;
constexpr int PS_TEXTUREMODES_BUMPENVMAP = 6;
constexpr int PS_TEXTUREMODES_BUMPENVMAP_LUM = 7;
constexpr int PS_TEXTUREMODES_BRDF = 8;
constexpr int PS_TEXTUREMODES_DOT_ST = 9;
constexpr int PS_TEXTUREMODES_DOT_ZW = 10;
constexpr int PS_TEXTUREMODES_DOT_RFLCT_DIFF = 11;
constexpr int PS_TEXTUREMODES_DOT_RFLCT_SPEC = 12;
constexpr int PS_TEXTUREMODES_DOT_STR_3D = 13;
constexpr int PS_TEXTUREMODES_DOT_STR_CUBE = 14;
constexpr int PS_TEXTUREMODES_DPNDNT_AR = 15;
constexpr int PS_TEXTUREMODES_DPNDNT_GB = 16;
constexpr int PS_TEXTUREMODES_DOTPRODUCT = 17;
constexpr int PS_TEXTUREMODES_DOT_RFLCT_SPEC_CONST = 18;

// Combiner register codes.
constexpr int PS_REGISTER_ZERO = 0;
// Shares code 0 with PS_REGISTER_ZERO; which of the two is meant depends on whether the code
// stands in an input or in a destination.
constexpr int PS_REGISTER_DISCARD = 0;
constexpr int PS_REGISTER_C0 = 1;
constexpr int PS_REGISTER_C1 = 2;
constexpr int PS_REGISTER_FOG = 3;
constexpr int PS_REGISTER_V0 = 4;
constexpr int PS_REGISTER_V1 = 5;
// The four texture registers are consecutive, so stage i is PS_REGISTER_T0 + i. Codes 6 and 7 have
// no name.
constexpr int PS_REGISTER_T0 = 8;
constexpr int PS_REGISTER_T1 = 9;
constexpr int PS_REGISTER_T2 = 10;
constexpr int PS_REGISTER_T3 = 11;
constexpr int PS_REGISTER_R0 = 12;
constexpr int PS_REGISTER_R1 = 13;
constexpr int PS_REGISTER_V1R0_SUM = 14;
constexpr int PS_REGISTER_EF_PROD = 15;

constexpr int PS_CHANNEL_RGB = 0x00;
// Same value as PS_CHANNEL_RGB: a clear channel bit can't by itself tell whole colour from blue,
// so the reader must know which kind of input it decodes.
constexpr int PS_CHANNEL_BLUE = 0x00;
constexpr int PS_CHANNEL_ALPHA = 0x10;

// The mapping takes the top three bits of an input byte, above the channel bit and the four-bit
// register code. For example 0xD8 is 0xC0 | 0x10 | 8: signed identity, alpha, T0. Within each
// pair, bit 0x20 picks the inverted or negated form.
constexpr int PS_INPUTMAPPING_UNSIGNED_IDENTITY = 0x00;
constexpr int PS_INPUTMAPPING_UNSIGNED_INVERT = 0x20;
constexpr int PS_INPUTMAPPING_EXPAND_NORMAL = 0x40;
constexpr int PS_INPUTMAPPING_EXPAND_NEGATE = 0x60;
constexpr int PS_INPUTMAPPING_HALFBIAS_NORMAL = 0x80;
constexpr int PS_INPUTMAPPING_HALFBIAS_NEGATE = 0xA0;
constexpr int PS_INPUTMAPPING_SIGNED_IDENTITY = 0xC0;
constexpr int PS_INPUTMAPPING_SIGNED_NEGATE = 0xE0;

// Combiner output word bits above the three destinations, shifted down by 12.
constexpr int PS_COMBINEROUTPUT_CD_DOT_PRODUCT = 0x01;
constexpr int PS_COMBINEROUTPUT_AB_DOT_PRODUCT = 0x02;
constexpr int PS_COMBINEROUTPUT_AB_CD_MUX = 0x04;
// The values from here to SHIFTRIGHT_1 form one field under mask 0x38 and must be compared whole.
// Testing single bits fails: 0x30 contains both 0x10 and 0x20.
constexpr int PS_COMBINEROUTPUT_IDENTITY = 0x00;
constexpr int PS_COMBINEROUTPUT_BIAS = 0x08;
constexpr int PS_COMBINEROUTPUT_SHIFTLEFT_1 = 0x10;
constexpr int PS_COMBINEROUTPUT_SHIFTLEFT_1_BIAS = 0x18;
constexpr int PS_COMBINEROUTPUT_SHIFTLEFT_2 = 0x20;
constexpr int PS_COMBINEROUTPUT_SHIFTRIGHT_1 = 0x30;
constexpr int PS_COMBINEROUTPUT_CD_BLUE_TO_ALPHA = 0x40;
constexpr int PS_COMBINEROUTPUT_AB_BLUE_TO_ALPHA = 0x80;

// Combiner control bits above the stage count, shifted down by 8.
constexpr int PS_COMBINERCOUNT_MUX_MSB = 0x001;
// With the stage count in the low byte, these sit at bits 8, 12 and 16 of the full word: 0x11103
// means three stages with all of them set.
constexpr int PS_COMBINERCOUNT_UNIQUE_C0 = 0x010;
constexpr int PS_COMBINERCOUNT_UNIQUE_C1 = 0x100;

// Must be zero-filled before capture, which skips fields that don't apply. Those zeros let two
// draws that differ only in unused registers yield equal bytes.
struct PshState {
    uint32_t combiner_control;
    uint32_t shader_stage_program;
    uint32_t other_stage_input;
    uint32_t final_inputs_0;
    uint32_t final_inputs_1;
    uint32_t rgb_inputs[8];
    uint32_t rgb_outputs[8];
    uint32_t alpha_inputs[8];
    uint32_t alpha_outputs[8];
    bool point_sprite;
    bool rect_tex[4];
    bool snorm_tex[4];
    // Entry [i][j] is bit 4 * i + j of the clip mode register, so [2][1] is bit 9.
    bool compare_mode[4][4];
    bool alphakill[4];
    // Fills offsets 177 to 179 so that the int32_t array after it starts aligned at 180 with no
    // unnamed bytes.
    uint8_t pad0_[3];
    int32_t colorkey_mode[4];
    ConvolutionFilter conv_tex[4];
    bool tex_x8y24[4];
    int32_t dim_tex[4];
    bool tex_cubemap[4];
    // Both border arrays stay zero for stages that don't take their border from the texture's own
    // texels.
    float border_logical_size[4][3];
    float border_inv_real_size[4][3];
    bool shadow_map[4];
    PshShadowDepthFunc shadow_depth_func;
    bool alpha_test;
    uint8_t pad1_[3];
    PshAlphaFunc alpha_func;
    bool window_clip_exclusive;
    bool smooth_shading;
    bool depth_clipping;
    bool z_perspective;
    // Kept raw beside depth_format because the dirty test compares it with the surface's current
    // value, and several raw values map to one depth format.
    uint32_t surface_zeta_format;
    PshDepthFormat depth_format;
};

// Offsets within PshState; the record starts at 2408 in ShaderState.
static_assert(sizeof(PshState) == 360, "pixel state layout");
static_assert(offsetof(PshState, rgb_inputs) == 20 && offsetof(PshState, alpha_outputs) == 116 &&
                  offsetof(PshState, point_sprite) == 148 && offsetof(PshState, rect_tex) == 149 &&
                  offsetof(PshState, snorm_tex) == 153 && offsetof(PshState, compare_mode) == 157 &&
                  offsetof(PshState, alphakill) == 173 && offsetof(PshState, colorkey_mode) == 180 &&
                  offsetof(PshState, conv_tex) == 196 && offsetof(PshState, tex_x8y24) == 212 &&
                  offsetof(PshState, dim_tex) == 216 && offsetof(PshState, tex_cubemap) == 232 &&
                  offsetof(PshState, border_logical_size) == 236 && offsetof(PshState, border_inv_real_size) == 284 &&
                  offsetof(PshState, shadow_map) == 332 && offsetof(PshState, shadow_depth_func) == 336 &&
                  offsetof(PshState, alpha_test) == 340 && offsetof(PshState, alpha_func) == 344 &&
                  offsetof(PshState, window_clip_exclusive) == 348 && offsetof(PshState, z_perspective) == 351 &&
                  offsetof(PshState, surface_zeta_format) == 352 && offsetof(PshState, depth_format) == 356,
              "pixel state field offsets");

struct GenPshGlslOptions {
    bool vulkan;
    uint8_t pad0_[3];
    int32_t ubo_binding;
    int32_t tex_binding;
};
static_assert(sizeof(GenPshGlslOptions) == 12, "pixel options layout");

void pgraph_glsl_set_psh_state(PGRAPHState* pg, PshState* state);
MString* pgraph_glsl_gen_psh(const PshState* state, GenPshGlslOptions opts);

// The enumerators index both the location array and PshUniformInfo, so adding or moving one means
// changing the table in step.
enum PshUniform {
    PshUniform_alphaRef,
    PshUniform_bumpMat,
    PshUniform_bumpOffset,
    PshUniform_bumpScale,
    PshUniform_clipRange,
    PshUniform_clipRegion,
    PshUniform_colorKey,
    PshUniform_colorKeyMask,
    PshUniform_consts,
    PshUniform_depthFactor,
    PshUniform_depthOffset,
    PshUniform_fogColor,
    PshUniform_surfaceScale,
    PshUniform_texScale,
    PshUniform__COUNT
};

// Has one member for each enumerator, with single values held as arrays of one.
struct PshUniformValues {
    int32_t alphaRef[1];
    float bumpMat[4][2][2];
    float bumpOffset[4];
    float bumpScale[4];
    float clipRange[1][4];
    int32_t clipRegion[8][4];
    uint32_t colorKey[4];
    uint32_t colorKeyMask[4];
    float consts[18][4];
    float depthFactor[1];
    float depthOffset[1];
    float fogColor[1][4];
    int32_t surfaceScale[1][2];
    float texScale[4];
};

extern const UniformInfo PshUniformInfo[PshUniform__COUNT];

// Fills the rows whose location is not -1; texScale is left to the caller,
// which knows the bound textures.
void pgraph_glsl_set_psh_uniform_values(PGRAPHState* pg, const int32_t* locs, PshUniformValues* values);
// An A8R8G8B8 word as (R, G, B, A) / 255.
void pgraph_argb_pack32_to_rgba_float(uint32_t argb, float out[4]);
