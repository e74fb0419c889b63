/*
 * Copies texel boxes between a linear layout with pitches and the packed swizzled layout, in
 * either direction. Both public calls go through one template that builds the coordinate masks
 * from the box size and picks a copy routine for the texel size. Flat images whose x and y bits
 * alternate in the low index bits are copied in 4 by 4 tiles, and the remaining edges texel by
 * texel; other boxes are copied texel by texel throughout. Swizzled offsets are stepped with
 * masked arithmetic instead of being rebuilt for each texel.
 */
#include "nv2a/pgraph/swizzle.h"

#include <cstddef>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Index bits are dealt out in turn to x, y and z, and a coordinate drops out once its size is
// covered. For 8 x 2 x 1, x gets bits 0, 2 and 3 (0xD), y gets bit 1 (0x2) and z gets none. A size
// that is no power of two gets the bits of the next larger one.
void generate_swizzle_masks(unsigned width, unsigned height, unsigned depth, uint32_t* mask_x, uint32_t* mask_y,
                            uint32_t* mask_z)
{
    uint32_t x = 0, y = 0, z = 0, mask_bit = 1;
    // The counter has 64 bits so that doubling it can pass the largest 32-bit size and end the
    // loop.
    for (uint64_t bit = 1; bit < width || bit < height || bit < depth; bit <<= 1) {
        if (bit < width) {
            x |= mask_bit;
            mask_bit <<= 1;
        }
        if (bit < height) {
            y |= mask_bit;
            mask_bit <<= 1;
        }
        if (bit < depth) {
            z |= mask_bit;
            mask_bit <<= 1;
        }
    }
    *mask_x = x;
    *mask_y = y;
    *mask_z = z;
}

// The bits of v spread over the set bits of mask, lowest first.
static uint32_t deposit(uint32_t v, uint32_t mask)
{
    // With v = 3 and mask 1101 binary, the two ones land in bits 0 and 2, giving 5. Bits of v
    // beyond those the mask can hold are dropped.
    uint32_t out = 0;
    for (uint32_t bit = 1; mask && v; bit <<= 1) {
        if (mask & bit) {
            if (v & 1) out |= bit;
            v >>= 1;
            mask &= ~bit;
        }
    }
    return out;
}

// The pitches describe the linear side only, which is src when swizzling and dst when unswizzling.
// The swizzled side has no gaps.
struct Box {
    const uint8_t* src;
    uint8_t* dst;
    unsigned row_pitch, slice_pitch, bpp;
    uint32_t mask_x, mask_y, mask_z;
};

// Texel by texel over [x0, x1) x [y0, y1) x [z0, z1): each coordinate's
// swizzled bits advance by a masked increment, (v - mask) & mask, which
// carries across the other coordinates' bits. N is the texel size, 0 for
// sizes other than 1 to 4.
template <unsigned N, bool kToSwizzled>
static void copy_texels(const Box& b, unsigned x0, unsigned x1, unsigned y0, unsigned y1, unsigned z0, unsigned z1)
{
    const unsigned bpp = N ? N : b.bpp;
    // Edge strips are often empty, for instance when the width is a multiple of four.
    if (x0 >= x1 || y0 >= y1 || z0 >= z1) return;
    const uint32_t start_x = deposit(x0, b.mask_x);
    uint32_t off_z = deposit(z0, b.mask_z);
    for (unsigned z = z0; z < z1; z++) {
        uint32_t off_y = deposit(y0, b.mask_y);
        for (unsigned y = y0; y < y1; y++) {
            size_t line = (size_t)z * b.slice_pitch + (size_t)y * b.row_pitch;
            // The masks share no bits, so OR joins the three partial offsets without a carry.
            uint32_t base = off_y | off_z, off_x = start_x;
            for (unsigned x = x0; x < x1; x++) {
                size_t s = (size_t)(base | off_x) * bpp, l = line + (size_t)x * bpp;
                if (kToSwizzled)
                    memcpy(b.dst + s, b.src + l, N ? N : bpp);
                else
                    memcpy(b.dst + l, b.src + s, N ? N : bpp);
                // With mask 0101 and offset 0001, the subtraction and the AND give 0100, the place
                // of x = 2. After the largest coordinate the offset wraps to 0, and a mask of 0
                // keeps it at 0.
                off_x = (off_x - b.mask_x) & b.mask_x;
            }
            off_y = (off_y - b.mask_y) & b.mask_y;
        }
        off_z = (off_z - b.mask_z) & b.mask_z;
    }
}

