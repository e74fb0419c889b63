// Texture uploads as a shader samples them: every colour format from its
// guest bytes (swizzled through the NV2A layout, linear with padded lines),
// worked out per format from what its texels mean; mip chains, cube faces,
// volumes and bordered images; and the sampler-state decisions.
#include <gtest/gtest.h>
#include <windows.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "gl_sampler_rig.h"
#include "gpu_fixture.h"
#include "nv2a/compat/glo_wgl.h"
#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/gl/renderer.h"
#include "nv2a/pgraph/gl/texture.h"
#include "nv2a/pgraph/profile.h"
#include "nv2a/pgraph/s3tc.h"
#include "nv2a/pgraph/swizzle.h"
#include "nv2a/pgraph/texture.h"
#include "texture_shape.h"

namespace {

// One sampler rig serves all tests that read texels back. It needs a current context, so
// GlEnvironment initialises it instead of a constructor at static initialisation.
texgl::SamplerRig g_rig;

class GlEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The context has to come first, since the rig's setup makes OpenGL calls.
        glo_context_create();
        g_rig.init();
    }
};
// Registered during static initialisation, so SetUp runs before the first test. GoogleTest takes
// ownership of the environment and deletes it; nothing here may do so.
[[maybe_unused]] const auto* g_env = ::testing::AddGlobalTestEnvironment(new GlEnvironment);

