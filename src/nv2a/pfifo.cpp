// The command fetcher: the PFIFO register block, RAMHT and DMA objects, and
// the PFIFO thread whose pusher decodes the title's push buffer in guest RAM
// and hands whole method bursts to PGRAPH.
#include <x86intrin.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nv2a/nv2a.h"
#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/profile.h"

constexpr uint32_t kRunoutStatusEmpty = 0x10;
constexpr uint32_t kPush0Access = 1u << 0;
constexpr uint32_t kPull0Access = 1u << 0;
constexpr uint32_t kDmaInstanceMask = 0xFFFF;
constexpr uint32_t kSubroutineActive = 1u << 0;

// Command words, tested in this order.
constexpr uint32_t kCmdOldJumpMask = 0xE0000003, kCmdOldJump = 0x20000000;
constexpr uint32_t kCmdOldJumpTarget = 0x1FFFFFFC;
constexpr uint32_t kCmdKindMask = 3, kCmdCall = 2, kCmdJump = 1;
constexpr uint32_t kCmdReturn = 0x00020000;
constexpr uint32_t kCmdMethodMask = 0xE0030003, kCmdMethodInc = 0, kCmdMethodNonInc = 0x40000000;
constexpr uint32_t kCmdMethodFields = 0x1FFCFFFC;  // method, subchannel and count as in DMA state
constexpr uint32_t kStateKeptOnCommand = 0xE0030002;

constexpr unsigned kMethodShift = 2, kMethodBits = 0x7FF;
constexpr unsigned kSubchShift = 13;
constexpr unsigned kCountShift = 18, kCountBits = 0x7FF;

// Commands and methods per batch: the registers are published, and other
// threads let in, this often, also while a push buffer jumps onto itself. A
// batch also ends when a title thread waits for the PGRAPH lock or writes a
// fetcher register (looked at every kBatchCheckSteps steps) and once a
// millisecond has gone (renderer work).
constexpr unsigned kBatchSteps = 256;
constexpr unsigned kBatchCheckSteps = 8;
constexpr double kBatchMs = 1.0;
constexpr int kLowMethodLogLimit = 16;
constexpr int kRamhtLogLimit = 16;
constexpr int kPollLogLimit = 40;

std::atomic<uint32_t> g_nv2a_kick_epoch;
std::atomic<bool> g_nv2a_renderer_ready;

static uint32_t g_last_put = 0xFFFFFFFF;
static std::atomic<int> g_low_method_logged;
static uint32_t g_low_method_get = 0xFFFFFFFF;
static std::atomic<int> g_ramht_logged;

static bool gpu_poll_mode()
{
    static const bool on = nv2a_env_on("XB_GPU_POLL");
    return on;
}

bool nv2a_renderer_ready() { return g_nv2a_renderer_ready.load(); }

void pfifo_reset_put_tracking()
{
    g_last_put = 0xFFFFFFFF;
    g_low_method_get = 0xFFFFFFFF;
}

uint32_t nv2a_ramin_word(NV2AState* d, hwaddr offset)
{
    if (offset > d->ramin.size || d->ramin.size - offset < 4) return 0;
    uint32_t w;
    memcpy(&w, d->ramin_ptr + offset, 4);
    return w;
}

hwaddr nv2a_vram_bytes_from(NV2AState* d, const void* p)
{
    const uint8_t* q = (const uint8_t*)p;
    if (q < d->vram_ptr) return 0;
    hwaddr off = (hwaddr)(q - d->vram_ptr);
    return off < d->vram->size ? d->vram->size - off : 0;
}

uint64_t pfifo_read(void* opaque, hwaddr addr, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    uint64_t r;
    os_mutex_lock(&d->pfifo.lock);
    switch (addr) {
    case NV_PFIFO_INTR_0:
        r = d->pfifo.pending_interrupts;
        break;
    case NV_PFIFO_INTR_EN_0:
        r = d->pfifo.enabled_interrupts;
        break;
    case NV_PFIFO_RUNOUT_STATUS:
        r = kRunoutStatusEmpty;
        break;
    default:
        r = addr < 8192 ? d->pfifo.regs[addr] : 0;
        break;
    }
    os_mutex_unlock(&d->pfifo.lock);
    return r;
}

