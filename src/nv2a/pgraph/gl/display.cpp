// Display composition: the frame the NV2A would scan out, composed into a
// texture of the renderer's own for the window loop.
#include "nv2a/pgraph/gl/renderer.h"

GLsync g_nv2a_display_fence;

void nv2a_gl_wait_display_fence()
{
    if (g_nv2a_display_fence) glWaitSync(g_nv2a_display_fence, 0, GL_TIMEOUT_IGNORED);
}