// A texture made from guest bytes, sampled without filtering; released at
// the end of its scope.
struct Texture {
    // Null when the format has no OpenGL form. The destructor and name() both allow for that.
    TextureBinding* b;
    Texture(const TextureShape& s, const uint8_t* data, const uint8_t* palette = nullptr)
    {
        b = texture_binding_new(&s, data, palette);
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR) << "format 0x" << std::hex << s.color_format;
        // Leaving here also keeps an unsupported format from being used as an index into the
        // format table below.
        if (!b) return;
        // Nearest filtering returns stored texels unblended, and the mipmap variant lets a chosen
        // level be read. OpenGL's parameter calls act on the texture still bound from its
        // creation.
        glTexParameteri(b->gl_target, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
        glTexParameteri(b->gl_target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        if (kelvin_color_format_info_map[s.color_format].linear)
            glTexParameteri(b->gl_target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        // Unbinds the texture so that a following test does not start with it on the unit.
        glBindTexture(b->gl_target, 0);
    }
    ~Texture()
    {
        if (!b) return;
        // The OpenGL name is stored inside the binding, so the texture is deleted before that
        // memory is freed.
        glDeleteTextures(1, &b->gl_texture);
        free(b);
    }
    GLuint name() const { return b ? b->gl_texture : 0; }
};

struct Rgba {
    float c[4];
};

// What a texel of each format means, read from its little-endian word:
// channels as (shift, bits); bits 0 is the constant `k`.
struct Ch {
    uint8_t shift, bits;
    float k;
};
// For channels that are read from the word; k stays 0 because channel() ignores it when bits is
// not 0.
constexpr Ch c(uint8_t shift, uint8_t bits) { return {shift, bits, 0}; }
constexpr Ch kOne = {0, 0, 1}, kZero = {0, 0, 0};

// The four channels are in the order a shader receives them, after the renderer's channel swizzle,
// and not in the order the format's name lists them.
struct Meaning {
    unsigned format;
    const char* name;
    Ch r, g, b, a;
};

// As an example, the R5G6B5 word 0xF800 gives red (0xF800 >> 11) & 31 = 31, so 1.0, with green and
// blue 0 and alpha the constant 1. Depth formats deliver their depth in red. S3TC, palettised,
// converted and half-float formats are absent because meaning_of handles them before it searches
// here.
const Meaning kPacked[] = {
    {0x00, "Y8", c(0, 8), c(0, 8), c(0, 8), kOne},
    {0x01, "AY8", c(0, 8), c(0, 8), c(0, 8), c(0, 8)},
    {0x02, "A1R5G5B5", c(10, 5), c(5, 5), c(0, 5), c(15, 1)},
    {0x03, "X1R5G5B5", c(10, 5), c(5, 5), c(0, 5), kOne},
    {0x04, "A4R4G4B4", c(8, 4), c(4, 4), c(0, 4), c(12, 4)},
    {0x05, "R5G6B5", c(11, 5), c(5, 6), c(0, 5), kOne},
    {0x06, "A8R8G8B8", c(16, 8), c(8, 8), c(0, 8), c(24, 8)},
    {0x07, "X8R8G8B8", c(16, 8), c(8, 8), c(0, 8), kOne},
    {0x10, "A1R5G5B5 linear", c(10, 5), c(5, 5), c(0, 5), c(15, 1)},
    {0x11, "R5G6B5 linear", c(11, 5), c(5, 6), c(0, 5), kOne},
    {0x12, "A8R8G8B8 linear", c(16, 8), c(8, 8), c(0, 8), c(24, 8)},
    {0x13, "Y8 linear", c(0, 8), c(0, 8), c(0, 8), kOne},
    // G8B8 as the renderer reads it: blue into red and blue, green into green and alpha.
    {0x17, "G8B8 linear", c(0, 8), c(8, 8), c(0, 8), c(8, 8)},
    {0x19, "A8", kOne, kOne, kOne, c(0, 8)},
    {0x1A, "A8Y8", c(0, 8), c(0, 8), c(0, 8), c(8, 8)},
    {0x1B, "AY8 linear", c(0, 8), c(0, 8), c(0, 8), c(0, 8)},
    {0x1C, "X1R5G5B5 linear", c(10, 5), c(5, 5), c(0, 5), kOne},
    {0x1D, "A4R4G4B4 linear", c(8, 4), c(4, 4), c(0, 4), c(12, 4)},
    {0x1E, "X8R8G8B8 linear", c(16, 8), c(8, 8), c(0, 8), kOne},
    {0x1F, "A8 linear", kOne, kOne, kOne, c(0, 8)},
    {0x20, "A8Y8 linear", c(0, 8), c(0, 8), c(0, 8), c(8, 8)},
    {0x28, "G8B8", c(0, 8), c(8, 8), c(0, 8), c(8, 8)},
    {0x29, "R8B8", c(8, 8), c(0, 8), c(0, 8), c(8, 8)},
    {0x2C, "depth Y16", c(0, 16), kZero, kZero, kZero},
    {0x2E, "depth X8Y24", c(8, 24), kOne, kZero, kZero},
    {0x2F, "depth X8Y24 float", c(8, 24), kOne, kZero, kZero},
    {0x30, "depth Y16 linear", c(0, 16), kZero, kZero, kZero},
    {0x35, "Y16 linear", c(0, 16), c(0, 16), c(0, 16), kOne},
    {0x3A, "A8B8G8R8", c(0, 8), c(8, 8), c(16, 8), c(24, 8)},
    {0x3B, "B8G8R8A8", c(8, 8), c(16, 8), c(24, 8), c(0, 8)},
    {0x3C, "R8G8B8A8", c(24, 8), c(16, 8), c(8, 8), c(0, 8)},
    {0x3F, "A8B8G8R8 linear", c(0, 8), c(8, 8), c(16, 8), c(24, 8)},
    {0x40, "B8G8R8A8 linear", c(8, 8), c(16, 8), c(24, 8), c(0, 8)},
    {0x41, "R8G8B8A8 linear", c(24, 8), c(16, 8), c(8, 8), c(0, 8)},
};

float channel(uint32_t v, Ch ch)
{
    // A constant channel ends here, which also keeps a zero-bit field from dividing by a maximum
    // of 0.
    if (!ch.bits) return ch.k;
    // A 5-bit field has the maximum 31, so 16 becomes 16/31, about 0.516. The 32-bit case is apart
    // because shifting a 32-bit 1 by 32 is undefined.
    uint32_t max = ch.bits == 32 ? 0xFFFFFFFFu : (1u << ch.bits) - 1;
    return (float)(((uint64_t)v >> ch.shift) & max) / (float)max;
}

uint32_t word(const uint8_t* p, unsigned bytes)
{
    // Takes at most 4 bytes. They land in the low end of a zeroed word on a little-endian host, so
    // a one-byte texel 0x7F reads as 0x0000007F. memcpy also removes any need for alignment.
    uint32_t v = 0;
    memcpy(&v, p, bytes);
    return v;
}

float half_to_float(uint16_t h)
{
    // 0x3C00 has exponent 15 and mantissa 0, giving 1.0; 0x3800 gives 0.5. Exponent 0 is the
    // subnormal case, without the implied leading 1. Exponent 31 has no case of its own, and
    // fill_texels stays below it.
    int e = (h >> 10) & 31, m = h & 1023;
    float v = e ? std::ldexp(1.0f + (float)m / 1024.0f, e - 15) : std::ldexp((float)m / 1024.0f, -14);
    return (h & 0x8000) ? -v : v;
}

// Signed normalised bytes: 0x7F is 1.0 and 0x81 is -1.0. 0x80 would be -128/127, so it is clamped
// to -1.0 as well.
float snorm(uint8_t b) { return std::fmax((float)(int8_t)b / 127.0f, -1.0f); }

// The texels of a w x h image of the format, in rows, from its linear
// guest bytes (lines `pitch` apart); S3TC from its blocks.
std::vector<Rgba> meaning_of(unsigned format, const uint8_t* data, unsigned w, unsigned h, unsigned pitch,
                             const uint8_t* palette)
{
    std::vector<Rgba> out((size_t)w * h);
    // The format must lie within the table, as it is used as an index before any check.
    const unsigned bpp = kelvin_color_format_info_map[format].bytes_per_pixel;
    if (pgraph_texture_is_s3tc(format)) {
        // Any S3TC format other than DXT1 and DXT3 is taken as DXT5. The pitch plays no part here,
        // since blocks are read one after another.
        S3TC_DECOMPRESS_FORMAT f = format == kTexFormatDxt1   ? S3TC_DECOMPRESS_FORMAT_DXT1
                                   : format == kTexFormatDxt3 ? S3TC_DECOMPRESS_FORMAT_DXT3
                                                              : S3TC_DECOMPRESS_FORMAT_DXT5;
        uint8_t* rgba = s3tc_decompress_2d(f, data, w, h);
        for (size_t i = 0; i < out.size(); i++)
            for (int k = 0; k < 4; k++) out[i].c[k] = (float)rgba[4 * i + k] / 255.0f;
        // The decompressor hands its buffer to the caller, so it is released once the bytes have
        // been turned into floats.
        free(rgba);
        return out;
    }
    if (format == kTexFormatYuy2 || format == kTexFormatUyvy || format == kTexFormatR6G5B5) {
        TextureShape s = texture_shape(format, w, h);
        size_t size = 0;
        // These formats are expanded before upload, so the expectation starts from the converted
        // texels. The buffer is the caller's to free.
        uint8_t* conv = pgraph_convert_texture_data(&s, data, palette, w, h, 1, pitch, 0, &size);
        // The texel size comes from the converted length: 64 bytes for a 4 by 4 image means 4
        // bytes a texel. The R6G5B5 branch instead steps by a fixed 3 signed bytes and takes alpha
        // as 1.
        unsigned n = (unsigned)(size / out.size());
        for (size_t i = 0; i < out.size(); i++) {
            if (format == kTexFormatR6G5B5)
                out[i] = {{snorm(conv[3 * i]), snorm(conv[3 * i + 1]), snorm(conv[3 * i + 2]), 1.0f}};
            else
                for (int k = 0; k < 4; k++) out[i].c[k] = (float)conv[n * i + k] / 255.0f;
        }
        free(conv);
        return out;
    }
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            // Lines are stepped by the pitch and not by w * bpp, so padding after the texels is
            // skipped.
            const uint8_t* p = data + (size_t)y * pitch + (size_t)x * bpp;
            Rgba& t = out[(size_t)y * w + x];
            if (format == kTexFormatI8A8R8G8B8) {
                // The texel is an index into 4-byte palette entries: index 7 reads bytes 28 to 31.
                // The entry is then split like an A8R8G8B8 word. The palette must not be null for
                // this format.
                uint32_t v = word(palette + 4 * p[0], 4);
                t = {{channel(v, c(16, 8)), channel(v, c(8, 8)), channel(v, c(0, 8)), channel(v, c(24, 8))}};
            } else if (format == 0x31) {
                // Half-float depth, stored at 16 bits.
                float d = std::round(half_to_float((uint16_t)word(p, 2)) * 65535.0f) / 65535.0f;
                // Rounding moves the depth to the nearest of 65536 steps: 0.5 becomes 32768/65535,
                // slightly above one half. The other three channels are constants for this format.
                t = {{d, 0.0f, 1.0f, 0.0f}};
            } else {
                const Meaning* m = nullptr;
                for (const Meaning& row : kPacked)
                    if (row.format == format) m = &row;
                // ASSERT macros return without a value and cannot be used in a function that
                // returns a vector. The failure is added by hand, and the texels not yet worked
                // out stay zero.
                if (!m) ADD_FAILURE() << "no meaning for format 0x" << std::hex << format;
                if (!m) return out;
                uint32_t v = word(p, bpp);
                t = {{channel(v, m->r), channel(v, m->g), channel(v, m->b), channel(v, m->a)}};
            }
        }
    return out;
}

// Texel bytes a format can hold: half-float depth in 0..1, all else any.
void fill_texels(unsigned format, uint8_t* p, size_t texels, unsigned bpp, std::mt19937& rng)
{
    for (size_t i = 0; i < texels; i++) {
        if (format == 0x31) {
            // The remainder gives 0 to 0x3C00, which as half floats is exactly 0.0 to 1.0: no
            // negative numbers, infinities or NaNs, and nothing that a normalised depth texture
            // would clamp.
            uint16_t hbits = (uint16_t)(rng() % 0x3C01);
            memcpy(p + 2 * i, &hbits, 2);
        } else {
            for (unsigned k = 0; k < bpp; k++) p[bpp * i + k] = (uint8_t)rng();
        }
    }
}

void expect_texels(const std::vector<float>& got, const std::vector<Rgba>& want, float tolerance, const char* what)
{
    // Guards the indexing below. A failure here returns from this helper, while the calling test
    // goes on.
    ASSERT_EQ(got.size(), want.size() * 4) << what;
    int bad = 0;
    // The limit is checked between texels, not channels. With three failures counted, one more
    // texel can add four, so at most 7 are printed for an image.
    for (size_t i = 0; i < want.size() && bad < 4; i++)
        for (int k = 0; k < 4; k++)
            if (std::fabs(got[4 * i + k] - want[i].c[k]) > tolerance) {
                ADD_FAILURE() << what << ": texel " << i << " channel " << k << " got " << got[4 * i + k] << " want "
                              << want[i].c[k];
                bad++;
            }
}

TEST(TextureUpload, EveryFormatSamplesWhatItsTexelsMean)
{
    // A fixed seed, and a generator whose sequence the standard defines, make a failing texel come
    // back on each run.
    std::mt19937 rng(19);
    // 256 entries of 4 bytes, so any random index byte finds an entry.
    std::vector<uint8_t> palette(1024);
    for (uint8_t& b : palette) b = (uint8_t)rng();
    int formats = 0;
    for (unsigned format = 0; format < kKelvinColorFormatCount; format++) {
        const ColorFormatInfo* cf = pgraph_gl_color_format(format);
        // Skips formats the renderer has no OpenGL form for. The count checked after the loop
        // keeps a format from dropping out unnoticed.
        if (!cf) continue;
        formats++;
        const BasicColorFormatInfo& f = kelvin_color_format_info_map[format];
        const unsigned w = 4, h = 4, bpp = f.bytes_per_pixel;
        char what[64];
        snprintf(what, sizeof what, "format 0x%02X", format);

        std::vector<uint8_t> linear, guest;
        unsigned pitch;
        if (pgraph_texture_is_s3tc(format)) {
            // One 4 by 4 block.
            pitch = 0;
            // A DXT1 block takes 8 bytes and the other two S3TC formats take 16. The blocks are
            // not swizzled, so guest and linear bytes are the same.
            guest.resize(format == kTexFormatDxt1 ? 8 : 16);
            for (uint8_t& b : guest) b = (uint8_t)rng();
            linear = guest;
        } else if (f.linear) {
            // Lines longer than their texels.
            pitch = w * bpp + 8;
            // Four 4-byte texels with 8 bytes of padding make a 24-byte line. The padding stays
            // zero, so an upload that ignored the pitch would read it as texels from the second
            // line on.
            guest.resize((size_t)pitch * h);
            for (unsigned y = 0; y < h; y++) fill_texels(format, &guest[(size_t)y * pitch], w, bpp, rng);
            linear = guest;
        } else {
            pitch = w * bpp;
            linear.resize((size_t)pitch * h);
            fill_texels(format, linear.data(), (size_t)w * h, bpp, rng);
            guest.resize(linear.size());
            // The expectation is worked out from the rows in `linear` while the upload gets the
            // swizzled copy, so the two agree only if the upload undoes the swizzle. The arguments
            // after the output are the line and slice pitches.
            swizzle_box(linear.data(), w, h, 1, guest.data(), pitch, pitch * h, bpp);
        }
        std::vector<Rgba> want = meaning_of(format, linear.data(), w, h, pitch, palette.data());
        Texture t(texture_shape(format, w, h, 1, 1, 2, false, false, f.linear ? pitch : 0), guest.data(), palette.data());
        ASSERT_NE(t.b, nullptr) << what;
        EXPECT_EQ(t.b->gl_target, (GLenum)GL_TEXTURE_2D) << what;
        // One step of a 16-bit depth is 1/65535, about 1.53e-5, so the half-float case may differ
        // by one step of rounding. The general tolerance is far below an 8-bit step of 1/255.
        float tolerance = format == 0x31 ? 1.6e-5f : 2e-6f;
        expect_texels(g_rig.read_2d(t.name(), w, h, 0), want, tolerance, what);
    }
    // 34 formats in kPacked, three S3TC, three converted, the palettised one and half-float depth
    // make 42. Supporting another format needs both a meaning above and a new count here.
    EXPECT_EQ(formats, 42);
}

TEST(TextureUpload, FormatsWithoutAnOpenGlFormLeaveNoTexture)
{
    // 0xFFFFFFFF lies far past the format table, so both functions have to check the range before
    // they index it.
    for (unsigned format : {0x08u, 0x0Du, 0x2Au, 0x42u, 0x7Fu, 0xFFFFFFFFu}) {
        EXPECT_EQ(pgraph_gl_color_format(format), nullptr) << format;
        TextureShape s = texture_shape(format, 4, 4);
        uint8_t data[64] = {};
        EXPECT_EQ(texture_binding_new(&s, data, nullptr), nullptr) << format;
    }
}

// Guest bytes of a swizzled mip chain, level by level from the stored size,
// and each level's texels in rows; one slice group after another for
// volumes is left to the caller.
struct Chain {
    // The levels follow each other with no gap, so a level's offset is the sum of the sizes before
    // it. The vectors below share one index, the level.
    std::vector<uint8_t> guest;
    std::vector<std::vector<uint8_t>> levels;  // linear
    std::vector<unsigned> w, h, d;
};

// An 8 by 4 chain of four 4-byte levels has sizes 8x4, 4x2, 2x1 and 1x1. That is 128, 32, 8 and 4
// bytes, at offsets 0, 128, 160 and 168.
Chain swizzled_chain(unsigned format, unsigned w, unsigned h, unsigned d, unsigned levels, std::mt19937& rng)
{
    Chain c;
    const unsigned bpp = kelvin_color_format_info_map[format].bytes_per_pixel;
    for (unsigned l = 0; l < levels; l++) {
        std::vector<uint8_t> lin((size_t)w * h * d * bpp);
        fill_texels(format, lin.data(), (size_t)w * h * d, bpp, rng);
        std::vector<uint8_t> swz(lin.size());
        // Each level is swizzled by itself with its own dimensions, since the interleaving of
        // coordinate bits depends on the size. Depth takes part too, so a volume level is one
        // swizzled box and not a stack of swizzled slices.
        swizzle_box(lin.data(), w, h, d, swz.data(), w * bpp, w * h * bpp, bpp);
        c.guest.insert(c.guest.end(), swz.begin(), swz.end());
        c.levels.push_back(lin);
        c.w.push_back(w);
        c.h.push_back(h);
        c.d.push_back(d);
        // A dimension that reaches 1 stays there while the others go on halving.
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
        d = d > 1 ? d / 2 : 1;
    }
    return c;
}

TEST(TextureUpload, MipChainsReadEveryLevelFromItsOffset)
{
    std::mt19937 rng(3);
    // Y8 levels of 2 and 1 bytes a line need byte-aligned rows.
    struct Row {
        unsigned format, w, h, levels;
    } rows[] = {{0x00, 2, 8, 2}, {0x06, 8, 4, 4}, {0x05, 16, 2, 5}};
    // The 16 by 2 chain runs on after its height has reached 1: 16x2, 8x1, 4x1, 2x1, 1x1. A wrong
    // clamp would shift the offsets of the later levels.
    for (const Row& r : rows) {
        Chain c = swizzled_chain(r.format, r.w, r.h, 1, r.levels, rng);
        Texture t(texture_shape(r.format, r.w, r.h, 1, r.levels), c.guest.data());
        for (unsigned l = 0; l < r.levels; l++) {
            char what[64];
            snprintf(what, sizeof what, "format 0x%02X %ux%u level %u", r.format, r.w, r.h, l);
            std::vector<Rgba> want = meaning_of(r.format, c.levels[l].data(), c.w[l], c.h[l],
                                                c.w[l] * kelvin_color_format_info_map[r.format].bytes_per_pixel,
                                                nullptr);
            expect_texels(g_rig.read_2d(t.name(), c.w[l], c.h[l], (int)l), want, 2e-6f, what);
        }
    }
}

TEST(TextureUpload, CubeFacesFollowEachOtherAtTheirPaddedLength)
{
    std::mt19937 rng(5);
    // 8 by 8 and 4 by 4 A8R8G8B8 levels: 320 bytes a face, 384 with padding.
    const unsigned format = 0x06, n = 8, levels = 2;
    TextureShape s = texture_shape(format, n, n, 1, levels, 2, true);
    // 256 + 64 = 320 bytes are rounded up to 384, a multiple of 128. The upload has to use this
    // same length to step between faces.
    ASSERT_EQ(pgraph_get_texture_face_length(&s), 384u);
    std::vector<uint8_t> guest;
    std::vector<Chain> faces;
    for (int f = 0; f < 6; f++) {
        // The faces have different random texels, so two swapped faces fail as surely as a wrong
        // offset.
        faces.push_back(swizzled_chain(format, n, n, 1, levels, rng));
        guest.insert(guest.end(), faces.back().guest.begin(), faces.back().guest.end());
        // Face f starts at 384 * f. The 64 padding bytes hold 0xA5, so a reader that packed the
        // faces tightly would pick up filler at the second face.
        guest.resize(384 * (f + 1), 0xA5);
    }
    Texture t(s, guest.data());
    ASSERT_NE(t.b, nullptr);
    EXPECT_EQ(t.b->gl_target, (GLenum)GL_TEXTURE_CUBE_MAP);
    for (int f = 0; f < 6; f++)
        for (unsigned l = 0; l < levels; l++) {
            char what[64];
            snprintf(what, sizeof what, "face %d level %u", f, l);
            const Chain& c = faces[f];
            expect_texels(g_rig.read_cube(t.name(), c.w[l], f, (int)l),
                          meaning_of(format, c.levels[l].data(), c.w[l], c.h[l], c.w[l] * 4, nullptr), 2e-6f, what);
        }
}

TEST(TextureUpload, VolumesReadEverySliceOfEveryLevel)
{
    std::mt19937 rng(11);
    std::vector<uint8_t> palette(1024);
    for (uint8_t& b : palette) b = (uint8_t)rng();
    // Palette indices converted per slice, and S3TC in groups of slices.
    for (unsigned format : {0x0Bu, 0x0Cu}) {
        const unsigned w = 8, h = 8, d = 2, levels = 2;
        std::vector<uint8_t> guest;
        std::vector<std::vector<Rgba>> want;  // per level and slice
        if (format == 0x0C) {
            // Level sizes 8x8x2 and 4x4x1: 8 and 1 blocks.
            guest.resize((2 * 2 * 2 + 1) * 8);
            for (uint8_t& b : guest) b = (uint8_t)rng();
            const uint8_t* p = guest.data();
            // Setting the depth to 1 after the first level is its halving from 2. The plain
            // division of the block counts holds because the smallest level is still 4 texels
            // wide.
            for (unsigned l = 0, lw = w, lh = h, ld = d; l < levels; l++, lw /= 2, lh /= 2, ld = 1) {
                // The whole level is decoded at once, because its blocks are stored in groups of
                // slices. The result has the slices back to back, so slice z starts at texel z *
                // lw * lh.
                uint8_t* rgba = s3tc_decompress_3d(S3TC_DECOMPRESS_FORMAT_DXT1, p, lw, lh, ld);
                for (unsigned z = 0; z < ld; z++) {
                    std::vector<Rgba> slice((size_t)lw * lh);
                    for (size_t i = 0; i < slice.size(); i++)
                        for (int k = 0; k < 4; k++)
                            slice[i].c[k] = (float)rgba[4 * ((size_t)z * lw * lh + i) + k] / 255.0f;
                    want.push_back(slice);
                }
                free(rgba);
                // Moves past the level just decoded: 2 * 2 * 2 * 8 = 64 bytes after the first,
                // where the 4 by 4 level begins.
                p += (size_t)(lw / 4) * (lh / 4) * ld * 8;
            }
        } else {
            Chain c = swizzled_chain(format, w, h, d, levels, rng);
            guest = c.guest;
            for (unsigned l = 0; l < levels; l++)
                for (unsigned z = 0; z < c.d[l]; z++)
                    want.push_back(meaning_of(format, c.levels[l].data() + (size_t)z * c.w[l] * c.h[l], c.w[l],
                                              c.h[l], c.w[l], palette.data()));
        }
        Texture t(texture_shape(format, w, h, d, levels, 3), guest.data(), palette.data());
        ASSERT_NE(t.b, nullptr);
        EXPECT_EQ(t.b->gl_target, (GLenum)GL_TEXTURE_3D);
        // Walks `want` in the order it was filled, level by level and slice by slice. Both loops
        // must keep that order.
        size_t k = 0;
        for (unsigned l = 0, lw = w, lh = h, ld = d; l < levels; l++, lw /= 2, lh /= 2, ld = 1)
            for (unsigned z = 0; z < ld; z++) {
                char what[64];
                snprintf(what, sizeof what, "format 0x%02X level %u slice %u", format, l, z);
                expect_texels(g_rig.read_3d(t.name(), lw, lh, (int)z, (int)l), want[k++], 2e-6f, what);
            }
    }
}

TEST(TextureUpload, BorderedImagesKeepTheirStoredSizeExceptCubeFaces)
{
    std::mt19937 rng(13);
    const unsigned format = 0x06;
    // A 4 by 4 image with its border is 16 by 16 texels; a 16 by 16 one 32 by 32.
    for (unsigned n : {4u, 16u}) {
        // The stored size is twice the image but at least 16: 4 gives 16 where doubling alone
        // would give 8, and 16 gives 32.
        const unsigned stored = n * 2 < 16 ? 16 : n * 2;
        Chain c = swizzled_chain(format, stored, stored, 1, 2, rng);
        TextureShape s = texture_shape(format, n, n, 1, 2, 2, false, true);
        // For the 16 by 16 stored image, 1024 bytes and the 8 by 8 level's 256 make 1280. The
        // length has to follow the stored size, although the shape says 4.
        ASSERT_EQ(pgraph_get_texture_length(nullptr, &s), c.guest.size());
        Texture t(s, c.guest.data());
        GLint gw = 0;
        glBindTexture(GL_TEXTURE_2D, t.name());
        // Asks OpenGL for the width it allocated, since a texture made at the inner size could
        // still return plausible texels.
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &gw);
        glBindTexture(GL_TEXTURE_2D, 0);
        EXPECT_EQ((unsigned)gw, stored);
        for (unsigned l = 0; l < 2; l++)
            expect_texels(g_rig.read_2d(t.name(), c.w[l], c.h[l], (int)l),
                          meaning_of(format, c.levels[l].data(), c.w[l], c.h[l], c.w[l] * 4, nullptr), 2e-6f,
                          "bordered 2D");
    }
    // Cube faces drop the 4-texel border: texel (x, y) of a 4 by 4 face is
    // texel (x + 4, y + 4) of its 16 by 16 stored image.
    TextureShape s = texture_shape(format, 4, 4, 1, 1, 2, true, true);
    // 16 * 16 * 4 = 1024 bytes, already a multiple of 128, so the faces below are joined without
    // filler.
    ASSERT_EQ(pgraph_get_texture_face_length(&s), 1024u);
    std::vector<uint8_t> guest;
    std::vector<Chain> faces;
    for (int f = 0; f < 6; f++) {
        faces.push_back(swizzled_chain(format, 16, 16, 1, 1, rng));
        guest.insert(guest.end(), faces.back().guest.begin(), faces.back().guest.end());
    }
    Texture t(s, guest.data());
    for (int f = 0; f < 6; f++) {
        // The stored image is worked out whole, at 16 * 4 = 64 bytes a line, and the middle is
        // then cut from it. Texel (0, 0) of the face is entry 4 * 16 + 4 = 68.
        std::vector<Rgba> all = meaning_of(format, faces[f].levels[0].data(), 16, 16, 64, nullptr), want;
        for (unsigned y = 0; y < 4; y++)
            for (unsigned x = 0; x < 4; x++) want.push_back(all[(y + 4) * 16 + x + 4]);
        expect_texels(g_rig.read_cube(t.name(), 4, f, 0), want, 2e-6f, "bordered cube face");
    }
}