void pfifo_write(void* opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    os_mutex_lock(&d->pfifo.lock);
    switch (addr) {
    case NV_PFIFO_INTR_0:
        d->pfifo.pending_interrupts = nv2a_w1c(d->pfifo.pending_interrupts, val);
        nv2a_update_irq(d);
        break;
    case NV_PFIFO_INTR_EN_0:
        d->pfifo.enabled_interrupts = (uint32_t)val;
        nv2a_update_irq(d);
        break;
    default:
        if (addr < 8192) {
            d->pfifo.regs[addr] = (uint32_t)val;
            pfifo_title_wrote(d, addr);
        }
        break;
    }
    pfifo_kick(d);
    os_mutex_unlock(&d->pfifo.lock);
}

void pfifo_kick(NV2AState* d)
{
    d->pfifo.fifo_kick = true;
    os_cond_broadcast(&d->pfifo.fifo_cond);
}

RAMHTEntry ramht_lookup(NV2AState* d, uint32_t handle)
{
    uint32_t ramht = d->pfifo.regs[NV_PFIFO_RAMHT];
    unsigned s = (ramht >> 16) & 3;
    unsigned bits = 11 + s;
    uint32_t h = 0;
    for (uint32_t rest = handle; rest; rest >>= bits) h ^= rest & ((1u << bits) - 1);
    unsigned channel = d->pfifo.regs[NV_PFIFO_CACHE1_PUSH1] & kPfifoPush1ChidMask;
    h ^= channel << (s + 7);

    RAMHTEntry e = {};
    // The hash may point past the table's nominal size; the entry is read
    // there all the same (always inside instance memory), and only its valid
    // bit and engine decide whether the title's handle is usable.
    hwaddr at = ((hwaddr)(ramht & 0x1F0) << 8) + (hwaddr)h * 8;
    e.handle = nv2a_ramin_word(d, at);
    uint32_t ctx = nv2a_ramin_word(d, at + 4);
    e.instance = (hwaddr)(ctx & 0xFFFF) << 4;
    e.engine = (FIFOEngine)((ctx >> 16) & 3);
    e.channel_id = (ctx >> 24) & 0x1F;
    e.valid = (ctx >> 31) != 0;
    return e;
}

DMAObject nv_dma_load(NV2AState* d, hwaddr dma_obj_address)
{
    uint32_t w0 = nv2a_ramin_word(d, dma_obj_address);
    uint32_t w1 = nv2a_ramin_word(d, dma_obj_address + 4);
    uint32_t w2 = nv2a_ramin_word(d, dma_obj_address + 8);
    DMAObject o;
    o.dma_class = w0 & 0xFFF;
    o.dma_target = (w0 >> 16) & 3;
    o.address = (w0 >> 20) | (w2 & 0xFFFFF000);
    o.limit = w1;
    return o;
}

void* nv_dma_map(NV2AState* d, hwaddr dma_obj_address, hwaddr* len)
{
    uint32_t w0 = nv2a_ramin_word(d, dma_obj_address);
    uint32_t w1 = nv2a_ramin_word(d, dma_obj_address + 4);
    uint32_t w2 = nv2a_ramin_word(d, dma_obj_address + 8);
    hwaddr address = (w0 >> 20) | (w2 & 0x07FFF000);
    *len = w1;
    return d->vram_ptr + address;
}

// A handle the title names must lead to a graphics object of the current
// channel's table; anything else is the title's mistake and the method is
// dropped.
static bool ramht_usable(const RAMHTEntry& e, uint32_t handle)
{
    if (e.valid && e.engine == ENGINE_GRAPHICS) return true;
    if (nv2a_take_log_slot(g_ramht_logged, kRamhtLogLimit))
        logf("nv2a: guest handle %08x has no usable RAMHT entry (valid %d engine %d); method dropped", handle,
             (int)e.valid, (int)e.engine);
    return false;
}

