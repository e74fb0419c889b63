/* Renders into surfaces of its own guest memory and reads back what the GPU
 * drew: clears (full and partial, both anti-aliasing modes), a flat and an
 * interpolated triangle through a vertex program, a fixed-function triangle,
 * indexed and array draws from vertices in guest RAM, inline vertices of
 * mixed component sizes, and a depth-tested
 * overlap, each checked by title code reading the surface memory, which
 * brings the drawing back into guest RAM. Run at --scale 1 and --scale 3.
 * expect-exit: 0
 * expect-log: DbgPrint: draw: [0-9]+ checks passed$
 * expect-nolog: FAIL
 * expect-nolog: nv2a: guest
 */
#define GPU_TITLE "draw"
#include "gpu_render.h"

#define W 64
#define H 32
#define PITCH (W * 4)

static volatile u32* color;
static u32 color_phys;

static u32 px(u32 x, u32 y) { return color[y * (PITCH / 4) + x]; }

/* Every pixel of the rectangle holds the value. */
static int rect_is(u32 x0, u32 y0, u32 x1, u32 y1, u32 value)
{
    for (u32 y = y0; y <= y1; y++)
        for (u32 x = x0; x <= x1; x++)
            if (px(x, y) != value) return 0;
    return 1;
}

static int near(u32 a, u32 b, u32 tol)
{
    for (int s = 0; s < 32; s += 8) {
        int d = (int)((a >> s) & 0xFF) - (int)((b >> s) & 0xFF);
        if (d < -(int)tol || d > (int)tol) return 0;
    }
    return 1;
}

static void clears(void)
{
    surfaces(color_phys, 0, W, H, PITCH, 0, COLOR_A8R8G8B8, 0, TYPE_LINEAR, 0);
    clear(0xF0, 0xFF112233, 0, 0, 0, W - 1, H - 1);
    clear(0xF0, 0xFF445566, 0, 8, 4, 15, 11);
    check(finish(), 20);
    check(rect_is(0, 0, W - 1, 3, 0xFF112233) && rect_is(0, 12, W - 1, H - 1, 0xFF112233), 21);
    check(rect_is(8, 4, 15, 11, 0xFF445566) && px(7, 4) == 0xFF112233 && px(16, 11) == 0xFF112233, 22);
    /* Only the red and green channels. */
    clear(0x30, 0x00AABBCC, 0, 0, 0, W - 1, H - 1);
    check(finish(), 23);
    check(px(0, 0) == 0xFFAABB33, 24);

    /* Anti-aliasing mode 1 doubles the width: the rectangle covers twice the
       pixels across. */
    surfaces(color_phys, 0, W / 2, H, PITCH, 0, COLOR_A8R8G8B8, 0, TYPE_LINEAR, 1);
    clear(0xF0, 0xFF000000, 0, 0, 0, W / 2 - 1, H - 1);
    clear(0xF0, 0xFF0000FF, 0, 4, 2, 7, 5);
    check(finish(), 25);
    check(rect_is(8, 2, 15, 5, 0xFF0000FF) && px(7, 2) == 0xFF000000 && px(16, 5) == 0xFF000000, 26);
    /* Mode 2 doubles both. */
    surfaces(color_phys, 0, W / 2, H / 2, PITCH, 0, COLOR_A8R8G8B8, 0, TYPE_LINEAR, 2);
    clear(0xF0, 0xFF000000, 0, 0, 0, W / 2 - 1, H / 2 - 1);
    clear(0xF0, 0xFF00FF00, 0, 4, 2, 7, 5);
    check(finish(), 27);
    check(rect_is(8, 4, 15, 11, 0xFF00FF00) && px(8, 3) == 0xFF000000 && px(15, 12) == 0xFF000000, 28);
}

