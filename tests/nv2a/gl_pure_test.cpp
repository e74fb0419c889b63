// The renderer's pure pieces: the image blit's row operations, the video
// overlay's YUY2 conversion and its scale factors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nv2a/pgraph/gl/renderer.h"

namespace {

TEST(ImageBlit, CopyIsAMemmovePerRow)
{
    // Two overlapping rows of one surface, the destination two bytes on.
    uint8_t buf[32];
    for (int i = 0; i < 32; i++) buf[i] = (uint8_t)i;
    BetaState beta = {};
    pgraph_gl_perform_blit(3, buf, buf + 2, 4, 2, 8, 16, 16, &beta);
    const uint8_t row0[10] = {0, 1, 0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(memcmp(buf, row0, 10), 0);
    EXPECT_EQ(buf[10], 10) << "only width_bytes per row";
    EXPECT_EQ(buf[18], 16);
    EXPECT_EQ(buf[25], 23);
}

TEST(ImageBlit, BlendWeighsColourBytesByBetaAndKeepsAlpha)
{
    struct Case {
        uint32_t beta;
        uint8_t src, dst, out;
    } cases[] = {
        {0x00000000, 200, 100, 100},  // beta 0: the destination
        {0x7F800000, 200, 100, 200},  // beta 1: the source
        {0x40000000, 200, 100, 150},  // (200 x 16384 + 100 x 16256) / 32640, truncated
        {0x40000000, 0, 255, 127},
    };
    for (const Case& c : cases) {
        uint8_t src[8], dst[8];
        memset(src, c.src, 8);
        memset(dst, c.dst, 8);
        src[3] = 0x11;
        dst[3] = 0x99;
        BetaState beta = {0, c.beta};
        pgraph_gl_perform_blit(2, src, dst, 2, 1, 8, 8, 8, &beta);
        EXPECT_EQ(dst[0], c.out) << std::hex << c.beta;
        EXPECT_EQ(dst[6], c.out);
        EXPECT_EQ(dst[3], 0x99) << "alpha is left as it was";
    }
    // A 1-byte format blends whole 4-byte groups only: the 3 bytes past the
    // last group stay.
    uint8_t src[7] = {200, 200, 200, 200, 200, 200, 200}, dst[7] = {100, 100, 100, 100, 100, 100, 100};
    BetaState beta = {0, 0x7F800000};
    pgraph_gl_perform_blit(2, src, dst, 7, 1, 7, 7, 7, &beta);
    EXPECT_EQ(dst[0], 200);
    EXPECT_EQ(dst[4], 100);
}

TEST(Overlay, Yuy2ToRgbaByTheVideoRangeFormula)
{
    struct Case {
        uint8_t y, u, v;
        uint8_t r, g, b;
    } cases[] = {
        {16, 128, 128, 0, 0, 0},        // video black
        {235, 128, 128, 255, 255, 255}, // video white
        {81, 90, 240, 255, 0, 0},       // red, clipped
        {145, 54, 34, 0, 255, 0},       // green
        {41, 240, 110, 0, 0, 255},      // blue
        {126, 128, 128, 128, 128, 128},
    };
    for (const Case& c : cases) {
        // Both pixels of a pair share u and v, each has its own y.
        const uint8_t line[4] = {c.y, c.u, (uint8_t)(c.y + 1), c.v};
        uint8_t rgba[8];
        pgraph_gl_yuy2_to_rgba(line, 2, rgba);
        int y = c.y - 16, v = c.v - 128;
        auto clip = [](int x) { return x < 0 ? 0 : x > 255 ? 255 : x; };
        EXPECT_EQ(rgba[0], clip((298 * y + 409 * v + 128) >> 8)) << (int)c.y;
        EXPECT_NEAR(rgba[0], c.r, 2);
        EXPECT_NEAR(rgba[1], c.g, 2);
        EXPECT_NEAR(rgba[2], c.b, 2);
        EXPECT_EQ(rgba[3], 255);
        EXPECT_EQ(rgba[4], clip((298 * (y + 1) + 409 * v + 128) >> 8)) << "the second pixel's own y";
    }
}

TEST(Overlay, ScaleOfTheStepForAnOutputSize)
{
    struct Case {
        uint32_t step;
        unsigned out;
        float scale;
    } cases[] = {
        {0x100000, 640, 1.0f},                     // unity
        {0x080000, 640, (320.0f + 1) / 640},       // half: floor(639 / 2 + 0.5) + 1
        {0x200000, 320, (638.0f + 1) / 320},       // double: floor(319 x 2 + 0.5) + 1
        {0x0C0000, 101, (75.0f + 1) / 101},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(pgraph_gl_pvideo_scale(c.step, c.out), c.scale) << std::hex << c.step;
}

}  // namespace
