// PGRAPH: renderer registry and start-up, the register block, object binding
// and context switch, method dispatch by class with the Kelvin method table,
// draw merging, the synchronisation methods and the display hand-off.
#include "nv2a/pgraph/pgraph.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nv2a/nv2a.h"
#include "nv2a/nv2a_int.h"
#include "nv2a/pgraph/profile.h"

constexpr int kUnhandledLogLimit = 200;
constexpr int kNopLogSlots = 16;
constexpr int64_t kNopLogEveryMs = 2000;
constexpr int64_t kDisplayReuseMs = 100;
constexpr uint32_t kPacketTokenTag = 0xD8;
constexpr int kSemaphoreLogLimit = 16;

// Object classes.
enum {
    NV_BETA = 0x12,
    NV_CONTEXT_PATTERN = 0x44,
    NV_CONTEXT_SURFACES_2D = 0x62,
    NV_KELVIN_PRIMITIVE = 0x97,
    NV_IMAGE_BLIT = 0x9F,
};

// Methods of the classes handled inline.
enum {
    NV012_SET_OBJECT = 0x0,
    NV012_SET_BETA = 0x300,
    NV044_SET_SHAPE = 0x310,
    NV062_SET_OBJECT = 0x0,
    NV062_SET_CONTEXT_DMA_IMAGE_SOURCE = 0x184,
    NV062_SET_CONTEXT_DMA_IMAGE_DESTIN = 0x188,
    NV062_SET_COLOR_FORMAT = 0x300,
    NV062_SET_PITCH = 0x304,
    NV062_SET_OFFSET_SOURCE = 0x308,
    NV062_SET_OFFSET_DESTIN = 0x30C,
    NV09F_SET_OBJECT = 0x0,
    NV09F_SET_CONTEXT_SURFACES = 0x19C,
    NV09F_SET_OPERATION = 0x2FC,
    NV09F_CONTROL_POINT_IN = 0x300,
    NV09F_CONTROL_POINT_OUT = 0x304,
    NV09F_SIZE = 0x308,
};

constexpr uint32_t kMergeHeaderMask = 0x31FFF;
constexpr size_t kMergeLookahead = 7;
constexpr uint32_t kMergeMaxRanges = 1248;

// RDI selects of the vertex constants.
constexpr unsigned kRdiSelectConstants0 = 0x17, kRdiSelectConstants1 = 0xCC;
constexpr unsigned kRdiConstantWords = NV2A_VERTEXSHADER_CONSTANTS * 4;
constexpr uint32_t kRdiAddressMask = 0x7FF << 2;

static NV2AState* g_nv2a;
static const PGRAPHRenderer* g_renderers[CONFIG_DISPLAY_RENDERER__COUNT];
// Until a real renderer exists the device still has to run: slot 0 answers
// with a renderer that does nothing.
static const PGRAPHRenderer g_null_renderer = {CONFIG_DISPLAY_RENDERER_NULL, "Null", {}};

bool (*g_pgraph_reports_pending)(NV2AState* d);
static std::atomic<bool (*)(uint32_t)> g_packet_consumer;

static std::atomic<int> g_unhandled_logged;
static std::atomic<int> g_semaphore_logged;
static uint32_t g_kelvin_stored[2048];

static std::atomic<int64_t> g_nop_count;
static std::atomic<int64_t> g_nop_wait_ticks;
static int64_t g_nop_raised_at;

static struct {
    uint32_t param;
    unsigned count;
    int64_t wait_ticks;
} g_nop_log[kNopLogSlots];
static int g_nop_log_used;
static int64_t g_nop_log_last_ms;

static struct {
    uint32_t gen = 0xFFFFFFFF;
    int surface;
    int64_t at_ms;
} g_display_answer;

static int64_t now_ms() { return os_clock_get_ns(OS_CLOCK_REALTIME) / 1000000; }

static NV2AState* device_of(PGRAPHState* pg) { return (NV2AState*)((char*)pg - offsetof(NV2AState, pgraph)); }

static const PGRAPHRendererOps* ops(NV2AState* d)
{
    static const PGRAPHRendererOps none = {};
    return d->pgraph.renderer ? &d->pgraph.renderer->ops : &none;
}

static void renderer_surface_update(NV2AState* d)
{
    if (auto f = ops(d)->surface_update) f(d, false, true, true);
}

static void set_surface_field(PGRAPHState* pg, unsigned shift, unsigned value)
{
    pgraph_reg_field_w(pg, NV_PGRAPH_SURFACE, 7u << shift, (value & 7) << shift);
}

// Moves a flip index on by one; without a modulo the index stays where it is.
static void advance_surface_index(PGRAPHState* pg, unsigned shift)
{
    uint32_t surface = pg->regs_[NV_PGRAPH_SURFACE];
    unsigned modulo = pgraph_surface_field(surface, kPgraphSurfaceModuloShift);
    if (modulo) set_surface_field(pg, shift, (pgraph_surface_field(surface, shift) + 1) % modulo);
}

void pgraph_renderer_register(const PGRAPHRenderer* renderer)
{
    if (renderer && renderer->type >= 0 && renderer->type < CONFIG_DISPLAY_RENDERER__COUNT)
        g_renderers[renderer->type] = renderer;
}

const PGRAPHRenderer* pgraph_renderer_for(int type)
{
    if (type < 0 || type >= CONFIG_DISPLAY_RENDERER__COUNT) return nullptr;
    if (!g_renderers[type] && type == CONFIG_DISPLAY_RENDERER_NULL) return &g_null_renderer;
    return g_renderers[type];
}

void pgraph_renderer_registry_clear()
{
    for (const PGRAPHRenderer*& r : g_renderers) r = nullptr;
}

void pgraph_set_packet_consumer(bool (*consume)(uint32_t token)) { g_packet_consumer = consume; }

uint32_t pgraph_kelvin_stored_value(unsigned method) { return g_kelvin_stored[(method >> 2) & 0x7FF]; }

static int64_t take_nop_count() { return g_nop_count.exchange(0); }
static int64_t take_nop_wait_ticks() { return g_nop_wait_ticks.exchange(0); }

