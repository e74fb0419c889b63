// NV_USER: the channels' put, get and reference registers, 64 KiB per channel.
// Only the current channel in DMA mode answers.
#include "nv2a/nv2a_int.h"

enum {
    NV_USER_DMA_PUT = 0x40,
    NV_USER_DMA_GET = 0x44,
    NV_USER_REF = 0x48,
};

constexpr unsigned kUserChannelShift = 16;
constexpr hwaddr kUserRegisterMask = 0xFFFF;
constexpr unsigned kChannels = 32;

static bool epoch_on_put_write()
{
    // The environment is read at the first call and the answer kept, so later changes to the
    // variable have no effect.
    static const bool on = nv2a_env_on("XB_EPOCH_ON_PUT_WRITE");
    return on;
}

static bool channel_live(NV2AState* d, unsigned channel)
{
    // The caller holds pfifo.lock. The range test comes first because a shift by 32 or more is
    // undefined.
    const uint32_t* r = d->pfifo.regs;
    return channel < kChannels && (r[NV_PFIFO_MODE] & (1u << channel)) &&
           channel == (r[NV_PFIFO_CACHE1_PUSH1] & kPfifoPush1ChidMask);
}

static int user_register(hwaddr r)
{
    switch (r) {
    case NV_USER_DMA_PUT:
        return NV_PFIFO_CACHE1_DMA_PUT;
    case NV_USER_DMA_GET:
        return NV_PFIFO_CACHE1_DMA_GET;
    case NV_USER_REF:
        return NV_PFIFO_CACHE1_REF;
    default:
        // With -1 a read gives 0; a write stores nothing but still kicks a live channel.
        return -1;
    }
}

uint64_t user_read(void* opaque, hwaddr addr, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    // Offset 0x20044 splits into channel 2 and register 0x44.
    unsigned channel = (unsigned)(addr >> kUserChannelShift);
    int reg = user_register(addr & kUserRegisterMask);
    uint64_t r = 0;
    // One hold covers the check and the access, so the current channel cannot change between them
    // under this lock.
    os_mutex_lock(&d->pfifo.lock);
    if (channel_live(d, channel) && reg >= 0) r = d->pfifo.regs[reg];
    os_mutex_unlock(&d->pfifo.lock);
    return r;
}

void user_write(void* opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    unsigned channel = (unsigned)(addr >> kUserChannelShift);
    int reg = user_register(addr & kUserRegisterMask);
    os_mutex_lock(&d->pfifo.lock);
    if (channel_live(d, channel)) {
        // Compare before the store below, which would make both values equal.
        if (reg == NV_PFIFO_CACHE1_DMA_PUT && epoch_on_put_write() &&
            (val != d->pfifo.regs[NV_PFIFO_CACHE1_DMA_PUT] || (val >> 32) != 0))
            g_nv2a_kick_epoch.fetch_add(1);
        if (reg >= 0) {
            d->pfifo.regs[reg] = (uint32_t)val;
            pfifo_title_wrote(d, (hwaddr)reg);
        }
        pfifo_kick(d);
    }
    os_mutex_unlock(&d->pfifo.lock);
}
