// The guard over the OpenGL entry points that pass client memory. Each wrapper
// works out the exact bytes the driver will read or write and, when they lie in
// guest RAM, lifts the surface watches over those pages before forwarding the
// call unchanged.
#include "nv2a/compat/gl_guest_guard.h"

#include <glad/gl.h>

#include "nv2a/nv2a_int.h"

// The pointers found in the loader's table at installation. Each wrapper forwards through its own
// one, which swap_in fills before it puts the wrapper in place.
static PFNGLTEXIMAGE2DPROC real_TexImage2D;
static PFNGLTEXSUBIMAGE2DPROC real_TexSubImage2D;
static PFNGLTEXIMAGE3DPROC real_TexImage3D;
static PFNGLTEXSUBIMAGE3DPROC real_TexSubImage3D;
static PFNGLCOMPRESSEDTEXIMAGE2DPROC real_CompressedTexImage2D;
static PFNGLCOMPRESSEDTEXSUBIMAGE2DPROC real_CompressedTexSubImage2D;
static PFNGLCOMPRESSEDTEXIMAGE3DPROC real_CompressedTexImage3D;
static PFNGLBUFFERDATAPROC real_BufferData;
static PFNGLBUFFERSUBDATAPROC real_BufferSubData;
static PFNGLREADPIXELSPROC real_ReadPixels;
static PFNGLGETTEXIMAGEPROC real_GetTexImage;

// Packed types hold a whole pixel in one value, so the first switch answers without looking at the
// format. Other types multiply component size by component count: GL_RGB with GL_UNSIGNED_SHORT
// gives 3 * 2 = 6, while GL_RGB with GL_UNSIGNED_SHORT_5_6_5 gives 2.
unsigned gl_guard_pixel_bytes(unsigned format, unsigned type)
{
    switch (type) {
    case GL_UNSIGNED_BYTE_3_3_2:
    case GL_UNSIGNED_BYTE_2_3_3_REV:
        return 1;
    case GL_UNSIGNED_SHORT_4_4_4_4:
    case GL_UNSIGNED_SHORT_5_5_5_1:
    case GL_UNSIGNED_SHORT_5_6_5:
    case GL_UNSIGNED_SHORT_5_6_5_REV:
    case GL_UNSIGNED_SHORT_4_4_4_4_REV:
    case GL_UNSIGNED_SHORT_1_5_5_5_REV:
        return 2;
    case GL_UNSIGNED_INT_8_8_8_8:
    case GL_UNSIGNED_INT_10_10_10_2:
    case GL_UNSIGNED_INT_8_8_8_8_REV:
    case GL_UNSIGNED_INT_2_10_10_10_REV:
    case GL_UNSIGNED_INT_24_8:
    case GL_UNSIGNED_INT_10F_11F_11F_REV:
    case GL_UNSIGNED_INT_5_9_9_9_REV:
        return 4;
    case GL_FLOAT_32_UNSIGNED_INT_24_8_REV:
        return 8;
    default:
        break;
    }
    unsigned size;
    switch (type) {
    case GL_BYTE:
    case GL_UNSIGNED_BYTE:
        size = 1;
        break;
    case GL_SHORT:
    case GL_UNSIGNED_SHORT:
    case GL_HALF_FLOAT:
        size = 2;
        break;
    case GL_INT:
    case GL_UNSIGNED_INT:
    case GL_FLOAT:
        size = 4;
        break;
    default:
        // Doubles and the odd byte-count types: assume the widest pixel.
        return 16;
    }
    unsigned components;
    switch (format) {
    case GL_STENCIL_INDEX:
    case GL_DEPTH_COMPONENT:
    case GL_RED:
    case GL_GREEN:
    case GL_BLUE:
    case GL_ALPHA:
    case GL_RED_INTEGER:
        components = 1;
        break;
    case GL_RG:
    case GL_RG_INTEGER:
    case GL_DEPTH_STENCIL:
        components = 2;
        break;
    case GL_RGB:
    case GL_BGR:
    case GL_RGB_INTEGER:
    case GL_BGR_INTEGER:
        components = 3;
        break;
    default:
        // Four-component formats and unlisted ones both land here, so a format with fewer
        // components is overestimated rather than cut short.
        components = 4;
        break;
    }
    return components * size;
}

