// A texture shape for tests, zero-filled like the stage decoder's, with every
// level usable.
#pragma once
#include <cstring>

#include "nv2a/pgraph/texture.h"

inline TextureShape texture_shape(unsigned format, unsigned w, unsigned h, unsigned d = 1, unsigned levels = 1,
                                  unsigned dim = 2, bool cube = false, bool border = false, unsigned pitch = 0)
{
    TextureShape s;
    memset(&s, 0, sizeof s);
    s.cubemap = cube;
    s.dimensionality = dim;
    s.color_format = format;
    s.levels = levels;
    s.width = w;
    s.height = h;
    s.depth = d;
    s.border = border;
    s.max_mipmap_level = levels ? levels - 1 : 0;
    s.pitch = pitch;
    return s;
}
