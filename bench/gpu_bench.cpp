// The command path's speed: single-word methods and bulk words through the
// fetcher into the recording renderer, and the time from a put written
// through the channel window to the first method on the PFIFO thread.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "../tests/nv2a/fake_mmio.h"
#include "../tests/nv2a/gpu_fixture.h"
#include "../tests/nv2a/recording_renderer.h"
#include "nv2a/nv2a.h"
#include "nv2a/nv2a_int.h"

using namespace gpu;

// Divides by the performance-counter frequency, so t0 must be an earlier ps_now() reading and
// ps_now() must count in those ticks.
static double seconds_since(int64_t t0)
{
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return (double)(ps_now() - t0) / (double)f.QuadPart;
}

// Fills the push buffer with `words` after the bind, runs passes until get
// reaches put and returns the seconds taken.
static double fetch(Rig& r, const std::vector<uint32_t>& words)
{
    // With get and state back at zero, each call fetches from the start of the push buffer again,
    // over the words of the call before.
    r.fifo(NV_PFIFO_CACHE1_DMA_GET) = 0;
    r.fifo(NV_PFIFO_CACHE1_DMA_STATE) = 0;
    uint32_t p = r.bind_words(0, kKelvinHandle, 0);
    r.at(p, words);
    uint32_t put = p + (uint32_t)words.size() * 4;
    // The clock starts after the copy into guest memory, so only fetching and method handling are
    // timed. put is a byte offset, four per word: 4,000,000 words end 16,000,000 bytes past p.
    int64_t t0 = ps_now();
    r.run(put);
    while (r.get() != put && !r.suspended()) r.pass();
    double s = seconds_since(t0);
    // A suspended fetcher would leave get short of put for good, so the loop above also ends on
    // suspension. The time is still returned, and this message tells the reader not to rely on the
    // rate printed next.
    if (r.suspended()) printf("  (fetcher suspended, error %u)\n", r.error());
    return s;
}

// Builds one word stream per kind of traffic and sends them all through the same rig. The rates
// count methods or data words, leaving out the headers, and only the first stream gets an untimed
// pass.
static void throughput()
{
    // RAM and the DMA limit are both 64 MiB. The longest stream is the bulk one, 30000 * 257 words
    // or about 31 MB; larger counts must still fit behind kPushBase.
    Rig r(64u << 20);
    r.set_dma(kPushDma, kPushBase, 0x3FFFFFF);
    const int methods = 2000000;
    std::vector<uint32_t> single;
    single.reserve(methods * 2);
    for (int i = 0; i < methods; i++) {
        single.push_back(inc_hdr(0, 0x1D90, 1));  // SET_COLOR_CLEAR_VALUE, a register
        single.push_back((uint32_t)i);
    }
    fetch(r, single);  // warm the pages
    double s = fetch(r, single);
    printf("single-word methods:         %6.1f M methods/s (target 20)\n", methods / s / 1e6);

    // It has the same header-and-one-word shape as the stream before, so a difference between the
    // two rates comes from handling the method rather than from fetching.
    std::vector<uint32_t> nops;
    for (int i = 0; i < methods; i++) {
        nops.push_back(inc_hdr(0, 0x100, 1));  // NO_OPERATION 0
        nops.push_back(0);
    }
    s = fetch(r, nops);
    printf("single-word NO_OPERATION 0:  %6.1f M methods/s\n", methods / s / 1e6);

    const int bursts = 30000;
    std::vector<uint32_t> bulk;
    for (int b = 0; b < bursts; b++) {
        bulk.push_back(inc_hdr(0, 0x1000, 256));  // one light-context array per call
        // Adding b to the index gives every word of an array a new value in the next burst, so no
        // burst repeats the one before.
        for (int i = 0; i < 256; i++) bulk.push_back((uint32_t)(b + i));
    }
    s = fetch(r, bulk);
    printf("bulk words, whole arrays:    %6.1f M words/s (target 100)\n", bursts * 256.0 / s / 1e6);

    // The switch takes no device argument and stays set between fetches, so it must go back on
    // before the next bulk measurement.
    pgraph_set_bulk_methods(false);
    s = fetch(r, bulk);
    printf("the same, bulk methods off:  %6.1f M words/s\n", bursts * 256.0 / s / 1e6);
    pgraph_set_bulk_methods(true);

    // Vertex-program constants through the load cursor: 8 constants a burst.
    std::vector<uint32_t> constants;
    for (int b = 0; b < bursts * 4; b++) {
        constants.push_back(inc_hdr(0, 0x1EA4, 1));  // SET_TRANSFORM_CONSTANT_LOAD
        // The start slot runs from 0 to 183, so the eight constants that follow end at slot 191 at
        // the latest.
        constants.push_back((uint32_t)(b % 184));
        constants.push_back(inc_hdr(0, 0xB80, 32));  // SET_TRANSFORM_CONSTANT
        for (int i = 0; i < 32; i++) constants.push_back((uint32_t)(b + i));
    }
    s = fetch(r, constants);
    printf("constant upload, bulk:       %6.1f M words/s\n", bursts * 4 * 32.0 / s / 1e6);
    pgraph_set_bulk_methods(false);
    s = fetch(r, constants);
    printf("constant upload, word by word: %4.1f M words/s\n", bursts * 4 * 32.0 / s / 1e6);
    pgraph_set_bulk_methods(true);

    std::vector<uint32_t> noninc;
    // An eighth of the bursts, 3750 draws of 2047 words, keeps the total near the 7.68 million
    // words of the array test. 2047 is the most that the header's 11-bit count can hold.
    for (int b = 0; b < bursts / 8; b++) {
        noninc.push_back(inc_hdr(0, 0x17FC, 1));  // SET_BEGIN_END: points
        noninc.push_back(1);
        noninc.push_back(noninc_hdr(0, 0x1818, 2047));  // INLINE_ARRAY, the whole burst in one call
        for (int i = 0; i < 2047; i++) noninc.push_back((uint32_t)i);
        noninc.push_back(inc_hdr(0, 0x17FC, 1));
        noninc.push_back(0);
    }
    s = fetch(r, noninc);
    printf("inline vertex words:         %6.1f M words/s (draws of 2047 words, with the recording renderer's digests)\n", (bursts / 8) * 2047.0 / s / 1e6);
}

