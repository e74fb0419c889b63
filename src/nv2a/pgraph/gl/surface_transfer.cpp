// Surface transfers: guest RAM into a surface texture (upload) and back
// (write-back), at the guest size and layout on the one side and scale x the
// size on the other, through a few scratch textures; and the small renderer
// that draws one texture into another.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log.h"
#include "nv2a/pgraph/gl/renderer.h"
#include "nv2a/pgraph/profile.h"
#include "nv2a/pgraph/swizzle.h"

// Keeps a surface's guest bytes and its GL texture in step. An upload hashes guest RAM, undoes
// swizzling and row padding on the CPU, then fills the texture directly at scale 1, or through a
// guest-size scratch texture and a blit at other scales. A download runs the other way, and a
// plain read-back can also keep the scaled size. Both empty the renderer's framebuffer first and
// bind the current surface again at the end. The surface's pending flags, draw_dirty and hash
// record which side is current.
constexpr int kScratchSlots = 6;

// A slot is identified by internal format and guest size. Its pixels mean nothing between uses,
// because a caller overwrites them before reading. A zero tex marks a slot not yet used.
static struct {
    GLuint tex;
    GLint ifmt;
    unsigned w, h;
    uint32_t last_use;
} g_scratch[kScratchSlots];
// Advanced once per request, so the first stamp is 1 and a slot never used, at 0, counts as the
// oldest.
static uint32_t g_scratch_clock;
static GLuint g_scratch_tex;
// Index 0 is the read side and 1 the draw side of a blit. They are created together, so a nonzero
// first name stands for both.
static GLuint g_scratch_fbo[2];

// Vertex IDs 0, 1 and 2 give (-1,-1), (3,-1) and (-1,3), one triangle that covers the whole clip
// square without any vertex attributes.
const char kFullscreenTriangleVs[] = R"(#version 330
void main()
{
    float x = -1.0 + float((gl_VertexID & 1) << 2);
    float y = -1.0 + float((gl_VertexID & 2) << 1);
    gl_Position = vec4(x, y, 0, 1);
}
)";

// gl_FragCoord lies at pixel centres, so fragment (10,5) samples at (10.5,5.5) divided by the
// texture size, the centre of texel (10,5). The draw therefore copies texels one to one and does
// not scale.
static const char kS2tFs[] = R"(#version 330
uniform sampler2D tex;
layout(location = 0) out vec4 out_Color;
void main()
{
    out_Color.rgba = texture(tex, gl_FragCoord.xy / textureSize(tex, 0).xy);
}
)";

