// Uniform values computed from PGRAPH for the generated programs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "nv2a/pgraph/glsl/shaders.h"
#include "nv2a/pgraph/pgraph.h"

// Shared by all tests in the process, so a test that changes it has to put the old value back.
extern float g_nv2a_ui_squash;

namespace {

// A zeroed PGRAPH state with the location tables and value blocks for both stages. A test writes
// registers or fields, calls fill() and reads the results from v and p.
struct Fixture {
    std::unique_ptr<PGRAPHState> pg{new PGRAPHState()};
    int32_t vlocs[VshUniform__COUNT];
    int32_t plocs[PshUniform__COUNT];
    VshUniformValues v;
    PshUniformValues p;
    Fixture()
    {
        // A location of 0 counts as present, so the row is computed; -1 would make the generators
        // skip it.
        for (int32_t& l : vlocs) l = 0;
        for (int32_t& l : plocs) l = 0;
        memset(&v, 0, sizeof v);
        memset(&p, 0, sizeof p);
        // Defaults that most tests leave alone: format 2 selects the 24-bit depth range, and a
        // scale of 1 keeps scaled values in guest units.
        pg->surface_shape.zeta_format = 2;
        pg->surface_scale_factor = 1;
    }
    void w(unsigned reg, uint32_t val) { pgraph_reg_w(pg.get(), reg, val); }
    // Runs both stages from the same registers. The vertex state is new and zeroed on each call,
    // so no attribute is marked as uniform here.
    void fill(bool fixed_function = true)
    {
        VshState s = {};
        s.is_fixed_function = fixed_function;
        pgraph_glsl_set_vsh_uniform_values(pg.get(), &s, vlocs, &v);
        pgraph_glsl_set_psh_uniform_values(pg.get(), plocs, &p);
    }
};

// Float registers hold raw IEEE bits, so the value is copied bytewise and not converted.
uint32_t bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The size is compared after anti-aliasing is divided out: mode 1 halves the width, mode 2 both
// sides. So 1280x480 counts as 640x480 in mode 1 but as 640x240 in mode 2, which is left
// unsquashed. With a vertex program the uniform still gets 0.75, while the value stored in the
// state is 1.
TEST(ShaderUniforms, UiSquashOnlyForA640By480Surface)
{
    struct Case {
        uint32_t aa;
        int width, height;
        bool stage0_is_surface, program;
        float squash, stored;
    } cases[] = {
        {0, 640, 480, false, false, 0.75f, 0.75f}, {2, 1280, 960, false, false, 0.75f, 0.75f},
        {2, 1280, 480, false, false, 1.0f, 1.0f},  {1, 1280, 480, false, false, 0.75f, 0.75f},
        {0, 640, 480, true, false, 1.0f, 1.0f},    {0, 640, 480, false, true, 0.75f, 1.0f},
        {0, 720, 480, false, false, 1.0f, 1.0f},
    };
    float saved = g_nv2a_ui_squash;
    g_nv2a_ui_squash = 0.75f;
    for (const Case& c : cases) {
        Fixture f;
        f.pg->surface_shape.anti_aliasing = c.aa;
        f.pg->surface_binding_dim.width = c.width;
        f.pg->surface_binding_dim.height = c.height;
        f.pg->ui_stage0_is_surface = c.stage0_is_surface;
        f.fill(!c.program);
        EXPECT_EQ(f.v.uiSquash[0], c.squash) << c.width << "x" << c.height << " aa " << c.aa;
        EXPECT_EQ(f.pg->ui_squash_value, c.stored) << c.width << "x" << c.height << " aa " << c.aa;
    }
    // The checks above do not leave the test when they fail, so the global is restored either way.
    g_nv2a_ui_squash = saved;
}

TEST(ShaderUniforms, SurfaceSizeAndClipWindowsScale)
{
    Fixture f;
    f.pg->surface_shape.anti_aliasing = 2;
    f.pg->surface_scale_factor = 3;
    f.pg->surface_binding_dim.width = 1280;
    f.pg->surface_binding_dim.height = 960;
    // The upper half is the last column inside the window, so the exclusive right edge becomes
    // 640.
    f.w(0x1A44, 639u << 16 | 0);    // x 0 .. 639
    f.w(0x1A64, 479u << 16 | 10);   // y 10 .. 479
    // Window registers are 4 bytes apart, which puts window 7 at 0x1A44 + 28.
    f.w(0x1A48 + 24, 0x0FFF0FFF);   // window 7: the fields are 12 bits
    f.fill();
    // 1280x960 divided by the anti-aliasing factor of 2; the surface scale of 3 does not enter
    // here.
    EXPECT_EQ(f.v.surfaceSize[0][0], 640.0f);
    EXPECT_EQ(f.v.surfaceSize[0][1], 480.0f);
    const int32_t* r = f.p.clipRegion[0];
    EXPECT_EQ(r[0], 0);
    // Clip edges are multiplied by both factors, 2 * 3 = 6: the top edge 10 becomes 60, and the
    // bottom edge 479 + 1 becomes 2880.
    EXPECT_EQ(r[1], 10 * 2 * 3);
    EXPECT_EQ(r[2], 640 * 2 * 3);
    EXPECT_EQ(r[3], 480 * 2 * 3);
    // The lower edge is 4095 * 6 = 24570. The upper one adds 1 before scaling, 4096 * 6 = 24576,
    // so it must not wrap at 12 bits.
    EXPECT_EQ(f.p.clipRegion[7][0], 0xFFF * 6);
    EXPECT_EQ(f.p.clipRegion[7][2], 0x1000 * 6);
    EXPECT_EQ(f.p.surfaceScale[0][0], 6);
    EXPECT_EQ(f.p.surfaceScale[0][1], 6);
}

// Fixed-point formats end at their largest integer, 2^24 - 1 or 2^16 - 1, and z_format 1 selects
// the floating-point maximum instead. Format 0 gets the 24-bit range.
TEST(ShaderUniforms, DepthRangeByZetaFormat)
{
    struct Case {
        uint32_t zeta, z_format;
        float zmax;
    } cases[] = {{2, 0, 16777215.0f}, {2, 1, 1.0e30f}, {1, 0, 65535.0f}, {1, 1, 511.9375f}, {0, 0, 16777215.0f}};
    for (const Case& c : cases) {
        Fixture f;
        f.pg->surface_shape.zeta_format = c.zeta;
        f.pg->surface_shape.z_format = c.z_format;
        f.w(0x1A90, bits(0.25f));
        f.w(0x1ABC, bits(1000.0f));
        f.fill();
        EXPECT_EQ(f.v.clipRange[0][1], c.zmax) << c.zeta << "/" << c.z_format;
        EXPECT_EQ(f.v.clipRange[0][2], 0.25f);
        EXPECT_EQ(f.v.clipRange[0][3], 1000.0f);
        // All four floats must agree between the two stages, bit for bit.
        EXPECT_EQ(memcmp(f.v.clipRange, f.p.clipRange, 16), 0);
    }
}

// The low two bits of the raster word pick the front mode, and each mode has its own enable bit:
// mode 0 uses bit 8, mode 1 bit 6, mode 2 bit 7. An enable bit for another mode does nothing, and
// neither does the right bit for primitive 4. In those cases both values must be 0.
TEST(ShaderUniforms, PolygonOffsetAppliesByPrimitiveAndFrontMode)
{
    struct Case {
        uint32_t prim, raster;
        bool applies;
    } cases[] = {
        {5, 0u << 0 | 1u << 8, true},  {5, 0u << 0 | 1u << 7, false}, {6, 2u << 0 | 1u << 7, true},
        {10, 1u << 0 | 1u << 6, true}, {4, 0u << 0 | 1u << 8, false}, {8, 1u << 0 | 1u << 8, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.pg->primitive_mode = c.prim;
        f.w(0x1990, c.raster);
        f.w(0x1AA4, bits(2.0f));
        f.w(0x1AA8, bits(3.0f));
        f.fill();
        EXPECT_EQ(f.p.depthOffset[0], c.applies ? 2.0f : 0.0f) << c.prim << "/" << c.raster;
        EXPECT_EQ(f.p.depthFactor[0], c.applies ? 3.0f : 0.0f) << c.prim << "/" << c.raster;
    }
}

TEST(ShaderUniforms, CombinerFactorsColourKeysAndBumpMatrices)
{
    Fixture f;
    // Each stage has two factors, so stage 3 factor 0 lands in row 3 * 2 = 6; the final combiner's
    // pair follows the eight stages, with factor 1 in row 17. Alpha is the top byte but the last
    // component: 0x80 becomes 128/255 in [3].
    f.w(0x1880 + 4 * 3, 0x80FF4000);  // stage 3 factor 0, A8R8G8B8
    f.w(0x19B0, 0xFF000000);          // final factor 1
    f.w(0x1980, 0x00010203);
    // For a format without alpha the key mask drops the top byte, so only the colour bits are
    // compared.
    f.w(0x1A04 + 4 * 1, 0x07u << 8);  // a format without alpha
    f.w(0x1A04 + 4 * 2, 0x06u << 8);
    f.w(0x1874, 0x11223344);
    // The four elements of one stage's matrix lie 12 bytes apart, not side by side.
    f.w(0x181C, bits(1.0f));  // stage 1 matrix, column order
    f.w(0x1828, bits(2.0f));
    f.w(0x1834, bits(3.0f));
    f.w(0x1840, bits(4.0f));
    f.w(0x1858, bits(0.5f));  // stage 1 scale
    f.w(0x194C, 0x1234);
    f.fill();
    EXPECT_EQ(f.p.consts[6][0], 1.0f);
    EXPECT_EQ(f.p.consts[6][1], 64.0f / 255.0f);
    EXPECT_EQ(f.p.consts[6][2], 0.0f);
    EXPECT_EQ(f.p.consts[6][3], 128.0f / 255.0f);
    EXPECT_EQ(f.p.consts[17][3], 1.0f);
    EXPECT_EQ(f.p.fogColor[0][2], 3.0f / 255.0f);
    EXPECT_EQ(f.p.colorKeyMask[1], 0x00FFFFFFu);
    EXPECT_EQ(f.p.colorKeyMask[2], 0xFFFFFFFFu);
    EXPECT_EQ(f.p.colorKey[1], 0x11223344u);
    EXPECT_EQ(f.p.bumpMat[1][0][0], 1.0f);
    EXPECT_EQ(f.p.bumpMat[1][0][1], 2.0f);
    EXPECT_EQ(f.p.bumpMat[1][1][0], 3.0f);
    EXPECT_EQ(f.p.bumpMat[1][1][1], 4.0f);
    EXPECT_EQ(f.p.bumpMat[0][0][0], 0.0f);
    EXPECT_EQ(f.p.bumpScale[1], 0.5f);
    // Only the low byte of the register is the reference value.
    EXPECT_EQ(f.p.alphaRef[0], 0x34);
}

TEST(ShaderUniforms, InlineValuesPackedInAttributeOrder)
{
    Fixture f;
    // Value 10 * i + k names its own source: 92 can only be attribute 9, component 2.
    for (int i = 0; i < 16; i++)
        for (int k = 0; k < 4; k++) f.pg->vertex_attributes[i].inline_value[k] = (float)(i * 10 + k);
    VshState s = {};
    // Marked attributes take consecutive rows by rising index, so 3, 9 and 15 go to rows 0, 1 and
    // 2, and row 3 stays zero.
    s.uniform_attrs = 1u << 3 | 1u << 9 | 1u << 15;
    pgraph_glsl_set_vsh_uniform_values(f.pg.get(), &s, f.vlocs, &f.v);
    EXPECT_EQ(f.v.inlineValue[0][0], 30.0f);
    EXPECT_EQ(f.v.inlineValue[1][2], 92.0f);
    EXPECT_EQ(f.v.inlineValue[2][3], 153.0f);
    EXPECT_EQ(f.v.inlineValue[3][0], 0.0f);
}

TEST(ShaderUniforms, RowsOfUnusedUniformsAreNotComputed)
{
    Fixture f;
    for (int32_t& l : f.vlocs) l = -1;
    for (int32_t& l : f.plocs) l = -1;
    f.pg->vsh_constants[0][0] = 0x3F800000;
    f.w(0x1880, 0xFFFFFFFF);
    // The sources above are nonzero and the outputs hold a fill pattern, so a row written by
    // mistake shows up in the comparison with the copies, even if it is written with zeros.
    memset(&f.v, 0xAB, sizeof f.v);
    memset(&f.p, 0xAB, sizeof f.p);
    VshUniformValues v0 = f.v;
    PshUniformValues p0 = f.p;
    f.fill();
    EXPECT_EQ(memcmp(&v0, &f.v, sizeof v0), 0);
    EXPECT_EQ(memcmp(&p0, &f.p, sizeof p0), 0);
    // Lighting rows belong to fixed-function states only.
    for (int32_t& l : f.vlocs) l = 0;
    f.pg->ltctxa[0][0] = 0x40000000;
    f.fill(false);
    // With every location present, a program state must still leave the pattern in the lighting
    // row.
    EXPECT_EQ(memcmp(v0.ltctxa, f.v.ltctxa, sizeof v0.ltctxa), 0);
    f.fill(true);
    EXPECT_EQ(f.v.ltctxa[0][0], 2.0f);
    // The constant set at the start was held back only by its location of -1; 0x3F800000 is 1.0f.
    EXPECT_EQ(f.v.c[0][0], 1.0f);
}

}  // namespace
