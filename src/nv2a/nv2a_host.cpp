#include "nv2a/nv2a.h"

#include <windows.h>

#include <atomic>
#include <cassert>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/mmio.h"
#include "log.h"
#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/profile.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x2
#endif

constexpr uint32_t kNv2aWindowBase = 0xFD000000;
constexpr uint32_t kNv2aWindowSize = 0x1000000;
constexpr uintptr_t kRaminBase = 0xFD700000;
constexpr SIZE_T kRaminSize = 0x100000;
constexpr int kNv2aIrq = 3;
constexpr int kUnmappedLogLimit = 64;
constexpr int kSlowLogLimit = 299;
constexpr int kIrqBurstMax = 1002;
constexpr int kIrqBurstDirect = 5;
constexpr uint32_t kStatsEveryVblanks = 120;
constexpr int64_t kHundredNsPerSecond = 10000000;

// Legacy VGA ports, reached through PRMCIO and PRMVIO with the port as offset.
enum {
    VGA_CRT_IM = 0x3B4,
    VGA_CRT_DM = 0x3B5,
    VGA_IS1_RM = 0x3BA,
    VGA_ATT_W = 0x3C0,
    VGA_ATT_R = 0x3C1,
    VGA_MIS_W = 0x3C2,
    VGA_SEQ_I = 0x3C4,
    VGA_SEQ_D = 0x3C5,
    VGA_MIS_R = 0x3CC,
    VGA_GFX_I = 0x3CE,
    VGA_GFX_D = 0x3CF,
    VGA_CRT_IC = 0x3D4,
    VGA_CRT_DC = 0x3D5,
    VGA_IS1_RC = 0x3DA,
};

// The DAC palette port (PRMDIO).
enum {
    VGA_PEL_IW = 0x3C8,
    VGA_PEL_D = 0x3C9,
};

constexpr uint8_t kVgaAttrPaletteAccess = 0x20;
constexpr int kPaletteBytes = 768;

// PFIFO registers the host sets at power-on.
constexpr hwaddr kPfifoCache1Status = 0x1214;
constexpr uint32_t kPfifoCache1StatusLowMark = 1u << 4;
// Registers the diagnostics line shows.
constexpr hwaddr kPfifoCache1DmaPut = 0x1240;
constexpr hwaddr kPfifoCache1DmaGet = 0x1244;
constexpr hwaddr kPgraphSurface = 0x710;
constexpr hwaddr kPgraphFifo = 0x720;

// PFIFO, PGRAPH and USER get their handlers with the command path; until then
// they answer like an unimplemented offset.
static uint64_t absent_read(void*, hwaddr, unsigned) { return 0; }
static void absent_write(void*, hwaddr, uint64_t, unsigned) {}

static const NV2ABlockInfo blocktable[] = {
    {"PMC", 0x000000, 0x1000, {pmc_read, pmc_write}},
    {"PBUS", 0x001000, 0x1000, {pbus_read, pbus_write}},
    {"PFIFO", 0x002000, 0x2000, {absent_read, absent_write}},
    {nullptr, 0, 0, {nullptr, nullptr}},
    {"PRMA", 0x007000, 0x1000, {prma_read, prma_write}},
    {"PVIDEO", 0x008000, 0x1000, {pvideo_read, pvideo_write}},
    {"PTIMER", 0x009000, 0x1000, {ptimer_read, ptimer_write}},
    {"PCOUNTER", 0x00A000, 0x1000, {pcounter_read, pcounter_write}},
    {"PVPE", 0x00B000, 0x1000, {pvpe_read, pvpe_write}},
    {"PTV", 0x00D000, 0x1000, {ptv_read, ptv_write}},
    {"PRMFB", 0x0A0000, 0x20000, {prmfb_read, prmfb_write}},
    {"PRMVIO", 0x0C0000, 0x1000, {prmvio_read, prmvio_write}},
    {"PFB", 0x100000, 0x1000, {pfb_read, pfb_write}},
    {"PSTRAPS", 0x101000, 0x1000, {pstraps_read, pstraps_write}},
    {"PGRAPH", 0x400000, 0x2000, {absent_read, absent_write}},
    {"PCRTC", 0x600000, 0x1000, {pcrtc_read, pcrtc_write}},
    {"PRMCIO", 0x601000, 0x1000, {prmcio_read, prmcio_write}},
    {"PRAMDAC", 0x680000, 0x1000, {pramdac_read, pramdac_write}},
    {"PRMDIO", 0x681000, 0x1000, {prmdio_read, prmdio_write}},
    {nullptr, 0, 0, {nullptr, nullptr}},
    {"USER", 0x800000, 0x800000, {absent_read, absent_write}},
};
static_assert(sizeof blocktable / sizeof blocktable[0] == 21, "the block table has 21 rows");

