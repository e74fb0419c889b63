#include "nv2a/nv2a_int.h"

enum {
    NV_PFB_CSTATUS = 0x20C,  // memory size in bytes
    NV_PFB_TILE = 0x240,     // 8 pairs, 0x10 apart: bit 0 valid
    NV_PFB_TLIMIT = 0x244,   // the region's last byte address
    NV_PFB_WBC = 0x410,      // write-back cache: never busy
};

constexpr int kPfbTileRegions = 8;
constexpr hwaddr kPfbTileStride = 0x10;
constexpr uint32_t kPfbTileValid = 1u << 0;

uint64_t pfb_read(void* opaque, hwaddr addr, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    switch (addr) {
    case NV_PFB_CSTATUS:
        return d->vram->size;
    case NV_PFB_WBC:
        return 0;
    default:
        return d->pfb.regs[addr];
    }
}

void pfb_write(void* opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    d->pfb.regs[addr] = (uint32_t)val;
}

hwaddr nv_clip_gpu_tile_blit(NV2AState* d, hwaddr blit_base, hwaddr len)
{
    // Only the limits matter: the blit is cut where a region ends inside it.
    for (int i = 0; i < kPfbTileRegions; i++) {
        if (!(d->pfb.regs[NV_PFB_TILE + i * kPfbTileStride] & kPfbTileValid)) continue;
        hwaddr limit = d->pfb.regs[NV_PFB_TLIMIT + i * kPfbTileStride];
        if (blit_base < limit && limit < blit_base + len) return limit + 1 - blit_base;
    }
    return len;
}
