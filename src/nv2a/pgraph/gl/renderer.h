// The OpenGL renderer's state and the routines its units share. Everything
// here runs on the PFIFO thread with the render context current and
// d->pgraph.lock held, unless a routine says otherwise.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nv2a/compat/glo_wgl.h"
#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/pgraph.h"

#include "nv2a/pgraph/gl/shaders.h"
#include "nv2a/pgraph/gl/texture.h"

// The OpenGL form of a surface format.
struct SurfaceFormatInfo {
    unsigned bytes_per_pixel;
    GLint gl_internal_format;
    GLenum gl_format;
    GLenum gl_type;
    GLenum gl_attachment;
};

// The GPU copy of one colour or zeta surface of guest RAM.
struct SurfaceBinding {
    SurfaceBinding* prev;  // in `surfaces` or `parked_surfaces`
    SurfaceBinding* next;
    MemAccessCallback* access_cb;  // null while parked or empty
    hwaddr vram_addr;              // guest-physical start
    SurfaceShape shape;
    uintptr_t dma_addr, dma_len;
    bool color;
    bool swizzle;
    unsigned width, height;  // guest pixels, unscaled
    unsigned pitch;
    size_t size;  // height x max(pitch, width x bytes per pixel)
    bool cleared;  // last written by a full clear
    int frame_time;
    int draw_time;
    bool draw_dirty;  // the texture is newer than guest RAM
    bool download_pending;
    bool upload_pending;  // guest RAM is newer than the texture
    bool ram_hash_valid;
    uint64_t ram_hash;
    GLuint gl_buffer;  // width x scale by height x scale texels
    SurfaceFormatInfo fmt;
};

struct SurfaceList {
    SurfaceBinding* first;
    SurfaceBinding* last;
};

// One queued GET_REPORT or CLEAR_REPORT_VALUE.
struct QueryReport {
    QueryReport* next;
    bool clear;
    uint32_t parameter;
    unsigned query_count;
    GLuint* queries;
};

// What OpenGL holds for one vertex attribute.
struct VertexAttribShadow {
    bool enable_valid;
    bool enabled;
    bool value_valid;
    bool pointer_valid;
    float value[4];
    GLuint buffer;
    GLint size;
    GLenum type;
    GLboolean normalized;
    GLsizei stride;
    uintptr_t offset;
    bool integer;
};

constexpr int kGpuTimingSlots = 64;

struct PGRAPHGLState {
    struct {
        uint64_t valid;
        uint32_t value[64][4];
    } draw_state;  // the last values sent to OpenGL, per state slot

    GLuint gl_framebuffer;
    GLuint gl_display_buffer;
    GLint gl_display_buffer_internal_format;
    GLsizei gl_display_buffer_width, gl_display_buffer_height;
    GLenum gl_display_buffer_format, gl_display_buffer_type;

    GLuint gl_inline_array_buffer;
    GLuint gl_memory_buffer;  // mirrors all of guest RAM
    GLuint gl_vertex_array;
    GLuint gl_inline_buffer[NV2A_VERTEXSHADER_ATTRIBUTES];
    bool no_fast_vertex;
    VertexAttribShadow vertex_attrib[NV2A_VERTEXSHADER_ATTRIBUTES];

    struct {
        bool enabled;
        struct {
            GLuint query[2];
            bool pending;
        } slots[kGpuTimingSlots];
        unsigned cursor, draw_count, samples;
        uint64_t elapsed_ns;
        int64_t report_us;
    } gpu_timing;

    SurfaceList surfaces;
    SurfaceList parked_surfaces;
    SurfaceBinding* color_binding;
    SurfaceBinding* zeta_binding;
    bool downloads_pending;
    OsEvent downloads_complete;
    bool download_dirty_surfaces_pending;
    OsEvent dirty_surfaces_download_complete;

    PGRAPHGLShaderState shaders;  // the program binding

    PGRAPHGLTextureState textures;  // the texture cache and the stages' bindings (texture.cpp)

    uint32_t zpass_pixel_count_result;
    uint32_t gl_zpass_pixel_count_query_count;
    GLuint* gl_zpass_pixel_count_queries;
    struct {
        QueryReport* first;
        QueryReport** last;
    } report_queue;

