// Texture format helpers: the swizzled layout against a bit-by-bit
// reference, S3TC blocks worked out by hand, shapes, lengths and ranges from
// the stage registers, and the format conversions at their extremes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "gpu_fixture.h"
#include "log_capture.h"
#include "texture_shape.h"
#include "nv2a/pgraph/s3tc.h"
#include "nv2a/pgraph/swizzle.h"
#include "nv2a/pgraph/texture.h"

namespace {

// Each mask marks the index bits one axis owns. Bits are dealt out from the lowest up, x before y
// before z, and an axis drops out once its size is covered. For 8x2, x takes bit 0, y takes bit 1,
// then x alone takes bits 2 and 3, giving 0b1101 and 0b0010. An axis of size 1 owns no bits, so
// its mask is zero.
TEST(Swizzle, Masks)
{
    struct Row {
        unsigned w, h, d;
        uint32_t x, y, z;
    } rows[] = {
        {4, 4, 1, 0b0101, 0b1010, 0},
        {4, 2, 1, 0b101, 0b010, 0},
        {8, 2, 1, 0b1101, 0b0010, 0},
        {1, 4, 1, 0, 0b11, 0},
        {1, 1, 1, 0, 0, 0},
        {4, 4, 4, 0b001001, 0b010010, 0b100100},
        {2, 1, 8, 0b01, 0, 0b1110},
    };
    for (const Row& r : rows) {
        uint32_t x, y, z;
        generate_swizzle_masks(r.w, r.h, r.d, &x, &y, &z);
        EXPECT_EQ(x, r.x) << r.w << "x" << r.h << "x" << r.d;
        EXPECT_EQ(y, r.y) << r.w << "x" << r.h << "x" << r.d;
        EXPECT_EQ(z, r.z) << r.w << "x" << r.h << "x" << r.d;
    }
}

// The swizzled index bit by bit: at each power of two, x, y and z in turn
// give their next bit while they still have bits below their size.
std::vector<uint32_t> reference_bits(unsigned w, unsigned h, unsigned d, int axis, unsigned n)
{
    // One entry per coordinate along the chosen axis, holding only that axis's bits of the index.
    // The three axes use disjoint bits, so a texel's index is the OR of one entry from each table.
    std::vector<uint32_t> out(n);
    const unsigned size[3] = {w, h, d};
    for (unsigned v = 0; v < n; v++) {
        uint32_t index = 0;
        unsigned out_bit = 0;
        // The loop goes on while at least one axis has a bit left. A size that is not a power of
        // two gets enough bits for its last coordinate: 3 is above 1 and 2, so it takes two bits,
        // as 4 does.
        for (unsigned b = 0; (1u << b) < w || (1u << b) < h || (1u << b) < d; b++)
            for (int a = 0; a < 3; a++)
                if ((1u << b) < size[a]) {
                    // The output position moves on for each axis that still has a bit, not just
                    // the requested one. For x = 3 in a 4x2 image, x sets bit 0, y uses up bit 1,
                    // and x sets bit 2, so the entry is 0b101.
                    if (a == axis && ((v >> b) & 1)) index |= 1u << out_bit;
                    out_bit++;
                }
        out[v] = index;
    }
    return out;
}

// Random padded linear data is placed texel by texel through the reference tables and must match
// swizzle_box byte for byte. The result then goes back through unswizzle_box and must reproduce
// the lines it came from.
void check_round_trip(unsigned w, unsigned h, unsigned d, unsigned bpp, std::mt19937& rng)
{
    // The trace names the size in any failure below. An ASSERT here leaves only this helper, so
    // the caller goes on to its next size.
    SCOPED_TRACE(::testing::Message() << w << "x" << h << "x" << d << ", " << bpp << " bytes");
    std::vector<uint32_t> rx = reference_bits(w, h, d, 0, w), ry = reference_bits(w, h, d, 1, h),
                          rz = reference_bits(w, h, d, 2, d);
    // Entries grow with the coordinate, so the far corner has the highest index. Sizes that are
    // not powers of two leave holes: a 3x3 image ends at index 4 | 8 = 12 and needs 13 texels,
    // although it has nine.
    const size_t swizzled_texels = (size_t)(rx[w - 1] | ry[h - 1] | rz[d - 1]) + 1;
    // Lines and slices padded, so that pitches other than the packed ones count.
    const unsigned row_pitch = w * bpp + 3, slice_pitch = row_pitch * h + 5;
    std::vector<uint8_t> linear((size_t)slice_pitch * d);
    for (uint8_t& b : linear) b = (uint8_t)rng();

    // Both buffers start with the same filler, so comparing them whole also proves that
    // swizzle_box leaves the holes between texels alone.
    std::vector<uint8_t> want(swizzled_texels * bpp, 0xEE), got(want.size(), 0xEE);
    for (unsigned z = 0; z < d; z++)
        for (unsigned y = 0; y < h; y++)
            for (unsigned x = 0; x < w; x++)
                memcpy(&want[(size_t)(rx[x] | ry[y] | rz[z]) * bpp],
                       &linear[(size_t)z * slice_pitch + (size_t)y * row_pitch + (size_t)x * bpp], bpp);
    swizzle_box(linear.data(), w, h, d, got.data(), row_pitch, slice_pitch, bpp);
    ASSERT_EQ(got, want);

    std::vector<uint8_t> back(linear.size(), 0xEE);
    unswizzle_box(got.data(), w, h, d, back.data(), row_pitch, slice_pitch, bpp);
    for (unsigned z = 0; z < d; z++)
        for (unsigned y = 0; y < h; y++) {
            // Only the texels of a line are compared, because the padding in the source is random
            // and is not meant to be copied. The first byte after each line must still hold the
            // filler, which catches a copy that runs over the width.
            size_t line = (size_t)z * slice_pitch + (size_t)y * row_pitch;
            ASSERT_EQ(memcmp(&back[line], &linear[line], (size_t)w * bpp), 0) << "line " << y << " slice " << z;
            ASSERT_EQ(back[line + (size_t)w * bpp], 0xEE) << "padding written, line " << y << " slice " << z;
        }
}

TEST(Swizzle, RoundTripAgainstReference)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (unsigned bpp : {1u, 2u, 3u, 4u, 8u}) {
        // Every size up to 256 is tried along each axis, both with the other axes at 1 and with
        // small odd or uneven neighbours. This covers the sizes around powers of two, where the
        // number of index bits changes.
        for (unsigned n = 1; n <= 256; n++) {
            check_round_trip(n, 1, 1, bpp, rng);
            check_round_trip(n, 5, 1, bpp, rng);
            check_round_trip(1, n, 1, bpp, rng);
            check_round_trip(3, n, 1, bpp, rng);
            check_round_trip(1, 1, n, bpp, rng);
            check_round_trip(2, 3, n, bpp, rng);
        }
        for (unsigned w : {7u, 16u, 33u, 256u})
            for (unsigned h : {1u, 16u, 100u, 256u}) check_round_trip(w, h, 1, bpp, rng);
        for (unsigned n : {4u, 5u, 17u}) check_round_trip(n, n, n, bpp, rng);
        check_round_trip(64, 2, 33, bpp, rng);
    }
}