// Stage 1's registers over a device with two texture DMA objects.
struct StageRig : gpu::Rig {
    static constexpr hwaddr kDmaA = 0x12100, kDmaB = 0x12110;
    static constexpr unsigned kStage = 1;
    StageRig()
    {
        // The two objects start at different addresses, so the same offset read through the other
        // context lands elsewhere in memory and has to give another key.
        set_dma(kDmaA, 0, 0xFFFFFF);
        set_dma(kDmaB, 0x800000, 0x3FFFFF);
        pg().dma_a = kDmaA;
        pg().dma_b = kDmaB;
    }
    // The four stages' copies of a register are 4 bytes apart, so stage 1 is found at the stage 0
    // address plus 4.
    uint32_t& stage_reg(unsigned reg) { return gr(reg + 4 * kStage); }
    // Goes the way a bind does, from registers to shape and memory ranges and from those to the
    // key. False means the registers describe no readable texture, and the key is left untouched.
    bool key(TextureKey* k)
    {
        TextureShape s;
        TextureRanges r;
        if (!pgraph_get_texture_ranges(&pg(), kStage, &s, &r)) return false;
        *k = pgraph_gl_texture_key(&s, &r);
        return true;
    }
};

// fmt fields: colour format, log sizes, levels, dimensionality; the low bits
// 2 (DMA B), 4 (cube map) and 8 (no border).
uint32_t fmt_word(unsigned format, unsigned lw, unsigned lh, unsigned ld, unsigned levels, unsigned dim, uint32_t flags)
{
    // fmt_word(0x06, 4, 4, 0, 3, 2, 8) is 0x04430688: a 16 by 16 image of format 6 with three
    // levels in two dimensions. The fields are not masked, so a value too large for its field
    // spills into the next.
    return (ld << 28) | (lh << 24) | (lw << 20) | (levels << 16) | (format << 8) | (dim << 6) | flags;
}

