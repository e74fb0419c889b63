#include "nv2a/nv2a.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/mmio.h"
#include "kernel/kernel.h"
#include "log.h"
#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/profile.h"
#include "xbe.h"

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
// The start-up core clock: M 1, N 28, P 1, 233,333,324 Hz.
constexpr uint32_t kStartupNvpll = 0x11C01;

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

static const NV2ABlockInfo blocktable[] = {
    {"PMC", 0x000000, 0x1000, {pmc_read, pmc_write}},
    {"PBUS", 0x001000, 0x1000, {pbus_read, pbus_write}},
    {"PFIFO", 0x002000, 0x2000, {pfifo_read, pfifo_write}},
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
    {"PGRAPH", 0x400000, 0x2000, {pgraph_read, pgraph_write}},
    {"PCRTC", 0x600000, 0x1000, {pcrtc_read, pcrtc_write}},
    {"PRMCIO", 0x601000, 0x1000, {prmcio_read, prmcio_write}},
    {"PRAMDAC", 0x680000, 0x1000, {pramdac_read, pramdac_write}},
    {"PRMDIO", 0x681000, 0x1000, {prmdio_read, prmdio_write}},
    {nullptr, 0, 0, {nullptr, nullptr}},
    {"USER", 0x800000, 0x800000, {user_read, user_write}},
};
static_assert(sizeof blocktable / sizeof blocktable[0] == 21, "the block table has 21 rows");

static NV2AState* g_dev;
static MemoryRegion g_vram;

static void dirty_stats_register();

static CRITICAL_SECTION g_bql;
// Ready before any thread can reach a register or the display mode.
static struct BqlInit {
    BqlInit() { InitializeCriticalSection(&g_bql); }
} s_bql_init;

// The interrupt thread's wake-up, an auto-reset latch. A condition variable
// rather than a host event: under Wine an event signal or wait is a round trip
// to the shared server, which delays interrupts by milliseconds when other
// processes keep it busy.
static SRWLOCK g_irq_wake_lock = SRWLOCK_INIT;
static CONDITION_VARIABLE g_irq_wake = CONDITION_VARIABLE_INIT;
static bool g_irq_wake_set;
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

static double ticks_to_ms(int64_t ticks) { return (double)ticks * 1000.0 / (double)os_counter_frequency(); }
double nv2a_ticks_to_ms(int64_t ticks) { return ticks_to_ms(ticks); }

unsigned long nv2a_thread_id() { return GetCurrentThreadId(); }

void nv2a_exit_process(int code)
{
    log_run_exit_hooks();
    fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), (UINT)code);
    for (;;) Sleep(INFINITE);
}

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
    WM_CHECK(nv2a_bql_held());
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
    AcquireSRWLockExclusive(&g_irq_wake_lock);
    g_irq_wake_set = true;
    ReleaseSRWLockExclusive(&g_irq_wake_lock);
    WakeConditionVariable(&g_irq_wake);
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
    static const bool on = nv2a_env_on("XB_MMIO_SLOW");
    return on;
}

static std::atomic<int> g_unmapped_logged;
static std::atomic<int> g_slow_logged;

static void check_slow(bool write, uint32_t addr, int64_t t0)
{
    double ms = ticks_to_ms(ps_now() - t0);
    if (ms > 1.0 && nv2a_take_log_slot(g_slow_logged, kSlowLogLimit))
        logf("mmio slow: %s %06x %.1f ms", write ? "write" : "read", addr, ms);
}