// One DXT1 colour block: endpoints and sixteen two-bit indices, row by row.
std::vector<uint8_t> dxt1_block(uint16_t c0, uint16_t c1, uint32_t indices)
{
    // Words are written low byte first whatever the host's byte order: first endpoint, second
    // endpoint, then the indices.
    return {(uint8_t)c0, (uint8_t)(c0 >> 8), (uint8_t)c1,           (uint8_t)(c1 >> 8),
            (uint8_t)indices, (uint8_t)(indices >> 8), (uint8_t)(indices >> 16), (uint8_t)(indices >> 24)};
}

// Indices per row: 0 1 2 3 / 3 2 1 0 / 0 0 0 0 / 1 1 1 3.
constexpr uint32_t kIndexPattern = 0xD5001BE4;
// The pattern constant unpacked, with the lowest two bits belonging to texel 0. Its first byte
// 0xE4 is 11 10 01 00 in binary, which reads 0, 1, 2, 3 from the low end. The two constants must
// change together.
constexpr int kPatternIndex[16] = {0, 1, 2, 3, 3, 2, 1, 0, 0, 0, 0, 0, 1, 1, 1, 3};

// 0x8400 is red 16 of 31 and green 32 of 63: 131 and 129 in eight bits,
// where bit replication would give 132 and 130.
constexpr uint16_t kMid = 0x8400, kBlue = 0x001F;

struct Rgba {
    int r, g, b, a;
};

// Checks sixteen decoded RGBA texels against a palette looked up through the indices. When an
// alpha list is given, it replaces the palette's alpha, since DXT3 and DXT5 store alpha apart from
// colour.
void expect_block(const uint8_t* texels, const Rgba palette[4], const int* index, const int* alpha = nullptr)
{
    for (int i = 0; i < 16; i++) {
        const Rgba& c = palette[index[i]];
        const uint8_t* t = texels + 4 * i;
        EXPECT_EQ(t[0], c.r) << "texel " << i;
        EXPECT_EQ(t[1], c.g) << "texel " << i;
        EXPECT_EQ(t[2], c.b) << "texel " << i;
        EXPECT_EQ(t[3], alpha ? alpha[i] : c.a) << "texel " << i;
    }
}

