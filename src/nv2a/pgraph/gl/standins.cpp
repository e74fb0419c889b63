// Stand-ins for the texture cache, which does not exist yet: no texture is
// bound, and every stage samples nothing.
#include "nv2a/pgraph/gl/renderer.h"

void pgraph_gl_init_textures(NV2AState* d) {}
void pgraph_gl_finalize_textures(PGRAPHState* pg) {}
void pgraph_gl_bind_textures(NV2AState* d) {}
void pgraph_gl_invalidate_texture_bindings(PGRAPHGLState* r) {}
void pgraph_gl_mark_textures_possibly_dirty(NV2AState* d, hwaddr addr, hwaddr size) {}

const float* pgraph_gl_texture_scales(PGRAPHGLState* r)
{
    static const float kNone[4] = {1, 1, 1, 1};
    return kNone;
}