static NV2AState* g_dev;
static MemoryRegion g_vram;

static CRITICAL_SECTION g_bql;
// Ready before any thread can reach a register or the display mode.
static struct BqlInit {
    BqlInit() { InitializeCriticalSection(&g_bql); }
} s_bql_init;

static HANDLE g_irq_event;
static std::atomic<bool> g_irq_asserted;
static std::atomic<int64_t> g_irq_raise_qpc;
static std::atomic<int64_t> g_irq_wake_ticks;
static std::atomic<long> g_irq_wake_count;
static std::atomic<uint32_t> g_nv2a_vblank_count;
static std::atomic<int> g_refresh_hz{60};
float g_nv2a_ui_squash = 1.0f;

static struct {
    uint32_t pitch = 2560;
    int width = 640;
    int height = 480;
} g_display;

static std::atomic<int64_t (*)()> g_stat_take[NV2A_STAT__COUNT];
static std::atomic<void (*)(char*, int)> g_stat_text[NV2A_STAT_TEXT__COUNT];
static std::atomic<void (*)()> g_stat_report[NV2A_STAT_REPORT__COUNT];
static SRWLOCK g_stats_lock = SRWLOCK_INIT;

static int64_t counter_frequency()
{
    static int64_t freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return (int64_t)f.QuadPart;
    }();
    return freq;
}

static double ticks_to_ms(int64_t ticks) { return (double)ticks * 1000.0 / (double)counter_frequency(); }

int64_t ps_now()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

void nv2a_bql_lock() { EnterCriticalSection(&g_bql); }
void nv2a_bql_unlock() { LeaveCriticalSection(&g_bql); }
bool nv2a_bql_held() { return g_bql.OwningThread == (HANDLE)(uintptr_t)GetCurrentThreadId(); }

bool nv2a_irq_line() { return g_irq_asserted.load(std::memory_order_relaxed); }
uint32_t nv2a_vblank_count() { return g_nv2a_vblank_count.load(); }

void nv2a_update_irq(NV2AState* d)
{
    assert(nv2a_bql_held());
    uint32_t p = d->pmc.pending_interrupts & ~kPmcIntrBlockBits;
    if (d->pfifo.pending_interrupts & d->pfifo.enabled_interrupts) p |= kPmcIntrPfifo;
    if (d->pgraph.pending_interrupts & d->pgraph.enabled_interrupts) p |= kPmcIntrPgraph;
    if (d->pcrtc.pending_interrupts & d->pcrtc.enabled_interrupts) p |= kPmcIntrPcrtc;
    if (d->ptimer.pending_interrupts & d->ptimer.enabled_interrupts) p |= kPmcIntrPtimer;
    d->pmc.pending_interrupts = p;
    if (p == 0) {
        g_irq_asserted = false;
        return;
    }
    bool up = d->pmc.enabled_interrupts != 0;
    g_irq_asserted = up;
    if (!up) return;
    // Latency is measured from the first raise that the thread has not served yet.
    int64_t none = 0;
    g_irq_raise_qpc.compare_exchange_strong(none, ps_now());
    if (g_irq_event) SetEvent(g_irq_event);
}

const NV2ABlockInfo* nv2a_block_at(uint32_t addr)
{
    for (const NV2ABlockInfo& b : blocktable) {
        if (addr >= b.offset && addr < b.offset + b.size) return &b;
    }
    return nullptr;
}

