// A device for the command path's tests, free of the host: guest RAM and
// instance memory of its own, one channel in DMA mode with its push buffer,
// a RAMHT, a Kelvin object and the recording renderer. The pusher is run
// by hand, one pass at a time, on the test's thread.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "nv2a/nv2a_int.h"
#include "recording_renderer.h"

namespace gpu {

constexpr hwaddr kRamhtBase = 0x10000;  // instance offset; RAMHT register 0x100, 4 KiB
constexpr hwaddr kPushDma = 0x11000;    // DMA object of the push buffer
constexpr hwaddr kKelvinObject = 0x12000;
constexpr hwaddr kBlitObject = 0x12010;
constexpr hwaddr kSurfaces2DObject = 0x12020;
constexpr hwaddr kBetaObject = 0x12030;
constexpr hwaddr kSemaphoreDma = 0x12040;
constexpr uint32_t kKelvinHandle = 0xB0000097;
constexpr uint32_t kBlitHandle = 0xB000009F;
constexpr uint32_t kSurfaces2DHandle = 0xB0000062;
constexpr uint32_t kBetaHandle = 0xB0000012;
constexpr uint32_t kSemaphoreHandle = 0xB000003D;
constexpr hwaddr kPushBase = 0x100000;  // guest address of the push buffer
constexpr hwaddr kSemaphoreBase = 0x200000;

inline uint32_t inc_hdr(unsigned subch, unsigned method, unsigned count)
{
    return (count << 18) | (subch << 13) | method;
}
inline uint32_t noninc_hdr(unsigned subch, unsigned method, unsigned count)
{
    return 0x40000000u | inc_hdr(subch, method, count);
}
inline uint32_t jump_cmd(uint32_t offset) { return offset | 1; }
inline uint32_t call_cmd(uint32_t offset) { return offset | 2; }
inline uint32_t old_jump_cmd(uint32_t offset) { return 0x20000000u | offset; }
constexpr uint32_t kReturnCmd = 0x00020000;

// The RAMHT hash, for placing entries.
inline hwaddr ramht_slot(uint32_t ramht_reg, uint32_t handle, unsigned channel)
{
    unsigned s = (ramht_reg >> 16) & 3, bits = 11 + s;
    uint32_t h = 0;
    for (; handle; handle >>= bits) h ^= handle & ((1u << bits) - 1);
    h ^= channel << (s + 7);
    return ((hwaddr)(ramht_reg & 0x1F0) << 8) + (hwaddr)h * 8;
}

struct Rig {
    NV2AState* d = nullptr;
    MemoryRegion vram = {};
    uint8_t* ramin = nullptr;

