#include "nv2a/nv2a_int.h"

enum {
    NV_PRAMDAC_NVPLL_COEFF = 0x500,
    NV_PRAMDAC_MPLL_COEFF = 0x504,
    NV_PRAMDAC_VPLL_COEFF = 0x508,
    NV_PRAMDAC_PLL_TEST_COUNTER = 0x514,
    NV_PRAMDAC_GENERAL_CONTROL = 0x600,
    NV_PRAMDAC_FP_VDISPLAY_END = 0x800,
    NV_PRAMDAC_FP_VCRTC = 0x808,
    NV_PRAMDAC_FP_VSYNC_END = 0x810,
    NV_PRAMDAC_FP_VVALID_END = 0x818,
    NV_PRAMDAC_FP_HDISPLAY_END = 0x820,
    NV_PRAMDAC_FP_HCRTC = 0x828,
    NV_PRAMDAC_FP_HVALID_END = 0x838,
};

// The PLL lock bits, held as a 64-bit value whose upper word is all ones: a
// byte read of the register's first byte sees them.
constexpr uint64_t kPllTestCounterLocked = 0xFFFFFFFFE8000000ull;
constexpr uint32_t kPllReferenceHz = 16666666;

uint32_t pramdac_core_clock(uint32_t coeff)
{
    uint32_t m = coeff & 0xFF;
    uint32_t n = (coeff >> 8) & 0xFF;
    uint32_t p = (coeff >> 16) & 7;
    if (m == 0) return 0;
    return ((n * kPllReferenceHz) >> p) / m;
}

// The stored register at an offset, or null.
static uint32_t* pramdac_field(NV2AState* d, hwaddr reg)
{
    switch (reg) {
    case NV_PRAMDAC_NVPLL_COEFF:
        return &d->pramdac.core_clock_coeff;
    case NV_PRAMDAC_MPLL_COEFF:
        return &d->pramdac.memory_clock_coeff;
    case NV_PRAMDAC_VPLL_COEFF:
        return &d->pramdac.video_clock_coeff;
    case NV_PRAMDAC_GENERAL_CONTROL:
        return &d->pramdac.general_control;
    case NV_PRAMDAC_FP_VDISPLAY_END:
        return &d->pramdac.fp_vdisplay_end;
    case NV_PRAMDAC_FP_VCRTC:
        return &d->pramdac.fp_vcrtc;
    case NV_PRAMDAC_FP_VSYNC_END:
        return &d->pramdac.fp_vsync_end;
    case NV_PRAMDAC_FP_VVALID_END:
        return &d->pramdac.fp_vvalid_end;
    case NV_PRAMDAC_FP_HDISPLAY_END:
        return &d->pramdac.fp_hdisplay_end;
    case NV_PRAMDAC_FP_HCRTC:
        return &d->pramdac.fp_hcrtc;
    case NV_PRAMDAC_FP_HVALID_END:
        return &d->pramdac.fp_hvalid_end;
    default:
        return nullptr;
    }
}

uint64_t pramdac_read(void* opaque, hwaddr addr, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    hwaddr reg = addr & ~(hwaddr)3;
    const uint32_t* field = pramdac_field(d, reg);
    uint64_t r = 0;
    if (reg == NV_PRAMDAC_PLL_TEST_COUNTER)
        r = kPllTestCounterLocked;
    else if (field)
        r = *field;
    // Byte lanes count from the register's most significant byte.
    int shift = 32 - 8 * (int)(addr & 3) - 8 * (int)size;
    // An access that runs past the register's last byte has no defined lane;
    // it takes the bytes it covers and zeros beyond.
    return shift >= 0 ? r >> shift : r << -shift;
}

void pramdac_write(void* opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    // Exact offsets only: a write inside a register is dropped.
    uint32_t* field = pramdac_field(d, addr);
    if (!field) return;
    *field = (uint32_t)val;
    if (addr == NV_PRAMDAC_NVPLL_COEFF) {
        d->pramdac.core_clock_freq = pramdac_core_clock((uint32_t)val);
        ptimer_core_clock_changed(d);
    }
}
