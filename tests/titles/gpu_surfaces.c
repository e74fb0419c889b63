/* Surfaces between the GPU and guest RAM: image blits (a plain copy and a
 * blend onto a surface the GPU has drawn, a copy cut at the end of a tile
 * region), a surface used linear, then swizzled, then linear again, and an
 * occlusion report of a rectangle of known size. Title code reads every
 * result from its own memory. Run at --scale 1 and --scale 3.
 * expect-exit: 0
 * expect-log: DbgPrint: surfaces: [0-9]+ checks passed$
 * expect-nolog: FAIL
 * expect-nolog: nv2a: guest
 */
#define GPU_TITLE "surfaces"
#include "gpu_render.h"

#define W 64
#define H 32
#define PITCH (W * 4)
#define SRC_W 16
#define SRC_H 8
#define SRC_PITCH (SRC_W * 4)

static volatile u32* color;
static u32 color_phys;
static volatile u32* src;
static u32 src_phys;

static u32 px(u32 x, u32 y) { return color[y * (PITCH / 4) + x]; }
static u32 src_px(u32 x, u32 y) { return 0xFF000000u | (x * 16) << 16 | (y * 32) << 8 | 0x40; }

static int rect_is(u32 x0, u32 y0, u32 x1, u32 y1, u32 value)
{
    for (u32 y = y0; y <= y1; y++)
        for (u32 x = x0; x <= x1; x++)
            if (px(x, y) != value) return 0;
    return 1;
}

static void blit_setup(void)
{
    emit_n(2, 0, 1, (u32[]){SURF2D_HANDLE});
    emit_n(2, 0x184, 2, (u32[]){RAM_HANDLE, RAM_HANDLE});
    emit_n(2, 0x300, 1, (u32[]){0xA}); /* A8R8G8B8 */
    emit_n(2, 0x304, 3, (u32[]){(PITCH << 16) | SRC_PITCH, src_phys, color_phys});
    emit_n(3, 0, 1, (u32[]){BLIT_HANDLE});
    emit_n(3, 0x19C, 1, (u32[]){SURF2D_HANDLE});
    emit_n(4, 0, 1, (u32[]){BETA_HANDLE});
}

static void blit(u32 op, u32 x, u32 y, u32 w, u32 h)
{
    emit_n(3, 0x2FC, 1, &op);
    emit_n(3, 0x300, 3, (u32[]){0, (y << 16) | x, (h << 16) | w});
}

static u32 blend(u32 s, u32 d, u32 b)
{
    u32 out = d & 0xFF000000u;
    for (int sh = 0; sh < 24; sh += 8) {
        u32 sc = (s >> sh) & 0xFF, dc = (d >> sh) & 0xFF;
        out |= ((sc * b + dc * (0x7F80 - b)) / 0x7F80 & 0xFF) << sh;
    }
    return out;
}

