// The Kelvin method handlers of PGRAPH: the method table against the class's
// method lists, and per group the state each method leaves: registers and
// their fields, state fields, dirty flags and renderer operations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "gpu_fixture.h"
#include "log_capture.h"

using namespace gpu;

namespace {

// Indexes the table by method number over four, masked to 2048 slots, so 0x2000 would wrap round
// to slot 0. A slot without an entry holds a null name, so pass only methods that the table has.
const char* name_of(unsigned m) { return pgraph_kelvin_methods[(m >> 2) & 0x7FF].name; }

// Copies the float's bit pattern instead of converting its value, since methods take floats as raw
// words: bits(1.0f) is 0x3F800000, not 1.
uint32_t bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// The class's methods as the lists give them: `first` to `last` every
// `stride` bytes, one array whose base is `base` (0: `first`).
struct ListedMethod {
    // `last` is inclusive. With a stride of 0x10 or 0x40 the elements of one array lie among those
    // of its neighbours: 0x3C0 to 0x3F0 by 0x10 gives 0x3C0, 0x3D0, 0x3E0 and 0x3F0.
    unsigned first, last, stride;
    const char* name;
    // Rows that leave this out get 0 from aggregate initialisation. The later bump matrix rows set
    // it, because their four-word blocks are 0x40 apart and no single stride covers them: the
    // block at 0x1B68 still counts from 0x1B28.
    unsigned base;
};

// Written out by hand and not derived from the table, so that the two can disagree. A long span
// goes by the name of its first method: 0x840 to 0x93C is 64 words under SET_TEXGEN_PLANE_S. A
// method added to or removed from the table needs the same change here, and in the two totals that
// the test below expects.
const ListedMethod kListed[] = {
    {0x000, 0x000, 4, "SET_OBJECT"},
    {0x100, 0x100, 4, "NO_OPERATION"},
    {0x110, 0x110, 4, "WAIT_FOR_IDLE"},
    {0x120, 0x120, 4, "SET_FLIP_READ"},
    {0x124, 0x124, 4, "SET_FLIP_WRITE"},
    {0x128, 0x128, 4, "SET_FLIP_MODULO"},
    {0x12C, 0x12C, 4, "FLIP_INCREMENT_WRITE"},
    {0x130, 0x130, 4, "FLIP_STALL"},
    // Surfaces, DMA contexts, clears, reports and semaphores.
    {0x180, 0x180, 4, "SET_CONTEXT_DMA_NOTIFIES"},
    {0x184, 0x184, 4, "SET_CONTEXT_DMA_A"},
    {0x188, 0x188, 4, "SET_CONTEXT_DMA_B"},
    {0x190, 0x190, 4, "SET_CONTEXT_DMA_STATE"},
    {0x194, 0x194, 4, "SET_CONTEXT_DMA_COLOR"},
    {0x198, 0x198, 4, "SET_CONTEXT_DMA_ZETA"},
    {0x19C, 0x19C, 4, "SET_CONTEXT_DMA_VERTEX_A"},
    {0x1A0, 0x1A0, 4, "SET_CONTEXT_DMA_VERTEX_B"},
    {0x1A4, 0x1A4, 4, "SET_CONTEXT_DMA_SEMAPHORE"},
    {0x1A8, 0x1A8, 4, "SET_CONTEXT_DMA_REPORT"},
    {0x200, 0x200, 4, "SET_SURFACE_CLIP_HORIZONTAL"},
    {0x204, 0x204, 4, "SET_SURFACE_CLIP_VERTICAL"},
    {0x208, 0x208, 4, "SET_SURFACE_FORMAT"},
    {0x20C, 0x20C, 4, "SET_SURFACE_PITCH"},
    {0x210, 0x210, 4, "SET_SURFACE_COLOR_OFFSET"},
    {0x214, 0x214, 4, "SET_SURFACE_ZETA_OFFSET"},
    {0x17C8, 0x17C8, 4, "CLEAR_REPORT_VALUE"},
    {0x17CC, 0x17CC, 4, "SET_ZPASS_PIXEL_COUNT_ENABLE"},
    {0x17D0, 0x17D0, 4, "GET_REPORT"},
    {0x1D6C, 0x1D6C, 4, "SET_SEMAPHORE_OFFSET"},
    {0x1D70, 0x1D70, 4, "BACK_END_WRITE_SEMAPHORE_RELEASE"},
    {0x1D78, 0x1D78, 4, "SET_ZMIN_MAX_CONTROL"},
    {0x1D7C, 0x1D7C, 4, "SET_ANTI_ALIASING_CONTROL"},
    {0x1D8C, 0x1D8C, 4, "SET_ZSTENCIL_CLEAR_VALUE"},
    {0x1D90, 0x1D90, 4, "SET_COLOR_CLEAR_VALUE"},
    {0x1D94, 0x1D94, 4, "CLEAR_SURFACE"},
    {0x1D98, 0x1D98, 4, "SET_CLEAR_RECT_HORIZONTAL"},
    {0x1D9C, 0x1D9C, 4, "SET_CLEAR_RECT_VERTICAL"},
    // Raster and pixel state.
    {0x290, 0x290, 4, "SET_CONTROL0"},
    {0x29C, 0x29C, 4, "SET_FOG_MODE"},
    {0x2A4, 0x2A4, 4, "SET_FOG_ENABLE"},
    {0x2A8, 0x2A8, 4, "SET_FOG_COLOR"},
    {0x2B4, 0x2B4, 4, "SET_WINDOW_CLIP_TYPE"},
    {0x2C0, 0x2DC, 4, "SET_WINDOW_CLIP_HORIZONTAL"},
    {0x2E0, 0x2FC, 4, "SET_WINDOW_CLIP_VERTICAL"},
    {0x300, 0x300, 4, "SET_ALPHA_TEST_ENABLE"},
    {0x304, 0x304, 4, "SET_BLEND_ENABLE"},
    {0x308, 0x308, 4, "SET_CULL_FACE_ENABLE"},
    {0x30C, 0x30C, 4, "SET_DEPTH_TEST_ENABLE"},
    {0x310, 0x310, 4, "SET_DITHER_ENABLE"},
    {0x31C, 0x31C, 4, "SET_POINT_SMOOTH_ENABLE"},
    {0x320, 0x320, 4, "SET_LINE_SMOOTH_ENABLE"},
    {0x324, 0x324, 4, "SET_POLY_SMOOTH_ENABLE"},
    {0x32C, 0x32C, 4, "SET_STENCIL_TEST_ENABLE"},
    {0x330, 0x330, 4, "SET_POLY_OFFSET_POINT_ENABLE"},
    {0x334, 0x334, 4, "SET_POLY_OFFSET_LINE_ENABLE"},
    {0x338, 0x338, 4, "SET_POLY_OFFSET_FILL_ENABLE"},
    {0x33C, 0x33C, 4, "SET_ALPHA_FUNC"},
    {0x340, 0x340, 4, "SET_ALPHA_REF"},
    {0x344, 0x344, 4, "SET_BLEND_FUNC_SFACTOR"},
    {0x348, 0x348, 4, "SET_BLEND_FUNC_DFACTOR"},
    {0x34C, 0x34C, 4, "SET_BLEND_COLOR"},
    {0x350, 0x350, 4, "SET_BLEND_EQUATION"},
    {0x354, 0x354, 4, "SET_DEPTH_FUNC"},
    {0x358, 0x358, 4, "SET_COLOR_MASK"},
    {0x35C, 0x35C, 4, "SET_DEPTH_MASK"},
    {0x360, 0x360, 4, "SET_STENCIL_MASK"},
    {0x364, 0x364, 4, "SET_STENCIL_FUNC"},
    {0x368, 0x368, 4, "SET_STENCIL_FUNC_REF"},
    {0x36C, 0x36C, 4, "SET_STENCIL_FUNC_MASK"},
    {0x370, 0x370, 4, "SET_STENCIL_OP_FAIL"},
    {0x374, 0x374, 4, "SET_STENCIL_OP_ZFAIL"},
    {0x378, 0x378, 4, "SET_STENCIL_OP_ZPASS"},
    {0x37C, 0x37C, 4, "SET_SHADE_MODE"},
    {0x384, 0x384, 4, "SET_POLYGON_OFFSET_SCALE_FACTOR"},
    {0x388, 0x388, 4, "SET_POLYGON_OFFSET_BIAS"},
    {0x38C, 0x38C, 4, "SET_FRONT_POLYGON_MODE"},
    {0x390, 0x390, 4, "SET_BACK_POLYGON_MODE"},
    {0x394, 0x394, 4, "SET_CLIP_MIN"},
    {0x398, 0x398, 4, "SET_CLIP_MAX"},
    {0x39C, 0x39C, 4, "SET_CULL_FACE"},
    {0x3A0, 0x3A0, 4, "SET_FRONT_FACE"},
    {0x43C, 0x43C, 4, "SET_POINT_SIZE"},
    {0x9FC, 0x9FC, 4, "SET_PROVOKING_VERTEX"},
    {0x17BC, 0x17BC, 4, "SET_LOGIC_OP_ENABLE"},
    {0x17C0, 0x17C0, 4, "SET_LOGIC_OP"},
    {0x1E68, 0x1E68, 4, "SET_SHADOW_ZSLOPE_THRESHOLD"},
    {0x1E6C, 0x1E6C, 4, "SET_SHADOW_DEPTH_FUNC"},
    // Transform and lighting.
    {0x680, 0x6BC, 4, "SET_COMPOSITE_MATRIX"},
    {0x440, 0x47C, 4, "SET_PROJECTION_MATRIX"},
    {0x480, 0x57C, 4, "SET_MODEL_VIEW_MATRIX"},
    {0x580, 0x67C, 4, "SET_INVERSE_MODEL_VIEW_MATRIX"},
    {0xA50, 0xA5C, 4, "SET_EYE_POSITION"},
    {0x9D0, 0x9DC, 4, "SET_FOG_PLANE"},
    {0xAF0, 0xAFC, 4, "SET_VIEWPORT_SCALE"},
    {0xA20, 0xA2C, 4, "SET_VIEWPORT_OFFSET"},
    {0x840, 0x93C, 4, "SET_TEXGEN_PLANE_S"},
    {0x6C0, 0x7BC, 4, "SET_TEXTURE_MATRIX"},
    {0x1000, 0x13FC, 4, "SET_LIGHT_AMBIENT_COLOR"},
    {0x17E0, 0x17E8, 4, "SET_EYE_DIRECTION"},
    {0xA10, 0xA18, 4, "SET_SCENE_AMBIENT_COLOR"},
    {0x3A8, 0x3B0, 4, "SET_MATERIAL_EMISSION"},
    {0x9C0, 0x9C8, 4, "SET_FOG_PARAMS"},
    {0xC00, 0xDFC, 4, "SET_BACK_LIGHT_AMBIENT_COLOR"},
    {0x294, 0x294, 4, "SET_LIGHT_CONTROL"},
    {0x298, 0x298, 4, "SET_COLOR_MATERIAL"},
    {0x2A0, 0x2A0, 4, "SET_FOG_GEN_MODE"},
    {0x314, 0x314, 4, "SET_LIGHTING_ENABLE"},
    {0x318, 0x318, 4, "SET_POINT_PARAMS_ENABLE"},
    {0x328, 0x328, 4, "SET_SKIN_MODE"},
    {0x3A4, 0x3A4, 4, "SET_NORMALIZATION_ENABLE"},
    {0x3B4, 0x3B4, 4, "SET_MATERIAL_ALPHA"},
    {0x3B8, 0x3B8, 4, "SET_SPECULAR_ENABLE"},
    {0x3BC, 0x3BC, 4, "SET_LIGHT_ENABLE_MASK"},
    {0x3C0, 0x3F0, 0x10, "SET_TEXGEN_S"},
    {0x3C4, 0x3F4, 0x10, "SET_TEXGEN_T"},
    {0x3C8, 0x3F8, 0x10, "SET_TEXGEN_R"},
    {0x3CC, 0x3FC, 0x10, "SET_TEXGEN_Q"},
    {0x420, 0x42C, 4, "SET_TEXTURE_MATRIX_ENABLE"},
    {0x9CC, 0x9CC, 4, "SET_TEXGEN_VIEW_MODEL"},
    {0x9E0, 0x9F4, 4, "SET_SPECULAR_PARAMS"},
    {0xA30, 0xA4C, 4, "SET_POINT_PARAMS"},
    {0x181C, 0x1824, 4, "SET_EYE_VECTOR"},
    {0x1E28, 0x1E3C, 4, "SET_SPECULAR_PARAMS_BACK"},
    {0x1E94, 0x1E94, 4, "SET_TRANSFORM_EXECUTION_MODE"},
    // Vertex programs.
    {0xB00, 0xB7C, 4, "SET_TRANSFORM_PROGRAM"},
    {0xB80, 0xBFC, 4, "SET_TRANSFORM_CONSTANT"},
    {0x1E80, 0x1E8C, 4, "SET_TRANSFORM_DATA"},
    {0x1E90, 0x1E90, 4, "LAUNCH_TRANSFORM_PROGRAM"},
    {0x1E98, 0x1E98, 4, "SET_TRANSFORM_PROGRAM_CXT_WRITE_EN"},
    {0x1E9C, 0x1E9C, 4, "SET_TRANSFORM_PROGRAM_LOAD"},
    {0x1EA0, 0x1EA0, 4, "SET_TRANSFORM_PROGRAM_START"},
    {0x1EA4, 0x1EA4, 4, "SET_TRANSFORM_CONSTANT_LOAD"},
    // Vertex input and draws.
    {0x17FC, 0x17FC, 4, "SET_BEGIN_END"},
    {0x1720, 0x175C, 4, "SET_VERTEX_DATA_ARRAY_OFFSET"},
    {0x1760, 0x179C, 4, "SET_VERTEX_DATA_ARRAY_FORMAT"},
    {0x1810, 0x1810, 4, "DRAW_ARRAYS"},
    {0x1800, 0x1800, 4, "ARRAY_ELEMENT16"},
    {0x1808, 0x1808, 4, "ARRAY_ELEMENT32"},
    {0x1818, 0x1818, 4, "INLINE_ARRAY"},
    {0x1500, 0x1508, 4, "SET_VERTEX3F"},
    {0x1518, 0x1524, 4, "SET_VERTEX4F"},
    {0x1530, 0x1538, 4, "SET_NORMAL3F"},
    {0x1540, 0x1548, 4, "SET_NORMAL3S"},
    {0x1550, 0x155C, 4, "SET_DIFFUSE_COLOR4F"},
    {0x1560, 0x1568, 4, "SET_DIFFUSE_COLOR3F"},
    {0x156C, 0x156C, 4, "SET_DIFFUSE_COLOR4UB"},
    {0x1570, 0x157C, 4, "SET_SPECULAR_COLOR4F"},
    {0x1580, 0x1588, 4, "SET_SPECULAR_COLOR3F"},
    {0x158C, 0x158C, 4, "SET_SPECULAR_COLOR4UB"},
    {0x1590, 0x1594, 4, "SET_TEXCOORD0_2F"},
    {0x1598, 0x1598, 4, "SET_TEXCOORD0_2S"},
    {0x15A0, 0x15AC, 4, "SET_TEXCOORD0_4F"},
    {0x15B0, 0x15B4, 4, "SET_TEXCOORD0_4S"},
    {0x15B8, 0x15BC, 4, "SET_TEXCOORD1_2F"},
    {0x15C0, 0x15C0, 4, "SET_TEXCOORD1_2S"},
    {0x15C8, 0x15D4, 4, "SET_TEXCOORD1_4F"},
    {0x15D8, 0x15DC, 4, "SET_TEXCOORD1_4S"},
    {0x15E0, 0x15E4, 4, "SET_TEXCOORD2_2F"},
    {0x15E8, 0x15E8, 4, "SET_TEXCOORD2_2S"},
    {0x15F0, 0x15FC, 4, "SET_TEXCOORD2_4F"},
    {0x1600, 0x1604, 4, "SET_TEXCOORD2_4S"},
    {0x1608, 0x160C, 4, "SET_TEXCOORD3_2F"},
    {0x1610, 0x1610, 4, "SET_TEXCOORD3_2S"},
    {0x1620, 0x162C, 4, "SET_TEXCOORD3_4F"},
    {0x1630, 0x1634, 4, "SET_TEXCOORD3_4S"},
    {0x1698, 0x1698, 4, "SET_FOG_COORD"},
    {0x169C, 0x169C, 4, "SET_WEIGHT1F"},
    {0x16A0, 0x16A4, 4, "SET_WEIGHT2F"},
    {0x16B0, 0x16B8, 4, "SET_WEIGHT3F"},
    {0x16C0, 0x16CC, 4, "SET_WEIGHT4F"},
    {0x1880, 0x18FC, 4, "SET_VERTEX_DATA2F_M"},
    {0x1900, 0x193C, 4, "SET_VERTEX_DATA2S"},
    {0x1940, 0x197C, 4, "SET_VERTEX_DATA4UB"},
    {0x1980, 0x19FC, 4, "SET_VERTEX_DATA4S_M"},
    {0x1A00, 0x1AFC, 4, "SET_VERTEX_DATA4F_M"},
    // Texture stages, combiners and pixel-shader state.
    {0x1B00, 0x1BC0, 0x40, "SET_TEXTURE_OFFSET"},
    {0x1B04, 0x1BC4, 0x40, "SET_TEXTURE_FORMAT"},
    {0x1B08, 0x1BC8, 0x40, "SET_TEXTURE_ADDRESS"},
    {0x1B0C, 0x1BCC, 0x40, "SET_TEXTURE_CONTROL0"},
    {0x1B10, 0x1BD0, 0x40, "SET_TEXTURE_CONTROL1"},
    {0x1B14, 0x1BD4, 0x40, "SET_TEXTURE_FILTER"},
    {0x1B1C, 0x1BDC, 0x40, "SET_TEXTURE_IMAGE_RECT"},
    {0x1B20, 0x1BE0, 0x40, "SET_TEXTURE_PALETTE"},
    {0x1B24, 0x1BE4, 0x40, "SET_TEXTURE_BORDER_COLOR"},
    {0x1B38, 0x1BF8, 0x40, "SET_TEXTURE_SET_BUMP_ENV_SCALE"},
    {0x1B3C, 0x1BFC, 0x40, "SET_TEXTURE_SET_BUMP_ENV_OFFSET"},
    {0x1B28, 0x1B34, 4, "SET_TEXTURE_SET_BUMP_ENV_MAT"},
    {0x1B68, 0x1B74, 4, "SET_TEXTURE_SET_BUMP_ENV_MAT", 0x1B28},
    {0x1BA8, 0x1BB4, 4, "SET_TEXTURE_SET_BUMP_ENV_MAT", 0x1B28},
    {0x1BE8, 0x1BF4, 4, "SET_TEXTURE_SET_BUMP_ENV_MAT", 0x1B28},
    {0xA60, 0xA7C, 4, "SET_COMBINER_FACTOR0"},
    {0xA80, 0xA9C, 4, "SET_COMBINER_FACTOR1"},
    {0x260, 0x27C, 4, "SET_COMBINER_ALPHA_ICW"},
    {0xAA0, 0xABC, 4, "SET_COMBINER_ALPHA_OCW"},
    {0xAC0, 0xADC, 4, "SET_COMBINER_COLOR_ICW"},
    {0x1E40, 0x1E5C, 4, "SET_COMBINER_COLOR_OCW"},
    {0x1E60, 0x1E60, 4, "SET_COMBINER_CONTROL"},
    {0x288, 0x288, 4, "SET_COMBINER_SPECULAR_FOG_CW0"},
    {0x28C, 0x28C, 4, "SET_COMBINER_SPECULAR_FOG_CW1"},
    {0x1E20, 0x1E24, 4, "SET_SPECULAR_FOG_FACTOR"},
    {0xAE0, 0xAEC, 4, "SET_COLOR_KEY_COLOR"},
    {0x1E70, 0x1E70, 4, "SET_SHADER_STAGE_PROGRAM"},
    {0x1E74, 0x1E74, 4, "SET_DOT_RGBMAPPING"},
    {0x1E78, 0x1E78, 4, "SET_SHADER_OTHER_STAGE_INPUT"},
    {0x17F8, 0x17F8, 4, "SET_SHADER_CLIP_PLANE_MODE"},
};

// Compares both ways. The list is first spread out to one map entry per method number, then each
// of the 2048 slots is looked up in it: a listed slot must be filled in correctly and an unlisted
// one must be empty.
TEST(KelvinTable, EveryListedMethodAndNothingElse)
{
    std::map<unsigned, const ListedMethod*> listed;
    std::set<std::string> names;
    for (const ListedMethod& l : kListed) {
        names.insert(l.name);
        for (unsigned m = l.first; m <= l.last; m += l.stride) {
            // A fatal check, since a second row for the same number would overwrite the first in
            // the map and hide one of the two claims.
            ASSERT_EQ(listed.count(m), 0u) << "listed twice: " << std::hex << m;
            listed[m] = &l;
        }
    }
    EXPECT_EQ(listed.size(), 1322u) << "methods and array elements";
    // The set counts names and not rows, so the four bump matrix rows add one name between them.
    EXPECT_EQ(names.size(), 201u) << "named methods";

    std::map<std::string, MethodFunc> handler_of;
    std::set<MethodFunc> handlers;
    // 2048 slots of four bytes cover method numbers 0 to 0x1FFC.
    for (unsigned slot = 0; slot < 2048; slot++) {
        unsigned m = slot * 4;
        const KelvinMethodInfo& e = pgraph_kelvin_methods[slot];
        auto it = listed.find(m);
        if (it == listed.end()) {
            EXPECT_EQ(e.handler, nullptr) << "not listed: " << std::hex << m;
            EXPECT_EQ(e.name, nullptr) << std::hex << m;
            continue;
        }
        const ListedMethod& l = *it->second;
        // These two checks end the test on failure, because the lines below build a std::string
        // from the name and a null pointer there would be undefined behaviour.
        ASSERT_NE(e.handler, nullptr) << std::hex << m;
        ASSERT_NE(e.name, nullptr) << std::hex << m;
        // The list leaves out the prefix NV097_ that the table's names carry.
        EXPECT_EQ(std::string(e.name), std::string("NV097_") + l.name) << std::hex << m;
        // For an array the base is the first element's number in each of its slots. The slot for
        // 0x2C8, for example, must hold 0x2C0.
        EXPECT_EQ(e.base, l.base ? l.base : l.first) << e.name << " at " << std::hex << m;
        // Every element of a method has the method's one handler, and no two
        // methods share one.
        auto h = handler_of.emplace(e.name, e.handler);
        // emplace leaves an existing entry alone and returns it, so from the second element of a
        // method on, this compares with the handler stored for its first element.
        EXPECT_EQ(h.first->second, e.handler) << e.name << " at " << std::hex << m;
        handlers.insert(e.handler);
    }
    // The two totals work together: 201 names with one handler each, and 201 distinct handlers,
    // leave no room for two names to share a handler.
    EXPECT_EQ(handler_of.size(), 201u);
    EXPECT_EQ(handlers.size(), 201u) << "one handler per method";
}

// A register's word before and after one method with one parameter word; the
// register is marked changed exactly when its word changed.
struct RegRow {
    // `p` is the parameter word and `reg` the register to look at. A method that touches two
    // registers gets a row for each, and a row whose `before` equals `after` states that the
    // method must not mark the register.
    unsigned method;
    uint32_t p;
    unsigned reg;
    uint32_t before, after;
};

// Runs the rows in order on one rig. Only the row's own register is set beforehand, so other
// registers keep what earlier rows left in them; a row whose result depends on a second register
// must allow for that.
void check_reg_rows(Rig& r, const RegRow* rows, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const RegRow& row = rows[i];
        r.gr(row.reg) = row.before;
        // Cleared after the register is seeded and before the method is sent, so that a mark found
        // afterwards comes from this method and not from an earlier row.
        pgraph_clear_dirty_reg_map(&r.pg());
        r.send(row.method, {row.p});
        EXPECT_EQ(r.gr(row.reg), row.after)
            << name_of(row.method) << " " << std::hex << row.p << " at " << row.reg << " from " << row.before;
        // Checks both directions: a changed word without a mark fails, and so does a mark on a
        // word that kept its value.
        EXPECT_EQ(pgraph_is_reg_dirty(&r.pg(), row.reg), row.before != row.after)
            << name_of(row.method) << " " << std::hex << row.p;
    }
}

