// The shader pipeline's costs: GLSL generation per state (fixed function,
// vertex program, combiners), compiling and linking a program on the driver,
// and what a draw pays when nothing changed (the dirty test and the uniform
// update).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "../tests/nv2a/shader_corpus.h"
#include "nv2a/compat/glo_wgl.h"
#include "nv2a/pgraph/gl/shaders.h"
#include "nv2a/pgraph/pgraph.h"

// Seconds on the performance counter. Its zero point is arbitrary, so the timings take differences
// of two readings; the compile test also prints one reading as a text that differs from run to
// run.
static double now_s()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return (double)c.QuadPart / (double)f.QuadPart;
}

// Microseconds per generation of the stage texts a program of this state
// needs.
static double generation_us(const ShaderState& s, int rounds)
{
    // The generated texts are dropped each round, so building and freeing the strings is part of
    // the figure.
    double t0 = now_s();
    for (int i = 0; i < rounds; i++) corpus_program_texts(s);
    return (now_s() - t0) * 1e6 / rounds;
}

// Three lights of different kinds, sphere-map texgen on two coordinates, a texture matrix and fog
// are on together, so that one state takes many of the generator's branches.
static ShaderState fixed_function_state()
{
    ShaderState s = corpus_base_state();
    FixedFunctionVshState& ff = s.vsh.fixed_function;
    ff.lighting = true;
    ff.light[0] = LIGHT_INFINITE;
    ff.light[1] = LIGHT_LOCAL;
    ff.light[2] = LIGHT_SPOT;
    ff.texgen[0][0] = ff.texgen[0][1] = TEXGEN_SPHERE_MAP;
    ff.texture_matrix_enable[0] = true;
    s.vsh.fog_enable = true;
    s.vsh.fog_mode = FOG_MODE_EXP;
    ff.foggen = FOGGEN_PLANAR;
    return s;
}

static ShaderState program_state()
{
    ShaderState s = corpus_base_state();
    s.vsh.is_fixed_function = false;
    // 24 slots: transforms, a lighting term and outputs, paired with ILU work.
    for (int i = 0; i < 24; i++) {
        VshSlotSpec slot;
        slot.mac = i % 4 == 0 ? 7 : i % 4 == 1 ? 4 : i % 4 == 2 ? 5 : 2;  // DP4, MAD, DP3, MUL
        // Every third slot pairs an ILU operation with its MAC. As 3 and 4 share no factor, each
        // MAC kind gets paired: slot 0 with DP4, 3 with MUL, 6 with DP3, 9 with MAD.
        slot.ilu = i % 3 == 0 ? 4 : 0;                                    // RSQ
        slot.a = {2, (unsigned)i % 16};
        slot.b = {3, (unsigned)i * 4, "xyzw"};
        slot.c = {1, (unsigned)i % 11, "w"};
        slot.mac_mask = 15;
        slot.ilu_mask = 8;
        slot.out_r = (unsigned)i % 11;
        slot.o_mask = i >= 20 ? 15 : 0;
        // Only the last four slots write outputs: slots 20, 21, 22 and 23 go to 0, 9, 10 and 11.
        slot.address = i >= 20 ? (unsigned)(i == 20 ? 0 : i - 12) : 0;
        // The end mark sits on slot 23 and has to agree with the loop's bound and with
        // program_length below.
        slot.final_ = i == 23;
        vsh_encode_slot(slot, s.vsh.programmable.program_data[i]);
    }
    s.vsh.programmable.program_length = 24;
    return s;
}

static ShaderState combiner_state()
{
    ShaderState s = corpus_base_state();
    PshState& p = s.psh;
    // The shift binds before the OR, giving 0x11008. The low byte, 8, is the stage count and
    // matches the loop that fills eight stages.
    p.combiner_control = 8 | 0x110 << 8;
    for (int i = 0; i < 8; i++) {
        static const uint32_t kIn[4] = {0x08090C04u, 0x0A0B0D05u, 0x0C010802u, 0x0D0E0403u};
        p.rgb_inputs[i] = kIn[i % 4];
        p.rgb_outputs[i] = 0x0CDCu | (i % 2 ? 0x1000u : 0);
        p.alpha_inputs[i] = 0x18191C14u;
        p.alpha_outputs[i] = 0x00Cu;
    }
    // Five bits per texture stage: stages 0 to 3 get modes 1, 1, 2 and 3.
    p.shader_stage_program = 1 | 1 << 5 | 2 << 10 | 3 << 15;
    for (int i = 0; i < 4; i++) p.dim_tex[i] = 2;
    p.final_inputs_0 = 0x0C0D0E01;
    p.final_inputs_1 = 0x0C0D1C00;
    p.alpha_test = true;
    p.alpha_func = ALPHA_FUNC_GEQUAL;
    return s;
}

