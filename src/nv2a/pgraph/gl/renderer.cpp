// The OpenGL renderer: its descriptor in the renderer table and its contexts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/gl/renderer.h"

GloContext* g_nv2a_context_render;
GloContext* g_nv2a_context_display;

// Main thread, before the window's own context: the render context (the
// share root, which loads OpenGL), the display context and the probe.
static void early_context_init()
{
    g_nv2a_context_render = glo_context_try_create();
    if (!g_nv2a_context_render) {
        // Without OpenGL the title still runs, on the renderer that needs none,
        // unless OpenGL was asked for by name.
        if (!g_config.display.require_renderer) {
            g_config.display.renderer = CONFIG_DISPLAY_RENDERER_NULL;
            const PGRAPHRenderer* r = pgraph_renderer_for(CONFIG_DISPLAY_RENDERER_NULL);
            fprintf(stderr, "Warning: Configured renderer unavailable. Switching to %s.\n", r ? r->name : "none");
        }
        return;
    }
    g_nv2a_context_display = glo_context_create();
    GloContext* probe = glo_context_create();
    pgraph_gl_determine_gpu_properties();
    glo_context_destroy(probe);
    glo_set_current(g_nv2a_context_display);
}

static void pgraph_gl_init(NV2AState* d, Error** errp)
{
    if (!g_nv2a_context_render) {
        *errp = (Error*)calloc(1, sizeof(Error));
        if (!*errp) abort();
        (*errp)->msg = strdup("no OpenGL 4.3 core context");
        return;
    }
    glo_set_current(g_nv2a_context_render);
}

extern const PGRAPHRenderer pgraph_gl_renderer;
const PGRAPHRenderer pgraph_gl_renderer = {
    CONFIG_DISPLAY_RENDERER_OPENGL,
    "OpenGL",
    {
        early_context_init,
        pgraph_gl_init,
        nullptr,  // finalize
        nullptr,  // clear_report_value
        nullptr,  // clear_surface
        nullptr,  // draw_begin
        nullptr,  // draw_end
        nullptr,  // flip_stall
        nullptr,  // flush_draw
        nullptr,  // get_report
        nullptr,  // image_blit
        nullptr,  // pre_savevm_trigger
        nullptr,  // pre_savevm_wait
        nullptr,  // pre_shutdown_trigger
        nullptr,  // pre_shutdown_wait
        nullptr,  // process_pending
        nullptr,  // process_pending_reports
        nullptr,  // surface_flush
        nullptr,  // surface_update
        nullptr,  // set_surface_scale_factor
        nullptr,  // get_surface_scale_factor
        nullptr,  // get_framebuffer_surface
        nullptr,  // release_framebuffer_surface
        pgraph_gl_get_gpu_properties,
    },
};

static struct RegisterRenderer {
    RegisterRenderer() { pgraph_renderer_register(&pgraph_gl_renderer); }
} register_renderer;
