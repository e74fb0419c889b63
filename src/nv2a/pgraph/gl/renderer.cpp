// The OpenGL renderer: its descriptor in the renderer table, its contexts, the
// start and stop order of its units, the flip stall, and the requests through
// which other threads get work done on the PFIFO thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nv2a/pgraph/gl/renderer.h"
#include "nv2a/pgraph/profile.h"

// Both stay null when no render context could be made; pgraph_gl_init tests the first and refuses
// to start.
GloContext* g_nv2a_context_render;
GloContext* g_nv2a_context_display;

// -1 until the first flip reads XB_FLIP_STALL, then 1 for glFinish or 0 for fences.
static int g_flip_finish = -1;
static GLsync g_flip_previous;

// All ones stands for an unknown binding, so that the next bind reaches OpenGL; 0 could not serve,
// as it is the value that unbinds.
static GLuint g_gl_array_buffer_bound = 0xFFFFFFFF;
static GLuint g_gl_element_buffer_bound = 0xFFFFFFFF;
static int g_gl_no_fast_buffer_bind;

bool pgraph_gl_debug()
{
    static const bool on = nv2a_env_on("XB_GL_DEBUG");
    return on;
}

void pgraph_gl_bind_array_buffer(GLuint buffer)
{
    if (!g_gl_no_fast_buffer_bind && g_gl_array_buffer_bound == buffer) return;
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    g_gl_array_buffer_bound = buffer;
}

// The element buffer binding belongs to the bound vertex array, so switching arrays changes it
// behind this record and calls for pgraph_gl_buffer_bindings_invalidate.
void pgraph_gl_bind_element_buffer(GLuint buffer)
{
    if (!g_gl_no_fast_buffer_bind && g_gl_element_buffer_bound == buffer) return;
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffer);
    g_gl_element_buffer_bound = buffer;
}

void pgraph_gl_buffer_bindings_invalidate()
{
    g_gl_array_buffer_bound = 0xFFFFFFFF;
    g_gl_element_buffer_bound = 0xFFFFFFFF;
    g_gl_no_fast_buffer_bind = getenv("XB_NO_FAST_BUFFER_BIND") != nullptr;
}

// The mask and scissor calls come before glClear because it obeys both. The changed state is
// neither restored nor entered in draw_state here.
void pgraph_gl_draw_full_target(GLsizei width, GLsizei height)
{
    glViewport(0, 0, width, height);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDisable(GL_DITHER);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

// The scales are those of the textures bound at this moment, so the stages' textures have to be
// bound first.
void pgraph_gl_bind_shaders(PGRAPHState* pg)
{
    PGRAPHGLState* r = pg->gl_renderer_state;
    pgraph_gl_shaders_bind(pg, &r->shaders, pgraph_gl_texture_scales(r));
}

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
    // The probe draws on the current context and leaves its state altered, so it gets one of its
    // own, which is then thrown away.
    GloContext* probe = glo_context_create();
    pgraph_gl_determine_gpu_properties();
    glo_context_destroy(probe);
    glo_set_current(g_nv2a_context_display);
}

static void set_error(Error** errp, const char* msg)
{
    *errp = (Error*)calloc(1, sizeof(Error));
    if (!*errp) abort();
    (*errp)->msg = strdup(msg);
}

static void require_extension(const char* name)
{
    if (glo_check_extension(name)) return;
    fprintf(stderr, "nv2a: the OpenGL driver lacks %s, which the renderer needs\n", name);
    fflush(nullptr);
    abort();
}

