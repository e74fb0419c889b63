#include "nv2a/pgraph/swizzle.h"

#include <cstddef>
#include <cstring>

void generate_swizzle_masks(unsigned width, unsigned height, unsigned depth, uint32_t* mask_x, uint32_t* mask_y,
                            uint32_t* mask_z)
{
    uint32_t x = 0, y = 0, z = 0, mask_bit = 1;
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

// Walks the box in linear order; each coordinate's swizzled bits advance by
// a masked increment, (v - mask) & mask, which carries through the other
// coordinates' bits. N is the texel size, 0 for any other than 1 to 4.
template <unsigned N, bool kToSwizzled>
static void copy_box(const uint8_t* src, unsigned width, unsigned height, unsigned depth, uint8_t* dst,
                     unsigned row_pitch, unsigned slice_pitch, unsigned bytes_per_pixel)
{
    const unsigned bpp = N ? N : bytes_per_pixel;
    uint32_t mask_x, mask_y, mask_z;
    generate_swizzle_masks(width, height, depth, &mask_x, &mask_y, &mask_z);
    uint32_t off_z = 0;
    for (unsigned z = 0; z < depth; z++) {
        uint32_t off_y = 0;
        for (unsigned y = 0; y < height; y++) {
            size_t line = (size_t)z * slice_pitch + (size_t)y * row_pitch;
            uint32_t base = off_y | off_z, off_x = 0;
            for (unsigned x = 0; x < width; x++) {
                size_t s = (size_t)(base | off_x) * bpp, l = line + (size_t)x * bpp;
                if (kToSwizzled)
                    memcpy(dst + s, src + l, N ? N : bpp);
                else
                    memcpy(dst + l, src + s, N ? N : bpp);
                off_x = (off_x - mask_x) & mask_x;
            }
            off_y = (off_y - mask_y) & mask_y;
        }
        off_z = (off_z - mask_z) & mask_z;
    }
}

template <bool kToSwizzled>
static void copy_box_any(const uint8_t* src, unsigned width, unsigned height, unsigned depth, uint8_t* dst,
                         unsigned row_pitch, unsigned slice_pitch, unsigned bytes_per_pixel)
{
    switch (bytes_per_pixel) {
    case 1: copy_box<1, kToSwizzled>(src, width, height, depth, dst, row_pitch, slice_pitch, 1); break;
    case 2: copy_box<2, kToSwizzled>(src, width, height, depth, dst, row_pitch, slice_pitch, 2); break;
    case 3: copy_box<3, kToSwizzled>(src, width, height, depth, dst, row_pitch, slice_pitch, 3); break;
    case 4: copy_box<4, kToSwizzled>(src, width, height, depth, dst, row_pitch, slice_pitch, 4); break;
    default: copy_box<0, kToSwizzled>(src, width, height, depth, dst, row_pitch, slice_pitch, bytes_per_pixel); break;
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
