// Live surfaces sampled as textures: which texture formats a colour surface
// can stand for, and the copy of its GPU image into the stage's texture, by
// glCopyImageSubData where the internal formats agree, else by drawing.
#include <vector>

#include "log.h"
#include "nv2a/pgraph/gl/renderer.h"
#include "nv2a/pgraph/profile.h"

// Decides whether a colour surface can serve as a given texture, and fills the texture's GL object
// from the surface's image. The check comes first, since the copy refuses nothing beyond an
// out-of-range format. The copy sizes the destination from the texture's shape at the surface
// scale, then takes a direct image copy or a full-target draw. The binding's copy_width,
// copy_height and copy_internal_format remember the storage, so a repeat of the same size and
// format reuses it. Both routes leave the destination bound on the given unit.
static bool pairs(unsigned surface_format, unsigned texture_format)
{
    // The pairing is one way and exact: surface format 0x3 passes for texture format 0x05 or 0x11
    // and nothing else, and an unlisted surface format matches no texture.
    switch (surface_format) {
    case 0x1: return texture_format == 0x1C;
    case 0x3: return texture_format == 0x05 || texture_format == 0x11;
    case 0x4: return texture_format == 0x07 || texture_format == 0x1E;
    case 0x8: return texture_format == 0x06 || texture_format == 0x12 || texture_format == 0x3F || texture_format == 0x41;
    default: return false;
    }
}

bool pgraph_gl_check_surface_to_texture_compatibility(const SurfaceBinding* surface, const TextureShape* shape)
{
    // A copy fills one level of one image, so cubemaps and shapes with more than one level are
    // refused.
    if (!surface->color || shape->cubemap || shape->levels > 1) return false;
    if (!pairs(surface->shape.color_format, shape->color_format)) return false;
    // Sizes are compared before scaling and must be equal: a 640x480 texture over a 640x512
    // surface is refused, although it would fit.
    if (surface->width != shape->width || surface->height != shape->height) return false;
    // Pitch matters just for linear formats, where a different pitch would put rows at other
    // addresses than the surface has them.
    bool swizzled = !kelvin_color_format_info_map[shape->color_format].linear;
    return swizzled || surface->pitch == shape->pitch;
}

static bool no_fast_copy()
{
    // The variable is read on the first call and kept, so a later change of the environment has no
    // effect.
    static const bool on = nv2a_env_on("XB_NO_FAST_COPY");
    return on;
}

// Draws the surface texture into `gl_texture` at width x height.
static void render_surface_to(NV2AState* d, SurfaceBinding* surface, unsigned texture_unit, GLenum gl_target,
                              GLuint gl_texture, unsigned width, unsigned height)
{
    PGRAPHGLState* r = d->pgraph.gl_renderer_state;
    // The framebuffer, program and vertex array are changed directly below, so the cached draw
    // state no longer holds.
    r->draw_state.valid = 0;
    glActiveTexture(GL_TEXTURE0 + texture_unit);
    glBindFramebuffer(GL_FRAMEBUFFER, r->s2t_rndr.fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, gl_target, gl_texture, 0);
    GLenum buffers[1] = {GL_COLOR_ATTACHMENT0};
    glDrawBuffers(1, buffers);
    if (pgraph_gl_debug() && glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        fatal("nv2a: surface-to-texture framebuffer incomplete");
    glBindTexture(GL_TEXTURE_2D, surface->gl_buffer);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
    // The shader maps one fragment to one texel, so a destination larger than the surface would
    // sample past its edge; the zero border gives transparent black there.
    const GLfloat border[4] = {0, 0, 0, 0};
    glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, border);
    glBindVertexArray(r->s2t_rndr.vao);
    pgraph_gl_buffer_bindings_invalidate();
    pgraph_gl_bind_array_buffer(r->s2t_rndr.vbo);
    glUseProgram(r->s2t_rndr.prog);
    // A sampler uniform takes the unit's index, not the texture's name.
    glUniform1i((GLint)r->s2t_rndr.tex_loc, (GLint)texture_unit);
    pgraph_gl_draw_full_target((GLsizei)width, (GLsizei)height);
    // The destination must leave the framebuffer before it is sampled, or a later draw could read
    // and write the same image.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, gl_target, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, r->gl_framebuffer);
    glBindVertexArray(r->gl_vertex_array);
    pgraph_gl_buffer_bindings_invalidate();
    // Callers count on the destination being bound on return: validate_surface_copy reads it back
    // without binding it again.
    glBindTexture(gl_target, gl_texture);
    ShaderBinding* bound = r->shaders.shader_binding;
    glUseProgram(bound ? bound->gl_program : 0);
}