static void log_low_method(uint32_t get, unsigned subch, unsigned method)
{
    // A stalled fetcher retries the same word on every pass: one line per stall.
    if (get == g_low_method_get) return;
    g_low_method_get = get;
    if (nv2a_take_log_slot(g_low_method_logged, kLowMethodLogLimit))
        logf("nv2a: guest method %03x on subchannel %u at get %08x is not supported; the fetcher stalls there", method,
             subch, get);
}

static bool pusher_may_run(NV2AState* d)
{
    const uint32_t* r = d->pfifo.regs;
    return (r[NV_PFIFO_CACHE1_PUSH0] & kPush0Access) && (r[NV_PFIFO_CACHE1_DMA_PUSH] & kPfifoDmaPushAccess) &&
           !(r[NV_PFIFO_CACHE1_DMA_PUSH] & kPfifoDmaPushSuspended) && !d->exiting;
}

static bool pgraph_fifo_on(NV2AState* d) { return (d->pgraph.regs_[NV_PGRAPH_FIFO] & kPgraphFifoAccess) != 0; }

// The fetcher's registers while a batch runs. Taking and releasing a lock
// costs more than decoding and dispatching a method, so the pusher works
// through a batch of commands and methods under the PGRAPH lock alone and
// publishes its registers when the batch ends; other threads see get move
// once per batch.
struct FetchRegs {
    uint32_t get, put, state, sub;
    uint32_t jmp_shadow, rsvd_shadow, data_shadow, dcount;
    uint32_t engine, pull1, status;
    bool pull_on;
};

// The registers a batch publishes, bit i of pfifo.batch_yield for row i.
static const struct {
    unsigned reg;
    uint32_t FetchRegs::*field;
} kFetchRegs[] = {
    {NV_PFIFO_CACHE1_DMA_GET, &FetchRegs::get},
    {NV_PFIFO_CACHE1_DMA_STATE, &FetchRegs::state},
    {NV_PFIFO_CACHE1_DMA_SUBROUTINE, &FetchRegs::sub},
    {NV_PFIFO_CACHE1_DMA_GET_JMP_SHADOW, &FetchRegs::jmp_shadow},
    {NV_PFIFO_CACHE1_DMA_RSVD_SHADOW, &FetchRegs::rsvd_shadow},
    {NV_PFIFO_CACHE1_DMA_DATA_SHADOW, &FetchRegs::data_shadow},
    {NV_PFIFO_CACHE1_DMA_DCOUNT, &FetchRegs::dcount},
    {NV_PFIFO_CACHE1_ENGINE, &FetchRegs::engine},
    {NV_PFIFO_CACHE1_PULL1, &FetchRegs::pull1},
    {NV_PFIFO_CACHE1_STATUS, &FetchRegs::status},
};
constexpr unsigned kFetchRegCount = sizeof kFetchRegs / sizeof kFetchRegs[0];
constexpr uint32_t kYieldWrittenMask = 0xFFFF, kYieldWaiter = 0x10000;

enum BatchEnd { BATCH_MORE, BATCH_STOP, BATCH_ERROR };

void pfifo_title_wrote(NV2AState* d, hwaddr reg)
{
    for (unsigned i = 0; i < kFetchRegCount; i++)
        if (kFetchRegs[i].reg == reg) d->pfifo.batch_yield.fetch_or(1u << i);
}

void pgraph_lock_for_access(NV2AState* d)
{
    d->pfifo.batch_yield.fetch_add(kYieldWaiter);
    os_mutex_lock(&d->pgraph.lock);
    d->pfifo.batch_yield.fetch_sub(kYieldWaiter);
}

// The batch clock is the time-stamp counter: the host's performance counter
// costs more than the methods it would time. Its rate is measured once, over
// half a millisecond of the performance counter.
static uint64_t batch_ticks()
{
    static const uint64_t ticks = [] {
        int64_t q0 = ps_now();
        uint64_t t0 = __rdtsc();
        double ms;
        do ms = nv2a_ticks_to_ms(ps_now() - q0);
        while (ms < 0.5);
        return (uint64_t)((double)(__rdtsc() - t0) * kBatchMs / ms);
    }();
    return ticks;
}