uint32_t nv2a_mmio_read(void* opaque, uint32_t addr, unsigned size)
{
    const NV2ABlockInfo* b = nv2a_block_at(addr);
    if (!b) {
        if (nv2a_take_log_slot(g_unmapped_logged, kUnmappedLogLimit))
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
        if (nv2a_take_log_slot(g_unmapped_logged, kUnmappedLogLimit))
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
int nv2a_refresh_rate() { return g_refresh_hz.load(); }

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
             d->pfifo.regs[NV_PFIFO_CACHE1_DMA_GET], d->pfifo.regs[NV_PFIFO_CACHE1_DMA_PUT],
             d->pgraph.waiting_for_flip, d->pgraph.waiting_for_nop, d->pgraph.waiting_for_context_switch,
             d->pgraph.regs_[NV_PGRAPH_FIFO] & kPgraphFifoAccess, d->pmc.pending_interrupts, d->pmc.enabled_interrupts,
             d->pgraph.pending_interrupts, d->pgraph.enabled_interrupts, d->pfifo.pending_interrupts,
             d->pcrtc.pending_interrupts, d->pcrtc.enabled_interrupts, (int)g_irq_asserted.load(),
             d->pgraph.regs_[NV_PGRAPH_SURFACE]);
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
    d->pcrtc.start = 0;
    d->pramdac.core_clock_coeff = kStartupNvpll;
    d->pramdac.core_clock_freq = pramdac_core_clock(kStartupNvpll);
    d->pramdac.memory_clock_coeff = 0;
    d->pramdac.video_clock_coeff = 0x3C20D;
    d->pfifo.regs[NV_PFIFO_CACHE1_STATUS] |= kPfifoStatusLowMark;
    for (int i = 0; i < 256; i++) {
        d->puserdac.palette[i * 3 + 0] = (uint8_t)i;
        d->puserdac.palette[i * 3 + 1] = (uint8_t)i;
        d->puserdac.palette[i * 3 + 2] = (uint8_t)i;
    }
    pbus_init();
}

int nv2a_irq_deliver_burst(bool (*fire)(uint32_t irq))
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
        AcquireSRWLockExclusive(&g_irq_wake_lock);
        while (!g_irq_wake_set) SleepConditionVariableSRW(&g_irq_wake, &g_irq_wake_lock, INFINITE, 0);
        g_irq_wake_set = false;
        ReleaseSRWLockExclusive(&g_irq_wake_lock);
        int64_t raised = g_irq_raise_qpc.exchange(0);
        if (raised) {
            g_irq_wake_ticks += ps_now() - raised;
            g_irq_wake_count++;
        }
        // No device lock here: the title's routine runs on this thread and
        // acknowledges through register writes.
        nv2a_irq_deliver_burst(ke_fire_interrupt_c);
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
    int64_t freq = os_counter_frequency();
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

static void isr_stats_text(char* buf, int n) { ke_isr_stats(buf, (size_t)n); }

void nv2a_host_context_init() { nv2a_context_init(); }

static void start_host_thread(LPTHREAD_START_ROUTINE fn, const char* what)
{
    HANDLE h = CreateThread(nullptr, 0, fn, nullptr, 0, nullptr);
    if (!h) fatal("nv2a: cannot create the %s thread (%lu)", what, GetLastError());
    CloseHandle(h);
}

void nv2a_host_init(uint8_t* ram, uint32_t ram_size)
{
    WM_CHECK(!g_dev);
    g_ps_enabled = nv2a_env_on("XB_CPU_TIMING");
    logf("CPU phase timing: %s", g_ps_enabled ? "enabled" : "disabled (XB_CPU_TIMING=1 to enable)");

    NV2AState* d = (NV2AState*)calloc(1, sizeof *d);
    if (!d) abort();
    g_dev = d;
    g_vram.ptr = ram;
    g_vram.size = ram_size;
    d->vram = &g_vram;
    d->vram_ptr = ram;

    mmio_register_c(kNv2aWindowBase, kNv2aWindowSize, nv2a_mmio_read, nv2a_mmio_write, d, "NV2A");

    // Instance memory lies inside the window but is plain memory: it never traps.
    void* ramin = mmio_commit_memory(kRaminBase, kRaminSize);
    if (ramin != (void*)kRaminBase) {
        logf("nv2a: cannot commit RAMIN (%lu)", GetLastError());
        abort();
    }
    d->ramin_ptr = (uint8_t*)ramin;
    d->ramin.ptr = (uint8_t*)ramin;
    d->ramin.size = kRaminSize;

    memory_region_set_dirty(&g_vram, 0, ram_size);
    dirty_stats_register();
    nv2a_stats_register_text(NV2A_STAT_TEXT_ISR, isr_stats_text);
    nv2a_power_on(d);
    pgraph_init(d);
    ptimer_init(d);
    ptimer_reset(d);

    os_thread_create(&d->pfifo.thread, "nv2a.pfifo_thread", pfifo_thread, d, 0);
    start_host_thread(irq_thread, "interrupt");
    start_host_thread(vblank_thread, "vblank");

    logf("nv2a: initialized (vram %p, ramin %p)", (void*)ram, ramin);
}

// Guest-RAM change tracking. The host's write watching of the lower guest
// window is collected lazily, at most once per page and kick epoch, into one
// dirty map per client; a memo answers a repeated query for an unchanged
// range without any work.

