// A standalone APU state over a small fabricated guest RAM, without the
// register window, the frame thread or the host stream: tests call the units'
// entry points directly.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>


#include "apu/apu.h"
#include "apu/vp/vp.h"

constexpr uint32_t kTestRamSize = 16u << 20;
// Where the fixture puts the tables the VP reads.
constexpr uint32_t kVoiceArray = 0x100000;
constexpr uint32_t kSgeTable = 0x140000;
constexpr uint32_t kSslTable = 0x150000;
constexpr uint32_t kNotifiers = 0x160000;

struct ApuTestDevice {
    MCPXAPUState* d;
    MemoryRegion ram;

    explicit ApuTestDevice(int workers = 1)
    {
        d = new MCPXAPUState();
        ram.ptr = (uint8_t*)calloc(1, kTestRamSize);
        ram.size = kTestRamSize;
        d->ram = &ram;
        d->ram_ptr = ram.ptr;
        os_mutex_init(&d->lock);
        os_cond_init(&d->cond);
        os_cond_init(&d->idle_cond);
        d->monitor.point = MCPX_APU_DEBUG_MON_AC97;  // the bins stay as mixed
        g_state = d;
        g_config.audio.vp.num_workers = workers;
        mcpx_apu_vp_init(d);
        mcpx_apu_vp_reset(d);
        d->regs[APU_VPVADDR] = kVoiceArray;
        d->regs[APU_VPSGEADDR] = kSgeTable;
        d->regs[APU_VPSSLADDR] = kSslTable;
        d->regs[APU_FENADDR] = kNotifiers;
        for (int l = 0; l < 3; l++) d->regs[APU_TVL2D + 12 * l] = 0xFFFF;
        // An identity scatter-gather table over the first 4 MiB.
        for (uint32_t p = 0; p < 1024; p++) w32(kSgeTable + 8 * p, p << 12);
    }
    ~ApuTestDevice()
    {
        mcpx_apu_vp_finalize(d);
        for (MCPXAPUVoiceFilter& f : d->vp.filters)
            if (f.resampler) src_delete(f.resampler);
        free(ram.ptr);
        delete d;
        g_state = nullptr;
    }

    uint8_t* at(uint32_t pa) { return ram.ptr + pa; }
    uint32_t r32(uint32_t pa)
    {
        uint32_t v;
        memcpy(&v, at(pa), 4);
        return v;
    }
    void w32(uint32_t pa, uint32_t v) { memcpy(at(pa), &v, 4); }
    uint32_t rec_addr(uint32_t v) { return kVoiceArray + v * 128; }
    uint32_t rec(uint32_t v, uint32_t off) { return r32(rec_addr(v) + off); }
    void set_rec(uint32_t v, uint32_t off, uint32_t val) { w32(rec_addr(v) + off, val); }
    void method(uint32_t off, uint32_t val) { vp_write(d, off, val, 4); }

    // A voice record with all eight outputs silent, no filter, no HRTF, and
    // every other field zero. Callers then set format, bins and volumes.
    void blank_voice(uint32_t v)
    {
        memset(at(rec_addr(v)), 0, 128);
        set_rec(v, 0x1C, 0xFFFF);
        set_rec(v, 0x60, 0xFFFFFFFF);
        set_rec(v, 0x64, 0xFFFFFFFF);
        set_rec(v, 0x68, 0xFFFFFFFF);
        set_rec(v, 0x7C, 0xFFFF);
    }
    // Output i of voice v at bin b with volume vol (12 bits).
    void route(uint32_t v, int i, uint32_t b, uint32_t vol)
    {
        static const int shifts[6] = {0, 5, 10, 16, 21, 26};
        if (i < 6)
            set_rec(v, 0x00, (rec(v, 0x00) & ~(0x1Fu << shifts[i])) | (b << shifts[i]));
        else
            set_rec(v, 0x04, (rec(v, 0x04) & ~(0x1Fu << (5 * (i - 6)))) | (b << (5 * (i - 6))));
        uint32_t word = 0x60 + 4 * (uint32_t)((i % 6) / 2);
        if (i < 6) {
            uint32_t shift = (i & 1) ? 20 : 4;
            set_rec(v, word, (rec(v, word) & ~(0xFFFu << shift)) | (vol << shift));
        } else {
            uint32_t shift = i == 6 ? 0 : 16;
            for (int k = 0; k < 3; k++) {
                uint32_t wk = 0x60 + 4 * (uint32_t)k;
                set_rec(v, wk, (rec(v, wk) & ~(0xFu << shift)) | (((vol >> (4 * k)) & 0xF) << shift));
            }
        }
    }
    // Links v at the head of list l (0 2D, 1 3D, 2 MP) and marks it active.
    void link(uint32_t v, int l)
    {
        uint32_t top = APU_TVL2D + 12 * (uint32_t)l;
        set_rec(v, 0x7C, (rec(v, 0x7C) & 0xFFFF0000) | (d->regs[top] & 0xFFFF));
        d->regs[top] = v;
        set_rec(v, 0x54, rec(v, 0x54) | (1u << 21));
    }
    void frame(float bins[kMixBins][kFrameSamples])
    {
        memset(bins, 0, sizeof(float) * kMixBins * kFrameSamples);
        os_mutex_lock(&d->lock);
        mcpx_apu_vp_frame(d, bins);
        os_mutex_unlock(&d->lock);
    }
};