// As a starting word it shows which bits a method clears. A zero start shows only the bits it
// sets, and a method that overwrote its neighbours' bits with zero would go unseen.
constexpr uint32_t kOnes = 0xFFFFFFFF;

// Surfaces, DMA contexts, clears, reports and semaphores.

TEST(KelvinSurfaces, DmaContextsAndSurfaceDescription)
{
    Rig r;
    r.bind_kelvin();
    PGRAPHState& pg = r.pg();
    // Pairs each method with a pointer to the state member it should fill, so one loop can check
    // all ten.
    struct {
        unsigned method;
        hwaddr PGRAPHState::*field;
    } dmas[] = {
        {NV097_SET_CONTEXT_DMA_NOTIFIES, &PGRAPHState::dma_notifies},
        {NV097_SET_CONTEXT_DMA_A, &PGRAPHState::dma_a},
        {NV097_SET_CONTEXT_DMA_B, &PGRAPHState::dma_b},
        {NV097_SET_CONTEXT_DMA_STATE, &PGRAPHState::dma_state},
        {NV097_SET_CONTEXT_DMA_COLOR, &PGRAPHState::dma_color},
        {NV097_SET_CONTEXT_DMA_ZETA, &PGRAPHState::dma_zeta},
        {NV097_SET_CONTEXT_DMA_VERTEX_A, &PGRAPHState::dma_vertex_a},
        {NV097_SET_CONTEXT_DMA_VERTEX_B, &PGRAPHState::dma_vertex_b},
        {NV097_SET_CONTEXT_DMA_SEMAPHORE, &PGRAPHState::dma_semaphore},
        {NV097_SET_CONTEXT_DMA_REPORT, &PGRAPHState::dma_report},
    };
    // Goes up by 0x10 per method, from 0x3000 to 0x3090, so a handler that stored into another
    // method's field would leave a value that does not match.
    uint32_t instance = 0x3000;
    for (auto& dma : dmas) {
        // Empties the recording for each method, so the comparison below sees the operations of
        // this one method alone.
        rec_clear();
        r.send(dma.method, {instance});
        EXPECT_EQ(pg.*dma.field, instance) << name_of(dma.method);
        // Only the colour target waits for the renderer to finish with it.
        std::vector<std::string> want;
        if (dma.method == NV097_SET_CONTEXT_DMA_COLOR) want = {"surface_update 0 1 1"};
        EXPECT_EQ(rec_ops(), want) << name_of(dma.method);
        instance += 0x10;
    }
    EXPECT_TRUE(pg.surface_color.buffer_dirty);
    EXPECT_TRUE(pg.surface_zeta.buffer_dirty);
    // Counted as a difference, because the loop above has already bound a report object once.
    long reports = rec_process_pending_reports_calls();
    r.send(NV097_SET_CONTEXT_DMA_REPORT, {0x4000});
    EXPECT_EQ(rec_process_pending_reports_calls(), reports + 1) << "reports on the old object go out first";
    // Those reports are written while the old object is still the one named.
    static hwaddr named_at_reports;
    // A copy of the recording renderer with one operation replaced. The lambda has to be
    // captureless to become a plain function pointer, which is why it reports through a static
    // variable.
    PGRAPHRenderer probe = g_recording_renderer;
    probe.ops.process_pending_reports = [](NV2AState* d) { named_at_reports = d->pgraph.dma_report; };
    pg.renderer = &probe;
    r.send(NV097_SET_CONTEXT_DMA_REPORT, {0x5000});
    // The probe lives on this function's stack and goes away before the rig does, so the renderer
    // pointer must be set back before the test ends.
    pg.renderer = &g_recording_renderer;
    // 0x4000 is the object named by the previous send. Seeing 0x5000 here would mean that the
    // field was replaced first and pending reports would land in the new object.
    EXPECT_EQ(named_at_reports, 0x4000u);
    EXPECT_EQ(pg.dma_report, 0x5000u);

    // Starts the recording that the last check of this test reads. The nine surface methods sent
    // from here on must each add one surface_update, so a method added below changes that count.
    rec_clear();
    // The low half is the origin and the high half the size: 0x02800010 is x 0x10 and width 0x280,
    // which is 640. The vertical word below splits in the same way into 0x20 and 480.
    r.send(NV097_SET_SURFACE_CLIP_HORIZONTAL, {0x02800010});
    r.send(NV097_SET_SURFACE_CLIP_VERTICAL, {0x01E00020});
    EXPECT_EQ(pg.surface_shape.clip_x, 0x10u);
    EXPECT_EQ(pg.surface_shape.clip_width, 640u);
    EXPECT_EQ(pg.surface_shape.clip_y, 0x20u);
    EXPECT_EQ(pg.surface_shape.clip_height, 480u);

    pg.surface_color.buffer_dirty = pg.surface_zeta.buffer_dirty = false;
    // Read from the lowest digit up, 0x0A091128 holds colour format 8, zeta format 2, type 1 and
    // anti-aliasing 1, then a byte each for log width 9 and log height 0xA.
    r.send(NV097_SET_SURFACE_FORMAT, {0x0A091128});
    EXPECT_EQ(pg.surface_shape.color_format, 8u);
    EXPECT_EQ(pg.surface_shape.zeta_format, 2u);
    EXPECT_EQ(pg.surface_type, 1u);
    EXPECT_EQ(pg.surface_shape.anti_aliasing, 1u);
    EXPECT_EQ(pg.surface_shape.log_width, 9u);
    EXPECT_EQ(pg.surface_shape.log_height, 0xAu);
    EXPECT_TRUE(pg.surface_color.buffer_dirty && pg.surface_zeta.buffer_dirty) << "a new type";
    pg.surface_color.buffer_dirty = pg.surface_zeta.buffer_dirty = false;
    // Keeps type 1 but changes the colour format, the zeta format and the anti-aliasing. The
    // buffers must stay unmarked, which shows that the type alone decides.
    r.send(NV097_SET_SURFACE_FORMAT, {0x0A090113});
    EXPECT_EQ(pg.surface_shape.color_format, 3u) << "the other fields still change";
    EXPECT_FALSE(pg.surface_color.buffer_dirty || pg.surface_zeta.buffer_dirty) << "the same type";

    // One word carries both pitches, colour in the low half and zeta in the high half. The sends
    // after it check that each half marks its own surface and only when its value changes.
    r.send(NV097_SET_SURFACE_PITCH, {0x02000280});
    EXPECT_EQ(pg.surface_color.pitch, 0x280u);
    EXPECT_EQ(pg.surface_zeta.pitch, 0x200u);
    EXPECT_TRUE(pg.surface_color.buffer_dirty && pg.surface_zeta.buffer_dirty);
    pg.surface_color.buffer_dirty = pg.surface_zeta.buffer_dirty = false;
    r.send(NV097_SET_SURFACE_PITCH, {0x04000280});
    EXPECT_FALSE(pg.surface_color.buffer_dirty) << "colour pitch unchanged";
    EXPECT_TRUE(pg.surface_zeta.buffer_dirty);
    // Both flags are now clear, so the ones checked after the two offsets can only come from those
    // offsets.
    pg.surface_zeta.buffer_dirty = false;
    r.send(NV097_SET_SURFACE_COLOR_OFFSET, {0x100000});
    r.send(NV097_SET_SURFACE_ZETA_OFFSET, {0x200000});
    EXPECT_EQ(pg.surface_color.offset, 0x100000u);
    EXPECT_EQ(pg.surface_zeta.offset, 0x200000u);
    EXPECT_TRUE(pg.surface_color.buffer_dirty && pg.surface_zeta.buffer_dirty);
    pg.surface_color.buffer_dirty = false;
    r.send(NV097_SET_SURFACE_COLOR_OFFSET, {0x100000});
    EXPECT_FALSE(pg.surface_color.buffer_dirty) << "the same offset";
    // The two sends that repeat a value, in whole or in part, count as well: the wait for the
    // renderer does not depend on whether anything changes.
    std::vector<std::string> want(9, "surface_update 0 1 1");
    EXPECT_EQ(rec_ops(), want) << "before every change of the description";
}

