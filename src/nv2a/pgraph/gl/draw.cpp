// Clears and draws: PGRAPH's clear, begin/end and flush turned into OpenGL,
// with a filter that keeps repeated state calls away from the driver, the
// four draw paths, the index-buffer cache of inline-element draws, and two
// optional diagnostics (sampled GPU draw timing, the draw-wait probe).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nv2a/pgraph/gl/renderer.h"
#include "nv2a/pgraph/pgraph_regs.h"
#include "nv2a/pgraph/profile.h"
#include "nv2a/pgraph/vertex.h"

// Has external linkage, so other source files can set bits in it. When the probe is on, dwp_end
// reads it and resets it to zero, so bits raised since the previous flush are counted against the
// draw that is ending.
unsigned g_dwp_flags;

// Each value is both an index into draw_state.value and a bit position in draw_state.valid, so
// numbers must be unique and below 64, and the value array needs a row for the highest one. Two
// states sharing a slot would overwrite each other's remembered values.
enum {
    DS_BLEND = 0,
    DS_CULL = 1,
    DS_POFFSET_FILL = 2,
    DS_POFFSET_LINE = 3,
    DS_POFFSET_POINT = 4,
    DS_DEPTH_TEST = 5,
    DS_DEPTH_CLAMP = 6,
    DS_STENCIL_TEST = 7,
    DS_DITHER = 8,
    DS_PROGRAM_POINT_SIZE = 9,
    DS_LINE_SMOOTH = 10,
    DS_POLYGON_SMOOTH = 11,
    DS_SCISSOR_TEST = 12,
    DS_COLOR_MASK = 13,
    DS_DEPTH_MASK = 14,
    DS_STENCIL_MASK = 15,
    DS_BLEND_FUNC = 16,
    DS_BLEND_EQUATION = 17,
    DS_BLEND_COLOR = 18,
    DS_CULL_FACE = 19,
    DS_FRONT_FACE = 20,
    DS_DEPTH_FUNC = 21,
    DS_PROVOKING_VERTEX = 22,
    DS_STENCIL_FUNC = 23,
    DS_STENCIL_OP = 24,
    DS_LINE_WIDTH = 25,
    DS_VIEWPORT = 26,
    DS_SCISSOR = 27,
};

// Indexed straight from the register field with no bounds check, so both factor fields have to
// stay below 16.
static const GLenum pgraph_blend_factor_gl_map[16] = {
    GL_ZERO,           GL_ONE,
    GL_SRC_COLOR,      GL_ONE_MINUS_SRC_COLOR,
    GL_SRC_ALPHA,      GL_ONE_MINUS_SRC_ALPHA,
    GL_DST_ALPHA,      GL_ONE_MINUS_DST_ALPHA,
    GL_DST_COLOR,      GL_ONE_MINUS_DST_COLOR,
    GL_SRC_ALPHA_SATURATE, GL_ZERO,
    GL_CONSTANT_COLOR, GL_ONE_MINUS_CONSTANT_COLOR,
    GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA,
};
// Shorter than a power of two, which is why its lookups go through map_field instead of indexing
// directly.
static const GLenum pgraph_blend_equation_gl_map[7] = {
    GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD, GL_MIN, GL_MAX, GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD,
};
// Entry 0 is no OpenGL face; apply_draw_state turns it into GL_BACK before calling glCullFace.
static const GLenum pgraph_cull_face_gl_map[4] = {0, GL_FRONT, GL_BACK, GL_FRONT_AND_BACK};
// Serves the stencil function as well as the depth function. The depth path indexes it directly,
// while the stencil path goes through map_field because its field may exceed 7.
static const GLenum pgraph_depth_func_gl_map[8] = {
    GL_NEVER, GL_LESS, GL_EQUAL, GL_LEQUAL, GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS,
};
static const GLenum pgraph_stencil_op_gl_map[9] = {
    GL_ZERO, GL_KEEP, GL_ZERO, GL_REPLACE, GL_INCR, GL_DECR, GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP,
};

constexpr int kBadStateLogLimit = 16;
static std::atomic<int> g_bad_state_logged;

// Only presence counts: a variable set to an empty value or to 0 still switches its option on.
static bool env_present(const char* name) { return getenv(name) != nullptr; }

// With XB_NULL_DRAW set, clear, begin and end all return before touching OpenGL. The environment
// is read once, on the first call, so later changes to the variable have no effect; the two
// options below work the same way.
static bool null_draw()
{
    static const bool on = env_present("XB_NULL_DRAW");
    return on;
}

static bool no_fast_state()
{
    static const bool on = env_present("XB_NO_FAST_STATE");
    return on;
}

static bool multi_draw()
{
    static const bool on = env_present("XB_MULTI_DRAW");
    return on;
}

// Draw-wait probe.
static int g_dwp_on = -1;
static const char* const kDwpNames[7] = {"program", "fb", "tex_upload", "query", "surf_to_tex", "surf_upload",
                                         "report_read"};
