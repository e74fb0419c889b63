// Primitive-assembly shader state, its capture, and the geometry shader that
// splits quads, draws polygon modes, picks the provoking vertex and hands the
// fragment stage each primitive's window positions and depth slope.
#pragma once
#include <cstddef>
#include <cstdint>

#include "nv2a/pgraph/glsl/common.h"

struct PGRAPHState;

// PGRAPH's primitive numbering (the begin/end parameter).
enum ShaderPrimitiveMode : uint32_t {
    PRIM_TYPE_INVALID = 0,
    PRIM_TYPE_POINTS = 1,
    PRIM_TYPE_LINES = 2,
    PRIM_TYPE_LINE_LOOP = 3,
    PRIM_TYPE_LINE_STRIP = 4,
    PRIM_TYPE_TRIANGLES = 5,
    PRIM_TYPE_TRIANGLE_STRIP = 6,
    PRIM_TYPE_TRIANGLE_FAN = 7,
    PRIM_TYPE_QUADS = 8,
    PRIM_TYPE_QUAD_STRIP = 9,
    PRIM_TYPE_POLYGON = 10,
};

enum ShaderPolygonMode : uint32_t {
    POLY_MODE_FILL = 0,
    POLY_MODE_POINT = 1,
    POLY_MODE_LINE = 2,
};

struct GeomState {
    ShaderPrimitiveMode primitive_mode;
    ShaderPolygonMode polygon_front_mode;
    ShaderPolygonMode polygon_back_mode;
    bool smooth_shading;
    bool first_vertex_is_provoking;
    bool z_perspective;
    uint8_t pad0_;
    int16_t tri_rot0;
    int16_t tri_rot1;
};
static_assert(sizeof(GeomState) == 20 && offsetof(GeomState, smooth_shading) == 12 &&
                  offsetof(GeomState, tri_rot0) == 16,
              "geometry state layout");

struct GenGeomGlslOptions {
    bool vulkan;
};

void pgraph_glsl_set_geom_state(PGRAPHState* pg, GeomState* state);
// Whether the primitive goes through a geometry stage.
bool pgraph_glsl_need_geom(const GeomState* state);
// None (null) when the primitive needs no geometry stage.
MString* pgraph_glsl_gen_geom(const GeomState* state, GenGeomGlslOptions opts);

// The polygon mode that the generated program draws: the front mode (when the
// back mode differs, the front one wins), with an unknown mode taken as point.
ShaderPolygonMode pgraph_glsl_effective_polygon_mode(const GeomState* state);
