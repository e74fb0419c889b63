// Capture of the shader state from PGRAPH and the dirty test.
#include "nv2a/pgraph/glsl/shaders.h"

#include <cstring>

#include "nv2a/pgraph/pgraph.h"
#include "nv2a/pgraph/texture.h"

namespace {

// Linear formats are sampled in texel units; depth formats are shadow maps.
BasicColorFormatInfo format_info(unsigned fmt)
{
    // The code comes from a register field that can exceed the table, so the bound is checked
    // first. An unlisted code yields a value-initialized entry, which counts as neither linear nor
    // depth.
    return fmt < kKelvinColorFormatCount ? kelvin_color_format_info_map[fmt] : BasicColorFormatInfo{};
}

inline uint32_t reg(const PGRAPHState* pg, unsigned addr) { return pgraph_reg_r(pg, addr); }
inline bool bit(uint32_t word, unsigned n) { return (word >> n) & 1; }

}  // namespace

// Expects a zero-filled state: several fields are written only under a condition, and the program
// copy below counts up from the length it finds.
void pgraph_glsl_set_vsh_state(PGRAPHState* pg, VshState* state)
{
    uint32_t control_3 = reg(pg, NV_PGRAPH_CONTROL_3);
    uint32_t csv0_c = reg(pg, NV_PGRAPH_CSV0_C);
    uint32_t csv0_d = reg(pg, NV_PGRAPH_CSV0_D);

    state->surface_scale_factor = pg->surface_scale_factor;
    state->compressed_attrs = pg->compressed_attrs;
    state->uniform_attrs = pg->uniform_attrs;
    state->swizzle_attrs = pg->swizzle_attrs;

    state->fog_enable = control_3 & kPgraphControl3FogEnable;
    // Left at zero while fog is off, so a leftover mode in the register doesn't produce a separate
    // record for the same shader.
    if (state->fog_enable) state->fog_mode = (VshFogMode)pgraph_field(control_3, kPgraphControl3FogMode);

    state->specular_enable = csv0_c & kPgraphCsv0CSpecularEnable;
    state->separate_specular = csv0_c & kPgraphCsv0CSeparateSpecular;
    // The sense is inverted: the register bit set means the specular alpha is used.
    state->ignore_specular_alpha = !(csv0_c & kPgraphCsv0CSpecularAlpha);
    state->specular_power = pg->specular_power;
    state->specular_power_back = pg->specular_power_back;

    state->point_params_enable = csv0_d & kPgraphCsv0DPointParamsEnable;
    // The register holds the size in eighths of a unit, so 12 becomes 1.5.
    state->point_size = (float)reg(pg, NV_PGRAPH_POINTSIZE) / 8.0f;
    if (state->point_params_enable) memcpy(state->point_params, pg->point_params, sizeof state->point_params);

    state->smooth_shading = control_3 & kPgraphControl3Shademode;
    state->z_perspective = reg(pg, NV_PGRAPH_CONTROL_0) & kPgraphControl0ZPerspectiveEnable;

    // Mode 0 is the fixed-function pipeline and 2 a vertex program; the two
    // modes with bit 30 set are not defined: the upper bit decides.
    uint32_t mode = pgraph_field(csv0_d, kPgraphCsv0DMode);
    if (mode & 1) GLSL_LOG_ONCE("nv2a: vertex mode %u is undefined, taken as %u", mode, mode & 2);
    state->is_fixed_function = !(mode & 2);

    if (state->is_fixed_function) {
        FixedFunctionVshState* ff = &state->fixed_function;
        ff->normalization = csv0_c & kPgraphCsv0CNormalizationEnable;
        for (int i = 0; i < 4; i++) ff->texture_matrix_enable[i] = pg->texture_matrix_enable[i];
        static const uint32_t kTexgen[4] = {kPgraphTexgenS, kPgraphTexgenT, kPgraphTexgenR, kPgraphTexgenQ};
        // Both the register and the bit position depend on the texture unit, so the helpers are
        // given i as well as the coordinate's base mask.
        for (unsigned i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                ff->texgen[i][j] =
                    (VshTexgen)pgraph_field(reg(pg, pgraph_texgen_reg(i)), pgraph_texgen_mask(i, kTexgen[j]));
        if (state->fog_enable) ff->foggen = (VshFoggen)pgraph_field(csv0_d, kPgraphCsv0DFogGenMode);
        ff->skinning = (VshSkinning)pgraph_field(csv0_d, kPgraphCsv0DSkin);
        ff->lighting = csv0_c & kPgraphCsv0CLighting;
        // Two bits are taken per light: low bits 0x0009 give light 0 the value 1 and light 1 the
        // value 2. With lighting off the entries aren't written, so stale light settings stay out
        // of the record.
        if (ff->lighting)
            for (int i = 0; i < 8; i++) ff->light[i] = (VshLight)((csv0_d >> (2 * i)) & 3);
        ff->emission_src = (MaterialColorSource)pgraph_field(csv0_c, kPgraphCsv0CEmissionSrc);
        ff->ambient_src = (MaterialColorSource)pgraph_field(csv0_c, kPgraphCsv0CAmbientSrc);
        ff->diffuse_src = (MaterialColorSource)pgraph_field(csv0_c, kPgraphCsv0CDiffuseSrc);
        ff->specular_src = (MaterialColorSource)pgraph_field(csv0_c, kPgraphCsv0CSpecularSrc);
        ff->local_eye = csv0_c & kPgraphCsv0CLocalEye;
    } else {
        ProgrammableVshState* prog = &state->programmable;
        unsigned start = pgraph_field(csv0_c, kPgraphCsv0CProgramStart);
        // Slots are copied to the front of the record whatever their start address, so the same
        // instructions loaded elsewhere give the same bytes. With a start of 10 and the final flag
        // in slot 12, three slots are stored and program_length ends at 3. Without a final flag
        // the copy stops at the end of program memory.
        for (unsigned slot = start; slot < kVshProgramSlots; slot++) {
            memcpy(prog->program_data[prog->program_length++], pg->program_data[slot], 16);
            // Tested after the copy, because the flagged instruction is itself part of the
            // program.
            if (pg->program_data[slot][3] & 1) break;  // FINAL
        }
    }
}

void pgraph_glsl_set_geom_state(PGRAPHState* pg, GeomState* state)
{
    uint32_t raster = reg(pg, NV_PGRAPH_SETUPRASTER);
    uint32_t control_3 = reg(pg, NV_PGRAPH_CONTROL_3);

    state->primitive_mode = (ShaderPrimitiveMode)pg->primitive_mode;
    state->polygon_front_mode = (ShaderPolygonMode)pgraph_field(raster, kPgraphSetupRasterFrontFaceMode);
    state->polygon_back_mode = (ShaderPolygonMode)pgraph_field(raster, kPgraphSetupRasterBackFaceMode);
    state->smooth_shading = control_3 & kPgraphControl3Shademode;
    state->first_vertex_is_provoking = control_3 & kPgraphControl3ProvokingVertex;
    state->z_perspective = reg(pg, NV_PGRAPH_CONTROL_0) & kPgraphControl0ZPerspectiveEnable;

    const GPUProperties* props =
        pg->renderer && pg->renderer->ops.get_gpu_properties ? pg->renderer->ops.get_gpu_properties() : nullptr;
    // With no renderer, or one that doesn't report its properties, the two rotations keep their
    // zero fill; everything above is already captured.
    if (!props) return;
    switch (state->primitive_mode) {
    case PRIM_TYPE_TRIANGLES:
        // Both rotations get the same value here and for fans and polygons; strips alone take two
        // separate ones. Primitives handled by the default case leave both at zero.
        state->tri_rot0 = state->tri_rot1 = props->geom_shader_winding.tri;
        break;
    case PRIM_TYPE_TRIANGLE_STRIP:
        state->tri_rot0 = props->geom_shader_winding.tri_strip0;
        state->tri_rot1 = props->geom_shader_winding.tri_strip1;
        break;
    case PRIM_TYPE_TRIANGLE_FAN:
    case PRIM_TYPE_POLYGON:
        state->tri_rot0 = state->tri_rot1 = props->geom_shader_winding.tri_fan;
        break;
    default:
        break;
    }
}

void pgraph_glsl_set_psh_state(PGRAPHState* pg, PshState* state)
{
    uint32_t raster = reg(pg, NV_PGRAPH_SETUPRASTER);
    uint32_t control_0 = reg(pg, NV_PGRAPH_CONTROL_0);

    state->combiner_control = reg(pg, NV_PGRAPH_COMBINECTL);
    state->shader_stage_program = reg(pg, NV_PGRAPH_SHADERPROG);
    state->other_stage_input = reg(pg, NV_PGRAPH_SHADERCTL);
    state->final_inputs_0 = reg(pg, NV_PGRAPH_COMBINESPECFOG0);
    state->final_inputs_1 = reg(pg, NV_PGRAPH_COMBINESPECFOG1);

    // The low byte can name more stages than the arrays hold, so it is capped at 8 before it is
    // used as a loop bound. combiner_control itself keeps the raw count, so 9 and 8 still make
    // different records.
    unsigned stages = state->combiner_control & 0xFF;
    if (stages > 8) {
        GLSL_LOG_ONCE("nv2a: %u combiner stages asked for, 8 used", stages);
        stages = 8;
    }
    // Registers of stages beyond the count are not read, which keeps their leftover contents from
    // splitting otherwise equal states.
    for (unsigned i = 0; i < stages; i++) {
        state->rgb_inputs[i] = reg(pg, NV_PGRAPH_COMBINECOLORI0 + 4 * i);
        state->rgb_outputs[i] = reg(pg, NV_PGRAPH_COMBINECOLORO0 + 4 * i);
        state->alpha_inputs[i] = reg(pg, NV_PGRAPH_COMBINEALPHAI0 + 4 * i);
        state->alpha_outputs[i] = reg(pg, NV_PGRAPH_COMBINEALPHAO0 + 4 * i);
    }

    state->point_sprite = raster & kPgraphSetupRasterPointSmoothEnable;
    uint32_t clip_mode = reg(pg, NV_PGRAPH_SHADERCLIPMODE);
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) state->compare_mode[i][j] = bit(clip_mode, 4 * i + j);

        unsigned mode = (state->shader_stage_program >> (5 * i)) & 0x1F;
        uint32_t ctl0 = reg(pg, NV_PGRAPH_TEXCTL0_0 + 4 * i);
        // The compare bits above are taken for all four stages, but texture fields only for an
        // enabled stage whose mode is neither none nor pass-through. Otherwise they stay zero, so
        // whatever texture was last set up there has no influence on the record.
        if (mode == PS_TEXTUREMODES_NONE || mode == PS_TEXTUREMODES_PASSTHRU || !(ctl0 & kPgraphTexCtl0Enable)) continue;

        state->alphakill[i] = ctl0 & kPgraphTexCtl0AlphaKillEnable;
        // Kept as the raw field value; the key colours and their masks travel separately as
        // uniforms.
        state->colorkey_mode[i] = (int32_t)pgraph_field(ctl0, kPgraphTexCtl0ColorKeyMode);

        uint32_t fmt = reg(pg, NV_PGRAPH_TEXFMT0 + 4 * i);
        unsigned color_format = pgraph_field(fmt, kPgraphTexFmtColor);
        BasicColorFormatInfo kind = format_info(color_format);
        state->rect_tex[i] = kind.linear;
        state->shadow_map[i] = kind.depth;
        state->tex_x8y24[i] = color_format == 0x2E || color_format == 0x2F;
        state->dim_tex[i] = (int32_t)pgraph_field(fmt, kPgraphTexFmtDimensionality);
        state->tex_cubemap[i] = fmt & kPgraphTexFmtCubemap;

        uint32_t filter = reg(pg, NV_PGRAPH_TEXFILTER0 + 4 * i);
        // The kernel field counts only when the minification field selects convolution. With
        // another filter conv_tex stays at zero, which is the disabled value.
        if (pgraph_field(filter, kPgraphTexFilterMin) == 7) {  // convolution
            unsigned kernel = pgraph_field(filter, kPgraphTexFilterConvolutionKernel);
            if (kernel == CONVOLUTION_FILTER_QUINCUNX || kernel == CONVOLUTION_FILTER_GAUSSIAN)
                state->conv_tex[i] = (ConvolutionFilter)kernel;
            else
                GLSL_LOG_ONCE("nv2a: convolution kernel %u is undefined, stage sampled without it", kernel);
        }

        // Borders drawn from the texture's own texels: the stored image has
        // a 4-texel frame around the logical one.
        if (!(fmt & kPgraphTexFmtBorderSource) && !(fmt & kPgraphTexFmtCubemap) && !kind.linear) {
            // These are base-two logarithms of width, height and depth. All three are recorded
            // whatever the dimensionality, so a size exponent of 0 gives a logical size of 1.
            unsigned log_size[3] = {pgraph_field(fmt, kPgraphTexFmtBaseSizeU), pgraph_field(fmt, kPgraphTexFmtBaseSizeV),
                                    pgraph_field(fmt, kPgraphTexFmtBaseSizeP)};
            for (int k = 0; k < 3; k++) {
                unsigned n = log_size[k];
                state->border_logical_size[i][k] = (float)(1u << n);
                // The stored size is the logical size plus 8, rounded up to a power of two. For n
                // = 5, 32 + 8 = 40 is stored as 64, giving 1/64; for n = 3, 8 + 8 is exactly 16.
                // With n of 2 or less the sum is at most 12, still stored as 16, hence the fixed
                // 1/16.
                state->border_inv_real_size[i][k] = n > 2 ? 1.0f / (float)(1u << (n + 1)) : 0.0625f;
            }
        }
    }

    state->shadow_depth_func = (PshShadowDepthFunc)pgraph_field(reg(pg, NV_PGRAPH_SHADOWCTL), kPgraphShadowCtlDepthFunc);
    state->alpha_test = control_0 & kPgraphControl0AlphaTestEnable;
    state->alpha_func = (PshAlphaFunc)pgraph_field(control_0, kPgraphControl0AlphaFunc);
    state->window_clip_exclusive = raster & kPgraphSetupRasterWindowClipType;
    state->smooth_shading = reg(pg, NV_PGRAPH_CONTROL_3) & kPgraphControl3Shademode;
    // Inverted on purpose of meaning: the register bit asks for depth to be clamped, and clipping
    // applies when it is clear.
    state->depth_clipping = !(reg(pg, NV_PGRAPH_ZCOMPRESSOCCLUDE) & kPgraphZCompressOccludeZClamp);
    state->z_perspective = control_0 & kPgraphControl0ZPerspectiveEnable;

    uint32_t zeta = pg->surface_shape.zeta_format;
    bool float_depth = raster & kPgraphSetupRasterZFormat;
    // The raw format is stored even when it is unknown and drawn as 24-bit. The dirty test
    // compares this field with the surface, so storing a corrected value would make it report a
    // change for as long as that surface stayed bound.
    state->surface_zeta_format = zeta;
    if (zeta == 1) {
        state->depth_format = float_depth ? DEPTH_FORMAT_F16 : DEPTH_FORMAT_D16;
    } else {
        if (zeta != 2) GLSL_LOG_ONCE("nv2a: zeta format 0x%x drawn with 24-bit depth", zeta);
        state->depth_format = float_depth ? DEPTH_FORMAT_F24 : DEPTH_FORMAT_D24;
    }
}