// Totals for the current reporting window. The flag arrays are indexed by bit number in the flags
// word, in the same order as kDwpNames, so a new flag needs a name at the matching position and
// larger arrays.
static struct {
    uint64_t n, ns, slow, slow_ns;
    uint64_t flag_all[7], flag_slow[7], flag_slow_ns[7];
    int64_t t0;
} g_dwp;

static int64_t now_ns() { return os_clock_get_ns(OS_CLOCK_REALTIME); }

// Returns 0 when the probe is off, which dwp_end never uses because it checks g_dwp_on first.
static int64_t dwp_begin()
{
    if (g_dwp_on < 0) g_dwp_on = env_present("XB_DRAW_WAIT_PROBE");
    return g_dwp_on ? now_ns() : 0;
}

// Adds one flush to the window and logs the window once it is two seconds old. A draw with several
// flags set is counted under each of them, so the per-flag times can add up to more than the total
// slow time.
static void dwp_end(int64_t start, bool query)
{
    if (g_dwp_on <= 0) return;
    unsigned flags = g_dwp_flags | (query ? DWP_QUERY : 0);
    g_dwp_flags = 0;
    int64_t now = now_ns();
    uint64_t elapsed = (uint64_t)(now - start);
    // Nanoseconds: a flush of 30000 is still fast, one of 30001 is slow.
    bool slow = elapsed > 30000;
    g_dwp.n++;
    g_dwp.ns += elapsed;
    if (slow) {
        g_dwp.slow++;
        g_dwp.slow_ns += elapsed;
    }
    for (int i = 0; i < 7; i++) {
        if (!(flags & (1u << i))) continue;
        g_dwp.flag_all[i]++;
        if (slow) {
            g_dwp.flag_slow[i]++;
            g_dwp.flag_slow_ns[i] += elapsed;
        }
    }
    // A zero t0 means no window is open, so the first measured draw opens one.
    if (!g_dwp.t0) g_dwp.t0 = now;
    if (now - g_dwp.t0 < 2000000000) return;
    char text[512];
    size_t len = 0;
    text[0] = 0;
    // snprintf returns the length it wanted to write, so len can pass the end of the buffer when
    // text is cut. The loop condition stops there, before sizeof text - len could wrap to a huge
    // size.
    for (int i = 0; i < 7 && len < sizeof text; i++) {
        int k = snprintf(text + len, sizeof text - len, " %s %llu/%llu (%.0f ms)", kDwpNames[i],
                         (unsigned long long)g_dwp.flag_slow[i], (unsigned long long)g_dwp.flag_all[i],
                         g_dwp.flag_slow_ns[i] / 1e6);
        if (k > 0) len += (size_t)k;
    }
    logf("draw wait: %llu draws %.0f ms, slow(>30us) %llu %.0f ms | slow/all:%s", (unsigned long long)g_dwp.n,
         g_dwp.ns / 1e6, (unsigned long long)g_dwp.slow, g_dwp.slow_ns / 1e6, text);
    // This also wipes t0, so the start of the next window has to be stored after it.
    memset(&g_dwp, 0, sizeof g_dwp);
    g_dwp.t0 = now;
}

// The redundant-state filter: true when the slot's values changed, so the
// OpenGL call must be made.
static bool draw_state_changed(PGRAPHGLState* r, int slot, uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0)
{
    // Returns before the remembered values are touched, so with the filter off every state call
    // reaches the driver.
    if (no_fast_state()) return true;
    uint32_t* v = r->draw_state.value[slot];
    uint64_t bit = 1ull << slot;
    // The valid bit is needed because a remembered value alone proves nothing: after a clear the
    // row still holds old numbers that may equal the new ones while OpenGL holds something else.
    // Callers with fewer than four values leave the rest at 0, which then always match.
    if ((r->draw_state.valid & bit) && v[0] == a && v[1] == b && v[2] == c && v[3] == d) return false;
    v[0] = a;
    v[1] = b;
    v[2] = c;
    v[3] = d;
    r->draw_state.valid |= bit;
    return true;
}

static void set_enabled(PGRAPHGLState* r, int slot, GLenum cap, bool on)
{
    if (!draw_state_changed(r, slot, on)) return;
    if (on)
        glEnable(cap);
    else
        glDisable(cap);
}

// Extracts a field and shifts it down to bit 0: reg 0x00120034 with mask 0x0FFF0000 gives
// 0x00120000 >> 16 = 0x12. The mask must not be zero, since __builtin_ctz(0) is undefined.
static uint32_t bits_of(uint32_t reg, uint32_t mask) { return (reg & mask) >> __builtin_ctz(mask); }

static bool color_writes(const PGRAPHState* pg)
{
    return (pg->regs_[NV_PGRAPH_CONTROL_0] & kPgraphControl0ColorWriteMask) != 0;
}

