// The GLSL text builder, the varying declarations and float literals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nv2a/pgraph/glsl/common.h"

namespace {

// The buffer starts at 64 bytes and doubles until the text and its terminating zero fit. 63
// characters need 64 bytes and stay there; 64 need 65 and move to 128; 1000 + 24 need 1025, which
// goes past 1024 to 2048.
TEST(MString, GrowsByDoublingOnlyWhenTheTextAndItsNulDoNotFit)
{
    struct Case {
        size_t first, second, allocated;
    } cases[] = {
        {63, 0, 64}, {64, 0, 128}, {63, 1, 128}, {100, 0, 128}, {127, 0, 128}, {128, 0, 256}, {1000, 24, 1024 * 2},
    };
    for (const Case& c : cases) {
        MString* s = mstring_new();
        EXPECT_EQ(s->gstr->allocated_len, 64u);
        mstring_append(s, std::string(c.first, 'a').c_str());
        // A second part of length 0 appends an empty string, which must change neither the length
        // nor the allocation.
        mstring_append(s, std::string(c.second, 'b').c_str());
        EXPECT_EQ(s->gstr->allocated_len, c.allocated) << c.first << "+" << c.second;
        EXPECT_EQ(mstring_get_length(s), c.first + c.second);
        EXPECT_EQ(mstring_get_str(s)[c.first + c.second], 0);
        mstring_unref(s);
    }
    // Building from a string follows the same growth rule as appending: 64 characters and the zero
    // take 65 bytes.
    MString* s = mstring_from_str(std::string(64, 'x').c_str());
    EXPECT_EQ(s->gstr->allocated_len, 128u);
    mstring_unref(s);
}

TEST(MString, FormatsAndKeepsReferences)
{
    MString* s = mstring_from_fmt("%d-%s", 7, "x");
    mstring_append_fmt(s, "%s%05d", "/", 42);
    EXPECT_STREQ(mstring_get_str(s), "7-x/00042");
    // Taking a reference hands back the same pointer, so two releases are due. The count may be
    // read after the first release only because one reference is still held.
    EXPECT_EQ(mstring_ref(s), s);
    EXPECT_EQ(s->refcnt, 2);
    mstring_unref(s);
    EXPECT_EQ(s->refcnt, 1);
    mstring_unref(s);  // the sanitizers report a leak or double free
}

// Builds one variant of the declarations and copies the text out before the release frees the
// buffer it points into.
std::string header(bool location, bool smooth, bool in, bool prefix, bool array)
{
    MString* s = mstring_new();
    pgraph_glsl_get_vtx_header(s, location, smooth, in, prefix, array);
    std::string r = mstring_get_str(s);
    mstring_unref(s);
    return r;
}

TEST(VaryingHeader, QualifiersDirectionsPrefixesAndArrays)
{
    std::string flat_vsh = header(false, false, false, true, false);
    EXPECT_NE(flat_vsh.find("flat out vec4 v_vtxD0;\n"), std::string::npos);
    EXPECT_NE(flat_vsh.find("flat out vec4 v_vtxB1;\n"), std::string::npos);
    // The leading newline in the search proves that no "flat" stands before "out": fog has no
    // qualifier even when the colours are flat.
    EXPECT_NE(flat_vsh.find("\nout float v_vtxFog;\n"), std::string::npos);
    EXPECT_NE(flat_vsh.find("flat out vec4 v_vtxPos2;\n"), std::string::npos);

    std::string smooth_vsh = header(false, true, false, false, false);
    // Searching backwards from position 0 can match only at the very start, so the header must
    // open with an unqualified declaration.
    EXPECT_EQ(smooth_vsh.rfind("out vec4 vtxD0;\n", 0), 0u);
    EXPECT_NE(smooth_vsh.find("flat out vec4 vtxPos0;\n"), std::string::npos);  // always flat
    EXPECT_NE(smooth_vsh.find("flat out float triMZ;\n"), std::string::npos);

    std::string gsh = header(false, true, true, true, true);
    EXPECT_NE(gsh.find("\nin float v_vtxFog[];\n"), std::string::npos);
    EXPECT_NE(gsh.find("flat in float v_triMZ[];\n"), std::string::npos);

    std::string located = header(true, true, true, false, false);
    EXPECT_NE(located.find("layout(location = 0) in vec4 vtxD0;\n"), std::string::npos);
    // Locations count from 0, so the last of the 13 declarations gets 12.
    EXPECT_NE(located.find("layout(location = 12) flat in float triMZ;\n"), std::string::npos);

    // 13 declarations, in location order.
    size_t lines = 0, last = 0;
    const char* names[] = {"vtxD0", "vtxD1",   "vtxB0",   "vtxB1",   "vtxFog", "vtxT0", "vtxT1",
                           "vtxT2", "vtxT3",   "vtxPos0", "vtxPos1", "vtxPos2", "triMZ"};
    // Each name must be found no earlier than the one before it, which checks the order without
    // fixing the text in between.
    for (const char* n : names) {
        size_t at = gsh.find(std::string("v_") + n + "[]");
        ASSERT_NE(at, std::string::npos) << n;
        EXPECT_GE(at, last) << n;
        last = at;
        lines++;
    }
    EXPECT_EQ(lines, 13u);
}

TEST(GlslFloat, ExactLiteralsWithADecimalPoint)
{
    struct Case {
        float v;
        const char* text;
    } cases[] = {
        {1.0f, "1.0"},        {0.0f, "0.0"},        {-2.0f, "-2.0"},         {0.0625f, "0.0625"},
        {16777215.0f, "16777215.0"}, {0.5f, "0.5"}, {2.5f, "2.5"},
    };
    for (const Case& c : cases) EXPECT_STREQ(glsl_float(c.v).s, c.text);
    // Small border scales keep every bit (six decimals would lose them).
    for (int n = 3; n <= 16; n++) {
        float v = 1.0f / (float)(1 << n);
        // Parsing the text back must give the identical float, down to 1/65536 =
        // 0.0000152587890625.
        EXPECT_EQ(strtof(glsl_float(v).s, nullptr), v) << glsl_float(v).s;
    }
    // GLSL has no literal for infinity, so the text carries the bit pattern; the negative one
    // differs in the sign bit only.
    EXPECT_STREQ(glsl_float(INFINITY).s, "uintBitsToFloat(0x7F800000u)");
    EXPECT_STREQ(glsl_float(-INFINITY).s, "uintBitsToFloat(0xFF800000u)");
}

}  // namespace
