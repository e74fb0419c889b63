// Guest textures into OpenGL: the OpenGL form of each colour format, the
// upload of an image level by level in the layout the NV2A keeps it in
// (swizzled or linear, S3TC blocks, palettes, cube faces, 3D slices,
// borders), and a stage's sampler state applied to its bound texture.
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/gl/renderer.h"
#include "nv2a/pgraph/gl/texture.h"
#include "nv2a/pgraph/profile.h"
#include "nv2a/pgraph/s3tc.h"
#include "nv2a/pgraph/swizzle.h"

// Pastes the short names onto GL_ to build a braced four-entry swizzle mask, so SWZ(RED, RED, RED,
// ONE) replicates the red channel into the colour and forces alpha to one.
#define SWZ(r, g, b, a) {GL_##r, GL_##g, GL_##b, GL_##a}
#define NO_SWZ {0, 0, 0, 0}

namespace {
// Pairs a format code with its properties, so that the table can list just the codes that have an
// OpenGL form.
struct FormatRow {
    unsigned code;
    ColorFormatInfo info;
};
}  // namespace

// GL_ZERO is 0, so a mask that selects zero is told from "no mask" by its
// other entries.
static constexpr FormatRow kFormatRows[] = {
    {0x00, {1, false, GL_R8, GL_RED, GL_UNSIGNED_BYTE, SWZ(RED, RED, RED, ONE), false}},
    {0x01, {1, false, GL_R8, GL_RED, GL_UNSIGNED_BYTE, SWZ(RED, RED, RED, RED), false}},
    {0x02, {2, false, GL_RGB5_A1, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, NO_SWZ, false}},
    {0x03, {2, false, GL_RGB5, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, NO_SWZ, false}},
    {0x04, {2, false, GL_RGBA4, GL_BGRA, GL_UNSIGNED_SHORT_4_4_4_4_REV, NO_SWZ, false}},
    {0x05, {2, false, GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, NO_SWZ, false}},
    {0x06, {4, false, GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, NO_SWZ, false}},
    {0x07, {4, false, GL_RGB8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, NO_SWZ, false}},
    {0x0B, {1, false, GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, NO_SWZ, false}},
    {0x0C, {4, false, GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, 0, GL_RGBA, NO_SWZ, false}},
    {0x0E, {4, false, GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, 0, GL_RGBA, NO_SWZ, false}},
    {0x0F, {4, false, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 0, GL_RGBA, NO_SWZ, false}},
    {0x10, {2, true, GL_RGB5_A1, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, NO_SWZ, false}},
    {0x11, {2, true, GL_RGB565, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, NO_SWZ, false}},
    {0x12, {4, true, GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, NO_SWZ, false}},
    {0x13, {1, true, GL_R8, GL_RED, GL_UNSIGNED_BYTE, SWZ(RED, RED, RED, ONE), false}},
    {0x17, {2, true, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, SWZ(RED, GREEN, RED, GREEN), false}},
    {0x19, {1, false, GL_R8, GL_RED, GL_UNSIGNED_BYTE, SWZ(ONE, ONE, ONE, RED), false}},
    {0x1A, {2, false, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, SWZ(RED, RED, RED, GREEN), false}},
    {0x1B, {1, true, GL_R8, GL_RED, GL_UNSIGNED_BYTE, SWZ(RED, RED, RED, RED), false}},
    {0x1C, {2, true, GL_RGB5, GL_BGRA, GL_UNSIGNED_SHORT_1_5_5_5_REV, NO_SWZ, false}},
    {0x1D, {2, true, GL_RGBA4, GL_BGRA, GL_UNSIGNED_SHORT_4_4_4_4_REV, NO_SWZ, false}},
    {0x1E, {4, true, GL_RGB8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, NO_SWZ, false}},
    {0x1F, {1, true, GL_R8, GL_RED, GL_UNSIGNED_BYTE, SWZ(ONE, ONE, ONE, RED), false}},
    {0x20, {2, true, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, SWZ(RED, RED, RED, GREEN), false}},
    {0x24, {2, true, GL_RGBA8, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8_REV, NO_SWZ, false}},
    {0x25, {2, true, GL_RGBA8, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8_REV, NO_SWZ, false}},
    {0x27, {2, false, GL_RGB8_SNORM, GL_RGB, GL_BYTE, NO_SWZ, false}},
    {0x28, {2, false, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, SWZ(RED, GREEN, RED, GREEN), false}},
    {0x29, {2, false, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, SWZ(GREEN, RED, RED, GREEN), false}},
    {0x2C, {2, false, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, SWZ(RED, ZERO, ZERO, ZERO), true}},
    {0x2E, {4, true, GL_DEPTH_COMPONENT, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, SWZ(RED, ONE, ZERO, ZERO), true}},
    {0x2F, {4, true, GL_DEPTH_COMPONENT, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, SWZ(RED, ONE, ZERO, ZERO), true}},
    {0x30, {2, true, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, SWZ(RED, ZERO, ZERO, ZERO), true}},
    {0x31, {2, true, GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_HALF_FLOAT, SWZ(RED, ZERO, ONE, ZERO), true}},
    {0x35, {2, true, GL_R16, GL_RED, GL_UNSIGNED_SHORT, SWZ(RED, RED, RED, ONE), false}},
    {0x3A, {4, false, GL_RGBA8, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8_REV, NO_SWZ, false}},
    {0x3B, {4, false, GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8, NO_SWZ, false}},
    {0x3C, {4, false, GL_RGBA8, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, NO_SWZ, false}},
    {0x3F, {4, true, GL_RGBA8, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8_REV, NO_SWZ, false}},
    {0x40, {4, true, GL_RGBA8, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8, NO_SWZ, false}},
    {0x41, {4, true, GL_RGBA8, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8, NO_SWZ, false}},
};

