// Reads back what a shader samples from a texture: every texel of a 2D
// level, of one slice of a 3D level or of one cube face, fetched without
// filtering into a float framebuffer, as red, green, blue, alpha floats per
// texel, row 0 first.
#pragma once
#include <glad/gl.h>

#include <vector>

namespace texgl {

class SamplerRig {
public:
    static constexpr unsigned kMax = 64;

    void init();
    std::vector<float> read_2d(GLuint texture, unsigned w, unsigned h, int lod);
    std::vector<float> read_3d(GLuint texture, unsigned w, unsigned h, int z, int lod);
    // Face 0..5 in the order +X, -X, +Y, -Y, +Z, -Z; texel (x, y) of the face
    // as its data lists it.
    std::vector<float> read_cube(GLuint texture, unsigned size, int face, int lod);

private:
    std::vector<float> run(GLuint program, GLenum target, GLuint texture, unsigned w, unsigned h);
    GLuint vao_ = 0, fbo_ = 0, color_ = 0;
    GLuint prog_2d_ = 0, prog_3d_ = 0, prog_cube_ = 0;
};

}  // namespace texgl
