// The start-up probe of the host's geometry-shader vertex order: a small
// picture of one triangle, a strip and a fan in which each triangle takes the
// colour of the vertex the geometry shader received first.
#include <cstdio>
#include <cstdlib>

#include "log.h"
#include "nv2a/pgraph/gl/renderer.h"

// The size also fixes where the pixels of kSamples fall, so the two change together: a clip
// position of -0.5 is pixel (1 - 0.5) x 320 = 160 across.
constexpr int kProbeWidth = 640, kProbeHeight = 480;
// A sample of (2, 1, 253) is 4 + 1 + 4 = 9 away from blue and matches; (3, 0, 252) is 9 + 9 = 18
// away and does not.
constexpr int kColourTolerance = 16;  // summed squared channel differences

// All zeros until the probe has run, which early_context_init skips when it gets no OpenGL
// context.
static GPUProperties pgraph_gl_gpu_properties;

// Vertices come from gl_VertexID alone, so the draws need no buffers: 0-2 are the triangle, 3-6
// the strip, 7-10 the fan. Within one shape no two vertices share a colour, which lets a colour
// name a vertex; the draw ranges and kRules depend on this numbering.
static const char kVertexShader[] = R"(#version 400
const vec2 positions[11] = vec2[](
    vec2(-0.5, -0.75), vec2(-0.25, -0.25), vec2(-0.75, -0.25),
    vec2(0.25, -0.25), vec2(0.25, -0.75), vec2(0.75, -0.25), vec2(0.75, -0.75),
    vec2(-0.75, 0.75), vec2(-0.75, 0.25), vec2(-0.25, 0.25), vec2(-0.25, 0.75));
const vec3 colours[11] = vec3[](
    vec3(0, 0, 1), vec3(0, 1, 0), vec3(0, 1, 1),
    vec3(0, 0, 1), vec3(0, 1, 0), vec3(0, 1, 1), vec3(1, 0, 0),
    vec3(0, 0, 1), vec3(0, 1, 0), vec3(0, 1, 1), vec3(1, 0, 0));
out vec3 v_colour;
void main()
{
    gl_Position = vec4(positions[gl_VertexID], 0.0, 1.0);
    v_colour = colours[gl_VertexID];
}
)";

// Every emitted vertex carries (almost) the first input vertex's colour; the
// small terms keep the other inputs live so no compiler can drop them.
static const char kGeometryShader[] = R"(#version 400
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
in vec3 v_colour[];
out vec3 g_colour;
void main()
{
    for (int i = 0; i < 3; i++) {
        gl_Position = gl_in[i].gl_Position + vec4(1.0 / 16384.0, 1.0 / 16384.0, 0.0, 0.0);
        precise vec3 c = v_colour[0] * (0.999 + gl_in[i].gl_Position.x / 16384.0) +
                         v_colour[1] * 0.00005 + v_colour[2] * 0.00005;
        g_colour = c;
        EmitVertex();
    }
    EndPrimitive();
}
)";

static const char kFragmentShader[] = R"(#version 400
in vec3 g_colour;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = vec4(g_colour, 1.0); }
)";

// The values index kReference and the arrays of SampleRule, so all share this order; NO_MATCH lies
// past their end and must be tested before indexing.
enum ProbeColour { BLUE, GREEN, CYAN, RED, NO_MATCH };

static const uint8_t kReference[4][3] = {{0, 0, 255}, {0, 255, 0}, {0, 255, 255}, {255, 0, 0}};

[[noreturn]] static void probe_abort(const char* what)
{
    fprintf(stderr, "Assertion failed: %s\n", what);
    fflush(nullptr);
    abort();
}

static void check_gl_error(const char* context)
{
    // Each glGetError call hands back one recorded error, so the loop drains them until none is
    // left. Ten are printed and an eleventh ends the loop, since a lost context can go on
    // returning errors.
    for (int i = 0;; i++) {
        GLenum e = glGetError();
        if (e == GL_NO_ERROR) return;
        if (i == 10) {
            fprintf(stderr, "Too many OpenGL errors in %s \xE2\x80\x94 possible infinite error loop\n", context);
            return;
        }
        fprintf(stderr, "GPU properties OpenGL error 0x%X in %s\n", e, context);
    }
}