static bool depth_test(const PGRAPHState* pg) { return pg->regs_[NV_PGRAPH_CONTROL_0] & kPgraphControl0ZEnable; }

static bool stencil_test(const PGRAPHState* pg)
{
    return pg->regs_[NV_PGRAPH_CONTROL_1] & kPgraphControl1StencilTestEnable;
}

// Tells whether a draw may write depth or stencil. draw_end uses it to stamp the zeta binding's
// draw time, whereas dirty marking goes by the tests instead.
static bool zeta_writes(const PGRAPHState* pg)
{
    return pg->regs_[NV_PGRAPH_CONTROL_0] & (kPgraphControl0ZWriteEnable | kPgraphControl0StencilWriteEnable);
}

// A draw that can change nothing: no colour writes, no depth or stencil test.
static bool draw_is_idle(const PGRAPHState* pg) { return !color_writes(pg) && !depth_test(pg) && !stencil_test(pg); }

// Horizontal samples per pixel; aa_h is the vertical count. Mode 1 gives 2x1, mode 2 gives 2x2,
// and other modes give 1x1.
static unsigned aa_w(const PGRAPHState* pg)
{
    unsigned m = pg->surface_shape.anti_aliasing;
    return m == 1 || m == 2 ? 2 : 1;
}

static unsigned aa_h(const PGRAPHState* pg) { return pg->surface_shape.anti_aliasing == 2 ? 2 : 1; }

// The low bits of parameter choose the buffers: 1 depth, 2 stencil, and 0x10, 0x20, 0x40, 0x80
// red, green, blue, alpha. 0xF3 clears everything, 0x01 only depth. State is set with direct
// OpenGL calls rather than through the filter, which is why the filter is invalidated at the end.
void pgraph_gl_clear_surface(NV2AState* d, uint32_t parameter)
{
    ProfScope scope(PS_CLEAR);
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    if (null_draw()) return;
    nv2a_profile_inc_counter(NV2A_PROF_CLEAR);
    pg->clearing = true;

    GLbitfield bits = 0;
    bool zeta = parameter & 3;
    bool color = parameter & 0xF0;
    if (zeta) {
        float depth = 0;
        int stencil = 0;
        pgraph_get_clear_depth_stencil_value(pg, &depth, &stencil);
        if (parameter & 1) {
            // glClear obeys the write masks, so a mask left closed by an earlier draw would
            // silently suppress the clear. The stencil and colour masks are set for the same
            // reason.
            glDepthMask(GL_TRUE);
            glClearDepth(depth);
            bits |= GL_DEPTH_BUFFER_BIT;
        }
        if (parameter & 2) {
            glStencilMask(0xFF);
            glClearStencil(stencil);
            bits |= GL_STENCIL_BUFFER_BIT;
        }
    }
    if (color) {
        bits |= GL_COLOR_BUFFER_BIT;
        glColorMask(!!(parameter & 0x10), !!(parameter & 0x20), !!(parameter & 0x40), !!(parameter & 0x80));
        float rgba[4];
        pgraph_get_clear_color(pg, rgba);
        glClearColor(rgba[0], rgba[1], rgba[2], rgba[3]);
    }
    pgraph_gl_surface_update(d, true, color, zeta);

    uint32_t cx = pg->regs_[NV_PGRAPH_CLEARRECTX], cy = pg->regs_[NV_PGRAPH_CLEARRECTY];
    int x = (int)bits_of(cx, kPgraphRectMin), xmax = (int)bits_of(cx, kPgraphRectMax);
    int y = (int)bits_of(cy, kPgraphRectMin), ymax = (int)bits_of(cy, kPgraphRectMax);
    // The maximum is inclusive, hence the + 1: 0 to 639 is 640 pixels wide. A maximum below the
    // minimum gives zero or a negative size, which is clamped at the scissor call.
    int w = xmax - x + 1, h = ymax - y + 1;
    x *= (int)aa_w(pg);
    w *= (int)aa_w(pg);
    y *= (int)aa_h(pg);
    h *= (int)aa_h(pg);
    // Compared after the antialiasing factors but before the scale factor, because
    // surface_binding_dim counts samples at unscaled size. In mode 2, a 640x480 rectangle becomes
    // 1280x960 and is full for a 1280x960 surface.
    bool full = x == 0 && y == 0 && w >= pg->surface_binding_dim.width && h >= pg->surface_binding_dim.height;

    int scale = (int)pg->surface_scale_factor;
    glEnable(GL_SCISSOR_TEST);
    // The scissor is what confines glClear to the rectangle. Negative sizes are raised to 0, since
    // glScissor rejects them with an error and would keep the previous box.
    glScissor(x * scale, y * scale, (w > 0 ? w : 0) * scale, (h > 0 ? h : 0) * scale);
    if (pg->regs_[NV_PGRAPH_CONTROL_0] & kPgraphControl0DitherEnable)
        glEnable(GL_DITHER);
    else
        glDisable(GL_DITHER);
    if (r->color_binding || r->zeta_binding) glClear(bits);
    glDisable(GL_SCISSOR_TEST);

    pgraph_gl_set_surface_dirty(pg, color, zeta);
    // The flag is written on every clear, so a partial clear, or one that leaves this buffer out,
    // also resets it to false.
    if (r->color_binding) r->color_binding->cleared = color && full;
    if (r->zeta_binding) r->zeta_binding->cleared = zeta && full;
    // Masks, dither and scissor were changed behind the filter's back. Forgetting every slot makes
    // the next draw issue its full state; without this it could skip calls it needs and draw with
    // the clear's masks.
    r->draw_state.valid = 0;
    pg->clearing = false;
}