constexpr unsigned kPageShift = 12;
constexpr hwaddr kPageSize = 0x1000;
constexpr uint32_t kTrackedPages = 0x8000;
constexpr int kDirtyMemoSlots = 1024;
constexpr int kMaxAccessHits = 16;
constexpr int kFaultLogLimit = 400;

struct DirtyMemo {
    uint64_t addr;
    uint64_t size;
    uint32_t epoch;
    uint32_t gen;
    uint8_t client;
    bool valid;
};

static uint8_t g_dirty[DIRTY_MEMORY_NUM][kTrackedPages];
static std::atomic<uint32_t> g_dirty_gen;
static uint32_t g_page_epoch[kTrackedPages];
static void* g_watch_buf[kTrackedPages];
static DirtyMemo g_dirty_memo[kDirtyMemoSlots];
static SRWLOCK g_dirty_lock = SRWLOCK_INIT;
static std::atomic<int64_t> g_ww_queries;
static std::atomic<int64_t> g_ww_sync_calls;
static std::atomic<int64_t> g_ww_ticks;
static std::atomic<int64_t> g_ww_discard_calls;

MemoryRegion* nv2a_vram_region() { return &g_vram; }

static bool tracked(const MemoryRegion* mr, hwaddr size) { return mr == &g_vram && g_vram.ptr && size != 0; }

// Pages of the region that are tracked: at most the 128 MiB window.
static uint32_t tracked_pages()
{
    uint64_t pages = (g_vram.size + kPageSize - 1) >> kPageShift;
    return pages < kTrackedPages ? (uint32_t)pages : kTrackedPages;
}

// [first, end) pages of a byte range, clipped to the tracked pages.
static bool page_span(hwaddr addr, hwaddr size, uint32_t* first, uint32_t* end)
{
    uint64_t limit = tracked_pages();
    uint64_t f = addr >> kPageShift;
    uint64_t e = ((addr + size - 1) >> kPageShift) + 1;
    if (size == 0 || f >= limit) return false;
    *first = (uint32_t)f;
    *end = (uint32_t)(e < limit ? e : limit);
    return true;
}

static bool dirty_memo_off()
{
    static const bool off = nv2a_env_on("XB_NO_DIRTY_MEMO");
    return off;
}

static unsigned memo_slot(hwaddr addr, hwaddr size)
{
    uint64_t h = ((uint64_t)addr * 0x000379B97F4A7C15ull) ^ ((uint64_t)size * 0x0002AE3D27D4EB4Full);
    return (unsigned)((h >> 40) & (kDirtyMemoSlots - 1));
}

// Collects the pages of [first, end) written since the last collection;
// under g_dirty_lock.
static void sync_run(uint32_t first, uint32_t end)
{
    g_ww_sync_calls++;
    ULONG_PTR count = end - first;
    DWORD granularity;
    if (GetWriteWatch(WRITE_WATCH_FLAG_RESET, g_vram.ptr + ((hwaddr)first << kPageShift),
                      (SIZE_T)(end - first) << kPageShift, g_watch_buf, &count, &granularity) != 0)
        return;
    for (ULONG_PTR i = 0; i < count; i++) {
        uint32_t p = (uint32_t)(((uint8_t*)g_watch_buf[i] - g_vram.ptr) >> kPageShift);
        if (p >= kTrackedPages) continue;
        for (auto& map : g_dirty) map[p] = 1;
    }
    g_dirty_gen++;
}

void nv2a_dirty_sync_range(hwaddr addr, hwaddr size)
{
    uint32_t first, end;
    if (!g_vram.ptr || !page_span(addr, size, &first, &end)) return;
    g_ww_queries++;
    uint32_t stamp = g_nv2a_kick_epoch.load() + 1;
    int64_t t0 = ps_now();
    AcquireSRWLockExclusive(&g_dirty_lock);
    int64_t run = -1;
    for (uint32_t p = first; p < end; p++) {
        if (g_page_epoch[p] == stamp) {
            if (run >= 0) sync_run((uint32_t)run, p);
            run = -1;
        } else {
            g_page_epoch[p] = stamp;
            if (run < 0) run = p;
        }
    }
    if (run >= 0) sync_run((uint32_t)run, end);
    ReleaseSRWLockExclusive(&g_dirty_lock);
    g_ww_ticks += ps_now() - t0;
}

