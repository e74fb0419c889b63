// Display composition: the frame the NV2A would scan out (the colour surface
// at the CRTC start address, scaled to the display mode, the video overlay on
// top) composed into a texture of the renderer's own on the display context,
// at the window loop's request.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log.h"
#include "nv2a/pgraph/gl/renderer.h"
#include "nv2a/pgraph/profile.h"

// Signals that the latest composed frame is finished on the GPU. It stays null until
// pgraph_gl_sync has composed a frame, and each later frame replaces it.
GLsync g_nv2a_display_fence;

enum {
    NV_PVIDEO_BUFFER = 0x700,
    NV_PVIDEO_BASE = 0x900,
    NV_PVIDEO_LIMIT = 0x908,
    NV_PVIDEO_OFFSET = 0x920,
    NV_PVIDEO_SIZE_IN = 0x928,
    NV_PVIDEO_POINT_IN = 0x930,
    NV_PVIDEO_DS_DX = 0x938,
    NV_PVIDEO_DT_DY = 0x940,
    NV_PVIDEO_POINT_OUT = 0x948,
    NV_PVIDEO_SIZE_OUT = 0x950,
    NV_PVIDEO_FORMAT = 0x958,
    NV_PVIDEO_COLOR_KEY = 0xB00,
};
constexpr uint32_t NV_PVIDEO_FORMAT_COLOR_LE_CR8YB8CB8YA8 = 1;
// 1.0 in fixed point with 20 fraction bits.
constexpr uint32_t kPvideoUnity = 0x100000;
constexpr int kPvideoLogLimit = 64;

static unsigned g_last_display_key;
static uint32_t g_last_pvideo[4];
static std::atomic<int> g_pvideo_logged, g_pvideo_bad_logged;

// Row 0 of the surface is the top of the picture while gl_FragCoord counts from the bottom, hence
// 1.0 - texCoord.y. With 480 output lines, a surface 480 high and line_offset 2, rel is 0.5, so
// the upper half of the surface fills the output. The overlay replaces a pixel inside its
// rectangle, and with the colour key on only where the picture has exactly the key colour. Its
// negated t relies on the default repeat wrapping: -0.25 reads at 0.75, which turns the picture
// upright.
static const char kDisplayFs[] = R"(#version 330
uniform sampler2D tex;
uniform bool pvideo_enable;
uniform sampler2D pvideo_tex;
uniform vec2 pvideo_in_pos;
uniform vec4 pvideo_pos;
uniform vec3 pvideo_scale;
uniform bool pvideo_color_key_enable;
uniform vec3 pvideo_color_key;
uniform vec2 display_size;
uniform float line_offset;
layout(location = 0) out vec4 out_Color;
void main()
{
    vec2 texCoord = gl_FragCoord.xy / display_size;
    float rel = display_size.y / textureSize(tex, 0).y / line_offset;
    texCoord.y = rel * (1.0 - texCoord.y);
    out_Color.rgba = texture(tex, texCoord);
    if (pvideo_enable) {
        vec2 screenCoord = gl_FragCoord.xy - 0.5;
        vec4 output_region = vec4(pvideo_pos.xy, pvideo_pos.xy + pvideo_pos.zw);
        bvec4 clip = bvec4(lessThan(screenCoord, output_region.xy), greaterThan(screenCoord, output_region.zw));
        if (!any(clip) && (!pvideo_color_key_enable || out_Color.rgb == pvideo_color_key)) {
            vec2 out_xy = (screenCoord - pvideo_pos.xy) * pvideo_scale.z;
            vec2 in_st = (pvideo_in_pos + out_xy * pvideo_scale.xy) / textureSize(pvideo_tex, 0);
            in_st.y *= -1.0;
            out_Color.rgba = texture(pvideo_tex, in_st);
        }
    }
}
)";

