/* The title fixes as the runtime applies them before the entry point: the
 * expected bytes sit at every fix site but one (the 2D site carries a wrong
 * last byte), and the title reports which sites changed, the radar constant
 * as the bits of its float, and whether the visibility routine is hooked.
 * The runs check the report for their aspect and occlusion mode.
 * expect-exit: 0
 * expect-log: fix 'Lock2DSurface tiled aperture' applied at 0022f4e8
 * expect-nolog: FAIL
 */
#include "title.h"

KIMPORT(DbgPrint);

/* The link places each section at its site. */
__attribute__((section(".fxcam"), used)) const u8 camera_site[5] = {0xE8, 0x2B, 0x88, 0x02, 0x00};
__attribute__((section(".fx2d"), used)) const u8 tweaks_site[6] = {0xA0, 0xF5, 0x4A, 0x36, 0x00, 0xC2};
__attribute__((section(".fxvis"), used)) const u8 vis_site[10] = {0x8B, 0x44, 0x24, 0x04, 0x8B,
                                                                  0x0D, 0x98, 0x91, 0x23, 0x00};
__attribute__((section(".fxaperture"), used)) const u8 aperture_site[6] = {0x81, 0xC9, 0x00, 0x00, 0x00, 0xF0};
__attribute__((section(".fxradar"), used)) const u32 radar_site = 0x442A0000u; /* 680.0 */

static int changed(const volatile u8* at, const u8* was, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (at[i] != was[i]) return 1;
    return 0;
}

void title_main(void)
{
    static const u8 camera_was[5] = {0xE8, 0x2B, 0x88, 0x02, 0x00};
    static const u8 camera_now[5] = {0xA0, 0xF5, 0x4A, 0x36, 0x00};
    static const u8 tweaks_was[6] = {0xA0, 0xF5, 0x4A, 0x36, 0x00, 0xC2};
    static const u8 aperture_was[6] = {0x81, 0xC9, 0x00, 0x00, 0x00, 0xF0};
    static const u8 aperture_now[6] = {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00};
    const volatile u8* camera = (const volatile u8*)0x15CC0;
    const volatile u8* aperture = (const volatile u8*)0x22F4E8;
    int camera_ok = !changed(camera, camera_was, 5) || !changed(camera, camera_now, 5);
    int aperture_ok = !changed(aperture, aperture_was, 6) || !changed(aperture, aperture_now, 6);
    if (!camera_ok || !aperture_ok) DbgPrint("fixes: FAIL a site holds other bytes than either form\n");
    DbgPrint("fixes: aperture %d camera %d 2d %d radar %08x vis %d\n", changed(aperture, aperture_was, 6),
             changed(camera, camera_was, 5), changed((const volatile u8*)0x3E4F0, tweaks_was, 6),
             *(const volatile u32*)0x312928, *(const volatile u8*)0x228980 == 0xE9);
}
