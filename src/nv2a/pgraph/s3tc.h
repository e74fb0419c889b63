// S3TC (DXT1, DXT3, DXT5) block decoding to RGBA bytes, for the compressed
// texture formats.
#pragma once
#include <cstdint>

enum S3TC_DECOMPRESS_FORMAT {
    S3TC_DECOMPRESS_FORMAT_DXT1 = 0,  // 8-byte blocks
    S3TC_DECOMPRESS_FORMAT_DXT3 = 1,  // 16-byte blocks
    S3TC_DECOMPRESS_FORMAT_DXT5 = 2,  // 16-byte blocks
};

// Bytes of one 4 by 4 block.
static inline unsigned s3tc_block_size(S3TC_DECOMPRESS_FORMAT format)
{
    return format == S3TC_DECOMPRESS_FORMAT_DXT1 ? 8 : 16;
}

// A new buffer (released with free) of width x height (x depth) texels, four
// bytes each: red, green, blue, alpha. `data` holds ceil(width / 4) x
// ceil(height / 4) blocks row by row (per slice). 3D data comes in groups of
// up to four slices, in which the slices' blocks at one position follow each
// other.
uint8_t* s3tc_decompress_2d(S3TC_DECOMPRESS_FORMAT color_format, const uint8_t* data, unsigned width, unsigned height);
uint8_t* s3tc_decompress_3d(S3TC_DECOMPRESS_FORMAT color_format, const uint8_t* data, unsigned width, unsigned height,
                            unsigned depth);