// With XB_GL_DEBUG, the first copies are compared with a drawing of the
// surface into a texture of the same format.
static void validate_surface_copy(NV2AState* d, SurfaceBinding* surface, TextureBinding* texture,
                                  const ColorFormatInfo& f, unsigned format, unsigned width, unsigned height,
                                  unsigned texture_unit)
{
    static unsigned checked;
    if (!pgraph_gl_debug() || checked >= 32) return;
    GLuint drawn = 0;
    glGenTextures(1, &drawn);
    glBindTexture(GL_TEXTURE_2D, drawn);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, f.gl_internal_format, (GLsizei)width, (GLsizei)height, 0, f.gl_format, f.gl_type,
                 nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    render_surface_to(d, surface, texture_unit, GL_TEXTURE_2D, drawn, width, height);
    // Both images are fetched as four bytes per pixel whatever their internal format, so one size
    // serves for both.
    std::vector<uint8_t> a((size_t)width * height * 4), b(a.size());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, a.data());
    glBindTexture(GL_TEXTURE_2D, texture->gl_texture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, b.data());
    glDeleteTextures(1, &drawn);
    bool same = a == b;
    // The result is logged before the check below, so a failing comparison still reaches the log.
    // The increment in the arguments is what limits the checks to 32.
    nv2a_log("surface snapshot check %u: %ux%u format %x %s", checked++, width, height, format,
             same ? "identical" : "MISMATCH");
    WM_CHECK(same);
}

void pgraph_gl_render_surface_to_texture(NV2AState* d, SurfaceBinding* surface, TextureBinding* texture,
                                         const TextureShape* shape, unsigned texture_unit)
{
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    WM_CHECK(shape->color_format < kKelvinColorFormatCount);
    g_dwp_flags |= DWP_SURF_TO_TEX;
    nv2a_profile_inc_counter(NV2A_PROF_SURF_TO_TEX);
    pgraph_gl_invalidate_texture_bindings(r);

    const unsigned scale = pg->surface_scale_factor;
    const unsigned width = shape->width * scale, height = shape->height * scale;
    const ColorFormatInfo& f = kelvin_color_format_gl_map[shape->color_format];
    const GLenum target = texture->gl_target;
    glActiveTexture(GL_TEXTURE0 + texture_unit);
    glBindTexture(target, texture->gl_texture);
    glTexParameteri(target, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, 0);
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    // GL_LINEAR was set without going through the binding's record, so the record gets a value
    // that is no GL filter.
    texture->min_filter = 0xFFFFFFFF;
    // Storage is made anew when the scaled size or format changes: 640x480 is 1280x960 at scale 2,
    // and going back to scale 1 allocates again. With fast copies turned off it is made anew for
    // each copy.
    if (no_fast_copy() || texture->copy_width != width || texture->copy_height != height ||
        texture->copy_internal_format != f.gl_internal_format) {
        glTexImage2D(target, 0, f.gl_internal_format, (GLsizei)width, (GLsizei)height, 0, f.gl_format, f.gl_type,
                     nullptr);
        texture->copy_width = width;
        texture->copy_height = height;
        texture->copy_internal_format = f.gl_internal_format;
    }
    const unsigned fmt = shape->color_format;
    // glCopyImageSubData is a loaded entry point and may be null. It converts nothing and fails on
    // a region outside the source image, hence the tests for equal internal formats and for a
    // large enough surface.
    bool copy = !no_fast_copy() && glCopyImageSubData && target == GL_TEXTURE_2D &&
                f.gl_internal_format == surface->fmt.gl_internal_format &&
                (f.gl_internal_format == GL_RGBA8 || fmt == 0x05 || fmt == 0x07 || fmt == 0x11 || fmt == 0x1E) &&
                surface->width * scale >= width && surface->height * scale >= height;
    if (copy) {
        glCopyImageSubData(surface->gl_buffer, GL_TEXTURE_2D, 0, 0, 0, 0, texture->gl_texture, GL_TEXTURE_2D, 0, 0, 0,
                           0, (GLsizei)width, (GLsizei)height, 1);
        validate_surface_copy(d, surface, texture, f, fmt, width, height, texture_unit);
        return;
    }
    nv2a_profile_inc_counter(NV2A_PROF_SURF_TO_TEX_FALLBACK);
    // The destination is about to become the colour attachment, so it is taken off the unit first.
    glBindTexture(target, 0);
    render_surface_to(d, surface, texture_unit, target, texture->gl_texture, width, height);
}