TEST(TextureKey, EveryFieldThatChangesTheTexelsChangesTheKey)
{
    // Some fields matter only for some kinds of texture, so a row names the setup its register is
    // tried on.
    enum Base { kSwizzled, kVolume, kLinear, kPalette };
    // Flipped bits are XORed into the setup's value and must leave a readable texture. Format 6
    // becomes 7, the log width 4 becomes 5, and the linear pitch 128 becomes 192.
    struct Row {
        const char* what;
        Base base;
        unsigned reg;
        uint32_t flip;  // bits toggled
        bool changes;
    } rows[] = {
        {"DMA context", kSwizzled, NV_PGRAPH_TEXFMT0, 1u << 1, true},
        {"cube map", kSwizzled, NV_PGRAPH_TEXFMT0, 1u << 2, true},
        {"border source", kSwizzled, NV_PGRAPH_TEXFMT0, 1u << 3, true},
        {"dimensionality", kSwizzled, NV_PGRAPH_TEXFMT0, 1u << 6, true},
        {"colour format", kSwizzled, NV_PGRAPH_TEXFMT0, 1u << 8, true},
        {"mipmap levels", kSwizzled, NV_PGRAPH_TEXFMT0, 1u << 16, true},
        {"log width", kSwizzled, NV_PGRAPH_TEXFMT0, 1u << 20, true},
        {"log height", kSwizzled, NV_PGRAPH_TEXFMT0, 1u << 24, true},
        {"log depth of a volume", kVolume, NV_PGRAPH_TEXFMT0, 1u << 28, true},
        {"offset", kSwizzled, NV_PGRAPH_TEXOFFSET0, 0x1000, true},
        {"minimum mipmap level", kSwizzled, NV_PGRAPH_TEXCTL0_0, 1u << 18, true},
        {"maximum mipmap level", kSwizzled, NV_PGRAPH_TEXCTL0_0, 1u << 7, true},
        {"linear width", kLinear, NV_PGRAPH_TEXIMAGERECT0, 1u << 16, true},
        {"linear height", kLinear, NV_PGRAPH_TEXIMAGERECT0, 1u << 0, true},
        {"linear pitch", kLinear, NV_PGRAPH_TEXCTL1_0, 64u << 16, true},
        {"palette offset", kPalette, NV_PGRAPH_TEXPALETTE0, 0x400, true},
        {"palette length", kPalette, NV_PGRAPH_TEXPALETTE0, 1u << 2, true},
        {"palette DMA context", kPalette, NV_PGRAPH_TEXPALETTE0, 1u << 0, true},
        // Sampler state and other stages' registers leave the texels alone.
        {"filter", kSwizzled, NV_PGRAPH_TEXFILTER0, 0x01012000, false},
        {"wrap modes", kSwizzled, NV_PGRAPH_TEXADDRESS0, 0x00030303, false},
        {"border colour", kSwizzled, NV_PGRAPH_BORDERCOLOR0, 0xFF00FF00, false},
        {"colour key, alpha kill, anisotropy", kSwizzled, NV_PGRAPH_TEXCTL0_0, 0x37, false},
        {"pitch of a swizzled image", kSwizzled, NV_PGRAPH_TEXCTL1_0, 64u << 16, false},
        {"palette of a non-palettised image", kSwizzled, NV_PGRAPH_TEXPALETTE0, 0x400, false},
    };
    for (const Row& r : rows) {
        // A fresh device for each row, so one row's flip cannot reach the next.
        StageRig rig;
        // The level range is 0 to 3. Flipping bit 18 raises the minimum to 1 and flipping bit 7
        // lowers the maximum to 1. Both cut into the three levels of the swizzled setup, so both
        // have to show in the key.
        rig.stage_reg(NV_PGRAPH_TEXCTL0_0) = kPgraphTexCtl0Enable | (0u << 18) | (3u << 6);
        switch (r.base) {
        case kSwizzled: rig.stage_reg(NV_PGRAPH_TEXFMT0) = fmt_word(0x06, 4, 4, 0, 3, 2, 8); break;
        case kVolume: rig.stage_reg(NV_PGRAPH_TEXFMT0) = fmt_word(0x06, 4, 4, 1, 1, 3, 8); break;
        case kLinear:
            rig.stage_reg(NV_PGRAPH_TEXFMT0) = fmt_word(0x12, 0, 0, 0, 1, 2, 8);
            // 20 by 10 texels of 4 bytes: a line needs 80 bytes and the pitch is 128, so the width
            // can grow to 21 without passing it.
            rig.stage_reg(NV_PGRAPH_TEXIMAGERECT0) = (20u << 16) | 10;
            rig.stage_reg(NV_PGRAPH_TEXCTL1_0) = 128u << 16;
            break;
        case kPalette:
            rig.stage_reg(NV_PGRAPH_TEXFMT0) = fmt_word(0x0B, 4, 4, 0, 1, 2, 8);
            rig.stage_reg(NV_PGRAPH_TEXPALETTE0) = 0x10000;
            break;
        }
        rig.stage_reg(NV_PGRAPH_TEXOFFSET0) = 0x20000;
        TextureKey before, after;
        ASSERT_TRUE(rig.key(&before)) << r.what;
        rig.stage_reg(r.reg) ^= r.flip;
        ASSERT_TRUE(rig.key(&after)) << r.what;
        // The whole structure is compared, padding included, which works because the key's padding
        // is held at zero.
        bool differs = memcmp(&before, &after, sizeof before) != 0;
        EXPECT_EQ(differs, r.changes) << r.what;
        // The hash has to agree with the comparison: equal keys must hash alike, or a texture
        // already made would not be found.
        EXPECT_EQ(fast_hash((const uint8_t*)&before, sizeof before) != fast_hash((const uint8_t*)&after, sizeof after),
                  r.changes)
            << r.what;
    }
}