bool memory_region_test_and_clear_dirty(MemoryRegion* mr, hwaddr addr, hwaddr size, unsigned client)
{
    if (!tracked(mr, size) || client >= DIRTY_MEMORY_NUM) return false;
    unsigned slot = memo_slot(addr, size);
    uint32_t epoch = g_nv2a_kick_epoch.load();
    if (!dirty_memo_off()) {
        AcquireSRWLockShared(&g_dirty_lock);
        const DirtyMemo& m = g_dirty_memo[slot];
        bool same = m.valid && m.addr == addr && m.size == size && m.client == client && m.epoch == epoch &&
                    m.gen == g_dirty_gen.load();
        ReleaseSRWLockShared(&g_dirty_lock);
        if (same) return false;
    }
    nv2a_dirty_sync_range(addr, size);
    bool dirty = false;
    AcquireSRWLockExclusive(&g_dirty_lock);
    uint32_t first, end;
    if (page_span(addr, size, &first, &end)) {
        uint8_t* map = g_dirty[client];
        for (uint32_t p = first; p < end; p++) {
            dirty |= map[p] != 0;
            map[p] = 0;
        }
    }
    // Written under the same lock hold as the clearing: a mark made after it
    // moves the generation on and so invalidates this answer.
    g_dirty_memo[slot] = {addr, size, epoch, g_dirty_gen.load(), (uint8_t)client, true};
    ReleaseSRWLockExclusive(&g_dirty_lock);
    return dirty;
}

static void mark_dirty(hwaddr addr, hwaddr size, int client)
{
    uint32_t first, end;
    AcquireSRWLockExclusive(&g_dirty_lock);
    if (page_span(addr, size, &first, &end)) {
        for (uint32_t p = first; p < end; p++) {
            if (client < 0) {
                for (auto& map : g_dirty) map[p] = 1;
            } else {
                g_dirty[client][p] = 1;
            }
        }
        g_dirty_gen++;
    }
    ReleaseSRWLockExclusive(&g_dirty_lock);
}

void memory_region_set_dirty(MemoryRegion* mr, hwaddr addr, hwaddr size)
{
    if (tracked(mr, size)) mark_dirty(addr, size, -1);
}

void memory_region_set_client_dirty(MemoryRegion* mr, hwaddr addr, hwaddr size, unsigned client)
{
    if (!tracked(mr, size) || client >= DIRTY_MEMORY_NUM) return;
    nv2a_dirty_discard(addr, size);
    mark_dirty(addr, size, (int)client);
}

void nv2a_dirty_discard(hwaddr addr, hwaddr size)
{
    uint32_t first, end;
    if (!g_vram.ptr || !page_span(addr, size, &first, &end)) return;
    g_ww_discard_calls++;
    AcquireSRWLockExclusive(&g_dirty_lock);
    ResetWriteWatch(g_vram.ptr + ((hwaddr)first << kPageShift), (SIZE_T)(end - first) << kPageShift);
    ReleaseSRWLockExclusive(&g_dirty_lock);
}

DirtyCounters nv2a_dirty_counters() { return {g_ww_queries.load(), g_ww_sync_calls.load(), g_ww_discard_calls.load()}; }

static int64_t take_kick_epoch() { return g_nv2a_kick_epoch.load(); }
static int64_t take_ww_queries() { return g_ww_queries.exchange(0); }
static int64_t take_ww_sync_calls() { return g_ww_sync_calls.exchange(0); }
static int64_t take_ww_ticks() { return g_ww_ticks.exchange(0); }
static int64_t take_ww_discards() { return g_ww_discard_calls.exchange(0); }

static void dirty_stats_register()
{
    nv2a_stats_register_counter(NV2A_STAT_KICK_EPOCH, take_kick_epoch);
    nv2a_stats_register_counter(NV2A_STAT_WW_QUERIES, take_ww_queries);
    nv2a_stats_register_counter(NV2A_STAT_WW_SYNC_CALLS, take_ww_sync_calls);
    nv2a_stats_register_counter(NV2A_STAT_WW_TICKS, take_ww_ticks);
    nv2a_stats_register_counter(NV2A_STAT_WW_DISCARDS, take_ww_discards);
}

// Access traps: watched ranges whose pages stay inaccessible until title code
// touches them; the first access calls the watch back on the faulting thread.

struct AccessHit {
    MemAccessCallbackFunc cb;
    void* opaque;
    MemoryRegion* mr;
};

