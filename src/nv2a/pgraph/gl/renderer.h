// The OpenGL renderer's shared declarations.
#pragma once
#include <cstdint>

#include "nv2a/compat/glo_wgl.h"
#include "nv2a/pgraph/pgraph.h"

// The order in which the host hands a triangle's vertices to a geometry shader,
// as a rotation 0, 1 or 2 per primitive kind; found by the start-up probe.
struct GPUProperties {
    struct {
        int16_t tri, tri_strip0, tri_strip1, tri_fan;
    } geom_shader_winding;
};

// Renders the probe picture on the current context and fills the record.
void pgraph_gl_determine_gpu_properties();
GPUProperties* pgraph_gl_get_gpu_properties();
// The probe's decision from the colours (red, green, blue) found at its five
// sample pixels: triangle, strip 0, strip 1, fan 1, fan 2.
GPUProperties pgraph_gl_classify_winding(const uint8_t samples[5][3]);

extern GloContext* g_nv2a_context_render;
extern GloContext* g_nv2a_context_display;

// The fence that follows the last display composition; the window loop waits
// on it, on its own context, before it samples the display texture.
extern GLsync g_nv2a_display_fence;
void nv2a_gl_wait_display_fence();