static void blits(void)
{
    surfaces(color_phys, 0, W, H, PITCH, 0, COLOR_A8R8G8B8, 0, TYPE_LINEAR, 0);
    clear(0xF0, 0xFF101010, 0, 0, 0, W - 1, H - 1);
    blit(3, 8, 4, SRC_W, SRC_H);
    check(finish(), 10);
    /* The copy lands on the cleared surface, which is kept around it. */
    int ok = 1;
    for (u32 y = 0; y < SRC_H; y++)
        for (u32 x = 0; x < SRC_W; x++) ok &= px(8 + x, 4 + y) == src_px(x, y);
    check(ok, 11);
    check(px(7, 4) == 0xFF101010 && px(24, 11) == 0xFF101010 && px(8, 12) == 0xFF101010, 12);

    /* A blend at beta 0.5 over a part drawn by the GPU again. */
    clear(0xF0, 0xFF204060, 0, 32, 0, W - 1, H - 1);
    emit_n(4, 0x300, 1, (u32[]){0x40000000u});
    blit(2, 40, 4, SRC_W, SRC_H);
    check(finish(), 13);
    ok = 1;
    for (u32 y = 0; y < SRC_H; y++)
        for (u32 x = 0; x < SRC_W; x++) ok &= px(40 + x, 4 + y) == blend(src_px(x, y), 0xFF204060, 0x4000);
    check(ok, 14);
    check(px(39, 4) == 0xFF204060 && px(8, 4) == src_px(0, 0), 15);

    /* A draw after the blits: the surface came back from guest RAM first. */
    struct Vertex v[4] = {{0, 20, 0, 1, 0xFFFFFFFF}, {8, 20, 0, 1, 0xFFFFFFFF},
                          {0, 28, 0, 1, 0xFFFFFFFF}, {8, 28, 0, 1, 0xFFFFFFFF}};
    draw_inline(PRIM_TRIANGLE_STRIP, v, 4);
    check(finish(), 16);
    check(rect_is(0, 20, 7, 27, 0xFFFFFFFF) && px(8, 4) == src_px(0, 0) && px(40, 4) == blend(src_px(0, 0), 0xFF204060, 0x4000),
          17);

    /* A tile region that ends inside the third row of a copy: two whole rows,
       then the bytes up to the end of the region, capped at the row. */
    clear(0xF0, 0xFF000000, 0, 0, 0, W - 1, H - 1);
    check(finish(), 18);
    u32 start = color_phys + 2 * PITCH + 16 * 4; /* the copy at (16, 2) */
    REG(0x100244) = start + 2 * PITCH + 8 * 4 - 1;
    REG(0x100240) = 1;
    blit(3, 16, 2, SRC_W, SRC_H);
    check(finish(), 19);
    REG(0x100240) = 0;
    ok = 1;
    for (u32 x = 0; x < SRC_W; x++) ok &= px(16 + x, 2) == src_px(x, 0) && px(16 + x, 3) == src_px(x, 1);
    for (u32 x = 0; x < SRC_W; x++) ok &= px(16 + x, 4) == (x < 8 ? src_px(x, 2) : 0xFF000000u);
    for (u32 x = 0; x < SRC_W; x++) ok &= px(16 + x, 5) == 0xFF000000u;
    check(ok, 20);
}

/* Swizzled offsets of a square: x and y bits interleaved, x first. */
static u32 swizzled(u32 x, u32 y)
{
    u32 o = 0;
    for (u32 b = 0; b < 5; b++) o |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return o;
}

static void layouts(void)
{
    /* Linear 32x32, left half red, right half green. */
    surfaces(color_phys, 0, 32, 32, 128, 0, COLOR_A8R8G8B8, 0, TYPE_LINEAR, 0);
    clear(0xF0, 0xFFFF0000, 0, 0, 0, 15, 31);
    clear(0xF0, 0xFF00FF00, 0, 16, 0, 31, 31);
    check(finish(), 30);
    check(color[0] == 0xFFFF0000 && color[15] == 0xFFFF0000 && color[16] == 0xFF00FF00 && color[31 * 32 + 31] == 0xFF00FF00,
          31);
    /* The same memory swizzled: top half blue, bottom half white. */
    surfaces(color_phys, 0, 32, 32, 128, 0, COLOR_A8R8G8B8, 0, TYPE_SWIZZLE, 0);
    clear(0xF0, 0xFF0000FF, 0, 0, 0, 31, 31);
    struct Vertex v[4] = {{0, 16, 0, 1, 0xFFFFFFFF}, {32, 16, 0, 1, 0xFFFFFFFF},
                          {0, 32, 0, 1, 0xFFFFFFFF}, {32, 32, 0, 1, 0xFFFFFFFF}};
    draw_inline(PRIM_TRIANGLE_STRIP, v, 4);
    check(finish(), 32);
    int ok = 1;
    for (u32 y = 0; y < 32; y++)
        for (u32 x = 0; x < 32; x++) ok &= color[swizzled(x, y)] == (y < 16 ? 0xFF0000FFu : 0xFFFFFFFFu);
    check(ok, 33);
    /* Linear again: a clear of the top rows only, over what the swizzled
       drawing left in memory. */
    surfaces(color_phys, 0, 32, 32, 128, 0, COLOR_A8R8G8B8, 0, TYPE_LINEAR, 0);
    clear(0xF0, 0xFF808080, 0, 0, 0, 31, 3);
    check(finish(), 34);
    ok = 1;
    for (u32 i = 0; i < 4 * 32; i++) ok &= color[i] == 0xFF808080u;
    /* Below, the swizzled layout's bytes as they were. */
    for (u32 y = 4; y < 32; y++)
        for (u32 x = 0; x < 32; x++) {
            u32 o = y * 32 + x, sx = 0, sy = 0;
            for (u32 b = 0; b < 5; b++) sx |= ((o >> (2 * b)) & 1) << b, sy |= ((o >> (2 * b + 1)) & 1) << b;
            ok &= color[o] == (sy < 16 ? 0xFF0000FFu : 0xFFFFFFFFu);
        }
    check(ok, 35);
}