void pgraph_init(NV2AState* d)
{
    PGRAPHState* pg = &d->pgraph;
    g_nv2a = d;
    os_mutex_init(&pg->lock);
    os_mutex_init(&pg->renderer_lock);
    os_event_init(&pg->sync_complete, false);
    os_event_init(&pg->flush_complete, false);
    os_event_init(&pg->renderer_switch_complete, false);
    os_cond_init(&pg->framebuffer_released);
    pg->renderer_switch_phase = PGRAPH_RENDERER_SWITCH_PHASE_IDLE;
    pg->frame_time = 0;
    pg->draw_time = 0;
    pg->material_alpha = 0.0f;
    pg->regs_[NV_PGRAPH_CONTROL_3] |= kPgraphControl3Shademode;
    pg->primitive_mode = 0;
    for (VertexAttribute& a : pg->vertex_attributes) {
        a.inline_buffer = (float*)malloc(NV2A_MAX_BATCH_LENGTH * 4 * sizeof(float));
        if (!a.inline_buffer) abort();
        a.inline_buffer_populated = false;
    }
    pgraph_clear_dirty_reg_map(pg);
    nv2a_stats_register_counter(NV2A_STAT_NOP_COUNT, take_nop_count);
    nv2a_stats_register_counter(NV2A_STAT_NOP_WAIT_TICKS, take_nop_wait_ticks);
}

void pgraph_destroy(NV2AState* d)
{
    for (VertexAttribute& a : d->pgraph.vertex_attributes) {
        free(a.inline_buffer);
        a.inline_buffer = nullptr;
    }
    if (g_nv2a == d) g_nv2a = nullptr;
}

// The renderer to fall back to: OpenGL when there is one, else the null one.
static int default_renderer()
{
    if (pgraph_renderer_for(CONFIG_DISPLAY_RENDERER_OPENGL)) return CONFIG_DISPLAY_RENDERER_OPENGL;
    fprintf(stderr, "Warning: No available renderer\n");
    return CONFIG_DISPLAY_RENDERER_NULL;
}

void nv2a_context_init()
{
    int configured = g_config.display.renderer;
    if (!pgraph_renderer_for(configured)) {
        int chosen = default_renderer();
        g_config.display.renderer = (CONFIG_DISPLAY_RENDERER)chosen;
        const PGRAPHRenderer* r = pgraph_renderer_for(chosen);
        fprintf(stderr, "Warning: Configured renderer unavailable. Switching to %s.\n", r ? r->name : "none");
    }
    for (int t = 0; t < CONFIG_DISPLAY_RENDERER__COUNT; t++) {
        const PGRAPHRenderer* r = pgraph_renderer_for(t);
        if (r && r->ops.early_context_init) r->ops.early_context_init();
    }
}

static bool attempt_renderer_init(PGRAPHState* pg)
{
    NV2AState* d = device_of(pg);
    pg->renderer = pgraph_renderer_for(g_config.display.renderer);
    if (!pg->renderer) {
        fprintf(stderr, "nv2a error: %s\n", "Configured renderer not available");
        return false;
    }
    if (pg->renderer->ops.init) {
        Error* err = nullptr;
        pg->renderer->ops.init(d, &err);
        if (err) {
            fprintf(stderr, "nv2a error: %s\n", err->msg ? err->msg : "");
            free(err->msg);
            free(err);
            return false;
        }
    }
    return true;
}

static void init_renderer(PGRAPHState* pg)
{
    if (attempt_renderer_init(pg)) {
        logf("Renderer active: %s", pg->renderer->name);
        return;
    }
    if (g_config.display.require_renderer) {
        logf("Fatal: explicitly requested renderer failed to initialize");
        nv2a_exit_process(1);
    }
    int fallback = default_renderer();
    if (fallback != (int)g_config.display.renderer) {
        g_config.display.renderer = (CONFIG_DISPLAY_RENDERER)fallback;
        if (attempt_renderer_init(pg)) {
            fprintf(stderr, "nv2a: Switched to default renderer: %s\n", pg->renderer->name);
            return;
        }
    }
    fprintf(stderr, "Fatal error: cannot initialize renderer\n");
    nv2a_exit_process(1);
}

void pgraph_init_thread(NV2AState* d) { init_renderer(&d->pgraph); }

void pgraph_process_pending(NV2AState* d)
{
    if (auto f = ops(d)->process_pending) f(d);
}

void pgraph_process_pending_reports(NV2AState* d)
{
    if (auto f = ops(d)->process_pending_reports) f(d);
}

void pgraph_clear_dirty_reg_map(PGRAPHState* pg) { memset(pg->regs_dirty, 0, sizeof pg->regs_dirty); }

void nv2a_trace_unhandled_method(uint32_t subchannel, uint32_t graphics_class, uint32_t method, uint32_t parameter)
{
    if (!nv2a_take_log_slot(g_unhandled_logged, kUnhandledLogLimit)) return;
    logf("nv2a: unhandled method subch %u class %x method %x param %x", subchannel, graphics_class, method, parameter);
}

uint32_t pgraph_rdi_read(PGRAPHState* pg, unsigned select, unsigned address)
{
    if (select != kRdiSelectConstants0 && select != kRdiSelectConstants1) {
        fprintf(stderr, "nv2a: unknown rdi read select 0x%x address 0x%x\n", select, address);
        return 0;
    }
    if (address >= kRdiConstantWords) return 0;
    return pg->vsh_constants[address / 4][3 - (address & 3)];
}

void pgraph_rdi_write(PGRAPHState* pg, unsigned select, unsigned address, uint32_t val)
{
    if (select != kRdiSelectConstants0 && select != kRdiSelectConstants1) return;
    if (address >= kRdiConstantWords) return;
    uint32_t* w = &pg->vsh_constants[address / 4][3 - (address & 3)];
    if (*w != val) {
        *w = val;
        pg->vsh_constants_dirty[address / 4] = true;
    }
}

static void rdi_advance(PGRAPHState* pg)
{
    uint32_t index = pg->regs_[NV_PGRAPH_RDI_INDEX];
    uint32_t address = ((index & kRdiAddressMask) + 4) & kRdiAddressMask;
    pgraph_reg_w(pg, NV_PGRAPH_RDI_INDEX, (index & ~kRdiAddressMask) | address);
}

static unsigned rdi_select(const PGRAPHState* pg) { return (pg->regs_[NV_PGRAPH_RDI_INDEX] >> 16) & 0x1FF; }
static unsigned rdi_address(const PGRAPHState* pg) { return (pg->regs_[NV_PGRAPH_RDI_INDEX] >> 2) & 0x7FF; }

static void nop_log_record(uint32_t param)
{
    for (int i = 0; i < g_nop_log_used; i++) {
        if (g_nop_log[i].param == param) {
            g_nop_log[i].count++;
            return;
        }
    }
    if (g_nop_log_used < kNopLogSlots) g_nop_log[g_nop_log_used++] = {param, 1, 0};
}