// A register field past the end of its map: the title's mistake, drawn with
// the nearest harmless value.
static GLenum map_field(const GLenum* map, unsigned size, uint32_t field, const char* what, GLenum fallback)
{
    if (field < size) return map[field];
    // The counter is shared by all kinds of undefined field, so a flood of bad stencil ops can use
    // up the lines a bad blend equation would have had. The fallback is returned whether or not a
    // line is logged.
    if (nv2a_take_log_slot(g_bad_state_logged, kBadStateLogLimit))
        logf("nv2a: guest %s %u is not defined; drawn as %x", what, field, fallback);
    return fallback;
}

// Translates the registers into OpenGL state, sending each group through the filter. Parameters of
// blending, culling, depth and stencil tests are set only while the feature is on; OpenGL keeps
// them while it is off, so the remembered values stay correct for when it returns.
static void apply_draw_state(PGRAPHState* pg)
{
    PGRAPHGLState* r = pg->gl_renderer_state;
    const uint32_t* regs = pg->regs_;
    uint32_t c0 = regs[NV_PGRAPH_CONTROL_0], c1 = regs[NV_PGRAPH_CONTROL_1], c2 = regs[NV_PGRAPH_CONTROL_2];
    uint32_t blend = regs[NV_PGRAPH_BLEND], raster = regs[NV_PGRAPH_SETUPRASTER];

    bool cr = c0 & kPgraphControl0RedWriteEnable, cg = c0 & kPgraphControl0GreenWriteEnable,
         cb = c0 & kPgraphControl0BlueWriteEnable, ca = c0 & kPgraphControl0AlphaWriteEnable;
    if (draw_state_changed(r, DS_COLOR_MASK, cr, cg, cb, ca)) glColorMask(cr, cg, cb, ca);
    bool dm = c0 & kPgraphControl0ZWriteEnable;
    if (draw_state_changed(r, DS_DEPTH_MASK, dm)) glDepthMask(dm);
    uint32_t sm = bits_of(c1, kPgraphControl1StencilMaskWrite);
    if (draw_state_changed(r, DS_STENCIL_MASK, sm)) glStencilMask(sm);

    bool blend_on = blend & kPgraphBlendEn;
    set_enabled(r, DS_BLEND, GL_BLEND, blend_on);
    if (blend_on) {
        GLenum sf = pgraph_blend_factor_gl_map[bits_of(blend, kPgraphBlendSFactor)];
        GLenum df = pgraph_blend_factor_gl_map[bits_of(blend, kPgraphBlendDFactor)];
        if (draw_state_changed(r, DS_BLEND_FUNC, sf, df)) glBlendFunc(sf, df);
        GLenum eq = map_field(pgraph_blend_equation_gl_map, 7, bits_of(blend, kPgraphBlendEqn), "blend equation",
                              GL_FUNC_ADD);
        if (draw_state_changed(r, DS_BLEND_EQUATION, eq)) glBlendEquation(eq);
        // Packed as alpha, red, green, blue from the top byte down: 0x80FF0000 becomes red 1.0,
        // green 0, blue 0 and alpha 128/255, about 0.5. The filter compares the packed word, so
        // the conversion is skipped when nothing changed.
        uint32_t bc = regs[NV_PGRAPH_BLENDCOLOR];
        if (draw_state_changed(r, DS_BLEND_COLOR, bc))
            glBlendColor(((bc >> 16) & 0xFF) / 255.0f, ((bc >> 8) & 0xFF) / 255.0f, (bc & 0xFF) / 255.0f,
                         ((bc >> 24) & 0xFF) / 255.0f);
    }

    bool cull = raster & kPgraphSetupRasterCullEnable;
    set_enabled(r, DS_CULL, GL_CULL_FACE, cull);
    if (cull) {
        GLenum face = pgraph_cull_face_gl_map[bits_of(raster, kPgraphSetupRasterCullCtrl)];
        if (!face) face = GL_BACK;
        if (draw_state_changed(r, DS_CULL_FACE, face)) glCullFace(face);
    }
    GLenum front = (raster & kPgraphSetupRasterFrontFace) ? GL_CW : GL_CCW;
    if (draw_state_changed(r, DS_FRONT_FACE, front)) glFrontFace(front);

    set_enabled(r, DS_POFFSET_FILL, GL_POLYGON_OFFSET_FILL, false);
    set_enabled(r, DS_POFFSET_LINE, GL_POLYGON_OFFSET_LINE, false);
    set_enabled(r, DS_POFFSET_POINT, GL_POLYGON_OFFSET_POINT, false);

    bool dt = c0 & kPgraphControl0ZEnable;
    set_enabled(r, DS_DEPTH_TEST, GL_DEPTH_TEST, dt);
    if (dt) {
        GLenum f = pgraph_depth_func_gl_map[bits_of(c0, kPgraphControl0ZFunc)];
        if (draw_state_changed(r, DS_DEPTH_FUNC, f)) glDepthFunc(f);
    }
    // Always on, so geometry beyond the near or far plane has its depth clamped instead of being
    // clipped away.
    set_enabled(r, DS_DEPTH_CLAMP, GL_DEPTH_CLAMP, true);
    // OpenGL's default is the last vertex; this makes flat-shaded values come from the first
    // vertex of each primitive.
    if (draw_state_changed(r, DS_PROVOKING_VERTEX, GL_FIRST_VERTEX_CONVENTION))
        glProvokingVertex(GL_FIRST_VERTEX_CONVENTION);

    bool st = c1 & kPgraphControl1StencilTestEnable;
    set_enabled(r, DS_STENCIL_TEST, GL_STENCIL_TEST, st);
    if (st) {
        GLenum f = map_field(pgraph_depth_func_gl_map, 8, bits_of(c1, kPgraphControl1StencilFunc), "stencil function",
                             GL_ALWAYS);
        uint32_t ref = bits_of(c1, kPgraphControl1StencilRef), mask = bits_of(c1, kPgraphControl1StencilMaskRead);
        if (draw_state_changed(r, DS_STENCIL_FUNC, f, ref, mask)) glStencilFunc(f, (GLint)ref, mask);
        GLenum fail = map_field(pgraph_stencil_op_gl_map, 9, bits_of(c2, kPgraphControl2StencilOpFail), "stencil op",
                                GL_KEEP);
        GLenum zfail = map_field(pgraph_stencil_op_gl_map, 9, bits_of(c2, kPgraphControl2StencilOpZFail),
                                 "stencil op", GL_KEEP);
        GLenum zpass = map_field(pgraph_stencil_op_gl_map, 9, bits_of(c2, kPgraphControl2StencilOpZPass),
                                 "stencil op", GL_KEEP);
        if (draw_state_changed(r, DS_STENCIL_OP, fail, zfail, zpass)) glStencilOp(fail, zfail, zpass);
    }
    set_enabled(r, DS_DITHER, GL_DITHER, c0 & kPgraphControl0DitherEnable);
    // Point size is taken from the vertex program's output, not from glPointSize.
    set_enabled(r, DS_PROGRAM_POINT_SIZE, GL_PROGRAM_POINT_SIZE, true);

    bool aa = regs[NV_PGRAPH_ANTIALIASING] & kPgraphAntialiasingEnable;
    bool line_smooth = !aa && (raster & kPgraphSetupRasterLineSmoothEnable);
    set_enabled(r, DS_LINE_SMOOTH, GL_LINE_SMOOTH, line_smooth);
    const float* range = line_smooth ? r->supported_smooth_line_width_range : r->supported_aliased_line_width_range;
    // Lines grow with the render scale, up to the driver's limit: scale 4 with a maximum of 10
    // gives 4, and with a maximum of 1 gives 1. Smooth and aliased lines have separate limits, so
    // line_smooth must be decided first.
    float width = std::min(range[1], (float)pg->surface_scale_factor);
    uint32_t width_bits;
    // The filter stores 32-bit integers, so the float is passed as its raw bits; a plain
    // conversion would drop the fraction and treat 1.2 and 1.4 as equal.
    memcpy(&width_bits, &width, 4);
    if (draw_state_changed(r, DS_LINE_WIDTH, width_bits)) glLineWidth(width);
    set_enabled(r, DS_POLYGON_SMOOTH, GL_POLYGON_SMOOTH, !aa && (raster & kPgraphSetupRasterPolySmoothEnable));
    set_enabled(r, DS_SCISSOR_TEST, GL_SCISSOR_TEST, true);

    unsigned scale = pg->surface_scale_factor;
    // Only the scale is applied, because width and height already include the antialiasing
    // samples. The clip fields below do not, so they are multiplied by aa_w and aa_h too: clip_x
    // 16 in mode 2 at scale 2 becomes 64.
    uint32_t vw = (uint32_t)pg->surface_binding_dim.width * scale, vh = (uint32_t)pg->surface_binding_dim.height * scale;
    if (draw_state_changed(r, DS_VIEWPORT, vw, vh)) glViewport(0, 0, (GLsizei)vw, (GLsizei)vh);

    // The clip rectangle, in surface pixels from the top; OpenGL's origin is
    // the first row of the texture, which holds the surface's first line.
    uint32_t sx = (uint32_t)pg->surface_binding_dim.clip_x * aa_w(pg) * scale;
    uint32_t sy = (uint32_t)pg->surface_binding_dim.clip_y * aa_h(pg) * scale;
    uint32_t sw = (uint32_t)pg->surface_binding_dim.clip_width * aa_w(pg) * scale;
    uint32_t sh = (uint32_t)pg->surface_binding_dim.clip_height * aa_h(pg) * scale;
    if (draw_state_changed(r, DS_SCISSOR, sx, sy, sw, sh)) glScissor((GLint)sx, (GLint)sy, (GLsizei)sw, (GLsizei)sh);
}