static int report_is(u32 count)
{
    u64 t0 = KeQueryPerformanceCounter();
    volatile u32* r = page + REPORT_OFFSET / 4;
    while (!timed_out(t0))
        if (r[0] == 0x44556677u && r[2] == count) return 1;
    DbgPrint("surfaces: report %08x %08x %u %u, want %u\n", r[0], r[1], r[2], r[3], count);
    return 0;
}

static void occlusion(void)
{
    surfaces(color_phys, 0, W, H, PITCH, 0, COLOR_A8R8G8B8, 0, TYPE_LINEAR, 0);
    clear(0xF0, 0xFF000000, 0, 0, 0, W - 1, H - 1);
    emit(0x17C8, 1);  /* clear the count */
    emit(0x17CC, 1);  /* count z-passing samples */
    struct Vertex v[4] = {{4, 4, 0, 1, 0xFFFFFFFF}, {20, 4, 0, 1, 0xFFFFFFFF},
                          {4, 12, 0, 1, 0xFFFFFFFF}, {20, 12, 0, 1, 0xFFFFFFFF}};
    draw_inline(PRIM_TRIANGLE_STRIP, v, 4);
    emit(0x17D0, (1u << 24) | REPORT_OFFSET);
    check(finish(), 40);
    check(report_is(16 * 8), 41);
    /* A smaller one after a new clear of the count. */
    emit(0x17C8, 1);
    struct Vertex q[4] = {{30, 4, 0, 1, 0xFFFFFFFF}, {38, 4, 0, 1, 0xFFFFFFFF},
                          {30, 12, 0, 1, 0xFFFFFFFF}, {38, 12, 0, 1, 0xFFFFFFFF}};
    draw_inline(PRIM_TRIANGLE_STRIP, q, 4);
    emit(0x17D0, (1u << 24) | REPORT_OFFSET);
    check(finish(), 42);
    check(report_is(8 * 8), 43);
    emit(0x17CC, 0);
}

void title_main(void)
{
    render_setup();
    u32 c = alloc(PITCH * H), s = alloc(SRC_PITCH * SRC_H);
    check(c && s, 2);
    color = (volatile u32*)c;
    color_phys = phys(c);
    src = (volatile u32*)s;
    src_phys = phys(s);
    for (u32 y = 0; y < SRC_H; y++)
        for (u32 x = 0; x < SRC_W; x++) src[y * SRC_W + x] = src_px(x, y);
    load_pass_through_program();
    plain_state();
    vertex_formats();
    blit_setup();
    blits();
    layouts();
    occlusion();
    if (failed == 0) DbgPrint("surfaces: %u checks passed\n", checks);
}