// With x and y both owning the four low index bits (x: 0101, y: 1010), a
// 4 by 4 tile is one run of 16 texels: pairs of texels, two lines at a time.
// The tiles advance by masked increments over the masks' higher bits.
template <unsigned N, bool kToSwizzled>
static void copy_tiles(const Box& b, unsigned tiles_x, unsigned tiles_y)
{
    // The low four bits address texels inside a tile, so only the bits above them move from tile
    // to tile.
    const uint32_t hi_x = b.mask_x & ~0xFu, hi_y = b.mask_y & ~0xFu;
    const size_t pitch = b.row_pitch;
    uint32_t off_y = 0;
    for (unsigned ty = 0; ty < tiles_y; ty++) {
        uint32_t off_x = 0;
        const size_t line = (size_t)ty * 4 * pitch;
        for (unsigned tx = 0; tx < tiles_x; tx++) {
            size_t l = line + (size_t)tx * 4 * N, s = (size_t)(off_x | off_y) * N;
#if defined(__SSE2__)
            // Four texels of 4 bytes fill one 16-byte register. The unaligned loads and stores are
            // needed because neither buffer nor pitch is required to be a multiple of 16.
            if constexpr (N == 4) {
                // Two lines of four texels are two runs of two pairs each.
                for (int half = 0; half < 2; half++) {
                    const size_t lin = l + (size_t)half * 2 * pitch, swz = s + (size_t)half * 32;
                    if (kToSwizzled) {
                        __m128i a = _mm_loadu_si128((const __m128i*)(b.src + lin));
                        __m128i c = _mm_loadu_si128((const __m128i*)(b.src + lin + pitch));
                        // The low halves hold texels 0-1 of both lines and the high halves texels
                        // 2-3, which is the swizzled order. The same two unpacks also undo it in
                        // the other direction.
                        _mm_storeu_si128((__m128i*)(b.dst + swz), _mm_unpacklo_epi64(a, c));
                        _mm_storeu_si128((__m128i*)(b.dst + swz + 16), _mm_unpackhi_epi64(a, c));
                    } else {
                        __m128i lo = _mm_loadu_si128((const __m128i*)(b.src + swz));
                        __m128i hi = _mm_loadu_si128((const __m128i*)(b.src + swz + 16));
                        _mm_storeu_si128((__m128i*)(b.dst + lin), _mm_unpacklo_epi64(lo, hi));
                        _mm_storeu_si128((__m128i*)(b.dst + lin + pitch), _mm_unpackhi_epi64(lo, hi));
                    }
                }
                off_x = (off_x - hi_x) & hi_x;
                continue;
            }
#endif
            // Run order: lines 0 and 1 at texels 0-1, then at 2-3; lines 2 and 3 likewise.
            static const unsigned kLine[8] = {0, 1, 0, 1, 2, 3, 2, 3};
            static const unsigned kTexel[8] = {0, 0, 2, 2, 0, 0, 2, 2};
            for (int k = 0; k < 8; k++) {
                size_t lin = l + kLine[k] * pitch + kTexel[k] * N, swz = s + (size_t)k * 2 * N;
                if (kToSwizzled)
                    memcpy(b.dst + swz, b.src + lin, 2 * N);
                else
                    memcpy(b.dst + lin, b.src + swz, 2 * N);
            }
            off_x = (off_x - hi_x) & hi_x;
        }
        off_y = (off_y - hi_y) & hi_y;
    }
}

template <unsigned N, bool kToSwizzled>
static void copy_box(const Box& b, unsigned width, unsigned height, unsigned depth)
{
    // The tile copy needs the texel size at compile time, so sizes handled as N = 0 take the
    // general path.
    if constexpr (N != 0) {
        // The masks alternate like this only when width and height are both above 2. A 2 x 8 image
        // has x mask 0001 and y mask 1110, so it is copied texel by texel.
        if (depth == 1 && (b.mask_x & 0xF) == 0x5 && (b.mask_y & 0xF) == 0xA) {
            unsigned w4 = width & ~3u, h4 = height & ~3u;
            copy_tiles<N, kToSwizzled>(b, w4 / 4, h4 / 4);
            copy_texels<N, kToSwizzled>(b, w4, width, 0, height, 0, 1);
            copy_texels<N, kToSwizzled>(b, 0, w4, h4, height, 0, 1);
            return;
        }
    }
    copy_texels<N, kToSwizzled>(b, 0, width, 0, height, 0, depth);
}

template <bool kToSwizzled>
static void copy_box_any(const uint8_t* src, unsigned width, unsigned height, unsigned depth, uint8_t* dst,
                         unsigned row_pitch, unsigned slice_pitch, unsigned bytes_per_pixel)
{
    Box b = {src, dst, row_pitch, slice_pitch, bytes_per_pixel, 0, 0, 0};
    // The masks depend on the box size, so a box has to be unswizzled with the same dimensions it
    // was swizzled with.
    generate_swizzle_masks(width, height, depth, &b.mask_x, &b.mask_y, &b.mask_z);
    switch (bytes_per_pixel) {
    case 1: copy_box<1, kToSwizzled>(b, width, height, depth); break;
    case 2: copy_box<2, kToSwizzled>(b, width, height, depth); break;
    case 3: copy_box<3, kToSwizzled>(b, width, height, depth); break;
    case 4: copy_box<4, kToSwizzled>(b, width, height, depth); break;
    default: copy_box<0, kToSwizzled>(b, width, height, depth); break;
    }
}

void swizzle_box(const uint8_t* src_buf, unsigned width, unsigned height, unsigned depth, uint8_t* dst_buf,
                 unsigned row_pitch, unsigned slice_pitch, unsigned bytes_per_pixel)
{
    copy_box_any<true>(src_buf, width, height, depth, dst_buf, row_pitch, slice_pitch, bytes_per_pixel);
}

void unswizzle_box(const uint8_t* src_buf, unsigned width, unsigned height, unsigned depth, uint8_t* dst_buf,
                   unsigned row_pitch, unsigned slice_pitch, unsigned bytes_per_pixel)
{
    copy_box_any<false>(src_buf, width, height, depth, dst_buf, row_pitch, slice_pitch, bytes_per_pixel);
}