// Makes the GPU, not the calling thread, wait for the composed frame, so it belongs on the context
// that is about to sample the texture, before the draw.
void nv2a_gl_wait_display_fence()
{
    if (g_nv2a_display_fence) glWaitSync(g_nv2a_display_fence, 0, GL_TIMEOUT_IGNORED);
}

static uint8_t clip_byte(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// Two pixels share four bytes: luma, U, luma, V. Pixel 3 uses the group at byte 4 and takes its
// luma from byte 6. An odd width still reads the V byte of its last group.
void pgraph_gl_yuy2_to_rgba(const uint8_t* line, unsigned width, uint8_t* rgba)
{
    for (unsigned x = 0; x < width; x++) {
        const uint8_t* pair = line + (x & ~1u) * 2;
        int y = pair[(x & 1) ? 2 : 0] - 16, u = pair[1] - 128, v = pair[3] - 128;
        // Video-range YUV to RGB with 8 fraction bits; the 128 rounds. With neutral U and V, a
        // luma of 235 gives (298 * 219 + 128) >> 8 = 255 and 16 gives 0. Values beyond these leave
        // the byte range, which is why clip_byte is needed.
        rgba[x * 4 + 0] = clip_byte((298 * y + 409 * v + 128) >> 8);
        rgba[x * 4 + 1] = clip_byte((298 * y - 100 * u - 208 * v + 128) >> 8);
        rgba[x * 4 + 2] = clip_byte((298 * y + 516 * u + 128) >> 8);
        rgba[x * 4 + 3] = 255;
    }
}

// Input pixels per output pixel. The last output pixel's input position is rounded and one is
// added to get the input pixels covered, which are then spread over the output: a step of 0x80000
// (0.5) over 640 pixels gives 321 / 640, about 0.502. An output size of 0 has to leave early, or
// out_size - 1 would wrap and the division would be by zero.
float pgraph_gl_pvideo_scale(uint32_t step, unsigned out_size)
{
    if (step == kPvideoUnity || out_size == 0) return 1.0f;
    return (float)((std::floor((double)(out_size - 1) * step / 1048576.0 + 0.5) + 1.0) / out_size);
}

// Finds the surface the CRTC scans out; under pgraph.lock.
static SurfaceBinding* display_surface(NV2AState* d)
{
    VGADisplayParams p;
    d->vga.get_params(&d->vga, &p);
    SurfaceBinding* s = pgraph_gl_surface_get_within(d, d->pcrtc.start + (hwaddr)p.line_offset);
    // A surface that is not a colour surface counts as none.
    return s && s->color ? s : nullptr;
}

// Asks the PFIFO thread for a composed frame and blocks until pgraph_gl_sync reports it done.
// Returns the texture's name, or 0 if the start address leads to no surface that can be shown. It
// must not run on the PFIFO thread, which would then wait for itself.
int pgraph_gl_get_framebuffer_surface(NV2AState* d)
{
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    // Surfaces are made and dropped under the PGRAPH lock: take it as well,
    // after the PFIFO lock as every other thread does.
    os_mutex_lock(&d->pfifo.lock);
    os_mutex_lock(&pg->lock);
    SurfaceBinding* s = display_surface(d);
    if (!s) {
        os_mutex_unlock(&pg->lock);
        os_mutex_unlock(&d->pfifo.lock);
        return 0;
    }
    GLenum f = s->fmt.gl_format;
    if (s->fmt.gl_attachment != GL_COLOR_ATTACHMENT0 ||
        (f != GL_RGB && f != GL_RGBA && f != GL_BGR && f != GL_BGRA)) {
        os_mutex_unlock(&pg->lock);
        os_mutex_unlock(&d->pfifo.lock);
        return 0;
    }
    s->frame_time = pg->frame_time;
    os_mutex_unlock(&pg->lock);
    // Reset before the request is raised and with the PFIFO lock held, so the answer to this
    // request cannot be wiped out.
    os_event_reset(&pg->sync_complete);
    pg->sync_pending = true;
    pfifo_kick(d);
    // The PFIFO thread needs this lock to serve the request, so it must be free before the wait.
    os_mutex_unlock(&d->pfifo.lock);
    os_event_wait(&pg->sync_complete);
    return (int)r->gl_display_buffer;
}

static void check_no_error(const char* where)
{
    if (!pgraph_gl_debug()) return;
    GLenum e = glGetError();
    if (e != GL_NO_ERROR) fatal("nv2a: OpenGL error 0x%x in %s", e, where);
}

// Sets uniforms of the program in use, so render_display has to select its program first. Uniforms
// keep their values between frames, so each exit without an overlay must leave pvideo_enable at 0.
static void render_display_pvideo_overlay(NV2AState* d)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    const uint32_t* regs = d->pvideo.regs;
    // An input size of all ones turns the overlay off even with the buffer bit set.
    bool enabled = (regs[NV_PVIDEO_BUFFER] & 1) && regs[NV_PVIDEO_SIZE_IN] != 0xFFFFFFFF;
    glUniform1ui(r->disp_rndr.pvideo_enable_loc, enabled);
    if (!enabled) return;

    hwaddr base = regs[NV_PVIDEO_BASE], limit = regs[NV_PVIDEO_LIMIT], offset = regs[NV_PVIDEO_OFFSET];
    int in_width = (int)(regs[NV_PVIDEO_SIZE_IN] & 0x7FF);
    int in_height = (int)((regs[NV_PVIDEO_SIZE_IN] >> 16) & 0x7FF);
    int in_s = (int)(regs[NV_PVIDEO_POINT_IN] & 0x7FFF);
    int in_t = (int)((regs[NV_PVIDEO_POINT_IN] >> 17) & 0x7FFF);
    int in_pitch = (int)(regs[NV_PVIDEO_FORMAT] & 0x1FFF);
    unsigned in_color = (regs[NV_PVIDEO_FORMAT] >> 16) & 3;
    unsigned out_x = regs[NV_PVIDEO_POINT_OUT] & 0xFFF;
    unsigned out_y = (regs[NV_PVIDEO_POINT_OUT] >> 16) & 0xFFF;
    unsigned out_width = regs[NV_PVIDEO_SIZE_OUT] & 0xFFF;
    unsigned out_height = (regs[NV_PVIDEO_SIZE_OUT] >> 16) & 0xFFF;
    float scale_x = pgraph_gl_pvideo_scale(regs[NV_PVIDEO_DS_DX], out_width);
    float scale_y = pgraph_gl_pvideo_scale(regs[NV_PVIDEO_DT_DY], out_height);
    // An input larger than the output is cropped, not scaled.
    if (in_width > (int)out_width) in_width = (int)std::floor(out_width * scale_x + 0.5);
    // With 540 input rows and 480 output rows, a step of 1.0 keeps 480 of them; a step of 0x120000
    // gives a scale of 1.125 and keeps all 540.
    if (in_height > (int)out_height) in_height = (int)std::floor(out_height * scale_y + 0.5);

    uint32_t now[4] = {regs[NV_PVIDEO_SIZE_IN], regs[NV_PVIDEO_SIZE_OUT], regs[NV_PVIDEO_POINT_OUT],
                       regs[NV_PVIDEO_DT_DY]};
    if (memcmp(now, g_last_pvideo, sizeof now) != 0 && nv2a_take_log_slot(g_pvideo_logged, kPvideoLogLimit)) {
        logf("pvideo: in %dx%d pitch %d point_in %d,%d out %ux%u at %08x ds_dx %08x dt_dy %08x scale %.3f,%.3f",
             in_width, in_height, in_pitch, in_s, in_t, out_width, out_height, regs[NV_PVIDEO_POINT_OUT],
             regs[NV_PVIDEO_DS_DX], regs[NV_PVIDEO_DT_DY], scale_x, scale_y);
        memcpy(g_last_pvideo, now, sizeof now);
    }

    // The overlay registers are the title's: a buffer outside its limit or
    // guest RAM, or another colour format, shows no overlay.
    uint64_t bytes = (uint64_t)in_pitch * (uint64_t)in_height;
    // Tested after the crop, so only rows that will be read count against the limits.
    if (in_color != NV_PVIDEO_FORMAT_COLOR_LE_CR8YB8CB8YA8 || offset + bytes > limit ||
        base + offset + bytes > d->vram->size || in_width <= 0 || in_height <= 0 ||
        (uint64_t)in_width * 2 > (uint64_t)in_pitch) {
        if (nv2a_take_log_slot(g_pvideo_bad_logged, kPvideoLogLimit))
            logf("pvideo: guest overlay format %u, %dx%d pitch %d at %llx+%llx (limit %llx) cannot be shown",
                 in_color, in_width, in_height, in_pitch, (unsigned long long)base, (unsigned long long)offset,
                 (unsigned long long)limit);
        glUniform1ui(r->disp_rndr.pvideo_enable_loc, false);
        return;
    }

    unsigned scale = d->pgraph.surface_scale_factor;
    unsigned x = out_x * scale, w = out_width * scale, h = out_height * scale;
    int y = (int)r->gl_display_buffer_height - 1 - (int)((out_y + out_height) * scale);
    if (y < 0) y = 0;

    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, r->disp_rndr.pvideo_tex);
    // Only level 0 is uploaded. With the default mipmap filter the texture would be incomplete and
    // could not be sampled.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    std::vector<uint8_t> rgba((size_t)in_width * in_height * 4);
    const uint8_t* src = d->vram_ptr + base + offset;
    for (int row = 0; row < in_height; row++)
        pgraph_gl_yuy2_to_rgba(src + (size_t)row * in_pitch, (unsigned)in_width, rgba.data() + (size_t)row * in_width * 4);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, in_width, in_height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glActiveTexture(GL_TEXTURE0);

    uint32_t key = regs[NV_PVIDEO_COLOR_KEY];
    glUniform1i(r->disp_rndr.pvideo_tex_loc, 1);
    // in_s has 4 fraction bits, so 40 means 2.5 pixels. in_t was taken from one bit higher up and
    // has 3 left, so there 20 means 2.5.
    glUniform2f(r->disp_rndr.pvideo_in_pos_loc, in_s / 16.0f, in_t / 8.0f);
    glUniform4f(r->disp_rndr.pvideo_pos_loc, (float)x, (float)y, (float)w, (float)h);
    // The third value takes output pixels back to the title's units: at surface scale 2, 20 pixels
    // into the overlay count as 10.
    glUniform3f(r->disp_rndr.pvideo_scale_loc, scale_x, scale_y, 1.0f / scale);
    glUniform1ui(r->disp_rndr.pvideo_color_key_enable_loc, (regs[NV_PVIDEO_FORMAT] >> 20) & 1);
    // Divided by 255 to match what an 8-bit texture returns, since the shader compares for
    // equality.
    glUniform3f(r->disp_rndr.pvideo_color_key_loc, ((key >> 16) & 0xFF) / 255.0f, ((key >> 8) & 0xFF) / 255.0f,
                (key & 0xFF) / 255.0f);
}