TEST(TextureKey, PaddingIsZeroWhateverTheShapeHeld)
{
    // A shape whose padding is garbage gives the same key bytes as a clean one.
    TextureShape dirty, clean = texture_shape(0x06, 16, 8, 1, 2);
    // The fields are overwritten one at a time below, which leaves 0xCD between them. A field
    // added to TextureShape has to be copied here too, or it keeps the garbage and the shapes
    // really differ.
    memset(&dirty, 0xCD, sizeof dirty);
    dirty.cubemap = clean.cubemap;
    dirty.dimensionality = clean.dimensionality;
    dirty.color_format = clean.color_format;
    dirty.levels = clean.levels;
    dirty.width = clean.width;
    dirty.height = clean.height;
    dirty.depth = clean.depth;
    dirty.border = clean.border;
    dirty.min_mipmap_level = clean.min_mipmap_level;
    dirty.max_mipmap_level = clean.max_mipmap_level;
    dirty.pitch = clean.pitch;
    // A palette range is given on purpose although format 0x06 has no palette. The key has to drop
    // it, or a stale palette register would split one texture into two.
    TextureRanges ranges = {0x1000, 2048, 0x9000, 256};
    TextureKey a = pgraph_gl_texture_key(&dirty, &ranges), b = pgraph_gl_texture_key(&clean, &ranges);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(a.palette_vram_offset, 0u) << "a palette only counts for palettised formats";
}

TEST(TextureSampler, FieldsMapToOpenGl)
{
    // The expected filter for a code from the register's field, with the flag for formats stored
    // as linear images.
    struct Min {
        unsigned code;
        bool linear;
        GLenum want;
    } mins[] = {
        {1, false, GL_NEAREST},
        {2, false, GL_LINEAR},
        {3, false, GL_NEAREST_MIPMAP_NEAREST},
        {4, false, GL_LINEAR_MIPMAP_NEAREST},
        {5, false, GL_NEAREST_MIPMAP_LINEAR},
        {6, false, GL_LINEAR_MIPMAP_LINEAR},
        {7, false, GL_LINEAR},  // convolution: the shader filters
        // Linear formats have one level: the level-less filter of each.
        {3, true, GL_NEAREST},
        {4, true, GL_LINEAR},
        {5, true, GL_NEAREST},
        {6, true, GL_LINEAR},
        {1, true, GL_NEAREST},
        // No filter, or past the map: linear.
        {0, false, GL_LINEAR},
        {8, false, GL_LINEAR},
        {63, false, GL_LINEAR},
    };
    for (const Min& m : mins) {
        // The filter code starts at bit 16 of the filter register.
        uint32_t filter = m.code << 16;
        // Reached in two ways that must agree: reducing the code for a linear format first and
        // then mapping it, and mapping code and flag in one step.
        EXPECT_EQ(pgraph_gl_texture_min_filter(pgraph_gl_texture_min_filter_code(filter, m.linear), false), m.want)
            << m.code << (m.linear ? " linear" : "");
        EXPECT_EQ(pgraph_gl_texture_min_filter(m.code, m.linear), m.want) << m.code;
    }
    // Code 1 alone gives nearest magnification; the other fifteen give linear.
    const GLenum mags[16] = {GL_LINEAR, GL_NEAREST, GL_LINEAR, GL_LINEAR, GL_LINEAR, GL_LINEAR, GL_LINEAR, GL_LINEAR,
                             GL_LINEAR, GL_LINEAR,  GL_LINEAR, GL_LINEAR, GL_LINEAR, GL_LINEAR, GL_LINEAR, GL_LINEAR};
    for (unsigned code = 0; code < 16; code++) EXPECT_EQ(pgraph_gl_texture_mag_filter(code), mags[code]) << code;
    const GLenum wraps[8] = {GL_REPEAT,        GL_REPEAT,        GL_MIRRORED_REPEAT, GL_CLAMP_TO_EDGE,
                             GL_CLAMP_TO_BORDER, GL_CLAMP_TO_EDGE, GL_REPEAT,          GL_REPEAT};
    for (unsigned code = 0; code < 8; code++) EXPECT_EQ(pgraph_gl_texture_wrap(code), wraps[code]) << code;

    // The field is 13 bits in two's complement with 8 bits of fraction. 0x080 is 128/256 = 0.5,
    // and 0x1F00 is 7936 - 8192 = -256, so -1.0. The range runs from -16 to 4095/256.
    struct Bias {
        uint32_t field;
        float want;
    } biases[] = {{0, 0.0f}, {0x100, 1.0f}, {0x080, 0.5f}, {0xFFF, 4095 / 256.0f},
                  {0x1000, -16.0f}, {0x1F00, -1.0f}, {0x1FFF, -1 / 256.0f}};
    for (const Bias& b : biases) {
        EXPECT_EQ(pgraph_gl_texture_lod_bias(b.field), b.want) << std::hex << b.field;
        // Bits above the field are other fields.
        EXPECT_EQ(pgraph_gl_texture_lod_bias(b.field | 0xFFFFE000u), b.want) << std::hex << b.field;
    }

    float rgba[4];
    // The register holds alpha in the top byte, then red, green and blue, while OpenGL takes red
    // first. 0x80FF3300 therefore puts 0x80 last.
    pgraph_gl_texture_border_color(0x80FF3300, rgba);
    EXPECT_FLOAT_EQ(rgba[0], 1.0f);
    EXPECT_FLOAT_EQ(rgba[1], 0x33 / 255.0f);
    EXPECT_FLOAT_EQ(rgba[2], 0.0f);
    EXPECT_FLOAT_EQ(rgba[3], 0x80 / 255.0f);
}