static MemAccessCallback* g_access_cbs;
static SRWLOCK g_access_lock = SRWLOCK_INIT;
static bool g_access_handler_installed;
static bool g_fault_log_on;
static std::atomic<int> g_fault_logged;
// Counts the trap's changes of page protection, so that the fault handler can
// tell a fault that a watch explained when it was raised from a foreign one.
static std::atomic<uint32_t> g_access_gen;

static void protect_range(hwaddr addr, hwaddr len, DWORD prot)
{
    hwaddr first = addr & ~(kPageSize - 1);
    hwaddr end = (addr + len + kPageSize - 1) & ~(kPageSize - 1);
    if (end > g_vram.size) end = g_vram.size;
    if (len == 0 || first >= end) return;
    DWORD old;
    VirtualProtect(g_vram.ptr + first, (SIZE_T)(end - first), prot, &old);
    g_access_gen.fetch_add(1);
}

static bool overlaps(const MemAccessCallback* r, hwaddr addr, hwaddr len)
{
    return r->addr < addr + len && addr < r->addr + r->len;
}

// Lifts the watches over [addr, addr+len): an armed one opens its pages for
// writing after a write and for reading only after a read, so that a later
// write traps again. Up to `max` of the overlapping watches are returned in
// `hits`; *found counts them all. With `open` false the watches are lifted
// but their pages stay as they are (open_overlapping opens them later).
static int disarm_overlapping(hwaddr addr, hwaddr len, AccessHit* hits, int max, bool write, int* found = nullptr,
                              bool open = true)
{
    int n = 0, all = 0;
    AcquireSRWLockExclusive(&g_access_lock);
    for (MemAccessCallback* r = g_access_cbs; r; r = r->next) {
        if (!overlaps(r, addr, len)) continue;
        all++;
        if (r->armed) {
            r->armed = false;
            if (open) protect_range(r->addr, r->len, write ? PAGE_READWRITE : PAGE_READONLY);
        }
        if (n < max) hits[n++] = {r->cb, r->opaque, r->mr};
    }
    if (open && write && n > 0) protect_range(addr, len, PAGE_READWRITE);
    ReleaseSRWLockExclusive(&g_access_lock);
    if (found) *found = all;
    return n;
}

// Raises the pages of [first, end) that are closed to `prot`, leaving open
// ones as they are; under g_access_lock.
static void open_closed_pages(hwaddr first, hwaddr end, DWORD prot)
{
    if (end > g_vram.size) end = g_vram.size;
    while (first < end) {
        MEMORY_BASIC_INFORMATION mbi;
        if (!VirtualQuery(g_vram.ptr + first, &mbi, sizeof mbi)) return;
        hwaddr run_end = (hwaddr)((uint8_t*)mbi.BaseAddress - g_vram.ptr) + mbi.RegionSize;
        if (run_end > end) run_end = end;
        if (mbi.State == MEM_COMMIT && (mbi.Protect & 0xFF) == PAGE_NOACCESS) protect_range(first, run_end - first, prot);
        first = run_end;
    }
}

// Opens the pages of the lifted watches over [addr, addr+len) once their
// callbacks are done: for reading, or for writing too after a write. A watch
// armed again meanwhile stays closed.
static void open_overlapping(hwaddr addr, hwaddr len, bool write)
{
    AcquireSRWLockExclusive(&g_access_lock);
    for (MemAccessCallback* r = g_access_cbs; r; r = r->next) {
        if (!overlaps(r, addr, len) || r->armed) continue;
        if (write)
            protect_range(r->addr, r->len, PAGE_READWRITE);
        else
            open_closed_pages(r->addr & ~(kPageSize - 1), r->addr + r->len, PAGE_READONLY);
    }
    ReleaseSRWLockExclusive(&g_access_lock);
}

// Watches over [addr, addr+len); *armed counts those whose pages are closed.
static int watches_over(hwaddr addr, hwaddr len, int* armed = nullptr)
{
    int n = 0, closed = 0;
    AcquireSRWLockShared(&g_access_lock);
    for (const MemAccessCallback* r = g_access_cbs; r; r = r->next) {
        if (!overlaps(r, addr, len)) continue;
        n++;
        closed += r->armed;
    }
    ReleaseSRWLockShared(&g_access_lock);
    if (armed) *armed = closed;
    return n;
}

static DWORD page_protection(hwaddr page)
{
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(g_vram.ptr + page, &mbi, sizeof mbi) || mbi.State != MEM_COMMIT) return PAGE_NOACCESS;
    return mbi.Protect;
}