TEST(S3tc, Dxt1FourAndThreeColourBlocks)
{
    // Thirds truncate: 131 / 3 is 43, 262 / 3 is 87.
    const Rgba four[4] = {{131, 129, 0, 255}, {0, 0, 255, 255}, {87, 86, 85, 255}, {43, 43, 170, 255}};
    // With c0 not above c1 the third colour is the truncated half, (131 + 0) / 2 = 65, and index 3
    // is transparent black. Equal endpoints also take this mode, which is why the last palette
    // ends in zero alpha instead of a repeated colour.
    const Rgba three[4] = {{0, 0, 255, 255}, {131, 129, 0, 255}, {65, 64, 127, 255}, {0, 0, 0, 0}};
    const Rgba same[4] = {{131, 129, 0, 255}, {131, 129, 0, 255}, {131, 129, 0, 255}, {0, 0, 0, 0}};
    struct Row {
        uint16_t c0, c1;
        const Rgba* palette;
    } rows[] = {{kMid, kBlue, four}, {kBlue, kMid, three}, {kMid, kMid, same}};
    for (const Row& r : rows) {
        std::vector<uint8_t> block = dxt1_block(r.c0, r.c1, kIndexPattern);
        // The decoder hands back a buffer of four bytes per texel that the caller must release
        // with free.
        uint8_t* out = s3tc_decompress_2d(S3TC_DECOMPRESS_FORMAT_DXT1, block.data(), 4, 4);
        expect_block(out, r.palette, kPatternIndex);
        free(out);
    }
}

TEST(S3tc, Dxt3AndDxt5Alpha)
{
    // Their colour blocks always have four colours, also with c0 <= c1.
    const Rgba colours[4] = {{0, 0, 255, 255}, {131, 129, 0, 255}, {43, 43, 170, 255}, {87, 86, 85, 255}};
    // Blue comes first, so the first endpoint is the smaller one. In DXT1 this would select three
    // colours and a transparent index 3; here index 3 must be the opaque two-thirds mix.
    std::vector<uint8_t> colour = dxt1_block(kBlue, kMid, kIndexPattern);

    std::vector<uint8_t> dxt3 = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};  // texel i: alpha nibble i
    dxt3.insert(dxt3.end(), colour.begin(), colour.end());
    int alpha3[16];
    // Four-bit alpha widens by 17, so that 0 stays 0 and 15 becomes 255.
    for (int i = 0; i < 16; i++) alpha3[i] = 17 * i;
    uint8_t* out = s3tc_decompress_2d(S3TC_DECOMPRESS_FORMAT_DXT3, dxt3.data(), 4, 4);
    expect_block(out, colours, kPatternIndex, alpha3);
    free(out);

    // Texel i takes alpha index i & 7.
    const uint8_t indices[6] = {0x88, 0xC6, 0xFA, 0x88, 0xC6, 0xFA};
    // The order of the two alpha ends picks the mode. With 200 and 10, index 2 is (6 * 200 + 10) /
    // 7 = 172, truncated. With 10 and 200, index 2 is (4 * 10 + 200) / 5 = 48, and indices 6 and 7
    // are fixed at 0 and 255.
    struct Row {
        uint8_t a0, a1;
        int alpha[8];
    } rows[] = {
        {200, 10, {200, 10, 172, 145, 118, 91, 64, 37}},  // eight alphas, sevenths
        {10, 200, {10, 200, 48, 86, 124, 162, 0, 255}},   // six alphas, fifths, then 0 and 255
        {100, 100, {100, 100, 100, 100, 100, 100, 0, 255}},  // equal ends: six alphas too
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> dxt5 = {r.a0, r.a1};
        // Alpha indices are three bits each, low bits first. The bytes 0x88, 0xC6, 0xFA form
        // 0xFAC688, which is 76543210 in octal, so eight texels run through all indices and the
        // second three bytes repeat them.
        dxt5.insert(dxt5.end(), indices, indices + 6);
        dxt5.insert(dxt5.end(), colour.begin(), colour.end());
        int alpha5[16];
        for (int i = 0; i < 16; i++) alpha5[i] = r.alpha[i & 7];
        out = s3tc_decompress_2d(S3TC_DECOMPRESS_FORMAT_DXT5, dxt5.data(), 4, 4);
        expect_block(out, colours, kPatternIndex, alpha5);
        free(out);
    }
}

// A solid block whose red endpoint names it.
std::vector<uint8_t> tagged_block(unsigned tag) { return dxt1_block((uint16_t)((tag + 1) << 11), 0, 0); }
// Undoes the widening of red from five to eight bits, rounding to the nearest step. Tag 9 is
// stored as red 10, decodes to 82, and (82 * 31 + 127) / 255 is 10 again. Tags are stored one
// higher, so a texel left black reads as -1 and matches no block.
int tag_of(const uint8_t* texel) { return ((texel[0] * 31 + 127) / 255) - 1; }

