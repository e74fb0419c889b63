/* The bundled demo title that tools/run.sh runs: for about four seconds it
 * renders frames into two 640x480 buffers in turn and shows each one: a clear
 * to a slowly changing colour, a depth-tested pair of triangles through the
 * fixed-function pipeline that turn about the centre, a strip through a
 * vertex program that slides across, a blitted badge, then a flip. Then it
 * leaves as a title does, through the kernel.
 * expect-exit: 0
 * expect-log: DbgPrint: demo: [0-9]+ frames$
 * expect-log: HalReturnToFirmware\(0\) - game exited
 * expect-nolog: FAIL
 * expect-nolog: nv2a: guest
 */
#define GPU_TITLE "demo"
#include "gpu_render.h"

KIMPORT(KeDelayExecutionThread);
KIMPORT(HalReturnToFirmware);

#define W 640
#define H 480
#define PITCH (W * 4)
#define FRAMES 240
#define BADGE 64

static u32 buffers[2], zeta, badge;

/* sin and cos of a turn fraction, by a short series: enough for a demo. */
static float sin_turn(float t)
{
    float x = (t - (float)(int)t) * 6.2831853f;
    if (x > 3.14159265f) x -= 6.2831853f;
    float x2 = x * x;
    return x * (1 - x2 / 6 * (1 - x2 / 20 * (1 - x2 / 42 * (1 - x2 / 72))));
}
static float cos_turn(float t) { return sin_turn(t + 0.25f); }

static void badge_setup(void)
{
    badge = alloc(BADGE * BADGE * 4);
    volatile u32* p = (volatile u32*)badge;
    for (u32 y = 0; y < BADGE; y++)
        for (u32 x = 0; x < BADGE; x++) {
            u32 ring = ((x - 32) * (x - 32) + (y - 32) * (y - 32)) / 64;
            p[y * BADGE + x] = (ring & 1) ? 0xFFFFD040u : 0xFF302080u;
        }
    emit_n(2, 0, 1, (u32[]){SURF2D_HANDLE});
    emit_n(2, 0x184, 2, (u32[]){RAM_HANDLE, RAM_HANDLE}); /* source and destination DMA */
    emit_n(2, 0x300, 1, (u32[]){0xA});                     /* A8R8G8B8 */
    emit_n(3, 0, 1, (u32[]){BLIT_HANDLE});
    emit_n(3, 0x19C, 1, (u32[]){SURF2D_HANDLE});
    emit_n(3, 0x2FC, 1, (u32[]){3}); /* SRCCOPY */
}

static void blit_badge(u32 dest, u32 x, u32 y)
{
    emit_n(2, 0x304, 3, (u32[]){(PITCH << 16) | (BADGE * 4), phys(badge), phys(dest)});
    emit_n(3, 0x300, 3, (u32[]){0, (y << 16) | x, (BADGE << 16) | BADGE});
}

/* The fixed-function pipeline with a composite matrix that maps object
   coordinates straight to the screen. */
static void fixed_function(void)
{
    emit(0x1E94, 0);  /* fixed-function transform */
    emit(0x0314, 0);  /* no lighting */
    emit(0x0298, 0);  /* colour from the vertices */
    u32 m[16] = {fbits(1), 0, 0, 0, 0, fbits(1), 0, 0, 0, 0, fbits(1), 0, 0, 0, 0, fbits(1)};
    emit_n(0, 0x0680, 16, m); /* composite matrix */
    emit_n(0, 0x0A20, 4, (u32[]){0, 0, 0, 0}); /* viewport offset */
}

static void frame(u32 n)
{
    u32 back = buffers[n & 1];
    float t = n / (float)FRAMES;
    surfaces(phys(back), phys(zeta), W, H, PITCH, PITCH, COLOR_A8R8G8B8, ZETA_Z24S8, TYPE_LINEAR, 0);
    u32 shade = (u32)(40 + 40 * sin_turn(t));
    clear(0xF3, 0xFF000000u | (shade << 8) | (shade / 2), 0xFFFFFF00u, 0, 0, W - 1, H - 1);

    /* Two crossing triangles that turn, the second one nearer in front. */
    fixed_function();
    emit(0x030C, 1);     /* depth test */
    emit(0x0354, 0x201); /* less */
    float c = cos_turn(t), s = sin_turn(t);
    struct Vertex tris[6];
    for (int i = 0; i < 6; i++) {
        float a = (i % 3) / 3.0f + (i >= 3 ? 0.5f / 3 : 0);
        float r = i >= 3 ? 150.0f : 190.0f;
        float x = r * cos_turn(a), y = r * sin_turn(a);
        tris[i].x = 320 + x * c - y * s;
        tris[i].y = 240 + x * s + y * c;
        tris[i].z = i >= 3 ? 4000000.0f : 8000000.0f;
        tris[i].w = 1;
        tris[i].color = i >= 3 ? 0xFFE04030u : 0xFF30A0E0u;
    }
    draw_inline(PRIM_TRIANGLES, tris, 6);
    emit(0x030C, 0);

    /* A strip through the pass-through vertex program, sliding across. */
    load_pass_through_program();
    float x0 = 40 + (W - 200) * (0.5f + 0.5f * sin_turn(t * 2));
    struct Vertex strip[4] = {
        {x0, 380, 0, 1, 0xFFFF0000}, {x0 + 120, 380, 0, 1, 0xFF00FF00},
        {x0, 450, 0, 1, 0xFF0000FF}, {x0 + 120, 450, 0, 1, 0xFFFFFFFF},
    };
    draw_inline(PRIM_TRIANGLE_STRIP, strip, 4);

    blit_badge(back, 16 + (n * 3) % (W - BADGE - 32), 16);

    /* Done, then the flip, which waits until the title moves the read index on. */
    release();
    emit(0x0128, 2); /* flip modulo 2 */
    emit(0x012C, 0); /* flip increment write */
    emit(0x0130, 0); /* flip stall */
}

void title_main(void)
{
    render_setup();
    buffers[0] = alloc(PITCH * H);
    buffers[1] = alloc(PITCH * H);
    zeta = alloc(PITCH * H);
    check(buffers[0] && buffers[1] && zeta, 2);
    plain_state();
    vertex_formats();
    badge_setup();
    /* Read index 1, write index 0: the first flip shows buffer 0. */
    emit(0x0120, 1);
    emit(0x0124, 0);
    u32 frames = 0;
    for (u32 n = 0; n < FRAMES && failed == 0; n++) {
        frame(n);
        kick();
        check(released(), 3);
        REG(0x600800) = phys(buffers[n & 1]); /* the CRTC scans the new frame out */
        PGRAPH(0x71C) = 2;                    /* and the read index follows */
        s64 wait = -100000;                   /* about 60 frames a second */
        KeDelayExecutionThread(0, 0, &wait);
        frames++;
    }
    DbgPrint("demo: %u frames\n", frames);
    HalReturnToFirmware(0);
}
