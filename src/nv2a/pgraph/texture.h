// What the texture registers of a stage describe (shape, byte length, where
// the image and its palette lie in guest RAM), and the conversions of the
// texel formats a host graphics API cannot take as they are. No state, no
// renderer types.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "nv2a/compat/nv2a_compat.h"

struct NV2AState;
struct PGRAPHState;

// Colour formats with a meaning of their own here.
constexpr unsigned kTexFormatI8A8R8G8B8 = 0x0B;  // palette indices
constexpr unsigned kTexFormatDxt1 = 0x0C;
constexpr unsigned kTexFormatDxt3 = 0x0E;
constexpr unsigned kTexFormatDxt5 = 0x0F;
constexpr unsigned kTexFormatYuy2 = 0x24;
constexpr unsigned kTexFormatUyvy = 0x25;
constexpr unsigned kTexFormatR6G5B5 = 0x27;

// Part of the texture cache's key, compared byte by byte: zero-filled before
// its fields are set. Copies need not keep padding bytes, so the record has
// none: the bytes after each flag are members of their own, always zero.
struct TextureShape {
    bool cubemap;
    uint8_t zero0[3];
    unsigned dimensionality;  // 2 or 3; 0: the registers describe no texture that can be read
    unsigned color_format;
    unsigned levels;
    unsigned width, height, depth;
    bool border;  // the image carries border texels
    uint8_t zero1[3];
    unsigned min_mipmap_level, max_mipmap_level;
    unsigned pitch;  // bytes per line of a linear texture, else 0
};
static_assert(std::has_unique_object_representations_v<TextureShape>, "a TextureShape has no padding");

struct BasicColorFormatInfo {
    unsigned bytes_per_pixel;  // 0: not supported
    bool linear;
    bool depth;
};
constexpr unsigned kKelvinColorFormatCount = 66;
extern const BasicColorFormatInfo kelvin_color_format_info_map[kKelvinColorFormatCount];

static inline bool pgraph_texture_is_s3tc(unsigned color_format)
{
    return color_format == kTexFormatDxt1 || color_format == kTexFormatDxt3 || color_format == kTexFormatDxt5;
}

bool pgraph_is_texture_enabled(const PGRAPHState* pg, int texture_idx);

// The stage's shape. A disabled stage, a colour format without support
// (logged once per format) or register values that describe no readable
// texture (a 1D image, a linear cube map, a linear pitch that does not hold
// a line, no levels; logged, first few) give a zero shape, dimensionality 0.
TextureShape pgraph_get_texture_shape(PGRAPHState* pg, int texture_idx);
// Bytes of guest RAM that the shape's image spans, every level, face and
// slice, with border texels; 0 for a zero shape. Saturates at SIZE_MAX.
size_t pgraph_get_texture_length(PGRAPHState* pg, const TextureShape* shape);
// Bytes from one face of a cube map to the next: its mip chain (levels
// smaller than a block take a whole block) padded to 128 bytes; 0 for a
// shape that is no cube map.
size_t pgraph_get_texture_face_length(const TextureShape* shape);
// Offsets from the guest RAM base. Nothing here is checked against guest
// RAM: pgraph_get_texture_ranges does that.
hwaddr pgraph_get_texture_phys_addr(PGRAPHState* pg, int texture_idx);
hwaddr pgraph_get_texture_palette_phys_addr_length(PGRAPHState* pg, int texture_idx, size_t* length);

// Where an enabled stage's data lies: its image, and for palettised formats
// its palette (else 0 and 0).
struct TextureRanges {
    hwaddr texture_vram_offset;
    size_t texture_length;
    hwaddr palette_vram_offset;
    size_t palette_length;
};
// Shape and ranges of a stage, or false when the stage is not to be read:
// its shape is zero, or its image or palette starts past the end of
// its DMA object or does not lie wholly in guest RAM (logged, first few).
// Every palette index of a texel must find its entry in guest RAM, so a
// palette needs its 1024 bytes there whatever its length.
bool pgraph_get_texture_ranges(PGRAPHState* pg, int texture_idx, TextureShape* shape, TextureRanges* ranges);

// The texels of a palettised, YUV 4:2:2 or R6G5B5 box (lines row_pitch bytes
// apart, slices slice_pitch apart) in a new buffer, released with free:
// A8R8G8B8 words for palette indices, R, G, B, A bytes for YUV, three signed
// bytes for R6G5B5. Null when the format needs no conversion.
uint8_t* pgraph_convert_texture_data(const TextureShape* s, const uint8_t* data, const uint8_t* palette_data,
                                     unsigned width, unsigned height, unsigned depth, unsigned row_pitch,
                                     unsigned slice_pitch, size_t* converted_size);