TEST(S3tc, PartialEdgeBlocksAnd3dGroups)
{
    // 5 by 3: two blocks in one row; only the texels inside are written,
    // into a buffer of exactly 5 x 3 texels, from exactly two blocks.
    std::vector<uint8_t> data = tagged_block(0), second = tagged_block(1);
    data.insert(data.end(), second.begin(), second.end());
    uint8_t* out = s3tc_decompress_2d(S3TC_DECOMPRESS_FORMAT_DXT1, data.data(), 5, 3);
    for (unsigned y = 0; y < 3; y++)
        for (unsigned x = 0; x < 5; x++) EXPECT_EQ(tag_of(out + 4 * (y * 5 + x)), x < 4 ? 0 : 1) << x << "," << y;
    free(out);

    // A 1 by 1 level is one 8-byte block.
    std::vector<uint8_t> one = tagged_block(3);
    out = s3tc_decompress_2d(S3TC_DECOMPRESS_FORMAT_DXT1, one.data(), 1, 1);
    EXPECT_EQ(tag_of(out), 3);
    free(out);

    // 4 by 8 by 5: slices 0-3 form a group, slice 4 another; inside a group
    // the slices' blocks at one position follow each other.
    const unsigned order[10][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 0}, {4, 1}};
    std::vector<uint8_t> vol;
    // Blocks are tagged in storage order, so the tag found at a place in the output tells which
    // stored block was put there.
    for (unsigned i = 0; i < 10; i++) {
        std::vector<uint8_t> b = tagged_block(i);
        vol.insert(vol.end(), b.begin(), b.end());
    }
    out = s3tc_decompress_3d(S3TC_DECOMPRESS_FORMAT_DXT1, vol.data(), 4, 8, 5);
    for (unsigned i = 0; i < 10; i++) {
        unsigned z = order[i][0], block_row = order[i][1];
        EXPECT_EQ(tag_of(out + 4 * (z * 32 + block_row * 16 + 5)), (int)i)
            << "slice " << z << " block row " << block_row;
    }
    free(out);
}

TEST(TextureLength, Examples)
{
    // Expected sizes are built up by level. Five levels of a 16x16 face hold 341 texels, or 1364
    // bytes, and cube faces are padded to a multiple of 128, hence 1408. Compressed levels count
    // at least one whole block, and in the 3D row both levels count the full four slices.
    struct Row {
        const char* what;
        TextureShape s;
        uint64_t want;
    } rows[] = {
        {"16x16 A8R8G8B8 cube, 1 level", texture_shape(0x06, 16, 16, 1, 1, 2, true), 6 * 1024},
        {"16x16 A8R8G8B8 cube, 5 levels: 1364 to 1408", texture_shape(0x06, 16, 16, 1, 5, 2, true), 6 * 1408},
        {"1x1 DXT1", texture_shape(0x0C, 1, 1, 1, 1), 8},
        {"64x64 DXT1 cube, 7 levels", texture_shape(0x0C, 64, 64, 1, 7, 2, true), 6 * 2816},
        // Blocks of the thin levels push a face past 128 bytes: 144, padded.
        {"16x4 DXT5 cube, 5 levels", texture_shape(0x0F, 16, 4, 1, 5, 2, true), 6 * 256},
        {"4x4 bordered cube: faces of 16x16", texture_shape(0x06, 4, 4, 1, 1, 2, true, true), 6 * 1024},
        {"8x8 DXT5, 4 levels: 4 + 1 + 1 + 1 blocks", texture_shape(0x0F, 8, 8, 1, 4), 7 * 16},
        {"256x2 R5G6B5, 9 levels", texture_shape(0x05, 256, 2, 1, 9), 2 * (512 + 128 + 64 + 32 + 16 + 8 + 4 + 2 + 1)},
        {"8x8x4 A8R8G8B8 3D, 2 levels", texture_shape(0x06, 8, 8, 4, 2, 3), (64 + 16) * 4 * 4},
        {"4x4 bordered: stored as 16x16", texture_shape(0x06, 4, 4, 1, 1, 2, false, true), 16 * 16 * 4},
        {"32x8 bordered, 2 levels: 64x16 then 32x8", texture_shape(0x02, 32, 8, 1, 2, 2, false, true), (1024 + 256) * 2},
        {"linear: height x pitch", texture_shape(0x12, 100, 50, 1, 1, 2, false, false, 512), 50 * 512},
        {"zero shape", texture_shape(0x06, 16, 16, 1, 1, 0), 0},
    };
    for (const Row& r : rows) {
        // No register state is needed for a length, so a null state is passed. The face length
        // must be zero for shapes that are not cube maps.
        EXPECT_EQ(pgraph_get_texture_length(nullptr, &r.s), r.want) << r.what;
        // A face starts where the one before it ends.
        EXPECT_EQ(6 * pgraph_get_texture_face_length(&r.s), r.s.cubemap ? r.want : 0) << r.what;
    }
    // Sizes a title may write but RAM cannot hold must not wrap around.
    TextureShape huge = texture_shape(0x06, 1u << 15, 1u << 15, 1u << 15, 1, 3, false, true);
    // The border doubles each side, depth included, from 2^15 to 2^16, so the exact size is 2^50
    // bytes. The first cast keeps the product in 64 bits; where size_t is narrower, the length
    // must stop at SIZE_MAX.
    uint64_t exact = (uint64_t)(1u << 16) * (1u << 16) * 4 * (1u << 16);
    EXPECT_EQ((uint64_t)pgraph_get_texture_length(nullptr, &huge), exact < SIZE_MAX ? exact : SIZE_MAX);
}