    struct {
        GLuint fbo, vao, vbo, prog, tex_loc;
    } s2t_rndr;
    struct {
        GLuint fbo, vao, vbo, prog;
        GLuint display_size_loc, line_offset_loc, tex_loc;
        GLuint pvideo_tex;
        GLint pvideo_enable_loc, pvideo_tex_loc, pvideo_in_pos_loc, pvideo_pos_loc, pvideo_scale_loc,
            pvideo_color_key_enable_loc, pvideo_color_key_loc;
    } disp_rndr;

    float supported_aliased_line_width_range[2];
    float supported_smooth_line_width_range[2];
    struct {
        GLboolean texture_filter_anisotropic;
    } supported_extensions;
};

// The renderer's contexts (main thread start-up, then the PFIFO thread).
extern GloContext* g_nv2a_context_render;
extern GloContext* g_nv2a_context_display;

// Renders the probe picture on the current context and fills the record.
void pgraph_gl_determine_gpu_properties();
GPUProperties* pgraph_gl_get_gpu_properties();
// The probe's decision from the colours (red, green, blue) found at its five
// sample pixels: triangle, strip 0, strip 1, fan 1, fan 2.
GPUProperties pgraph_gl_classify_winding(const uint8_t samples[5][3]);

// Buffer bindings through one record per target, so that repeated binds of
// the same buffer cost nothing; code that binds buffers or a vertex array
// directly invalidates it.
void pgraph_gl_bind_array_buffer(GLuint buffer);
void pgraph_gl_bind_element_buffer(GLuint buffer);
void pgraph_gl_buffer_bindings_invalidate();

// One pass over a whole width x height target with the bound program and
// vertex array: raster state off, cleared to opaque black first, one
// triangle that covers the viewport.
void pgraph_gl_draw_full_target(GLsizei width, GLsizei height);

// Draw-wait probe events, set by the units, reported per draw.
enum {
    DWP_PROGRAM = 0x01,
    DWP_FB = 0x02,
    DWP_TEX_UPLOAD = 0x04,
    DWP_QUERY = 0x08,
    DWP_SURF_TO_TEX = 0x10,
    DWP_SURF_UPLOAD = 0x20,
    DWP_REPORT_READ = 0x40,
};
extern unsigned g_dwp_flags;

// XB_GL_DEBUG: OpenGL error and framebuffer checks and verification passes.
bool pgraph_gl_debug();

// Surfaces.
void pgraph_gl_init_surfaces(PGRAPHState* pg);
void pgraph_gl_finalize_surfaces(PGRAPHState* pg);
void pgraph_gl_surface_update(NV2AState* d, bool upload, bool color_write, bool zeta_write);
void pgraph_gl_set_surface_dirty(PGRAPHState* pg, bool color, bool zeta);
SurfaceBinding* pgraph_gl_surface_get(NV2AState* d, hwaddr addr);
SurfaceBinding* pgraph_gl_surface_get_within(NV2AState* d, hwaddr addr);
void pgraph_gl_surface_invalidate(NV2AState* d, SurfaceBinding* surface);
void pgraph_gl_unbind_surface(NV2AState* d, bool color);
void pgraph_gl_process_pending_downloads(NV2AState* d);
void pgraph_gl_download_dirty_surfaces(NV2AState* d);
void pgraph_gl_surface_flush(NV2AState* d);
void pgraph_gl_set_surface_scale_factor(NV2AState* d, unsigned scale);
unsigned pgraph_gl_get_surface_scale_factor(NV2AState* d);
void pgraph_gl_reload_surface_scale_factor(PGRAPHState* pg);
// Re-attaches the bound surfaces to the framebuffer after a transfer.
void pgraph_gl_bind_current_surface(NV2AState* d);
// Bytes per pixel of a surface format, or 0 when it has no OpenGL form.
unsigned pgraph_gl_color_format_bytes(unsigned color_format);

// Surface transfers.
void pgraph_gl_surface_download(NV2AState* d, SurfaceBinding* surface, bool force);
void pgraph_gl_surface_download_if_dirty(NV2AState* d, SurfaceBinding* surface);
void pgraph_gl_upload_surface_data(NV2AState* d, SurfaceBinding* surface, bool force);
// Reads the surface texture into `pixels` in guest layout (swizzled when the
// surface is and `swizzle` is set), at the guest size when `downscale`.
void pgraph_gl_surface_download_to_buffer(NV2AState* d, SurfaceBinding* surface, bool swizzle, bool downscale,
                                          uint8_t* pixels);
void pgraph_gl_init_surface_transfers(PGRAPHState* pg);
// A vertex shader of one triangle that covers the viewport, from gl_VertexID.
extern const char kFullscreenTriangleVs[];
void pgraph_gl_finalize_surface_transfers(PGRAPHState* pg);