// Counts full row strides up to the last row, then only the pixels of that row. A 3 x 2 GL_RGB
// image of unsigned bytes with alignment 4 has 9-byte rows padded to 12, so it ends at 12 * 1 + 9
// = 21, not 24.
size_t gl_guard_image_bytes(const GlPixelStore& ps, int w, int h, int d, unsigned format, unsigned type)
{
    // Negative sizes must stop here, before the casts to size_t would turn them into huge lengths.
    if (w <= 0 || h <= 0 || d <= 0) return 0;
    size_t bpp = gl_guard_pixel_bytes(format, type);
    size_t row = bpp * (size_t)(ps.row_length > 0 ? ps.row_length : w);
    // Rounds the stride up to a multiple of the alignment; an alignment of 1 adds no padding.
    if (ps.alignment > 1) row = (row + ps.alignment - 1) / ps.alignment * ps.alignment;
    // Strides before the last row: whole slices for the first d - 1 images, then h - 1 rows. With
    // h = 4, d = 3 and no image height set, that is 4 * 2 + 3 = 11.
    size_t rows = (size_t)(ps.image_height > 0 ? ps.image_height : h) * (size_t)(d - 1) + (size_t)(h - 1);
    return row * rows + bpp * (size_t)w;
}

// With RAM at 0x1000 and 0x100 bytes long, a pointer of 0x10F0 and a length of 0x40 leave room for
// 0x10 bytes, so the length becomes 0x10. Testing a < ram_base first keeps the subtraction from
// wrapping, and comparing the offset avoids computing an end address that could overflow.
GlGuardRange gl_guard_range(const void* p, size_t len, uintptr_t ram_base, size_t ram_size)
{
    uintptr_t a = (uintptr_t)p;
    // Only the pointer decides: a range that starts below guest RAM and runs
    // into it is the caller's own memory.
    if (!p || len == 0 || a < ram_base || a - ram_base >= ram_size) return {a, 0};
    size_t room = ram_size - (a - ram_base);
    return {a, len < room ? len : room};
}

// Reads the values from the current context at every use, since the caller may change them between
// calls. The starting values are OpenGL's own defaults.
static GlPixelStore pixel_store(bool pack)
{
    GlPixelStore ps = {0, 0, 4};
    glGetIntegerv(pack ? GL_PACK_ROW_LENGTH : GL_UNPACK_ROW_LENGTH, &ps.row_length);
    glGetIntegerv(pack ? GL_PACK_IMAGE_HEIGHT : GL_UNPACK_IMAGE_HEIGHT, &ps.image_height);
    glGetIntegerv(pack ? GL_PACK_ALIGNMENT : GL_UNPACK_ALIGNMENT, &ps.alignment);
    return ps;
}

// Common end of every path: cuts the range to guest RAM and reports it. `write` is true when the
// driver will store into the memory, false when it will only read it.
static void open_range(const void* p, size_t len, bool write)
{
    const MemoryRegion* ram = nv2a_vram_region();
    GlGuardRange r = gl_guard_range(p, len, (uintptr_t)ram->ptr, (size_t)ram->size);
    if (r.len) nv2a_gl_guest_access((const void*)r.p, r.len, write);
}

// `pack` also serves as the write flag, since a pack transfer goes from OpenGL into client memory.
static void open_image(const void* p, bool pack, int w, int h, int d, GLenum format, GLenum type)
{
    // This test comes before pixel_store, so calls on ordinary host memory skip the three state
    // queries. A null pointer names no client memory.
    if (!p || !nv2a_gl_is_guest_ptr(p)) return;
    open_range(p, gl_guard_image_bytes(pixel_store(pack), w, h, d, format, type), pack);
}

// For calls that state their byte count, all of which read client memory. The wide type takes both
// GLsizei and GLsizeiptr; zero and negative counts open nothing, but the wrapper still forwards
// them for the driver to judge.
static void open_count(const void* p, long long count)
{
    if (!p || count <= 0 || !nv2a_gl_is_guest_ptr(p)) return;
    open_range(p, (size_t)count, false);
}

static void GLAD_API_PTR w_TexImage2D(GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height,
                                      GLint border, GLenum format, GLenum type, const void* pixels)
{
    // A 2D image counts as one slice, so the image height setting has no effect on its size.
    open_image(pixels, false, width, height, 1, format, type);
    real_TexImage2D(target, level, internalformat, width, height, border, format, type, pixels);
}

static void GLAD_API_PTR w_TexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width,
                                         GLsizei height, GLenum format, GLenum type, const void* pixels)
{
    open_image(pixels, false, width, height, 1, format, type);
    real_TexSubImage2D(target, level, xoffset, yoffset, width, height, format, type, pixels);
}

static void GLAD_API_PTR w_TexImage3D(GLenum target, GLint level, GLint internalformat, GLsizei width, GLsizei height,
                                      GLsizei depth, GLint border, GLenum format, GLenum type, const void* pixels)
{
    open_image(pixels, false, width, height, depth, format, type);
    real_TexImage3D(target, level, internalformat, width, height, depth, border, format, type, pixels);
}

static void GLAD_API_PTR w_TexSubImage3D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint zoffset,
                                         GLsizei width, GLsizei height, GLsizei depth, GLenum format, GLenum type,
                                         const void* pixels)
{
    // The sizes are those of the updated box, not of the whole texture; the offsets move the
    // destination only and leave the client range alone.
    open_image(pixels, false, width, height, depth, format, type);
    real_TexSubImage3D(target, level, xoffset, yoffset, zoffset, width, height, depth, format, type, pixels);
}