TEST(KelvinSurfaces, ClearAndControlRegisters)
{
    Rig r;
    r.bind_kelvin();
    // For the first method, a low byte of 0x11 sets bit 4 and 0x01 clears it, while 0x21 leaves
    // the register as it was. Anti-aliasing control passes on bit 0 alone: 3 stores 1, and 2
    // clears the bit and keeps the rest. The remaining methods store their word whole.
    const RegRow rows[] = {
        {NV097_SET_ZMIN_MAX_CONTROL, 0x11, NV_PGRAPH_ZCOMPRESSOCCLUDE, 0, 0x10},
        {NV097_SET_ZMIN_MAX_CONTROL, 0x01, NV_PGRAPH_ZCOMPRESSOCCLUDE, kOnes, ~0x10u},
        {NV097_SET_ZMIN_MAX_CONTROL, 0x21, NV_PGRAPH_ZCOMPRESSOCCLUDE, 0x10, 0x10},
        {NV097_SET_ZMIN_MAX_CONTROL, 0x121, NV_PGRAPH_ZCOMPRESSOCCLUDE, 0, 0} /* only the low byte counts */,
        {NV097_SET_ANTI_ALIASING_CONTROL, 3, NV_PGRAPH_ANTIALIASING, 0, 1},
        {NV097_SET_ANTI_ALIASING_CONTROL, 2, NV_PGRAPH_ANTIALIASING, kOnes, ~1u},
        {NV097_SET_ZSTENCIL_CLEAR_VALUE, 0xFFFFFF00, NV_PGRAPH_ZSTENCILCLEARVALUE, 0, 0xFFFFFF00},
        {NV097_SET_COLOR_CLEAR_VALUE, 0x80FF8040, NV_PGRAPH_COLORCLEARVALUE, 0, 0x80FF8040},
        {NV097_SET_CLEAR_RECT_HORIZONTAL, 0x027F0000, NV_PGRAPH_CLEARRECTX, 0, 0x027F0000},
        {NV097_SET_CLEAR_RECT_VERTICAL, 0x01DF0000, NV_PGRAPH_CLEARRECTY, 0, 0x01DF0000},
        {NV097_SET_SEMAPHORE_OFFSET, 0x40, NV_PGRAPH_SEMAPHOREOFFSET, 0, 0x40},
    };
    check_reg_rows(r, rows, sizeof rows / sizeof rows[0]);

    rec_clear();
    r.send(NV097_CLEAR_SURFACE, {0xF3});
    // 2 has its lowest bit clear and still enables counting, so the whole word is tested against
    // zero.
    r.send(NV097_SET_ZPASS_PIXEL_COUNT_ENABLE, {2});
    EXPECT_TRUE(r.pg().zpass_pixel_count_enable);
    r.send(NV097_SET_ZPASS_PIXEL_COUNT_ENABLE, {0});
    EXPECT_FALSE(r.pg().zpass_pixel_count_enable);
    r.send(NV097_CLEAR_REPORT_VALUE, {0});
    LogCapture log;
    r.send(NV097_GET_REPORT, {0x01000040});
    // The type is in the top byte. Type 1 above is handed on with its word unchanged; this one has
    // type 2 and must not show up in the recording.
    r.send(NV097_GET_REPORT, {0x02000050});
    // The two sends that switch counting on and off are missing from the list on purpose: they
    // change state and call no renderer operation.
    std::vector<std::string> want = {"clear_surface 000000f3", "clear_report_value", "get_report 01000040"};
    EXPECT_EQ(rec_ops(), want) << "only z-pass counts reach the renderer";
    EXPECT_LE(log.count("nv2a: guest report of type 2 unsupported; dropped"), 1);
}

TEST(KelvinSurfaces, ClearColorForEveryFormat)
{
    // The method interface is not needed here. Each row sets the format and the clear word in the
    // state directly and calls the conversion function.
    Rig r;
    struct {
        uint32_t format, value;
        float rgba[4];
    } rows[] = {
        {8, 0x80FF8040, {1.0f, 128 / 255.0f, 64 / 255.0f, 128 / 255.0f}},
        {3, 0x80FF8040, {16 / 31.0f, 2 / 63.0f, 0.0f, 1.0f}},
        {4, 0x80FF8040, {1.0f, 128 / 255.0f, 64 / 255.0f, 1.0f}},
        {5, 0x12345678, {0x34 / 255.0f, 0x56 / 255.0f, 0x78 / 255.0f, 1.0f}},
        {6, 0xFF0000FF, {0.0f, 0.0f, 1.0f, 1.0f}},  // alpha from 7 bits
        {7, 0x40000000, {0.0f, 0.0f, 0.0f, 64 / 127.0f}},
        {1, 0x00007C1F, {1.0f, 0.0f, 1.0f, 1.0f}},
        {2, 0x000003E0, {0.0f, 1.0f, 0.0f, 1.0f}},
        {9, 0xFFFFFFFF, {1.0f, 0.0f, 1.0f, 1.0f}},  // unsupported: magenta
        {10, 0, {1.0f, 0.0f, 1.0f, 1.0f}},
    };
    for (auto& row : rows) {
        r.pg().surface_shape.color_format = row.format;
        r.gr(NV_PGRAPH_COLORCLEARVALUE) = row.value;
        float rgba[4];
        pgraph_get_clear_color(&r.pg(), rgba);
        for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(rgba[i], row.rgba[i]) << "format " << row.format << " " << i;
    }
}

TEST(KelvinSurfaces, ClearDepthAndStencilForEveryFormat)
{
    Rig r;
    struct {
        uint32_t zeta_format, z_format, value;
        float depth;
        int stencil;
    } rows[] = {
        {2, 0, 0xFFFFFF00, 1.0f, 0},
        {2, 0, 0x800000A5, (float)(0x800000 / 16777215.0), 0xA5},
        {2, 1, 0x7F000003, 1.0f / 1.0e30f, 3},  // the float with bits 0x3F800000
        {1, 0, 0xABCD8000, (float)(0x8000 / 65535.0), 0},
        {1, 1, 0x12340000, 0.0f, 0},           // zero stays zero
        {1, 1, 0x00008000, 2.0f / 511.9375f, 0},  // bits 0x3C000000 + (0x8000 << 11)
        {3, 0, 0x12345678, 1.0f, 0},           // unknown: the defaults
    };
    for (auto& row : rows) {
        r.pg().surface_shape.zeta_format = row.zeta_format;
        r.pg().surface_shape.z_format = row.z_format;
        r.gr(NV_PGRAPH_ZSTENCILCLEARVALUE) = row.value;
        // No row expects -1, so an output that the function leaves unwritten fails the comparison,
        // the unknown format included.
        float depth = -1;
        int stencil = -1;
        pgraph_get_clear_depth_stencil_value(&r.pg(), &depth, &stencil);
        EXPECT_FLOAT_EQ(depth, row.depth) << std::hex << row.value;
        EXPECT_EQ(stencil, row.stencil) << std::hex << row.value;
    }
}