static GLuint compile_shader(GLenum type, const char* src)
{
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[512];
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        log[sizeof log - 1] = 0;
        fprintf(stderr, "GL shader type %d compilation failed: %s\n", (int)type, log);
        probe_abort("!\"GL shader compilation failed\"");
    }
    return s;
}

// The reference colours differ by at least one full channel, so at most one can match and the
// search order does not matter. The black background is 65025 from the nearest reference, so an
// undrawn triangle gives NO_MATCH.
static ProbeColour match(const uint8_t* rgb)
{
    for (int c = 0; c < 4; c++) {
        int sum = 0;
        for (int ch = 0; ch < 3; ch++) {
            int diff = (int)rgb[ch] - (int)kReference[c][ch];
            sum += diff * diff;
        }
        if (sum <= kColourTolerance) return (ProbeColour)c;
    }
    return NO_MATCH;
}

// The value for each colour found at a sample; `fail` is given when nothing
// matches, and `complain` marks the colours that are reported.
struct SampleRule {
    const char* name;  // null: never reported
    int value[4];
    bool complain[4];
    int fail;
};

// A value is the position of the coloured vertex in its triangle. In strip 1, vertices 4, 6 and 5
// (green, red, cyan) count as 0, 1 and 2, the order that keeps strip 0's winding; blue is vertex
// 3, which is not in that triangle, so it is reported. Red is outside the triangle in the first
// two rows likewise.
static const SampleRule kRules[5] = {
    {"triangle", {0, 1, 2, 0}, {false, false, false, true}, 0},
    {"triangle strip0", {0, 1, 2, 0}, {false, false, false, true}, 0},
    {"triangle strip1", {0, 0, 2, 1}, {true, false, false, false}, 0},
    {nullptr, {0, 1, 2, 3}, {}, -1},
    {nullptr, {0, 0, 1, 2}, {}, -2},
};

GPUProperties pgraph_gl_classify_winding(const uint8_t samples[5][3])
{
    int v[5];
    for (int i = 0; i < 5; i++) {
        const SampleRule& r = kRules[i];
        ProbeColour c = match(samples[i]);
        bool complain = c == NO_MATCH || r.complain[c];
        v[i] = c == NO_MATCH ? r.fail : r.value[c];
        if (complain && r.name)
            fprintf(stderr, "Could not determine %s rotation, got color: R=%d, G=%d, B=%d\n", r.name, samples[i][0],
                    samples[i][1], samples[i][2]);
    }
    int fan = v[3];
    // The failure values -1 and -2 differ, so two unmatched samples also count as a disagreement,
    // and red at the first sample gives 3, which the second rule cannot produce. After a mismatch
    // fan is 1, which becomes 0 below.
    if (v[3] != v[4]) {
        fprintf(stderr,
                "Unexpected inconsistency in triangle fan winding, got colors: R=%d, G=%d, B=%d and R=%d, G=%d, "
                "B=%d\n",
                samples[3][0], samples[3][1], samples[3][2], samples[4][0], samples[4][1], samples[4][2]);
        fan = 1;
    }
    GPUProperties p = {};
    p.geom_shader_winding.tri = (int16_t)v[0];
    p.geom_shader_winding.tri_strip0 = (int16_t)v[1];
    p.geom_shader_winding.tri_strip1 = (int16_t)v[2];
    // Renumbers the positions so that the fan's hub comes last: 0 (hub first) becomes 2, 1 becomes
    // 0 and 2 becomes 1.
    p.geom_shader_winding.tri_fan = (int16_t)(((fan + 2) % 3 + 3) % 3);
    return p;
}