static bool mmio_slow_log_on()
{
    static const bool on = [] {
        const char* v = getenv("XB_MMIO_SLOW");
        return v && *v;
    }();
    return on;
}

static std::atomic<int> g_unmapped_logged;
static std::atomic<int> g_slow_logged;

static bool take_log_slot(std::atomic<int>& used, int limit)
{
    return used.load(std::memory_order_relaxed) < limit && used.fetch_add(1) < limit;
}

static void check_slow(bool write, uint32_t addr, int64_t t0)
{
    double ms = ticks_to_ms(ps_now() - t0);
    if (ms > 1.0 && take_log_slot(g_slow_logged, kSlowLogLimit))
        logf("mmio slow: %s %06x %.1f ms", write ? "write" : "read", addr, ms);
}

uint32_t nv2a_mmio_read(void* opaque, uint32_t addr, unsigned size)
{
    const NV2ABlockInfo* b = nv2a_block_at(addr);
    if (!b) {
        if (take_log_slot(g_unmapped_logged, kUnmappedLogLimit))
            logf("nv2a: read from unmapped MMIO offset %06x (size %u)", addr, size);
        return 0;
    }
    // The stamp costs as much as the dispatch itself: only when asked for.
    bool timed = mmio_slow_log_on();
    int64_t t0 = timed ? ps_now() : 0;
    nv2a_bql_lock();
    uint64_t r = b->ops.read(opaque, addr - b->offset, size);
    nv2a_bql_unlock();
    if (timed) check_slow(false, addr, t0);
    return (uint32_t)r;
}

void nv2a_mmio_write(void* opaque, uint32_t addr, uint32_t val, unsigned size)
{
    const NV2ABlockInfo* b = nv2a_block_at(addr);
    if (!b) {
        if (take_log_slot(g_unmapped_logged, kUnmappedLogLimit))
            logf("nv2a: write to unmapped MMIO offset %06x = %08x (size %u)", addr, val, size);
        return;
    }
    bool timed = mmio_slow_log_on();
    int64_t t0 = timed ? ps_now() : 0;
    nv2a_bql_lock();
    b->ops.write(opaque, addr - b->offset, val, size);
    nv2a_bql_unlock();
    if (timed) check_slow(true, addr, t0);
}

uint32_t vga_ioport_read(VGACommonState* s, uint32_t port)
{
    // Titles wait for the retrace bit to change; it toggles on every read.
    static uint8_t retrace;
    switch (port) {
    case VGA_CRT_IM:
    case VGA_CRT_IC:
        return s->cr_index;
    case VGA_CRT_DM:
    case VGA_CRT_DC:
        return s->cr[s->cr_index];
    case VGA_IS1_RM:
    case VGA_IS1_RC:
        s->ar_flip_flop = 0;
        retrace ^= 9;
        return retrace;
    case VGA_ATT_W:
        return s->ar_index;
    case VGA_ATT_R:
        return s->ar[s->ar_index & 0x1F];
    case VGA_MIS_W:
        return 0xFF;
    case VGA_SEQ_I:
        return s->sr_index;
    case VGA_SEQ_D:
        return s->sr[s->sr_index];
    case VGA_MIS_R:
        return s->msr;
    case VGA_GFX_I:
        return s->gr_index;
    case VGA_GFX_D:
        return s->gr[s->gr_index];
    default:
        return 0xFF;
    }
}

void vga_ioport_write(VGACommonState* s, uint32_t port, uint32_t val)
{
    uint8_t v = (uint8_t)val;
    switch (port) {
    case VGA_CRT_IM:
    case VGA_CRT_IC:
        s->cr_index = v;
        break;
    case VGA_CRT_DM:
    case VGA_CRT_DC:
        s->cr[s->cr_index] = v;
        break;
    case VGA_ATT_W:
        // The attribute port alternates between index and data.
        if (s->ar_flip_flop)
            s->ar[s->ar_index & 0x1F] = v;
        else
            s->ar_index = v & 0x3F;
        s->ar_flip_flop ^= 1;
        break;
    case VGA_MIS_W:
        s->msr = v;
        break;
    case VGA_SEQ_I:
        s->sr_index = v;
        break;
    case VGA_SEQ_D:
        s->sr[s->sr_index] = v;
        break;
    case VGA_GFX_I:
        s->gr_index = v;
        break;
    case VGA_GFX_D:
        s->gr[s->gr_index] = v;
        break;
    default:
        break;
    }
}