// The scratch texture for a surface at its guest size, least recently used
// slot first; it stays bound to GL_TEXTURE_2D.
static GLuint scratch_prepare(const SurfaceBinding* surface)
{
    int slot = -1;
    for (int i = 0; i < kScratchSlots; i++) {
        if (g_scratch[i].tex && g_scratch[i].ifmt == surface->fmt.gl_internal_format && g_scratch[i].w == surface->width &&
            g_scratch[i].h == surface->height) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        slot = 0;
        // The strict comparison keeps the lowest index on a tie, so unused slots are filled in
        // order before a used one is recycled.
        for (int i = 1; i < kScratchSlots; i++)
            if (g_scratch[i].last_use < g_scratch[slot].last_use) slot = i;
        if (!g_scratch[slot].tex) glGenTextures(1, &g_scratch[slot].tex);
        glBindTexture(GL_TEXTURE_2D, g_scratch[slot].tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
        // A recycled slot keeps its texture name and gets new storage, after which the key fields
        // must be updated to match.
        glTexImage2D(GL_TEXTURE_2D, 0, surface->fmt.gl_internal_format, (GLsizei)surface->width,
                     (GLsizei)surface->height, 0, surface->fmt.gl_format, surface->fmt.gl_type, nullptr);
        g_scratch[slot].ifmt = surface->fmt.gl_internal_format;
        g_scratch[slot].w = surface->width;
        g_scratch[slot].h = surface->height;
    }
    g_scratch[slot].last_use = ++g_scratch_clock;
    g_scratch_tex = g_scratch[slot].tex;
    // Needed on a cache hit too: the upload's glTexSubImage2D writes into whatever is bound here.
    glBindTexture(GL_TEXTURE_2D, g_scratch_tex);
    return g_scratch_tex;
}

// Stretches the whole of src over the whole of dst. The surface supplies just the attachment
// point, which both textures must suit.
static void scaled_blit(NV2AState* d, const SurfaceBinding* surface, GLuint src, unsigned sw, unsigned sh, GLuint dst,
                        unsigned dw, unsigned dh)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    if (!g_scratch_fbo[0]) glGenFramebuffers(2, g_scratch_fbo);
    // The scissor rectangle would clip the blit's destination, so it is switched off for the copy
    // and put back to its former state.
    GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
    if (scissor) glDisable(GL_SCISSOR_TEST);
    GLenum at = surface->fmt.gl_attachment;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, g_scratch_fbo[0]);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, at, GL_TEXTURE_2D, src, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g_scratch_fbo[1]);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, at, GL_TEXTURE_2D, dst, 0);
    GLbitfield mask = at == GL_COLOR_ATTACHMENT0         ? GL_COLOR_BUFFER_BIT
                      : at == GL_DEPTH_STENCIL_ATTACHMENT ? GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT
                                                          : GL_DEPTH_BUFFER_BIT;
    // Nearest is the one filter GL accepts for depth and stencil blits. At scale 2 an upload turns
    // one guest pixel into a 2x2 block, and a download takes one sample from such a block without
    // averaging.
    glBlitFramebuffer(0, 0, (GLint)sw, (GLint)sh, 0, 0, (GLint)dw, (GLint)dh, mask, GL_NEAREST);
    // Detached again so that the scratch framebuffers keep no reference to a surface's texture.
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, at, GL_TEXTURE_2D, 0, 0);
    glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, at, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, r->gl_framebuffer);
    if (scissor) glEnable(GL_SCISSOR_TEST);
}

