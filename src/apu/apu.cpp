// The APU register window, its interrupt evaluation and the frame thread that
// renders 32-sample frames at 48 kHz, paced by the host stream's fill level.
#include "apu/apu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "apu/debug.h"
#include "apu/vp/vp.h"
#include "audio/audio_out.h"
#include "cpu/mmio.h"
#include "log.h"
#include "nv2a/nv2a.h"

// Decodes register accesses in the APU window, derives the interrupt level from them and runs the
// thread that renders audio frames. An access goes to the VP, GP or EP handlers by its 64 KB
// block, or else to the global registers, and is timed either way. The frame thread holds the
// device lock except while it waits, yields or evaluates the interrupt. On each pass it parks if
// asked, refreshes the interrupt, holds while the sample engine is stopped or trapped, paces each
// eighth frame, then renders. Start-up creates the thread with a pause already requested, so reset
// finishes before the first frame.
MCPXAPUState* g_state;

// While this is above zero the frame thread gives up the device lock between frames, for up to 500
// us.
std::atomic<int> g_apu_cpu_waiters;
int64_t g_apu_vp_lock_wait_us, g_apu_vp_us, g_apu_dsp_us;
static std::atomic<int> g_apu_mmio_count;
static std::atomic<int64_t> g_apu_mmio_ticks;
static std::atomic<int> g_apu_mmio_slow;
static std::atomic<uint32_t> g_apu_slow_addr;
// Milliseconds at which the current hold began or was last reported; zero means the frame thread
// is not held.
static int64_t g_apu_stall_start;
static int g_apu_hold_reports;
static int g_apu_windows_closed;

constexpr uint32_t kSubVp = 0x20000, kSubGp = 0x30000, kSubEp = 0x50000;
constexpr uint32_t kGlobalEnd = 0x20000;
constexpr int kHoldReportsMax = 40;
constexpr int64_t kPacingRebaseUs = 1000000;

static MemoryRegion g_apu_ram;

// Either mode bit counts as running, so only an XCNTMODE of 0 stops the frames.
static bool xcntmode_running(MCPXAPUState* d) { return (apu_reg(d, APU_SECTL) & kSectlXcntmode) != 0; }
static bool fe_trapped(MCPXAPUState* d) { return (apu_reg(d, APU_FECTL) & kFectlTrapMask) != 0; }

// Returns the line level and makes ISTS bit 0 agree with it; the caller passes the level on. The
// trap bit is taken from FECTL at every evaluation, so it comes back for as long as the trap field
// is nonzero.
bool mcpx_apu_update_irq(MCPXAPUState* d)
{
    if (fe_trapped(d)) apu_reg_or(d, APU_ISTS, kIstsFeTrapped);
    uint32_t ien = apu_reg(d, APU_IEN);
    // IEN bit 0 is the master enable and cannot be a cause by itself. With IEN 0x11 and ISTS 0x10
    // the result is 0x10, so the line rises and ISTS becomes 0x11; with IEN 0x10 the line stays
    // low.
    if ((ien & kIstsSummary) && (ien & apu_reg(d, APU_ISTS) & ~kIstsSummary)) {
        apu_reg_or(d, APU_ISTS, kIstsSummary);
        return true;
    }
    apu_reg_and(d, APU_ISTS, ~kIstsSummary);
    return false;
}

