// The record of everything that selects generated GLSL, captured from PGRAPH
// before a draw, and the cheap test of whether it can have changed. The record
// is hashed and compared byte by byte and stored byte for byte in the shader
// cache's files, so its layout is fixed.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nv2a/pgraph/glsl/geom.h"
#include "nv2a/pgraph/glsl/psh.h"
#include "nv2a/pgraph/glsl/vsh.h"

struct ShaderState {
    VshState vsh;
    GeomState geom;
    PshState psh;
};

static_assert(sizeof(ShaderState) == 2768, "shader state is 2768 bytes");
static_assert(offsetof(ShaderState, vsh) == 0 && offsetof(ShaderState, geom) == 2388 &&
                  offsetof(ShaderState, psh) == 2408,
              "shader state parts");
static_assert(offsetof(ShaderState, vsh.fixed_function.local_eye) == 204 &&
                  offsetof(ShaderState, vsh.programmable.program_length) == 2384 &&
                  offsetof(ShaderState, geom.tri_rot1) == 2406 && offsetof(ShaderState, psh.rgb_inputs) == 2428 &&
                  offsetof(ShaderState, psh.colorkey_mode) == 2588 &&
                  offsetof(ShaderState, psh.border_inv_real_size) == 2692 &&
                  offsetof(ShaderState, psh.depth_format) == 2764,
              "shader state field offsets");

// Clears program_data_dirty and captures the whole record, zero-filled first.
ShaderState pgraph_glsl_get_shader_state(PGRAPHState* pg);
// Whether the state can differ from `state` (the bound program's).
bool pgraph_glsl_check_shader_state_dirty(PGRAPHState* pg, const ShaderState* state);