// Draws the surface and overlay into gl_display_buffer. The display context must be current, and
// the GPU must already have been told to wait for the surface's own drawing.
static void render_display(NV2AState* d, SurfaceBinding* surface)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    unsigned scale = d->pgraph.surface_scale_factor;
    VGADisplayParams p;
    d->vga.get_params(&d->vga, &p);
    int width, height;
    d->vga.get_resolution(&d->vga, &width, &height);
    int line_offset = p.line_offset;
    // How many scanned lines fit in one surface row: a pitch of 5120 with a line offset of 2560
    // gives 2. The shader divides by it, so a surface pitch below the line offset, which gives 0,
    // is raised to 1.
    int ratio = line_offset ? (int)(surface->pitch / (unsigned)line_offset) : 1;
    if (ratio < 1) ratio = 1;

    // Different modes may add up to the same key; nothing but the log line depends on it.
    unsigned key = surface->pitch * 17 + ratio + surface->width * 7 + width * 19 + surface->height * 13 + height * 23;
    if (key != g_last_display_key) {
        g_last_display_key = key;
        logf("display: surface %ux%u pitch %u addr %llx fmt %x | mode %ux%u vga line_offset %u -> ratio %d",
             surface->width, surface->height, surface->pitch, (unsigned long long)surface->vram_addr,
             surface->fmt.gl_internal_format, width, height, line_offset, ratio);
    }

    // Doubled after the log line, which therefore shows 240 for a mode composed at 480 lines.
    if (d->vga.cr[0x39] != 0xFF) height *= 2;
    GLsizei out_w = (GLsizei)(width * scale), out_h = (GLsizei)(height * scale);

    glBindFramebuffer(GL_FRAMEBUFFER, r->disp_rndr.fbo);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, r->gl_display_buffer);
    // Storage is made anew only when size or format changes. The texture name stays the same, so
    // the one handed to the window loop remains valid.
    if (r->gl_display_buffer_internal_format != surface->fmt.gl_internal_format ||
        r->gl_display_buffer_width != out_w || r->gl_display_buffer_height != out_h ||
        r->gl_display_buffer_format != surface->fmt.gl_format || r->gl_display_buffer_type != surface->fmt.gl_type) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        r->gl_display_buffer_internal_format = surface->fmt.gl_internal_format;
        r->gl_display_buffer_width = out_w;
        r->gl_display_buffer_height = out_h;
        r->gl_display_buffer_format = surface->fmt.gl_format;
        r->gl_display_buffer_type = surface->fmt.gl_type;
        glTexImage2D(GL_TEXTURE_2D, 0, r->gl_display_buffer_internal_format, out_w, out_h, 0,
                     r->gl_display_buffer_format, r->gl_display_buffer_type, nullptr);
    }
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, r->gl_display_buffer, 0);
    GLenum draw = GL_COLOR_ATTACHMENT0;
    glDrawBuffers(1, &draw);
    if (pgraph_gl_debug() && glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        fatal("nv2a: display framebuffer incomplete");

    glBindTexture(GL_TEXTURE_2D, surface->gl_buffer);
    glBindVertexArray(r->disp_rndr.vao);
    glBindBuffer(GL_ARRAY_BUFFER, r->disp_rndr.vbo);
    glUseProgram(r->disp_rndr.prog);
    glUniform1i(r->disp_rndr.tex_loc, 0);
    glUniform2f(r->disp_rndr.display_size_loc, (float)out_w, (float)out_h);
    glUniform1f(r->disp_rndr.line_offset_loc, (float)ratio);
    render_display_pvideo_overlay(d);

    pgraph_gl_draw_full_target(out_w, out_h);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
}

