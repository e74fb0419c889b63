// Vertex-stage shader state, its capture from PGRAPH, the vertex shader
// generator (fixed-function pipeline and vertex-program translation) and the
// vertex uniforms. The record is part of the shader cache's file format:
// every byte is a named field, padding included, so that a zero-filled record
// stays zero where no field was set.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nv2a/pgraph/glsl/common.h"

struct PGRAPHState;

enum VshFogMode : uint32_t {
    FOG_MODE_LINEAR = 0,
    FOG_MODE_EXP = 1,
    FOG_MODE_ERROR2 = 2,
    FOG_MODE_EXP2 = 3,
    FOG_MODE_LINEAR_ABS = 4,
    FOG_MODE_EXP_ABS = 5,
    FOG_MODE_ERROR6 = 6,
    FOG_MODE_EXP2_ABS = 7,
};

enum VshTexgen : uint32_t {
    TEXGEN_DISABLE = 0,
    TEXGEN_EYE_LINEAR = 1,
    TEXGEN_OBJECT_LINEAR = 2,
    TEXGEN_SPHERE_MAP = 3,
    TEXGEN_NORMAL_MAP = 4,
    TEXGEN_REFLECTION_MAP = 5,
};

enum VshFoggen : uint32_t {
    FOGGEN_SPEC_ALPHA = 0,
    FOGGEN_RADIAL = 1,
    FOGGEN_PLANAR = 2,
    FOGGEN_ABS_PLANAR = 3,
    FOGGEN_FOG_X = 4,
};

enum VshSkinning : uint32_t {
    SKINNING_OFF = 0,
    SKINNING_1WEIGHTS = 1,
    SKINNING_2WEIGHTS2MATRICES = 2,
    SKINNING_2WEIGHTS = 3,
    SKINNING_3WEIGHTS3MATRICES = 4,
    SKINNING_3WEIGHTS = 5,
    SKINNING_4WEIGHTS4MATRICES = 6,
};

enum VshLight : uint32_t {
    LIGHT_OFF = 0,
    LIGHT_INFINITE = 1,
    LIGHT_LOCAL = 2,
    LIGHT_SPOT = 3,
};

enum MaterialColorSource : uint32_t {
    MATERIAL_COLOR_SRC_MATERIAL = 0,
    MATERIAL_COLOR_SRC_DIFFUSE = 1,
    MATERIAL_COLOR_SRC_SPECULAR = 2,
};

constexpr int kVshProgramSlots = 136;

struct FixedFunctionVshState {
    bool normalization;
    bool texture_matrix_enable[4];
    uint8_t pad0_[3];
    VshTexgen texgen[4][4];
    VshFoggen foggen;
    VshSkinning skinning;
    bool lighting;
    uint8_t pad1_[3];
    VshLight light[8];
    MaterialColorSource emission_src;
    MaterialColorSource ambient_src;
    MaterialColorSource diffuse_src;
    MaterialColorSource specular_src;
    bool local_eye;
    uint8_t pad2_[3];
};

struct ProgrammableVshState {
    uint32_t program_data[kVshProgramSlots][4];
    int32_t program_length;
};

struct VshState {
    uint32_t surface_scale_factor;
    uint16_t compressed_attrs;
    uint16_t uniform_attrs;
    uint16_t swizzle_attrs;
    bool fog_enable;
    uint8_t pad0_;
    VshFogMode fog_mode;
    bool specular_enable;
    bool separate_specular;
    bool ignore_specular_alpha;
    uint8_t pad1_;
    float specular_power;
    float specular_power_back;
    bool point_params_enable;
    uint8_t pad2_[3];
    float point_size;
    float point_params[8];
    bool smooth_shading;
    bool z_perspective;
    bool is_fixed_function;
    uint8_t pad3_;
    FixedFunctionVshState fixed_function;
    ProgrammableVshState programmable;
};

static_assert(sizeof(FixedFunctionVshState) == 136, "fixed-function state layout");
static_assert(sizeof(VshState) == 2388, "vertex state layout");
static_assert(offsetof(VshState, fog_mode) == 12 && offsetof(VshState, specular_power) == 20 &&
                  offsetof(VshState, point_params_enable) == 28 && offsetof(VshState, point_size) == 32 &&
                  offsetof(VshState, point_params) == 36 && offsetof(VshState, smooth_shading) == 68 &&
                  offsetof(VshState, is_fixed_function) == 70 && offsetof(VshState, fixed_function) == 72 &&
                  offsetof(VshState, programmable) == 208 &&
                  offsetof(VshState, programmable.program_length) == 2384,
              "vertex state field offsets");
