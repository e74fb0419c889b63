/*
 * Serves a fixed ID and two interrupt masks held in the shared device state. A write to either
 * mask is stored first and then followed by nv2a_update_irq, so that call works from the new
 * value. The ID ignores writes, and unlisted offsets read 0.
 */
#include "nv2a/nv2a_int.h"

enum {
    NV_PMC_BOOT_0 = 0x000,
    NV_PMC_INTR_0 = 0x100,
    NV_PMC_INTR_EN_0 = 0x140,
};

constexpr uint32_t kPmcBootId = 0x02A000A3;

uint64_t pmc_read(void* opaque, hwaddr addr, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    switch (addr) {
    case NV_PMC_BOOT_0:
        return kPmcBootId;
    case NV_PMC_INTR_0:
        return d->pmc.pending_interrupts;
    case NV_PMC_INTR_EN_0:
        return d->pmc.enabled_interrupts;
    default:
        return 0;
    }
}

void pmc_write(void* opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    switch (addr) {
    case NV_PMC_INTR_0:
        // The block bits come back with the next recomputation if their block
        // still has an enabled interrupt pending.
        d->pmc.pending_interrupts = nv2a_w1c(d->pmc.pending_interrupts, val);
        nv2a_update_irq(d);
        break;
    case NV_PMC_INTR_EN_0:
        d->pmc.enabled_interrupts = (uint32_t)val;
        nv2a_update_irq(d);
        break;
    default:
        break;
    }
}
