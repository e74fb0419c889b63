// The texture stages per draw: each enabled stage's texture is found in a
// cache keyed by its shape and guest range, checked against its content
// only when its pages were written, uploaded once, or fed from the GPU copy
// of a live surface; a shadow of the units' bindings keeps redundant selects
// and binds from the driver.
#include "nv2a/pgraph/gl/texture.h"

#include <cstring>

#include "log.h"
#include "nv2a/compat/glo_wgl.h"
#include "nv2a/nv2a_int.h"

// Every field of the shape is copied on its own into the zero-filled key,
// so that padding stays zero; a field added to the shape must be added here.
static_assert(sizeof(TextureShape) == 44, "copy every TextureShape field into the key");

TextureKey pgraph_gl_texture_key(const TextureShape* shape, const TextureRanges* ranges)
{
    TextureKey key;
    memset(&key, 0, sizeof key);
    key.state.cubemap = shape->cubemap;
    key.state.dimensionality = shape->dimensionality;
    key.state.color_format = shape->color_format;
    key.state.levels = shape->levels;
    key.state.width = shape->width;
    key.state.height = shape->height;
    key.state.depth = shape->depth;
    key.state.border = shape->border;
    key.state.min_mipmap_level = shape->min_mipmap_level;
    key.state.max_mipmap_level = shape->max_mipmap_level;
    key.state.pitch = shape->pitch;
    key.texture_vram_offset = ranges->texture_vram_offset;
    key.texture_length = ranges->texture_length;
    if (shape->color_format == kTexFormatI8A8R8G8B8) {
        key.palette_vram_offset = ranges->palette_vram_offset;
        key.palette_length = ranges->palette_length;
    }
    return key;
}

static unsigned target_index(GLenum target)
{
    switch (target) {
    case GL_TEXTURE_CUBE_MAP: return kTexTargetCube;
    case GL_TEXTURE_1D: return kTexTarget1D;
    case GL_TEXTURE_3D: return kTexTarget3D;
    default: return kTexTarget2D;
    }
}

void pgraph_gl_init_textures(PGRAPHGLTextureState* t)
{
    memset(t, 0, sizeof *t);
    t->no_fast_texture_state = nv2a_env_on("XB_NO_FAST_TEXTURE_STATE");
    t->verify_texture_state = nv2a_env_on("XB_TEXTURE_STATE_VERIFY") || nv2a_env_on("XB_GL_DEBUG");
    t->texture_filter_anisotropic = glo_check_extension("GL_EXT_texture_filter_anisotropic");
    nv2a_log("Texture state mode: %s",
             t->no_fast_texture_state ? "off" : t->verify_texture_state ? "verify" : "1");
}

void pgraph_gl_invalidate_texture_bindings(PGRAPHGLTextureState* t)
{
    t->texture_binding_shadow.valid = 0;
    t->texture_binding_shadow.active_valid = false;
    t->texture_state_stats.invalidations++;
}

void pgraph_gl_select_texture_unit(PGRAPHGLTextureState* t, unsigned stage)
{
    NvTextureBindingShadow& sh = t->texture_binding_shadow;
    if (!t->no_fast_texture_state && sh.active_valid && sh.active == stage) return;
    glActiveTexture(GL_TEXTURE0 + stage);
    sh.active = stage;
    sh.active_valid = true;
    t->texture_state_stats.active_calls++;
}

void bind_guest_texture(PGRAPHGLTextureState* t, unsigned stage, GLenum target, GLuint object)
{
    NvTextureBindingShadow& sh = t->texture_binding_shadow;
    unsigned ti = target_index(target);
    uint16_t bit = (uint16_t)(1u << (stage * 4 + ti));
    if (!t->no_fast_texture_state && (sh.valid & bit) && sh.objects[stage][ti] == object) {
        t->texture_state_stats.bind_skips++;
        return;
    }
    pgraph_gl_select_texture_unit(t, stage);
    glBindTexture(target, object);
    sh.objects[stage][ti] = object;
    sh.valid |= bit;
    t->texture_state_stats.bind_calls++;
}