// Stage registers over a device with two texture DMA objects.
struct TexRig : gpu::Rig {
    static constexpr hwaddr kDmaA = 0x12100, kDmaB = 0x12110;
    static constexpr hwaddr kBaseB = 0x800000;
    TexRig()
    {
        set_dma(kDmaA, 0, 0xFFFFFF);
        // This object's limit is 0x3FFFFF, so offset 0x400000 is the first one outside it. Its
        // base differs from that of the other object, so an address shows which of the two was
        // used.
        set_dma(kDmaB, kBaseB, 0x3FFFFF);
        pg().dma_a = kDmaA;
        pg().dma_b = kDmaB;
    }
    // fmt fields: format, log sizes, levels, dimensionality; flags are the
    // low bits (2 DMA B, 4 cube map, 8 no border).
    static uint32_t fmt(unsigned format, unsigned lw, unsigned lh, unsigned ld, unsigned levels, unsigned dim,
                        uint32_t flags = 8)
    {
        // Fields are not masked, so a value too wide for its place would spill into the next one.
        // For example, fmt(0x06, 8, 6, 0, 15, 2) gives 0x068F0688: 256 by 64 with 15 levels, two
        // dimensions and no border.
        return (ld << 28) | (lh << 24) | (lw << 20) | (levels << 16) | (format << 8) | (dim << 6) | flags;
    }
    void stage(int i, uint32_t format_word, uint32_t min_mip = 0, uint32_t max_mip = 0xFFF, bool enable = true)
    {
        // The default upper limit sets all twelve bits of its field, far above any level a texture
        // can have, so by default only the format word and the sizes limit the levels.
        gr(NV_PGRAPH_TEXCTL0_0 + 4 * i) = (enable ? kPgraphTexCtl0Enable : 0) | (min_mip << 18) | (max_mip << 6);
        gr(NV_PGRAPH_TEXFMT0 + 4 * i) = format_word;
    }
    void linear(int i, unsigned w, unsigned h, unsigned pitch)
    {
        gr(NV_PGRAPH_TEXIMAGERECT0 + 4 * i) = (w << 16) | h;
        gr(NV_PGRAPH_TEXCTL1_0 + 4 * i) = pitch << 16;
    }
};

// The level count is the smallest of what the format word asks for, what the sizes allow and the
// upper limit plus one. A 256x64 image allows nine levels; a limit of 3 leaves four and also pulls
// a lower limit of 7 down to 3. For 3D, sides of 8 allow 3 - 1 = 2 levels, but there is at least
// one.
TEST(TextureShapeRegs, FieldsAndLevelLimits)
{
    TexRig r;
    struct Row {
        const char* what;
        uint32_t fmt, min_mip, max_mip;
        unsigned levels, w, h, d, dim, min_level, max_level;
        bool cube, border;
        unsigned pitch;  // linear only
    } rows[] = {
        {"levels by the larger size", TexRig::fmt(0x06, 8, 6, 0, 15, 2), 2, 0xFFF, 9, 256, 64, 1, 2, 2, 8, false,
         false, 0},
        {"levels by the mipmap limit", TexRig::fmt(0x06, 8, 6, 0, 10, 2), 7, 3, 4, 256, 64, 1, 2, 3, 3, false, false,
         0},
        {"3D: levels by the smaller size less one", TexRig::fmt(0x06, 3, 3, 2, 4, 3), 0, 0xFFF, 2, 8, 8, 4, 3, 0, 1,
         false, false, 0},
        {"3D: by the smaller of width and height", TexRig::fmt(0x06, 5, 3, 2, 9, 3), 0, 0xFFF, 2, 32, 8, 4, 3, 0, 1,
         false, false, 0},
        {"3D with a side below 4: one level", TexRig::fmt(0x06, 1, 3, 1, 4, 3), 0, 0xFFF, 1, 2, 8, 2, 3, 0, 0, false,
         false, 0},
        {"bordered cube map", TexRig::fmt(0x0C, 4, 4, 0, 1, 2, 4), 0, 0xFFF, 1, 16, 16, 1, 2, 0, 0, true, true, 0},
        {"linear: size from the image rectangle", TexRig::fmt(0x12, 0, 0, 0, 1, 2), 0, 0, 1, 100, 50, 1, 2, 0, 0,
         false, false, 512},
    };
    for (const Row& row : rows) {
        r.stage(1, row.fmt, row.min_mip, row.max_mip);
        // The image rectangle and pitch are written for the swizzled rows too. Those rows expect
        // their own sizes and a pitch of zero, so they would fail if the linear registers leaked
        // into them.
        r.linear(1, 100, 50, 512);
        TextureShape s = pgraph_get_texture_shape(&r.pg(), 1);
        EXPECT_EQ(s.color_format, pgraph_field(row.fmt, kPgraphTexFmtColor)) << row.what;
        EXPECT_EQ(s.levels, row.levels) << row.what;
        EXPECT_EQ(s.width, row.w) << row.what;
        EXPECT_EQ(s.height, row.h) << row.what;
        EXPECT_EQ(s.depth, row.d) << row.what;
        EXPECT_EQ(s.dimensionality, row.dim) << row.what;
        EXPECT_EQ(s.min_mipmap_level, row.min_level) << row.what;
        EXPECT_EQ(s.max_mipmap_level, row.max_level) << row.what;
        EXPECT_EQ(s.cubemap, row.cube) << row.what;
        EXPECT_EQ(s.border, row.border) << row.what;
        EXPECT_EQ(s.pitch, row.pitch) << row.what;
    }
}