    explicit Rig(size_t ram_size = 16u << 20)
    {
        d = (NV2AState*)calloc(1, sizeof *d);
        vram.ptr = (uint8_t*)calloc(1, ram_size);
        vram.size = ram_size;
        ramin = (uint8_t*)calloc(1, 0x100000);
        d->vram = &vram;
        d->vram_ptr = vram.ptr;
        d->ramin.ptr = ramin;
        d->ramin.size = 0x100000;
        d->ramin_ptr = ramin;
        os_mutex_init(&d->pfifo.lock);
        os_cond_init(&d->pfifo.fifo_cond);
        os_cond_init(&d->pfifo.fifo_idle_cond);
        pgraph_init(d);
        d->pgraph.renderer = &g_recording_renderer;
        pfifo_reset_put_tracking();
        rec_clear();

        uint32_t* f = d->pfifo.regs;
        f[NV_PFIFO_RAMHT] = 0x100;
        f[NV_PFIFO_MODE] = 1;
        f[NV_PFIFO_CACHE1_PUSH1] = 0x100;  // channel 0, DMA mode
        f[NV_PFIFO_CACHE1_PUSH0] = 1;
        f[NV_PFIFO_CACHE1_DMA_PUSH] = 1;
        f[NV_PFIFO_CACHE1_PULL0] = 1;
        f[NV_PFIFO_CACHE1_DMA_INSTANCE] = (uint32_t)(kPushDma >> 4);
        f[NV_PFIFO_CACHE1_STATUS] = kPfifoStatusLowMark;
        uint32_t* g = d->pgraph.regs_;
        g[NV_PGRAPH_FIFO] = 1;
        g[NV_PGRAPH_CTX_CONTROL] = kPgraphCtxControlChidValid;
        g[NV_PGRAPH_CTX_USER] = 0;

        set_dma(kPushDma, kPushBase, 0xFFFFF);
        set_dma(kSemaphoreDma, kSemaphoreBase, 0xFFF);
        object(kKelvinObject, 0x97);
        object(kBlitObject, 0x9F);
        object(kSurfaces2DObject, 0x62);
        object(kBetaObject, 0x12);
        ramht(kKelvinHandle, kKelvinObject);
        ramht(kBlitHandle, kBlitObject);
        ramht(kSurfaces2DHandle, kSurfaces2DObject);
        ramht(kBetaHandle, kBetaObject);
        ramht(kSemaphoreHandle, kSemaphoreDma);
    }
    ~Rig()
    {
        pgraph_destroy(d);
        free(vram.ptr);
        free(ramin);
        free(d);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    uint32_t& fifo(unsigned reg) { return d->pfifo.regs[reg]; }
    uint32_t& gr(unsigned reg) { return d->pgraph.regs_[reg]; }
    PGRAPHState& pg() { return d->pgraph; }

    void ramin_w(hwaddr at, uint32_t v) { memcpy(ramin + at, &v, 4); }
    void set_dma(hwaddr at, hwaddr address, uint32_t limit, uint32_t cls = 0x3D)
    {
        ramin_w(at, cls | (uint32_t)((address & 0xFFF) << 20));
        ramin_w(at + 4, limit);
        ramin_w(at + 8, (uint32_t)(address & ~(hwaddr)0xFFF) | 3);
    }
    void object(hwaddr at, uint32_t cls) { ramin_w(at, cls); }
    void ramht(uint32_t handle, hwaddr instance, unsigned engine = ENGINE_GRAPHICS, unsigned channel = 0)
    {
        hwaddr at = ramht_slot(fifo(NV_PFIFO_RAMHT), handle, channel);
        ramin_w(at, handle);
        ramin_w(at + 4, 0x80000000u | (channel << 24) | (engine << 16) | (uint32_t)(instance >> 4));
    }

    // Writes words at a push-buffer offset.
    void at(uint32_t offset, std::initializer_list<uint32_t> words)
    {
        for (uint32_t w : words) {
            memcpy(vram.ptr + kPushBase + offset, &w, 4);
            offset += 4;
        }
    }
    void at(uint32_t offset, const std::vector<uint32_t>& words)
    {
        memcpy(vram.ptr + kPushBase + offset, words.data(), words.size() * 4);
    }
    // Sets put and runs one pusher pass.
    void run(uint32_t put)
    {
        fifo(NV_PFIFO_CACHE1_DMA_PUT) = put;
        pass();
    }
    void pass()
    {
        os_mutex_lock(&d->pfifo.lock);
        pfifo_run_pusher(d);
        os_mutex_unlock(&d->pfifo.lock);
    }
    uint32_t get() { return fifo(NV_PFIFO_CACHE1_DMA_GET); }
    uint32_t state() { return fifo(NV_PFIFO_CACHE1_DMA_STATE); }
    unsigned error() { return state() >> 29; }
    bool suspended() { return (fifo(NV_PFIFO_CACHE1_DMA_PUSH) & kPfifoDmaPushSuspended) != 0; }
    // Binds the Kelvin object to a subchannel and clears what the bind recorded.
    uint32_t bind_words(unsigned subch, uint32_t handle, uint32_t offset)
    {
        at(offset, {inc_hdr(subch, 0, 1), handle});
        return offset + 8;
    }

    // One method call as the fetcher makes it, under the PGRAPH lock: `words`
    // are the rest of the burst from the method's own word on. Returns the
    // words consumed.
    int call(unsigned m, std::vector<uint32_t> words, bool inc = true, unsigned subch = 0)
    {
        os_mutex_lock(&d->pgraph.lock);
        int n = pgraph_method(d, subch, m, words[0], words.data(), words.size(), words.size(), inc);
        os_mutex_unlock(&d->pgraph.lock);
        return n;
    }
    // A whole burst, call after call, each taking up what the last one left.
    void send(unsigned m, std::vector<uint32_t> words, bool inc = true, unsigned subch = 0)
    {
        for (size_t i = 0; i < words.size();) {
            std::vector<uint32_t> rest(words.begin() + (long)i, words.end());
            int n = call(m, rest, inc, subch);
            i += (size_t)n;
            if (inc) m += 4 * (unsigned)n;
        }
    }
    void bind_kelvin(unsigned subch = 0) { call(0, {(uint32_t)kKelvinObject}, true, subch); }
};

}  // namespace gpu
