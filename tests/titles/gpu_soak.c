/* Three threads over one surface for a few seconds: this one renders frames
 * into the displayed buffer with a format that changes every frame (so its
 * GPU copies are made and dropped all the time), a second title thread keeps
 * reading the buffer (each read of a drawn page asks for a write-back), and
 * the window loop asks for the display sixty times a second. The run must
 * end, and title code must see the last frame's drawing. Screen-space
 * geometry is left unsquashed, so positions are the surface's own.
 * args: --stretch-ui
 * expect-exit: 0
 * expect-log: DbgPrint: soak: [0-9]+ frames, [0-9]+ reads, [0-9]+ checks passed$
 * expect-nolog: FAIL
 * expect-nolog: nv2a: guest
 */
#define GPU_TITLE "soak"
#include "gpu_render.h"

KIMPORT(PsCreateSystemThreadEx);

#define W 640
#define H 480
#define PITCH (W * 4)
#define FRAMES 150

#define KSTD __attribute__((stdcall))

static volatile u32* fb;
static volatile u32 stop, stopped, reads;

static void KSTD reader(u32 ctx)
{
    while (!stop) {
        for (u32 i = 0; i < W * H; i += 1024) (void)fb[i]; /* one word per page */
        reads++;
    }
    stopped = 1;
}

void title_main(void)
{
    render_setup();
    u32 host = alloc(PITCH * H);
    check(host != 0, 2);
    fb = (volatile u32*)host;
    load_pass_through_program();
    plain_state();
    vertex_formats();
    emit(0x0120, 1);
    emit(0x0124, 0);
    u32 handle = 0, tid = 0;
    check(PsCreateSystemThreadEx(&handle, 0, 0, 0, &tid, reader, 0, 0, 0, 0) == 0, 3);
    REG(0x600800) = phys(host);

    u32 frames = 0;
    for (u32 n = 0; n < FRAMES && failed == 0; n++) {
        /* 32-bit and 16-bit colour in turn: the copies reinterpret each other. */
        u32 wide = n & 1;
        surfaces(phys(host), 0, W, H, wide ? PITCH : PITCH / 2, 0, wide ? COLOR_A8R8G8B8 : COLOR_R5G6B5, 0,
                 TYPE_LINEAR, 0);
        clear(0xF0, 0xFF000000u | (n * 0x010203u), 0, 0, 0, W - 1, H - 1);
        struct Vertex v[3] = {{(float)(n % 500), 40, 0, 1, 0xFFFFFFFF},
                              {(float)(n % 500) + 100, 40, 0, 1, 0xFFFFFFFF},
                              {(float)(n % 500), 200, 0, 1, 0xFFFFFFFF}};
        draw_inline(PRIM_TRIANGLES, v, 3);
        release();
        emit(0x0128, 2);
        emit(0x012C, 0);
        emit(0x0130, 0);
        kick();
        check(released(), 4);
        PGRAPH(0x71C) = 2;
        frames++;
    }
    stop = 1;
    u64 t0 = KeQueryPerformanceCounter();
    while (!stopped && !timed_out(t0)) {
    }
    check(stopped && reads > 0, 6);
    /* With the reader stopped, the last frame as title code sees it: the
       triangle's first pixel. */
    u32 n = frames - 1, x = n % 500 + 2;
    u32 got = (n & 1) ? fb[41 * (PITCH / 4) + x] : ((volatile u16*)fb)[41 * W + x];
    check(got == ((n & 1) ? 0xFFFFFFFFu : 0xFFFFu), 5);
    if (failed == 0) DbgPrint("soak: %u frames, %u reads, %u checks passed\n", frames, reads, checks);
}