ShaderState pgraph_glsl_get_shader_state(PGRAPHState* pg)
{
    pg->program_data_dirty = false;
    ShaderState state;
    // Gives a defined value to each byte, including fields that the three captures skip and the
    // program length they count from. Since records are hashed and compared as bytes, leftover
    // stack contents would make equal states look different.
    memset(&state, 0, sizeof state);
    pgraph_glsl_set_vsh_state(pg, &state.vsh);
    pgraph_glsl_set_geom_state(pg, &state.geom);
    pgraph_glsl_set_psh_state(pg, &state.psh);
    return state;
}

// Works from dirty flags and a few direct comparisons, without building a new record. True means
// the state may differ, not that it does, and no flag is cleared here.
bool pgraph_glsl_check_shader_state_dirty(PGRAPHState* pg, const ShaderState* state)
{
    // The flag is cleared by pgraph_glsl_get_shader_state, so this keeps answering true until a
    // new capture is made.
    if (pg->program_data_dirty) return true;

    static const unsigned regs[] = {
        NV_PGRAPH_COMBINECTL, NV_PGRAPH_COMBINESPECFOG0, NV_PGRAPH_COMBINESPECFOG1, NV_PGRAPH_CONTROL_0,
        NV_PGRAPH_CONTROL_3, NV_PGRAPH_CSV0_D, NV_PGRAPH_CSV0_C, NV_PGRAPH_CSV1_A, NV_PGRAPH_CSV1_B,
        NV_PGRAPH_POINTSIZE, NV_PGRAPH_SETUPRASTER, NV_PGRAPH_SHADERCLIPMODE, NV_PGRAPH_SHADERCTL,
        NV_PGRAPH_SHADERPROG, NV_PGRAPH_SHADOWCTL, NV_PGRAPH_ZCOMPRESSOCCLUDE,
    };
    for (unsigned r : regs)
        if (pgraph_is_reg_dirty(pg, r)) return true;

    // Stages beyond the count can be ignored because capture ignores them too. Raising the count
    // later touches COMBINECTL, which the list above already checks, so earlier writes to those
    // stages are picked up then.
    unsigned stages = reg(pg, NV_PGRAPH_COMBINECTL) & 0xFF;
    if (stages > 8) stages = 8;
    for (unsigned i = 0; i < stages; i++) {
        if (pgraph_is_reg_dirty(pg, NV_PGRAPH_COMBINEALPHAI0 + 4 * i) ||
            pgraph_is_reg_dirty(pg, NV_PGRAPH_COMBINEALPHAO0 + 4 * i) ||
            pgraph_is_reg_dirty(pg, NV_PGRAPH_COMBINECOLORI0 + 4 * i) ||
            pgraph_is_reg_dirty(pg, NV_PGRAPH_COMBINECOLORO0 + 4 * i))
            return true;
    }

    const VshState& vsh = state->vsh;
    // These inputs live in PGRAPH fields outside the register flags tested above, so they are
    // compared with the values that the record holds.
    if (pg->uniform_attrs != vsh.uniform_attrs || pg->swizzle_attrs != vsh.swizzle_attrs ||
        pg->compressed_attrs != vsh.compressed_attrs || pg->primitive_mode != state->geom.primitive_mode ||
        pg->surface_scale_factor != vsh.surface_scale_factor ||
        pg->surface_shape.zeta_format != state->psh.surface_zeta_format)
        return true;

    // Checked for all four stages, even disabled ones, which at worst costs a needless true.
    for (int i = 0; i < 4; i++) {
        if (pgraph_is_reg_dirty(pg, NV_PGRAPH_TEXCTL0_0 + 4 * i) ||
            pgraph_is_reg_dirty(pg, NV_PGRAPH_TEXFILTER0 + 4 * i) ||
            pgraph_is_reg_dirty(pg, NV_PGRAPH_TEXFMT0 + 4 * i) ||
            pg->texture_matrix_enable[i] != vsh.fixed_function.texture_matrix_enable[i])
            return true;
    }
    return false;
}