static bool page_allows(hwaddr page, bool write)
{
    DWORD p = page_protection(page) & 0xFF;
    if (write) return p == PAGE_READWRITE || p == PAGE_EXECUTE_READWRITE;
    return p != PAGE_NOACCESS && p != 0;
}

static void log_fault(bool write, hwaddr page, const CONTEXT* ctx)
{
    if (!nv2a_take_log_slot(g_fault_logged, kFaultLogLimit)) return;
    char module[MAX_PATH] = "";
    HMODULE h = nullptr;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           (LPCSTR)(uintptr_t)ctx->Eip, &h) &&
        GetModuleFileNameA(h, module, sizeof module)) {
        const char* slash = strrchr(module, '\\');
        if (slash) memmove(module, slash + 1, strlen(slash + 1) + 1);
    }
    uint32_t ret[4] = {};
    const uint32_t* sp = (const uint32_t*)(uintptr_t)ctx->Esp;
    if (!IsBadReadPtr(sp, sizeof ret)) memcpy(ret, sp, sizeof ret);
    logf("surface fault: %s addr %08llx eip %08x tid %lu %s ret %08x %08x %08x %08x", write ? "W" : "R",
         (unsigned long long)page, (unsigned)ctx->Eip, GetCurrentThreadId(), module, ret[0], ret[1], ret[2], ret[3]);
}

static void call_hits(const AccessHit* hits, int n, hwaddr addr, hwaddr len, bool write)
{
    for (int i = 0; i < n; i++) hits[i].cb(hits[i].opaque, hits[i].mr, addr, len, write);
}

