/*
 * Draws one triangle over a small float framebuffer with a fragment shader that fetches one texel
 * per pixel, then reads the pixels back. init must run first, with an OpenGL context current,
 * since it builds the framebuffer and the three programs the read functions share. Each read
 * function makes its program current, sets that program's own uniforms and hands over to run,
 * which binds the texture, draws, reads back and unbinds. Width and height must stay within kMax,
 * the size of the framebuffer.
 */
#include "gl_sampler_rig.h"

#include <cstdlib>

#include "nv2a/pgraph/gl/shaders.h"

namespace texgl {

// Vertices 0, 1 and 2 land on (-1, -1), (3, -1) and (-1, 3), one triangle that covers the whole
// viewport without any vertex buffer.
static const char kVertex[] = R"(#version 430
void main() {
    vec2 p = vec2(float((gl_VertexID & 1) << 2) - 1.0, float((gl_VertexID & 2) << 1) - 1.0);
    gl_Position = vec4(p, 0.0, 1.0);
})";

// gl_FragCoord sits on pixel centres, so (2.5, 0.5) truncates to texel (2, 0).
static const char kFetch2d[] = R"(#version 430
uniform sampler2D tex;
uniform int lod;
out vec4 color;
void main() { color = texelFetch(tex, ivec2(gl_FragCoord.xy), lod); })";

static const char kFetch3d[] = R"(#version 430
uniform sampler3D tex;
uniform int lod;
uniform int z;
out vec4 color;
void main() { color = texelFetch(tex, ivec3(ivec2(gl_FragCoord.xy), z), lod); })";

// The direction through the centre of texel (x, y) of a face: s and t run
// along the face's data rows and columns.
static const char kFetchCube[] = R"(#version 430
uniform samplerCube tex;
uniform int lod;
uniform int face;
uniform float size;
out vec4 color;
void main() {
    vec2 st = gl_FragCoord.xy / size * 2.0 - 1.0;
    float sc = st.x, tc = st.y;
    vec3 d;
    if (face == 0) d = vec3(1.0, -tc, -sc);
    else if (face == 1) d = vec3(-1.0, -tc, sc);
    else if (face == 2) d = vec3(sc, 1.0, tc);
    else if (face == 3) d = vec3(sc, -1.0, -tc);
    else if (face == 4) d = vec3(sc, -tc, 1.0);
    else d = vec3(-sc, -tc, -1.0);
    color = textureLod(tex, d, float(lod));
})";

static GLuint program(const char* fragment)
{
    GLuint p = pgraph_gl_compile_shader(kVertex, fragment);
    glUseProgram(0);
    return p;
}

void SamplerRig::init()
{
    // A nonzero vertex array marks the rig as built, so repeated calls cost nothing.
    if (vao_) return;
    glGenVertexArrays(1, &vao_);
    glGenTextures(1, &color_);
    glBindTexture(GL_TEXTURE_2D, color_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, kMax, kMax, 0, GL_RGBA, GL_FLOAT, nullptr);
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color_, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) abort();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    prog_2d_ = program(kFetch2d);
    prog_3d_ = program(kFetch3d);
    prog_cube_ = program(kFetchCube);
}

// prog must already be current: glUniform1i writes to the current program, not to the one whose
// location was looked up.
std::vector<float> SamplerRig::run(GLuint prog, GLenum target, GLuint texture, unsigned w, unsigned h)
{
    GLint unit = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &unit);
    glActiveTexture(GL_TEXTURE7);
    glBindTexture(target, texture);
    glUniform1i(glGetUniformLocation(prog, "tex"), 7);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glViewport(0, 0, (GLsizei)w, (GLsizei)h);
    glBindVertexArray(vao_);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    std::vector<float> out((size_t)w * h * 4);
    // A row of RGBA floats is a multiple of 16 bytes, so rows are packed without padding and fill
    // out exactly.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, (GLsizei)w, (GLsizei)h, GL_RGBA, GL_FLOAT, out.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glBindTexture(target, 0);
    glActiveTexture((GLenum)unit);
    glUseProgram(0);
    return out;
}

std::vector<float> SamplerRig::read_2d(GLuint texture, unsigned w, unsigned h, int lod)
{
    glUseProgram(prog_2d_);
    glUniform1i(glGetUniformLocation(prog_2d_, "lod"), lod);
    return run(prog_2d_, GL_TEXTURE_2D, texture, w, h);
}

std::vector<float> SamplerRig::read_3d(GLuint texture, unsigned w, unsigned h, int z, int lod)
{
    glUseProgram(prog_3d_);
    glUniform1i(glGetUniformLocation(prog_3d_, "lod"), lod);
    glUniform1i(glGetUniformLocation(prog_3d_, "z"), z);
    return run(prog_3d_, GL_TEXTURE_3D, texture, w, h);
}

std::vector<float> SamplerRig::read_cube(GLuint texture, unsigned size, int face, int lod)
{
    glUseProgram(prog_cube_);
    glUniform1i(glGetUniformLocation(prog_cube_, "lod"), lod);
    glUniform1i(glGetUniformLocation(prog_cube_, "face"), face);
    // The shader needs the size to turn pixels into directions: at size 4, pixel 0 gives 0.5 / 4 *
    // 2 - 1 = -0.75.
    glUniform1f(glGetUniformLocation(prog_cube_, "size"), (float)size);
    return run(prog_cube_, GL_TEXTURE_CUBE_MAP, texture, size, size);
}

}  // namespace texgl
