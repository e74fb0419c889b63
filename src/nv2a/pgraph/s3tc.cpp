/*
 * Decodes S3TC-compressed images into tightly packed RGBA bytes. Both public calls run the same
 * loop, a 2D image being a 3D one of depth 1. Each 4 by 4 block is decoded into a scratch array of
 * 16 texels, colours first and then any separate alpha, and the part that lies inside the image is
 * copied to its output slice. The input pointer only moves forward, so the nesting of the loops
 * has to match the order of the blocks in the data.
 */
#include "nv2a/pgraph/s3tc.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

// Values are put together byte by byte, so block pointers need no alignment and the host's byte
// order does not matter.
static inline uint32_t le16(const uint8_t* p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }
static inline uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }
static inline uint64_t le64(const uint8_t* p) { return (uint64_t)le32(p) | ((uint64_t)le32(p + 4) << 32); }

// 5- and 6-bit channels widened to 8 bits.
static inline uint8_t expand5(uint32_t c) { return (uint8_t)((c * 2156535u) >> 18); }
// The multiplier is 255/63 in fixed point and the shift truncates: 63 gives 255, 32 gives 129.
// Input must already be cut to its channel's width, or the result overflows a byte.
static inline uint8_t expand6(uint32_t c) { return (uint8_t)((c * 4244475u) >> 20); }

struct Rgba {
    uint8_t c[4];
};

static Rgba rgb565(uint32_t v)
{
    return {{expand5(v >> 11), expand6((v >> 5) & 0x3F), expand5(v & 0x1F), 255}};
}

// (a * wa + b * wb) / (wa + wb), truncating, per colour channel.
static Rgba mix(const Rgba& a, const Rgba& b, unsigned wa, unsigned wb)
{
    Rgba r;
    for (int i = 0; i < 3; i++) r.c[i] = (uint8_t)((a.c[i] * wa + b.c[i] * wb) / (wa + wb));
    r.c[3] = 255;
    return r;
}

// The colour half of a block: 16 texels' RGBA into `texels`. DXT3 and DXT5
// colour blocks always have four colours.
static void decode_colors(const uint8_t* block, bool dxt1, Rgba* texels)
{
    uint32_t c0 = le16(block), c1 = le16(block + 2), indices = le32(block + 4);
    Rgba palette[4];
    palette[0] = rgb565(c0);
    palette[1] = rgb565(c1);
    // The mode depends on the raw 16-bit endpoints, and equal ones take the else branch. Between
    // channel values 255 and 0, this branch yields 170 and 85; the other yields 127 and makes
    // index 3 transparent black.
    if (!dxt1 || c0 > c1) {
        palette[2] = mix(palette[0], palette[1], 2, 1);
        palette[3] = mix(palette[0], palette[1], 1, 2);
    } else {
        palette[2] = mix(palette[0], palette[1], 1, 1);
        palette[3] = {{0, 0, 0, 0}};
    }
    // Two bits per texel, with texel 0 in the lowest bits and the texels running row by row.
    for (int i = 0; i < 16; i++) texels[i] = palette[(indices >> (2 * i)) & 3];
}

// Four-bit alphas, widened by repetition.
static void decode_dxt3_alpha(const uint8_t* block, Rgba* texels)
{
    uint64_t a = le64(block);
    for (int i = 0; i < 16; i++) {
        uint32_t v = (uint32_t)(a >> (4 * i)) & 0xF;
        texels[i].c[3] = (uint8_t)(v * 17);
    }
}

static void decode_dxt5_alpha(const uint8_t* block, Rgba* texels)
{
    uint32_t a0 = block[0], a1 = block[1];
    // Dropping the two endpoint bytes leaves 48 bits, three for each of the 16 texels.
    uint64_t indices = le64(block) >> 16;
    uint8_t alpha[8] = {(uint8_t)a0, (uint8_t)a1};
    // The order of the endpoints picks the ramp. With 255 and 0, six steps lie between them, from
    // 218 down to 36; with 0 and 255, there are four, from 51 up to 204, and indices 6 and 7 are
    // the fixed values 0 and 255.
    if (a0 > a1) {
        for (unsigned i = 1; i < 7; i++) alpha[i + 1] = (uint8_t)((a0 * (7 - i) + a1 * i) / 7);
    } else {
        for (unsigned i = 1; i < 5; i++) alpha[i + 1] = (uint8_t)((a0 * (5 - i) + a1 * i) / 5);
        alpha[6] = 0;
        alpha[7] = 255;
    }
    for (int i = 0; i < 16; i++) texels[i].c[3] = alpha[(indices >> (3 * i)) & 7];
}

static void decode_block(S3TC_DECOMPRESS_FORMAT format, const uint8_t* block, Rgba* texels)
{
    switch (format) {
    case S3TC_DECOMPRESS_FORMAT_DXT1: decode_colors(block, true, texels); break;
    case S3TC_DECOMPRESS_FORMAT_DXT3:
        // Colours occupy the second 8 bytes. They must be decoded first, because they write alpha
        // 255 that the alpha pass then replaces.
        decode_colors(block + 8, false, texels);
        decode_dxt3_alpha(block, texels);
        break;
    default:
        decode_colors(block + 8, false, texels);
        decode_dxt5_alpha(block, texels);
        break;
    }
}

// One decoded block into a slice of width x height, clipped at its edges.
static void store_block(const Rgba* texels, uint8_t* slice, unsigned width, unsigned height, unsigned bx, unsigned by)
{
    for (unsigned j = 0; j < 4 && by * 4 + j < height; j++) {
        // The caller keeps bx * 4 below width, so the subtraction cannot wrap. An image 6 texels
        // wide takes 2 texels per line from its second block.
        unsigned n = width - bx * 4 < 4 ? width - bx * 4 : 4;
        memcpy(slice + ((size_t)(by * 4 + j) * width + bx * 4) * 4, texels + 4 * j, n * 4);
    }
}

static uint8_t* alloc_texels(unsigned width, unsigned height, unsigned depth)
{
    // One byte more, so that an empty texture still gets a buffer of its own.
    uint8_t* out = (uint8_t*)malloc((size_t)width * height * depth * 4 + 1);
    // Running out of memory ends the process, so the decoders never return null.
    if (!out) abort();
    return out;
}

uint8_t* s3tc_decompress_2d(S3TC_DECOMPRESS_FORMAT color_format, const uint8_t* data, unsigned width, unsigned height)
{
    return s3tc_decompress_3d(color_format, data, width, height, 1);
}

uint8_t* s3tc_decompress_3d(S3TC_DECOMPRESS_FORMAT color_format, const uint8_t* data, unsigned width, unsigned height,
                            unsigned depth)
{
    uint8_t* out = alloc_texels(width, height, depth);
    const unsigned block_size = s3tc_block_size(color_format);
    const unsigned blocks_x = (width + 3) / 4, blocks_y = (height + 3) / 4;
    const size_t slice_bytes = (size_t)width * height * 4;
    Rgba texels[16];
    for (unsigned z0 = 0; z0 < depth; z0 += 4) {
        // Depth 6 is read as a group of four slices and then a group of two.
        unsigned group = depth - z0 < 4 ? depth - z0 : 4;
        for (unsigned by = 0; by < blocks_y; by++) {
            for (unsigned bx = 0; bx < blocks_x; bx++) {
                for (unsigned k = 0; k < group; k++) {
                    decode_block(color_format, data, texels);
                    data += block_size;
                    store_block(texels, out + (z0 + k) * slice_bytes, width, height, bx, by);
                }
            }
        }
    }
    return out;
}