TEST(TextureShapeRegs, UnreadableStatesGiveAZeroShape)
{
    TexRig r;
    // The linear rows are 100 texels of four bytes wide, so a line needs 400 bytes. A pitch of 402
    // does not divide into texels, and 396 holds only 99 of them.
    struct Row {
        const char* what;
        uint32_t fmt;
        unsigned pitch;
        bool enable;
    } rows[] = {
        {"disabled stage", TexRig::fmt(0x06, 4, 4, 0, 1, 2), 0, false},
        {"format without an entry", TexRig::fmt(0x08, 4, 4, 0, 1, 2), 0, true},
        {"format past the table", TexRig::fmt(0x42, 4, 4, 0, 1, 2), 0, true},
        {"1D", TexRig::fmt(0x06, 4, 0, 0, 1, 1), 0, true},
        {"3D cube map", TexRig::fmt(0x06, 4, 4, 4, 1, 3, 4 | 8), 0, true},
        {"no levels", TexRig::fmt(0x06, 4, 4, 0, 0, 2), 0, true},
        {"linear 3D", TexRig::fmt(0x12, 0, 0, 0, 1, 3), 512, true},
        {"linear cube map", TexRig::fmt(0x12, 0, 0, 0, 1, 2, 4 | 8), 512, true},
        {"linear pitch not whole texels", TexRig::fmt(0x12, 0, 0, 0, 1, 2), 402, true},
        {"linear pitch shorter than a line", TexRig::fmt(0x12, 0, 0, 0, 1, 2), 396, true},
    };
    TextureShape zero;
    memset(&zero, 0, sizeof zero);
    for (const Row& row : rows) {
        r.stage(0, row.fmt, 0, 0xFFF, row.enable);
        r.linear(0, 100, 50, row.pitch);
        TextureShape s = pgraph_get_texture_shape(&r.pg(), 0);
        EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0) << row.what;
        TextureRanges ranges;
        // An unreadable stage must also be refused when its ranges are asked for, not just when
        // its shape is.
        EXPECT_FALSE(pgraph_get_texture_ranges(&r.pg(), 0, &s, &ranges)) << row.what;
    }
}

// The shape is part of the texture cache's key, which is compared and hashed
// byte by byte: what the helpers hand out must not carry stray bytes, whatever
// the memory it lands in held before.
TEST(TextureShapeRegs, ShapesCompareByteForByte)
{
    TexRig r;
    const uint32_t formats[] = {TexRig::fmt(0x06, 8, 6, 0, 15, 2, 4), TexRig::fmt(0x12, 0, 0, 0, 1, 2)};
    for (uint32_t f : formats) {
        r.stage(1, f, 2, 0xFFF);
        r.linear(1, 100, 50, 512);
        TextureShape got, from_ranges;
        // The two shapes start from different fill bytes, so padding left over from either piece
        // of memory shows up in the comparison.
        memset(&got, 0xAA, sizeof got);
        memset(&from_ranges, 0x55, sizeof from_ranges);
        got = pgraph_get_texture_shape(&r.pg(), 1);
        TextureRanges g;
        ASSERT_TRUE(pgraph_get_texture_ranges(&r.pg(), 1, &from_ranges, &g));
        TextureShape want;
        // The expected shape is zeroed and then filled field by field, so its padding is zero. A
        // field added to TextureShape must be copied here as well, or a nonzero value in it fails
        // the comparison.
        memset(&want, 0, sizeof want);
        want.cubemap = got.cubemap;
        want.dimensionality = got.dimensionality;
        want.color_format = got.color_format;
        want.levels = got.levels;
        want.width = got.width;
        want.height = got.height;
        want.depth = got.depth;
        want.border = got.border;
        want.min_mipmap_level = got.min_mipmap_level;
        want.max_mipmap_level = got.max_mipmap_level;
        want.pitch = got.pitch;
        EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << std::hex << f;
        EXPECT_EQ(memcmp(&from_ranges, &want, sizeof got), 0) << std::hex << f;
    }
}