TEST(KelvinSurfaces, ZPassReportLayoutAndBounds)
{
    Rig r;
    r.bind_kelvin();
    // The report goes through the DMA object bound here, so its offsets count from kSemaphoreBase
    // in guest RAM.
    r.send(NV097_SET_CONTEXT_DMA_REPORT, {(uint32_t)kSemaphoreDma});  // 0x1000 bytes of guest RAM
    uint8_t* mem = r.vram.ptr + kSemaphoreBase;
    // A filler that the report does not contain, so that a byte written outside the 16 report
    // bytes can be seen.
    memset(mem, 0xEE, 0x1000);
    // Only the lower bits of the word are the offset: 0x01000040 writes at 0x40, and the 0x01 on
    // top is the report type.
    pgraph_write_zpass_pixel_cnt_report(r.d, 0x01000040, 0xA1B2C3D4);
    // Eight fixed bytes, the value 0x0011223344556677 in little-endian order, then the count
    // 0xA1B2C3D4 in little-endian order, then four zero bytes.
    const uint8_t want[16] = {0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(mem + 0x40, want, 16), 0);
    EXPECT_EQ(mem[0x3F], 0xEE);
    EXPECT_EQ(mem[0x50], 0xEE);
    LogCapture log;
    pgraph_write_zpass_pixel_cnt_report(r.d, 0xFF0, 1);  // the last 16 bytes: fits
    // The limit is the last valid byte. 0xFF0 plus 15 is 0xFFF, just inside, and the count starts
    // 8 bytes into the report.
    EXPECT_EQ(mem[0xFF8], 1);
    pgraph_write_zpass_pixel_cnt_report(r.d, 0xFF4, 2);  // runs past the limit
    // A report at 0xFF4 would end at 0x1003 and put its count, 2, at 0xFFC. The zero found there
    // is the tail of the report at 0xFF0, so the dropped report wrote no part of itself, not even
    // the bytes that would have fitted.
    EXPECT_EQ(mem[0xFFC], 0) << "the report at 0xFF0 is still there";
    EXPECT_EQ(r.vram.ptr[kSemaphoreBase + 0x1000], 0);
    EXPECT_LE(log.count("nv2a: guest report at offset ff4 outside its DMA object \\(limit fff\\); dropped"), 1);

    // A DMA object that claims more than guest RAM holds.
    r.set_dma(kSemaphoreDma, r.vram.size - 8, 0xFFFF);
    // The object starts 8 bytes before the end of guest RAM and its limit is 0xFFFF. The 16 bytes
    // pass the limit but not the RAM size, so both have to be checked.
    pgraph_write_zpass_pixel_cnt_report(r.d, 0, 3);
    // A report that was cut off at the end of RAM would have left 0x77 here.
    EXPECT_EQ(r.vram.ptr[r.vram.size - 8], 0) << "not written: the end of guest RAM";
}

TEST(KelvinSurfaces, SemaphorePastGuestRamIsDropped)
{
    Rig r;
    r.bind_kelvin();
    // Leaves two bytes of RAM for a four-byte semaphore, with a limit that would allow it. The
    // check must cover the whole width of the write and not only its first byte.
    r.set_dma(kSemaphoreDma, r.vram.size - 2, 0xFFFF);
    r.send(NV097_SET_CONTEXT_DMA_SEMAPHORE, {(uint32_t)kSemaphoreDma});
    r.send(NV097_SET_SEMAPHORE_OFFSET, {0});
    // All bits set, so that even a partial write would show in the two bytes checked below.
    r.send(NV097_BACK_END_WRITE_SEMAPHORE_RELEASE, {0xFFFFFFFF});
    EXPECT_EQ(r.vram.ptr[r.vram.size - 2], 0);
    EXPECT_EQ(r.vram.ptr[r.vram.size - 1], 0);
}

// Raster and pixel state.

TEST(KelvinRaster, RegisterFields)
{
    Rig r;
    r.bind_kelvin();
    // Unknown values differ by method. Fog mode, stencil operation, polygon mode and cull face
    // write 0 into their field, so 0x1234 as fog mode clears bits 16 to 18. Blend factor, blend
    // equation, depth function, shade mode and point size leave the register alone: 0x8005 keeps
    // 0x120. The fog colour swaps its lowest and third bytes, 0xAABBCCDD to 0xAADDCCBB. The colour
    // mask takes one byte per channel and reverses their order: the top byte goes to bit 26 and
    // the bottom byte to bit 29.
    const RegRow rows[] = {
        {NV097_SET_CONTROL0, 0x00011001, NV_PGRAPH_CONTROL_0, 0, (1u << 25) | (1u << 23)},
        {NV097_SET_CONTROL0, 0x00011001, NV_PGRAPH_SETUPRASTER, 0, 1u << 29},
        {NV097_SET_CONTROL0, 0, NV_PGRAPH_CONTROL_0, kOnes, ~((1u << 25) | (1u << 23))},
        {NV097_SET_FOG_MODE, 0x801, NV_PGRAPH_CONTROL_3, 0, 3u << 16},
        {NV097_SET_FOG_MODE, 0x802, NV_PGRAPH_CONTROL_3, 0, 5u << 16},
        {NV097_SET_FOG_MODE, 0x804, NV_PGRAPH_CONTROL_3, 0, 4u << 16},
        {NV097_SET_FOG_MODE, 0x1234, NV_PGRAPH_CONTROL_3, kOnes, ~(7u << 16)},
        {NV097_SET_FOG_ENABLE, 1, NV_PGRAPH_CONTROL_3, 0, 1u << 8},
        {NV097_SET_FOG_COLOR, 0xAABBCCDD, NV_PGRAPH_FOGCOLOR, 0, 0xAADDCCBB},
        {NV097_SET_WINDOW_CLIP_TYPE, 1, NV_PGRAPH_SETUPRASTER, 0, 1u << 31},
        {NV097_SET_ALPHA_TEST_ENABLE, 1, NV_PGRAPH_CONTROL_0, 0, 1u << 12},
        {NV097_SET_BLEND_ENABLE, 1, NV_PGRAPH_BLEND, 0, 1u << 3},
        {NV097_SET_CULL_FACE_ENABLE, 1, NV_PGRAPH_SETUPRASTER, 0, 1u << 28},
        {NV097_SET_DEPTH_TEST_ENABLE, 1, NV_PGRAPH_CONTROL_0, 0, 1u << 14},
        {NV097_SET_DITHER_ENABLE, 1, NV_PGRAPH_CONTROL_0, 0, 1u << 22},
        {NV097_SET_POINT_SMOOTH_ENABLE, 1, NV_PGRAPH_SETUPRASTER, 0, 1u << 9},
        {NV097_SET_LINE_SMOOTH_ENABLE, 1, NV_PGRAPH_SETUPRASTER, 0, 1u << 10},
        {NV097_SET_POLY_SMOOTH_ENABLE, 1, NV_PGRAPH_SETUPRASTER, 0, 1u << 11},
        {NV097_SET_POLY_SMOOTH_ENABLE, 0, NV_PGRAPH_SETUPRASTER, kOnes, ~(1u << 11)},
        {NV097_SET_STENCIL_TEST_ENABLE, 1, NV_PGRAPH_CONTROL_1, 0, 1},
        {NV097_SET_POLY_OFFSET_POINT_ENABLE, 1, NV_PGRAPH_SETUPRASTER, 0, 1u << 6},
        {NV097_SET_POLY_OFFSET_LINE_ENABLE, 1, NV_PGRAPH_SETUPRASTER, 0, 1u << 7},
        {NV097_SET_POLY_OFFSET_FILL_ENABLE, 1, NV_PGRAPH_SETUPRASTER, 0, 1u << 8},
        {NV097_SET_ALPHA_FUNC, 0x206, NV_PGRAPH_CONTROL_0, kOnes, ~0xF00u | 0x600},
        {NV097_SET_ALPHA_REF, 0x1FF, NV_PGRAPH_CONTROL_0, 0, 0xFF},
        {NV097_SET_BLEND_FUNC_SFACTOR, 0x303, NV_PGRAPH_BLEND, 0, 5u << 4},
        {NV097_SET_BLEND_FUNC_SFACTOR, 0x8004, NV_PGRAPH_BLEND, 0, 15u << 4},
        {NV097_SET_BLEND_FUNC_SFACTOR, 0x8005, NV_PGRAPH_BLEND, 0x120, 0x120},
        {NV097_SET_BLEND_FUNC_DFACTOR, 0x306, NV_PGRAPH_BLEND, 0, 8u << 8},
        {NV097_SET_BLEND_FUNC_DFACTOR, 1, NV_PGRAPH_BLEND, kOnes, ~0xF00u | 0x100},
        {NV097_SET_BLEND_COLOR, 0x11223344, NV_PGRAPH_BLENDCOLOR, 0, 0x11223344},
        {NV097_SET_BLEND_EQUATION, 0x800A, NV_PGRAPH_BLEND, 7, 0},
        {NV097_SET_BLEND_EQUATION, 0xF006, NV_PGRAPH_BLEND, 0, 6},
        {NV097_SET_BLEND_EQUATION, 0x8009, NV_PGRAPH_BLEND, 3, 3},
        {NV097_SET_DEPTH_FUNC, 0x207, NV_PGRAPH_CONTROL_0, 0, 7u << 16},
        {NV097_SET_DEPTH_FUNC, 0x208, NV_PGRAPH_CONTROL_0, 0x30000, 0x30000},
        {NV097_SET_COLOR_MASK, 0x01010101, NV_PGRAPH_CONTROL_0, 0, 0xFu << 26},
        {NV097_SET_COLOR_MASK, 0x01000000, NV_PGRAPH_CONTROL_0, 0, 1u << 26},
        {NV097_SET_COLOR_MASK, 0x00000001, NV_PGRAPH_CONTROL_0, kOnes, ~(0xFu << 26) | (1u << 29)},
        {NV097_SET_DEPTH_MASK, 1, NV_PGRAPH_CONTROL_0, 0, 1u << 24},
        {NV097_SET_STENCIL_MASK, 0x1AB, NV_PGRAPH_CONTROL_1, 0, 0xABu << 24},
        {NV097_SET_STENCIL_FUNC, 0x207, NV_PGRAPH_CONTROL_1, 0, 7u << 4},
        {NV097_SET_STENCIL_FUNC_REF, 0x1CD, NV_PGRAPH_CONTROL_1, 0, 0xCDu << 8},
        {NV097_SET_STENCIL_FUNC_MASK, 0x1EF, NV_PGRAPH_CONTROL_1, 0, 0xEFu << 16},
        {NV097_SET_STENCIL_OP_FAIL, 0, NV_PGRAPH_CONTROL_2, 0, 2},
        {NV097_SET_STENCIL_OP_ZFAIL, 0x8508, NV_PGRAPH_CONTROL_2, 0, 8u << 4},
        {NV097_SET_STENCIL_OP_ZPASS, 0x1E03, NV_PGRAPH_CONTROL_2, 0, 5u << 8},
        {NV097_SET_STENCIL_OP_ZPASS, 0x1234, NV_PGRAPH_CONTROL_2, kOnes, ~0xF00u},
        {NV097_SET_SHADE_MODE, 0x1D00, NV_PGRAPH_CONTROL_3, kOnes, ~0x80u},
        {NV097_SET_SHADE_MODE, 0x1D01, NV_PGRAPH_CONTROL_3, 0, 0x80},
        {NV097_SET_SHADE_MODE, 0x1D02, NV_PGRAPH_CONTROL_3, 0x80, 0x80},
        {NV097_SET_POLYGON_OFFSET_SCALE_FACTOR, 0x3F800000, NV_PGRAPH_ZOFFSETFACTOR, 0, 0x3F800000},
        {NV097_SET_POLYGON_OFFSET_BIAS, 0x40000000, NV_PGRAPH_ZOFFSETBIAS, 0, 0x40000000},
        {NV097_SET_FRONT_POLYGON_MODE, 0x1B01, NV_PGRAPH_SETUPRASTER, 0, 2},
        {NV097_SET_FRONT_POLYGON_MODE, 0x1B02, NV_PGRAPH_SETUPRASTER, kOnes, ~3u},
        {NV097_SET_FRONT_POLYGON_MODE, 0x1B03, NV_PGRAPH_SETUPRASTER, 1, 0},
        {NV097_SET_BACK_POLYGON_MODE, 0x1B00, NV_PGRAPH_SETUPRASTER, 0, 1u << 2},
        {NV097_SET_CLIP_MIN, 0x3F000000, NV_PGRAPH_ZCLIPMIN, 0, 0x3F000000},
        {NV097_SET_CLIP_MAX, 0x4B7FFFFF, NV_PGRAPH_ZCLIPMAX, 0, 0x4B7FFFFF},
        {NV097_SET_CULL_FACE, 0x405, NV_PGRAPH_SETUPRASTER, 0, 2u << 21},
        {NV097_SET_CULL_FACE, 0x408, NV_PGRAPH_SETUPRASTER, 0, 3u << 21},
        {NV097_SET_CULL_FACE, 0x999, NV_PGRAPH_SETUPRASTER, kOnes, ~(3u << 21)},
        {NV097_SET_FRONT_FACE, 0x901, NV_PGRAPH_SETUPRASTER, 0, 1u << 23},
        {NV097_SET_FRONT_FACE, 0x900, NV_PGRAPH_SETUPRASTER, kOnes, ~(1u << 23)},
        {NV097_SET_FRONT_FACE, 0x902, NV_PGRAPH_SETUPRASTER, 0, 0},
        {NV097_SET_POINT_SIZE, 0x1FF, NV_PGRAPH_POINTSIZE, 0, 0x1FF},
        {NV097_SET_POINT_SIZE, 0x200, NV_PGRAPH_POINTSIZE, 8, 8},
        {NV097_SET_PROVOKING_VERTEX, 1, NV_PGRAPH_CONTROL_3, 0x80, 0x81},
        {NV097_SET_LOGIC_OP_ENABLE, 1, NV_PGRAPH_BLEND, 0, 1u << 16},
        {NV097_SET_LOGIC_OP, 0x150F, NV_PGRAPH_BLEND, 0, 0xFu << 12},
        {NV097_SET_SHADOW_ZSLOPE_THRESHOLD, 0x7F800000, NV_PGRAPH_SHADOWZSLOPETHRESHOLD, 0, 0x7F800000},
        {NV097_SET_SHADOW_DEPTH_FUNC, 0x20F, NV_PGRAPH_SHADOWCTL, 0, 7},
    };
    check_reg_rows(r, rows, sizeof rows / sizeof rows[0]);
}