// Prepares everything the flush relies on: surfaces, then textures, program and fixed state. Its
// early returns must agree with those of pgraph_gl_draw_end, or a query could be ended that was
// never begun.
void pgraph_gl_draw_begin(NV2AState* d)
{
    ProfScope scope(PS_DRAW_BEGIN);
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    if (null_draw()) return;
    nv2a_profile_inc_counter(NV2A_PROF_BEGIN_ENDS);
    // Runs even for an idle draw, since the check for that comes after it. Zeta is requested when
    // either test is on, and colour always.
    pgraph_gl_surface_update(d, true, true, depth_test(pg) || stencil_test(pg));
    if (draw_is_idle(pg)) return;
    if (!r->color_binding && !r->zeta_binding) return;
    pgraph_gl_bind_textures(d);
    pgraph_gl_bind_shaders(pg);
    apply_draw_state(pg);
    // Each begin/end pair gets its own query, appended to a list that grows by one entry. The
    // query stays active until pgraph_gl_draw_end, so the samples of the flushes in between are
    // counted.
    if (pg->zpass_pixel_count_enable) {
        GLuint q = pgraph_gl_query_alloc();
        GLuint* list = (GLuint*)realloc(r->gl_zpass_pixel_count_queries,
                                        (r->gl_zpass_pixel_count_query_count + 1) * sizeof(GLuint));
        // realloc leaves the old block in place on failure, but there is no way to carry on
        // without the slot, so the process stops.
        if (!list) abort();
        list[r->gl_zpass_pixel_count_query_count++] = q;
        r->gl_zpass_pixel_count_queries = list;
        glBeginQuery(GL_SAMPLES_PASSED, q);
    }
}

