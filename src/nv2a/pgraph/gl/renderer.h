// The OpenGL renderer's shared declarations.
#pragma once
#include <cstdint>

#include "nv2a/compat/glo_wgl.h"
#include "nv2a/pgraph/pgraph.h"

// GPUProperties, the probe's result, is declared with the renderer interface
// (pgraph.h): the platform-free shader-state capture reads it too.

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