// Compiles and links the programs of distinct corpus states; a comment with
// the run's time makes every text new to the driver's own shader cache.
static void compile_and_link()
{
    std::vector<CorpusEntry> corpus = shader_corpus();
    char nonce[64];
    // One nonce serves the whole run, so it sets this run's texts apart from an earlier run's, not
    // one program's from another's.
    snprintf(nonce, sizeof nonce, "// %.6f\n", now_s());
    int programs = 0;
    double total = 0, worst = 0;
    // Spreads the picks over the corpus. The step rounds down, so the count must stop the loop as
    // well: 430 entries give a step of 10, which would otherwise yield 43 programs.
    for (size_t i = 0; i < corpus.size() && programs < 40; i += corpus.size() / 40) {
        ProgramTexts t = corpus_program_texts(corpus[i].state);
        double t0 = now_s();
        GLuint p = glCreateProgram();
        // An absent geometry stage must stay empty, without the nonce, because the loop below
        // skips a stage by its empty text.
        std::string texts[3] = {t.vsh + nonce, t.geom.empty() ? "" : t.geom + nonce, t.psh + nonce};
        GLenum kinds[3] = {GL_VERTEX_SHADER, GL_GEOMETRY_SHADER, GL_FRAGMENT_SHADER};
        for (int k = 0; k < 3; k++) {
            if (texts[k].empty()) continue;
            GLuint sh = create_gl_shader(kinds[k], texts[k].c_str(), "benchmark shader");
            glAttachShader(p, sh);
            // The shader is only flagged for deletion while attached; it goes away with the
            // program.
            glDeleteShader(sh);
        }
        glLinkProgram(p);
        GLint ok = 0;
        // Asking for the link status inside the timed span makes a driver that links in the
        // background finish first. A program that fails to link still counts in the mean and the
        // worst.
        glGetProgramiv(p, GL_LINK_STATUS, &ok);
        double ms = (now_s() - t0) * 1e3;
        glDeleteProgram(p);
        if (!ok) printf("  (%s does not link)\n", corpus[i].name.c_str());
        total += ms;
        worst = ms > worst ? ms : worst;
        programs++;
    }
    printf("compile and link per program (llvmpipe, %d programs): %6.1f ms mean, %6.1f ms worst\n", programs,
           total / programs, worst);
}

// A bound program and nothing written since: the per-draw path.
static void unchanged_draws()
{
    std::unique_ptr<PGRAPHState> pg(new PGRAPHState());
    pg->surface_shape.zeta_format = 2;
    pg->surface_binding_dim.width = pg->surface_binding_dim.height = 64;
    pg->surface_scale_factor = 1;
    pg->primitive_mode = PRIM_TYPE_TRIANGLES;
    pgraph_reg_w(pg.get(), NV_PGRAPH_COMBINECTL, 8);
    pgraph_reg_w(pg.get(), NV_PGRAPH_CSV0_C, kPgraphCsv0CLighting);
    // Two bits per light, each pair holding 1.
    pgraph_reg_w(pg.get(), NV_PGRAPH_CSV0_D, 0x5555);  // eight infinite lights
    PGRAPHGLShaderState s = {};
    pgraph_gl_shaders_init(pg.get(), &s);
    // The first bind pays for generating and compiling the program, so it stays outside the timed
    // loop.
    pgraph_gl_shaders_bind(pg.get(), &s, nullptr);
    const int draws = 200000;
    double t0 = now_s();
    for (int i = 0; i < draws; i++) pgraph_gl_shaders_bind(pg.get(), &s, nullptr);
    printf("bind per draw, nothing changed (dirty test and uniform update): %6.0f ns (target well under 1000)\n",
           (now_s() - t0) * 1e9 / draws);
    pgraph_gl_shaders_finalize(pg.get(), &s);
}

int main()
{
    struct {
        const char* name;
        ShaderState state;
    } kinds[] = {
        {"fixed function (3 lights, fog, texgen)", fixed_function_state()},
        {"vertex program (24 slots)", program_state()},
        {"combiners (8 stages, 4 textures)", combiner_state()},
    };
    printf("GLSL generation per state (all stages of its program):\n");
    for (auto& k : kinds) {
        // A short run whose result is dropped, so that first-use costs stay out of the printed
        // figure.
        generation_us(k.state, 50);
        printf("  %-42s %8.1f us\n", k.name, generation_us(k.state, 2000));
    }

    std::unique_ptr<PGRAPHState> pg(new PGRAPHState());
    pg->surface_shape.zeta_format = 2;
    pg->primitive_mode = PRIM_TYPE_TRIANGLES;
    pgraph_reg_w(pg.get(), 0x1940, 8);
    ShaderState bound = pgraph_glsl_get_shader_state(pg.get());
    // The flags are cleared after the register write and the capture; left set, they could make
    // the test below report a change.
    memset(pg->regs_dirty, 0, sizeof pg->regs_dirty);
    const int calls = 5000000;
    // Summing the results keeps the calls from being optimised away and shows in the printout if
    // any call reported a change.
    int dirty = 0;
    double t0 = now_s();
    for (int i = 0; i < calls; i++) dirty += pgraph_glsl_check_shader_state_dirty(pg.get(), &bound);
    double ns = (now_s() - t0) * 1e9 / calls;
    printf("dirty test, nothing changed (8 combiner stages): %6.1f ns per draw (target well under 1000)%s\n", ns,
           dirty ? " (reported dirty!)" : "");
    t0 = now_s();
    const int captures = 200000;
    uint64_t keys = 0;
    for (int i = 0; i < captures; i++) {
        bound = pgraph_glsl_get_shader_state(pg.get());
        // The key covers the whole struct, byte for byte. The sum feeds the printout below so that
        // the hashing can't be dropped as unused.
        keys += fast_hash((const uint8_t*)&bound, sizeof bound);
    }
    printf("state capture and key, when dirty:               %6.2f us%s\n", (now_s() - t0) * 1e6 / captures,
           keys == 1 ? " " : "");

    // The measurements above need no OpenGL context; the two calls that follow do, so it is
    // created only here.
    glo_context_create();
    compile_and_link();
    unchanged_draws();
    return 0;
}
