/*
 * Keeps overlay registers as plain storage indexed by byte offset, apart from the stop register,
 * which stores nothing and acts only when written.
 */
#include "nv2a/nv2a_int.h"

enum {
    NV_PVIDEO_BUFFER = 0x700,
    NV_PVIDEO_STOP = 0x704,
};

constexpr uint32_t kPvideoStopOverlay = 1u << 0;

uint64_t pvideo_read(void* opaque, hwaddr addr, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    switch (addr) {
    case NV_PVIDEO_STOP:
        return 0;
    default:
        return d->pvideo.regs[addr];
    }
}

void pvideo_write(void* opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    // Any overlay register may change the picture.
    g_nv2a_display_gen.fetch_add(1);
    switch (addr) {
    case NV_PVIDEO_STOP:
        // Stopping zeroes the whole buffer register; with bit 0 clear the write leaves it alone.
        if (val & kPvideoStopOverlay) d->pvideo.regs[NV_PVIDEO_BUFFER] = 0;
        break;
    default:
        d->pvideo.regs[addr] = (uint32_t)val;
        break;
    }
}
