// What the uniform update sends to OpenGL: nothing for unchanged values,
// exactly the changed uniform otherwise, and for the vertex constants only
// the span of rows a program has not seen. The loader's writable entry
// points are swapped for recorders, so no context is needed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nv2a/pgraph/gl/shaders.h"

namespace {

// One recorded upload: the entry point's name, the location and the element count. The values
// passed are dropped, so a test can tell which uniform was sent and how much of it, but not what
// it held.
struct Call {
    std::string fn;
    GLint loc;
    GLsizei count;
};
// Shared by the recorders because OpenGL entry points are plain function pointers with nowhere to
// carry a test object.
std::vector<Call> g_calls;
// Read by rec_glGetUniformLocation. The Recorders constructor sets it back to true, so a test that
// wants scattered locations clears it after building its Rig.
bool g_consecutive = true;

// The generated signature must match glad's pointer type, or the assignments in Recorders will not
// compile. The count is in array elements, not floats: 192 rows of four floats are recorded as
// 192.
#define RECORDER(name, T)                                                   \
    void GLAD_API_PTR rec_##name(GLint loc, GLsizei count, const T*)        \
    {                                                                       \
        g_calls.push_back({#name, loc, count});                             \
    }
RECORDER(glUniform1fv, GLfloat)
RECORDER(glUniform2fv, GLfloat)
RECORDER(glUniform3fv, GLfloat)
RECORDER(glUniform4fv, GLfloat)
RECORDER(glUniform1iv, GLint)
RECORDER(glUniform2iv, GLint)
RECORDER(glUniform4iv, GLint)
RECORDER(glUniform1uiv, GLuint)
void GLAD_API_PTR rec_glUniformMatrix2fv(GLint loc, GLsizei count, GLboolean, const GLfloat*)
{
    // Written out by hand because the matrix call has a transpose argument that the macro's
    // signature lacks.
    g_calls.push_back({"glUniformMatrix2fv", loc, count});
}
// The scalar form carries no count, so 1 is recorded. Its own name keeps it apart from
// glUniform1fv, which the squash override test depends on.
void GLAD_API_PTR rec_glUniform1f(GLint loc, GLfloat) { g_calls.push_back({"glUniform1f", loc, 1}); }
// Locations: row r of the vertex table at 1000 r, of the pixel table at
// 100000 + 1000 r; "c[i]" at c[0] + i unless the driver scatters them.
GLint GLAD_API_PTR rec_glGetUniformLocation(GLuint, const GLchar* name)
{
    int i = 0;
    // With c[0] at location 0, "c[5]" gives 5 in the consecutive case. In the scattered case it
    // gives 5005, which no longer equals c[0] plus the row. Other names get -1, OpenGL's answer
    // for a uniform that is not active.
    if (sscanf(name, "c[%d]", &i) == 1) return g_consecutive ? i : 5000 + i;
    return -1;
}
GLenum GLAD_API_PTR rec_glGetError() { return GL_NO_ERROR; }

// The member initialisers save glad's pointers before the constructor body overwrites them, and
// the destructor puts them back. A new recorder needs a line in all three places, or it would leak
// into tests that use a real context.
struct Recorders {
    decltype(glad_glUniform1fv) s1fv = glad_glUniform1fv;
    decltype(glad_glUniform2fv) s2fv = glad_glUniform2fv;
    decltype(glad_glUniform3fv) s3fv = glad_glUniform3fv;
    decltype(glad_glUniform4fv) s4fv = glad_glUniform4fv;
    decltype(glad_glUniform1iv) s1iv = glad_glUniform1iv;
    decltype(glad_glUniform2iv) s2iv = glad_glUniform2iv;
    decltype(glad_glUniform4iv) s4iv = glad_glUniform4iv;
    decltype(glad_glUniform1uiv) s1uiv = glad_glUniform1uiv;
    decltype(glad_glUniformMatrix2fv) sm2 = glad_glUniformMatrix2fv;
    decltype(glad_glUniform1f) s1f = glad_glUniform1f;
    decltype(glad_glGetUniformLocation) sloc = glad_glGetUniformLocation;
    decltype(glad_glGetError) serr = glad_glGetError;
    Recorders()
    {
        glad_glUniform1fv = rec_glUniform1fv;
        glad_glUniform2fv = rec_glUniform2fv;
        glad_glUniform3fv = rec_glUniform3fv;
        glad_glUniform4fv = rec_glUniform4fv;
        glad_glUniform1iv = rec_glUniform1iv;
        glad_glUniform2iv = rec_glUniform2iv;
        glad_glUniform4iv = rec_glUniform4iv;
        glad_glUniform1uiv = rec_glUniform1uiv;
        glad_glUniformMatrix2fv = rec_glUniformMatrix2fv;
        glad_glUniform1f = rec_glUniform1f;
        glad_glGetUniformLocation = rec_glGetUniformLocation;
        glad_glGetError = rec_glGetError;
        g_calls.clear();
        g_consecutive = true;
    }
    ~Recorders()
    {
        glad_glUniform1fv = s1fv;
        glad_glUniform2fv = s2fv;
        glad_glUniform3fv = s3fv;
        glad_glUniform4fv = s4fv;
        glad_glUniform1iv = s1iv;
        glad_glUniform2iv = s2iv;
        glad_glUniform4iv = s4iv;
        glad_glUniform1uiv = s1uiv;
        glad_glUniformMatrix2fv = sm2;
        glad_glUniform1f = s1f;
        glad_glGetUniformLocation = sloc;
        glad_glGetError = serr;
    }
};

// Two programs over one register state. The recorders are the first member, so they are in place
// before the rest is built and are removed last.
struct Rig {
    Recorders rec;
    // The tests count on the vertex constants starting at 0.0: writing 0.0 to row 3 or row 7 has
    // to be no change.
    std::unique_ptr<PGRAPHState> pg{new PGRAPHState()};
    std::unique_ptr<ShaderBinding> a{new ShaderBinding()}, b{new ShaderBinding()};
    Rig()
    {
        pg->surface_shape.zeta_format = 2;
        pg->surface_scale_factor = 1;
        // Both bindings get the same state and locations, so they differ only in what has already
        // been sent to them. The program name 1 is no real object; the location recorder ignores
        // it.
        for (ShaderBinding* s : {a.get(), b.get()}) {
            s->state = corpus_state();
            s->gl_program = 1;
            // Steps of 1000 leave room for the 192 constant rows counted from location 0, so a
            // recorded location names one uniform and cannot run into the next.
            for (int i = 0; i < VshUniform__COUNT; i++) s->uniform_locs.vsh[i] = 1000 * i;
            for (int i = 0; i < PshUniform__COUNT; i++) s->uniform_locs.psh[i] = 100000 + 1000 * i;
        }
    }
    ~Rig()
    {
        // The cache belongs to the binding but is released by hand. In most tests b is not updated
        // and has no cache, and free ignores a null pointer.
        free(a->uniform_cache);
        free(b->uniform_cache);
    }
    static ShaderState corpus_state()
    {
        // Clearing by memset also zeroes the padding, so the state has the same bytes in both
        // bindings.
        ShaderState s;
        memset(&s, 0, sizeof s);
        s.vsh.is_fixed_function = true;
        return s;
    }
    std::vector<Call> update(ShaderBinding* s)
    {
        // The log is emptied first and returned as a copy, so the result holds this update's calls
        // alone and later updates do not alter it.
        g_calls.clear();
        pgraph_gl_update_shader_uniforms(pg.get(), s, nullptr);
        return g_calls;
    }
    void set_constant(int row, float v)
    {
        // Copies the float's bits without conversion. The dirty flag is set even for an equal
        // value, which lets a test separate a row that was written from one that changed.
        memcpy(&pg->vsh_constants[row][0], &v, 4);
        pg->vsh_constants_dirty[row] = true;
    }
};

TEST(ShaderUniformsGl, FirstUpdateSendsAllThenNothingWhileUnchanged)
{
    Rig r;
    std::vector<Call> first = r.update(r.a.get());
    EXPECT_EQ(first.size(), (size_t)((int)VshUniform__COUNT + (int)PshUniform__COUNT));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first[0].fn, "glUniform4fv");  // the constants, all of them
    EXPECT_EQ(first[0].count, 192);
    EXPECT_TRUE(r.update(r.a.get()).empty());
    r.set_constant(3, 0.0f);  // the same value written again
    EXPECT_TRUE(r.update(r.a.get()).empty());
}

TEST(ShaderUniformsGl, AChangedValueSendsExactlyItsUniform)
{
    Rig r;
    r.update(r.a.get());
    // Array uniforms are expected whole: changing light 7 alone sends all 8 positions, and one
    // bump matrix entry sends all 4 matrices.
    struct Case {
        const char* what;
        void (*change)(PGRAPHState*);
        const char* fn;
        GLint loc;
        GLsizei count;
    } cases[] = {
        {"fog colour", [](PGRAPHState* pg) { pgraph_reg_w(pg, 0x1980, 0xFF00FF00); }, "glUniform4fv",
         100000 + 1000 * PshUniform_fogColor, 1},
        {"alpha reference", [](PGRAPHState* pg) { pgraph_reg_w(pg, 0x194C, 0x40); }, "glUniform1iv",
         100000 + 1000 * PshUniform_alphaRef, 1},
        {"material alpha", [](PGRAPHState* pg) { pg->material_alpha = 0.5f; }, "glUniform1fv",
         1000 * VshUniform_material_alpha, 1},
        {"a light position", [](PGRAPHState* pg) { pg->light_local_position[7][2] = 3.0f; }, "glUniform3fv",
         1000 * VshUniform_lightLocalPosition, 8},
        {"a bump matrix", [](PGRAPHState* pg) { pgraph_reg_w(pg, 0x1828, 0x3F800000); }, "glUniformMatrix2fv",
         100000 + 1000 * PshUniform_bumpMat, 4},
        {"a colour key", [](PGRAPHState* pg) { pgraph_reg_w(pg, 0x187C, 7); }, "glUniform1uiv",
         100000 + 1000 * PshUniform_colorKey, 4},
    };
    // The changes pile up. Each update sends its own case's change, so the next case again starts
    // with a single difference.
    for (const Case& c : cases) {
        c.change(r.pg.get());
        std::vector<Call> calls = r.update(r.a.get());
        ASSERT_EQ(calls.size(), 1u) << c.what;
        EXPECT_EQ(calls[0].fn, c.fn) << c.what;
        EXPECT_EQ(calls[0].loc, c.loc) << c.what;
        EXPECT_EQ(calls[0].count, c.count) << c.what;
    }
}

TEST(ShaderUniformsGl, ConstantsSendTheSpanOfChangedRows)
{
    Rig r;
    r.update(r.a.get());
    r.set_constant(5, 1.0f);
    r.set_constant(9, 2.0f);
    r.set_constant(7, 0.0f);  // unchanged: inside the span, but no reason to widen it
    std::vector<Call> calls = r.update(r.a.get());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].fn, "glUniform4fv");
    EXPECT_EQ(calls[0].loc, 5);
    // Rows 5 to 9 inclusive: 9 - 5 + 1 = 5 rows, starting at the location of c[5].
    EXPECT_EQ(calls[0].count, 5);

