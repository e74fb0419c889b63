// The OpenGL renderer's textures: the four texture stages made available to
// the fragment program per draw, the cache of guest textures keyed by their
// shape, memory range and content, their upload in the layouts the NV2A uses
// and the stage's sampler state.
#pragma once
#include <glad/gl.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "nv2a/pgraph/gl/lru.h"
#include "nv2a/pgraph/texture.h"

struct NV2AState;
struct PGRAPHState;

// How a texture colour format reaches OpenGL. Palettised, YUV and R6G5B5
// images are converted first; their rows describe the converted texels.
struct ColorFormatInfo {
    unsigned bytes_per_pixel;  // 0: no OpenGL form
    bool linear;
    GLint gl_internal_format;
    GLenum gl_format;  // 0 for S3TC, which is decoded before upload
    GLenum gl_type;
    GLenum gl_swizzle_mask[4];  // all 0: no swizzle
    bool depth;
};
extern const std::array<ColorFormatInfo, kKelvinColorFormatCount> kelvin_color_format_gl_map;

// The row of a colour format, or null when it has none (a format code past
// the table included).
const ColorFormatInfo* pgraph_gl_color_format(unsigned color_format);

// One OpenGL texture, shared by reference count between its cache node and
// the stages that have it bound.
struct TextureBinding {
    unsigned refcnt;
    int draw_time;       // surface draw_time of the last render to texture into it
    uint64_t data_hash;  // content hash of its guest data, 0 for surface copies
    unsigned scale;      // texel scale of its image against the guest size
    // The sampler values last applied, as NV2A codes; 0xFFFFFFFF: none yet.
    unsigned min_filter, mag_filter;
    uint32_t lod_bias;
    unsigned addru, addrv, addrp;
    uint32_t max_anisotropy;
    uint32_t border_color;  // valid when border_color_set
    bool border_color_set;
    GLenum gl_target;
    GLuint gl_texture;
    // What a surface copy last specified.
    unsigned copy_width, copy_height;
    GLint copy_internal_format;
};

// The texture bound per unit and target as far as the renderer knows.
enum { kTexTargetCube, kTexTarget1D, kTexTarget2D, kTexTarget3D, kTexTargetCount };
struct NvTextureBindingShadow {
    uint32_t objects[4][kTexTargetCount];
    uint16_t valid;  // bit unit * 4 + target
    unsigned active;
    bool active_valid;
};

struct TextureStateStats {
    uint64_t active_calls, bind_calls, bind_skips;
    uint64_t aniso_calls, aniso_skips;
    uint64_t invalidations, checks, draws;
    int report_frame;
};

struct TextureLruNode;
constexpr unsigned kTextureCacheEntries = 512;

// The renderer state's texture block: the binding per stage, the shadow of
// the texture units, the texture-state switches and counters, the cache.
struct PGRAPHGLTextureState {
    TextureBinding* texture_binding[4];
    NvTextureBindingShadow texture_binding_shadow;
    bool no_fast_texture_state;       // XB_NO_FAST_TEXTURE_STATE: every select and bind reaches OpenGL
    bool verify_texture_state;        // XB_TEXTURE_STATE_VERIFY or XB_GL_DEBUG: the shadow is checked
    bool texture_filter_anisotropic;  // the driver offers GL_EXT_texture_filter_anisotropic
    TextureStateStats texture_state_stats;
    Lru texture_cache;  // keyed by fast_hash of the TextureKey
    TextureLruNode* texture_cache_entries;
    // The texel scale of what each stage sampled at the last bind (1 for
    // nothing): what the pixel shader divides a linear texture's size by.
    float texture_scale[4];
};

// The cache key of a stage's texture: everything that decides its texels
// but their content. Zero-filled before its fields are set and compared and
// hashed over all its bytes.
struct TextureKey {
    TextureShape state;
    uint64_t texture_vram_offset;
    uint64_t texture_length;
    uint64_t palette_vram_offset;  // palettised formats only, else 0
    uint64_t palette_length;
};
TextureKey pgraph_gl_texture_key(const TextureShape* shape, const TextureRanges* ranges);

// Sampler state: the OpenGL value of each NV2A field. Codes without an
// OpenGL filter act as linear; wrap codes without a mode act as repeat.
GLenum pgraph_gl_texture_min_filter(unsigned code, bool linear_format);
GLenum pgraph_gl_texture_mag_filter(unsigned code);
GLenum pgraph_gl_texture_wrap(unsigned code);
// Minification codes with mip levels stand for their level-less filter on
// linear formats, which have one level.
unsigned pgraph_gl_texture_min_filter_code(uint32_t filter, bool linear_format);
// The 13-bit two's-complement LOD bias field in 1/256 units.
float pgraph_gl_texture_lod_bias(uint32_t filter);
// A8R8G8B8 as red, green, blue, alpha in 0..1.
void pgraph_gl_texture_border_color(uint32_t argb, float rgba[4]);

// Reads the switches (logging the mode), starts with nothing bound and an
// empty cache; on the render context.
void pgraph_gl_textures_init(PGRAPHGLTextureState* t);
// Drops the stages' bindings and every cached texture.
void pgraph_gl_textures_finalize(PGRAPHGLTextureState* t);
// Makes the four stages' textures available on units 0 to 3 for the next
// draw, with their sampler state; on the PFIFO thread under the PGRAPH lock.
void pgraph_gl_textures_bind(NV2AState* d, PGRAPHGLTextureState* t);
// Every cached texture whose image or palette lies on a page of
// [addr, addr + size) is checked against its content at its next bind.
void pgraph_gl_textures_mark_possibly_dirty(NV2AState* d, PGRAPHGLTextureState* t, hwaddr addr, hwaddr size);
// Forgets what the shadow knows; for anything that binds textures behind it.
void pgraph_gl_textures_invalidate(PGRAPHGLTextureState* t);
// glActiveTexture and glBindTexture unless the shadow says the unit already
// holds the object (or is already active).
void pgraph_gl_select_texture_unit(PGRAPHGLTextureState* t, unsigned stage);
void bind_guest_texture(PGRAPHGLTextureState* t, unsigned stage, GLenum target, GLuint object);

// Upload and sampler state, for the binder.
// A new texture for the shape from its guest bytes (and palette), bound on
// the current unit behind the shadow's back; reference count 1, nothing of
// the sampler applied yet. Null for a shape without an OpenGL form.
TextureBinding* generate_texture(PGRAPHGLTextureState* t, const TextureShape* s, const uint8_t* texture_data,
                                 const uint8_t* palette_data);
// generate_texture without the shadow.
TextureBinding* texture_binding_new(const TextureShape* s, const uint8_t* texture_data, const uint8_t* palette_data);
// Specifies every level of one target (a cube face for each face).
void upload_gl_texture(GLenum gl_target, const TextureShape* s, const uint8_t* texture_data,
                       const uint8_t* palette_data);
// The stage's sampler registers onto its bound texture: only what differs
// from what the binding remembers reaches OpenGL, after a shadowed select of
// the stage's unit. `filter`, `address` and `border_color` are the stage's
// TEXFILTER, TEXADDRESS and BORDERCOLOR words.
void apply_texture_parameters(PGRAPHGLTextureState* t, unsigned stage, TextureBinding* binding,
                              const BasicColorFormatInfo* f, unsigned dimensionality, uint32_t filter,
                              uint32_t address, bool is_bordered, uint32_t border_color, uint32_t max_anisotropy);