// Needs a current context and leaves its viewport, clear colour, raster switches and
// provoking-vertex convention changed; early_context_init runs it on a context that it destroys
// right after.
void pgraph_gl_determine_gpu_properties()
{
    GLuint fbo, rbo;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glGenRenderbuffers(1, &rbo);
    glBindRenderbuffer(GL_RENDERBUFFER, rbo);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, kProbeWidth, kProbeHeight);
    check_gl_error("glRenderbufferStorage");
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rbo);
    check_gl_error("glFramebufferRenderbuffer");
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        probe_abort("glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE");

    GLuint shader_prog = glCreateProgram();
    if (shader_prog == 0) probe_abort("shader_prog != 0");
    GLuint stages[3] = {compile_shader(GL_VERTEX_SHADER, kVertexShader),
                        compile_shader(GL_GEOMETRY_SHADER, kGeometryShader),
                        compile_shader(GL_FRAGMENT_SHADER, kFragmentShader)};
    for (GLuint s : stages) glAttachShader(shader_prog, s);
    glLinkProgram(shader_prog);
    GLint linked = 0;
    glGetProgramiv(shader_prog, GL_LINK_STATUS, &linked);
    if (!linked) {
        char log[512];
        glGetProgramInfoLog(shader_prog, sizeof log, nullptr, log);
        log[sizeof log - 1] = 0;
        fprintf(stderr, "GL shader linking failed: %s\n", log);
        probe_abort("!\"GL shader linking failed\"");
    }
    for (GLuint s : stages) {
        glDetachShader(shader_prog, s);
        glDeleteShader(s);
    }

    glUseProgram(shader_prog);
    check_gl_error("glUseProgram");
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    check_gl_error("glClear");
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glProvokingVertex(GL_FIRST_VERTEX_CONVENTION);
    glViewport(0, 0, kProbeWidth, kProbeHeight);
    check_gl_error("state setup");
    // The core profile refuses draws without a bound vertex array, even when no attribute is read.
    GLuint vao;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    check_gl_error("glBindVertexArray");

    glDrawArrays(GL_TRIANGLES, 0, 3);
    glDrawArrays(GL_TRIANGLE_STRIP, 3, 4);
    glDrawArrays(GL_TRIANGLE_FAN, 7, 4);
    check_gl_error("glDrawArrays");
    glFinish();

    uint8_t* pixels = (uint8_t*)malloc((size_t)kProbeWidth * kProbeHeight * 4);
    if (!pixels) abort();
    // Rows are 640 x 4 = 2560 bytes, a multiple of 4, so they carry no padding, as the index
    // arithmetic below assumes.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels(0, 0, kProbeWidth, kProbeHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    check_gl_error("glReadPixels");

    glBindVertexArray(0);
    glDeleteVertexArrays(1, &vao);
    glUseProgram(0);
    glDeleteProgram(shader_prog);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glDeleteRenderbuffers(1, &rbo);

    // Each {x, y} lies well inside one triangle, with y counted from the bottom because
    // glReadPixels stores the bottom row first. The first strip triangle has corners (400, 180),
    // (400, 60) and (560, 180), with (453, 139) near its centre. Pixel (160, 120) starts at byte
    // (120 x 640 + 160) x 4 = 307840.
    static const int kSamples[5][2] = {{160, 120}, {453, 139}, {506, 100}, {133, 340}, {186, 379}};
    uint8_t rgb[5][3];
    for (int i = 0; i < 5; i++) {
        const uint8_t* px = pixels + ((size_t)kSamples[i][1] * kProbeWidth + kSamples[i][0]) * 4;
        for (int ch = 0; ch < 3; ch++) rgb[i][ch] = px[ch];
    }
    free(pixels);
    pgraph_gl_gpu_properties = pgraph_gl_classify_winding(rgb);
    const auto& w = pgraph_gl_gpu_properties.geom_shader_winding;
    logf("GL geometry shader winding: %d, %d, %d, %d", w.tri, w.tri_strip0, w.tri_strip1, w.tri_fan);
}

GPUProperties* pgraph_gl_get_gpu_properties() { return &pgraph_gl_gpu_properties; }