// Clears colour, depth and stencil together, so that a transfer never mixes its texture with
// attachments left by the last draw. Callers must bind the current surface again when done.
static void detach_all(NV2AState* d)
{
    glBindFramebuffer(GL_FRAMEBUFFER, d->pgraph.gl_renderer_state->gl_framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
    g_dwp_flags |= DWP_FB;
}

// Writes the surface's pixels to the caller's buffer. At guest size this needs height * pitch
// bytes; without downscaling both factors grow by the scale, so pitch 2560 and height 480 at scale
// 2 give 960 rows of 5120 bytes.
void pgraph_gl_surface_download_to_buffer(NV2AState* d, SurfaceBinding* surface, bool swizzle, bool downscale,
                                          uint8_t* pixels)
{
    if (!surface->width || !surface->height) return;
    unsigned scale = d->pgraph.surface_scale_factor;
    // The two flags are requests: a linear surface is not swizzled, and at scale 1 the texture is
    // read directly without a scratch copy.
    swizzle = swizzle && surface->swizzle;
    downscale = downscale && scale != 1;
    detach_all(d);
    GLuint src = surface->gl_buffer;
    if (downscale) {
        GLuint scratch = scratch_prepare(surface);
        scaled_blit(d, surface, surface->gl_buffer, surface->width * scale, surface->height * scale, scratch,
                    surface->width, surface->height);
        src = scratch;
    }
    // Attached after the blit, which binds the renderer's framebuffer again on its way out.
    glFramebufferTexture2D(GL_FRAMEBUFFER, surface->fmt.gl_attachment, GL_TEXTURE_2D, src, 0);
    if (pgraph_gl_debug() && glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        fatal("nv2a: surface read-back framebuffer incomplete");
    unsigned read_scale = downscale ? 1 : scale;
    // Swizzling is done with the guest width, height and pitch, so it can't be applied to a scaled
    // image.
    if (swizzle && read_scale != 1) fatal("nv2a: a swizzled surface read at scale %u", read_scale);
    unsigned bpp = surface->fmt.bytes_per_pixel;
    if (surface->fmt.gl_attachment == GL_COLOR_ATTACHMENT0) glReadBuffer(GL_COLOR_ATTACHMENT0);
    if (swizzle) {
        // Pixels arrive in rows, so a swizzled surface needs a temporary linear image before its
        // final order is written.
        std::vector<uint8_t> linear((size_t)surface->height * surface->pitch);
        glo_readpixels(surface->fmt.gl_format, surface->fmt.gl_type, bpp, surface->pitch, surface->width,
                       surface->height, false, linear.data());
        swizzle_box(linear.data(), surface->width, surface->height, 1, pixels, surface->pitch,
                    surface->pitch * surface->height, bpp);
    } else {
        glo_readpixels(surface->fmt.gl_format, surface->fmt.gl_type, bpp, surface->pitch * read_scale,
                       surface->width * read_scale, surface->height * read_scale, false, pixels);
    }
    glFramebufferTexture2D(GL_FRAMEBUFFER, surface->fmt.gl_attachment, GL_TEXTURE_2D, 0, 0);
    pgraph_gl_bind_current_surface(d);
}

void pgraph_gl_surface_download(NV2AState* d, SurfaceBinding* surface, bool force)
{
    ProfScope scope(PS_SURF_DL);
    if (!(force || surface->download_pending) || !surface->width || !surface->height) return;
    uint8_t* guest = d->vram_ptr + surface->vram_addr;
    pgraph_gl_surface_download_to_buffer(d, surface, true, true, guest);
    // Hashed after the write-back, so the value describes the bytes that guest RAM now holds.
    surface->ram_hash = fast_hash(guest, surface->size);
    surface->ram_hash_valid = true;
    hwaddr len = (hwaddr)surface->height * surface->pitch;
    // The write went through a host pointer, so the pages are marked by hand. The texture mark
    // makes cached textures over this memory compare their content again.
    memory_region_set_client_dirty(d->vram, surface->vram_addr, len, DIRTY_MEMORY_VGA);
    memory_region_set_client_dirty(d->vram, surface->vram_addr, len, DIRTY_MEMORY_NV2A_TEX);
    surface->draw_dirty = false;
    surface->download_pending = false;
    nv2a_profile_inc_counter(NV2A_PROF_SURF_DOWNLOAD);
}

void pgraph_gl_surface_download_if_dirty(NV2AState* d, SurfaceBinding* surface)
{
    // Forced because draw_dirty alone decides here, whether or not a download was pending.
    if (surface->draw_dirty) pgraph_gl_surface_download(d, surface, true);
}

void pgraph_gl_upload_surface_data(NV2AState* d, SurfaceBinding* surface, bool force)
{
    ProfScope scope(PS_SURF_UL);
    PGRAPHState* pg = &d->pgraph;
    if (!(force || surface->upload_pending)) return;
    // Cleared before the size test, so an empty surface does not keep asking for an upload.
    surface->upload_pending = false;
    // The new stamp makes texture copies taken from the surface at an earlier draw time count as
    // outdated.
    surface->draw_time = pg->draw_time;
    if (!surface->width || !surface->height) return;
    nv2a_profile_inc_counter(NV2A_PROF_SURF_UPLOAD);

    const uint8_t* data = d->vram_ptr + surface->vram_addr;
    surface->ram_hash = fast_hash(data, surface->size);
    surface->ram_hash_valid = true;
    detach_all(d);

    unsigned bpp = surface->fmt.bytes_per_pixel;
    size_t line = (size_t)surface->width * bpp;
    std::vector<uint8_t> unswizzled, packed;
    // Unswizzling comes before packing, because its output still has rows spaced by the pitch.
    if (surface->swizzle) {
        unswizzled.resize((size_t)surface->height * surface->pitch);
        unswizzle_box(data, surface->width, surface->height, 1, unswizzled.data(), surface->pitch,
                      surface->pitch * surface->height, bpp);
        data = unswizzled.data();
    }
    // GL is given rows without padding: 500 pixels of 4 bytes make 2000 bytes, so a pitch of 2048
    // leaves 48 bytes per row to drop.
    if (surface->pitch != line) {
        packed.resize(line * surface->height);
        for (unsigned y = 0; y < surface->height; y++)
            memcpy(packed.data() + y * line, data + (size_t)y * surface->pitch, line);
        data = packed.data();
    }

    GLint prev_alignment, prev_tex;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &prev_alignment);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &prev_tex);
    // Rows are tightly packed, so alignment 4 is right just for multiples of 4. A 6-byte row would
    // otherwise be read as 8 bytes and shift the rows after it.
    glPixelStorei(GL_UNPACK_ALIGNMENT, line % 4 == 0 ? 4 : 1);
    unsigned scale = pg->surface_scale_factor;
    if (scale == 1) {
        glBindTexture(GL_TEXTURE_2D, surface->gl_buffer);
        glTexImage2D(GL_TEXTURE_2D, 0, surface->fmt.gl_internal_format, (GLsizei)surface->width,
                     (GLsizei)surface->height, 0, surface->fmt.gl_format, surface->fmt.gl_type, data);
    } else {
        GLuint scratch = scratch_prepare(surface);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, (GLsizei)surface->width, (GLsizei)surface->height,
                        surface->fmt.gl_format, surface->fmt.gl_type, data);
        scaled_blit(d, surface, scratch, surface->width, surface->height, surface->gl_buffer, surface->width * scale,
                    surface->height * scale);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, prev_alignment);
    // Restores the texture on the active unit, since both branches above bound their own.
    glBindTexture(GL_TEXTURE_2D, (GLuint)prev_tex);
    pgraph_gl_bind_current_surface(d);
}

