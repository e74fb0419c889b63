// The geometry stage: quads from four-vertex adjacency primitives, polygon
// modes as points and lines, the NV2A's provoking vertex for flat shading,
// and per primitive the window positions and depth slope that the fragment
// stage computes depth from.
#include "nv2a/pgraph/glsl/geom.h"

// Both pgraph_glsl_need_geom and pgraph_glsl_gen_geom take the mode from here, so they agree on
// when a polygon is drawn as points. A raw value above POLY_MODE_LINE, such as 3, becomes
// POLY_MODE_POINT, which lets the generator treat whatever is neither fill nor line as points.
ShaderPolygonMode pgraph_glsl_effective_polygon_mode(const GeomState* state)
{
    ShaderPolygonMode mode = state->polygon_front_mode;
    if (state->polygon_back_mode != mode)
        GLSL_LOG_ONCE("nv2a: front polygon mode %u and back mode %u differ, front mode drawn", (unsigned)mode,
                      (unsigned)state->polygon_back_mode);
    if (mode > POLY_MODE_LINE) {
        GLSL_LOG_ONCE("nv2a: polygon mode %u is undefined, drawn as points", (unsigned)mode);
        mode = POLY_MODE_POINT;
    }
    return mode;
}

// Primitives outside the listed cases, PRIM_TYPE_POINTS and PRIM_TYPE_INVALID included, go without
// a geometry stage. The generator returns null on exactly this answer, so the two must keep
// sharing this test.
bool pgraph_glsl_need_geom(const GeomState* state)
{
    switch (state->primitive_mode) {
    case PRIM_TYPE_LINES:
    case PRIM_TYPE_LINE_LOOP:
    case PRIM_TYPE_LINE_STRIP:
    case PRIM_TYPE_TRIANGLES:
    case PRIM_TYPE_TRIANGLE_STRIP:
    case PRIM_TYPE_TRIANGLE_FAN:
    case PRIM_TYPE_QUADS:
    case PRIM_TYPE_QUAD_STRIP:
        return true;
    case PRIM_TYPE_POLYGON:
        // A polygon's points need no assembly: they are drawn as points.
        return pgraph_glsl_effective_polygon_mode(state) != POLY_MODE_POINT;
    default:
        return false;
    }
}

// The order in which main() loads the input vertices into v. A rotation of 1 gives v[0] = 2, v[1]
// = 0 and v[2] = 1. The three results are cyclic shifts, so the triangle's winding is kept; values
// other than 0 and 1 share the last one.
static const char* rotation(int16_t r)
{
    switch (r) {
    case 0: return "ivec3(0, 1, 2)";
    case 1: return "ivec3(2, 0, 1)";
    default: return "ivec3(1, 2, 0)";
    }
}

// Computes a*b - c*d without losing the digits that cancel when the products are nearly equal, as
// in thin triangles. err is the exact rounding error of cd, and adding it to fma(a, b, -cd) takes
// that error out again. Without precise, a compiler could simplify err to zero.
static const char kKahanDet[] =
    "float kahan_det(float a, float b, float c, float d) {\n"
    "  precise float cd = c * d;\n"
    "  precise float err = fma(-c, d, cd);\n"
    "  precise float dop = fma(a, b, -cd);\n"
    "  precise float result = dop + err;\n"
    "  return result;\n"
    "}\n"
    "\n";

// det is twice the signed window-space area. The text stops here because the generator inserts the
// lines that define dz1 and dz2, which depend on z_perspective, before the tail uses them.
static const char kCalcTrizHead[] =
    "mat4 calc_triz(int i0, int i1, int i2) {\n"
    "  vec4 p0 = v_vtxPos[i0];\n"
    "  vec4 p1 = v_vtxPos[i1];\n"
    "  vec4 p2 = v_vtxPos[i2];\n"
    "  precise vec2 e1 = p1.xy - p0.xy;\n"
    "  precise vec2 e2 = p2.xy - p0.xy;\n"
    "  precise float det = kahan_det(e1.x, e2.y, e1.y, e2.x);\n";