void pgraph_gl_draw_end(NV2AState* d)
{
    ProfScope scope(PS_DRAW_END);
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    if (null_draw() || draw_is_idle(pg)) return;
    bool active = r->color_binding || r->zeta_binding;
    // The flush has to come before glEndQuery, otherwise the samples of this final batch would be
    // missing from the count.
    if (active) pgraph_gl_flush_draw(d);
    if (active && pg->zpass_pixel_count_enable) glEndQuery(GL_SAMPLES_PASSED);
    // A running number, not a clock. Only bindings that this draw may write receive it, so
    // comparing two stamps tells which surface was drawn to later.
    pg->draw_time++;
    if (r->color_binding && color_writes(pg)) r->color_binding->draw_time = pg->draw_time;
    if (r->zeta_binding && zeta_writes(pg)) r->zeta_binding->draw_time = pg->draw_time;
    pgraph_gl_set_surface_dirty(pg, color_writes(pg), depth_test(pg) || stencil_test(pg));
}

// Picks one draw in kGpuTimingSlots for timing and hands back its slot, or -1 when this draw is
// not timed. On a sampled draw it first collects finished results from earlier ones, without
// waiting for the GPU.
static void gpu_timing_before(PGRAPHGLState* r, int* slot)
{
    auto& t = r->gpu_timing;
    *slot = -1;
    if (!t.enabled) return;
    if (t.draw_count++ % kGpuTimingSlots) return;
    for (auto& s : t.slots) {
        if (!s.pending) continue;
        GLint available = 0;
        // Only the end timestamp is polled: it was issued after the start one, so once it is ready
        // the start can be read too. Slots not yet ready are left for a later pass.
        glGetQueryObjectiv(s.query[1], GL_QUERY_RESULT_AVAILABLE, &available);
        if (!available) continue;
        GLuint64 a = 0, b = 0;
        glGetQueryObjectui64v(s.query[0], GL_QUERY_RESULT, &a);
        glGetQueryObjectui64v(s.query[1], GL_QUERY_RESULT, &b);
        t.elapsed_ns += b - a;
        t.samples++;
        s.pending = false;
    }
    int64_t now_us = now_ns() / 1000;
    // Requiring at least one sample keeps the average from dividing by zero. Both times are in
    // microseconds, so the report comes at most every two seconds.
    if (t.samples && now_us - t.report_us >= 2000000) {
        logf("gpu draw sample: %.3f us/draw (%u draws, 1/64 sampling)", t.elapsed_ns / (double)t.samples / 1000.0,
             t.samples);
        t.samples = 0;
        t.elapsed_ns = 0;
        t.report_us = now_us;
    }
    int i = (int)(t.cursor++ % kGpuTimingSlots);
    // The slot's queries still hold an unread result, so this draw goes untimed instead of
    // overwriting them. The cursor has already moved on, so the next sampled draw tries another
    // slot.
    if (t.slots[i].pending) return;
    glQueryCounter(t.slots[i].query[0], GL_TIMESTAMP);
    *slot = i;
}