#undef SWZ
#undef NO_SWZ

// Spreads the sparse rows over an array indexed directly by format code, which makes a lookup one
// bounds check and one load.
static constexpr std::array<ColorFormatInfo, kKelvinColorFormatCount> make_format_map()
{
    // The empty braces matter: a code without a row keeps bytes_per_pixel 0, the mark
    // pgraph_gl_color_format tests for.
    std::array<ColorFormatInfo, kKelvinColorFormatCount> map{};
    // Codes must be unique and below kKelvinColorFormatCount. A second row for the same code would
    // silently replace the first.
    for (const FormatRow& row : kFormatRows) map[row.code] = row.info;
    return map;
}
// A const at namespace scope is local to its source file by default; the extern declaration in the
// header gives this one external linkage.
const std::array<ColorFormatInfo, kKelvinColorFormatCount> kelvin_color_format_gl_map = make_format_map();

// Code 0x08, for instance, has no row: its entry is all zero and the result is null. Callers take
// null as a reason to upload nothing or create no texture.
const ColorFormatInfo* pgraph_gl_color_format(unsigned color_format)
{
    if (color_format >= kKelvinColorFormatCount) return nullptr;
    const ColorFormatInfo* f = &kelvin_color_format_gl_map[color_format];
    return f->bytes_per_pixel ? f : nullptr;
}

// Tells texture_binding_new whether to set a swizzle at all. Without one the texture keeps
// OpenGL's default, where each channel reads itself.
static bool has_swizzle(const ColorFormatInfo* f)
{
    return f->gl_swizzle_mask[0] || f->gl_swizzle_mask[1] || f->gl_swizzle_mask[2] || f->gl_swizzle_mask[3];
}

// Sampler maps by NV2A field value. The codes the hardware leaves without a
// filter (0 for both, 3 for magnification) and codes past the maps sample
// linearly: OpenGL would refuse them and keep whatever filter was set before.
static const GLenum kMinFilter[8] = {GL_LINEAR,
                                     GL_NEAREST,
                                     GL_LINEAR,
                                     GL_NEAREST_MIPMAP_NEAREST,
                                     GL_LINEAR_MIPMAP_NEAREST,
                                     GL_NEAREST_MIPMAP_LINEAR,
                                     GL_LINEAR_MIPMAP_LINEAR,
                                     GL_LINEAR};  // 7: convolution, done in the shader
