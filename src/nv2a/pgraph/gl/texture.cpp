// The texture stages per draw: each enabled stage's texture is found in a
// cache keyed by its shape and guest range, checked against its content
// only when its pages were written, uploaded once, or fed from the GPU copy
// of a live surface; a shadow of the units' bindings keeps redundant selects
// and binds from the driver.
#include "nv2a/pgraph/gl/texture.h"

#include <cstring>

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
