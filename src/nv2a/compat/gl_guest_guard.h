// The guard for OpenGL calls that read or write client memory: before such a
// call reaches the driver, the surface watches over the guest RAM it touches
// are lifted, since a fault inside the driver never reaches the watch's trap.
#pragma once
#include <cstddef>
#include <cstdint>

// Replaces the loader's pointers of the eleven entry points with the guard's
// wrappers; once.
void nv2a_gl_install_guest_guard();

// Pixel-store values of one set (pack or unpack).
struct GlPixelStore {
    int row_length;    // 0: the image width
    int image_height;  // 0: the image height
    int alignment;
};

// Bytes per pixel of a format and type; 16 for a type it does not know.
unsigned gl_guard_pixel_bytes(unsigned format, unsigned type);
// Offset of the byte after the last pixel of a w x h x d image laid out by
// the pixel-store values; 0 for an empty image.
size_t gl_guard_image_bytes(const GlPixelStore& ps, int w, int h, int d, unsigned format, unsigned type);

// What one call opens: the client range [p, p + len) cut at the end of guest
// RAM, or nothing (len 0) when the pointer is null or does not lie in guest RAM.
struct GlGuardRange {
    uintptr_t p;
    size_t len;
};
GlGuardRange gl_guard_range(const void* p, size_t len, uintptr_t ram_base, size_t ram_size);