// Solves the two edge differences for the x and y gradients of depth and keeps the larger
// magnitude. With e1 = (10, 0), e2 = (0, 5), dz1 = 20 and dz2 = 5, det is 50, dzx is 2, dzy is 1
// and dz is 2. A triangle without area divides by zero; emit_vertex replaces an infinite or NaN
// slope with 0.
static const char kCalcTrizTail[] =
    "  precise float dzx = kahan_det(dz1, e2.y, e1.y, dz2) / det;\n"
    "  precise float dzy = kahan_det(e1.x, dz2, dz1, e2.x) / det;\n"
    "  float dz = max(abs(dzx), abs(dzy));\n"
    "  return mat4(p0, p1, p2, vec4(dz, 0.0, 0.0, 0.0));\n"
    "}\n"
    "\n";

// The fragment stage interpolates depth over three positions, so a line gets an invented third
// corner: p0 moved by the line's direction turned 90 degrees, with p0's own z and w. A line from
// (0, 0) to (4, 0) gets (0, 4), and depth then does not change across the line's width.
static const char kEmitLine[] =
    "void emit_line(int i0, int i1, float dz) {\n"
    "  vec4 p0 = v_vtxPos[i0];\n"
    "  vec4 p1 = v_vtxPos[i1];\n"
    "  vec2 d = p1.xy - p0.xy;\n"
    "  vec4 p2 = vec4(p0.xy + vec2(-d.y, d.x), p0.zw);\n"
    "  mat4 pz = mat4(p0, p1, p2, vec4(dz, 0.0, 0.0, 0.0));\n"
    "  emit_vertex(i0, pz);\n"
    "  emit_vertex(i1, pz);\n"
    "  EndPrimitive();\n"
    "}\n"
    "\n";

// Three equal positions give zero areas in the fragment stage, which then takes the depth of
// vtxPos0 as it stands. dz still carries the slope of the face that the point belongs to, for the
// polygon offset.
static const char kEmitPoint[] =
    "void emit_point(int i, float dz) {\n"
    "  vec4 p = v_vtxPos[i];\n"
    "  emit_vertex(i, mat4(p, p, p, vec4(dz, 0.0, 0.0, 0.0)));\n"
    "  EndPrimitive();\n"
    "}\n"
    "\n";

static const char kCalcQuadz[] =
    "void calc_quadz(int i0, int i1, int i2, int i3, out mat4 triz1, out mat4 triz2) {\n"
    "  triz1 = calc_triz(i0, i1, i2);\n"
    "  triz2 = calc_triz(i0, i2, i3);\n"
    "}\n"
    "\n";