// Reads the texture bound on the active unit, so the caller has to have selected the right unit
// first.
GLint tex_param(GLenum target, GLenum pname)
{
    GLint v = 0;
    glGetTexParameteriv(target, pname, &v);
    return v;
}

// Stage 2's unit, a swizzled 4 by 4 A8R8G8B8 texture bound on it as the
// binder leaves it.
struct SamplerFixture {
    // Holds a texture block of its own, so each test starts with no remembered sampler values.
    PGRAPHGLTextureState t;
    TextureBinding* b;
    const BasicColorFormatInfo* f;
    static constexpr unsigned kStage = 2;
    explicit SamplerFixture(unsigned format = 0x06, unsigned pitch = 0)
    {
        pgraph_gl_textures_init(&t);
        // Zeros are enough, because these tests read parameters back and not texels. The 256 bytes
        // cover the 64 of a 4 by 4 image and leave room for a padded pitch.
        static uint8_t data[4 * 4 * 4 * 4];
        TextureShape s = texture_shape(format, 4, 4, 1, 1, 2, false, false, pitch);
        // Creating a texture binds it on the active unit, so the stage's unit is selected
        // beforehand.
        glActiveTexture(GL_TEXTURE0 + kStage);
        b = generate_texture(&t, &s, data, nullptr);
        bind_guest_texture(&t, kStage, b->gl_target, b->gl_texture);
        f = &kelvin_color_format_info_map[format];
    }
    ~SamplerFixture()
    {
        glDeleteTextures(1, &b->gl_texture);
        free(b);
        // Goes back to unit 0, which code in other tests may take for granted.
        glActiveTexture(GL_TEXTURE0);
    }
    void apply(uint32_t filter, uint32_t address, uint32_t border, bool bordered = false, uint32_t aniso = 1)
    {
        apply_texture_parameters(&t, kStage, b, f, 2, filter, address, bordered, border, aniso);
        // Selects the stage's unit again so that tex_param and direct OpenGL calls in the tests
        // reach this texture.
        glActiveTexture(GL_TEXTURE0 + kStage);
    }
};

TEST(TextureSampler, OnlyChangedValuesReachTheTexture)
{
    SamplerFixture fx;
    // Nearest mipmap nearest, linear magnification, bias -0.5, wrap mirror and clamp.
    const uint32_t filter = (3u << 16) | (2u << 24) | 0x1F80, address = 0x0302;
    // The low address byte is the s wrap and the next one the t wrap: 2 is mirror and 3 is clamp.
    // The bias field 0x1F80 is 8064 - 8192 = -128, and -128/256 = -0.5.
    fx.apply(filter, address, 0);
    EXPECT_EQ(tex_param(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER), GL_NEAREST_MIPMAP_NEAREST);
    EXPECT_EQ(tex_param(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER), GL_LINEAR);
    EXPECT_EQ(tex_param(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S), GL_MIRRORED_REPEAT);
    EXPECT_EQ(tex_param(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T), GL_CLAMP_TO_EDGE);
    GLfloat bias = 0;
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_LOD_BIAS, &bias);
    EXPECT_EQ(bias, -0.5f);

    // What is unchanged is not sent again: values set behind the binding stay.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    fx.apply(filter, address, 0);
    EXPECT_EQ(tex_param(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER), GL_LINEAR);
    EXPECT_EQ(tex_param(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S), GL_REPEAT);
    // A changed field is.
    fx.apply(filter, address ^ 0x0001, 0);
    // Flipping bit 0 turns the s code from 2 into 3. The register as a whole changed, but the t
    // field in it did not.
    EXPECT_EQ(tex_param(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
    fx.apply((4u << 16) | (2u << 24) | 0x1F80, address, 0);
    EXPECT_EQ(tex_param(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_NEAREST);
    // Going back to code 2 is a change against the 3 applied last, so the mirror mode has to be
    // sent again.
    EXPECT_EQ(tex_param(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S), GL_MIRRORED_REPEAT);
}

TEST(TextureSampler, BorderColourOnlyWhereABorderWrapSamplesIt)
{
    SamplerFixture fx;
    auto border = [] {
        GLfloat c[4] = {};
        glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, c);
        return std::vector<float>(c, c + 4);
    };
    // Zeros are OpenGL's default border colour, so reading them back means that none was sent.
    const std::vector<float> none = {0, 0, 0, 0}, red = {1, 0, 0, 1};
    fx.apply(0, 0x0101, 0xFFFF0000);  // wrap only
    EXPECT_EQ(border(), none);
    // Code 4 in either direction is enough for the colour to matter; here s still repeats.
    fx.apply(0, 0x0401, 0xFFFF0000);  // border in t
    EXPECT_EQ(border(), red);
    // The colour alone changed: the texture follows.
    fx.apply(0, 0x0401, 0x8000FF00);
    std::vector<float> got = border();
    EXPECT_FLOAT_EQ(got[1], 1.0f);
    EXPECT_NEAR(got[3], 0x80 / 255.0f, 1e-6);
    EXPECT_EQ(got[0], 0.0f);
    // A bordered image samples its own border texels.
    fx.apply(0, 0x0404, 0xFF0000FF, true);
    // The alpha is still 0x80 from the colour before. Had the new colour been sent, it would read
    // 1.0.
    EXPECT_NEAR(border()[3], 0x80 / 255.0f, 1e-6);
}

TEST(TextureSampler, LinearImagesSampleWithoutMipmapsWhateverTheFilter)
{
    // A linear texture has one level: a mipmapped filter would leave it
    // incomplete, and sampling it would give black.
    std::vector<uint8_t> data(4 * 20, 0);
    // Bytes run blue, green, red, alpha, so offset 2 is red. Each line is 16 bytes of texels and 4
    // of padding.
    for (size_t i = 0; i < data.size(); i += 4) data[i + 2] = 0xFF;  // red
    TextureShape s = texture_shape(0x12, 4, 4, 1, 1, 2, false, false, 20);
    PGRAPHGLTextureState t;
    pgraph_gl_textures_init(&t);
    glActiveTexture(GL_TEXTURE0);
    TextureBinding* b = generate_texture(&t, &s, data.data(), nullptr);
    bind_guest_texture(&t, 0, b->gl_target, b->gl_texture);
    // Starts at -1 so that a query which wrote nothing cannot pass for the expected 0.
    GLint rl = -1;
    // The unpack row length belongs to the context, not to the texture. Left set, it would skew
    // the lines of the next upload, whatever its format.
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rl);
    EXPECT_EQ(rl, 0) << "row length is reset after a linear upload";
    for (unsigned code : {3u, 4u, 5u, 6u}) {
        apply_texture_parameters(&t, 0, b, &kelvin_color_format_info_map[0x12], 2, code << 16, 0x0101, false, 0, 1);
        std::vector<float> px = g_rig.read_2d(b->gl_texture, 4, 4, 0);
        EXPECT_EQ(px[0], 1.0f) << "filter " << code;
        // Texel 15 is the last corner, on the fourth line, so the upload's pitch is checked along
        // with the filter.
        EXPECT_EQ(px[4 * 15 + 0], 1.0f) << "filter " << code;
    }
    glDeleteTextures(1, &b->gl_texture);
    free(b);
}