TEST(KelvinRaster, Control0WaitsForTheRenderer)
{
    Rig r;
    r.bind_kelvin();
    rec_clear();
    // The word may change the depth format and stencil writes, so the renderer is told before the
    // registers change, as it is for the surface methods.
    r.send(NV097_SET_CONTROL0, {1});
    EXPECT_EQ(rec_ops(), std::vector<std::string>{"surface_update 0 1 1"});
}

TEST(KelvinRaster, WindowClipElementOverwritesItsWindowAndEveryLaterOne)
{
    Rig r;
    r.bind_kelvin();
    // A marker in all eight windows, so that those below the addressed element can be seen to keep
    // their value.
    for (int j = 0; j < 8; j++) r.gr(NV_PGRAPH_WINDOWCLIPX0 + 4 * j) = 0x11;
    // Element 6 fills windows 6 and 7. To set windows one by one, a guest therefore has to go
    // upwards; writing window 0 last would overwrite all the others.
    r.send(NV097_SET_WINDOW_CLIP_HORIZONTAL + 6 * 4, {0x02800000});
    for (int j = 0; j < 8; j++)
        EXPECT_EQ(r.gr(NV_PGRAPH_WINDOWCLIPX0 + 4 * j), j >= 6 ? 0x02800000u : 0x11u) << j;
    // One call takes the burst to the end of the array; the last word wins the
    // highest windows.
    EXPECT_EQ(r.call(NV097_SET_WINDOW_CLIP_VERTICAL + 4, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}), 7);
    // The burst began at element 1, so window 0 is out of its reach. Of the eight words seven are
    // taken, because only elements 1 to 7 remain.
    EXPECT_EQ(r.gr(NV_PGRAPH_WINDOWCLIPY0), 0u);
    // Word 0xA1 first fills windows 1 to 7, then 0xA2 fills 2 to 7, and so on, which leaves window
    // j with 0xA0 + j. Applying the words in another order would give other values.
    for (int j = 1; j < 8; j++) EXPECT_EQ(r.gr(NV_PGRAPH_WINDOWCLIPY0 + 4 * j), 0xA0u + (unsigned)j) << j;
}

TEST(KelvinRaster, MaskChangesRememberSurfacesThatWereWritable)
{
    Rig r;
    r.bind_kelvin();
    Surface& color = r.pg().surface_color;
    Surface& zeta = r.pg().surface_zeta;
    // The flag records whether the surface could be written before the mask changes. This rig
    // starts with no channel enabled, so the first send has nothing to remember.
    r.send(NV097_SET_COLOR_MASK, {0});
    EXPECT_FALSE(color.write_enabled_cache) << "no colour channel was enabled";
    // Enables green, but the mask in force until now was still 0, so the flag stays false. The
    // next send is the one that finds a writable surface.
    r.send(NV097_SET_COLOR_MASK, {0x00000100});
    EXPECT_FALSE(color.write_enabled_cache);
    r.send(NV097_SET_COLOR_MASK, {0});
    EXPECT_TRUE(color.write_enabled_cache) << "green was enabled before";
    r.send(NV097_SET_DEPTH_MASK, {0});
    EXPECT_FALSE(zeta.write_enabled_cache);
    r.send(NV097_SET_CONTROL0, {1});  // stencil writes on
    // The depth mask was 0 before and is 0 after; the one difference from the send above is the
    // stencil write bit that SET_CONTROL0 has set in between.
    r.send(NV097_SET_DEPTH_MASK, {0});
    EXPECT_TRUE(zeta.write_enabled_cache) << "stencil writes count too";
}

// Transform and lighting.

TEST(KelvinTransform, RegisterFields)
{
    Rig r;
    r.bind_kelvin();
    // Two sends show the layout of the texgen fields. Stages 0 and 1 are in CSV1_B and stages 2
    // and 3 in CSV1_A; within a stage S, T, R and Q start at bits 4, 7, 10 and 13, and odd stages
    // lie 16 higher. T of stage 1 is thus at bit 23. SET_COLOR_MATERIAL reverses its two-bit
    // fields: 0xE4 holds 0, 1, 2, 3 from the bottom and they go to bits 25, 23, 21 and 19.
    // Execution mode 6 splits into 2 for the top field and bit 18.
    const RegRow rows[] = {
        {NV097_SET_LIGHT_CONTROL, 0x00030001, NV_PGRAPH_CSV0_C, 0, (1u << 18) | (1u << 30) | (1u << 17)},
        {NV097_SET_LIGHT_CONTROL, 0x00010000, NV_PGRAPH_CSV0_C, kOnes, ~((1u << 18) | (1u << 17))},
        {NV097_SET_COLOR_MATERIAL, 0xE4, NV_PGRAPH_CSV0_C, 0, (0u << 25) | (1u << 23) | (2u << 21) | (3u << 19)},
        {NV097_SET_FOG_GEN_MODE, 3, NV_PGRAPH_CSV0_D, 0, 3u << 22},
        {NV097_SET_FOG_GEN_MODE, 6, NV_PGRAPH_CSV0_D, 0, 4u << 22},
        {NV097_SET_FOG_GEN_MODE, 4, NV_PGRAPH_CSV0_D, kOnes, ~(7u << 22)},
        {NV097_SET_FOG_GEN_MODE, 5, NV_PGRAPH_CSV0_D, 2u << 22, 0},
        {NV097_SET_LIGHTING_ENABLE, 1, NV_PGRAPH_CSV0_C, 0, 1u << 31},
        {NV097_SET_POINT_PARAMS_ENABLE, 1, NV_PGRAPH_CSV0_D, 0, 1u << 25},
        {NV097_SET_POINT_PARAMS_ENABLE, 1, NV_PGRAPH_CONTROL_3, 0, 1u << 9},
        {NV097_SET_SKIN_MODE, 0xF, NV_PGRAPH_CSV0_D, 0, 7u << 26},
        {NV097_SET_NORMALIZATION_ENABLE, 1, NV_PGRAPH_CSV0_C, 0, 1u << 27},
        {NV097_SET_SPECULAR_ENABLE, 1, NV_PGRAPH_CSV0_C, 0, 1u << 16},
        {NV097_SET_LIGHT_ENABLE_MASK, 0x12345, NV_PGRAPH_CSV0_D, kOnes, 0xFFFF2345},
        {NV097_SET_TEXGEN_S, 0x2400, NV_PGRAPH_CSV1_B, 0, 1u << 4},
        {NV097_SET_TEXGEN_T + 0x10, 0x2401, NV_PGRAPH_CSV1_B, 0, 2u << 23},
        {NV097_SET_TEXGEN_R + 0x20, 0x8511, NV_PGRAPH_CSV1_A, 0, 4u << 10},
        {NV097_SET_TEXGEN_Q + 0x30, 0x8512, NV_PGRAPH_CSV1_A, 0, 5u << 29},
        {NV097_SET_TEXGEN_S + 0x30, 0x2402, NV_PGRAPH_CSV1_A, 0, 3u << 20},
        {NV097_SET_TEXGEN_R, 0x1234, NV_PGRAPH_CSV1_B, kOnes, ~(7u << 10)},
        {NV097_SET_TEXGEN_VIEW_MODEL, 1, NV_PGRAPH_CSV0_D, 0, 1u << 20},
        {NV097_SET_TRANSFORM_EXECUTION_MODE, 6, NV_PGRAPH_CSV0_D, 0, (2u << 30) | (1u << 18)},
        {NV097_SET_TRANSFORM_EXECUTION_MODE, 1, NV_PGRAPH_CSV0_D, kOnes, ~((2u << 30) | (1u << 18))},
        {NV097_SET_EYE_VECTOR + 4, 0x3F800000, NV_PGRAPH_EYEVEC0 + 4, 0, 0x3F800000},
        {NV097_SET_FOG_PARAMS + 4, 0x40000000, NV_PGRAPH_FOGPARAM1, 0, 0x40000000},
    };
    check_reg_rows(r, rows, sizeof rows / sizeof rows[0]);
    // Relies on the last row of the table above, which sent this value as the second fog
    // parameter.
    EXPECT_EQ(r.pg().ltctxa[21][1], 0x40000000u) << "the fog parameter is also in the light context";
    // Both registers are cleared so that the check below can tell whether the third parameter
    // strayed into either of them.
    r.gr(NV_PGRAPH_FOGPARAM0) = r.gr(NV_PGRAPH_FOGPARAM1) = 0;
    r.send(NV097_SET_FOG_PARAMS + 8, {0x41000000});
    EXPECT_EQ(r.pg().ltctxa[21][2], 0x41000000u);
    EXPECT_EQ(r.gr(NV_PGRAPH_FOGPARAM0) | r.gr(NV_PGRAPH_FOGPARAM1), 0u) << "the third has no register";
}

// Where one word of a method lands: every 32-bit cell of the transform and
// light stores, so that a sweep can tell the cell each method writes.
struct Cells {
    // Name and content of each store. Snapshots are compared position by position, so they depend
    // on the constructor listing the stores in one fixed order.
    std::vector<std::pair<const char*, std::vector<uint32_t>>> stores;
    // `n` is in bytes. The content is kept as 32-bit words even for float stores, so that
    // comparing tells any two bit patterns apart, which float comparison would not do for NaN or
    // for 0 and -0.
    static std::vector<uint32_t> copy(const void* p, size_t n)
    {
        std::vector<uint32_t> v(n / 4);
        memcpy(v.data(), p, n);
        return v;
    }
    // Takes real copies, so a snapshot keeps its values when the next method changes the live
    // state.
    explicit Cells(const PGRAPHState& pg)
    {
        stores = {{"vsh_constants", copy(pg.vsh_constants, sizeof pg.vsh_constants)},
                  {"ltctxa", copy(pg.ltctxa, sizeof pg.ltctxa)},
                  {"ltctxb", copy(pg.ltctxb, sizeof pg.ltctxb)},
                  {"ltc1", copy(pg.ltc1, sizeof pg.ltc1)},
                  {"light_infinite_half_vector", copy(pg.light_infinite_half_vector, sizeof pg.light_infinite_half_vector)},
                  {"light_infinite_direction", copy(pg.light_infinite_direction, sizeof pg.light_infinite_direction)},
                  {"light_local_position", copy(pg.light_local_position, sizeof pg.light_local_position)},
                  {"light_local_attenuation", copy(pg.light_local_attenuation, sizeof pg.light_local_attenuation)}};
    }
    // The cells that differ from another snapshot, as "store[index]".
    std::vector<std::string> changed(const Cells& before) const
    {
        // The index counts words through the whole store and not entries: component 1 of entry 6
        // in a store of four-word entries is [25].
        std::vector<std::string> out;
        for (size_t s = 0; s < stores.size(); s++)
            for (size_t i = 0; i < stores[s].second.size(); i++)
                if (stores[s].second[i] != before.stores[s].second[i])
                    out.push_back(std::string(stores[s].first) + "[" + std::to_string(i) + "]");
        return out;
    }
};

// Builds the same text as Cells::changed from an entry and a component. `width` is the number of
// words per entry, 4 for most stores and 3 for the light vectors: entry 7, component 2 at width 3
// is [23].
std::string cell(const char* store, unsigned entry, unsigned comp, unsigned width)
{
    return std::string(store) + "[" + std::to_string(entry * width + comp) + "]";
}