static_assert(offsetof(VshState, fixed_function.texture_matrix_enable) == 73 &&
                  offsetof(VshState, fixed_function.texgen) == 80 && offsetof(VshState, fixed_function.foggen) == 144 &&
                  offsetof(VshState, fixed_function.skinning) == 148 &&
                  offsetof(VshState, fixed_function.lighting) == 152 &&
                  offsetof(VshState, fixed_function.light) == 156 &&
                  offsetof(VshState, fixed_function.emission_src) == 188 &&
                  offsetof(VshState, fixed_function.ambient_src) == 192 &&
                  offsetof(VshState, fixed_function.diffuse_src) == 196 &&
                  offsetof(VshState, fixed_function.specular_src) == 200 &&
                  offsetof(VshState, fixed_function.local_eye) == 204,
              "fixed-function field offsets");

struct GenVshGlslOptions {
    bool vulkan;
    bool prefix_outputs;  // a geometry stage follows
    bool use_push_constants_for_uniform_attrs;
    uint8_t pad0_;
    int32_t ubo_binding;
};
static_assert(sizeof(GenVshGlslOptions) == 8, "vertex options layout");

// Fills the vertex part of a zero-filled record from PGRAPH.
void pgraph_glsl_set_vsh_state(PGRAPHState* pg, VshState* state);

MString* pgraph_glsl_gen_vsh(const VshState* state, GenVshGlslOptions opts);
void pgraph_glsl_gen_vsh_ff(const VshState* state, MString* header, MString* body);
// Translates the slots up to the first FINAL one (or up to `length`).
void pgraph_glsl_gen_vsh_prog(uint16_t version, const uint32_t* tokens, unsigned length, MString* header,
                              MString* body);
void append_skinning_code(MString* out, bool mix_last, int count, const char* type, const char* output,
                          const char* input, const char* matrix, const char* swizzle);

// The vertex uniforms: rows of VshUniformInfo, fields of VshUniformValues.
enum VshUniform {
    VshUniform_c,
    VshUniform_clipRange,
    VshUniform_fogParam,
    VshUniform_inlineValue,
    VshUniform_lightInfiniteDirection,
    VshUniform_lightInfiniteHalfVector,
    VshUniform_lightLocalAttenuation,
    VshUniform_lightLocalPosition,
    VshUniform_ltc1,
    VshUniform_ltctxa,
    VshUniform_ltctxb,
    VshUniform_material_alpha,
    VshUniform_pointParams,
    VshUniform_specularPower,
    VshUniform_surfaceSize,
    VshUniform_uiSquash,
    VshUniform__COUNT
};

struct VshUniformValues {
    float c[192][4];
    float clipRange[1][4];
    float fogParam[1][2];
    float inlineValue[16][4];
    float lightInfiniteDirection[8][3];
    float lightInfiniteHalfVector[8][3];
    float lightLocalAttenuation[8][3];
    float lightLocalPosition[8][3];
    float ltc1[20][4];
    float ltctxa[26][4];
    float ltctxb[52][4];
    float material_alpha[1];
    float pointParams[8];
    float specularPower[1];
    float surfaceSize[1][2];
    float uiSquash[1];
};

extern const UniformInfo VshUniformInfo[VshUniform__COUNT];

// Fills the rows whose location is not -1 (the lighting rows and the specular
// power only for fixed-function states). Also records the squash value of the
// state in PGRAPHState.ui_squash_value.
void pgraph_glsl_set_vsh_uniform_values(PGRAPHState* pg, const VshState* state, const int32_t* locs,
                                        VshUniformValues* values);
// (0, zmax, clip minimum, clip maximum).
void pgraph_glsl_set_clip_range_uniform_value(PGRAPHState* pg, float out[4]);
// Anti-aliasing factors of the bound surface's mode (1x1 for a mode above 2).
void pgraph_glsl_aa_factors(const PGRAPHState* pg, int* x, int* y);
// The UI squash that applies to the bound surface, or 1.0.
float pgraph_glsl_ui_squash(const PGRAPHState* pg);
