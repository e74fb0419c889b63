// The byte ranges the OpenGL guard opens before a call reaches the driver.
#include <gtest/gtest.h>
#include <glad/gl.h>

#include "nv2a/compat/gl_guest_guard.h"

namespace {

// The stride is the row length, or the width if that is 0, times the pixel size, rounded up to the
// alignment. Every row but the last counts as a full stride; the last counts only its pixels. Ten
// RGB pixels take 30 bytes, stride 32, so 4 rows need 32 * 3 + 30 = 126. With depth, the image
// height, or h if unset, sets the rows per slice.
TEST(GlGuard, ImageBytesFollowThePixelStore)
{
    struct Case {
        const char* what;
        GlPixelStore ps;
        int w, h, d;
        GLenum format, type;
        size_t bytes;
    } cases[] = {
        {"rows rounded to the alignment", {0, 0, 4}, 10, 4, 1, GL_RGB, GL_UNSIGNED_BYTE, 32 * 3 + 30},
        {"alignment 1", {0, 0, 1}, 10, 4, 1, GL_RGB, GL_UNSIGNED_BYTE, 30 * 3 + 30},
        {"row length", {64, 0, 4}, 16, 2, 1, GL_RGBA, GL_UNSIGNED_BYTE, 256 + 64},
        {"image height", {0, 16, 4}, 8, 8, 4, GL_RED, GL_FLOAT, 32 * (16 * 3 + 7) + 32},
        {"image height unset", {0, 0, 4}, 8, 8, 4, GL_RED, GL_FLOAT, 32 * (8 * 3 + 7) + 32},
        {"one row", {0, 0, 8}, 3, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, 9},
        {"packed type", {0, 0, 4}, 3, 2, 1, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, 8 + 6},
        {"unknown type", {0, 0, 1}, 2, 1, 1, GL_RGBA, 0x9999, 32},
        {"zero width", {0, 0, 4}, 0, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, 0},
        {"zero height", {0, 0, 4}, 4, 0, 1, GL_RGBA, GL_UNSIGNED_BYTE, 0},
        {"zero depth", {0, 0, 4}, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, 0},
        {"negative width", {0, 0, 4}, -4, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gl_guard_image_bytes(c.ps, c.w, c.h, c.d, c.format, c.type), c.bytes) << c.what;
}

// Plain types give components times component size: GL_BGR in half floats is 3 * 2 = 6. Packed
// types hold the whole pixel, so the format does not matter. Types outside those handled,
// GL_DOUBLE among them, count as 16 bytes whatever the format.
TEST(GlGuard, PixelBytes)
{
    struct Case {
        GLenum format, type;
        unsigned bytes;
    } cases[] = {
        {GL_RED, GL_UNSIGNED_BYTE, 1},      {GL_RG, GL_UNSIGNED_SHORT, 4},
        {GL_BGR, GL_HALF_FLOAT, 6},         {GL_RGBA, GL_FLOAT, 16},
        {GL_DEPTH_STENCIL, GL_INT, 8},      {GL_BGRA, GL_UNSIGNED_BYTE, 4},
        {GL_RGBA, GL_UNSIGNED_BYTE_3_3_2, 1}, {GL_RGBA, GL_UNSIGNED_SHORT_1_5_5_5_REV, 2},
        {GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, 4}, {GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 8},
        {GL_RGBA, GL_DOUBLE, 16},           {GL_RED, 0x1409 /* four bytes */, 16},
    };
    for (const Case& c : cases) EXPECT_EQ(gl_guard_pixel_bytes(c.format, c.type), c.bytes) << std::hex << c.type;
}

// The start decides: a pointer outside guest RAM opens nothing, even if its range reaches in, as
// base - 4 with 4096 bytes does. A start inside is cut at the end, so 100 bytes from 16 before it
// become 16. The pointer itself is returned unrounded.
TEST(GlGuard, RangesInGuestRam)
{
    const uintptr_t base = 0x80000000;
    const size_t size = 0x8000000;
    struct Case {
        const char* what;
        uintptr_t p;
        size_t len;
        size_t opened;
    } cases[] = {
        {"inside", base + 0x1000, 126, 126},
        {"cut at the end of guest RAM", base + size - 16, 100, 16},
        {"just below guest RAM, reaching in", base - 4, 4096, 0},
        {"past the end", base + size, 16, 0},
        {"null", 0, 16, 0},
        {"zero length", base + 0x1000, 0, 0},
    };
    for (const Case& c : cases) {
        GlGuardRange r = gl_guard_range((const void*)c.p, c.len, base, size);
        EXPECT_EQ(r.len, c.opened) << c.what;
        if (c.opened) {
            EXPECT_EQ(r.p, c.p) << c.what;
        }
    }
}

}  // namespace