// Written by the hook on the PFIFO thread and polled by latency(), hence atomic. Zero means that
// the method hasn't been seen yet.
static std::atomic<int64_t> g_seen_at;
static void stamp(NV2AState*) { g_seen_at = ps_now(); }

// Starts the whole device and drives it through register writes, where throughput() steps the
// fetcher itself. Each sample publishes one method and spins until the hook has stamped it.
static void latency()
{
    const uint32_t ram_size = 16u << 20;
    uint8_t* ram = (uint8_t*)VirtualAlloc(nullptr, ram_size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    g_config.display.renderer = CONFIG_DISPLAY_RENDERER_NULL;
    nv2a_host_init(ram, ram_size);
    // The device pointer comes from the first registration with the fake MMIO layer, so
    // nv2a_host_init has to run before this.
    NV2AState* d = (NV2AState*)g_fake_mmio[0].opaque;
    while (!nv2a_renderer_ready()) Sleep(1);
    auto wr = [&](uint32_t addr, uint32_t v) { nv2a_mmio_write(d, addr, v, 4); };
    auto ramin_w = [&](hwaddr at, uint32_t v) { memcpy(d->ramin_ptr + at, &v, 4); };

    ramin_w(kKelvinObject, 0x97);
    // The 0x100 given here must equal the value written to NV_PFIFO_RAMHT below, or the lookup
    // would search another table. The entry is the handle followed by a context word with the
    // valid bit, the engine and the object's address in 16-byte units.
    hwaddr slot = ramht_slot(0x100, kKelvinHandle, 0);
    ramin_w(slot, kKelvinHandle);
    ramin_w(slot + 4, 0x80000000u | (ENGINE_GRAPHICS << 16) | (uint32_t)(kKelvinObject >> 4));
    ramin_w(kPushDma, 0x3D);
    ramin_w(kPushDma + 4, 0xFFFFF);
    ramin_w(kPushDma + 8, (uint32_t)kPushBase | 3);
    wr(0x2000 + NV_PFIFO_RAMHT, 0x100);
    wr(0x2000 + NV_PFIFO_MODE, 1);
    wr(0x2000 + NV_PFIFO_CACHE1_PUSH1, 0x100);
    wr(0x2000 + NV_PFIFO_CACHE1_DMA_INSTANCE, (uint32_t)(kPushDma >> 4));
    wr(0x400000 + NV_PGRAPH_FIFO, 1);
    wr(0x400000 + NV_PGRAPH_CTX_CONTROL, kPgraphCtxControlChidValid);
    // The pusher and puller are switched on last, once the hash table, the push-buffer object and
    // PGRAPH are set up for the first fetch.
    wr(0x2000 + NV_PFIFO_CACHE1_PUSH0, 1);
    wr(0x2000 + NV_PFIFO_CACHE1_PULL0, 1);
    wr(0x2000 + NV_PFIFO_CACHE1_DMA_PUSH, 1);

    uint32_t* pb = (uint32_t*)(ram + kPushBase);
    pb[0] = inc_hdr(0, 0, 1);
    pb[1] = kKelvinHandle;
    uint32_t put = 8;
    wr(0x800040, put);
    // Gives the thread time to consume the bind before the hook goes in and the samples begin.
    Sleep(10);
    g_rec_surface_update_hook = stamp;

    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    std::vector<double> us;
    for (int i = 0; i < 2000; i++) {
        // Both words must be in memory before put moves past them, because the thread may fetch
        // them at once.
        pb[put / 4] = inc_hdr(0, 0x110, 1);  // WAIT_FOR_IDLE: the renderer's surface_update
        pb[put / 4 + 1] = 0;
        put += 8;
        // Cleared before put is written; clearing it afterwards could wipe out the new stamp and
        // leave the loop below spinning.
        g_seen_at = 0;
        // Let the thread fall asleep first, as it does between a title's frames.
        if (i % 4 == 0) Sleep(1);
        int64_t t0 = ps_now();
        wr(0x800040, put);
        while (!g_seen_at) YieldProcessor();
        us.push_back((double)(g_seen_at - t0) * 1e6 / (double)f.QuadPart);
    }
    std::sort(us.begin(), us.end());
    // With 2000 sorted samples these are entries 1000, 1800, 1980 and 1999.
    printf("put to first method:         median %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n", us[us.size() / 2],
           us[us.size() * 9 / 10], us[us.size() * 99 / 100], us.back());
}

int main()
{
    throughput();
    latency();
    return 0;
}