// The switch writes main()'s statements into body and notes which helpers they call; the program
// is then assembled so that helpers precede their callers. The caller owns the one reference to
// the result.
MString* pgraph_glsl_gen_geom(const GeomState* state, GenGeomGlslOptions opts)
{
    (void)opts;
    if (!pgraph_glsl_need_geom(state)) {
        ShaderPrimitiveMode p = state->primitive_mode;
        if (p != PRIM_TYPE_POINTS && p != PRIM_TYPE_POLYGON)
            GLSL_LOG_ONCE("nv2a: primitive mode %u is undefined, drawn as points", (unsigned)p);
        return nullptr;
    }

    ShaderPolygonMode mode = pgraph_glsl_effective_polygon_mode(state);
    const char* layout_in;
    const char* layout_out;
    const char* provoking;
    bool triangle_body = false, quad_body = false, line_body = false;
    MString* body = mstring_new();

    switch (state->primitive_mode) {
    case PRIM_TYPE_POLYGON:
        if (mode == POLY_MODE_LINE) {
            layout_in = "layout(lines) in;\n";
            layout_out = "layout(line_strip, max_vertices = 2) out;\n";
            mstring_append(body, "  emit_line(0, 1, 0.0);\n");
            provoking = "0";
            line_body = true;
            break;
        }
        // Fill: a fan of triangles, each flat-shaded from its last vertex.
        [[fallthrough]];
    case PRIM_TYPE_TRIANGLES:
    case PRIM_TYPE_TRIANGLE_STRIP:
    case PRIM_TYPE_TRIANGLE_FAN:
        triangle_body = true;
        layout_in = "layout(triangles) in;\n";
        if (state->primitive_mode == PRIM_TYPE_POLYGON) {
            provoking = "v[2]";
        } else if (state->first_vertex_is_provoking) {
            provoking = "v[0]";
        } else if (state->primitive_mode == PRIM_TYPE_TRIANGLE_STRIP) {
            // Even primitives of a strip take their flat colour from v[2], odd ones from v[1].
            // These are positions after rotation, so the expression has to change together with
            // tri_rot0 and tri_rot1.
            provoking = "v[2 - (gl_PrimitiveIDIn & 1)]";
        } else if (state->primitive_mode == PRIM_TYPE_TRIANGLE_FAN) {
            provoking = "v[1]";
        } else {
            provoking = "v[2]";
        }
        if (mode == POLY_MODE_FILL) {
            layout_out = "layout(triangle_strip, max_vertices = 3) out;\n";
            mstring_append(body, "  mat4 pz = calc_triz(v[0], v[1], v[2]);\n"
                                 "  emit_vertex(v[0], pz);\n"
                                 "  emit_vertex(v[1], pz);\n"
                                 "  emit_vertex(v[2], pz);\n"
                                 "  EndPrimitive();\n");
        } else if (mode == POLY_MODE_LINE) {
            // Three edges of two vertices make the 6. max_vertices must cover what the body emits.
            // Just the slope is taken from calc_triz, because emit_line builds its own three
            // positions.
            layout_out = "layout(line_strip, max_vertices = 6) out;\n";
            line_body = true;
            mstring_append(body, "  float dz = calc_triz(v[0], v[1], v[2])[3].x;\n"
                                 "  emit_line(v[0], v[1], dz);\n"
                                 "  emit_line(v[1], v[2], dz);\n"
                                 "  emit_line(v[2], v[0], dz);\n");
        } else {
            layout_out = "layout(points, max_vertices = 3) out;\n";
            mstring_append(body, "  float dz = calc_triz(v[0], v[1], v[2])[3].x;\n"
                                 "  emit_point(v[0], dz);\n"
                                 "  emit_point(v[1], dz);\n"
                                 "  emit_point(v[2], dz);\n");
        }
        break;
    case PRIM_TYPE_QUADS:
    case PRIM_TYPE_QUAD_STRIP: {
        quad_body = true;
        bool strip = state->primitive_mode == PRIM_TYPE_QUAD_STRIP;
        layout_in = "layout(lines_adjacency) in;\n";
        provoking = "3";
        // A quad strip's adjacency primitives overlap by two vertices: every
        // second one is a quad.
        if (strip) mstring_append(body, "  if ((gl_PrimitiveIDIn & 1) != 0) { return; }\n");
        mstring_append(body, "  mat4 pz1, pz2;\n");
        // A strip's corners zigzag, so its outline runs 0, 1, 3, 2. pz1 then covers corners 2, 0,
        // 1 and pz2 covers 2, 1, 3, and the bodies below must pair an edge or triangle with the
        // matrix that holds it: edge 1 to 3 goes with pz2.
        mstring_append(body, strip ? "  calc_quadz(2, 0, 1, 3, pz1, pz2);\n" : "  calc_quadz(0, 1, 2, 3, pz1, pz2);\n");
        if (mode == POLY_MODE_FILL) {
            layout_out = "layout(triangle_strip, max_vertices = 6) out;\n";
            mstring_append(body, strip ? "  emit_vertex(0, pz1);\n  emit_vertex(1, pz1);\n  emit_vertex(2, pz1);\n"
                                         "  EndPrimitive();\n"
                                         "  emit_vertex(2, pz2);\n  emit_vertex(1, pz2);\n  emit_vertex(3, pz2);\n"
                                         "  EndPrimitive();\n"
                                       : "  emit_vertex(1, pz1);\n  emit_vertex(2, pz1);\n  emit_vertex(0, pz1);\n"
                                         "  EndPrimitive();\n"
                                         "  emit_vertex(2, pz2);\n  emit_vertex(3, pz2);\n  emit_vertex(0, pz2);\n"
                                         "  EndPrimitive();\n");
        } else if (mode == POLY_MODE_LINE) {
            layout_out = "layout(line_strip, max_vertices = 8) out;\n";
            line_body = true;
            mstring_append(body, strip ? "  emit_line(0, 1, pz1[3].x);\n  emit_line(1, 3, pz2[3].x);\n"
                                         "  emit_line(3, 2, pz2[3].x);\n  emit_line(2, 0, pz1[3].x);\n"
                                       : "  emit_line(0, 1, pz1[3].x);\n  emit_line(1, 2, pz1[3].x);\n"
                                         "  emit_line(2, 3, pz2[3].x);\n  emit_line(3, 0, pz2[3].x);\n");
        } else {
            layout_out = "layout(points, max_vertices = 4) out;\n";
            mstring_append(body, "  emit_point(0, pz1[3].x);\n  emit_point(1, pz1[3].x);\n"
                                 "  emit_point(2, pz1[3].x);\n  emit_point(3, pz2[3].x);\n");
        }
        break;
    }
    default:  // lines, line loops, line strips
        layout_in = "layout(lines) in;\n";
        layout_out = "layout(line_strip, max_vertices = 2) out;\n";
        mstring_append(body, "  emit_line(0, 1, 0.0);\n");
        provoking = state->first_vertex_is_provoking ? "0" : "1";
        line_body = true;
        break;
    }
    bool point_body = mode == POLY_MODE_POINT && (triangle_body || quad_body);

    MString* out = mstring_new_sized(4096);
    mstring_append_fmt(out, "#version %d\n\n%s%s\n#define v_vtxPos v_vtxPos0\n\n", 400, layout_in, layout_out);
    // The varyings are declared twice, first as prefixed input arrays and then as plain outputs,
    // the names that the fragment stage declares as its inputs.
    pgraph_glsl_get_vtx_header(out, false, state->smooth_shading, true, true, true);
    pgraph_glsl_get_vtx_header(out, false, state->smooth_shading, false, false, false);
    mstring_append(out, "\n");
    if (triangle_body) mstring_append(out, "ivec3 v;\n\n");

    // Flat shading copies the four colours of the provoking vertex to the emitted vertices, so
    // interpolation yields a single colour. Fog and texture coordinates still follow index. The
    // expression may name v, which is why v is a global declared above emit_vertex.
    const char* colour_index = state->smooth_shading ? "index" : provoking;
    mstring_append_fmt(out,
                       "void emit_vertex(int index, mat4 pz) {\n"
                       "  gl_Position = gl_in[index].gl_Position;\n"
                       "  gl_PointSize = gl_in[index].gl_PointSize;\n"
                       "  vtxD0 = v_vtxD0[%s];\n"
                       "  vtxD1 = v_vtxD1[%s];\n"
                       "  vtxB0 = v_vtxB0[%s];\n"
                       "  vtxB1 = v_vtxB1[%s];\n"
                       "  vtxFog = v_vtxFog[index];\n"
                       "  vtxT0 = v_vtxT0[index];\n"
                       "  vtxT1 = v_vtxT1[index];\n"
                       "  vtxT2 = v_vtxT2[index];\n"
                       "  vtxT3 = v_vtxT3[index];\n"
                       "  vtxPos0 = pz[0];\n"
                       "  vtxPos1 = pz[1];\n"
                       "  vtxPos2 = pz[2];\n"
                       "  triMZ = (isnan(pz[3].x) || isinf(pz[3].x)) ? 0.0 : pz[3].x;\n"
                       "  EmitVertex();\n"
                       "}\n"
                       "\n",
                       colour_index, colour_index, colour_index, colour_index);

    if (triangle_body || quad_body) {
        mstring_append(out, kKahanDet);
        mstring_append(out, kCalcTrizHead);
        // Depth differences along the two edges: of 1/w when the depth
        // buffer holds w, else of z.
        mstring_append(out, state->z_perspective ? "  precise float dz1 = (p0.w - p1.w) / (p1.w * p0.w);\n"
                                                   "  precise float dz2 = (p0.w - p2.w) / (p2.w * p0.w);\n"
                                                 : "  precise float dz1 = p1.z - p0.z;\n"
                                                   "  precise float dz2 = p2.z - p0.z;\n");
        mstring_append(out, kCalcTrizTail);
    }
    if (line_body) mstring_append(out, kEmitLine);
    if (point_body) mstring_append(out, kEmitPoint);
    if (quad_body) mstring_append(out, kCalcQuadz);

    mstring_append(out, "\nvoid main() {\n");
    if (triangle_body) {
        // Equal rotations need no parity test. With tri_rot0 = 0 and tri_rot1 = 1, primitive 3 is
        // odd and loads ivec3(2, 0, 1).
        if (state->tri_rot0 == state->tri_rot1)
            mstring_append_fmt(out, "  v = %s;\n", rotation(state->tri_rot0));
        else
            mstring_append_fmt(out, "  v = (gl_PrimitiveIDIn & 1) == 0 ? %s : %s;\n", rotation(state->tri_rot0),
                               rotation(state->tri_rot1));
    }
    mstring_append_mstring(out, body);
    mstring_append(out, "}\n");
    mstring_unref(body);
    return out;
}