// Under pfifo.lock: a batch starts from the registers as they are, and title
// writes are counted from here on.
static void fetch_load(NV2AState* d, FetchRegs* f)
{
    const uint32_t* regs = d->pfifo.regs;
    d->pfifo.batch_yield.fetch_and(~kYieldWrittenMask);
    for (const auto& r : kFetchRegs) f->*r.field = regs[r.reg];
    f->put = regs[NV_PFIFO_CACHE1_DMA_PUT];
    f->pull_on = regs[NV_PFIFO_CACHE1_PULL0] & kPull0Access;
}

// Under pfifo.lock: what the title wrote during the batch stands.
static void fetch_store(NV2AState* d, const FetchRegs* f)
{
    uint32_t* regs = d->pfifo.regs;
    uint32_t kept = d->pfifo.batch_yield.load();
    for (unsigned i = 0; i < kFetchRegCount; i++)
        if (!(kept & (1u << i))) regs[kFetchRegs[i].reg] = f->*kFetchRegs[i].field;
}

// Up to kBatchCheckSteps commands and methods, with the PGRAPH lock held and
// pfifo.lock free. *error receives the code of an error exit.
static BatchEnd pusher_steps(NV2AState* d, FetchRegs* f, uint8_t* base, hwaddr limit, hwaddr window, unsigned* error)
{
    PGRAPHState* pg = &d->pgraph;
    for (unsigned step = 0; step < kBatchCheckSteps; step++) {
        if (!pgraph_fifo_on(d) || pg->waiting_for_nop) return BATCH_STOP;
        uint32_t g = f->get, u = f->put;
        if (g == u) return BATCH_STOP;
        if (u != g_last_put) {
            g_nv2a_kick_epoch.fetch_add(1);
            g_last_put = u;
        }
        if (g > limit || (hwaddr)g + 4 > window) {
            *error = NV_PFIFO_ERROR_PROTECTION;
            return BATCH_ERROR;
        }
        uint32_t w;
        memcpy(&w, base + g, 4);
        // Whole words up to put, and never past the readable window.
        hwaddr available = (hwaddr)(uint32_t)(u - g) / 4;
        hwaddr readable = (window - g) / 4;
        if (available > readable) available = readable;
        if (available == 0) return BATCH_STOP;
        unsigned count = (f->state >> kCountShift) & kCountBits;

        if (count == 0) {
            g += 4;
            f->rsvd_shadow = w;
            if ((w & kCmdOldJumpMask) == kCmdOldJump) {
                f->jmp_shadow = g;
                g = w & kCmdOldJumpTarget;
            } else if ((w & kCmdKindMask) == kCmdCall) {
                if (f->sub & kSubroutineActive) {
                    *error = NV_PFIFO_ERROR_CALL;
                    return BATCH_ERROR;
                }
                f->sub = g | kSubroutineActive;
                g = w & ~kCmdKindMask;
            } else if ((w & kCmdKindMask) == kCmdJump) {
                f->jmp_shadow = g;
                g = w & ~kCmdKindMask;
            } else if (w == kCmdReturn) {
                if (!(f->sub & kSubroutineActive)) {
                    f->get = g;
                    *error = NV_PFIFO_ERROR_RETURN;
                    return BATCH_ERROR;
                }
                g = f->sub & ~kCmdKindMask;
                f->sub &= ~kSubroutineActive;
            } else if ((w & kCmdMethodMask) == kCmdMethodInc) {
                f->state = (f->state & kStateKeptOnCommand) | (w & kCmdMethodFields);
                f->dcount = 0;
            } else if ((w & kCmdMethodMask) == kCmdMethodNonInc) {
                f->state = (f->state & kStateKeptOnCommand) | (w & kCmdMethodFields) | kDmaStateNonInc;
                f->dcount = 0;
            } else {
                *error = NV_PFIFO_ERROR_RESERVED_CMD;
                return BATCH_ERROR;
            }
            f->get = g;
            continue;
        }

        f->data_shadow = w;
        f->status &= ~kPfifoStatusLowMark;
        size_t k = count < available ? count : (size_t)available;
        if (pg->waiting_for_flip) {
            uint32_t surface = pg->regs_[NV_PGRAPH_SURFACE];
            if (pgraph_surface_field(surface, kPgraphSurfaceWriteShift) ==
                pgraph_surface_field(surface, kPgraphSurfaceReadShift))
                return BATCH_STOP;
            pg->waiting_for_flip = false;
        }
        if (pg->waiting_for_nop || pg->waiting_for_context_switch || !pgraph_fifo_on(d) || !f->pull_on)
            return BATCH_STOP;

        unsigned subch = (f->state >> kSubchShift) & 7;
        unsigned method = ((f->state >> kMethodShift) & kMethodBits) << 2;
        bool inc = !(f->state & kDmaStateNonInc);
        uint32_t* params = (uint32_t*)(base + g);
        unsigned shift = subch * 4;
        int r;
        if (method == 0) {
            RAMHTEntry e = ramht_lookup(d, w);
            f->engine = (f->engine & ~(3u << shift)) | ((uint32_t)e.engine << shift);
            f->pull1 = (f->pull1 & ~3u) | e.engine;
            r = 1;
            if (ramht_usable(e, w)) {
                pgraph_context_switch(d, e.channel_id);
                // A switch still to be done by the title leaves the word for later.
                if (pg->waiting_for_context_switch) return BATCH_STOP;
                r = pgraph_method(d, subch, 0, (uint32_t)e.instance, params, k, available, inc);
            }
        } else if (method < 0x100) {
            log_low_method(g, subch, method);
            return BATCH_STOP;
        } else {
            uint32_t param = w;
            bool usable = true;
            if (method >= 0x180 && method <= 0x1FC) {
                RAMHTEntry e = ramht_lookup(d, w);
                usable = ramht_usable(e, w);
                param = (uint32_t)e.instance;
            }
            f->pull1 = (f->pull1 & ~3u) | ((f->engine >> shift) & 3);
            r = usable ? pgraph_method(d, subch, method, param, params, k, available, inc) : 1;
        }
        if (r < 0) return BATCH_STOP;
        if (r > 0) f->status |= kPfifoStatusLowMark;

        unsigned left = count > (unsigned)r ? count - (unsigned)r : 0;
        unsigned next = inc ? (((method >> 2) + (unsigned)r) & kMethodBits) : (method >> 2);
        f->state = (f->state & ~((kMethodBits << kMethodShift) | (kCountBits << kCountShift))) |
                   (next << kMethodShift) | (left << kCountShift);
        f->get = g + 4 * (uint32_t)r;
        f->dcount += (uint32_t)r;
    }
    return BATCH_MORE;
}