    // Program B takes over, sees its first upload, then row 20 changes; back
    // on A only row 20 is sent.
    r.update(r.b.get());
    // The dirty flags sit in the shared register state, so A must still learn of row 20 after B's
    // update has dealt with it. Rows 5 and 9 reached A earlier and are not due again.
    r.set_constant(20, 4.0f);
    r.update(r.b.get());
    calls = r.update(r.a.get());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].loc, 20);
    EXPECT_EQ(calls[0].count, 1);
}

TEST(ShaderUniformsGl, ScatteredConstantLocationsGetAllRows)
{
    Rig r;
    g_consecutive = false;
    r.update(r.a.get());
    r.set_constant(100, 1.0f);
    std::vector<Call> calls = r.update(r.a.get());
    ASSERT_EQ(calls.size(), 1u);
    // Row 100 now sits at 5100 instead of 0 + 100, so one upload cannot start at a row's assumed
    // place. The whole array goes out from c[0].
    EXPECT_EQ(calls[0].loc, 0);
    EXPECT_EQ(calls[0].count, 192);
}

TEST(ShaderUniformsGl, UnusedUniformsAreNeitherComputedNorSent)
{
    Rig r;
    for (GLint& l : r.a->uniform_locs.vsh) l = -1;
    for (GLint& l : r.a->uniform_locs.psh) l = -1;
    // This is a first update, when all uniforms would be due, so a single call shows that the -1
    // entries were passed over. 77 is in neither location table.
    r.a->uniform_locs.psh[PshUniform_fogColor] = 77;
    std::vector<Call> calls = r.update(r.a.get());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].loc, 77);
}