TEST(TextureUnits, TheShadowSkipsRedundantSelectsAndBinds)
{
    PGRAPHGLTextureState t;
    pgraph_gl_textures_init(&t);
    GLuint tex[2];
    glGenTextures(2, tex);
    // A reference, so the counters read below are live.
    const TextureStateStats& st = t.texture_state_stats;
    bind_guest_texture(&t, 1, GL_TEXTURE_2D, tex[0]);
    bind_guest_texture(&t, 1, GL_TEXTURE_2D, tex[0]);
    EXPECT_EQ(st.bind_calls, 1u);
    EXPECT_EQ(st.bind_skips, 1u);
    // The first bind selected unit 1. The repeated one is dropped before it selects anything.
    EXPECT_EQ(st.active_calls, 1u);
    // Another target of the same unit is its own entry; the unit stays selected.
    bind_guest_texture(&t, 1, GL_TEXTURE_CUBE_MAP, 0);
    // Binding 0 counts as a real call, so after initialisation the shadow treats a unit's contents
    // as unknown and not as empty.
    EXPECT_EQ(st.bind_calls, 2u);
    EXPECT_EQ(st.active_calls, 1u);
    bind_guest_texture(&t, 3, GL_TEXTURE_2D, tex[1]);
    EXPECT_EQ(st.active_calls, 2u);
    GLint bound = 0, active = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(active, GL_TEXTURE3);
    EXPECT_EQ((GLuint)bound, tex[1]);
    // Someone bound behind the shadow: after the invalidation the bind is made again.
    glActiveTexture(GL_TEXTURE1);
    // The unit now holds tex[1] while the shadow still has tex[0] for it. Without the invalidation
    // the next bind would look redundant and be skipped.
    glBindTexture(GL_TEXTURE_2D, tex[1]);
    pgraph_gl_textures_invalidate(&t);
    bind_guest_texture(&t, 1, GL_TEXTURE_2D, tex[0]);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ((GLuint)bound, tex[0]);
    EXPECT_EQ(st.invalidations, 1u);
    glDeleteTextures(2, tex);
}

// A device whose guest RAM is the tracked region, over write-watched memory
// of the test's own, with the binder's texture block; the four stages read
// through DMA context A over all of it.
struct BindRig : gpu::Rig {
    static constexpr hwaddr kDmaA = 0x12100;
    // 4 MB. Offsets used in the tests must stay below 0x400000, and the DMA object's limit is set
    // from the same constant.
    static constexpr size_t kRam = 4u << 20;
    uint8_t* ram;
    // A renderer state with no surfaces, for the binder's surface lookups.
    PGRAPHGLState* r = (PGRAPHGLState*)calloc(1, sizeof(PGRAPHGLState));
    // A reference into the block above, so it has to be declared after r: members are initialised
    // in order of declaration.
    PGRAPHGLTextureState& t = r->textures;
    BindRig()
    {
        pg().gl_renderer_state = r;
        // Write watching lets Windows report which pages were written, so a test can change guest
        // memory by plain stores, as a guest would. The pages start out zeroed.
        ram = (uint8_t*)VirtualAlloc(nullptr, kRam, MEM_RESERVE | MEM_COMMIT | MEM_WRITE_WATCH, PAGE_READWRITE);
        EXPECT_NE(ram, nullptr);
        // This region is shared by the whole process, so the destructor has to empty it again
        // before the memory goes.
        MemoryRegion* tracked = nv2a_vram_region();
        tracked->ptr = ram;
        tracked->size = kRam;
        d->vram = tracked;
        d->vram_ptr = ram;
        // The limit is the last valid offset, not the size, hence the - 1.
        set_dma(kDmaA, 0, kRam - 1);
        pg().dma_a = pg().dma_b = kDmaA;
        pgraph_gl_textures_init(&t);
        frame();
    }
    ~BindRig()
    {
        // Order matters: the texture block lives inside r and refers to the tracked memory, so it
        // is finalised before either is released.
        pgraph_gl_textures_finalize(&t);
        MemoryRegion* tracked = nv2a_vram_region();
        tracked->ptr = nullptr;
        tracked->size = 0;
        // MEM_RELEASE requires a size of 0 and gives back the whole reservation.
        VirtualFree(ram, 0, MEM_RELEASE);
        // Cleared before the free so that the base class's teardown does not see a dangling
        // renderer.
        pg().gl_renderer_state = nullptr;
        free(r);
    }
    uint32_t& sr(unsigned reg, unsigned stage) { return gr(reg + 4 * stage); }
    // A swizzled A8R8G8B8 n by n image (or palette indices) at `offset`,
    // nearest filtering; the registers as the texture methods leave them.
    void stage(unsigned i, hwaddr offset, unsigned format = 0x06, unsigned log_size = 2, hwaddr palette = 0)
    {
        // The maximum level field is all ones, so it does not limit the levels; the format word's
        // single level decides.
        sr(NV_PGRAPH_TEXCTL0_0, i) = kPgraphTexCtl0Enable | (0xFFFu << 6);
        sr(NV_PGRAPH_TEXFMT0, i) = fmt_word(format, log_size, log_size, 0, 1, 2, 8);
        sr(NV_PGRAPH_TEXOFFSET0, i) = (uint32_t)offset;
        sr(NV_PGRAPH_TEXPALETTE0, i) = (uint32_t)palette;
        sr(NV_PGRAPH_TEXFILTER0, i) = (1u << 16) | (1u << 24);
        sr(NV_PGRAPH_TEXADDRESS0, i) = 0x030303;
        // Register writes here bypass the methods that would mark the stage, and the binder needs
        // the mark to look at format, offset and palette again.
        pg().texture_dirty[i] = true;
    }
    // What the fetcher does between passes: a new kick epoch, so written
    // pages are looked at again.
    void frame() { g_nv2a_kick_epoch.fetch_add(1); }
    void bind() { pgraph_gl_textures_bind(d, &t); }
    GLuint name(unsigned i) const { return t.texture_binding[i] ? t.texture_binding[i]->gl_texture : 0; }
    GLuint unit_2d(unsigned i)
    {
        // Asks OpenGL and not the shadow, so a shadow that is wrong cannot vouch for itself. The
        // active unit is put back, because the shadow does not know about this switch.
        GLint active = 0, bound = 0;
        glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
        glActiveTexture(GL_TEXTURE0 + i);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        glActiveTexture((GLenum)active);
        return (GLuint)bound;
    }
    // A running count for the process, so tests compare differences and not absolute values.
    static int uploads() { return g_nv2a_stats.frame_working.counters[NV2A_PROF_TEX_UPLOAD]; }
};

void fill_words(uint8_t* p, size_t words, uint32_t v)
{
    // 16 words fill a 4 by 4 image of 4-byte texels, and 256 words fill a palette.
    for (size_t i = 0; i < words; i++) memcpy(p + 4 * i, &v, 4);
}

TEST(TextureCache, RewrittenPagesKeepTheirTextureUnlessTheBytesChanged)
{
    BindRig r;
    // The images are 0x40000 bytes apart and so on different pages; writing one leaves the other's
    // pages unwritten.
    const hwaddr a = 0x100000, b = 0x140000;
    fill_words(r.ram + a, 16, 0xFF112233);
    fill_words(r.ram + b, 16, 0xFF445566);
    r.stage(0, a);
    r.stage(1, b);
    r.bind();
    const GLuint name_a = r.name(0), name_b = r.name(1);
    ASSERT_NE(name_a, 0u);
    ASSERT_NE(name_b, 0u);
    EXPECT_NE(name_a, name_b);
    EXPECT_EQ(r.unit_2d(0), name_a);
    EXPECT_EQ(r.unit_2d(1), name_b);

    // Steady frames (after the one that rebinds what a new texture's
    // creation made the shadow forget): nothing uploaded, nothing rebound.
    r.frame();
    r.bind();
    // The baselines are taken after the second bind, once the rebinding caused by the new textures
    // is over.
    int uploads = BindRig::uploads();
    uint64_t binds = r.t.texture_state_stats.bind_calls;
    for (int i = 0; i < 3; i++) {
        r.frame();
        r.bind();
    }
    EXPECT_EQ(BindRig::uploads(), uploads);
    EXPECT_EQ(r.t.texture_state_stats.bind_calls, binds);

    // The same bytes written again: the pages are dirty, the content is not.
    fill_words(r.ram + a, 16, 0xFF112233);
    r.frame();
    r.bind();
    // A written page only prompts a look at the content. Equal bytes have to lead back to the same
    // texture without an upload.
    EXPECT_EQ(r.name(0), name_a);
    EXPECT_EQ(BindRig::uploads(), uploads);

    // One texel of b changed: b alone is uploaded again, with the new texel.
    fill_words(r.ram + b + 4 * 5, 1, 0xFF0000FF);
    r.frame();
    r.bind();
    EXPECT_EQ(r.name(0), name_a);
    // Changed content gives a different texture, not new texels in the old one, so the name has to
    // change and unit 1 has to follow it.
    EXPECT_NE(r.name(1), name_b);
    EXPECT_EQ(r.unit_2d(1), r.name(1));
    EXPECT_EQ(BindRig::uploads(), uploads + 1);
    std::vector<float> texels = g_rig.read_2d(r.name(1), 4, 4, 0);
    uint32_t x = 0, y = 0;
    // Texel 5 of the swizzled layout is (3, 0).
    x = 3;
    // Swizzling interleaves coordinate bits, with x taking bits 0 and 2. 5 is binary 101, so x is
    // 3 and y is 0. Entry 4 * 3 + 2 = 14 is that texel's blue, which was 0x66/255 before the
    // write.
    EXPECT_EQ(texels[4 * (y * 4 + x) + 2], 1.0f);
    EXPECT_EQ(texels[4 * (y * 4 + x) + 0], 0.0f);
}