// Up to kBatchSteps steps, looking after every kBatchCheckSteps of them
// whether the batch must end early. The clock costs nearly a step to read, so it
// is read only at doubling step counts (8, 16, 32, ...): a batch of slow
// methods ends within twice the time bound, and one of cheap methods pays for
// five readings.
static BatchEnd pusher_batch(NV2AState* d, FetchRegs* f, uint8_t* base, hwaddr limit, hwaddr window, unsigned* error)
{
    const uint64_t deadline = __rdtsc() + batch_ticks();
    for (unsigned done = kBatchCheckSteps;; done += kBatchCheckSteps) {
        BatchEnd end = pusher_steps(d, f, base, limit, window, error);
        if (end != BATCH_MORE || done >= kBatchSteps) return end;
        if (d->pfifo.batch_yield.load(std::memory_order_relaxed)) return BATCH_MORE;
        if ((done & (done - 1)) == 0 && __rdtsc() > deadline) return BATCH_MORE;
    }
}

void pfifo_run_pusher(NV2AState* d)
{
    uint32_t* regs = d->pfifo.regs;
    PGRAPHState* pg = &d->pgraph;
    while (pusher_may_run(d)) {
        hwaddr dma = (hwaddr)(regs[NV_PFIFO_CACHE1_DMA_INSTANCE] & kDmaInstanceMask) << 4;
        hwaddr limit;
        uint8_t* base = (uint8_t*)nv_dma_map(d, dma, &limit);
        // The limit is the buffer's last byte: the word holding it is the last
        // one fetched. Whatever the title put into the DMA object, reads stay
        // inside guest RAM.
        const hwaddr last_word_end = (limit + 4) & ~(hwaddr)3;
        hwaddr window = nv2a_vram_bytes_from(d, base);
        if (window > last_word_end) window = last_word_end;

        FetchRegs f;
        fetch_load(d, &f);
        if (f.get == f.put) return;
        unsigned error = NV_PFIFO_ERROR_NONE;
        os_mutex_unlock(&d->pfifo.lock);
        os_mutex_lock(&pg->lock);
        BatchEnd end = pusher_batch(d, &f, base, limit, window, &error);
        os_mutex_unlock(&pg->lock);
        os_mutex_lock(&d->pfifo.lock);
        fetch_store(d, &f);
        if (end == BATCH_ERROR) {
            // The pass ends with the code in DMA state and the fetcher suspended
            // until the title clears the bit.
            regs[NV_PFIFO_CACHE1_DMA_STATE] =
                (regs[NV_PFIFO_CACHE1_DMA_STATE] & ~(7u << kDmaStateErrorShift)) | (error << kDmaStateErrorShift);
            regs[NV_PFIFO_CACHE1_DMA_PUSH] |= kPfifoDmaPushSuspended;
            return;
        }
        if (end == BATCH_STOP) return;
    }
}

