// Generated programs on the driver (Mesa's llvmpipe under Wine): the corpus
// compiles and links, binding reuses programs and modules, and three small
// scenes draw the colours their state works out to.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nv2a/compat/glo_wgl.h"
#include "nv2a/pgraph/gl/shaders.h"
#include "nv2a_vsh_cpu/nv2a_vsh_fields.h"
#include "nv2a/nv2a.h"
#include "shader_corpus.h"

namespace {

// One context for the process: the first one loads OpenGL and stays current.
void ensure_context()
{
    // The function-local static runs the creation on the first call only, so a test or a fixture
    // can call this freely. The pointer is not passed to any destroy call here, because later
    // tests go on using the same current context.
    static GloContext* ctx = glo_context_create();
    (void)ctx;
}

// Compiles a stage and returns 0 with the log in `error` on failure.
GLuint compile(GLenum kind, const std::string& text, std::string* error)
{
    GLuint s = glCreateShader(kind);
    const char* p = text.c_str();
    // The null length array makes GL read the text up to its terminating NUL. The caller owns the
    // returned name; on failure the shader is deleted below and 0 comes back, so there is nothing
    // to free.
    glShaderSource(s, 1, &p, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (ok) return s;
    char log[4096] = "";
    glGetShaderInfoLog(s, sizeof log, nullptr, log);
    *error = log;
    glDeleteShader(s);
    return 0;
}

TEST(ShaderCorpusGl, EveryProgramCompilesAndLinks)
{
    ensure_context();
    std::vector<CorpusEntry> corpus = shader_corpus();
    // A lower bound on the corpus size, as an assertion that ends the test: a loop over an empty
    // or shrunken corpus would otherwise pass without having checked much.
    ASSERT_GE(corpus.size(), 300u);
    std::map<std::string, GLuint> modules;
    std::map<std::string, bool> programs;
    int failures = 0;
    auto module = [&](GLenum kind, const std::string& text, const std::string& name) -> GLuint {
        // Looked up by text alone, not by stage kind, so this relies on two stages not sharing one
        // text. A failed compile is stored as 0 as well, so a bad text is compiled and counted
        // once, however many states produce it.
        auto it = modules.find(text);
        if (it != modules.end()) return it->second;
        std::string error;
        GLuint s = compile(kind, text, &error);
        // The post-increment counts each failed compile, but only the first ten print their log.
        // The counter is shared with the link failures further down, so ten is the limit for both
        // kinds together.
        if (!s && failures++ < 10) ADD_FAILURE() << name << " (stage 0x" << std::hex << kind << "):\n" << error;
        modules.emplace(text, s);
        return s;
    };
    for (const CorpusEntry& e : corpus) {
        ProgramTexts t = corpus_program_texts(e.state);
        // The NUL between the texts keeps their borders in the key. Joined directly, stages "ab"
        // and "c" would give the same key as "a" and "bc", and the second program would be
        // skipped.
        std::string key = t.vsh + '\0' + t.geom + '\0' + t.psh;
        if (!programs.emplace(key, true).second) continue;
        GLuint vs = module(GL_VERTEX_SHADER, t.vsh, e.name);
        GLuint gs = t.geom.empty() ? 0 : module(GL_GEOMETRY_SHADER, t.geom, e.name);
        GLuint fs = module(GL_FRAGMENT_SHADER, t.psh, e.name);
        // A failed stage was already counted by the module lambda, so linking is skipped and one
        // cause is not counted twice. A gs of 0 is an error only when there was geometry text;
        // with empty text it means the program has no such stage.
        if (!vs || !fs || (!t.geom.empty() && !gs)) continue;
        GLuint p = glCreateProgram();
        glAttachShader(p, vs);
        if (gs) glAttachShader(p, gs);
        glAttachShader(p, fs);
        glLinkProgram(p);
        GLint ok = 0;
        glGetProgramiv(p, GL_LINK_STATUS, &ok);
        if (!ok) {
            char log[4096] = "";
            glGetProgramInfoLog(p, sizeof log, nullptr, log);
            if (failures++ < 10) ADD_FAILURE() << e.name << " does not link:\n" << log;
        }
        // Deleting the program detaches its shaders but leaves them alive, because other programs
        // in the corpus may share them. They are freed from the map after the loop.
        glDeleteProgram(p);
    }
    for (auto& [text, s] : modules)
        if (s) glDeleteShader(s);
    EXPECT_EQ(failures, 0);
    printf("%zu corpus states, %zu distinct programs, %zu distinct stages\n", corpus.size(), programs.size(),
           modules.size());
}

// glUseProgram calls, forwarded to the driver.
int g_use_program_calls;
// Holds the loader's own pointer while the counter is installed in its place. It must be set
// before the swap, as the counting function calls through it without a check.
decltype(glad_glUseProgram) g_real_use_program;
void GLAD_API_PTR counting_use_program(GLuint p)
{
    g_use_program_calls++;
    g_real_use_program(p);
}

// Registers and constants hold floats as raw 32-bit words. The copy keeps the bit pattern where a
// cast would convert the value: 1.0f becomes 0x3F800000, not 1.
uint32_t bits(float v)
{
    uint32_t u;
    memcpy(&u, &v, 4);
    return u;
}

// A PGRAPH set up to draw into a 64x64 surface with window coordinates:
// identity composite matrix, one clip window over the surface, the full
// 24-bit depth range, and the final combiner passing the diffuse colour.
struct Gpu {
    std::unique_ptr<PGRAPHState> pg{new PGRAPHState()};
    PGRAPHGLShaderState shaders = {};
    Gpu()
    {
        ensure_context();
        PGRAPHState* p = pg.get();
        p->surface_shape.zeta_format = 2;
        p->surface_binding_dim.width = p->surface_binding_dim.height = 64;
        p->surface_scale_factor = 1;
        p->primitive_mode = PRIM_TYPE_TRIANGLES;
        w(NV_PGRAPH_CONTROL_3, kPgraphControl3Shademode);
        // The largest 24-bit depth, 2^24 - 1, which a float still holds exactly. It goes with
        // depth format 2 set above; the register takes the float's bits, not an integer.
        w(NV_PGRAPH_ZCLIPMAX, bits(16777215.0f));
        // The upper half holds the last column inside the window, so a surface 64 wide takes 63.
        // The lower half stays 0 for the first column. A test that enlarges the surface has to
        // rewrite both clip registers.
        w(NV_PGRAPH_WINDOWCLIPX0, 63u << 16);
        w(NV_PGRAPH_WINDOWCLIPY0, 63u << 16);
        w(NV_PGRAPH_COMBINESPECFOG0, PS_REGISTER_V0);                     // D = v0
        w(NV_PGRAPH_COMBINESPECFOG1, (PS_REGISTER_V0 | PS_CHANNEL_ALPHA) << 8);  // G = v0.a
        // Constants 0 to 3 are the rows of the composite matrix, and a 1 at [i][i] makes it the
        // identity. The array is written directly, not through a register, so the dirty flags are
        // set by hand.
        for (int i = 0; i < 4; i++) {
            p->vsh_constants[i][i] = bits(1.0f);
            p->vsh_constants_dirty[i] = true;
        }
        pgraph_gl_shaders_init(p, &shaders);
    }
    // The destructor body runs before the members are destroyed, so the PGRAPH state and the
    // shader caches both still exist while the GL objects are released.
    ~Gpu() { pgraph_gl_shaders_finalize(pg.get(), &shaders); }
    void w(unsigned reg, uint32_t v) { pgraph_reg_w(pg.get(), reg, v); }
    ShaderBinding* bind()
    {
        pgraph_gl_shaders_bind(pg.get(), &shaders, nullptr);
        return shaders.shader_binding;
    }
    // Mode 2 selects a vertex program instead of fixed function. Slots are stored from slot 0 on,
    // and the last one given needs final_ set, since that is where the program ends. The direct
    // write to the slots needs the dirty flag raised by hand.
    void program(const std::vector<VshSlotSpec>& slots)
    {
        w(NV_PGRAPH_CSV0_D, pgraph_field_bits(kPgraphCsv0DMode, 2));
        for (size_t i = 0; i < slots.size(); i++) vsh_encode_slot(slots[i], pg->program_data[i]);
        pg->program_data_dirty = true;
    }
};

TEST(ShaderBindGl, UnchangedStatesKeepTheirProgram)
{
    Gpu gpu;
    g_real_use_program = glad_glUseProgram;
    glad_glUseProgram = counting_use_program;
    g_use_program_calls = 0;

    ShaderBinding* first = gpu.bind();
    ASSERT_TRUE(first && first->initialized);
    EXPECT_EQ(first->gl_primitive_mode, (GLenum)GL_TRIANGLES);
    size_t modules = gpu.shaders.shader_module_cache.num_used;
    EXPECT_EQ(modules, 3u);  // geometry, vertex, fragment
    // The first bind calls glUseProgram itself, so later checks compare against this count instead
    // of against zero.
    int uses = g_use_program_calls;

    EXPECT_EQ(gpu.bind(), first);  // nothing written: no capture, no lookup
    gpu.w(NV_PGRAPH_CONTROL_3, kPgraphControl3Shademode);  // the same value again
    // Marks the register by hand, so the capture runs even if writing an equal value does not
    // count as a change. The equal state must then lead back to the same binding.
    pgraph_mark_reg_dirty(gpu.pg.get(), NV_PGRAPH_CONTROL_3);
    EXPECT_EQ(gpu.bind(), first);  // captured again, found again
    EXPECT_EQ(g_use_program_calls, uses);

    // A pixel-state change compiles one stage.
    gpu.w(NV_PGRAPH_CONTROL_0, kPgraphControl0AlphaTestEnable | pgraph_field_bits(kPgraphControl0AlphaFunc, 4));
    ShaderBinding* second = gpu.bind();
    EXPECT_NE(second, first);
    // Only the fragment text differs with the alpha test on, so the cache grows by one module
    // while the vertex and geometry modules are shared. Switching the test off again finds the
    // first binding and adds no module.
    EXPECT_EQ(gpu.shaders.shader_module_cache.num_used, modules + 1);
    gpu.w(NV_PGRAPH_CONTROL_0, 0);
    EXPECT_EQ(gpu.bind(), first);
    EXPECT_EQ(gpu.shaders.shader_module_cache.num_used, modules + 1);

    // The specular power alone causes no capture; captured later, it is part
    // of the state.
    uses = g_use_program_calls;
    gpu.pg->specular_power = 20.0f;
    EXPECT_EQ(gpu.bind(), first);
    EXPECT_EQ(g_use_program_calls, uses);
    pgraph_mark_reg_dirty(gpu.pg.get(), NV_PGRAPH_CONTROL_3);
    ShaderBinding* third = gpu.bind();
    EXPECT_NE(third, first);
    EXPECT_EQ(third->state.vsh.specular_power, 20.0f);
    EXPECT_EQ(g_use_program_calls, uses + 2);  // made current after linking, and bound

    glad_glUseProgram = g_real_use_program;
}

TEST(ShaderBindGl, PrimitivesDrawWithTheirGlMode)
{
    Gpu gpu;
    // The raster word holds the front polygon mode in bits 0 and 1 and the back mode in bits 2 and
    // 3. So 2 | 2 << 2 draws outlines, 1 | 1 << 2 points and 0 filled polygons. Quads use
    // adjacency modes because those pass four vertices to the geometry stage as one primitive.
    struct Case {
        ShaderPrimitiveMode prim;
        uint32_t raster;
        GLenum mode;
    } cases[] = {
        {PRIM_TYPE_QUADS, 0, GL_LINES_ADJACENCY},
        {PRIM_TYPE_QUAD_STRIP, 0, GL_LINE_STRIP_ADJACENCY},
        {PRIM_TYPE_POLYGON, 2 | 2 << 2, GL_LINE_LOOP},
        {PRIM_TYPE_POLYGON, 0, GL_TRIANGLE_FAN},
        {PRIM_TYPE_POLYGON, 1 | 1 << 2, GL_POINTS},
        {PRIM_TYPE_LINE_LOOP, 0, GL_LINE_LOOP},
    };
    for (const Case& c : cases) {
        gpu.pg->primitive_mode = c.prim;
        gpu.w(NV_PGRAPH_SETUPRASTER, c.raster);
        EXPECT_EQ(gpu.bind()->gl_primitive_mode, c.mode) << c.prim;
    }
}

TEST(ShaderBindGl, FixedProgramsLinkAndBecomeCurrent)
{
    ensure_context();
    GLuint p = pgraph_gl_compile_shader("#version 400\nvoid main() { gl_Position = vec4(0.0); }\n",
                                        "#version 400\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n");
    GLint linked = 0, current = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &linked);
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_TRUE(linked);
    EXPECT_EQ((GLuint)current, p);
    // GL only flags a program for deletion while it is current, so it is unbound first and the
    // delete takes effect at once.
    glUseProgram(0);
    glDeleteProgram(p);
}

// An off-screen colour target, 64x64 unless asked otherwise.
struct Target {
    GLuint tex = 0, fbo = 0, vao = 0, vbo = 0;
    explicit Target(int width = 64, int height = 64)
    {
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        // An EXPECT and not an ASSERT, because the fatal form returns from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), (GLenum)GL_FRAMEBUFFER_COMPLETE);
        glViewport(0, 0, width, height);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        // Alpha is cleared to 0 too, so an untouched pixel reads back as four zeros and cannot be
        // mistaken for opaque black.
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(1, &vbo);
    }
    ~Target()
    {
        glBindVertexArray(0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteBuffers(1, &vbo);
        glDeleteVertexArrays(1, &vao);
        glDeleteFramebuffers(1, &fbo);
        glDeleteTextures(1, &tex);
    }
    // Vertices of (x, y, z, w, r, g, b, a): position in attribute 0,
    // diffuse colour in attribute 3.
    void draw(const ShaderBinding* b, const std::vector<float>& v)
    {
        // Draws with whatever program is current: the binding only supplies the primitive mode, so
        // bind must come first. A vertex is 8 floats, hence the stride of 32 bytes, the colour at
        // byte 16 and the count of size / 8.
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)(v.size() * 4), v.data(), GL_STREAM_DRAW);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 32, (void*)0);
        glVertexAttribPointer(3, 4, GL_FLOAT, GL_FALSE, 32, (void*)16);
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(3);
        glDrawArrays(b->gl_primitive_mode, 0, (GLsizei)(v.size() / 8));
        glFinish();
    }
    // Reads from the framebuffer bound at the moment, so it belongs to the Target constructed
    // last. GL counts y from the bottom row.
    std::vector<int> pixel(int x, int y)
    {
        uint8_t p[4];
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return {p[0], p[1], p[2], p[3]};
    }
};