TEST(TextureShapeRegs, AnUnsupportedFormatIsLoggedOnce)
{
    TexRig r;
    LogCapture log;
    // The first format comes back after another one, which shows that logging is remembered per
    // format and not just for the latest one.
    for (unsigned format : {0x0Au, 0x0Au, 0x0Du, 0x0Au}) {
        r.stage(2, TexRig::fmt(format, 4, 4, 0, 1, 2));
        EXPECT_EQ(pgraph_get_texture_shape(&r.pg(), 2).dimensionality, 0u);
    }
    EXPECT_EQ(log.count("unimplemented texture color format 0xa$"), 1);
    EXPECT_EQ(log.count("unimplemented texture color format 0xd$"), 1);
}

TEST(TextureRangesRegs, ImageAndPaletteMustLieInGuestRam)
{
    TexRig r;
    const uint64_t ram = r.vram.size;
    // 64x64 palette indices: 4096 bytes.
    const uint32_t i8 = TexRig::fmt(0x0B, 6, 6, 0, 1, 2);
    // A 64x64 image of four-byte texels takes 16384 bytes, so starting four bytes later than the
    // last fitting offset must fail. In the palette word, bit 0 picks DMA B and bits 2 and 3 the
    // size: 2 means 256 bytes, 3 means 128. All 1024 bytes an eight-bit index can reach must lie
    // in RAM, even for a shorter palette.
    struct Row {
        const char* what;
        uint32_t fmt, offset, palette;
        bool ok;
        hwaddr at, palette_at;
        size_t palette_length;
    } rows[] = {
        {"DMA A", TexRig::fmt(0x06, 6, 6, 0, 1, 2), 0x1000, 0, true, 0x1000, 0, 0},
        {"DMA B", TexRig::fmt(0x06, 6, 6, 0, 1, 2, 8 | 2), 0x1000, 0, true, TexRig::kBaseB + 0x1000, 0, 0},
        {"ends at the end of RAM", TexRig::fmt(0x06, 6, 6, 0, 1, 2), (uint32_t)ram - 16384, 0, true, ram - 16384, 0,
         0},
        {"runs past RAM", TexRig::fmt(0x06, 6, 6, 0, 1, 2), (uint32_t)ram - 16380, 0, false, 0, 0, 0},
        {"starts past its DMA object", TexRig::fmt(0x06, 2, 2, 0, 1, 2, 8 | 2), 0x400000, 0, false, 0, 0, 0},
        {"palette in DMA B, 256 bytes", i8, 0, 0x2000 | 1 | (2 << 2), true, 0, TexRig::kBaseB + 0x2000, 256},
        {"palette of 128 bytes, 1024 in RAM", i8, 0, ((uint32_t)ram - 1024) | (3 << 2), true, 0, ram - 1024, 128},
        {"palette's entries past RAM", i8, 0, ((uint32_t)ram - 960) | (3 << 2), false, 0, 0, 0},
    };
    LogCapture log;
    for (const Row& row : rows) {
        r.stage(0, row.fmt);
        r.gr(NV_PGRAPH_TEXOFFSET0) = row.offset;
        r.gr(NV_PGRAPH_TEXPALETTE0) = row.palette;
        TextureShape s;
        TextureRanges g;
        ASSERT_EQ(pgraph_get_texture_ranges(&r.pg(), 0, &s, &g), row.ok) << row.what;
        if (!row.ok) continue;
        EXPECT_EQ(g.texture_vram_offset, row.at) << row.what;
        EXPECT_EQ(g.texture_length, pgraph_get_texture_length(&r.pg(), &s)) << row.what;
        EXPECT_EQ(g.palette_vram_offset, row.palette_at) << row.what;
        EXPECT_EQ(g.palette_length, row.palette_length) << row.what;
        EXPECT_EQ(pgraph_get_texture_phys_addr(&r.pg(), 0), row.at) << row.what;
    }
    // One message for each of the three refused rows, and none for the accepted ones.
    EXPECT_EQ(log.count("not read"), 3);
}