static void gpu_timing_after(PGRAPHGLState* r, int slot)
{
    if (slot < 0) return;
    glQueryCounter(r->gpu_timing.slots[slot].query[1], GL_TIMESTAMP);
    // Set only after both timestamps are issued; from here the slot belongs to the collecting loop
    // until its result is read.
    r->gpu_timing.slots[slot].pending = true;
}

// The constants are stored as raw 32-bit words; memcpy reinterprets the bits as a float without
// breaking aliasing rules.
static float constant(const PGRAPHState* pg, int row, int col)
{
    float f;
    memcpy(&f, &pg->vsh_constants[row][col], 4);
    return f;
}

// A screen-space inline-array draw that spans the whole surface width (a
// full-screen quad of the user interface) is drawn unsquashed.
static void ui_unsquash_full_width(NV2AState* d, ShaderBinding* binding, unsigned count, unsigned stride)
{
    PGRAPHState* pg = &d->pgraph;
    const VertexAttribute* a = &pg->vertex_attributes[0];
    // Leaves the draw alone when there is no squash to undo, when the program has no such uniform,
    // or when the position is not at least two floats and so cannot be read below.
    if (pg->ui_squash_value == 1.0f || binding->uniform_locs.vsh[VshUniform_uiSquash] == -1 || a->count < 2 ||
        a->format != NV097_VERTEX_FORMAT_F)
        return;
    float lo = 1e30f, hi = -1e30f;
    for (unsigned i = 0; i < count; i++) {
        const float* v = (const float*)((const uint8_t*)pg->inline_array + (size_t)i * stride + a->inline_array_offset);
        // Missing components take the usual defaults, z = 0 and w = 1, so a two-component position
        // still transforms correctly.
        float p[4] = {v[0], v[1], a->count >= 3 ? v[2] : 0.0f, a->count >= 4 ? v[3] : 1.0f};
        float w = 0, x = 0;
        // Constant rows 0 and 3 act as the x and w rows of a matrix, each a dot product with the
        // position. An outcome for w other than exactly 1 means a perspective transform, so the
        // draw is not screen-space and the function gives up.
        for (int k = 0; k < 4; k++) {
            w += p[k] * constant(pg, 3, k);
            x += p[k] * constant(pg, 0, k);
        }
        if (w != 1.0f) return;
        x += constant(pg, 59, 0);
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    // Divided by the horizontal samples to get back to pixels: 1280 samples in mode 1 or 2 make
    // 640, so the vertices must reach from x <= 1 to x >= 639. The one-pixel slack admits quads
    // with half-pixel offsets.
    float width = (float)pg->surface_binding_dim.width / (float)aa_w(pg);
    if (lo <= 1.0f && hi >= width - 1.0f) pgraph_gl_override_ui_squash(binding, 1.0f);
}

// Sends the collected vertices to OpenGL along one of four paths, chosen by the first non-zero
// length in the order arrays, inline elements, inline buffer, inline array. If all are zero
// nothing is drawn. pgraph_gl_draw_begin must have bound the program and state beforehand.
void pgraph_gl_flush_draw(NV2AState* d)
{
    ProfScope scope(PS_FLUSH_DRAW);
    PGRAPHState* pg = &d->pgraph;
    PGRAPHGLState* r = pg->gl_renderer_state;
    if (!r->color_binding && !r->zeta_binding) return;
    ShaderBinding* binding = r->shaders.shader_binding;
    if (!binding) fatal("nv2a: a draw without a program");
    int slot;
    gpu_timing_before(r, &slot);
    int64_t start = dwp_begin();
    GLenum mode = binding->gl_primitive_mode;

    if (pg->draw_arrays_length) {
        nv2a_profile_inc_counter(NV2A_PROF_DRAW_ARRAYS);
        // draw_arrays_max_count is used as one past the last vertex: a minimum start of 100 and a
        // maximum of 164 bind vertices 100 to 163. One binding covers all the ranges, so it is
        // done once before the loop.
        pgraph_gl_bind_vertex_attributes(d, pg->draw_arrays_min_start, pg->draw_arrays_max_count - 1, false, 0,
                                         pg->draw_arrays_max_count - 1);
        if (multi_draw()) {
            glMultiDrawArrays(mode, pg->draw_arrays_start, pg->draw_arrays_count, (GLsizei)pg->draw_arrays_length);
        } else {
            for (uint32_t i = 0; i < pg->draw_arrays_length; i++)
                glDrawArrays(mode, pg->draw_arrays_start[i], pg->draw_arrays_count[i]);
        }
    } else if (pg->inline_elements_length) {
        nv2a_profile_inc_counter(NV2A_PROF_INLINE_ELEMENTS);
        uint32_t n = pg->inline_elements_length;
        // Starting lo at the top and hi at 0 lets the first index replace both. Indices 7, 3, 9
        // give the range 3 to 9, which limits the vertex data that has to be bound; the last
        // index, 9, is passed along as well.
        uint32_t lo = 0xFFFFFFFF, hi = 0;
        for (uint32_t i = 0; i < n; i++) {
            lo = std::min(lo, pg->inline_elements[i]);
            hi = std::max(hi, pg->inline_elements[i]);
        }
        pgraph_gl_bind_vertex_attributes(d, lo, hi, false, 0, pg->inline_elements[n - 1]);
        pgraph_gl_bind_element_buffer(pgraph_gl_element_buffer_for(r, pg->inline_elements, n));
        // The null pointer is an offset of 0 into the element buffer bound just above, not a
        // client-side array.
        glDrawElements(mode, (GLsizei)n, GL_UNSIGNED_INT, nullptr);
    } else if (pg->inline_buffer_length) {
        nv2a_profile_inc_counter(NV2A_PROF_INLINE_BUFFERS);
        // This path supplies attributes as four plain floats, so no attribute may stay marked as
        // compressed. The shaders are bound again because the mask has changed since
        // pgraph_gl_draw_begin bound them.
        if (pg->compressed_attrs) {
            pg->compressed_attrs = 0;
            pgraph_gl_bind_shaders(pg);
        }
        for (int i = 0; i < NV2A_VERTEXSHADER_ATTRIBUTES; i++) {
            VertexAttribute* a = &pg->vertex_attributes[i];
            if (a->inline_buffer_populated) {
                pgraph_gl_bind_array_buffer(r->gl_inline_buffer[i]);
                // Four floats make 16 bytes per vertex, so 3 vertices upload 48 bytes. Every
                // attribute has its own buffer, tightly packed.
                glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr)pg->inline_buffer_length * 16, a->inline_buffer,
                             GL_STREAM_DRAW);
                pgraph_gl_attribute_pointer(r, (unsigned)i, r->gl_inline_buffer[i], 4, GL_FLOAT, GL_FALSE, 0, 0,
                                            false);
                pgraph_gl_attribute_enable(r, (unsigned)i, true);
                a->inline_buffer_populated = false;
                // The last vertex's value becomes the attribute's current value, used by later
                // draws that do not supply it. With 3 vertices this copies floats 8 to 11.
                memcpy(a->inline_value, a->inline_buffer + (pg->inline_buffer_length - 1) * 4, 16);
            } else {
                // No per-vertex data was given, so the array is switched off and one constant
                // value serves all vertices.
                pgraph_gl_attribute_enable(r, (unsigned)i, false);
                pgraph_gl_attribute_value(r, (unsigned)i, a->inline_value);
            }
        }
        glDrawArrays(mode, 0, (GLsizei)pg->inline_buffer_length);
    } else if (pg->inline_array_length) {
        nv2a_profile_inc_counter(NV2A_PROF_INLINE_ARRAYS);
        unsigned stride = 0;
        unsigned count = pgraph_gl_bind_inline_array(d, &stride);
        // Must run after the vertices are bound and before the draw, since it changes a uniform of
        // the program in use. The count check matters: with no vertices there is nothing to
        // measure.
        if (count) ui_unsquash_full_width(d, binding, count, stride);
        glDrawArrays(mode, 0, (GLsizei)count);
    }
    gpu_timing_after(r, slot);
    dwp_end(start, pg->zpass_pixel_count_enable);
}

void pgraph_gl_init_draw_timing(PGRAPHGLState* r)
{
    auto& t = r->gpu_timing;
    t.enabled = env_present("XB_GPU_TIMING");
    // Query objects are created only when timing is on; pgraph_gl_finalize_draw_timing tests the
    // same flag, so it deletes only what was made here.
    if (!t.enabled) return;
    for (auto& s : t.slots) glGenQueries(2, s.query);
    // Starting the report clock now holds the first report back until two seconds of samples can
    // have built up.
    t.report_us = now_ns() / 1000;
}

void pgraph_gl_finalize_draw_timing(PGRAPHGLState* r)
{
    // Accepts a null state, so it can be called when the renderer was never set up. The query
    // names must be deleted while the OpenGL context is still current.
    if (!r || !r->gpu_timing.enabled) return;
    for (auto& s : r->gpu_timing.slots) glDeleteQueries(2, s.query);
}