// Answers pgraph_gl_get_framebuffer_surface. It starts and ends on the render context and visits
// the display context in between, with one fence for each direction. Without a surface it composes
// nothing but still signals, or the waiting thread would never go on.
void pgraph_gl_sync(NV2AState* d)
{
    ProfScope scope(PS_SYNC);
    PGRAPHState* pg = &d->pgraph;
    // Looked up again, because the PGRAPH lock was released after the request and the surface may
    // have changed since.
    SurfaceBinding* surface = display_surface(d);
    if (surface && surface->width && surface->height) {
        if (surface->upload_pending) pgraph_gl_upload_surface_data(d, surface, false);
        GLsync rendered = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        // The fence must reach the GPU before another context waits on it; left unflushed, that
        // wait might never end.
        glFlush();
        check_no_error("the display request");

        glo_set_current(g_nv2a_context_display);
        glWaitSync(rendered, 0, GL_TIMEOUT_IGNORED);
        glDeleteSync(rendered);
        render_display(d, surface);
        if (g_nv2a_display_fence) glDeleteSync(g_nv2a_display_fence);
        g_nv2a_display_fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        glFlush();
        check_no_error("the display composition");
        glo_set_current(g_nv2a_context_render);
        pgraph_gl_buffer_bindings_invalidate();
    }
    // Cleared before the event is set, so that a request raised by the woken thread is not lost.
    pg->sync_pending = false;
    os_event_set(&pg->sync_complete);
}