// Sends each method of the ranges once and compares snapshots taken before and after, which gives
// the one cell it wrote, or none. The results go into two maps, and the checks after the loop read
// the layout from them.
TEST(KelvinTransform, MatrixAndLightPlacementSweep)
{
    Rig r;
    r.bind_kelvin();
    // Both ends are inclusive, and the ranges also contain words that have no place in any store,
    // such as 0x10F4.
    struct Range {
        unsigned first, last;
    } ranges[] = {{0x440, 0x7BC}, {0x840, 0x93C}, {0x9C0, 0x9C8}, {0x9D0, 0x9DC}, {0xA10, 0xA18}, {0xA20, 0xA2C},
                  {0xA50, 0xA5C}, {0xAF0, 0xAFC}, {0x3A8, 0x3B0}, {0x17E0, 0x17E8}, {0xC00, 0xDFC}, {0x1000, 0x13FC}};
    // The stores with a flag per entry, which tells the renderer to upload it.
    PGRAPHState& pg = r.pg();
    // Pointers into the live state, so clearing a flag through this table clears the real one. The
    // light vector stores are absent because they have no such flags.
    const struct {
        const char* store;
        bool* flags;
        size_t n;
    } flagged[] = {{"vsh_constants", pg.vsh_constants_dirty, NV2A_VERTEXSHADER_CONSTANTS},
                   {"ltctxa", pg.ltctxa_dirty, NV2A_LTCTXA_COUNT},
                   {"ltctxb", pg.ltctxb_dirty, NV2A_LTCTXB_COUNT},
                   {"ltc1", pg.ltc1_dirty, NV2A_LTC1_COUNT}};
    // Filled in opposite directions: `landed` finds two methods that share a cell, `where` answers
    // what one method did, including that it wrote nothing.
    std::map<std::string, unsigned> landed;  // cell -> method
    std::map<unsigned, std::string> where;   // method -> cell, "" for none
    for (const Range& range : ranges) {
        for (unsigned m = range.first; m <= range.last; m += 4) {
            // Cleared for this method, kept for the checks at the end.
            std::vector<std::vector<bool>> kept;
            // Saves the flags of all four stores before clearing them, so that the marks found
            // after the send belong to this method alone.
            for (auto& f : flagged) {
                kept.emplace_back(f.flags, f.flags + f.n);
                memset(f.flags, 0, f.n);
            }
            Cells before(r.pg());
            // The word contains the method number, so no two methods send the same one and none
            // sends 0. A write therefore always changes its cell and cannot be missed by the
            // comparison.
            r.send(m, {0xA0000000u | m});
            std::vector<std::string> c = Cells(r.pg()).changed(before);
            ASSERT_LE(c.size(), 1u) << name_of(m) << " at " << std::hex << m << " wrote more than one cell";
            // Exactly the written entry is marked, in stores that have marks.
            std::string want_dirty, got_dirty;
            // Both sides are built as text. A single comparison then catches a missing mark, an
            // extra one and a mark in the wrong store, and its failure message names the entry.
            for (auto& f : flagged) {
                const std::string prefix = std::string(f.store) + "[";
                // rfind from position 0 tests whether the text starts with the prefix. The word
                // index that follows is divided by 4 to get the entry: ltctxb[25] belongs to entry
                // 6. A cell in a light vector store matches no prefix, so no mark is expected.
                if (!c.empty() && c[0].rfind(prefix, 0) == 0)
                    want_dirty = prefix + std::to_string(std::stoul(c[0].substr(prefix.size())) / 4) + "]";
                for (size_t e = 0; e < f.n; e++)
                    if (f.flags[e]) got_dirty += prefix + std::to_string(e) + "]";
            }
            EXPECT_EQ(got_dirty, want_dirty) << name_of(m) << " at " << std::hex << m;
            // Puts the saved marks back with an OR, which keeps those of this method too. By the
            // end of the sweep the flags hold the marks of all the methods sent.
            for (size_t i = 0; i < kept.size(); i++)
                for (size_t e = 0; e < flagged[i].n; e++) flagged[i].flags[e] = flagged[i].flags[e] || kept[i][e];
            where[m] = c.empty() ? "" : c[0];
            if (c.empty()) continue;
            // The insert fails when an earlier method already landed in this cell, and the entry
            // it returns names that method.
            auto ins = landed.emplace(c[0], m);
            EXPECT_TRUE(ins.second) << std::hex << m << " and " << ins.first->second << " both write " << c[0];
        }
    }
    // The places named for the layout.
    EXPECT_EQ(where[0x4C4], cell("vsh_constants", 16, 1, 4)) << "model-view 1, row 0, column 1";
    // 0x8D0 is 0x90 past the start: two stages of 0x40 and one plane of 0x10. Each stage has eight
    // constants from 64 on, four planes and then its texture matrix, so plane T of stage 2 is 64 +
    // 2 * 8 + 1 = 81.
    EXPECT_EQ(where[0x8D0], cell("vsh_constants", 81, 0, 4)) << "texgen stage 2, plane T";
    // Front lights are 0x80 apart, so 0x1084 is word 1 of light 1. Each light has six entries in
    // ltctxb, three for the front and three for the back, which puts light 1 at entry 6.
    EXPECT_EQ(where[0x1084], cell("ltctxb", 6, 1, 4)) << "light 1 ambient green";
    EXPECT_EQ(where[0x10F4], "") << "light 1 word 29";
    // Back lights are only 0x40 apart. Word 6 of light 1 starts its third colour, and the back
    // colours follow the three front ones: 6 + 3 + 2 = 11.
    EXPECT_EQ(where[0xC58], cell("ltctxb", 11, 0, 4)) << "back light 1 specular red";
    EXPECT_EQ(where[0x0680], cell("vsh_constants", 0, 0, 4));
    EXPECT_EQ(where[0x047C], cell("vsh_constants", 7, 3, 4)) << "projection row 3";
    EXPECT_EQ(where[0x0580], cell("vsh_constants", 12, 0, 4)) << "inverse model-view 0";
    EXPECT_EQ(where[0x07BC], cell("vsh_constants", 95, 3, 4)) << "texture matrix 3, row 3";
    EXPECT_EQ(where[0x0A5C], cell("vsh_constants", 56, 3, 4)) << "eye position";
    EXPECT_EQ(where[0x09D4], cell("vsh_constants", 57, 1, 4)) << "fog plane";
    EXPECT_EQ(where[0x0AF8], cell("vsh_constants", 58, 2, 4)) << "viewport scale";
    EXPECT_EQ(where[0x0A20], cell("vsh_constants", 59, 0, 4)) << "viewport offset";
    EXPECT_EQ(where[0x17E8], cell("ltctxa", 16, 2, 4)) << "eye direction";
    EXPECT_EQ(where[0x0A14], cell("ltctxa", 17, 1, 4)) << "scene ambient";
    EXPECT_EQ(where[0x03A8], cell("ltctxa", 19, 0, 4)) << "material emission";
    // The ranges of the eight lights begin at entry 4 of ltc1, so light 6 has entry 10.
    EXPECT_EQ(where[0x1324], cell("ltc1", 4 + 6, 0, 4)) << "light 6 range";
    EXPECT_EQ(where[0x13A8], cell("light_infinite_half_vector", 7, 0, 3));
    EXPECT_EQ(where[0x13BC], cell("light_infinite_direction", 7, 2, 3));
    EXPECT_EQ(where[0x13C0], cell("ltctxa", 14, 0, 4)) << "light 7 spot falloff";
    EXPECT_EQ(where[0x13D8], cell("ltctxa", 15, 3, 4)) << "light 7 spot direction w";
    EXPECT_EQ(where[0x13DC], cell("light_local_position", 7, 0, 3));
    EXPECT_EQ(where[0x13F0], cell("light_local_attenuation", 7, 2, 3));
    EXPECT_EQ(where[0x0DE4], "") << "back light 7 word 9";
    // Everything the layout names is reached: constants 0-39, 56-59 and 64-95,
    // the colours of eight lights front and back, their falloffs and
    // directions, ranges and the four float vectors of each.
    std::map<std::string, int> per_store;
    // Cuts each cell's text at the bracket and counts cells per store. As no two methods share a
    // cell, the count is also the number of methods that reach the store.
    for (auto& l : landed) per_store[l.first.substr(0, l.first.find('['))]++;
    // Four model-view matrices and four inverse ones, the projection and the composite matrix make
    // ten matrices of four rows, which is the 40; then four single vectors, and 32 constants for
    // the texture stages.
    EXPECT_EQ(per_store["vsh_constants"], (40 + 4 + 32) * 4);
    EXPECT_EQ(per_store["ltctxb"], 8 * 6 * 3);
    // Seven words for each light, three of falloff and four of spot direction; then three words
    // each for eye direction, scene ambient and material emission, and the three fog parameters.
    EXPECT_EQ(per_store["ltctxa"], 8 * 7 + 3 * 3 + 3);
    EXPECT_EQ(per_store["ltc1"], 8);
    for (const char* v : {"light_infinite_half_vector", "light_infinite_direction", "light_local_position",
                          "light_local_attenuation"})
        EXPECT_EQ(per_store[v], 24) << v;
    // These checks work because the sweep put the saved marks back: they cover the first and last
    // constants of the ranges written.
    for (int e : {0, 16, 39, 56, 64, 95}) EXPECT_TRUE(r.pg().vsh_constants_dirty[e]) << e;
    EXPECT_FALSE(r.pg().vsh_constants_dirty[40]);
    EXPECT_TRUE(r.pg().ltctxb_dirty[47]);
    EXPECT_TRUE(r.pg().ltc1_dirty[11]);
    // Light 7 has the last range, entry 4 + 7 = 11, so entry 12 must not have been marked.
    EXPECT_FALSE(r.pg().ltc1_dirty[12]);
}

TEST(KelvinTransform, ArraysOfFlagsAndFloats)
{
    Rig r;
    r.bind_kelvin();
    // The 7 shows that a value other than 0 or 1 also turns the matrix on.
    r.send(NV097_SET_TEXTURE_MATRIX_ENABLE, {0, 7, 0, 1});
    EXPECT_FALSE(r.pg().texture_matrix_enable[0]);
    EXPECT_TRUE(r.pg().texture_matrix_enable[1]);
    EXPECT_FALSE(r.pg().texture_matrix_enable[2]);
    EXPECT_TRUE(r.pg().texture_matrix_enable[3]);
    r.send(NV097_SET_MATERIAL_ALPHA, {bits(0.25f)});
    EXPECT_EQ(r.pg().material_alpha, 0.25f);
    std::vector<uint32_t> points;
    // Halves are exact in binary, so the values can be compared for equality after the trip
    // through raw words.
    for (int i = 0; i < 8; i++) points.push_back(bits(i + 0.5f));
    r.send(NV097_SET_POINT_PARAMS, points);
    for (int i = 0; i < 8; i++) EXPECT_EQ(r.pg().point_params[i], i + 0.5f);
}

TEST(KelvinTransform, SpecularPowerFromTheSixParameters)
{
    Rig r;
    r.bind_kelvin();
    // Five of the six words. The power has to stay at 0 here, since computing it early would mix
    // new parameters with old ones.
    r.send(NV097_SET_SPECULAR_PARAMS, {bits(0.1f), bits(0.5f), bits(0.8f), 0, 0});
    EXPECT_EQ(r.pg().specular_power, 0.0f) << "computed after the sixth word";
    // 20 bytes on is the sixth word; its arrival triggers the computation from all six.
    r.send(NV097_SET_SPECULAR_PARAMS + 20, {0});
    EXPECT_NEAR(r.pg().specular_power, 0.6f, 1e-6);
    r.send(NV097_SET_SPECULAR_PARAMS_BACK, {0, 0, 0, 0, 0, 0});
    EXPECT_FLOAT_EQ(r.pg().specular_power_back, 1.0001085f) << "f(0)";

    struct {
        // Parameters that a row leaves out are zero, so {-1.0f} also has a fourth parameter of 0,
        // which selects f(0) for that part of the formula.
        float p[6];
        float power;
        float tolerance = 1e-3f;  // relative; the last bands cancel terms of 1e7 in single precision
    } rows[] = {
        {{0.1f, 0.5f, 0.8f}, 0.6f},
        {{0.2f, 0.0f, 0.5f}, 0.0001f},                  // p0 > 0 without the first form
        {{0.0f, 0.0f, 0.0f, 0.3f}, 0.0001f},            // p3 > 0
        {{0.0f}, 1.0001085f},                           // f(0)
        {{-1.0f}, 2 * 1.0001085f},                      // f(p0) = 0: twice f(p3)
        {{-0.5f}, 4.9552117f},                          // the third form; above f(0)
        {{-0.5f, 0, 0, -0.9f}, 2 * 33.442037f},         // below f(p3) with p0 < -0.1: twice f(p3)
        {{-0.05f, 0, 0, -0.9f}, 1.3832946f},            // p0 above -0.1: f(p0) stays
        // One x inside each remaining band of the fit, the value from its row.
        {{-0.75f}, 12.248943f},
        {{-0.98f}, 173.89518f},
        {{-0.993f}, 477.63483f, 1e-2f},
        {{-0.996f}, 912.03935f, 1e-2f},
        {{-0.998f}, 1122.6038f},
    };
    // The tolerance scales with the expected power: at 1e-3 a power of 0.6 may be off by 0.0006,
    // and at 1e-2 a power of 912 by about 9.
    for (auto& row : rows)
        EXPECT_NEAR(reconstruct_specular_power(row.p), row.power, row.tolerance * std::fabs(row.power))
            << row.p[0] << " " << row.p[3];
}

