// The NV2A's swizzled texel layout: texel (x, y, z) sits at the index whose
// bits interleave those of x, y and z, lowest first, as long as each
// coordinate still has bits below its size.
#pragma once
#include <cstdint>

// The bits of the swizzled index that each coordinate owns; together they
// fill the low bits.
void generate_swizzle_masks(unsigned width, unsigned height, unsigned depth, uint32_t* mask_x, uint32_t* mask_y,
                            uint32_t* mask_z);

// A linear box (lines row_pitch bytes apart, slices slice_pitch apart) into
// the swizzled layout, and back.
void swizzle_box(const uint8_t* src_buf, unsigned width, unsigned height, unsigned depth, uint8_t* dst_buf,
                 unsigned row_pitch, unsigned slice_pitch, unsigned bytes_per_pixel);
void unswizzle_box(const uint8_t* src_buf, unsigned width, unsigned height, unsigned depth, uint8_t* dst_buf,
                   unsigned row_pitch, unsigned slice_pitch, unsigned bytes_per_pixel);