static void triangles(void)
{
    surfaces(color_phys, 0, W, H, PITCH, 0, COLOR_A8R8G8B8, 0, TYPE_LINEAR, 0);
    clear(0xF0, 0xFF000000, 0, 0, 0, W - 1, H - 1);
    /* A flat triangle over the left half, corners on pixel edges. */
    struct Vertex flat[3] = {
        {0, 0, 0, 1, 0xFF20C040}, {32, 0, 0, 1, 0xFF20C040}, {0, 32, 0, 1, 0xFF20C040},
    };
    draw_inline(PRIM_TRIANGLES, flat, 3);
    check(finish(), 30);
    check(px(1, 1) == 0xFF20C040 && px(20, 5) == 0xFF20C040 && px(5, 20) == 0xFF20C040, 31);
    check(px(30, 30) == 0xFF000000 && px(40, 5) == 0xFF000000, 32);

    /* An interpolated one over the right half: red, green and blue corners. */
    struct Vertex smooth[3] = {
        {32, 0, 0, 1, 0xFFFF0000}, {64, 0, 0, 1, 0xFF00FF00}, {32, 32, 0, 1, 0xFF0000FF},
    };
    draw_inline(PRIM_TRIANGLES, smooth, 3);
    check(finish(), 33);
    /* At pixel centre (x + 0.5, y + 0.5) the weights of the three corners. */
    u32 x = 40, y = 8;
    float gx = (x + 0.5f - 32) / 32, gy = (y + 0.5f) / 32;
    u32 r = (u32)((1 - gx - gy) * 255 + 0.5f), g = (u32)(gx * 255 + 0.5f), b = (u32)(gy * 255 + 0.5f);
    check(near(px(x, y), 0xFF000000u | (r << 16) | (g << 8) | b, 2), 34);
    check(px(1, 1) == 0xFF20C040, 35); /* the first triangle is still there */
}

/* The same flat triangle through the fixed-function pipeline, with a
   composite matrix that maps object coordinates to the screen. */
static void fixed_function_triangle(void)
{
    clear(0xF0, 0xFF000000, 0, 0, 0, W - 1, H - 1);
    emit(0x1E94, 0); /* fixed function */
    emit(0x0314, 0); /* no lighting */
    u32 m[16] = {fbits(1), 0, 0, 0, 0, fbits(1), 0, 0, 0, 0, fbits(1), 0, 0, 0, 0, fbits(1)};
    emit_n(0, 0x0680, 16, m);
    emit_n(0, 0x0A20, 4, (u32[]){0, 0, 0, 0});
    struct Vertex v[3] = {{32, 0, 0, 1, 0xFF8040C0}, {64, 0, 0, 1, 0xFF8040C0}, {64, 32, 0, 1, 0xFF8040C0}};
    draw_inline(PRIM_TRIANGLES, v, 3);
    check(finish(), 40);
    check(px(62, 2) == 0xFF8040C0 && px(60, 20) == 0xFF8040C0 && px(40, 20) == 0xFF000000, 41);
    load_pass_through_program();
}

/* Vertices in guest RAM: an array draw, and the same quad by 16- and 32-bit
   indices. */
static void guest_vertices(void)
{
    u32 vb = alloc(0x1000);
    check(vb != 0, 50);
    volatile struct Vertex* v = (volatile struct Vertex*)vb;
    /* A 16x8 rectangle at (4, 4) as a strip, then the same corners for indices. */
    const struct Vertex quad[4] = {
        {4, 4, 0, 1, 0xFFFF8000}, {20, 4, 0, 1, 0xFFFF8000}, {4, 12, 0, 1, 0xFFFF8000}, {20, 12, 0, 1, 0xFFFF8000},
    };
    for (int i = 0; i < 4; i++) v[i] = quad[i];
    for (int i = 0; i < 4; i++) {
        v[4 + i] = quad[i];
        v[4 + i].x += 24;
        v[4 + i].color = 0xFF0080FF;
    }
    for (int i = 0; i < 4; i++) {
        v[8 + i] = quad[i];
        v[8 + i].y += 12;
        v[8 + i].color = 0xFF80FF00;
    }
    clear(0xF0, 0xFF000000, 0, 0, 0, W - 1, H - 1);
    emit(0x1720, phys(vb));      /* position */
    emit(0x1720 + 12, phys(vb) + 16); /* diffuse */
    emit(0x17FC, PRIM_TRIANGLE_STRIP);
    emit(0x1810, (3u << 24) | 0); /* four vertices from 0 */
    emit(0x17FC, PRIM_END);
    /* Two triangles of the second quad by 16-bit indices, of the third by 32-bit ones. */
    emit(0x17FC, PRIM_TRIANGLES);
    emit_same(0x1800, 3, (u32[]){(5u << 16) | 4, (5u << 16) | 6, (6u << 16) | 7});
    emit(0x17FC, PRIM_END);
    emit(0x17FC, PRIM_TRIANGLES);
    emit_same(0x1808, 6, (u32[]){8, 9, 10, 9, 10, 11});
    emit(0x17FC, PRIM_END);
    check(finish(), 51);
    check(rect_is(4, 4, 19, 11, 0xFFFF8000) && px(3, 4) == 0xFF000000 && px(20, 11) == 0xFF000000, 52);
    check(rect_is(28, 4, 43, 11, 0xFF0080FF) && px(44, 4) == 0xFF000000, 53);
    check(rect_is(4, 16, 19, 23, 0xFF80FF00) && px(4, 24) == 0xFF000000, 54);
    vertex_formats(); /* back to inline vertices */
}