static const GLenum kMagFilter[5] = {GL_LINEAR, GL_NEAREST, GL_LINEAR, GL_LINEAR, GL_LINEAR};
// 0, 6 and 7 name no mode; they wrap like OpenGL's default.
static const GLenum kWrap[8] = {GL_REPEAT,        GL_REPEAT,        GL_MIRRORED_REPEAT, GL_CLAMP_TO_EDGE,
                                GL_CLAMP_TO_BORDER, GL_CLAMP_TO_EDGE, GL_REPEAT,          GL_REPEAT};

// Field masks within the TEXFILTER word. The minification field is 6 bits wide and the
// magnification field 4, so both can hold codes past their maps and the lookups check the range.
constexpr uint32_t kFilterMin = 0x3Fu << 16;
constexpr uint32_t kFilterMag = 0xFu << 24;
constexpr uint32_t kFilterLodBias = 0x1FFFu;
// Each wrap field is 3 bits wide in its own byte of TEXADDRESS, for the U, V and P axes.
constexpr uint32_t kAddressU = 7u, kAddressV = 7u << 8, kAddressP = 7u << 16;
constexpr unsigned kWrapBorder = 4;

// On a linear format the mipmapped codes 3 and 5 collapse to nearest (1), 4 and 6 to linear (2).
// An image with one level would be incomplete under a mipmap filter and could not be sampled
// properly.
GLenum pgraph_gl_texture_min_filter(unsigned code, bool linear_format)
{
    if (linear_format && code >= 3 && code <= 6) code = (code & 1) ? 1 : 2;
    return code < 8 ? kMinFilter[code] : GL_LINEAR;
}

// Does the same collapse but returns the NV2A code, which is what a binding remembers. Two
// register values that differ just in mip mode on a linear format thus compare equal and cause no
// OpenGL call.
unsigned pgraph_gl_texture_min_filter_code(uint32_t filter, bool linear_format)
{
    unsigned code = pgraph_field(filter, kFilterMin);
    if (linear_format && code >= 3 && code <= 6) code = (code & 1) ? 1 : 2;
    return code;
}

GLenum pgraph_gl_texture_mag_filter(unsigned code) { return code < 5 ? kMagFilter[code] : GL_LINEAR; }

// The mask keeps the index within the eight entries whatever the caller passes.
GLenum pgraph_gl_texture_wrap(unsigned code) { return kWrap[code & 7]; }

float pgraph_gl_texture_lod_bias(uint32_t filter)
{
    int v = (int)(filter & kFilterLodBias);
    // Bit 12 is the sign, so subtracting 0x2000 extends it. 0x0080 gives 128 / 256 = 0.5, while
    // 0x1F00 is 7936 - 8192 = -256 and gives -1.0. The range is -16 up to just under 16.
    if (v & 0x1000) v -= 0x2000;
    return (float)v / 256.0f;
}

// 0x80FF0000 becomes red 1, green 0, blue 0 and alpha 128 / 255, about 0.502. The order changes
// because OpenGL takes the border colour with red first.
void pgraph_gl_texture_border_color(uint32_t argb, float rgba[4])
{
    rgba[0] = (float)((argb >> 16) & 0xFF) / 255.0f;
    rgba[1] = (float)((argb >> 8) & 0xFF) / 255.0f;
    rgba[2] = (float)(argb & 0xFF) / 255.0f;
    rgba[3] = (float)(argb >> 24) / 255.0f;
}

// Callers use the result without a check, as running out of memory ends the process. They own the
// block and release it with free.
static void* checked_malloc(size_t size)
{
    // malloc(0) may return null, which would look like a failure, so an empty request asks for one
    // byte.
    void* p = malloc(size ? size : 1);
    if (!p) abort();
    return p;
}

static inline unsigned max_u(unsigned a, unsigned b) { return a > b ? a : b; }
static inline unsigned min_u(unsigned a, unsigned b) { return a < b ? a : b; }

// Anything that is neither DXT1 nor DXT3 counts as DXT5. Callers must first have seen a gl_format
// of 0, which the table gives to its three S3TC rows alone.
static S3TC_DECOMPRESS_FORMAT s3tc_format_of(unsigned color_format)
{
    return color_format == kTexFormatDxt1   ? S3TC_DECOMPRESS_FORMAT_DXT1
           : color_format == kTexFormatDxt3 ? S3TC_DECOMPRESS_FORMAT_DXT3
                                            : S3TC_DECOMPRESS_FORMAT_DXT5;
}