uint64_t prmcio_read(void* opaque, hwaddr addr, unsigned size)
{
    return vga_ioport_read(&((NV2AState*)opaque)->vga, (uint32_t)addr);
}

void prmcio_write(void* opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    // An attribute index written here keeps the palette reachable by the display.
    if (addr == VGA_ATT_W && !d->vga.ar_flip_flop) val |= kVgaAttrPaletteAccess;
    vga_ioport_write(&d->vga, (uint32_t)addr, (uint32_t)val);
}

uint64_t prmvio_read(void* opaque, hwaddr addr, unsigned size)
{
    return vga_ioport_read(&((NV2AState*)opaque)->vga, (uint32_t)addr);
}

void prmvio_write(void* opaque, hwaddr addr, uint64_t val, unsigned size)
{
    vga_ioport_write(&((NV2AState*)opaque)->vga, (uint32_t)addr, (uint32_t)val);
}

uint64_t prmdio_read(void* opaque, hwaddr addr, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    switch (addr) {
    case VGA_PEL_IW:
        return d->puserdac.write_mode_address / 3;
    default:
        return 0;
    }
}

void prmdio_write(void* opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    switch (addr) {
    case VGA_PEL_IW:
        d->puserdac.write_mode_address = (uint16_t)((val & 0xFF) * 3);
        break;
    case VGA_PEL_D:
        d->puserdac.palette[d->puserdac.write_mode_address % kPaletteBytes] = (uint8_t)val;
        d->puserdac.write_mode_address++;
        break;
    default:
        break;
    }
}

static NV2AState* state_of(VGACommonState* s) { return (NV2AState*)((char*)s - offsetof(NV2AState, vga)); }

void nv2a_get_resolution(VGACommonState*, int* width, int* height)
{
    *width = g_display.width;
    *height = g_display.height;
}

void nv2a_get_params(VGACommonState* s, VGADisplayParams* params)
{
    params->line_offset = (int)g_display.pitch;
    params->start_addr = (int)(state_of(s)->pcrtc.start / 4);
    params->line_compare = 0;
}

void nv2a_av_set_display_mode(uint32_t framebuffer, uint32_t pitch, uint32_t format, int width, int height)
{
    NV2AState* d = g_dev;
    g_display.width = width;
    g_display.height = height;
    if (d) {
        // 1080 lines go out interlaced: the scan-out holds one field of 540.
        d->vga.cr[0x39] = height == 1080 ? 0x00 : 0xFF;
        if (height == 1080) g_display.height = 540;
    }
    g_display.pitch = pitch;
    if (d) {
        nv2a_bql_lock();
        d->pcrtc.start = framebuffer & 0x0FFFFFFF;
        nv2a_bql_unlock();
    }
}

const uint8_t* nv2a_get_dac_palette() { return g_dev ? g_dev->puserdac.palette : nullptr; }

void nv2a_set_refresh_rate(int hz) { g_refresh_hz = hz > 0 ? hz : 60; }

void nv2a_set_ui_squash(float s) { g_nv2a_ui_squash = s > 0 ? s : 1.0f; }