static void GLAD_API_PTR w_CompressedTexImage2D(GLenum target, GLint level, GLenum internalformat, GLsizei width,
                                                GLsizei height, GLint border, GLsizei imageSize, const void* data)
{
    // Compressed data has no per-pixel size to compute from, so imageSize is taken as the length.
    open_count(data, imageSize);
    real_CompressedTexImage2D(target, level, internalformat, width, height, border, imageSize, data);
}

static void GLAD_API_PTR w_CompressedTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset,
                                                   GLsizei width, GLsizei height, GLenum format, GLsizei imageSize,
                                                   const void* data)
{
    open_count(data, imageSize);
    real_CompressedTexSubImage2D(target, level, xoffset, yoffset, width, height, format, imageSize, data);
}

static void GLAD_API_PTR w_CompressedTexImage3D(GLenum target, GLint level, GLenum internalformat, GLsizei width,
                                                GLsizei height, GLsizei depth, GLint border, GLsizei imageSize,
                                                const void* data)
{
    open_count(data, imageSize);
    real_CompressedTexImage3D(target, level, internalformat, width, height, depth, border, imageSize, data);
}

static void GLAD_API_PTR w_BufferData(GLenum target, GLsizeiptr size, const void* data, GLenum usage)
{
    // Null data asks for storage without contents, and open_count then does nothing.
    open_count(data, size);
    real_BufferData(target, size, data, usage);
}

static void GLAD_API_PTR w_BufferSubData(GLenum target, GLintptr offset, GLsizeiptr size, const void* data)
{
    open_count(data, size);
    real_BufferSubData(target, offset, size, data);
}

static void GLAD_API_PTR w_ReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                                      void* pixels)
{
    // The only framebuffer read among the wrappers: the driver writes to pixels, so the range is
    // opened for writing with the pack values.
    open_image(pixels, true, width, height, 1, format, type);
    real_ReadPixels(x, y, width, height, format, type, pixels);
}

// The call carries no dimensions, so the size of the level is asked from the driver, and only when
// the destination is guest memory.
static void GLAD_API_PTR w_GetTexImage(GLenum target, GLint level, GLenum format, GLenum type, void* pixels)
{
    if (pixels && nv2a_gl_is_guest_ptr(pixels)) {
        // If a query fails and leaves width or height at zero, the image size is 0 and no range is
        // opened.
        GLint w = 0, h = 0, d = 0;
        glGetTexLevelParameteriv(target, level, GL_TEXTURE_WIDTH, &w);
        glGetTexLevelParameteriv(target, level, GL_TEXTURE_HEIGHT, &h);
        glGetTexLevelParameteriv(target, level, GL_TEXTURE_DEPTH, &d);
        // A depth of 0 or 1 counts as a single slice; without this a depth of 0 would make the
        // whole image count as empty.
        open_range(pixels, gl_guard_image_bytes(pixel_store(true), w, h, d < 2 ? 1 : d, format, type), true);
    }
    real_GetTexImage(target, level, format, type, pixels);
}

// Both conditions matter. An entry point the loader did not find stays null, so callers can still
// test for it. A filled `saved` means the wrapper is already in place; swapping again would save
// the wrapper as its own target and make it call itself without end.
template <class F>
static void swap_in(F& loader, F& saved, F wrapper)
{
    if (loader && !saved) {
        saved = loader;
        loader = wrapper;
    }
}

// Must run after the loader has filled its table, because null entries are passed over. Code that
// takes a pointer from the table before this point bypasses the wrappers.
void nv2a_gl_install_guest_guard()
{
    swap_in(glad_glTexImage2D, real_TexImage2D, w_TexImage2D);
    swap_in(glad_glTexSubImage2D, real_TexSubImage2D, w_TexSubImage2D);
    swap_in(glad_glTexImage3D, real_TexImage3D, w_TexImage3D);
    swap_in(glad_glTexSubImage3D, real_TexSubImage3D, w_TexSubImage3D);
    swap_in(glad_glCompressedTexImage2D, real_CompressedTexImage2D, w_CompressedTexImage2D);
    swap_in(glad_glCompressedTexSubImage2D, real_CompressedTexSubImage2D, w_CompressedTexSubImage2D);
    swap_in(glad_glCompressedTexImage3D, real_CompressedTexImage3D, w_CompressedTexImage3D);
    swap_in(glad_glBufferData, real_BufferData, w_BufferData);
    swap_in(glad_glBufferSubData, real_BufferSubData, w_BufferSubData);
    swap_in(glad_glReadPixels, real_ReadPixels, w_ReadPixels);
    swap_in(glad_glGetTexImage, real_GetTexImage, w_GetTexImage);
}