// Vertex programs and their constants.

TEST(KelvinPrograms, ConstantCursorRules)
{
    Rig r;
    r.bind_kelvin();
    // Reads the register anew on each call, so it gives the cursor as it stands after the latest
    // send.
    auto cursor = [&] { return pgraph_field(r.gr(NV_PGRAPH_CHEOPS_OFFSET), kPgraphCheopsConstLoad); };
    // The field is eight bits wide, so 0x10A loads 0x0A, which is 10.
    r.send(NV097_SET_TRANSFORM_CONSTANT_LOAD, {0x10A});
    EXPECT_EQ(cursor(), 10u);
    // A full constant moves the cursor on by one. The rule is tied to the fourth component and not
    // to the end of the burst, as the next sends show.
    r.send(NV097_SET_TRANSFORM_CONSTANT, {1, 2, 3, 4});
    EXPECT_EQ(cursor(), 11u);
    EXPECT_EQ(r.pg().vsh_constants[10][3], 4u);
    EXPECT_TRUE(r.pg().vsh_constants_dirty[10]);
    r.send(NV097_SET_TRANSFORM_CONSTANT_LOAD, {10});
    r.send(NV097_SET_TRANSFORM_CONSTANT, {1, 2, 3, 4, 5, 6});
    // Words 1 to 4 fill constant 10 and move the cursor to 11. Words 5 and 6 reach only components
    // 0 and 1, so it stays there.
    EXPECT_EQ(cursor(), 11u) << "two words into constant 11";
    EXPECT_EQ(r.pg().vsh_constants[11][1], 6u);
    EXPECT_EQ(r.pg().vsh_constants[11][2], 0u);
    // A burst that starts inside a constant: its components go on from there.
    r.send(NV097_SET_TRANSFORM_CONSTANT + 8, {7, 8, 9});
    // The component comes from the method number, 8 bytes past the base being component 2, while
    // the constant comes from the cursor, still 11. The word 8 completes constant 11 and moves the
    // cursor on, so 9 lands in constant 12.
    EXPECT_EQ(r.pg().vsh_constants[11][2], 7u);
    EXPECT_EQ(r.pg().vsh_constants[11][3], 8u);
    EXPECT_EQ(r.pg().vsh_constants[12][0], 9u);
    EXPECT_EQ(cursor(), 12u);
    // The same words again change nothing.
    r.pg().vsh_constants_dirty[10] = false;
    r.send(NV097_SET_TRANSFORM_CONSTANT_LOAD, {10});
    r.send(NV097_SET_TRANSFORM_CONSTANT, {1, 2, 3, 4});
    EXPECT_FALSE(r.pg().vsh_constants_dirty[10]);
}

TEST(KelvinPrograms, ProgramCursorRules)
{
    Rig r;
    r.bind_kelvin();
    auto cursor = [&] { return pgraph_field(r.gr(NV_PGRAPH_CHEOPS_OFFSET), kPgraphCheopsProgLoad); };
    r.send(NV097_SET_TRANSFORM_PROGRAM_LOAD, {3});
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 8; i++) words.push_back(0x100 + i);
    // Eight words fill slots 3 and 4, which leaves the cursor at 5 and 0x107 as the last component
    // of slot 4.
    EXPECT_EQ(r.call(NV097_SET_TRANSFORM_PROGRAM, words), 8);
    EXPECT_EQ(cursor(), 5u);
    EXPECT_EQ(r.pg().program_data[4][3], 0x107u);
    EXPECT_TRUE(r.pg().program_data_dirty);
    r.pg().program_data_dirty = false;
    // The cursor has moved on to 5, so it must be set back to 3 for the words to meet their own
    // copies.
    r.send(NV097_SET_TRANSFORM_PROGRAM_LOAD, {3});
    r.send(NV097_SET_TRANSFORM_PROGRAM, words);
    EXPECT_FALSE(r.pg().program_data_dirty) << "identical words";
    r.send(NV097_SET_TRANSFORM_PROGRAM_LOAD, {3});
    // 12 bytes past the base is component 3 of slot 3. A single word there is enough to mark the
    // program and to move the cursor.
    r.send(NV097_SET_TRANSFORM_PROGRAM + 12, {0x999});
    EXPECT_TRUE(r.pg().program_data_dirty);
    EXPECT_EQ(cursor(), 4u) << "component 3 moves the cursor on";
    std::vector<uint32_t> window(40, 5);
    // The return value is the number of words taken. A burst starting at the first method has 32
    // methods ahead of it, so eight of the 40 words are left over.
    EXPECT_EQ(r.call(NV097_SET_TRANSFORM_PROGRAM, window), 32) << "to the end of the 32-method window";

    // The two load cursors share one register, program in the low byte and constants in the next.
    // Each is cut to eight bits and leaves the other alone: 0x187 stores 0x87 over 0xFF. The
    // program start goes into bits 8 to 15 of CSV0_C by the same rule, 0x12A giving 0x2A.
    const RegRow rows[] = {
        {NV097_SET_TRANSFORM_PROGRAM_LOAD, 0x187, NV_PGRAPH_CHEOPS_OFFSET, kOnes, 0xFFFFFF87},
        {NV097_SET_TRANSFORM_CONSTANT_LOAD, 0xBF, NV_PGRAPH_CHEOPS_OFFSET, 0, 0xBF00},
        {NV097_SET_TRANSFORM_PROGRAM_START, 0x12A, NV_PGRAPH_CSV0_C, kOnes, 0xFFFF2AFF},
    };
    check_reg_rows(r, rows, sizeof rows / sizeof rows[0]);
    r.send(NV097_SET_TRANSFORM_DATA, {1, 2, 3, 4});
    EXPECT_EQ(r.pg().vertex_state_shader_v0[3], 4u);
    r.send(NV097_SET_TRANSFORM_PROGRAM_CXT_WRITE_EN, {5});
    EXPECT_TRUE(r.pg().enable_vertex_program_write);
}

TEST(KelvinPrograms, CursorsPastTheArraysDropTheirWords)
{
    // Bulk and word by word alike; under the sanitizers a write outside the
    // arrays would also be caught.
    for (bool bulk : {true, false}) {
        // A new rig for each mode, so the second pass does not find the first one's values already
        // in place.
        Rig r;
        r.bind_kelvin();
        pgraph_set_bulk_methods(bulk);
        // All-zero arrays to compare with, sized like the flags and the store that must stay
        // untouched.
        static const bool no_flags[NV2A_VERTEXSHADER_CONSTANTS] = {};
        static const uint32_t no_words[NV2A_LTCTXA_COUNT][4] = {};
        // 191 is the last of the 192 constants. Of the 12 words, four fill it and the other eight
        // have no constant to go to.
        r.send(NV097_SET_TRANSFORM_CONSTANT_LOAD, {191});
        std::vector<uint32_t> words(12, 0x77);
        r.send(NV097_SET_TRANSFORM_CONSTANT, words);
        EXPECT_EQ(r.pg().vsh_constants[191][3], 0x77u);
        // The cursor still counts dropped constants, 191 + 3 = 194. It must not stop at the end of
        // the array, or a later burst would start at the wrong place.
        EXPECT_EQ(pgraph_field(r.gr(NV_PGRAPH_CHEOPS_OFFSET), kPgraphCheopsConstLoad), 194u);
        // Covers constants 0 to 190 and leaves out 191, which was written and may be marked.
        EXPECT_EQ(memcmp(r.pg().vsh_constants_dirty, no_flags, 191), 0);
        // The same case for programs: 135 is the last of 136 slots, and three slots of words take
        // the cursor to 138.
        r.send(NV097_SET_TRANSFORM_PROGRAM_LOAD, {135});
        r.send(NV097_SET_TRANSFORM_PROGRAM, words);
        EXPECT_EQ(r.pg().program_data[135][3], 0x77u);
        EXPECT_EQ(pgraph_field(r.gr(NV_PGRAPH_CHEOPS_OFFSET), kPgraphCheopsProgLoad), 138u);
        // A cursor at 255 wraps to slot 0 after its dropped words.
        r.send(NV097_SET_TRANSFORM_PROGRAM_LOAD, {255});
        // Slot 255 does not exist, so the first four words are dropped. The eight-bit cursor then
        // goes from 255 to 0 and the fifth word is stored normally.
        r.send(NV097_SET_TRANSFORM_PROGRAM, {1, 2, 3, 4, 0x55});
        EXPECT_EQ(r.pg().program_data[0][0], 0x55u);
        // Nothing after the arrays was touched.
        EXPECT_EQ(memcmp(r.pg().ltctxa, no_words, sizeof no_words), 0);
        // The constant cursor had no wrap here, so constant 0 must still be zero; a value would
        // mean that dropped words were folded back into the array.
        EXPECT_EQ(r.pg().vsh_constants[0][0], 0u);
    }
    // The switch takes no rig or state argument, so it outlasts this test. The loop ends with it
    // off and it has to be turned on again for whatever runs next.
    pgraph_set_bulk_methods(true);
}

// Slot 0: c[100] = v0; slot 1: c[101] = v0 * c[96], the last.
const uint32_t kStateProgram[8] = {0, 0x0020001B, 0x08000000, 0x0000F320, 0, 0x004C001B, 0x08361800, 0x0000F329};

TEST(KelvinPrograms, LaunchRunsTheStateProgramIntoTheConstants)
{
    Rig r;
    r.bind_kelvin();
    PGRAPHState& pg = r.pg();
    // The program is loaded at slot 4 and not at 0, so the launch has to use its parameter as the
    // starting slot.
    r.send(NV097_SET_TRANSFORM_PROGRAM_LOAD, {4});
    r.send(NV097_SET_TRANSFORM_PROGRAM, std::vector<uint32_t>(kStateProgram, kStateProgram + 8));
    // Loads c[96] with (2, 3, 4, 5); the data words below set v0 to (1, -2, 0.5, 10). The second
    // instruction multiplies them by component into (2, -6, 2, 50).
    r.send(NV097_SET_TRANSFORM_CONSTANT_LOAD, {96});
    r.send(NV097_SET_TRANSFORM_CONSTANT, {bits(2), bits(3), bits(4), bits(5)});
    r.send(NV097_SET_TRANSFORM_DATA, {bits(1), bits(-2), bits(0.5f), bits(10)});
    // Loading c[96] marked it as changed. Cleared here, the flags after the launch show only what
    // the program itself wrote.
    for (bool& f : pg.vsh_constants_dirty) f = false;
    r.send(NV097_LAUNCH_TRANSFORM_PROGRAM, {4});
    const uint32_t c100[4] = {bits(1), bits(-2), bits(0.5f), bits(10)};
    const uint32_t c101[4] = {bits(2), bits(-6), bits(2), bits(50)};
    EXPECT_EQ(memcmp(pg.vsh_constants[100], c100, 16), 0);
    EXPECT_EQ(memcmp(pg.vsh_constants[101], c101, 16), 0);
    // Covers all constants, so a launch that marked its inputs or the whole array would fail as
    // well.
    for (int i = 0; i < NV2A_VERTEXSHADER_CONSTANTS; i++)
        EXPECT_EQ(pg.vsh_constants_dirty[i], i == 100 || i == 101) << i;

    // From the second slot on, only its own write happens.
    memset(pg.vsh_constants[100], 0, 32);
    // The line above clears 32 bytes, which is constants 100 and 101 together. Starting at slot 5
    // skips the first instruction, so 100 stays zero while 101 gets its product again.
    r.send(NV097_LAUNCH_TRANSFORM_PROGRAM, {5});
    EXPECT_EQ(pg.vsh_constants[100][0], 0u);
    EXPECT_EQ(memcmp(pg.vsh_constants[101], c101, 16), 0);

    // A start past the program memory, and a slot that does not parse (MAC
    // opcode 15): skipped, nothing written.
    LogCapture log;
    // Both targets are cleared again, so that the zeros checked below prove that neither launch
    // wrote a result.
    memset(pg.vsh_constants[100], 0, 32);
    r.send(NV097_LAUNCH_TRANSFORM_PROGRAM, {136});
    r.send(NV097_SET_TRANSFORM_PROGRAM_LOAD, {4});
    // Replaces only the first two words of slot 4. In 0x01E0001B the bits from 21 to 24 are all
    // set, which is opcode 15; the other two words of the slot stay as they were.
    r.send(NV097_SET_TRANSFORM_PROGRAM, {0, 0x01E0001B});
    r.send(NV097_LAUNCH_TRANSFORM_PROGRAM, {4});
    EXPECT_EQ(pg.vsh_constants[100][0], 0u);
    EXPECT_EQ(pg.vsh_constants[101][0], 0u);
    EXPECT_LE(log.count("nv2a: guest state program start 136 past the 136 program slots; launch skipped"), 1);
    EXPECT_LE(log.count("nv2a: guest state program at slot 4 does not parse \\(error 5\\); launch skipped"), 1);
}