void nv2a_debug_state(char* buf, int n)
{
    NV2AState* d = g_dev;
    if (n <= 0) return;
    if (!d) {
        buf[0] = 0;
        return;
    }
    snprintf(buf, n,
             "get %08x put %08x flipwait %d nopwait %d ctxwait %d fifo_access %d | pmc pend %08x en %08x | pgraph "
             "pend %08x en %08x | pfifo pend %08x | pcrtc pend %08x en %08x | irq_asserted %d | surface %08x",
             d->pfifo.regs[kPfifoCache1DmaGet], d->pfifo.regs[kPfifoCache1DmaPut], d->pgraph.waiting_for_flip,
             d->pgraph.waiting_for_nop, d->pgraph.waiting_for_context_switch, d->pgraph.regs_[kPgraphFifo] & 1,
             d->pmc.pending_interrupts, d->pmc.enabled_interrupts, d->pgraph.pending_interrupts,
             d->pgraph.enabled_interrupts, d->pfifo.pending_interrupts, d->pcrtc.pending_interrupts,
             d->pcrtc.enabled_interrupts, (int)g_irq_asserted.load(), d->pgraph.regs_[kPgraphSurface]);
}

void nv2a_power_on(NV2AState* d)
{
    d->vga.get_resolution = nv2a_get_resolution;
    d->vga.get_params = nv2a_get_params;
    d->vga.msr = 1;
    d->vga.cr[0x39] = 0xFF;
    os_mutex_init(&d->pfifo.lock);
    os_cond_init(&d->pfifo.fifo_cond);
    os_cond_init(&d->pfifo.fifo_idle_cond);
    os_mutex_init(&d->pgraph.lock);
    d->pcrtc.start = 0;
    d->pramdac.core_clock_coeff = 0x11C01;
    d->pramdac.core_clock_freq = 233333324;
    d->pramdac.memory_clock_coeff = 0;
    d->pramdac.video_clock_coeff = 0x3C20D;
    d->pfifo.regs[kPfifoCache1Status] |= kPfifoCache1StatusLowMark;
    for (int i = 0; i < 256; i++) {
        d->puserdac.palette[i * 3 + 0] = (uint8_t)i;
        d->puserdac.palette[i * 3 + 1] = (uint8_t)i;
        d->puserdac.palette[i * 3 + 2] = (uint8_t)i;
    }
    pbus_init();
}

// Until the kernel delivers interrupts, no routine is ever connected.
static bool no_interrupt_routine(int) { return false; }

static bool (*const g_irq_fire)(int irq) = no_interrupt_routine;

int nv2a_irq_deliver_burst(bool (*fire)(int irq))
{
    int delivered = 0;
    while (g_irq_asserted.load(std::memory_order_relaxed) && delivered < kIrqBurstMax) {
        if (!fire(kNv2aIrq)) break;
        delivered++;
        // A title that keeps the line up must not starve the other threads.
        if (delivered > kIrqBurstDirect) Sleep(0);
    }
    return delivered;
}

static DWORD WINAPI irq_thread(void*)
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    for (;;) {
        WaitForSingleObject(g_irq_event, INFINITE);
        int64_t raised = g_irq_raise_qpc.exchange(0);
        if (raised) {
            g_irq_wake_ticks += ps_now() - raised;
            g_irq_wake_count++;
        }
        // No device lock here: the title's routine runs on this thread and
        // acknowledges through register writes.
        nv2a_irq_deliver_burst(g_irq_fire);
    }
    return 0;
}

int64_t nv2a_vblank_next_wait(VblankSchedule* s, int64_t now, int64_t freq, int hz)
{
    s->n++;
    int64_t target = s->start + (int64_t)((double)s->n * (double)freq / (double)hz);
    int64_t d = (target - now) * kHundredNsPerSecond / freq;
    if (d < -kHundredNsPerSecond) {
        // After a host suspend: start again rather than burst the missed ticks.
        s->start = now;
        s->n = 0;
        return 0;
    }
    return d;
}

void nv2a_vblank_tick(NV2AState* d)
{
    nv2a_bql_lock();
    d->pcrtc.pending_interrupts |= kPcrtcIntrVblank;
    d->pcrtc.raster = 0;
    nv2a_update_irq(d);
    nv2a_bql_unlock();
    g_nv2a_vblank_count++;
}

