/*
 * Serves the title's reads and writes of the display controller's registers: interrupt state,
 * frame start address and raster position. A write to either interrupt register works out the
 * interrupt line again, and a write of the start address also raises a global counter.
 */
#include "nv2a/nv2a_int.h"

enum {
    NV_PCRTC_INTR_0 = 0x100,
    NV_PCRTC_INTR_EN_0 = 0x140,
    NV_PCRTC_START = 0x800,
    NV_PCRTC_RASTER = 0x808,
};

constexpr uint32_t kPcrtcStartMask = 0x07FFFFFF;

std::atomic<uint32_t> g_nv2a_display_gen{0};

uint64_t pcrtc_read(void* opaque, hwaddr addr, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    switch (addr) {
    case NV_PCRTC_INTR_0:
        return d->pcrtc.pending_interrupts;
    case NV_PCRTC_INTR_EN_0:
        return d->pcrtc.enabled_interrupts;
    case NV_PCRTC_START:
        return d->pcrtc.start;
    case NV_PCRTC_RASTER:
        // Titles poll the raster position; each read moves it on so that a
        // busy-wait for a line change ends. The vblank resets it.
        return d->pcrtc.raster++;
    default:
        return 0;
    }
}

void pcrtc_write(void* opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    switch (addr) {
    case NV_PCRTC_INTR_0:
        d->pcrtc.pending_interrupts = nv2a_w1c(d->pcrtc.pending_interrupts, val);
        nv2a_update_irq(d);
        break;
    case NV_PCRTC_INTR_EN_0:
        d->pcrtc.enabled_interrupts = (uint32_t)val;
        nv2a_update_irq(d);
        break;
    case NV_PCRTC_START:
        // The mask keeps 27 bits, so 0x80010000 is stored as 0x00010000.
        d->pcrtc.start = val & kPcrtcStartMask;
        // Counts writes, not changes: writing the same address again also raises it.
        g_nv2a_display_gen.fetch_add(1);
        break;
    default:
        break;
    }
}