/* Inline vertices of three floats and four bytes: the colour at offset 12,
   16 bytes a vertex. */
static void packed_inline(void)
{
    clear(0xF0, 0xFF000000, 0, 0, 0, W - 1, H - 1);
    emit(0x1760, 2 | (3 << 4));      /* position: three floats */
    emit(0x1760 + 12, 0 | (4 << 4)); /* diffuse: four D3D bytes */
    const float p[4][2] = {{40, 16}, {56, 16}, {40, 24}, {56, 24}};
    u32 words[16];
    for (int i = 0; i < 4; i++) {
        words[i * 4 + 0] = fbits(p[i][0]);
        words[i * 4 + 1] = fbits(p[i][1]);
        words[i * 4 + 2] = 0;
        words[i * 4 + 3] = 0xFF40C0E0;
    }
    emit(0x17FC, PRIM_TRIANGLE_STRIP);
    emit_same(0x1818, 16, words);
    emit(0x17FC, PRIM_END);
    check(finish(), 70);
    check(rect_is(40, 16, 55, 23, 0xFF40C0E0) && px(39, 16) == 0xFF000000 && px(56, 23) == 0xFF000000, 71);
    vertex_formats();
}

/* Two overlapping rectangles with the depth test: the nearer one wins
   whichever comes first. */
static void depth_overlap(u32 zeta_phys)
{
    surfaces(color_phys, zeta_phys, W, H, PITCH, PITCH, COLOR_A8R8G8B8, ZETA_Z24S8, TYPE_LINEAR, 0);
    clear(0xF3, 0xFF000000, 0xFFFFFF00, 0, 0, W - 1, H - 1);
    emit(0x030C, 1);     /* depth test */
    emit(0x0354, 0x201); /* less */
    struct Vertex near_quad[4] = {
        {8, 8, 2000000, 1, 0xFF0000FF}, {24, 8, 2000000, 1, 0xFF0000FF},
        {8, 24, 2000000, 1, 0xFF0000FF}, {24, 24, 2000000, 1, 0xFF0000FF},
    };
    struct Vertex far_quad[4] = {
        {16, 16, 9000000, 1, 0xFFFF0000}, {40, 16, 9000000, 1, 0xFFFF0000},
        {16, 28, 9000000, 1, 0xFFFF0000}, {40, 28, 9000000, 1, 0xFFFF0000},
    };
    draw_inline(PRIM_TRIANGLE_STRIP, near_quad, 4);
    draw_inline(PRIM_TRIANGLE_STRIP, far_quad, 4);
    emit(0x030C, 0);
    check(finish(), 60);
    check(px(20, 20) == 0xFF0000FF && px(30, 20) == 0xFFFF0000 && px(10, 10) == 0xFF0000FF, 61);
    check(px(30, 10) == 0xFF000000, 62);
    surfaces(color_phys, 0, W, H, PITCH, 0, COLOR_A8R8G8B8, 0, TYPE_LINEAR, 0);
}

void title_main(void)
{
    render_setup();
    u32 c = alloc(PITCH * H);
    check(c != 0, 2);
    color = (volatile u32*)c;
    color_phys = phys(c);
    load_pass_through_program();
    plain_state();
    vertex_formats();
    clears();
    triangles();
    fixed_function_triangle();
    guest_vertices();
    packed_inline();
    u32 z = alloc(PITCH * H);
    check(z != 0, 3);
    depth_overlap(phys(z));
    if (failed == 0) DbgPrint("draw: %u checks passed\n", checks);
}