TEST(TextureConvert, Palette)
{
    // 3 by 2 by 2 indices with padded lines and slices.
    const unsigned row_pitch = 5, slice_pitch = 13;
    std::vector<uint8_t> idx(slice_pitch * 2, 0x77);
    const uint8_t texels[12] = {0, 1, 255, 7, 0, 128, 255, 255, 3, 9, 8, 1};
    for (unsigned i = 0; i < 12; i++) idx[(i / 6) * slice_pitch + ((i / 3) % 2) * row_pitch + i % 3] = texels[i];
    std::vector<uint8_t> palette(1024);
    for (unsigned e = 0; e < 256; e++) {
        // Each entry repeats its own number in three bytes, so no two entries are alike; entry 7
        // is 0xA0070707.
        uint32_t v = 0xA0000000u | (e * 0x10101u);
        memcpy(&palette[4 * e], &v, 4);
    }
    TextureShape s = texture_shape(0x0B, 3, 2, 2, 1, 3);
    size_t size = 0;
    uint8_t* out = pgraph_convert_texture_data(&s, idx.data(), palette.data(), 3, 2, 2, row_pitch, slice_pitch, &size);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(size, 12u * 4);
    for (unsigned i = 0; i < 12; i++) EXPECT_EQ(memcmp(out + 4 * i, &palette[4 * texels[i]], 4), 0) << "texel " << i;
    free(out);
    // A format that needs no conversion gives null, which callers must tell apart from a converted
    // buffer.
    TextureShape plain = texture_shape(0x06, 3, 2, 1, 1);
    EXPECT_EQ(pgraph_convert_texture_data(&plain, idx.data(), nullptr, 3, 2, 1, row_pitch, 0, &size), nullptr);
}

TEST(TextureConvert, YuvAtItsExtremes)
{
    // Three pixels: two sharing U and V, and a lone last one whose V lies
    // past the line and reads as neutral.
    struct Row {
        const char* what;
        uint8_t y0, u, y1, v, y2, u2;
        uint8_t want[3][4];
    } rows[] = {
        {"black and white", 16, 128, 235, 128, 16, 128, {{0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}},
        {"clipped high and low",
         255, 0, 0, 255, 235, 255,
         {{255, 225, 20, 255}, {184, 0, 0, 255}, {255, 205, 255, 255}}},
        {"clipped the other way", 0, 255, 255, 0, 0, 0, {{0, 36, 237, 255}, {74, 255, 255, 255}, {0, 31, 0, 255}}},
    };
    for (const Row& r : rows) {
        // Both byte orders carry the same samples and must give the same pixels; only the places
        // of luma and chroma are swapped.
        for (bool uyvy : {false, true}) {
            uint8_t line[6];
            if (uyvy) {
                const uint8_t b[6] = {r.u, r.y0, r.v, r.y1, r.u2, r.y2};
                memcpy(line, b, 6);
            } else {
                const uint8_t b[6] = {r.y0, r.u, r.y1, r.v, r.y2, r.u2};
                memcpy(line, b, 6);
            }
            std::vector<uint8_t> data(line, line + 6);  // exactly the line: ASan sees a read past it
            TextureShape s = texture_shape(uyvy ? 0x25 : 0x24, 3, 1, 1, 1, 2, false, false, 8);
            size_t size = 0;
            uint8_t* out = pgraph_convert_texture_data(&s, data.data(), nullptr, 3, 1, 1, 6, 6, &size);
            ASSERT_EQ(size, 12u);
            for (int p = 0; p < 3; p++)
                for (int c = 0; c < 4; c++)
                    EXPECT_EQ(out[4 * p + c], r.want[p][c]) << r.what << (uyvy ? " UYVY" : " YUY2") << " pixel " << p
                                                            << " channel " << c;
            free(out);
        }
    }
}

// Red spans 0 to 127: 32 * 127 / 63 truncates to 64. For green and blue, flipping the top bit of 0
// gives 16, which widens to 131 and, less 128, is 3. In the same way 31 becomes 15, then 123, then
// -5.
TEST(TextureConvert, R6G5B5AtItsExtremes)
{
    // Red is plain; green and blue are offset binary with the top bit inverted.
    struct Row {
        uint16_t t;
        int r, g, b;
    } rows[] = {
        {(63 << 10) | (15 << 5) | 15, 127, 127, 127},
        {(0 << 10) | (16 << 5) | 16, 0, -128, -128},
        {0x0000, 0, 3, 3},
        {0xFFFF, 127, -5, -5},
        {(32 << 10) | (31 << 5) | 0, 64, -5, 3},
    };
    const unsigned n = sizeof rows / sizeof rows[0];
    std::vector<uint8_t> data(2 * n);
    for (unsigned i = 0; i < n; i++) memcpy(&data[2 * i], &rows[i].t, 2);
    TextureShape s = texture_shape(0x27, n, 1, 1, 1);
    size_t size = 0;
    uint8_t* out = pgraph_convert_texture_data(&s, data.data(), nullptr, n, 1, 1, 2 * n, 2 * n, &size);
    ASSERT_EQ(size, 3u * n);
    for (unsigned i = 0; i < n; i++) {
        // Output is three signed bytes per texel, so each is cast before comparing; read as
        // unsigned, -128 would appear as 128.
        EXPECT_EQ((int8_t)out[3 * i + 0], rows[i].r) << "texel 0x" << std::hex << rows[i].t;
        EXPECT_EQ((int8_t)out[3 * i + 1], rows[i].g) << "texel 0x" << std::hex << rows[i].t;
        EXPECT_EQ((int8_t)out[3 * i + 2], rows[i].b) << "texel 0x" << std::hex << rows[i].t;
    }
    free(out);
}

}  // namespace
