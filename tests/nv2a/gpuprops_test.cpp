// The probe's decision from the colours at its sample pixels.
#include <gtest/gtest.h>

#include "nv2a/pgraph/gl/renderer.h"

namespace {

// Indexes into kColour; X picks a grey that matches none of the other four.
enum { B, G, C, R, X };
const uint8_t kColour[5][3] = {{0, 0, 255}, {0, 255, 0}, {0, 255, 255}, {255, 0, 0}, {128, 128, 128}};

// Feeds one colour per sample pixel to the classifier. Sample 0 settles tri and sample 1 strip0
// (blue 0, green 1), sample 2 settles strip1 (green 0, cyan 2, red 1), and the last two settle the
// fan as a pair: blue and blue give 2, green and cyan 0, cyan and red 1. Greys, or a pair that
// fits no order, give 0.
TEST(GpuProperties, WindingFromTheSampleColours)
{
    struct Case {
        const char* what;
        int samples[5];  // triangle, strip 0, strip 1, fan 1, fan 2
        int tri, strip0, strip1, fan;
    } cases[] = {
        {"draw order, second strip triangle as 4 5 6", {B, B, G, B, B}, 0, 0, 0, 2},
        {"second strip triangle as 5 4 6", {B, B, C, B, B}, 0, 0, 2, 2},
        {"second strip triangle as 6 5 4", {B, B, R, B, B}, 0, 0, 1, 2},
        {"fans from their second vertex", {B, B, G, G, C}, 0, 0, 0, 0},
        {"fans from their third vertex", {B, B, G, C, R}, 0, 0, 0, 1},
        {"triangles rotated once", {G, G, G, B, B}, 1, 1, 0, 2},
        {"unreadable colours fall back", {X, X, X, X, X}, 0, 0, 0, 0},
        {"inconsistent fans", {B, B, G, B, R}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        uint8_t px[5][3];
        for (int i = 0; i < 5; i++)
            for (int ch = 0; ch < 3; ch++) px[i][ch] = kColour[c.samples[i]][ch];
        GPUProperties p = pgraph_gl_classify_winding(px);
        EXPECT_EQ(p.geom_shader_winding.tri, c.tri) << c.what;
        EXPECT_EQ(p.geom_shader_winding.tri_strip0, c.strip0) << c.what;
        EXPECT_EQ(p.geom_shader_winding.tri_strip1, c.strip1) << c.what;
        EXPECT_EQ(p.geom_shader_winding.tri_fan, c.fan) << c.what;
    }
}

TEST(GpuProperties, ColourMatchTolerance)
{
    // Off by 4 in one channel (16) still matches green; 3 in two channels (18) does not.
    uint8_t px[5][3] = {{0, 251, 0}, {0, 0, 255}, {0, 255, 0}, {0, 0, 255}, {0, 0, 255}};
    EXPECT_EQ(pgraph_gl_classify_winding(px).geom_shader_winding.tri, 1);
    // Now 3 squared twice makes 18, and the unmatched pixel falls back to 0, the value that blue
    // would give too.
    px[0][0] = 3;
    px[0][1] = 252;
    EXPECT_EQ(pgraph_gl_classify_winding(px).geom_shader_winding.tri, 0);
}

}  // namespace