static void nop_log_acknowledged(uint32_t param, int64_t wait_ticks)
{
    for (int i = 0; i < g_nop_log_used; i++) {
        if (g_nop_log[i].param == param) g_nop_log[i].wait_ticks += wait_ticks;
    }
    int64_t now = now_ms();
    if (now - g_nop_log_last_ms < kNopLogEveryMs) return;
    g_nop_log_last_ms = now;
    char text[kNopLogSlots * 32 + 1];
    size_t len = 0;
    text[0] = 0;
    for (int i = 0; i < g_nop_log_used; i++) {
        int n = snprintf(text + len, sizeof text - len, " %08x:%u/%.1fms", g_nop_log[i].param, g_nop_log[i].count,
                         nv2a_ticks_to_ms(g_nop_log[i].wait_ticks));
        if (n > 0) len += (size_t)n < sizeof text - len ? (size_t)n : sizeof text - len - 1;
    }
    logf("nop methods:%s", text);
    g_nop_log_used = 0;
}

static bool nop_log_on()
{
    static const bool on = nv2a_env_on("XB_NOP_LOG");
    return on;
}

uint64_t pgraph_read(void* opaque, hwaddr addr, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    PGRAPHState* pg = &d->pgraph;
    switch (addr) {
    case NV_PGRAPH_INTR:
        return pg->pending_interrupts;
    case NV_PGRAPH_INTR_EN:
        return pg->enabled_interrupts;
    case NV_PGRAPH_RDI_DATA: {
        pgraph_lock_for_access(d);
        uint32_t v = pgraph_rdi_read(pg, rdi_select(pg), rdi_address(pg));
        rdi_advance(pg);
        os_mutex_unlock(&pg->lock);
        return v;
    }
    default:
        return addr < NV2A_PGRAPH_REGS ? pg->regs_[addr] : 0;
    }
}

void pgraph_write(void* opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    PGRAPHState* pg = &d->pgraph;
    uint32_t v = (uint32_t)val;
    os_mutex_lock(&d->pfifo.lock);
    pgraph_lock_for_access(d);
    switch (addr) {
    case NV_PGRAPH_INTR:
        pg->pending_interrupts = nv2a_w1c(pg->pending_interrupts, v);
        if (!(pg->pending_interrupts & kPgraphIntrError)) {
            if (pg->waiting_for_nop) {
                int64_t waited = ps_now() - g_nop_raised_at;
                g_nop_wait_ticks += waited;
                if (nop_log_on()) nop_log_acknowledged(pg->regs_[NV_PGRAPH_TRAPPED_DATA], waited);
            }
            pg->waiting_for_nop = false;
        }
        if (!(pg->pending_interrupts & kPgraphIntrContextSwitch)) pg->waiting_for_context_switch = false;
        // A handled interrupt must drop the line now, or the interrupt thread
        // would deliver it again.
        nv2a_update_irq(d);
        pfifo_kick(d);
        break;
    case NV_PGRAPH_INTR_EN:
        pg->enabled_interrupts = v;
        nv2a_update_irq(d);
        break;
    case NV_PGRAPH_INCREMENT:
        if (v & kPgraphIncrementReadBuffer) {
            advance_surface_index(pg, kPgraphSurfaceReadShift);
            nv2a_profile_increment();
            g_nv2a_display_gen.fetch_add(1);
            pfifo_kick(d);
        }
        break;
    case NV_PGRAPH_RDI_DATA:
        pgraph_rdi_write(pg, rdi_select(pg), rdi_address(pg), v);
        rdi_advance(pg);
        break;
    case NV_PGRAPH_CHANNEL_CTX_TRIGGER:
        if (v & 1) {
            hwaddr at = (hwaddr)(pg->regs_[NV_PGRAPH_CHANNEL_CTX_POINTER] & 0xFFFF) * 16;
            pgraph_reg_w(pg, NV_PGRAPH_CTX_USER, nv2a_ramin_word(d, at));
        }
        break;
    default:
        if (addr < NV2A_PGRAPH_REGS) pgraph_reg_w(pg, (unsigned)addr, v);
        if (addr == NV_PGRAPH_FIFO) pfifo_kick(d);
        break;
    }
    os_mutex_unlock(&pg->lock);
    os_mutex_unlock(&d->pfifo.lock);
}

void pgraph_context_switch(NV2AState* d, unsigned channel_id)
{
    PGRAPHState* pg = &d->pgraph;
    bool valid = pg->regs_[NV_PGRAPH_CTX_CONTROL] & kPgraphCtxControlChidValid;
    unsigned loaded = (pg->regs_[NV_PGRAPH_CTX_USER] & kPgraphCtxUserChidMask) >> kPgraphCtxUserChidShift;
    if (valid && loaded == channel_id) return;
    pgraph_reg_field_w(pg, NV_PGRAPH_TRAPPED_ADDR, 0x1Fu << 20, channel_id << 20);
    pg->waiting_for_context_switch = true;
    os_mutex_unlock(&pg->lock);
    nv2a_bql_lock();
    pg->pending_interrupts |= kPgraphIntrContextSwitch;
    nv2a_update_irq(d);
    nv2a_bql_unlock();
    os_mutex_lock(&pg->lock);
}

// Raises the notification interrupt and holds the fetcher until the title
// acknowledges it.
static void raise_notification(NV2AState* d, PGRAPHState* pg, unsigned subchannel, unsigned method, uint32_t p)
{
    unsigned channel = (pg->regs_[NV_PGRAPH_CTX_USER] & kPgraphCtxUserChidMask) >> kPgraphCtxUserChidShift;
    pgraph_reg_w(pg, NV_PGRAPH_TRAPPED_ADDR, (channel << 20) | ((subchannel & 7) << 16) | (method & 0x1FFC));
    pgraph_reg_w(pg, NV_PGRAPH_TRAPPED_DATA, p);
    pgraph_reg_w(pg, NV_PGRAPH_NSOURCE, 1);
    pg->pending_interrupts |= kPgraphIntrError;
    pg->waiting_for_nop = true;
    g_nop_raised_at = ps_now();
    g_nop_count++;
    if (nop_log_on()) nop_log_record(p);
    os_mutex_unlock(&pg->lock);
    nv2a_bql_lock();
    nv2a_update_irq(d);
    nv2a_bql_unlock();
    os_mutex_lock(&pg->lock);
}

// Every Kelvin method whose state handler is still to come keeps its value. In
// an increasing burst the rest of the method's array goes in the same call,
// each word to its own method, as a bulk handler would take it.
static void pgraph_kelvin_stored(NV2AState* d, PGRAPHState* pg, unsigned subchannel, unsigned method,
                                 uint32_t parameter, uint32_t* parameters, size_t num_words_available,
                                 size_t* num_words_consumed, bool inc)
{
    unsigned slot = (method >> 2) & 0x7FF;
    g_kelvin_stored[slot] = parameter;
    if (!inc) return;
    uint32_t base = pgraph_kelvin_methods[slot].base;
    size_t n = 1;
    while (n < num_words_available && slot + n < 2048 && pgraph_kelvin_methods[slot + n].handler &&
           pgraph_kelvin_methods[slot + n].base == base) {
        g_kelvin_stored[slot + n] = parameters[n];
        n++;
    }
    *num_words_consumed = n;
}