TEST(ShaderUniformsGl, OverriddenSquashIsSentAgainByTheNextUpdate)
{
    Rig r;
    r.update(r.a.get());
    // The override is called directly, not through Rig::update, so the log has to be emptied here.
    g_calls.clear();
    pgraph_gl_override_ui_squash(r.a.get(), 0.5f);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].fn, "glUniform1f");
    std::vector<Call> calls = r.update(r.a.get());  // computed squash is 1.0 again
    ASSERT_EQ(calls.size(), 1u);
    // No register changed in between. The call happens because the program holds the override's
    // 0.5, not the value last computed.
    EXPECT_EQ(calls[0].loc, 1000 * VshUniform_uiSquash);
}

// Runs with XB_NO_FAST_UNIFORMS set, in a process of its own.
TEST(ShaderUniformsNoFast, EveryUsedUniformEveryTime)
{
    // Tests for presence, not for a value: setting the variable to 0 also runs the test.
    if (!getenv("XB_NO_FAST_UNIFORMS")) GTEST_SKIP() << "XB_NO_FAST_UNIFORMS is not set";
    Rig r;
    // The second round is the one that matters: nothing has changed, yet the full set has to be
    // sent again.
    for (int round = 0; round < 2; round++) {
        std::vector<Call> calls = r.update(r.a.get());
        EXPECT_EQ(calls.size(), (size_t)((int)VshUniform__COUNT + (int)PshUniform__COUNT)) << round;
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0].count, 192);
    }
}

}  // namespace