TEST(TextureCache, ADisabledStageKeepsItsBindingForWhenItIsEnabledAgain)
{
    BindRig r;
    fill_words(r.ram + 0x200000, 16, 0xFF808080);
    r.stage(2, 0x200000);
    r.bind();
    const GLuint name = r.name(2);
    ASSERT_NE(name, 0u);
    int uploads = BindRig::uploads();

    r.sr(NV_PGRAPH_TEXCTL0_0, 2) &= ~kPgraphTexCtl0Enable;
    // Without the mark the binder may treat the stage as unchanged and not see that it was
    // disabled.
    r.pg().texture_dirty[2] = true;
    r.bind();
    EXPECT_EQ(r.unit_2d(2), 0u) << "the unit samples nothing";
    EXPECT_EQ(r.name(2), name) << "the binding stays";

    r.sr(NV_PGRAPH_TEXCTL0_0, 2) |= kPgraphTexCtl0Enable;
    r.pg().texture_dirty[2] = true;
    r.bind();
    EXPECT_EQ(r.name(2), name);
    EXPECT_EQ(r.unit_2d(2), name);
    // Enabling the stage again costs a bind but no upload, because the kept binding still
    // describes the same texture.
    EXPECT_EQ(BindRig::uploads(), uploads);
}

TEST(TextureCache, APaletteChangeGivesANewTextureOverTheSameIndices)
{
    BindRig r;
    const hwaddr image = 0x300000, palette = 0x310000;
    // 16 one-byte indices, so the whole image depends on a single palette entry.
    memset(r.ram + image, 7, 16);  // every texel is index 7
    fill_words(r.ram + palette, 256, 0xFF00FF00);
    r.stage(3, image, kTexFormatI8A8R8G8B8, 2, palette);
    r.bind();
    const GLuint first = r.name(3);
    EXPECT_EQ(g_rig.read_2d(first, 4, 4, 0)[1], 1.0f);  // green

    // Changes entry 7 alone, 28 bytes into the palette. The index bytes stay as they were, so the
    // palette's content has to count towards finding the texture.
    fill_words(r.ram + palette + 4 * 7, 1, 0xFFFF0000);
    r.frame();
    r.bind();
    ASSERT_NE(r.name(3), first);
    std::vector<float> texels = g_rig.read_2d(r.name(3), 4, 4, 0);
    EXPECT_EQ(texels[0], 1.0f);  // red
    EXPECT_EQ(texels[1], 0.0f);
}

TEST(TextureCache, ChangedSamplerStateAloneReachesTheBoundTexture)
{
    BindRig r;
    fill_words(r.ram + 0x100000, 16, 0xFF000000);
    r.stage(0, 0x100000);
    r.bind();
    // The border colour and wrap methods leave the stage clean: the quick
    // path still applies them.
    r.sr(NV_PGRAPH_TEXADDRESS0, 0) = 0x040404;
    // Opaque blue, with code 4 for both wraps so that the border colour is used. The stage is
    // deliberately not marked dirty.
    r.sr(NV_PGRAPH_BORDERCOLOR0, 0) = 0xFF0000FF;
    r.frame();
    r.bind();
    // tex_param and the query below read the active unit, and the bind may have left another one
    // selected.
    glActiveTexture(GL_TEXTURE0);
    GLfloat c[4] = {};
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, c);
    EXPECT_EQ(c[2], 1.0f);
    EXPECT_EQ(tex_param(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S), GL_CLAMP_TO_BORDER);
    // The wrap codes stay as they are this time, so the colour has to be noticed by itself.
    r.sr(NV_PGRAPH_BORDERCOLOR0, 0) = 0xFFFF0000;
    r.frame();
    r.bind();
    glGetTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, c);
    EXPECT_EQ(c[0], 1.0f);
    EXPECT_EQ(c[2], 0.0f);
}

TEST(TextureCache, UnreadableStagesAreLeftUnbound)
{
    BindRig r;
    fill_words(r.ram + 0x100000, 16, 0xFF000000);
    r.stage(0, 0x100000);
    r.bind();
    const GLuint name = r.name(0);
    struct Row {
        const char* what;
        unsigned reg;
        uint32_t value;
    } rows[] = {
        {"a format without support", NV_PGRAPH_TEXFMT0, fmt_word(0x08, 2, 2, 0, 1, 2, 8)},
        {"a format past the table", NV_PGRAPH_TEXFMT0, fmt_word(0x70, 2, 2, 0, 1, 2, 8)},
        {"an image past guest RAM", NV_PGRAPH_TEXOFFSET0, (uint32_t)(BindRig::kRam - 32)},
    };
    // The out-of-range row places a 64-byte image 32 bytes before the end of memory, so its first
    // half would be readable and its second half not.
    for (const Row& row : rows) {
        // Each row starts again from the good texture. Getting the same name back shows that the
        // row before did not cost the cache its entry.
        r.stage(0, 0x100000);
        r.bind();
        EXPECT_EQ(r.unit_2d(0), name) << row.what;
        r.sr(row.reg, 0) = row.value;
        r.pg().texture_dirty[0] = true;
        r.bind();
        // The unit must hold nothing, since leaving the good texture there would let the draw
        // sample a stale image.
        EXPECT_EQ(r.unit_2d(0), 0u) << row.what;
    }
}

TEST(TextureCache, TheShadowMatchesOpenGlOverManyDraws)
{
    BindRig r;
    r.t.verify_texture_state = true;  // a difference would end the process
    // Four images with different texels at separate addresses, so the stages hold four different
    // textures and a bind on the wrong unit is a real difference.
    for (unsigned i = 0; i < 4; i++) {
        fill_words(r.ram + 0x100000 + 0x10000 * i, 16, 0xFF000000 | i);
        r.stage(i, 0x100000 + 0x10000 * i);
    }
    for (int draw = 0; draw < 600; draw++) {
        // Stages change now and then; units are touched behind the shadow
        // only with an invalidation.
        if (draw % 50 == 0) {
            // 12 toggles in 600 draws go round the stages in turn, three for each. A stage goes
            // from enabled to disabled, back, and ends disabled.
            unsigned i = (unsigned)(draw / 50) % 4;
            r.sr(NV_PGRAPH_TEXCTL0_0, i) ^= kPgraphTexCtl0Enable;
            r.pg().texture_dirty[i] = true;
        }
        if (draw % 77 == 0) {
            // Happens at draws 0, 77, 154 and so on up to 539. 77 leaves 1 when divided by 4, so
            // the touched unit moves on by one each time and all four get their turn.
            glActiveTexture(GL_TEXTURE0 + (unsigned)draw % 4);
            glBindTexture(GL_TEXTURE_2D, 0);
            pgraph_gl_textures_invalidate(&r.t);
        }
        // Most of these binds find nothing to do. That is the path on which a wrong shadow would
        // go unnoticed without the verification.
        r.bind();
    }
    // Verification does not have to run on each draw, so the test asks for no more than proof that
    // it ran repeatedly.
    EXPECT_GE(r.t.texture_state_stats.checks, 2u);
}

}  // namespace