static void pgraph_gl_init(NV2AState* d, Error** errp)
{
    PGRAPHState* pg = &d->pgraph;
    if (!g_nv2a_context_render) {
        set_error(errp, "no OpenGL 4.3 core context");
        return;
    }
    PGRAPHGLState* r = (PGRAPHGLState*)calloc(1, sizeof *r);
    if (!r) abort();
    pg->gl_renderer_state = r;
    r->no_fast_vertex = getenv("XB_NO_FAST_VERTEX") != nullptr;
    // The extension checks, the queries and the units' start need a current context. The binding
    // record is reset before the units start, since it may describe an earlier run.
    glo_set_current(g_nv2a_context_render);
    pgraph_gl_buffer_bindings_invalidate();
    require_extension("GL_EXT_texture_compression_s3tc");
    require_extension("GL_ARB_ES2_compatibility");
    glGetFloatv(GL_SMOOTH_LINE_WIDTH_RANGE, r->supported_smooth_line_width_range);
    glGetFloatv(GL_ALIASED_LINE_WIDTH_RANGE, r->supported_aliased_line_width_range);

    pgraph_gl_init_surfaces(pg);
    pgraph_gl_init_reports(d);
    pgraph_gl_init_textures(d);
    pgraph_gl_init_buffers(d);
    pgraph_gl_init_draw_timing(r);
    pgraph_gl_shaders_init(pg, &r->shaders);
    pgraph_gl_init_display(d);

    // Comes after pgraph_gl_init_buffers, since it fills the OpenGL mirror of guest RAM.
    pgraph_gl_update_entire_memory_buffer(d);
    pg->uniform_attrs = 0;
    pg->swizzle_attrs = 0;
    r->supported_extensions.texture_filter_anisotropic = glo_check_extension("GL_EXT_texture_filter_anisotropic");
}

static void pgraph_gl_finalize(NV2AState* d)
{
    PGRAPHState* pg = &d->pgraph;
    // The units are torn down with the render context current and the renderer state still
    // allocated, so both are given up only after the last of them.
    glo_set_current(g_nv2a_context_render);
    pgraph_gl_buffer_bindings_invalidate();
    pgraph_gl_finalize_surfaces(pg);
    pgraph_gl_shaders_finalize(pg, &pg->gl_renderer_state->shaders);
    pgraph_gl_finalize_textures(pg);
    pgraph_gl_finalize_reports(pg);
    pgraph_gl_finalize_buffers(pg);
    pgraph_gl_finalize_draw_timing(pg->gl_renderer_state);
    pgraph_gl_finalize_display(pg);
    glo_set_current(nullptr);
    free(pg->gl_renderer_state);
    pg->gl_renderer_state = nullptr;
}

// Holds the host GPU at most one flip behind the command stream.
static void pgraph_gl_flip_stall(NV2AState* d)
{
    if (g_flip_finish < 0) {
        const char* v = getenv("XB_FLIP_STALL");
        g_flip_finish = v && strcmp(v, "finish") == 0;
    }
    if (g_flip_finish) {
        glFinish();
        return;
    }
    // Each flip leaves a fence and waits for the one before: flip 3 waits until the GPU has
    // finished flip 2's commands. The wait passes no flush flag, so the glFlush of the earlier
    // call is what gets that fence to the GPU. It lasts at most 1000000000 ns, one second, after
    // which the flip goes on regardless.
    GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();
    if (g_flip_previous) {
        glClientWaitSync(g_flip_previous, 0, 1000000000);
        glDeleteSync(g_flip_previous);
    }
    g_flip_previous = fence;
}