// Builds what render_surface_to draws with. The buffer stays empty because the vertex shader works
// from gl_VertexID.
void pgraph_gl_init_surface_transfers(PGRAPHState* pg)
{
    PGRAPHGLState* r = pg->gl_renderer_state;
    r->s2t_rndr.prog = pgraph_gl_compile_shader(kFullscreenTriangleVs, kS2tFs);
    r->s2t_rndr.tex_loc = (GLuint)glGetUniformLocation(r->s2t_rndr.prog, "tex");
    glGenVertexArrays(1, &r->s2t_rndr.vao);
    glBindVertexArray(r->s2t_rndr.vao);
    glGenBuffers(1, &r->s2t_rndr.vbo);
    glBindBuffer(GL_ARRAY_BUFFER, r->s2t_rndr.vbo);
    glBufferData(GL_ARRAY_BUFFER, 0, nullptr, GL_STATIC_DRAW);
    glGenFramebuffers(1, &r->s2t_rndr.fbo);
    pgraph_gl_buffer_bindings_invalidate();
}

// Slots and framebuffer names go back to zero, so a later transfer creates them afresh instead of
// using deleted names.
void pgraph_gl_finalize_surface_transfers(PGRAPHState* pg)
{
    PGRAPHGLState* r = pg->gl_renderer_state;
    glDeleteFramebuffers(1, &r->s2t_rndr.fbo);
    glDeleteBuffers(1, &r->s2t_rndr.vbo);
    glDeleteVertexArrays(1, &r->s2t_rndr.vao);
    glDeleteProgram(r->s2t_rndr.prog);
    for (auto& s : g_scratch) {
        if (s.tex) glDeleteTextures(1, &s.tex);
        s = {};
    }
    if (g_scratch_fbo[0]) glDeleteFramebuffers(2, g_scratch_fbo);
    g_scratch_fbo[0] = g_scratch_fbo[1] = 0;
}