static void pgraph_kelvin_set_object(NV2AState* d, PGRAPHState* pg, unsigned subchannel, unsigned method,
                                     uint32_t parameter, uint32_t* parameters, size_t num_words_available,
                                     size_t* num_words_consumed, bool inc)
{
    pg->kelvin.object_instance = parameter;
}

static void pgraph_kelvin_no_operation(NV2AState* d, PGRAPHState* pg, unsigned subchannel, unsigned method,
                                       uint32_t parameter, uint32_t* parameters, size_t num_words_available,
                                       size_t* num_words_consumed, bool inc)
{
    if ((parameter >> 24) == kPacketTokenTag) {
        bool (*consume)(uint32_t) = g_packet_consumer;
        if (consume && consume(parameter)) return;
    }
    if (parameter == 0) return;
    raise_notification(d, pg, subchannel, method, parameter);
}

static void pgraph_kelvin_wait_for_idle(NV2AState* d, PGRAPHState* pg, unsigned subchannel, unsigned method,
                                        uint32_t parameter, uint32_t* parameters, size_t num_words_available,
                                        size_t* num_words_consumed, bool inc)
{
    renderer_surface_update(d);
}

static void pgraph_kelvin_set_flip_read(NV2AState* d, PGRAPHState* pg, unsigned subchannel, unsigned method,
                                        uint32_t parameter, uint32_t* parameters, size_t num_words_available,
                                        size_t* num_words_consumed, bool inc)
{
    set_surface_field(pg, kPgraphSurfaceReadShift, parameter);
}

static void pgraph_kelvin_set_flip_write(NV2AState* d, PGRAPHState* pg, unsigned subchannel, unsigned method,
                                         uint32_t parameter, uint32_t* parameters, size_t num_words_available,
                                         size_t* num_words_consumed, bool inc)
{
    set_surface_field(pg, kPgraphSurfaceWriteShift, parameter);
}

static void pgraph_kelvin_set_flip_modulo(NV2AState* d, PGRAPHState* pg, unsigned subchannel, unsigned method,
                                          uint32_t parameter, uint32_t* parameters, size_t num_words_available,
                                          size_t* num_words_consumed, bool inc)
{
    set_surface_field(pg, kPgraphSurfaceModuloShift, parameter);
}

static void pgraph_kelvin_flip_increment_write(NV2AState* d, PGRAPHState* pg, unsigned subchannel, unsigned method,
                                               uint32_t parameter, uint32_t* parameters, size_t num_words_available,
                                               size_t* num_words_consumed, bool inc)
{
    advance_surface_index(pg, kPgraphSurfaceWriteShift);
    pg->frame_time++;
}

static void pgraph_kelvin_flip_stall(NV2AState* d, PGRAPHState* pg, unsigned subchannel, unsigned method,
                                     uint32_t parameter, uint32_t* parameters, size_t num_words_available,
                                     size_t* num_words_consumed, bool inc)
{
    renderer_surface_update(d);
    if (auto f = ops(d)->flip_stall) f(d);
    nv2a_profile_flip_stall();
    pg->waiting_for_flip = true;
}

static void pgraph_kelvin_set_context_dma_semaphore(NV2AState* d, PGRAPHState* pg, unsigned subchannel, unsigned method,
                                                    uint32_t parameter, uint32_t* parameters,
                                                    size_t num_words_available, size_t* num_words_consumed, bool inc)
{
    pg->dma_semaphore = parameter;
}

static void pgraph_kelvin_set_semaphore_offset(NV2AState* d, PGRAPHState* pg, unsigned subchannel, unsigned method,
                                               uint32_t parameter, uint32_t* parameters, size_t num_words_available,
                                               size_t* num_words_consumed, bool inc)
{
    pgraph_reg_w(pg, NV_PGRAPH_SEMAPHOREOFFSET, parameter);
}

static void pgraph_kelvin_back_end_write_semaphore_release(NV2AState* d, PGRAPHState* pg, unsigned subchannel,
                                                           unsigned method, uint32_t parameter, uint32_t* parameters,
                                                           size_t num_words_available, size_t* num_words_consumed,
                                                           bool inc)
{
    renderer_surface_update(d);
    hwaddr limit;
    uint8_t* base = (uint8_t*)nv_dma_map(d, pg->dma_semaphore, &limit);
    hwaddr offset = pg->regs_[NV_PGRAPH_SEMAPHOREOFFSET];
    // The word must lie inside the object (its limit is the last byte) and
    // inside guest RAM; anything else is dropped.
    if (offset + 3 > limit || offset + 4 > nv2a_vram_bytes_from(d, base)) {
        if (nv2a_take_log_slot(g_semaphore_logged, kSemaphoreLogLimit))
            logf("nv2a: guest semaphore at offset %llx outside its DMA object (limit %llx); release dropped",
                 (unsigned long long)offset, (unsigned long long)limit);
        return;
    }
    memcpy(base + offset, &parameter, 4);
}