// Framebuffers and vertex arrays are not shared between GL contexts, so they are made on the
// display context, the one render_display uses them on.
void pgraph_gl_init_display(NV2AState* d)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    glo_set_current(g_nv2a_context_display);
    glGenTextures(1, &r->gl_display_buffer);
    // Zero size and format match no surface that gets composed, so the first frame allocates the
    // storage.
    r->gl_display_buffer_internal_format = 0;
    r->gl_display_buffer_width = r->gl_display_buffer_height = 0;
    r->gl_display_buffer_format = r->gl_display_buffer_type = 0;
    GLuint prog = pgraph_gl_compile_shader(kFullscreenTriangleVs, kDisplayFs);
    r->disp_rndr.prog = prog;
    r->disp_rndr.tex_loc = (GLuint)glGetUniformLocation(prog, "tex");
    r->disp_rndr.pvideo_enable_loc = glGetUniformLocation(prog, "pvideo_enable");
    r->disp_rndr.pvideo_tex_loc = glGetUniformLocation(prog, "pvideo_tex");
    r->disp_rndr.pvideo_in_pos_loc = glGetUniformLocation(prog, "pvideo_in_pos");
    r->disp_rndr.pvideo_pos_loc = glGetUniformLocation(prog, "pvideo_pos");
    r->disp_rndr.pvideo_scale_loc = glGetUniformLocation(prog, "pvideo_scale");
    r->disp_rndr.pvideo_color_key_enable_loc = glGetUniformLocation(prog, "pvideo_color_key_enable");
    r->disp_rndr.pvideo_color_key_loc = glGetUniformLocation(prog, "pvideo_color_key");
    r->disp_rndr.display_size_loc = (GLuint)glGetUniformLocation(prog, "display_size");
    r->disp_rndr.line_offset_loc = (GLuint)glGetUniformLocation(prog, "line_offset");
    glGenVertexArrays(1, &r->disp_rndr.vao);
    glBindVertexArray(r->disp_rndr.vao);
    glGenBuffers(1, &r->disp_rndr.vbo);
    glBindBuffer(GL_ARRAY_BUFFER, r->disp_rndr.vbo);
    glBufferData(GL_ARRAY_BUFFER, 0, nullptr, GL_STATIC_DRAW);
    glGenFramebuffers(1, &r->disp_rndr.fbo);
    glGenTextures(1, &r->disp_rndr.pvideo_tex);
    check_no_error("the display set-up");
    glo_set_current(g_nv2a_context_render);
    pgraph_gl_buffer_bindings_invalidate();
}

// Deletes on the display context, where the framebuffer and vertex array names are valid; on the
// render context they could name other objects.
void pgraph_gl_finalize_display(PGRAPHState* pg)
{
    PGRAPHGLState* r = pg->gl_renderer_state;
    glo_set_current(g_nv2a_context_display);
    glDeleteTextures(1, &r->gl_display_buffer);
    glDeleteFramebuffers(1, &r->disp_rndr.fbo);
    glDeleteBuffers(1, &r->disp_rndr.vbo);
    glDeleteVertexArrays(1, &r->disp_rndr.vao);
    glDeleteProgram(r->disp_rndr.prog);
    glDeleteTextures(1, &r->disp_rndr.pvideo_tex);
    glo_set_current(g_nv2a_context_render);
}
