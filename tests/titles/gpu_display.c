/* A test pattern shown through the display path: rendered into a 640x480
 * surface, flipped, scanned out from the CRTC start address, composed by the
 * renderer and presented by the window loop. The pattern has no symmetry, so
 * a screenshot shows whether it is upright and where the bars are; the
 * screenshots are compared with checked-in pictures (see CMakeLists.txt).
 * expect-exit: 0
 * expect-log: DbgPrint: display: shown$
 * expect-log: screenshot shots/shot_0002.bmp
 * expect-nolog: FAIL
 */
#define GPU_TITLE "display"
#include "gpu_render.h"

KIMPORT(KeDelayExecutionThread);
KIMPORT(HalReturnToFirmware);

#define W 640
#define H 480
#define PITCH (W * 4)

static void rect(float x0, float y0, float x1, float y1, u32 c)
{
    struct Vertex v[4] = {{x0, y0, 0, 1, c}, {x1, y0, 0, 1, c}, {x0, y1, 0, 1, c}, {x1, y1, 0, 1, c}};
    draw_inline(PRIM_TRIANGLE_STRIP, v, 4);
}

void title_main(void)
{
    render_setup();
    u32 fb = alloc(PITCH * H);
    check(fb != 0, 2);
    load_pass_through_program();
    plain_state();
    vertex_formats();
    surfaces(phys(fb), 0, W, H, PITCH, 0, COLOR_A8R8G8B8, 0, TYPE_LINEAR, 0);
    clear(0xF0, 0xFF202020, 0, 0, 0, W - 1, H - 1);
    rect(0, 0, 320, 120, 0xFFE02020);     /* top left: red */
    rect(320, 0, 640, 120, 0xFF20E020);   /* top right: green */
    rect(0, 360, 160, 480, 0xFF2020E0);   /* bottom left corner: blue */
    rect(200, 200, 440, 280, 0xFFE0E020); /* a yellow bar left of the centre line */
    rect(600, 200, 640, 480, 0xFFFFFFFF); /* white down the right edge */
    emit(0x0120, 1); /* read 1, write 0 */
    emit(0x0124, 0);
    release();
    emit(0x0128, 2);
    emit(0x012C, 0);
    emit(0x0130, 0);
    kick();
    check(released(), 3);
    REG(0x600800) = phys(fb);
    PGRAPH(0x71C) = 2;
    DbgPrint("display: shown\n");
    s64 wait = -25000000; /* 2.5 s: screenshots every half second */
    KeDelayExecutionThread(0, 0, &wait);
    HalReturnToFirmware(0);
}