static DWORD WINAPI vblank_thread(void*)
{
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (!timer) timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    if (!timer) fatal("nv2a: cannot create the vblank timer (%lu)", GetLastError());
    int64_t freq = counter_frequency();
    VblankSchedule s = {ps_now(), 0};
    for (;;) {
        int64_t wait = nv2a_vblank_next_wait(&s, ps_now(), freq, g_refresh_hz.load());
        if (wait >= 1) {
            LARGE_INTEGER due;
            due.QuadPart = -wait;
            SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
            WaitForSingleObject(timer, INFINITE);
        }
        nv2a_vblank_tick(g_dev);
        if (nv2a_vblank_count() % kStatsEveryVblanks == 0) nv2a_stats_report();
    }
    return 0;
}

void nv2a_stats_register_counter(Nv2aStatCounter c, int64_t (*take)()) { g_stat_take[c] = take; }
void nv2a_stats_register_text(Nv2aStatText t, void (*fill)(char* buf, int n)) { g_stat_text[t] = fill; }
void nv2a_stats_register_report(Nv2aStatReport r, void (*report)()) { g_stat_report[r] = report; }

static int64_t stat_take(Nv2aStatCounter c)
{
    int64_t (*take)() = g_stat_take[c];
    return take ? take() : 0;
}

static void stat_text(Nv2aStatText t, char* buf, int n)
{
    buf[0] = 0;
    void (*fill)(char*, int) = g_stat_text[t];
    if (fill) fill(buf, n);
}

static void stat_report(Nv2aStatReport r)
{
    void (*report)() = g_stat_report[r];
    if (report) report();
}