// Draws and clears.
void pgraph_gl_clear_surface(NV2AState* d, uint32_t parameter);
void pgraph_gl_draw_begin(NV2AState* d);
void pgraph_gl_draw_end(NV2AState* d);
void pgraph_gl_flush_draw(NV2AState* d);
void pgraph_gl_init_draw_timing(PGRAPHGLState* r);
void pgraph_gl_finalize_draw_timing(PGRAPHGLState* r);

// Vertex buffers.
GLuint pgraph_gl_element_buffer_for(PGRAPHGLState* r, const uint32_t* indices, uint32_t count);
void pgraph_gl_attribute_enable(PGRAPHGLState* r, unsigned index, bool enabled);
void pgraph_gl_attribute_value(PGRAPHGLState* r, unsigned index, const float value[4]);
void pgraph_gl_attribute_pointer(PGRAPHGLState* r, unsigned index, GLuint buffer, GLint size, GLenum type,
                                 GLboolean normalized, GLsizei stride, uintptr_t offset, bool integer);
void pgraph_gl_init_buffers(NV2AState* d);
void pgraph_gl_finalize_buffers(PGRAPHState* pg);
void pgraph_gl_update_entire_memory_buffer(NV2AState* d);
void pgraph_gl_bind_vertex_attributes(NV2AState* d, unsigned min_element, unsigned max_element, bool inline_data,
                                      unsigned inline_stride, unsigned provoking_element);
// Packs the inline array; returns the vertex count and, when asked, the stride.
unsigned pgraph_gl_bind_inline_array(NV2AState* d, unsigned* stride_out = nullptr);

// Display composition.
void pgraph_gl_init_display(NV2AState* d);
void pgraph_gl_finalize_display(PGRAPHState* pg);
int pgraph_gl_get_framebuffer_surface(NV2AState* d);
void pgraph_gl_sync(NV2AState* d);
// The fence that follows the last display composition; the window loop waits
// on it, on its own context, before it samples the display texture.
extern GLsync g_nv2a_display_fence;
void nv2a_gl_wait_display_fence();

// Occlusion reports.
void pgraph_gl_init_reports(NV2AState* d);
void pgraph_gl_finalize_reports(PGRAPHState* pg);
void pgraph_gl_clear_report_value(NV2AState* d);
void pgraph_gl_get_report(NV2AState* d, uint32_t parameter);
void pgraph_gl_process_pending_reports(NV2AState* d);
bool pgraph_gl_reports_pending(NV2AState* d);
GLuint pgraph_gl_query_alloc();
void pgraph_gl_query_free(unsigned count, GLuint* queries);
int nv2a_occlusion_mode();

// Image blit.
void pgraph_gl_image_blit(NV2AState* d);
void pgraph_gl_perform_blit(int operation, const uint8_t* source, uint8_t* dest, size_t width, size_t height,
                            size_t width_bytes, size_t source_pitch, size_t dest_pitch, const BetaState* beta);

// The overlay's pure pieces: one line of YUY2 as RGBA, and the scale of a
// DS_DX or DT_DY step for an output size.
void pgraph_gl_yuy2_to_rgba(const uint8_t* line, unsigned width, uint8_t* rgba);
float pgraph_gl_pvideo_scale(uint32_t step, unsigned out_size);

// Of the texture cache.
void pgraph_gl_init_textures(NV2AState* d);
void pgraph_gl_finalize_textures(PGRAPHState* pg);
void pgraph_gl_bind_textures(NV2AState* d);
void pgraph_gl_invalidate_texture_bindings(PGRAPHGLState* r);
void pgraph_gl_mark_textures_possibly_dirty(NV2AState* d, hwaddr addr, hwaddr size);
// The texel scale of the texture bound to each stage (1 for none), for the
// shader binding.
const float* pgraph_gl_texture_scales(PGRAPHGLState* r);

// Surfaces sampled as textures: whether the surface can stand for the
// texture directly, and the copy of the surface into the stage's texture.
bool pgraph_gl_check_surface_to_texture_compatibility(const SurfaceBinding* surface, const TextureShape* shape);
void pgraph_gl_render_surface_to_texture(NV2AState* d, SurfaceBinding* surface, TextureBinding* texture,
                                         const TextureShape* shape, unsigned texture_unit);

// The program binding: the bound program for the current PGRAPH state.
void pgraph_gl_bind_shaders(PGRAPHState* pg);