// The six face targets are consecutive OpenGL values from positive X to negative Z, so a range
// test covers them.
static bool is_cube_face(GLenum target)
{
    return target >= GL_TEXTURE_CUBE_MAP_POSITIVE_X && target <= GL_TEXTURE_CUBE_MAP_NEGATIVE_Z;
}

// One 2D level of w x h texels from `texels` (bpp bytes each, rows packed).
// A bordered cube face drops its 4-texel border (as far as the level has
// one) and is specified at its own size uw x uh.
static void specify_2d_level(GLenum target, GLint level, GLint internal_format, GLenum format, GLenum type,
                             const uint8_t* texels, unsigned bpp, unsigned w, unsigned h, unsigned uw, unsigned uh)
{
    // Without a border to drop, the rows are contiguous and no unpack state needs to change.
    if (uw == w && uh == h) {
        glTexImage2D(target, level, internal_format, (GLsizei)w, (GLsizei)h, 0, format, type, texels);
        return;
    }
    // The skip needs uw <= w and uh <= h, or the unsigned subtraction wraps. A face of width 8 is
    // stored 16 wide: level 0 skips min(4, 8) = 4 texels, level 1 (8 stored, 4 kept) skips 4, and
    // level 2 (4 stored, 2 kept) skips 2.
    unsigned skip_x = min_u(4, w - uw), skip_y = min_u(4, h - uh);
    // OpenGL reads uw texels per row but must step by the full stored row of w, otherwise the
    // second row would begin inside the first row's border.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)w);
    glTexImage2D(target, level, internal_format, (GLsizei)uw, (GLsizei)uh, 0, format, type,
                 texels + ((size_t)skip_y * w + skip_x) * bpp);
    // Zero means rows as long as the image is wide, which the other uploads rely on.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// Specifies level 0 alone. Guest rows lie s->pitch bytes apart and may be longer than the image,
// while converted rows are packed.
static void upload_linear_2d(const TextureShape* s, const ColorFormatInfo* cf, const uint8_t* data,
                             const uint8_t* palette_data)
{
    size_t size = 0;
    // A null result means the format needs no conversion and the guest bytes are uploaded
    // directly. Otherwise the buffer belongs to this function and is freed once OpenGL has copied
    // it.
    uint8_t* converted = pgraph_convert_texture_data(s, data, palette_data, s->width, s->height, 1, s->pitch, 0, &size);
    if (converted) {
        glTexImage2D(GL_TEXTURE_2D, 0, cf->gl_internal_format, (GLsizei)s->width, (GLsizei)s->height, 0,
                     cf->gl_format, cf->gl_type, converted);
        free(converted);
    } else {
        // The row length counts texels, not bytes: a pitch of 1024 with 4-byte texels gives 256.
        // The pitch is expected to be a multiple of the texel size.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, (GLint)(s->pitch / cf->bytes_per_pixel));
        glTexImage2D(GL_TEXTURE_2D, 0, cf->gl_internal_format, (GLsizei)s->width, (GLsizei)s->height, 0,
                     cf->gl_format, cf->gl_type, data);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
}

// A swizzled 2D image or one cube face, level by level from its stored
// (bordered) size.
static void upload_swizzled_2d(GLenum target, const TextureShape* s, const ColorFormatInfo* cf, unsigned w,
                               unsigned h, const uint8_t* data, const uint8_t* palette_data)
{
    // Cube faces alone lose their border here; a bordered plain 2D image goes up at its stored
    // size, border texels included.
    const bool face_border = is_cube_face(target) && s->border;
    const bool s3tc = cf->gl_format == 0;
    const unsigned bpp = cf->bytes_per_pixel;
    for (unsigned level = 0; level < s->levels; level++) {
        // The kept size follows the shape's own dimensions, clamped to 1 because the shift reaches
        // 0 on small levels. Without a face border it equals the stored size, which selects the
        // direct path in specify_2d_level.
        unsigned uw = face_border ? max_u(s->width >> level, 1) : w;
        unsigned uh = face_border ? max_u(s->height >> level, 1) : h;
        if (s3tc) {
            S3TC_DECOMPRESS_FORMAT sf = s3tc_format_of(s->color_format);
            uint8_t* rgba = s3tc_decompress_2d(sf, data, w, h);
            // The texels are already decoded to four bytes each, so the level is specified as
            // GL_RGBA8 and not with the compressed format from the table.
            specify_2d_level(target, (GLint)level, GL_RGBA8, GL_RGBA, GL_UNSIGNED_INT_8_8_8_8_REV, rgba, 4, w, h, uw,
                             uh);
            free(rgba);
            // Partial blocks are stored whole, hence the rounding up: a 2 x 2 level still takes
            // one block. An 8 x 8 DXT1 level takes 2 * 2 blocks of 8 bytes, 32 in all.
            data += (size_t)((w + 3) / 4) * ((h + 3) / 4) * s3tc_block_size(sf);
        } else {
            size_t row = (size_t)w * bpp;
            uint8_t* linear = (uint8_t*)checked_malloc(row * h);
            // Swizzled texels are first put in row order into a packed buffer, since both the
            // conversion and OpenGL work on rows.
            unswizzle_box(data, w, h, 1, linear, (unsigned)row, (unsigned)(row * h), bpp);
            size_t size = 0;
            uint8_t* converted =
                pgraph_convert_texture_data(s, linear, palette_data, w, h, 1, (unsigned)row, (unsigned)(row * h), &size);
            const uint8_t* texels = converted ? converted : linear;
            // Conversion can widen texels, so their size is worked out from the output: a 16 x 16
            // palettised level that yields 1024 bytes has 1024 / 256 = 4 per texel. The border
            // offset in specify_2d_level depends on it.
            unsigned out_bpp = converted ? (unsigned)(size / ((size_t)w * h)) : bpp;
            specify_2d_level(target, (GLint)level, cf->gl_internal_format, cf->gl_format, cf->gl_type, texels, out_bpp,
                             w, h, uw, uh);
            // Null when no conversion took place, which free accepts.
            free(converted);
            free(linear);
            // Steps by the guest's size of the level, not the converted one, because the next
            // level follows directly in guest memory.
            data += row * h;
        }
        // Each side halves on its own and stops at 1, so 8 x 2 goes on as 4 x 1, 2 x 1 and 1 x 1.
        w = max_u(w / 2, 1);
        h = max_u(h / 2, 1);
    }
}

// The volume counterpart of upload_swizzled_2d: levels follow one another in guest memory and all
// three sides halve. A bordered volume is uploaded at its stored size, with no border dropped.
static void upload_swizzled_3d(const TextureShape* s, const ColorFormatInfo* cf, unsigned w, unsigned h, unsigned d,
                               const uint8_t* data, const uint8_t* palette_data)
{
    const unsigned bpp = cf->bytes_per_pixel;
    for (unsigned level = 0; level < s->levels; level++) {
        if (cf->gl_format == 0) {
            S3TC_DECOMPRESS_FORMAT sf = s3tc_format_of(s->color_format);
            uint8_t* rgba = s3tc_decompress_3d(sf, data, w, h, d);
            glTexImage3D(GL_TEXTURE_3D, (GLint)level, GL_RGBA8, (GLsizei)w, (GLsizei)h, (GLsizei)d, 0, GL_RGBA,
                         GL_UNSIGNED_INT_8_8_8_8_REV, rgba);
            free(rgba);
            // Blocks cover 4 x 4 texels of a single slice, so the depth multiplies the size
            // without being rounded to blocks.
            data += (size_t)((w + 3) / 4) * ((h + 3) / 4) * d * s3tc_block_size(sf);
        } else {
            size_t row = (size_t)w * bpp, slice = row * h;
            uint8_t* linear = (uint8_t*)checked_malloc(slice * d);
            unswizzle_box(data, w, h, d, linear, (unsigned)row, (unsigned)slice, bpp);
            // The output size is not asked for, since no border offset has to be computed from the
            // texel size.
            uint8_t* converted =
                pgraph_convert_texture_data(s, linear, palette_data, w, h, d, (unsigned)row, (unsigned)slice, nullptr);
            glTexImage3D(GL_TEXTURE_3D, (GLint)level, cf->gl_internal_format, (GLsizei)w, (GLsizei)h, (GLsizei)d, 0,
                         cf->gl_format, cf->gl_type, converted ? converted : linear);
            free(converted);
            free(linear);
            // Moves past all slices of this level in guest units, whatever size the converted
            // texels had.
            data += slice * d;
        }
        w = max_u(w / 2, 1);
        h = max_u(h / 2, 1);
        d = max_u(d / 2, 1);
    }
}

// The texture must already be bound to the matching target on the active unit. The format decides
// between the linear and swizzled paths, and a format without an OpenGL form returns before
// anything is counted or changed.
void upload_gl_texture(GLenum gl_target, const TextureShape* s, const uint8_t* texture_data,
                       const uint8_t* palette_data)
{
    const ColorFormatInfo* cf = pgraph_gl_color_format(s->color_format);
    if (!cf) return;
    nv2a_profile_inc_counter(NV2A_PROF_TEX_UPLOAD);
    g_dwp_flags |= DWP_TEX_UPLOAD;

    // Bordered images are stored at twice their size, at least 16 texels a
    // side.
    unsigned w = s->width, h = s->height, d = s->depth;
    if (s->border && !cf->linear) {
        // A width of 32 is stored as 64, but a width of 4 as 16 and not 8. Linear images keep
        // their size.
        w = max_u(2 * w, 16);
        h = max_u(2 * h, 16);
        // Depth grows for volumes alone; a 2D image has no slices around it.
        if (s->dimensionality == 3) d = max_u(2 * d, 16);
    }

    // Small levels and three-byte texels have rows of any length.
    GLint alignment = 4;
    // The caller's alignment is saved and put back at the end. Under an alignment of 4, a row of
    // five 3-byte texels (15 bytes) would be read as 16 and each later row would shift.
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Linear images have their own path because they carry a pitch and a single level. A linear
    // volume matches no branch and specifies nothing.
    if (gl_target == GL_TEXTURE_2D && cf->linear)
        upload_linear_2d(s, cf, texture_data, palette_data);
    else if (gl_target == GL_TEXTURE_2D || is_cube_face(gl_target))
        upload_swizzled_2d(gl_target, s, cf, w, h, texture_data, palette_data);
    else if (gl_target == GL_TEXTURE_3D && !cf->linear)
        upload_swizzled_3d(s, cf, w, h, d, texture_data, palette_data);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
}

// The target a shape is sampled through; 0 for one the renderer cannot
// sample (1D images, linear cube maps or volumes, which the stage
// registers' decoding never lets through).
static GLenum target_of(const TextureShape* s, const BasicColorFormatInfo* f)
{
    // The cube map flag is tested first because a cube map also has dimensionality 2 and would
    // otherwise be taken for a plain 2D image.
    if (s->cubemap) return !f->linear && s->dimensionality == 2 ? GL_TEXTURE_CUBE_MAP : 0;
    if (f->linear) return s->dimensionality == 2 ? GL_TEXTURE_2D : 0;
    return s->dimensionality == 2 ? GL_TEXTURE_2D : s->dimensionality == 3 ? GL_TEXTURE_3D : 0;
}

// Both reasons for a null result are checked before glGenTextures, so a refused shape leaves no
// OpenGL object behind. On success the caller holds the one reference and the texture stays bound
// on the active unit.
TextureBinding* texture_binding_new(const TextureShape* s, const uint8_t* texture_data, const uint8_t* palette_data)
{
    const ColorFormatInfo* cf = pgraph_gl_color_format(s->color_format);
    if (!cf) return nullptr;
    const BasicColorFormatInfo* f = &kelvin_color_format_info_map[s->color_format];
    GLenum target = target_of(s, f);
    if (!target) return nullptr;

    GLuint texture = 0;
    glGenTextures(1, &texture);
    // The first bind fixes the object's target for its lifetime, and the uploads and parameters
    // below act on whatever is bound here.
    glBindTexture(target, texture);
    if (target == GL_TEXTURE_CUBE_MAP) {
        // Faces are stored one after another, so face k starts at k * face_length, in the order of
        // the table below. The palette is shared by all six.
        size_t face_length = pgraph_get_texture_face_length(s);
        static const GLenum kFaces[6] = {GL_TEXTURE_CUBE_MAP_POSITIVE_X, GL_TEXTURE_CUBE_MAP_NEGATIVE_X,
                                         GL_TEXTURE_CUBE_MAP_POSITIVE_Y, GL_TEXTURE_CUBE_MAP_NEGATIVE_Y,
                                         GL_TEXTURE_CUBE_MAP_POSITIVE_Z, GL_TEXTURE_CUBE_MAP_NEGATIVE_Z};
        for (int k = 0; k < 6; k++) upload_gl_texture(kFaces[k], s, texture_data + k * face_length, palette_data);
    } else {
        upload_gl_texture(target, s, texture_data, palette_data);
    }
    if (!f->linear) {
        glTexParameteri(target, GL_TEXTURE_BASE_LEVEL, (GLint)s->min_mipmap_level);
        // OpenGL's default maximum level is 1000. With a shorter chain than the full one, a mipmap
        // filter would find levels missing and treat the texture as incomplete; four levels give a
        // maximum of 3.
        glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, (GLint)s->levels - 1);
    }
    if (has_swizzle(cf)) {
        GLint mask[4] = {(GLint)cf->gl_swizzle_mask[0], (GLint)cf->gl_swizzle_mask[1], (GLint)cf->gl_swizzle_mask[2],
                         (GLint)cf->gl_swizzle_mask[3]};
        glTexParameteriv(target, GL_TEXTURE_SWIZZLE_RGBA, mask);
    }

    // Zeroing leaves draw_time and data_hash at 0 and border_color_set false, so the first use of
    // a border colour is sent.
    TextureBinding* b = (TextureBinding*)calloc(1, sizeof *b);
    if (!b) abort();
    b->refcnt = 1;
    b->scale = 1;
    // The filter, wrap and bias fields are at most 13 bits wide and cannot equal this mark, so the
    // first apply_texture_parameters sends every one that it considers.
    b->min_filter = b->mag_filter = 0xFFFFFFFF;
    b->lod_bias = 0xFFFFFFFF;
    b->addru = b->addrv = b->addrp = 0xFFFFFFFF;
    b->max_anisotropy = 0xFFFFFFFF;
    b->gl_target = target;
    b->gl_texture = texture;
    return b;
}

TextureBinding* generate_texture(PGRAPHGLTextureState* t, const TextureShape* s, const uint8_t* texture_data,
                                 const uint8_t* palette_data)
{
    // Creating the texture binds it directly. If the shadow kept its old entry, a later bind of
    // the previous object could be skipped while the unit holds the new one.
    pgraph_gl_textures_invalidate(t);
    return texture_binding_new(s, texture_data, palette_data);
}

// One sampler value: set when it differs from the one the binding remembers.
static bool changed(unsigned* remembered, unsigned value)
{
    if (*remembered == value) return false;
    *remembered = value;
    // The new value is already recorded at this point, so the caller must pass it to OpenGL at
    // once or the binding and the texture drift apart.
    return true;
}

// The binding must already be bound on the stage's unit: selecting the unit just makes it active,
// and glTexParameter then acts on the texture found there. When nothing differs, the unit is not
// even selected.
void apply_texture_parameters(PGRAPHGLTextureState* t, unsigned stage, TextureBinding* binding,
                              const BasicColorFormatInfo* f, unsigned dimensionality, uint32_t filter,
                              uint32_t address, bool is_bordered, uint32_t border_color, uint32_t max_anisotropy)
{
    const GLenum target = binding->gl_target;
    unsigned min = pgraph_gl_texture_min_filter_code(filter, f->linear);
    if (changed(&binding->min_filter, min)) {
        pgraph_gl_select_texture_unit(t, stage);
        // The code was collapsed for linear formats above, hence false here.
        glTexParameteri(target, GL_TEXTURE_MIN_FILTER, (GLint)pgraph_gl_texture_min_filter(min, false));
    }
    unsigned mag = pgraph_field(filter, kFilterMag);
    if (changed(&binding->mag_filter, mag)) {
        pgraph_gl_select_texture_unit(t, stage);
        glTexParameteri(target, GL_TEXTURE_MAG_FILTER, (GLint)pgraph_gl_texture_mag_filter(mag));
    }
    // Compares the raw 13-bit field, which avoids comparing floats and ignores changes in the
    // filter bits of the same word.
    if (changed(&binding->lod_bias, filter & kFilterLodBias)) {
        pgraph_gl_select_texture_unit(t, stage);
        glTexParameterf(target, GL_TEXTURE_LOD_BIAS, pgraph_gl_texture_lod_bias(filter));
    }

    unsigned addru = pgraph_field(address, kAddressU), addrv = pgraph_field(address, kAddressV),
             addrp = pgraph_field(address, kAddressP);
    // Collects whether an axis the texture really has wraps to the border. The V and P codes count
    // from two and three dimensions on, so leftover values in unused fields trigger no border
    // colour update.
    bool border_used = addru == kWrapBorder;
    if (changed(&binding->addru, addru)) {
        pgraph_gl_select_texture_unit(t, stage);
        glTexParameteri(target, GL_TEXTURE_WRAP_S, (GLint)pgraph_gl_texture_wrap(addru));
    }
    if (dimensionality >= 2) {
        border_used |= addrv == kWrapBorder;
        if (changed(&binding->addrv, addrv)) {
            pgraph_gl_select_texture_unit(t, stage);
            glTexParameteri(target, GL_TEXTURE_WRAP_T, (GLint)pgraph_gl_texture_wrap(addrv));
        }
    }
    if (dimensionality >= 3) {
        border_used |= addrp == kWrapBorder;
        if (changed(&binding->addrp, addrp)) {
            pgraph_gl_select_texture_unit(t, stage);
            glTexParameteri(target, GL_TEXTURE_WRAP_R, (GLint)pgraph_gl_texture_wrap(addrp));
        }
    }

    if (t->texture_filter_anisotropic) {
        TextureStateStats& st = t->texture_state_stats;
        // Written out instead of using changed() because the calls and skips are counted, and
        // because no_fast_texture_state sends the value even when it is unchanged.
        if (t->no_fast_texture_state || binding->max_anisotropy != max_anisotropy) {
            pgraph_gl_select_texture_unit(t, stage);
            glTexParameterf(target, GL_TEXTURE_MAX_ANISOTROPY_EXT, (float)max_anisotropy);
            binding->max_anisotropy = max_anisotropy;
            st.aniso_calls++;
        } else if (++st.aniso_skips % 4096 == 0 && t->verify_texture_state) {
            // With verification on, one skip in 4096 reads the value back from the driver. Such
            // queries can stall, so they are sampled and not made on each skip.
            pgraph_gl_select_texture_unit(t, stage);
            GLfloat got = 0;
            glGetTexParameterfv(target, GL_TEXTURE_MAX_ANISOTROPY_EXT, &got);
            if (got != (float)max_anisotropy) {
                nv2a_log("Texture state MISMATCH: anisotropy expected %u got %f", max_anisotropy, (double)got);
                // A mismatch means the remembered state cannot be relied on, and the process ends
                // instead of drawing with the wrong filtering.
                nv2a_exit_process(1);
            }
        }
    }

    // Bordered images sample their own border texels.
    if (border_used && !is_bordered && !(binding->border_color_set && binding->border_color == border_color)) {
        // Reached when a used axis wraps to the border and the colour is new to this texture. With
        // other wrap modes a changed BORDERCOLOR is left unsent and unrecorded until an axis needs
        // it.
        float rgba[4];
        pgraph_gl_texture_border_color(border_color, rgba);
        pgraph_gl_select_texture_unit(t, stage);
        glTexParameterfv(target, GL_TEXTURE_BORDER_COLOR, rgba);
        binding->border_color = border_color;
        // A separate flag is needed because every 32-bit value is a possible colour, which leaves
        // none to stand for "not set yet".
        binding->border_color_set = true;
    }
}