namespace {

// A run of table entries sharing one name and handler: `count` methods from
// `first`, `stride` bytes apart, whose array starts at `base`.
struct KelvinGroup {
    uint32_t base;
    uint32_t first;
    uint32_t count;
    uint32_t stride;
    const char* name;
    MethodFunc handler;
};

constexpr KelvinGroup one(uint32_t m, const char* name, MethodFunc handler = pgraph_kelvin_stored)
{
    return {m, m, 1, 4, name, handler};
}
constexpr KelvinGroup arr(uint32_t m, uint32_t n, const char* name) { return {m, m, n, 4, name, pgraph_kelvin_stored}; }
// One method per texture stage, 0x40 apart.
constexpr KelvinGroup stages(uint32_t m, const char* name) { return {m, m, 4, 0x40, name, pgraph_kelvin_stored}; }

constexpr KelvinGroup kKelvinGroups[] = {
    // Synchronisation.
    one(0x000, "NV097_SET_OBJECT", pgraph_kelvin_set_object),
    one(0x100, "NV097_NO_OPERATION", pgraph_kelvin_no_operation),
    one(0x110, "NV097_WAIT_FOR_IDLE", pgraph_kelvin_wait_for_idle),
    one(0x120, "NV097_SET_FLIP_READ", pgraph_kelvin_set_flip_read),
    one(0x124, "NV097_SET_FLIP_WRITE", pgraph_kelvin_set_flip_write),
    one(0x128, "NV097_SET_FLIP_MODULO", pgraph_kelvin_set_flip_modulo),
    one(0x12C, "NV097_FLIP_INCREMENT_WRITE", pgraph_kelvin_flip_increment_write),
    one(0x130, "NV097_FLIP_STALL", pgraph_kelvin_flip_stall),
    // Surfaces, DMA contexts, clears, reports and semaphores.
    one(0x180, "NV097_SET_CONTEXT_DMA_NOTIFIES"),
    one(0x184, "NV097_SET_CONTEXT_DMA_A"),
    one(0x188, "NV097_SET_CONTEXT_DMA_B"),
    one(0x190, "NV097_SET_CONTEXT_DMA_STATE"),
    one(0x194, "NV097_SET_CONTEXT_DMA_COLOR"),
    one(0x198, "NV097_SET_CONTEXT_DMA_ZETA"),
    one(0x19C, "NV097_SET_CONTEXT_DMA_VERTEX_A"),
    one(0x1A0, "NV097_SET_CONTEXT_DMA_VERTEX_B"),
    one(0x1A4, "NV097_SET_CONTEXT_DMA_SEMAPHORE", pgraph_kelvin_set_context_dma_semaphore),
    one(0x1A8, "NV097_SET_CONTEXT_DMA_REPORT"),
    one(0x200, "NV097_SET_SURFACE_CLIP_HORIZONTAL"),
    one(0x204, "NV097_SET_SURFACE_CLIP_VERTICAL"),
    one(0x208, "NV097_SET_SURFACE_FORMAT"),
    one(0x20C, "NV097_SET_SURFACE_PITCH"),
    one(0x210, "NV097_SET_SURFACE_COLOR_OFFSET"),
    one(0x214, "NV097_SET_SURFACE_ZETA_OFFSET"),
    one(0x17C8, "NV097_CLEAR_REPORT_VALUE"),
    one(0x17CC, "NV097_SET_ZPASS_PIXEL_COUNT_ENABLE"),
    one(0x17D0, "NV097_GET_REPORT"),
    one(0x1D6C, "NV097_SET_SEMAPHORE_OFFSET", pgraph_kelvin_set_semaphore_offset),
    one(0x1D70, "NV097_BACK_END_WRITE_SEMAPHORE_RELEASE", pgraph_kelvin_back_end_write_semaphore_release),
    one(0x1D78, "NV097_SET_ZMIN_MAX_CONTROL"),
    one(0x1D7C, "NV097_SET_ANTI_ALIASING_CONTROL"),
    one(0x1D8C, "NV097_SET_ZSTENCIL_CLEAR_VALUE"),
    one(0x1D90, "NV097_SET_COLOR_CLEAR_VALUE"),
    one(0x1D94, "NV097_CLEAR_SURFACE"),
    one(0x1D98, "NV097_SET_CLEAR_RECT_HORIZONTAL"),
    one(0x1D9C, "NV097_SET_CLEAR_RECT_VERTICAL"),
    // Raster and pixel state.
    one(0x290, "NV097_SET_CONTROL0"),
    one(0x29C, "NV097_SET_FOG_MODE"),
    one(0x2A4, "NV097_SET_FOG_ENABLE"),
    one(0x2A8, "NV097_SET_FOG_COLOR"),
    one(0x2B4, "NV097_SET_WINDOW_CLIP_TYPE"),
    arr(0x2C0, 8, "NV097_SET_WINDOW_CLIP_HORIZONTAL"),
    arr(0x2E0, 8, "NV097_SET_WINDOW_CLIP_VERTICAL"),
    one(0x300, "NV097_SET_ALPHA_TEST_ENABLE"),
    one(0x304, "NV097_SET_BLEND_ENABLE"),
    one(0x308, "NV097_SET_CULL_FACE_ENABLE"),
    one(0x30C, "NV097_SET_DEPTH_TEST_ENABLE"),
    one(0x310, "NV097_SET_DITHER_ENABLE"),
    one(0x31C, "NV097_SET_POINT_SMOOTH_ENABLE"),
    one(0x320, "NV097_SET_LINE_SMOOTH_ENABLE"),
    one(0x324, "NV097_SET_POLY_SMOOTH_ENABLE"),
    one(0x32C, "NV097_SET_STENCIL_TEST_ENABLE"),
    one(0x330, "NV097_SET_POLY_OFFSET_POINT_ENABLE"),
    one(0x334, "NV097_SET_POLY_OFFSET_LINE_ENABLE"),
    one(0x338, "NV097_SET_POLY_OFFSET_FILL_ENABLE"),
    one(0x33C, "NV097_SET_ALPHA_FUNC"),
    one(0x340, "NV097_SET_ALPHA_REF"),
    one(0x344, "NV097_SET_BLEND_FUNC_SFACTOR"),
    one(0x348, "NV097_SET_BLEND_FUNC_DFACTOR"),
    one(0x34C, "NV097_SET_BLEND_COLOR"),
    one(0x350, "NV097_SET_BLEND_EQUATION"),
    one(0x354, "NV097_SET_DEPTH_FUNC"),
    one(0x358, "NV097_SET_COLOR_MASK"),
    one(0x35C, "NV097_SET_DEPTH_MASK"),
    one(0x360, "NV097_SET_STENCIL_MASK"),
    one(0x364, "NV097_SET_STENCIL_FUNC"),
    one(0x368, "NV097_SET_STENCIL_FUNC_REF"),
    one(0x36C, "NV097_SET_STENCIL_FUNC_MASK"),
    one(0x370, "NV097_SET_STENCIL_OP_FAIL"),
    one(0x374, "NV097_SET_STENCIL_OP_ZFAIL"),
    one(0x378, "NV097_SET_STENCIL_OP_ZPASS"),
    one(0x37C, "NV097_SET_SHADE_MODE"),
    one(0x384, "NV097_SET_POLYGON_OFFSET_SCALE_FACTOR"),
    one(0x388, "NV097_SET_POLYGON_OFFSET_BIAS"),
    one(0x38C, "NV097_SET_FRONT_POLYGON_MODE"),
    one(0x390, "NV097_SET_BACK_POLYGON_MODE"),
    one(0x394, "NV097_SET_CLIP_MIN"),
    one(0x398, "NV097_SET_CLIP_MAX"),
    one(0x39C, "NV097_SET_CULL_FACE"),
    one(0x3A0, "NV097_SET_FRONT_FACE"),
    one(0x43C, "NV097_SET_POINT_SIZE"),
    one(0x9FC, "NV097_SET_PROVOKING_VERTEX"),
    one(0x17BC, "NV097_SET_LOGIC_OP_ENABLE"),
    one(0x17C0, "NV097_SET_LOGIC_OP"),
    one(0x1E68, "NV097_SET_SHADOW_ZSLOPE_THRESHOLD"),
    one(0x1E6C, "NV097_SET_SHADOW_DEPTH_FUNC"),
    // Transform and lighting.
    arr(0x680, 16, "NV097_SET_COMPOSITE_MATRIX"),
    arr(0x440, 16, "NV097_SET_PROJECTION_MATRIX"),
    arr(0x480, 64, "NV097_SET_MODEL_VIEW_MATRIX"),
    arr(0x580, 64, "NV097_SET_INVERSE_MODEL_VIEW_MATRIX"),
    arr(0xA50, 4, "NV097_SET_EYE_POSITION"),
    arr(0x9D0, 4, "NV097_SET_FOG_PLANE"),
    arr(0xAF0, 4, "NV097_SET_VIEWPORT_SCALE"),
    arr(0xA20, 4, "NV097_SET_VIEWPORT_OFFSET"),
    arr(0x840, 64, "NV097_SET_TEXGEN_PLANE_S"),
    arr(0x6C0, 64, "NV097_SET_TEXTURE_MATRIX"),
    arr(0x17E0, 3, "NV097_SET_EYE_DIRECTION"),
    arr(0xA10, 3, "NV097_SET_SCENE_AMBIENT_COLOR"),
    arr(0x3A8, 3, "NV097_SET_MATERIAL_EMISSION"),
    arr(0x9C0, 3, "NV097_SET_FOG_PARAMS"),
    arr(0x1000, 256, "NV097_SET_LIGHT_AMBIENT_COLOR"),
    arr(0xC00, 128, "NV097_SET_BACK_LIGHT_AMBIENT_COLOR"),
    one(0x294, "NV097_SET_LIGHT_CONTROL"),
    one(0x298, "NV097_SET_COLOR_MATERIAL"),
    one(0x2A0, "NV097_SET_FOG_GEN_MODE"),
    one(0x314, "NV097_SET_LIGHTING_ENABLE"),
    one(0x318, "NV097_SET_POINT_PARAMS_ENABLE"),
    one(0x328, "NV097_SET_SKIN_MODE"),
    one(0x3A4, "NV097_SET_NORMALIZATION_ENABLE"),
    one(0x3B4, "NV097_SET_MATERIAL_ALPHA"),
    one(0x3B8, "NV097_SET_SPECULAR_ENABLE"),
    one(0x3BC, "NV097_SET_LIGHT_ENABLE_MASK"),
    {0x3C0, 0x3C0, 4, 0x10, "NV097_SET_TEXGEN_S", pgraph_kelvin_stored},
    {0x3C4, 0x3C4, 4, 0x10, "NV097_SET_TEXGEN_T", pgraph_kelvin_stored},
    {0x3C8, 0x3C8, 4, 0x10, "NV097_SET_TEXGEN_R", pgraph_kelvin_stored},
    {0x3CC, 0x3CC, 4, 0x10, "NV097_SET_TEXGEN_Q", pgraph_kelvin_stored},
    arr(0x420, 4, "NV097_SET_TEXTURE_MATRIX_ENABLE"),
    one(0x9CC, "NV097_SET_TEXGEN_VIEW_MODEL"),
    arr(0x9E0, 6, "NV097_SET_SPECULAR_PARAMS"),
    arr(0xA30, 8, "NV097_SET_POINT_PARAMS"),
    arr(0x181C, 3, "NV097_SET_EYE_VECTOR"),
    arr(0x1E28, 6, "NV097_SET_SPECULAR_PARAMS_BACK"),
    one(0x1E94, "NV097_SET_TRANSFORM_EXECUTION_MODE"),
    // Vertex programs.
    arr(0xB00, 32, "NV097_SET_TRANSFORM_PROGRAM"),
    arr(0xB80, 32, "NV097_SET_TRANSFORM_CONSTANT"),
    arr(0x1E80, 4, "NV097_SET_TRANSFORM_DATA"),
    one(0x1E90, "NV097_LAUNCH_TRANSFORM_PROGRAM"),
    one(0x1E98, "NV097_SET_TRANSFORM_PROGRAM_CXT_WRITE_EN"),
    one(0x1E9C, "NV097_SET_TRANSFORM_PROGRAM_LOAD"),
    one(0x1EA0, "NV097_SET_TRANSFORM_PROGRAM_START"),
    one(0x1EA4, "NV097_SET_TRANSFORM_CONSTANT_LOAD"),
    // Vertex input and draws.
    one(0x17FC, "NV097_SET_BEGIN_END"),
    arr(0x1720, 16, "NV097_SET_VERTEX_DATA_ARRAY_OFFSET"),
    arr(0x1760, 16, "NV097_SET_VERTEX_DATA_ARRAY_FORMAT"),
    one(0x1810, "NV097_DRAW_ARRAYS"),
    one(0x1800, "NV097_ARRAY_ELEMENT16"),
    one(0x1808, "NV097_ARRAY_ELEMENT32"),
    one(0x1818, "NV097_INLINE_ARRAY"),
    arr(0x1500, 3, "NV097_SET_VERTEX3F"),
    arr(0x1518, 4, "NV097_SET_VERTEX4F"),
    arr(0x1530, 3, "NV097_SET_NORMAL3F"),
    arr(0x1540, 3, "NV097_SET_NORMAL3S"),
    arr(0x1550, 4, "NV097_SET_DIFFUSE_COLOR4F"),
    arr(0x1560, 3, "NV097_SET_DIFFUSE_COLOR3F"),
    one(0x156C, "NV097_SET_DIFFUSE_COLOR4UB"),
    arr(0x1570, 4, "NV097_SET_SPECULAR_COLOR4F"),
    arr(0x1580, 3, "NV097_SET_SPECULAR_COLOR3F"),
    one(0x158C, "NV097_SET_SPECULAR_COLOR4UB"),
    arr(0x1590, 2, "NV097_SET_TEXCOORD0_2F"),
    one(0x1598, "NV097_SET_TEXCOORD0_2S"),
    arr(0x15A0, 4, "NV097_SET_TEXCOORD0_4F"),
    arr(0x15B0, 2, "NV097_SET_TEXCOORD0_4S"),
    arr(0x15B8, 2, "NV097_SET_TEXCOORD1_2F"),
    one(0x15C0, "NV097_SET_TEXCOORD1_2S"),
    arr(0x15C8, 4, "NV097_SET_TEXCOORD1_4F"),
    arr(0x15D8, 2, "NV097_SET_TEXCOORD1_4S"),
    arr(0x15E0, 2, "NV097_SET_TEXCOORD2_2F"),
    one(0x15E8, "NV097_SET_TEXCOORD2_2S"),
    arr(0x15F0, 4, "NV097_SET_TEXCOORD2_4F"),
    arr(0x1600, 2, "NV097_SET_TEXCOORD2_4S"),
    arr(0x1608, 2, "NV097_SET_TEXCOORD3_2F"),
    one(0x1610, "NV097_SET_TEXCOORD3_2S"),
    arr(0x1620, 4, "NV097_SET_TEXCOORD3_4F"),
    arr(0x1630, 2, "NV097_SET_TEXCOORD3_4S"),
    one(0x1698, "NV097_SET_FOG_COORD"),
    one(0x169C, "NV097_SET_WEIGHT1F"),
    arr(0x16A0, 2, "NV097_SET_WEIGHT2F"),
    arr(0x16B0, 3, "NV097_SET_WEIGHT3F"),
    arr(0x16C0, 4, "NV097_SET_WEIGHT4F"),
    arr(0x1880, 32, "NV097_SET_VERTEX_DATA2F_M"),
    arr(0x1900, 16, "NV097_SET_VERTEX_DATA2S"),
    arr(0x1940, 16, "NV097_SET_VERTEX_DATA4UB"),
    arr(0x1980, 32, "NV097_SET_VERTEX_DATA4S_M"),
    arr(0x1A00, 64, "NV097_SET_VERTEX_DATA4F_M"),
    // Texture stages, combiners and pixel-shader state.
    stages(0x1B00, "NV097_SET_TEXTURE_OFFSET"),
    stages(0x1B04, "NV097_SET_TEXTURE_FORMAT"),
    stages(0x1B08, "NV097_SET_TEXTURE_ADDRESS"),
    stages(0x1B0C, "NV097_SET_TEXTURE_CONTROL0"),
    stages(0x1B10, "NV097_SET_TEXTURE_CONTROL1"),
    stages(0x1B14, "NV097_SET_TEXTURE_FILTER"),
    stages(0x1B1C, "NV097_SET_TEXTURE_IMAGE_RECT"),
    stages(0x1B20, "NV097_SET_TEXTURE_PALETTE"),
    stages(0x1B24, "NV097_SET_TEXTURE_BORDER_COLOR"),
    stages(0x1B38, "NV097_SET_TEXTURE_SET_BUMP_ENV_SCALE"),
    stages(0x1B3C, "NV097_SET_TEXTURE_SET_BUMP_ENV_OFFSET"),
    {0x1B28, 0x1B28, 4, 4, "NV097_SET_TEXTURE_SET_BUMP_ENV_MAT", pgraph_kelvin_stored},
    {0x1B28, 0x1B68, 4, 4, "NV097_SET_TEXTURE_SET_BUMP_ENV_MAT", pgraph_kelvin_stored},
    {0x1B28, 0x1BA8, 4, 4, "NV097_SET_TEXTURE_SET_BUMP_ENV_MAT", pgraph_kelvin_stored},
    {0x1B28, 0x1BE8, 4, 4, "NV097_SET_TEXTURE_SET_BUMP_ENV_MAT", pgraph_kelvin_stored},
    arr(0xA60, 8, "NV097_SET_COMBINER_FACTOR0"),
    arr(0xA80, 8, "NV097_SET_COMBINER_FACTOR1"),
    arr(0x260, 8, "NV097_SET_COMBINER_ALPHA_ICW"),
    arr(0xAA0, 8, "NV097_SET_COMBINER_ALPHA_OCW"),
    arr(0xAC0, 8, "NV097_SET_COMBINER_COLOR_ICW"),
    arr(0x1E40, 8, "NV097_SET_COMBINER_COLOR_OCW"),
    one(0x1E60, "NV097_SET_COMBINER_CONTROL"),
    one(0x288, "NV097_SET_COMBINER_SPECULAR_FOG_CW0"),
    one(0x28C, "NV097_SET_COMBINER_SPECULAR_FOG_CW1"),
    arr(0x1E20, 2, "NV097_SET_SPECULAR_FOG_FACTOR"),
    arr(0xAE0, 4, "NV097_SET_COLOR_KEY_COLOR"),
    one(0x1E70, "NV097_SET_SHADER_STAGE_PROGRAM"),
    one(0x1E74, "NV097_SET_DOT_RGBMAPPING"),
    one(0x1E78, "NV097_SET_SHADER_OTHER_STAGE_INPUT"),
    one(0x17F8, "NV097_SET_SHADER_CLIP_PLANE_MODE"),
};

constexpr std::array<KelvinMethodInfo, 2048> build_kelvin_table()
{
    std::array<KelvinMethodInfo, 2048> t{};
    for (const KelvinGroup& g : kKelvinGroups) {
        for (uint32_t i = 0; i < g.count; i++) {
            uint32_t m = g.first + i * g.stride;
            // Two groups claiming one method, or a method outside the class,
            // stops the build here.
            if (m >= 0x2000 || (m & 3) || t[m >> 2].handler) throw "overlapping or misplaced Kelvin method";
            t[m >> 2] = {g.base, g.name, g.handler};
        }
    }
    return t;
}

constexpr int count_filled(const std::array<KelvinMethodInfo, 2048>& t)
{
    int n = 0;
    for (const KelvinMethodInfo& e : t) n += e.handler != nullptr;
    return n;
}

constexpr bool same_text(const char* a, const char* b)
{
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

constexpr int count_names()
{
    int n = 0;
    for (size_t i = 0; i < sizeof kKelvinGroups / sizeof kKelvinGroups[0]; i++) {
        bool seen = false;
        for (size_t j = 0; j < i; j++) seen = seen || same_text(kKelvinGroups[i].name, kKelvinGroups[j].name);
        n += !seen;
    }
    return n;
}

}  // namespace

constexpr std::array<KelvinMethodInfo, 2048> pgraph_kelvin_methods = build_kelvin_table();
static_assert(count_filled(pgraph_kelvin_methods) == 1322, "the Kelvin class has 1,322 methods");
static_assert(count_names() == 201, "the Kelvin methods have 201 handlers");

static void bind_object(NV2AState* d, PGRAPHState* pg, unsigned subchannel, hwaddr instance)
{
    unsigned s = (subchannel & 7) * 4;
    pgraph_reg_w(pg, NV_PGRAPH_CTX_CACHE1 + s, nv2a_ramin_word(d, instance));
    pgraph_reg_w(pg, NV_PGRAPH_CTX_CACHE2 + s, nv2a_ramin_word(d, instance + 4));
    pgraph_reg_w(pg, NV_PGRAPH_CTX_CACHE3 + s, nv2a_ramin_word(d, instance + 8));
    pgraph_reg_w(pg, NV_PGRAPH_CTX_CACHE4 + s, nv2a_ramin_word(d, instance + 12));
    pgraph_reg_w(pg, NV_PGRAPH_CTX_CACHE5 + s, (uint32_t)instance);
}

static void load_context(PGRAPHState* pg, unsigned subchannel)
{
    unsigned s = (subchannel & 7) * 4;
    static const unsigned caches[5] = {NV_PGRAPH_CTX_CACHE1, NV_PGRAPH_CTX_CACHE2, NV_PGRAPH_CTX_CACHE3,
                                       NV_PGRAPH_CTX_CACHE4, NV_PGRAPH_CTX_CACHE5};
    for (unsigned i = 0; i < 5; i++) pgraph_reg_w(pg, NV_PGRAPH_CTX_SWITCH1 + 4 * i, pg->regs_[caches[i] + s]);
}

// End, begin of the same primitive and another DRAW_ARRAYS right behind a
// DRAW_ARRAYS keep the draw open: the four words go with this method.
static void merge_draw_arrays(PGRAPHState* pg, const uint32_t* parameters, size_t max_lookahead_words, size_t* consumed)
{
    if (max_lookahead_words < kMergeLookahead || pg->inline_elements_length != 0 ||
        pg->draw_arrays_length > kMergeMaxRanges)
        return;
    const uint32_t* w = parameters + 1;
    if ((w[0] & kMergeHeaderMask) == NV097_SET_BEGIN_END && w[1] == 0 &&
        (w[2] & kMergeHeaderMask) == NV097_SET_BEGIN_END && w[3] == pg->primitive_mode &&
        (w[4] & kMergeHeaderMask) == NV097_DRAW_ARRAYS) {
        *consumed += 4;
        pg->draw_arrays_prevent_connect = true;
    }
}

int pgraph_method(NV2AState* d, unsigned subchannel, unsigned method, uint32_t parameter, uint32_t* parameters,
                  size_t num_words_available, size_t max_lookahead_words, bool inc)
{
    PGRAPHState* pg = &d->pgraph;
    WM_CHECK(subchannel < 8);
    if (method == 0) bind_object(d, pg, subchannel, parameter);
    load_context(pg, subchannel);
    uint32_t graphics_class = pg->regs_[NV_PGRAPH_CTX_SWITCH1] & 0xFF;

    switch (graphics_class) {
    case NV_BETA:
        switch (method) {
        case NV012_SET_OBJECT:
            pg->beta.object_instance = parameter;
            break;
        case NV012_SET_BETA:
            pg->beta.beta = (parameter & 0x80000000) ? 0 : parameter & 0x7F800000;
            break;
        default:
            nv2a_trace_unhandled_method(subchannel, graphics_class, method, parameter);
            break;
        }
        return 1;
    case NV_CONTEXT_PATTERN:
        if (method == NV044_SET_SHAPE)
            pgraph_reg_w(pg, NV_PGRAPH_PATTERN_SHAPE, parameter);
        else
            nv2a_trace_unhandled_method(subchannel, graphics_class, method, parameter);
        return 1;
    case NV_CONTEXT_SURFACES_2D: {
        ContextSurfaces2DState* s = &pg->context_surfaces_2d;
        switch (method) {
        case NV062_SET_OBJECT:
            s->object_instance = parameter;
            break;
        case NV062_SET_CONTEXT_DMA_IMAGE_SOURCE:
            s->dma_image_source = parameter;
            break;
        case NV062_SET_CONTEXT_DMA_IMAGE_DESTIN:
            s->dma_image_dest = parameter;
            break;
        case NV062_SET_COLOR_FORMAT:
            s->color_format = parameter;
            break;
        case NV062_SET_PITCH:
            s->source_pitch = parameter & 0xFFFF;
            s->dest_pitch = parameter >> 16;
            break;
        case NV062_SET_OFFSET_SOURCE:
            s->source_offset = parameter & 0x07FFFFFF;
            break;
        case NV062_SET_OFFSET_DESTIN:
            s->dest_offset = parameter & 0x07FFFFFF;
            break;
        default:
            nv2a_trace_unhandled_method(subchannel, graphics_class, method, parameter);
            break;
        }
        return 1;
    }
    case NV_IMAGE_BLIT: {
        ImageBlitState* b = &pg->image_blit;
        switch (method) {
        case NV09F_SET_OBJECT:
            b->object_instance = parameter;
            break;
        case NV09F_SET_CONTEXT_SURFACES:
            b->context_surfaces = parameter;
            break;
        case NV09F_SET_OPERATION:
            b->operation = parameter;
            break;
        case NV09F_CONTROL_POINT_IN:
            b->in_x = parameter & 0xFFFF;
            b->in_y = parameter >> 16;
            break;
        case NV09F_CONTROL_POINT_OUT:
            b->out_x = parameter & 0xFFFF;
            b->out_y = parameter >> 16;
            break;
        case NV09F_SIZE:
            b->width = parameter & 0xFFFF;
            b->height = parameter >> 16;
            if (b->width && b->height) {
                if (auto f = ops(d)->image_blit) f(d);
            }
            break;
        default:
            nv2a_trace_unhandled_method(subchannel, graphics_class, method, parameter);
            break;
        }
        return 1;
    }
    case NV_KELVIN_PRIMITIVE: {
        const KelvinMethodInfo& e = pgraph_kelvin_methods[(method >> 2) & 0x7FF];
        if (!e.handler) {
            nv2a_trace_unhandled_method(subchannel, graphics_class, method, parameter);
            return 1;
        }
        size_t consumed = 1;
        e.handler(d, pg, subchannel, method, parameter, parameters, num_words_available, &consumed, inc);
        if (method == NV097_DRAW_ARRAYS) merge_draw_arrays(pg, parameters, max_lookahead_words, &consumed);
        return (int)consumed;
    }
    default:
        nv2a_trace_unhandled_method(subchannel, graphics_class, method, parameter);
        return 1;
    }
}

int nv2a_get_framebuffer_surface()
{
    NV2AState* d = g_nv2a;
    if (!d) return 0;
    PGRAPHState* pg = &d->pgraph;
    os_mutex_lock(&pg->renderer_lock);
    WM_CHECK(!pg->framebuffer_in_use);
    pg->framebuffer_in_use = true;
    uint32_t gen = g_nv2a_display_gen.load();
    int64_t now = now_ms();
    int surface;
    if (gen == g_display_answer.gen && g_display_answer.surface && now - g_display_answer.at_ms < kDisplayReuseMs) {
        surface = g_display_answer.surface;
    } else {
        auto f = ops(d)->get_framebuffer_surface;
        surface = f ? f(d) : 0;
        g_display_answer.surface = surface;
        g_display_answer.at_ms = now;
        g_display_answer.gen = gen;
    }
    os_mutex_unlock(&pg->renderer_lock);
    return surface;
}

void nv2a_release_framebuffer_surface()
{
    NV2AState* d = g_nv2a;
    if (!d) return;
    PGRAPHState* pg = &d->pgraph;
    os_mutex_lock(&pg->renderer_lock);
    if (auto f = ops(d)->release_framebuffer_surface) f(d);
    pg->framebuffer_in_use = false;
    os_cond_broadcast(&pg->framebuffer_released);
    os_mutex_unlock(&pg->renderer_lock);
}