// snprintf that keeps `len` inside the buffer when the text is cut.
static void append(char* buf, size_t size, size_t* len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
static void append(char* buf, size_t size, size_t* len, const char* fmt, ...)
{
    if (*len >= size - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *len, size - *len, fmt, ap);
    va_end(ap);
    if (n > 0) *len = *len + (size_t)n < size - 1 ? *len + n : size - 1;
}

void nv2a_stats_report()
{
    AcquireSRWLockExclusive(&g_stats_lock);

    char counters[1024];
    size_t clen = 0;
    counters[0] = 0;
    for (unsigned i = 0; i < NV2A_PROF__COUNT && clen < 960; i++) {
        int v = nv2a_profile_get_counter_value(i);
        if (v) append(counters, sizeof counters, &clen, "%s=%d ", nv2a_profile_get_counter_name(i), v);
    }

    // The kick epoch keys the dirty tracker's per-epoch work, so it is never
    // reset here: the line shows how far it moved.
    static uint32_t last_epoch;
    uint32_t epoch = (uint32_t)stat_take(NV2A_STAT_KICK_EPOCH);
    uint32_t epochs = epoch - last_epoch;
    last_epoch = epoch;
    long queries = (long)stat_take(NV2A_STAT_WW_QUERIES);
    long nops = (long)stat_take(NV2A_STAT_NOP_COUNT);
    double nop_ms = ticks_to_ms(stat_take(NV2A_STAT_NOP_WAIT_TICKS));
    long wakes = g_irq_wake_count.exchange(0);
    double wake_ms = ticks_to_ms(g_irq_wake_ticks.exchange(0));
    logf("dirty: epochs %u queries %ld | nop irqs %ld, total wait %.1f ms (avg %.3f ms) | irq wakes %ld avg %.3f ms",
         epochs, queries, nops, nop_ms, nops ? nop_ms / nops : 0.0, wakes, wakes ? wake_ms / wakes : 0.0);

    char vis[160], isr[160];
    stat_text(NV2A_STAT_TEXT_VIS, vis, sizeof vis);
    stat_text(NV2A_STAT_TEXT_ISR, isr, sizeof isr);
    logf("%s | %s", vis, isr);

    stat_report(NV2A_STAT_REPORT_D3D8_UP);
    stat_report(NV2A_STAT_REPORT_D3D8_INDEXED);
    stat_report(NV2A_STAT_REPORT_D3D8_RESOURCES);

    int sp[6];
    for (int i = 0; i < 6; i++) sp[i] = (int)stat_take((Nv2aStatCounter)(NV2A_STAT_SP_REBIND + i));
    if (g_ps_enabled) {
        char phases[1800];
        size_t plen = 0;
        phases[0] = 0;
        for (int i = 0; i < PS__COUNT; i++) {
            append(phases, sizeof phases, &plen, "%s %.0fms/%d ", g_ps_names[i], ticks_to_ms(g_ps_ticks[i]),
                   g_ps_calls[i]);
            g_ps_ticks[i] = 0;
            g_ps_calls[i] = 0;
        }
        logf("gpu time: %s | rebind %d memdirty %d (unchanged %d) create %d park %d restore %d", phases, sp[0], sp[1],
             sp[2], sp[3], sp[4], sp[5]);
    }

    stat_report(NV2A_STAT_REPORT_GECT);

    const NV2AStats& st = g_nv2a_stats;
    int fps = (int)__atomic_exchange_n(&g_nv2a_stats.increment_fps, 0u, __ATOMIC_RELAXED);
    int last_ms = st.frame_history[(st.frame_ptr + kNv2aFrameHistory - 1) % kNv2aFrameHistory].mspf;
    long syncs = (long)stat_take(NV2A_STAT_WW_SYNC_CALLS);
    double sync_ms = ticks_to_ms(stat_take(NV2A_STAT_WW_TICKS));
    long discards = (long)stat_take(NV2A_STAT_WW_DISCARDS);
    long deferred = (long)stat_take(NV2A_STAT_REPORTS_DEFERRED);
    long blocking = (long)stat_take(NV2A_STAT_REPORTS_BLOCKING);
    logf("perf: %d fps, last frame %d ms | ww sync %ld (%.1f ms) discard %ld | reports deferred %ld blocking %ld | %s",
         fps, last_ms, syncs, sync_ms, discards, deferred, blocking, counters);

    ReleaseSRWLockExclusive(&g_stats_lock);
}

static void start_host_thread(LPTHREAD_START_ROUTINE fn, const char* what)
{
    HANDLE h = CreateThread(nullptr, 0, fn, nullptr, 0, nullptr);
    if (!h) fatal("nv2a: cannot create the %s thread (%lu)", what, GetLastError());
    CloseHandle(h);
}

void nv2a_host_init(uint8_t* ram, uint32_t ram_size)
{
    assert(!g_dev);
    const char* timing = getenv("XB_CPU_TIMING");
    g_ps_enabled = timing && *timing;
    logf("CPU phase timing: %s", g_ps_enabled ? "enabled" : "disabled (XB_CPU_TIMING=1 to enable)");

    g_irq_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!g_irq_event) fatal("nv2a: cannot create the interrupt event (%lu)", GetLastError());

    NV2AState* d = (NV2AState*)calloc(1, sizeof *d);
    if (!d) abort();
    g_dev = d;
    g_vram.ptr = ram;
    g_vram.size = ram_size;
    d->vram = &g_vram;
    d->vram_ptr = ram;

    mmio_register_c(kNv2aWindowBase, kNv2aWindowSize, nv2a_mmio_read, nv2a_mmio_write, d, "NV2A");

    // Instance memory lies inside the window but is plain memory: it never traps.
    void* ramin = VirtualAlloc((void*)kRaminBase, kRaminSize, MEM_COMMIT, PAGE_READWRITE);
    if (ramin != (void*)kRaminBase) {
        logf("nv2a: cannot commit RAMIN (%lu)", GetLastError());
        abort();
    }
    d->ramin_ptr = (uint8_t*)ramin;
    d->ramin.ptr = (uint8_t*)ramin;
    d->ramin.size = kRaminSize;

    nv2a_power_on(d);
    ptimer_init(d);
    ptimer_reset(d);

    start_host_thread(irq_thread, "interrupt");
    start_host_thread(vblank_thread, "vblank");

    logf("nv2a: initialized (vram %p, ramin %p)", (void*)ram, ramin);
}

// Stand-in until the guest-RAM access watches exist: nothing is watched yet.
void nv2a_host_cpu_access(uint32_t va, uint32_t len, bool write) {}