TEST(KelvinPrograms, RdiAddressesPastTheConstantsAreDropped)
{
    Rig r;
    r.pg().vsh_constants[1][2] = 0x12;
    r.pg().vsh_constants[191][0] = 0x191;
    // The address counts words, four to a constant, with the components reversed. Address 5 is
    // constant 1 and word 1, which is component 3 - 1 = 2.
    EXPECT_EQ(pgraph_rdi_read(&r.pg(), 0x17, 5), 0x12u) << "reverse word order";
    // 767 is the last valid address: constant 191, word 3, so component 0. Selector 0xCC reaches
    // the same constants as 0x17.
    EXPECT_EQ(pgraph_rdi_read(&r.pg(), 0xCC, 767), 0x191u);
    LogCapture log;
    // A selector other than those two used above reads as 0 even when the address is in range.
    EXPECT_EQ(pgraph_rdi_read(&r.pg(), 0x20, 5), 0u);
    EXPECT_EQ(pgraph_rdi_read(&r.pg(), 0x17, 768), 0u);
    PGRAPHState* pg = &r.pg();
    // Remembered from before the writes, so the check does not depend on what value this store
    // starts with.
    uint32_t after = pg->ltctxa[0][0];
    pgraph_rdi_write(pg, 0x17, 768, 0xBAD);
    pgraph_rdi_write(pg, 0xCC, 0x7FF, 0xBAD);
    EXPECT_EQ(pg->ltctxa[0][0], after);
    EXPECT_FALSE(pg->vsh_constants_dirty[191]);
    // The write uses the same reversed order: 764 is 191 * 4 + 0, so it sets component 3. Unlike
    // the dropped writes above, it must mark its constant.
    pgraph_rdi_write(pg, 0x17, 764, 0x55);
    EXPECT_EQ(pg->vsh_constants[191][3], 0x55u);
    EXPECT_TRUE(pg->vsh_constants_dirty[191]);
    EXPECT_LE(log.count("nv2a: guest RDI address 0x300 past the 768 constant words; dropped"), 1);
}

// Texture stages, combiners and pixel-shader state.

TEST(KelvinTextures, StageRegistersAndTheirDirtyFlags)
{
    Rig r;
    r.bind_kelvin();
    // `reg` is the register of stage 0, with the other stages following every four bytes. `dirty`
    // tells whether the method must mark the texture; address modes and border colour must not.
    struct {
        unsigned method, reg;
        bool dirty;
    } rows[] = {
        {NV097_SET_TEXTURE_OFFSET, NV_PGRAPH_TEXOFFSET0, true},
        {NV097_SET_TEXTURE_ADDRESS, NV_PGRAPH_TEXADDRESS0, false},
        {NV097_SET_TEXTURE_CONTROL0, NV_PGRAPH_TEXCTL0_0, true},
        {NV097_SET_TEXTURE_CONTROL1, NV_PGRAPH_TEXCTL1_0, true},
        {NV097_SET_TEXTURE_FILTER, NV_PGRAPH_TEXFILTER0, true},
        {NV097_SET_TEXTURE_IMAGE_RECT, NV_PGRAPH_TEXIMAGERECT0, true},
        {NV097_SET_TEXTURE_BORDER_COLOR, NV_PGRAPH_BORDERCOLOR0, false},
    };
    for (auto& row : rows) {
        for (unsigned s = 0; s < 4; s++) {
            for (bool& d : r.pg().texture_dirty) d = false;
            // Differs for each stage and each method, so a word stored in another stage's register
            // cannot pass.
            uint32_t v = 0x1000u * (s + 1) + row.method;
            // Three words are offered and one is taken, because the next method number belongs to
            // a different method of the same stage and needs its own handler.
            EXPECT_EQ(r.call(row.method + 0x40 * s, {v, 1, 2}), 1) << "one word per call";
            EXPECT_EQ(r.gr(row.reg + 4 * s), v) << name_of(row.method) << " stage " << s;
            for (unsigned t = 0; t < 4; t++)
                EXPECT_EQ(r.pg().texture_dirty[t], row.dirty && t == s) << name_of(row.method) << " " << s << t;
        }
    }
}

TEST(KelvinTextures, FormatAndPaletteAreRepacked)
{
    Rig r;
    r.bind_kelvin();
    // 0x80 past the base is stage 2. The context value 2 becomes the single bit 1, and the
    // dimensionality 2 moves from bits 4 to 7 up to bits 6 and 7, so 0x26 turns into 0x86. The
    // cube map bit and everything from the colour format up keep their places.
    r.send(NV097_SET_TEXTURE_FORMAT + 0x80, {0x2AA10126});
    uint32_t f = r.gr(NV_PGRAPH_TEXFMT0 + 8);
    EXPECT_EQ(f, 0x2AA10186u);
    EXPECT_TRUE(f & kPgraphTexFmtContextDma);
    EXPECT_TRUE(f & kPgraphTexFmtCubemap);
    EXPECT_EQ(pgraph_field(f, kPgraphTexFmtDimensionality), 2u);
    EXPECT_EQ(pgraph_field(f, kPgraphTexFmtColor), 1u);
    EXPECT_EQ(pgraph_field(f, kPgraphTexFmtMipmapLevels), 1u);
    EXPECT_EQ(pgraph_field(f, kPgraphTexFmtBaseSizeU), 0xAu);
    EXPECT_EQ(pgraph_field(f, kPgraphTexFmtBaseSizeV), 0xAu);
    EXPECT_EQ(pgraph_field(f, kPgraphTexFmtBaseSizeP), 2u);
    EXPECT_TRUE(r.pg().texture_dirty[2]);
    // The rows separate the two things a repacking can get wrong: the starting word of all ones
    // shows which register bits are kept, and the parameter of all ones shows which bits are never
    // taken over.
    struct {
        uint32_t before, p, after;
    } formats[] = {
        {0, 0x1, 0},                             // context A
        {0, 0x3, 0},                             // 3 is no DMA context B
        {kOnes, 0, 0x8031},                      // bits 0, 4, 5 and 15 stay
        {0, 0xFFFFFFFF, 0xFFFF7FCC},             // bit 1 only for 2
    };
    for (auto& row : formats) {
        r.gr(NV_PGRAPH_TEXFMT0) = row.before;
        r.send(NV097_SET_TEXTURE_FORMAT, {row.p});
        EXPECT_EQ(r.gr(NV_PGRAPH_TEXFMT0), row.after) << std::hex << row.p;
    }
    // In the first row the low byte 0x79 becomes 0x49: bit 0, the length in bits 2 and 3, and the
    // offset from bit 6 up are copied, while bits 4 and 5 of the parameter are not.
    struct {
        uint32_t before, p, after;
    } palettes[] = {
        {0, 0x12345679, 0x12345649},  // DMA B, length 2, offset
        {kOnes, 0, 0x32},             // bits 1, 4 and 5 stay
    };
    for (auto& row : palettes) {
        r.pg().texture_dirty[3] = false;
        // Stage 3 on both sides: 0xC0 in method numbers, where stages are 0x40 apart, and 12 in
        // registers, where they are 4 apart.
        r.gr(NV_PGRAPH_TEXPALETTE0 + 12) = row.before;
        r.send(NV097_SET_TEXTURE_PALETTE + 0xC0, {row.p});
        EXPECT_EQ(r.gr(NV_PGRAPH_TEXPALETTE0 + 12), row.after) << std::hex << row.p;
        EXPECT_TRUE(r.pg().texture_dirty[3]);
    }
}

TEST(KelvinTextures, BumpEnvironmentOfStagesOneToThree)
{
    Rig r;
    r.bind_kelvin();
    uint32_t before[0x60];
    // A copy of the register store from 0x1818 on, taken before the stage 0 methods so that the
    // comparison shows whether any of them wrote there.
    memcpy(before, &r.pg().regs_[0x1818], sizeof before);
    // Four matrix words, a scale and an offset, all non-zero and all for stage 0.
    for (unsigned j = 0; j < 4; j++) r.send(NV097_SET_TEXTURE_SET_BUMP_ENV_MAT + 4 * j, {0xB0 + j});
    r.send(NV097_SET_TEXTURE_SET_BUMP_ENV_SCALE, {0xB8});
    r.send(NV097_SET_TEXTURE_SET_BUMP_ENV_OFFSET, {0xB9});
    EXPECT_EQ(memcmp(before, &r.pg().regs_[0x1818], sizeof before), 0) << "stage 0 has none";
    struct {
        unsigned method;
        uint32_t reg;
    } rows[] = {
        {0x1B68, 0x181C}, {0x1B6C, 0x1828}, {0x1B70, 0x1840}, {0x1B74, 0x1834},  // stage 1: 00, 01, 11, 10
        {0x1BE8, 0x1824}, {0x1BF4, 0x183C},                                      // stage 3
        {0x1B78, 0x1858}, {0x1BF8, 0x1860},                                      // scales of stages 1 and 3
        {0x1B7C, 0x184C}, {0x1BBC, 0x1850},                                      // offsets of stages 1 and 2
    };
    for (auto& row : rows) {
        for (bool& d : r.pg().texture_dirty) d = false;
        // The method number serves as its own parameter, which gives each row a different value.
        r.send(row.method, {row.method});
        EXPECT_EQ(r.gr(row.reg), row.method) << std::hex << row.method;
        // Bump settings are not part of the texture itself, so none of the four textures may be
        // marked.
        for (bool d : r.pg().texture_dirty) EXPECT_FALSE(d);
    }
}

TEST(KelvinCombiners, RegistersAndBulkArrays)
{
    Rig r;
    r.bind_kelvin();
    struct {
        unsigned method, reg, count;
    } arrays[] = {
        {NV097_SET_COMBINER_ALPHA_ICW, NV_PGRAPH_COMBINEALPHAI0, 8},
        {NV097_SET_COMBINER_FACTOR0, NV_PGRAPH_COMBINEFACTOR0, 8},
        {NV097_SET_COMBINER_FACTOR1, NV_PGRAPH_COMBINEFACTOR1, 8},
        {NV097_SET_COMBINER_ALPHA_OCW, NV_PGRAPH_COMBINEALPHAO0, 8},
        {NV097_SET_COMBINER_COLOR_ICW, NV_PGRAPH_COMBINECOLORI0, 8},
        {NV097_SET_COMBINER_COLOR_OCW, NV_PGRAPH_COMBINECOLORO0, 8},
        {NV097_SET_COLOR_KEY_COLOR, NV_PGRAPH_COLORKEYCOLOR0, 4},
        {NV097_SET_SPECULAR_FOG_FACTOR, NV_PGRAPH_SPECFOGFACTOR0, 2},
    };
    for (auto& a : arrays) {
        std::vector<uint32_t> words;
        // Two words more than the array holds, so that the call has to stop at the end of the
        // array by itself and not at the end of the input.
        for (unsigned i = 0; i < a.count + 2; i++) words.push_back(a.method << 8 | i);
        // Unlike the texture methods, these take a whole burst in one call. The return value must
        // be the array's length, as the words after it belong to the next method.
        EXPECT_EQ(r.call(a.method, words), (int)a.count) << name_of(a.method) << ": the whole array in one call";
        for (unsigned i = 0; i < a.count; i++) EXPECT_EQ(r.gr(a.reg + 4 * i), a.method << 8 | i) << name_of(a.method);
    }
    // The last three rows share SHADERCTL: the dot mapping owns bits 0 to 11 and the stage input
    // bits 12 to 27. Each must drop parameter bits that do not fit and keep the other's field, so
    // 0xFFFFFABC over 0x12345678 gives 0x12345ABC.
    const RegRow rows[] = {
        {NV097_SET_COMBINER_CONTROL, 0x00011102, NV_PGRAPH_COMBINECTL, 0, 0x00011102},
        {NV097_SET_COMBINER_SPECULAR_FOG_CW0, 0x1234, NV_PGRAPH_COMBINESPECFOG0, 0, 0x1234},
        {NV097_SET_COMBINER_SPECULAR_FOG_CW1, 0x5678, NV_PGRAPH_COMBINESPECFOG1, 0, 0x5678},
        {NV097_SET_SHADER_STAGE_PROGRAM, 0x000C8421, NV_PGRAPH_SHADERPROG, 0, 0x000C8421},
        {NV097_SET_SHADER_CLIP_PLANE_MODE, 0xF00F, NV_PGRAPH_SHADERCLIPMODE, 0, 0xF00F},
        {NV097_SET_DOT_RGBMAPPING, 0xFFFFFABC, NV_PGRAPH_SHADERCTL, 0x12345678, 0x12345ABC},
        {NV097_SET_SHADER_OTHER_STAGE_INPUT, 0xFFFFFFFF, NV_PGRAPH_SHADERCTL, 0, 0x0FFFF000},
        {NV097_SET_SHADER_OTHER_STAGE_INPUT, 0, NV_PGRAPH_SHADERCTL, kOnes, 0xF0000FFF},
    };
    check_reg_rows(r, rows, sizeof rows / sizeof rows[0]);
}

}  // namespace