// The guest word behind the memory-write data register: only whole words that
// lie inside guest RAM are written.
static void fe_memory_write(MCPXAPUState* d, uint32_t value)
{
    // The top four address bits are dropped, so 0x80012340 writes at RAM offset 0x12340.
    uint32_t pa = apu_reg(d, APU_FEMEMADDR) & 0x0FFFFFFF;
    if ((uint64_t)pa + 4 > d->ram->size) {
        static std::atomic<int> logged;
        if (nv2a_take_log_slot(logged, 8)) logf("apu: guest memory write at %08x outside RAM dropped", pa);
        return;
    }
    // The bytes are laid out low byte first by hand and copied, so the guest address needs no
    // alignment.
    uint8_t b[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
    memcpy(d->ram_ptr + pa, b, 4);
    memory_region_set_dirty(d->ram, pa, 4);
}

static uint32_t global_read(MCPXAPUState* d, uint32_t addr)
{
    // One frame is 32 samples, so the counter is the frame count times 32: after 3 frames it reads
    // 96. It moves in whole frames and ignores values written to its cell.
    if (addr == APU_XGSCNT) return (uint32_t)d->ep_frame_div << 5;
    // The register array has one element per byte offset, so this bound is also the array's
    // length.
    if (addr < kGlobalEnd) return apu_reg(d, addr);
    return 0;
}

static void global_write(MCPXAPUState* d, uint32_t addr, uint32_t val)
{
    switch (addr) {
    case APU_ISTS:
        // Writing a one clears that status bit and writing a zero leaves it. The atomic AND keeps
        // bits that another thread sets at the same moment.
        apu_reg_and(d, APU_ISTS, ~val);
        // Evaluated after the clear, so the line drops only if no enabled cause remains.
        // Acknowledging 0x10 while FECTL still shows a trap sets the bit again at once.
        mcpx_apu_host_set_irq(mcpx_apu_update_irq(d));
        os_cond_broadcast(&d->cond);
        break;
    case APU_FECTL:
    case APU_SECTL:
        apu_reg_set(d, addr, val);
        // Wakes a frame thread waiting in frame_held, which would otherwise notice the new mode or
        // trap state only when its 5 ms timeout ends.
        os_cond_broadcast(&d->cond);
        break;
    case APU_FEMEMDATA:
        fe_memory_write(d, val);
        apu_reg_set(d, addr, val);
        break;
    default:
        if (addr < kGlobalEnd) apu_reg_set(d, addr, val);
        break;
    }
}

static const MemoryRegionOps* sub_window(uint32_t addr, uint32_t* rel)
{
    // The low 16 bits are the offset within a block: 0x30124 gives the GP handler and offset
    // 0x124. Blocks without a handler, such as 0x40000, fall to the global path, which reads zero
    // and ignores writes from 0x20000 up.
    switch (addr & ~0xFFFFu) {
    case kSubVp:
        *rel = addr - kSubVp;
        return &vp_ops;
    case kSubGp:
        *rel = addr - kSubGp;
        return &gp_ops;
    case kSubEp:
        *rel = addr - kSubEp;
        return &ep_ops;
    default:
        return nullptr;
    }
}

// Access times are kept in nanoseconds of the host clock.
constexpr int64_t kTicksPerSecond = 1000000000;

static void account(uint32_t addr, int64_t t0)
{
    int64_t dt = os_clock_get_ns(OS_CLOCK_HOST) - t0;
    g_apu_mmio_count.fetch_add(1, std::memory_order_relaxed);
    g_apu_mmio_ticks.fetch_add(dt, std::memory_order_relaxed);
    // Slow means longer than half a millisecond: 500,000 ns times 2000 equals one second in ticks.
    if (dt * 2000 > kTicksPerSecond) {
        g_apu_mmio_slow.fetch_add(1, std::memory_order_relaxed);
        g_apu_slow_addr.store(addr, std::memory_order_relaxed);
    }
}

uint32_t apu_host_mmio_read(void* opaque, uint32_t addr, unsigned size)
{
    MCPXAPUState* d = (MCPXAPUState*)opaque;
    int64_t t0 = os_clock_get_ns(OS_CLOCK_HOST);
    uint32_t rel, v;
    if (const MemoryRegionOps* ops = sub_window(addr, &rel))
        v = (uint32_t)ops->read(d, rel, size);
    else
        v = global_read(d, addr);
    account(addr, t0);
    return v;
}

void apu_host_mmio_write(void* opaque, uint32_t addr, uint32_t val, unsigned size)
{
    MCPXAPUState* d = (MCPXAPUState*)opaque;
    int64_t t0 = os_clock_get_ns(OS_CLOCK_HOST);
    uint32_t rel;
    if (const MemoryRegionOps* ops = sub_window(addr, &rel))
        ops->write(d, rel, val, size);
    else
        global_write(d, addr, val);
    account(addr, t0);
}

// The caller must hold the lock. The wait releases it so that the frame thread can reach its
// parking point, and the loop guards against wakeups that come before is_idle is set. The thread
// stays parked until mcpx_apu_resume, even if the caller drops the lock.
void mcpx_apu_wait_for_idle(MCPXAPUState* d)
{
    d->pause_requested = true;
    os_cond_signal(&d->cond);
    while (!d->is_idle) os_cond_wait(&d->idle_cond, &d->lock);
}

void mcpx_apu_resume(MCPXAPUState* d)
{
    d->pause_requested = false;
    os_cond_signal(&d->cond);
}

// Needs the lock held and the frame thread parked, because registers and voice state are replaced
// together.
static void mcpx_apu_reset_locked(MCPXAPUState* d)
{
    memset(d->regs, 0, sizeof d->regs);
    mcpx_apu_vp_reset(d);
    if (d->gp.dsp) dsp_invalidate_opcache(d->gp.dsp);
    if (d->ep.dsp) dsp_invalidate_opcache(d->ep.dsp);
    d->set_irq = false;
}

void mcpx_apu_host_init(uint8_t* ram, uint32_t ram_size)
{
    MCPXAPUState* d = new (std::nothrow) MCPXAPUState();
    if (!d) fatal("apu: cannot allocate the device state");
    g_state = d;

    const char* dsp_env = getenv("XB_AUDIO_DSP");
    if (dsp_env && strcmp(dsp_env, "0") == 0) {
        g_config.audio.use_dsp = false;
        logf("apu: DSP disabled (XB_AUDIO_DSP=0)");
    }
    g_apu_ram = {ram, ram_size};
    d->ram = &g_apu_ram;
    d->ram_ptr = ram;

    mmio_register_c(kApuBase, kApuSize, apu_host_mmio_read, apu_host_mmio_write, d, "APU");

    d->exiting = false;
    d->set_irq = false;
    // Set before the thread exists, so its first pass parks instead of rendering from state that
    // has not been reset.
    d->pause_requested = true;
    d->is_idle = false;
    os_mutex_init(&d->lock);
    // Held across the rest of the set-up; the new thread blocks on it until mcpx_apu_wait_for_idle
    // releases it.
    os_mutex_lock(&d->lock);
    os_cond_init(&d->cond);
    os_cond_init(&d->idle_cond);

    mcpx_apu_vp_init(d);
    mcpx_apu_dsp_init(d);

    Error* err = nullptr;
    mcpx_apu_monitor_init(d, &err);
    // A failed audio output is only logged. Without a stream the pacing runs from the clock alone.
    if (err) {
        logf("apu: audio output init failed: %s", err->msg);
        free(err->msg);
        free(err);
    }

    os_thread_create(&d->apu_thread, "mcpx.apu_thread", mcpx_apu_frame_thread, d, 0);
    mcpx_apu_wait_for_idle(d);
    mcpx_apu_reset_locked(d);
    mcpx_apu_resume(d);
    os_mutex_unlock(&d->lock);
    logf("apu: initialized");
}

// The interrupt line is evaluated under the big lock, which the frame thread
// never takes while it holds its own.
static void frame_update_irq(MCPXAPUState* d)
{
    // Cleared first: a request made while the line is evaluated is seen next time.
    d->set_irq = false;
    // The big lock is taken only after this one is released. A thread that holds the big lock and
    // wants the device lock could otherwise deadlock with this one. Device state may change in the
    // gap, so the caller tests it afresh afterwards.
    os_mutex_unlock(&d->lock);
    nv2a_bql_lock();
    mcpx_apu_host_set_irq(mcpx_apu_update_irq(d));
    nv2a_bql_unlock();
    os_mutex_lock(&d->lock);
}

// Returns true when no frame may be rendered yet, after waiting up to 5 ms with the lock released.
// The caller then restarts its loop, so pause, exit and interrupt state are looked at again.
static bool frame_held(MCPXAPUState* d)
{
    if (xcntmode_running(d) && !fe_trapped(d)) {
        g_apu_stall_start = 0;
        return false;
    }
    int64_t now = apu_now_us() / 1000;
    if (g_apu_stall_start == 0) g_apu_stall_start = now;
    if (now - g_apu_stall_start > 50) {
        if (g_apu_hold_reports++ < kHoldReportsMax)
            logf("apu: frame thread held %lld ms: xcntmode %d fectl %08x ists %08x ien %08x",
                 (long long)(now - g_apu_stall_start), (int)((apu_reg(d, APU_SECTL) >> 3) & 3),
                 apu_reg(d, APU_FECTL), apu_reg(d, APU_ISTS), apu_reg(d, APU_IEN));
        // Restarting the measure spaces the reports of one long hold more than 50 ms apart, and
        // each gives the time since the previous one. The cap of 40 covers the whole run.
        g_apu_stall_start = now;
    }
    os_cond_timedwait(&d->cond, &d->lock, 5);
    return true;
}

// Releasing and retaking a mutex at once can let the same thread win it again, so this stays off
// the lock until the waiters are gone or 500 us have passed. The limit keeps a steady stream of
// waiters from starving the audio.
static void yield_to_title(MCPXAPUState* d)
{
    if (g_apu_cpu_waiters.load() == 0) return;
    os_mutex_unlock(&d->lock);
    int64_t t0 = apu_now_us();
    while (g_apu_cpu_waiters.load() != 0 && apu_now_us() - t0 < 500) std::this_thread::yield();
    os_mutex_lock(&d->lock);
}

// Returns -1 without a stream, which the pacing tells apart from an empty queue at 0.
static int stream_queued(MCPXAPUState* d)
{
    return d->monitor.stream ? SDL_GetAudioStreamQueued(d->monitor.stream) : -1;
}

// Once per 256-sample period: wait while the host queue is full, start at once
// when it runs low, and otherwise keep to a 5333 us clock steered towards the
// middle of the two thresholds.
static void pace_period(MCPXAPUState* d)
{
    auto& th = d->throttle;
    int64_t now = apu_now_us();
    if (th.deviation.last_us > 0) {
        // Lateness against the nominal period: 5400 us since the last one gives 67, and an early
        // start gives a negative value. The first period has no predecessor and is not counted.
        int64_t dev = now - th.deviation.last_us - kPeriodUs;
        if (th.deviation.count == 0 || dev < th.deviation.min_us) th.deviation.min_us = dev;
        if (th.deviation.count == 0 || dev > th.deviation.max_us) th.deviation.max_us = dev;
        th.deviation.sum_us += dev;
        th.deviation.count++;
    }
    th.deviation.last_us = now;

    const int low = d->monitor.queued_bytes_low, high = d->monitor.queued_bytes_high;
    int q = stream_queued(d);
    if (q >= 0) {
        if (th.queued_bytes_count == 0 || q < th.queued_bytes_min) th.queued_bytes_min = q;
        if (th.queued_bytes_count == 0 || q > th.queued_bytes_max) th.queued_bytes_max = q;
        th.queued_bytes_sum += q;
        th.queued_bytes_count++;
        if (q >= high)
            th.pacing.backoff++;
        else if (q > low)
            th.pacing.ok++;
        else
            th.pacing.speedup++;
    }
    if (q >= 0 && !d->pause_requested) {
        // The wait releases the lock, so a pause request can arrive during it and must end the
        // loop, or the caller of mcpx_apu_wait_for_idle would wait for the queue to drain.
        while (q >= high) {
            os_cond_timedwait(&d->cond, &d->lock, 5);
            if (d->pause_requested) break;
            q = stream_queued(d);
        }
    }
    // Leaves the scheduled time unmoved, so periods started early to refill the queue do not push
    // the clock ahead.
    if (q >= 0 && q <= low) return;

    now = apu_now_us();
    // A period started late is made up by the next ones starting at once; only
    // after a stall of a second does the clock start afresh (a loaded host that
    // wakes the thread late must not lose audio time). With a device the queue's
    // high mark still bounds the catch-up.
    if (d->next_frame_time_us == 0 || now > d->next_frame_time_us + kPacingRebaseUs) d->next_frame_time_us = now;
    // A start time already past gives a negative remainder and no wait. Less than 1000 us is not
    // waited for either, since the timed wait takes whole milliseconds.
    while (!d->pause_requested) {
        int64_t r = d->next_frame_time_us - now;
        if (r < 1000) break;
        os_cond_timedwait(&d->cond, &d->lock, (int)(r / 1000));
        now = apu_now_us();
    }
    // Advanced from the scheduled time and not from now, so waking early or late does not add up
    // to drift.
    d->next_frame_time_us += kPeriodUs;
    // A nudge of 1 us per period: above the middle the next start moves later so the queue drains,
    // below it earlier so the queue fills.
    if (q >= 0) {
        int mid = (low + high) / 2;
        if (q > mid)
            d->next_frame_time_us += 1;
        else if (q < mid)
            d->next_frame_time_us -= 1;
    }
}

static void close_accounting_window(MCPXAPUState* d, int64_t now)
{
    McpxApuDebug& dbg = g_dbg;
    int64_t elapsed = now - d->frame_count_time_us;
    dbg.utilization = (float)d->frame_work_acc_us / (float)elapsed;
    // Adding half the elapsed time rounds to nearest: 1500 frames in 1,000,200 us give 1500, where
    // plain division would give 1499.
    dbg.frames_processed = (int)((d->frame_count * 1000000LL + elapsed / 2) / elapsed);
    // Logged on every fifth window. The access counts cover all five, while the utilization, vp
    // and dsp shares cover just the last, because those sums restart at each window.
    if (++g_apu_windows_closed % 5 == 0) {
        int64_t ticks = g_apu_mmio_ticks.exchange(0);
        logf("apu: utilization %.2f (vp %.2f [locked-voice wait %.2f] dsp %.2f, %d vp workers%s), %d frames/s | "
             "mmio %ld (%.1f ms) slow %ld last slow %05x",
             dbg.utilization, (double)g_apu_vp_us / elapsed, (double)g_apu_vp_lock_wait_us / elapsed,
             (double)g_apu_dsp_us / elapsed, dbg.vp.num_workers, g_config.audio.use_dsp ? "" : ", DSP off",
             dbg.frames_processed, (long)g_apu_mmio_count.exchange(0), (double)ticks * 1000.0 / kTicksPerSecond,
             (long)g_apu_mmio_slow.exchange(0), g_apu_slow_addr.load());
    }
    g_apu_vp_us = g_apu_dsp_us = g_apu_vp_lock_wait_us = 0;

    auto& th = d->throttle;
    int decisions = th.pacing.backoff + th.pacing.ok + th.pacing.speedup;
    if (th.deviation.count > 0 && decisions > 0) {
        dbg.throttle.pacing.backoff = (float)th.pacing.backoff / decisions;
        dbg.throttle.pacing.ok = (float)th.pacing.ok / decisions;
        dbg.throttle.pacing.speedup = (float)th.pacing.speedup / decisions;
        dbg.throttle.deviation.min_us = (float)th.deviation.min_us;
        dbg.throttle.deviation.avg_us = (float)th.deviation.sum_us / th.deviation.count;
        dbg.throttle.deviation.max_us = (float)th.deviation.max_us;
        if (th.queued_bytes_count > 0) {
            // 192 bytes are one millisecond of 16-bit stereo at 48 kHz, so 1920 queued bytes read
            // as 10 ms.
            dbg.throttle.latency.min_ms = th.queued_bytes_min / 192.0f;
            dbg.throttle.latency.avg_ms = (float)th.queued_bytes_sum / th.queued_bytes_count / 192.0f;
            dbg.throttle.latency.max_ms = th.queued_bytes_max / 192.0f;
        }
        dbg.throttle.latency.low_ms = d->monitor.queued_bytes_low / 192.0f;
        dbg.throttle.latency.high_ms = d->monitor.queued_bytes_high / 192.0f;
        int64_t last = th.deviation.last_us;
        memset(&th, 0, sizeof th);
        th.deviation.last_us = last;  // the next period's lateness is measured from here
    }
    // Starts at one because the frame now being rendered belongs to the new window, and
    // render_frame does not count it separately.
    d->frame_count = 1;
    d->frame_work_acc_us = 0;
    d->frame_count_time_us = now;
}

static void render_frame(MCPXAPUState* d)
{
    mcpx_apu_update_dsp_preference(d);
    mcpx_debug_begin_frame();
    g_dbg.gp_realtime = d->gp.realtime;
    g_dbg.ep_realtime = d->ep.realtime;

    int64_t start = apu_now_us();
    if (start - d->frame_count_time_us >= 1000000)
        close_accounting_window(d, start);
    else
        d->frame_count++;

    float mixbins[kMixBins][kFrameSamples];
    memset(mixbins, 0, sizeof mixbins);
    int64_t t = apu_now_us();
    mcpx_apu_vp_frame(d, mixbins);
    int64_t t2 = apu_now_us();
    g_apu_vp_us += t2 - t;
    mcpx_apu_dsp_frame(d, mixbins);
    g_apu_dsp_us += apu_now_us() - t2;
    mcpx_apu_monitor_frame(d);

    // Advances the guest's sample counter by 32 and, through its low three bits, decides when the
    // next period is paced.
    d->ep_frame_div++;
    d->frame_work_acc_us += (int)(apu_now_us() - start);
    mcpx_debug_end_frame();
}

void* mcpx_apu_frame_thread(void* arg)
{
    MCPXAPUState* d = (MCPXAPUState*)arg;
    os_mutex_lock(&d->lock);
    while (!d->exiting) {
        if (d->pause_requested) {
            // Set under the lock just before the wait releases it, so whoever sees it true knows
            // that no frame is in progress.
            d->is_idle = true;
            os_cond_signal(&d->idle_cond);
            os_cond_wait(&d->cond, &d->lock);
            d->is_idle = false;
            continue;
        }
        // While the engine is stopped or trapped the interrupt is evaluated on every pass, so a
        // trap raised in FECTL reaches the line without any ISTS write.
        if (!xcntmode_running(d) || fe_trapped(d)) d->set_irq = true;
        if (d->set_irq) frame_update_irq(d);
        if (frame_held(d)) continue;
        yield_to_title(d);
        // Eight frames of 32 samples make one 256-sample period, so seven of every eight frames
        // follow without pacing.
        if ((d->ep_frame_div & 7) == 0) pace_period(d);
        render_frame(d);
    }
    os_mutex_unlock(&d->lock);
    return nullptr;
}

// ---------------------------------------------------------------------------
// The GP and EP units are not built yet: the DSPs stay off, the monitor taps
// the voice processor's own mix, and the sub-windows are plain cells. These
// stand-ins go away when src/apu/dsp provides the real units.

static uint64_t dsp_off_read(MCPXAPUGPState* u, hwaddr addr)
{
    // Cells are indexed by byte offset and only aligned words exist; other reads give zero and
    // other writes are dropped.
    return addr < 0x10000 && (addr & 3) == 0 ? u->regs[addr] : 0;
}
static void dsp_off_write(MCPXAPUGPState* u, hwaddr addr, uint64_t val)
{
    if (addr < 0x10000 && (addr & 3) == 0) u->regs[addr] = (uint32_t)val;
}
static uint64_t gp_off_read(void* o, hwaddr a, unsigned) { return dsp_off_read(&((MCPXAPUState*)o)->gp, a); }
static void gp_off_write(void* o, hwaddr a, uint64_t v, unsigned) { dsp_off_write(&((MCPXAPUState*)o)->gp, a, v); }
static uint64_t ep_off_read(void* o, hwaddr a, unsigned) { return dsp_off_read(&((MCPXAPUState*)o)->ep, a); }
static void ep_off_write(void* o, hwaddr a, uint64_t v, unsigned) { dsp_off_write(&((MCPXAPUState*)o)->ep, a, v); }
const MemoryRegionOps gp_ops = {gp_off_read, gp_off_write};
const MemoryRegionOps ep_ops = {ep_off_read, ep_off_write};

void mcpx_apu_dsp_init(MCPXAPUState* d) { mcpx_apu_update_dsp_preference(d); }
void mcpx_apu_dsp_frame(MCPXAPUState*, float[kMixBins][kFrameSamples]) {}
// Runs at start-up and again before each frame, so a different monitor point or realtime flag set
// in between does not last.
void mcpx_apu_update_dsp_preference(MCPXAPUState* d)
{
    d->monitor.point = MCPX_APU_DEBUG_MON_VP;
    d->gp.realtime = d->ep.realtime = false;
}
void dsp_invalidate_opcache(DSPState*) {}