__attribute__((force_align_arg_pointer)) static LONG CALLBACK access_fault_handler(EXCEPTION_POINTERS* ep)
{
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    if (rec->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || rec->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    ULONG_PTR kind = rec->ExceptionInformation[0];
    uintptr_t at = rec->ExceptionInformation[1];
    uintptr_t base = (uintptr_t)g_vram.ptr;
    // Reads and writes only: an execute fault is never a watch's.
    if ((kind != 0 && kind != 1) || at < base || at - base >= g_vram.size) return EXCEPTION_CONTINUE_SEARCH;
    hwaddr page = (at - base) & ~(kPageSize - 1);
    bool write = kind == 1;
    uintptr_t eip = ep->ContextRecord->Eip;
    bool title = xbe_title_code(eip);
    // The page is decided by its protection now, not at the fault: another
    // thread may have lifted, removed or re-armed the watch in between.
    uint32_t gen = g_access_gen.load();
    if (page_allows(page, write)) return EXCEPTION_CONTINUE_EXECUTION;
    if (watches_over(page, kPageSize)) {
        if (g_fault_log_on) log_fault(write, page, ep->ContextRecord);
        AccessHit hits[kMaxAccessHits];
        bool readable = write && page_protection(page) == PAGE_READONLY;
        if (title) {
            // The pages open only once the callbacks are done: they wait until
            // what the GPU drew is in guest RAM, and a thread that touches the
            // range meanwhile must fault and wait as well, not read or write
            // the memory under the write-back. A write to a page opened for
            // reading opens that page alone.
            int n = disarm_overlapping(page, kPageSize, hits, kMaxAccessHits, write, nullptr, false);
            call_hits(hits, n, page, kPageSize, write);
            if (readable)
                protect_range(page, kPageSize, PAGE_READWRITE);
            else
                open_overlapping(page, kPageSize, write);
        } else if (readable) {
            protect_range(page, kPageSize, PAGE_READWRITE);
        } else {
            // Runtime code touching a watched page only opens it.
            disarm_overlapping(page, kPageSize, nullptr, 0, write);
            if (write) protect_range(page, kPageSize, PAGE_READWRITE);
        }
        gen = g_access_gen.load();
    }
    // The access runs again when the page is open, when a watch keeps it closed
    // (an armed one: the PFIFO thread arms on every pass, also while a callback
    // waits for it; a lifted one: another thread's callback still waits for
    // its write-back and opens the pages after it; the retry faults and is
    // reported once more), or when the trap has changed a protection since (a
    // watch came or went meanwhile). Only a closed page that no watch and no
    // such change explains is passed on.
    if (page_allows(page, write)) return EXCEPTION_CONTINUE_EXECUTION;
    int armed = 0;
    int watched = watches_over(page, kPageSize, &armed);
    if (armed || g_access_gen.load() != gen || page_allows(page, write)) return EXCEPTION_CONTINUE_EXECUTION;
    if (watched) {
        SwitchToThread();
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

MemAccessCallback* mem_access_callback_insert(void*, MemoryRegion* mr, hwaddr addr, hwaddr len,
                                              MemAccessCallbackFunc cb, void* opaque)
{
    MemAccessCallback* r = (MemAccessCallback*)calloc(1, sizeof *r);
    if (!r) abort();
    r->addr = addr;
    r->len = len;
    r->cb = cb;
    r->opaque = opaque;
    r->mr = mr;
    AcquireSRWLockExclusive(&g_access_lock);
    if (!g_access_handler_installed) {
        g_fault_log_on = nv2a_env_on("XB_FAULT_LOG");
        // First in the chain: a watched page must be opened before any other
        // handler looks at the fault.
        if (!AddVectoredExceptionHandler(1, access_fault_handler)) fatal("nv2a: cannot install the access trap");
        g_access_handler_installed = true;
    }
    r->next = g_access_cbs;
    g_access_cbs = r;
    ReleaseSRWLockExclusive(&g_access_lock);
    return r;
}

void mem_access_callback_remove_by_ref(void*, MemAccessCallback* cb)
{
    if (!cb) return;
    bool found = false;
    AcquireSRWLockExclusive(&g_access_lock);
    for (MemAccessCallback** link = &g_access_cbs; *link; link = &(*link)->next) {
        if (*link == cb) {
            *link = cb->next;
            protect_range(cb->addr, cb->len, PAGE_READWRITE);
            found = true;
            break;
        }
    }
    ReleaseSRWLockExclusive(&g_access_lock);
    // A record removed twice is not freed twice.
    if (found) free(cb);
}

void nv2a_arm_access_callbacks()
{
    AcquireSRWLockExclusive(&g_access_lock);
    for (MemAccessCallback* r = g_access_cbs; r; r = r->next) {
        if (r->armed) continue;
        r->armed = true;
        protect_range(r->addr, r->len, PAGE_NOACCESS);
    }
    ReleaseSRWLockExclusive(&g_access_lock);
}

// Clips [p, p+len) to guest RAM as guest offsets.
static bool clip_to_vram(uintptr_t p, uint64_t len, hwaddr* off, hwaddr* n)
{
    uintptr_t base = (uintptr_t)g_vram.ptr;
    uint64_t lo = p, hi = (uint64_t)p + len;
    uint64_t end = (uint64_t)base + g_vram.size;
    if (!g_vram.ptr || len == 0 || hi <= base || lo >= end) return false;
    if (lo < base) lo = base;
    if (hi > end) hi = end;
    *off = lo - base;
    *n = hi - lo;
    return true;
}

void nv2a_host_cpu_access(uint32_t va, uint32_t len, bool write)
{
    hwaddr o, n;
    if (!clip_to_vram(va, len, &o, &n)) return;
    AccessHit hits[kMaxAccessHits];
    call_hits(hits, disarm_overlapping(o, n, hits, kMaxAccessHits, write), o, n, write);
}

bool nv2a_gl_is_guest_ptr(const void* p)
{
    uintptr_t a = (uintptr_t)p, base = (uintptr_t)g_vram.ptr;
    return g_vram.ptr && a >= base && a - base < g_vram.size;
}

void nv2a_gl_guest_access(const void* p, size_t len, bool write)
{
    hwaddr o, n;
    if (!len || !g_access_cbs || !nv2a_gl_is_guest_ptr(p) || !clip_to_vram((uintptr_t)p, len, &o, &n)) return;
    hwaddr first = o & ~(kPageSize - 1);
    hwaddr end = (o + n + kPageSize - 1) & ~(kPageSize - 1);
    int found = 0;
    disarm_overlapping(first, end - first, nullptr, 0, write, &found);
    // A watch already lifted by a read leaves its pages read-only, and a fault
    // inside OpenGL never reaches the trap: a write needs them writable now.
    // A watch lifted by a title access whose callback still waits keeps its
    // pages closed: a read needs them readable now.
    if (write && found) {
        protect_range(first, end - first, PAGE_READWRITE);
    } else if (found) {
        AcquireSRWLockExclusive(&g_access_lock);
        open_closed_pages(first, end, PAGE_READONLY);
        ReleaseSRWLockExclusive(&g_access_lock);
    }
}