static void poll_for_missed_work(NV2AState* d)
{
    static std::atomic<int> logged;
    PGRAPHState* pg = &d->pgraph;
    uint32_t* regs = d->pfifo.regs;
    uint32_t surface = pg->regs_[NV_PGRAPH_SURFACE];
    bool flip_done = pg->waiting_for_flip && pgraph_surface_field(surface, kPgraphSurfaceWriteShift) !=
                                                 pgraph_surface_field(surface, kPgraphSurfaceReadShift);
    bool fetch = regs[NV_PFIFO_CACHE1_DMA_GET] != regs[NV_PFIFO_CACHE1_DMA_PUT] && pgraph_fifo_on(d) &&
                 !pg->waiting_for_nop && !pg->waiting_for_flip && !pg->waiting_for_context_switch;
    if (!flip_done && !fetch && !pg->sync_pending) return;
    if (!nv2a_take_log_slot(logged, kPollLogLimit)) return;
    logf("gpu poll: flip_done %d", (int)flip_done);
    logf("gpu poll found work: get %08x put %08x sync %d flipwait %d nopwait %d ctxwait %d fifo %d push %08x",
         regs[NV_PFIFO_CACHE1_DMA_GET], regs[NV_PFIFO_CACHE1_DMA_PUT], (int)pg->sync_pending, (int)pg->waiting_for_flip,
         (int)pg->waiting_for_nop, (int)pg->waiting_for_context_switch, (int)pgraph_fifo_on(d),
         regs[NV_PFIFO_CACHE1_DMA_PUSH]);
}

void* pfifo_thread(void* arg)
{
    NV2AState* d = (NV2AState*)arg;
    logf("pfifo (GPU) thread: tid %lu", nv2a_thread_id());
    pgraph_init_thread(d);
    g_nv2a_renderer_ready = true;
    os_mutex_lock(&d->pfifo.lock);
    while (!d->exiting) {
        d->pfifo.fifo_kick = false;
        pgraph_process_pending(d);
        if (!d->pfifo.halt) {
            ProfScope scope(PS_PUSHER);
            pfifo_run_pusher(d);
        }
        pgraph_process_pending_reports(d);
        nv2a_arm_access_callbacks();
        if (d->pfifo.fifo_kick) continue;
        os_cond_broadcast(&d->pfifo.fifo_idle_cond);
        if (gpu_poll_mode()) {
            bool woken = os_cond_timedwait(&d->pfifo.fifo_cond, &d->pfifo.lock, 2);
            if (!woken && !d->pfifo.fifo_kick) poll_for_missed_work(d);
        } else if (g_pgraph_reports_pending && g_pgraph_reports_pending(d)) {
            os_cond_timedwait(&d->pfifo.fifo_cond, &d->pfifo.lock, 1);
        } else {
            os_cond_wait(&d->pfifo.fifo_cond, &d->pfifo.lock);
        }
    }
    os_mutex_unlock(&d->pfifo.lock);
    return nullptr;
}