// Window-space triangle over the middle of the target.
std::vector<float> triangle(const float c0[4], const float c1[4], const float c2[4])
{
    const float pos[3][2] = {{8, 8}, {56, 8}, {32, 56}};
    const float* col[3] = {c0, c1, c2};
    std::vector<float> v;
    for (int i = 0; i < 3; i++) {
        v.insert(v.end(), {pos[i][0], pos[i][1], 0.0f, 1.0f});
        v.insert(v.end(), col[i], col[i] + 4);
    }
    return v;
}

void expect_near(const std::vector<int>& got, std::vector<int> want, int tolerance, const char* what)
{
    for (int i = 0; i < 4; i++) EXPECT_NEAR(got[i], want[i], tolerance) << what << " channel " << i;
}

TEST(ShaderPixelsGl, FixedFunctionTriangle)
{
    Gpu gpu;
    Target t;
    ShaderBinding* b = gpu.bind();
    const float c[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    t.draw(b, triangle(c, c, c));
    // The colour is the same at all three corners, so interpolation cannot shift it and the
    // tolerance is 0: 0.2 * 255 = 51, 0.4 * 255 = 102 and 0.6 * 255 = 153.
    expect_near(t.pixel(32, 24), {51, 102, 153, 255}, 0, "inside");
    expect_near(t.pixel(2, 2), {0, 0, 0, 0}, 0, "outside");
}

TEST(ShaderPixelsGl, VertexProgramTriangle)
{
    Gpu gpu;
    VshSlotSpec pos;  // MOV oPos, v0
    pos.mac = MAC_MOV;
    pos.a = {PARAM_V, 0};
    pos.o_mask = 15;
    VshSlotSpec col = pos;  // MOV oD0, v3
    col.a = {PARAM_V, 3};
    col.address = 3;
    col.final_ = true;
    gpu.program({pos, col});
    Target t;
    ShaderBinding* b = gpu.bind();
    // Fixed function would pass these positions and colours through as well, so the picture alone
    // does not show that the vertex program ran. This check does.
    ASSERT_FALSE(b->state.vsh.is_fixed_function);
    const float r[4] = {1, 0, 0, 1}, g[4] = {0, 1, 0, 1}, bl[4] = {0, 0, 1, 1};
    t.draw(b, triangle(r, g, bl));
    // Each colour channel is its vertex's barycentric weight at the pixel
    // centre.
    for (auto [x, y] : {std::pair{32, 24}, std::pair{10, 9}, std::pair{30, 40}, std::pair{50, 10}}) {
        double px = x + 0.5, py = y + 0.5;
        // The corners are (8,8), (56,8) and (32,56), so y alone gives w2, and x = 8 + 48 * w1 + 24
        // * w2 gives w1. At pixel (32,24) the centre is (32.5, 24.5): w2 = 0.344, w1 = 0.339 and
        // w0 = 0.318, or about 81, 86 and 88 of 255.
        double w2 = (py - 8) / 48, w1 = (px - 8 - 24 * w2) / 48, w0 = 1 - w1 - w2;
        expect_near(t.pixel(x, y), {(int)lround(w0 * 255), (int)lround(w1 * 255), (int)lround(w2 * 255), 255}, 2,
                    ("pixel " + std::to_string(x) + "," + std::to_string(y)).c_str());
    }
}

TEST(ShaderPixelsGl, CombinerStages)
{
    Gpu gpu;
    // Stage 0: r0 = v0 * c0; stage 1: r1 = (1 - r0) * 1 (both from inverted
    // inputs); final combiner: rgb = r1, alpha = r0.a.
    gpu.w(NV_PGRAPH_COMBINECTL, 2);
    gpu.w(NV_PGRAPH_COMBINEFACTOR0, 0x80FF8040);  // (1.0, 0.502, 0.251, 0.502)
    gpu.w(NV_PGRAPH_COMBINECOLORI0, PS_REGISTER_V0 << 24 | PS_REGISTER_C0 << 16);
    gpu.w(NV_PGRAPH_COMBINECOLORO0, PS_REGISTER_R0 << 4);
    gpu.w(NV_PGRAPH_COMBINEALPHAI0, (PS_REGISTER_V0 | PS_CHANNEL_ALPHA) << 24 | (PS_REGISTER_C0 | PS_CHANNEL_ALPHA) << 16);
    gpu.w(NV_PGRAPH_COMBINEALPHAO0, PS_REGISTER_R0 << 4);
    gpu.w(NV_PGRAPH_COMBINECOLORI0 + 4,
          (PS_REGISTER_R0 | PS_INPUTMAPPING_UNSIGNED_INVERT) << 24 | (PS_REGISTER_ZERO | PS_INPUTMAPPING_UNSIGNED_INVERT) << 16);
    gpu.w(NV_PGRAPH_COMBINECOLORO0 + 4, PS_REGISTER_R1 << 4);
    gpu.w(NV_PGRAPH_COMBINESPECFOG0, PS_REGISTER_R1);
    gpu.w(NV_PGRAPH_COMBINESPECFOG1, (PS_REGISTER_R0 | PS_CHANNEL_ALPHA) << 8);
    Target t;
    ShaderBinding* b = gpu.bind();
    const float white[4] = {1, 1, 1, 1};
    t.draw(b, triangle(white, white, white));
    // With white vertices r0 is c0 itself, (1.0, 0.502, 0.251), and stage 1 inverts it to (0,
    // 0.498, 0.749), which reads back as 0, 127 and 191. The inverted zero register supplies the
    // factor 1. Alpha comes from r0, 0x80 = 128, not from r1.
    expect_near(t.pixel(32, 24), {0, 255 - 128, 255 - 64, 128}, 0, "inside");
}

// Screen-space geometry (w exactly 1) on a 640x480 surface is squashed about
// the centre; other geometry is not.
TEST(ShaderPixelsGl, UiSquashOfScreenSpaceGeometry)
{
    float saved = g_nv2a_ui_squash;
    g_nv2a_ui_squash = 0.75f;
    Gpu gpu;
    gpu.pg->surface_binding_dim.width = 640;
    gpu.pg->surface_binding_dim.height = 480;
    // The fixture's clip window covers 64x64 only; without these two writes the pixels read below
    // would be clipped away.
    gpu.w(NV_PGRAPH_WINDOWCLIPX0, 639u << 16);
    gpu.w(NV_PGRAPH_WINDOWCLIPY0, 479u << 16);
    const float white[4] = {1, 1, 1, 1};
    for (float w : {1.0f, 2.0f}) {
        Target t(640, 480);
        ShaderBinding* b = gpu.bind();
        // A triangle with its left edge at x = 560: squashed to 500.
        std::vector<float> v;
        const float pos[3][2] = {{560, 100}, {639, 100}, {639, 300}};
        for (auto& p : pos) {
            // The composite matrix keeps w; the window position is x/w, y/w.
            v.insert(v.end(), {p[0] * w, p[1] * w, 0.0f, w});
            v.insert(v.end(), white, white + 4);
        }
        t.draw(b, v);
        bool squashed = w == 1.0f;
        // The squash maps x to 320 + (x - 320) * 0.75, so the edges at 560 and 639 move to 500 and
        // about 559, and y stays. Columns 530 and 550 are therefore covered only when squashed,
        // and 620 only when not. With w = 2 the division by w gives the unsquashed window
        // positions.
        EXPECT_EQ(t.pixel(530, 110)[0], squashed ? 255 : 0) << "w " << w;
        EXPECT_EQ(t.pixel(620, 110)[0], squashed ? 0 : 255) << "w " << w;
        EXPECT_EQ(t.pixel(550, 110)[0], squashed ? 255 : 0) << "w " << w;
    }
    g_nv2a_ui_squash = saved;
}

}  // namespace