static void pgraph_gl_process_pending(NV2AState* d)
{
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    if (!r->downloads_pending && !r->download_dirty_surfaces_pending && !pg->sync_pending && !pg->flush_pending &&
        !r->shaders.shader_cache_writeback_pending)
        return;
    ProfScope scope(PS_PENDING);
    // The caller holds pfifo.lock. It is given up before pg->lock is taken and retaken only after
    // pg->lock is released, so this routine never waits for one while holding the other; FIFO
    // state may have changed by the time it returns.
    os_mutex_unlock(&d->pfifo.lock);
    os_mutex_lock(&pg->lock);
    if (r->downloads_pending) pgraph_gl_process_pending_downloads(d);
    if (r->download_dirty_surfaces_pending) pgraph_gl_download_dirty_surfaces(d);
    if (pg->sync_pending) pgraph_gl_sync(d);
    if (pg->flush_pending) {
        // A flush treats all of guest RAM as changed: textures over its whole range are marked and
        // the entire memory buffer is reloaded.
        pgraph_gl_surface_flush(d);
        pgraph_gl_mark_textures_possibly_dirty(d, 0, d->vram->size);
        pgraph_gl_update_entire_memory_buffer(d);
        // Cleared before the event is set, so a waiter that wakes and asks for another flush does
        // not have its request wiped.
        pg->flush_pending = false;
        os_event_set(&pg->flush_complete);
    }
    if (r->shaders.shader_cache_writeback_pending) pgraph_gl_shader_write_cache_reload_list(pg, &r->shaders);
    os_mutex_unlock(&pg->lock);
    os_mutex_lock(&d->pfifo.lock);
}

static void pgraph_gl_pre_savevm_trigger(NV2AState* d)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    // The event is reset before the flag goes up; the other way round, the PFIFO thread could
    // finish in between and its signal would be lost, leaving pgraph_gl_pre_savevm_wait stuck.
    os_event_reset(&r->dirty_surfaces_download_complete);
    r->download_dirty_surfaces_pending = true;
}

static void pgraph_gl_pre_savevm_wait(NV2AState* d)
{
    os_event_wait(&d->pgraph.gl_renderer_state->dirty_surfaces_download_complete);
}

// Resets before it requests, for the same reason as the save trigger; pgraph_gl_process_pending
// picks up the flag and calls pgraph_gl_shader_write_cache_reload_list.
static void pgraph_gl_pre_shutdown_trigger(NV2AState* d)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    os_event_reset(&r->shaders.shader_cache_writeback_complete);
    r->shaders.shader_cache_writeback_pending = true;
}

static void pgraph_gl_pre_shutdown_wait(NV2AState* d)
{
    os_event_wait(&d->pgraph.gl_renderer_state->shaders.shader_cache_writeback_complete);
}

static void set_surface_scale_factor(NV2AState* d, unsigned scale) { pgraph_gl_set_surface_scale_factor(d, scale); }

// A const object at namespace scope is local to its source file unless it is declared extern
// first.
extern const PGRAPHRenderer pgraph_gl_renderer;
// The operations are filled in by position, so their order must match the structure, and the null
// entries hold their places.
const PGRAPHRenderer pgraph_gl_renderer = {
    CONFIG_DISPLAY_RENDERER_OPENGL,
    "OpenGL",
    {
        early_context_init,
        pgraph_gl_init,
        pgraph_gl_finalize,
        pgraph_gl_clear_report_value,
        pgraph_gl_clear_surface,
        pgraph_gl_draw_begin,
        pgraph_gl_draw_end,
        pgraph_gl_flip_stall,
        pgraph_gl_flush_draw,
        pgraph_gl_get_report,
        pgraph_gl_image_blit,
        pgraph_gl_pre_savevm_trigger,
        pgraph_gl_pre_savevm_wait,
        pgraph_gl_pre_shutdown_trigger,
        pgraph_gl_pre_shutdown_wait,
        pgraph_gl_process_pending,
        pgraph_gl_process_pending_reports,
        nullptr,  // surface_flush
        pgraph_gl_surface_update,
        set_surface_scale_factor,
        pgraph_gl_get_surface_scale_factor,
        pgraph_gl_get_framebuffer_surface,
        nullptr,  // release_framebuffer_surface
        pgraph_gl_get_gpu_properties,
    },
};

// The constructor runs during static initialisation, so the renderer is registered before main
// starts.
static struct RegisterRenderer {
    RegisterRenderer() { pgraph_renderer_register(&pgraph_gl_renderer); }
} register_renderer;
