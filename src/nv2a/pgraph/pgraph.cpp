// PGRAPH: renderer registry and start-up, the register block, object binding
// and context switch, method dispatch by class with the Kelvin method table,
// draw merging, the Kelvin method handlers (synchronisation, surfaces and
// reports, raster state, transform and lighting, program loads, texture
// stages and combiners; vertex input and draws are in vertex.cpp) and the
// display hand-off.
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
#include "nv2a/pgraph/vertex.h"
#include "nv2a_vsh_cpu/nv2a_vsh_emulator.h"

// Carries out the methods sent to the graphics engine. pgraph_method binds the object, loads its
// class and, for Kelvin, calls a handler from a table built at compile time; handlers turn
// parameter words into register fields, constant memory or renderer calls. Register accesses enter
// through pgraph_read and pgraph_write and work on the same PGRAPHState. Methods that raise an
// interrupt set a waiting flag, which a later write to the interrupt register clears. Renderer
// calls are optional entries found through ops(). Renderers must be registered before
// nv2a_context_init picks one, and pgraph_init must run before pgraph_init_thread starts it.
constexpr int kUnhandledLogLimit = 200;
constexpr int kNopLogSlots = 16;
constexpr int64_t kNopLogEveryMs = 2000;
// Longest age of a display answer that nv2a_get_framebuffer_surface may hand out again without
// asking the renderer.
constexpr int64_t kDisplayReuseMs = 100;
// Top byte of a NO_OPERATION parameter that is offered to the packet consumer before it can become
// a notification.
constexpr uint32_t kPacketTokenTag = 0xD8;
constexpr int kGuestLogLimit = 16;  // lines per kind of guest misuse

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

// Header bits compared when merging draws: 0 to 12, 16 and 17. Bits 13 to 15 and those from 18 up
// may differ without stopping a merge.
constexpr uint32_t kMergeHeaderMask = 0x31FFF;
// merge_draw_arrays reads parameters[1] to parameters[5]. Seven words also cover the parameter
// behind the second DRAW_ARRAYS header.
constexpr size_t kMergeLookahead = 7;
constexpr uint32_t kMergeMaxRanges = 1248;

// RDI selects of the vertex constants.
constexpr unsigned kRdiSelectConstants0 = 0x17, kRdiSelectConstants1 = 0xCC;
constexpr unsigned kRdiConstantWords = NV2A_VERTEXSHADER_CONSTANTS * 4;
// The RDI index register keeps a word address in bits 2 to 12, which makes 2048 words, more than
// the constants fill; rdi_address_ok checks the difference.
constexpr uint32_t kRdiAddressMask = 0x7FF << 2;

// The device for the display entry points, which take no device argument. pgraph_init sets it and
// pgraph_destroy clears it, and those entry points do nothing while it is null.
static NV2AState* g_nv2a;
static const PGRAPHRenderer* g_renderers[CONFIG_DISPLAY_RENDERER__COUNT];
// Until a real renderer exists the device still has to run: slot 0 answers
// with a renderer that does nothing.
static const PGRAPHRenderer g_null_renderer = {CONFIG_DISPLAY_RENDERER_NULL, "Null", {}};

bool (*g_pgraph_reports_pending)(NV2AState* d);
// Atomic so that the consumer can be installed or removed while another thread is running methods.
static std::atomic<bool (*)(uint32_t)> g_packet_consumer;

static std::atomic<int> g_unhandled_logged;
static std::atomic<int> g_semaphore_logged;

// The two counters are atomic because the statistics callbacks read and zero them on their own.
// The start time below is a plain variable, written and read with pg->lock held.
static std::atomic<int64_t> g_nop_count;
static std::atomic<int64_t> g_nop_wait_ticks;
static int64_t g_nop_raised_at;

// One entry per distinct parameter since the last printed line, with the number of times it was
// raised and the total time until it was acknowledged. Filled only when the log is switched on.
static struct {
    uint32_t param;
    unsigned count;
    int64_t wait_ticks;
} g_nop_log[kNopLogSlots];
static int g_nop_log_used;
static int64_t g_nop_log_last_ms;

// The renderer's last display answer, the generation it belongs to and its time. It is read and
// written under renderer_lock. A surface of 0 is not reused, so a failed request is asked again at
// the next call.
static struct {
    uint32_t gen = 0xFFFFFFFF;
    int surface;
    int64_t at_ms;
} g_display_answer;

static int64_t now_ms() { return os_clock_get_ns(OS_CLOCK_REALTIME) / 1000000; }

// Steps back from the embedded member to its owner, so pg must be the pgraph member of an
// NV2AState and not a copy.
static NV2AState* device_of(PGRAPHState* pg) { return (NV2AState*)((char*)pg - offsetof(NV2AState, pgraph)); }

// Before a renderer is chosen this gives a table of null entries. A caller therefore needs one
// test, of the entry it wants, and none for a missing renderer.
static const PGRAPHRendererOps* ops(NV2AState* d)
{
    static const PGRAPHRendererOps none = {};
    return d->pgraph.renderer ? &d->pgraph.renderer->ops : &none;
}

const PGRAPHRendererOps* pgraph_renderer_ops(NV2AState* d) { return ops(d); }

// Handlers that change the colour target, the clip, the format or the pitch call this before they
// store anything, so the renderer still sees the old state while it finishes the old surface.
static void renderer_surface_update(NV2AState* d)
{
    if (auto f = ops(d)->surface_update) f(d, false, true, true);
}

static void set_surface_field(PGRAPHState* pg, unsigned shift, unsigned value)
{
    // Each flip index is three bits wide, and a larger value is cut to fit: 9 is stored as 1.
    pgraph_reg_field_w(pg, NV_PGRAPH_SURFACE, 7u << shift, (value & 7) << shift);
}

// Moves a flip index on by one; without a modulo the index stays where it is.
static void advance_surface_index(PGRAPHState* pg, unsigned shift)
{
    // With a modulo of 3 the index runs 0, 1, 2 and then 0 again. The test for zero also guards
    // the remainder, since dividing by zero is undefined.
    uint32_t surface = pg->regs_[NV_PGRAPH_SURFACE];
    unsigned modulo = pgraph_surface_field(surface, kPgraphSurfaceModuloShift);
    if (modulo) set_surface_field(pg, shift, (pgraph_surface_field(surface, shift) + 1) % modulo);
}

void pgraph_renderer_register(const PGRAPHRenderer* renderer)
{
    // A null pointer or a type outside the table is ignored, and a second registration of a type
    // replaces the first. The pointer itself is stored, so the renderer has to outlive the
    // registry's use of it.
    if (renderer && renderer->type >= 0 && renderer->type < CONFIG_DISPLAY_RENDERER__COUNT)
        g_renderers[renderer->type] = renderer;
}

const PGRAPHRenderer* pgraph_renderer_for(int type)
{
    // The built-in null renderer answers when nothing was registered for its type. Any other type
    // without a renderer gives null, which callers take as unavailable.
    if (type < 0 || type >= CONFIG_DISPLAY_RENDERER__COUNT) return nullptr;
    if (!g_renderers[type] && type == CONFIG_DISPLAY_RENDERER_NULL) return &g_null_renderer;
    return g_renderers[type];
}

void pgraph_renderer_registry_clear()
{
    for (const PGRAPHRenderer*& r : g_renderers) r = nullptr;
}

void pgraph_set_packet_consumer(bool (*consume)(uint32_t token)) { g_packet_consumer = consume; }

// Reading and zeroing are one atomic step, so a notification counted at the same moment falls into
// this reading or the next and is not lost.
static int64_t take_nop_count() { return g_nop_count.exchange(0); }
static int64_t take_nop_wait_ticks() { return g_nop_wait_ticks.exchange(0); }

// Prepares the locks, events and state, and does not touch the renderer, which pgraph_init_thread
// starts later. pgraph_destroy gives back the vertex buffers allocated here.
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
    // Shading starts with the flag set, the same state that SET_SHADE_MODE gives for the word
    // 0x1D01.
    pg->regs_[NV_PGRAPH_CONTROL_3] |= kPgraphControl3Shademode;
    pg->primitive_mode = 0;
    pgraph_reset_inline_buffers(pg);
    for (VertexAttribute& a : pg->vertex_attributes) {
        // Room for four floats per vertex of the longest batch, for every attribute. No later code
        // has to cope with a missing buffer, because a failed allocation ends the process.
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
    // Another device may have been initialised since; its pointer must stay.
    if (g_nv2a == d) g_nv2a = nullptr;
}

// The renderer to fall back to: OpenGL when there is one, else the null one.
static int default_renderer()
{
    if (pgraph_renderer_for(CONFIG_DISPLAY_RENDERER_OPENGL)) return CONFIG_DISPLAY_RENDERER_OPENGL;
    fprintf(stderr, "Warning: No available renderer\n");
    return CONFIG_DISPLAY_RENDERER_NULL;
}

// Settles the configured renderer before a device exists. If it is not registered, the
// configuration itself is changed, so later code that reads g_config sees the renderer in use.
void nv2a_context_init()
{
    int configured = g_config.display.renderer;
    if (!pgraph_renderer_for(configured)) {
        int chosen = default_renderer();
        g_config.display.renderer = (CONFIG_DISPLAY_RENDERER)chosen;
        const PGRAPHRenderer* r = pgraph_renderer_for(chosen);
        fprintf(stderr, "Warning: Configured renderer unavailable. Switching to %s.\n", r ? r->name : "none");
    }
    // Every registered renderer gets its early call, chosen or not, because init_renderer may
    // still fall back to a different one when the chosen one fails to start.
    for (int t = 0; t < CONFIG_DISPLAY_RENDERER__COUNT; t++) {
        const PGRAPHRenderer* r = pgraph_renderer_for(t);
        if (r && r->ops.early_context_init) r->ops.early_context_init();
    }
}

static bool attempt_renderer_init(PGRAPHState* pg)
{
    // pg->renderer is set before init runs, so ops() already answers with this renderer if init
    // calls back here. After a failure the pointer stays until another attempt replaces it, so the
    // false result must not be ignored.
    NV2AState* d = device_of(pg);
    pg->renderer = pgraph_renderer_for(g_config.display.renderer);
    if (!pg->renderer) {
        fprintf(stderr, "nv2a error: %s\n", "Configured renderer not available");
        return false;
    }
    if (pg->renderer->ops.init) {
        Error* err = nullptr;
        pg->renderer->ops.init(d, &err);
        // The error and its message belong to this function once init has set them, so both are
        // freed after printing.
        if (err) {
            fprintf(stderr, "nv2a error: %s\n", err->msg ? err->msg : "");
            free(err->msg);
            free(err);
            return false;
        }
    }
    return true;
}

// Tries the configured renderer, then the default one, and ends the process if neither starts.
// When the user has asked for one particular renderer, the fallback is skipped.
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
    // If the default is the renderer that has just failed, a second attempt would bring nothing,
    // so control goes straight to the fatal message.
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
    // A title can send the same unhandled method every frame, so the number of lines is capped for
    // the whole run.
    if (!nv2a_take_log_slot(g_unhandled_logged, kUnhandledLogLimit)) return;
    logf("nv2a: unhandled method subch %u class %x method %x param %x", subchannel, graphics_class, method, parameter);
}

static std::atomic<int> g_rdi_select_logged, g_rdi_address_logged;

// The window holds the 192 constants; an address past it reaches nothing.
static bool rdi_address_ok(unsigned address)
{
    if (address < kRdiConstantWords) return true;
    if (nv2a_take_log_slot(g_rdi_address_logged, 1))
        logf("nv2a: guest RDI address 0x%x past the %u constant words; dropped", address, kRdiConstantWords);
    return false;
}

uint32_t pgraph_rdi_read(PGRAPHState* pg, unsigned select, unsigned address)
{
    // Both selects reach the same vertex constants. Any other select reads as zero and is logged a
    // limited number of times.
    if (select != kRdiSelectConstants0 && select != kRdiSelectConstants1) {
        if (nv2a_take_log_slot(g_rdi_select_logged, kGuestLogLimit))
            fprintf(stderr, "nv2a: unknown rdi read select 0x%x address 0x%x\n", select, address);
        return 0;
    }
    if (!rdi_address_ok(address)) return 0;
    // Addresses count words, four to a constant, with the components in reverse: address 5 is
    // constant 1, component 3 - 1 = 2. pgraph_rdi_write uses the same mapping, so a value reads
    // back from where it was written.
    return pg->vsh_constants[address / 4][3 - (address & 3)];
}

void pgraph_rdi_write(PGRAPHState* pg, unsigned select, unsigned address, uint32_t val)
{
    // A write to an unknown select is dropped without a log line; the read side does the logging.
    if (select != kRdiSelectConstants0 && select != kRdiSelectConstants1) return;
    if (!rdi_address_ok(address)) return;
    uint32_t* w = &pg->vsh_constants[address / 4][3 - (address & 3)];
    // A word that does not change leaves its constant unmarked, so rewriting the same values
    // causes no new upload.
    if (*w != val) {
        *w = val;
        pg->vsh_constants_dirty[address / 4] = true;
    }
}

// Moves the address on by one word after each data access, so a run of reads or writes walks
// through memory. It wraps inside its field: 0x1FFC + 4 is 0x2000, which the mask turns into 0.
// The select and the other bits are kept.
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
    // A parameter already listed has its count raised. When all the slots are in use, further new
    // parameters are left out until the next print empties the table.
    for (int i = 0; i < g_nop_log_used; i++) {
        if (g_nop_log[i].param == param) {
            g_nop_log[i].count++;
            return;
        }
    }
    if (g_nop_log_used < kNopLogSlots) g_nop_log[g_nop_log_used++] = {param, 1, 0};
}

// Adds the wait to the entry of this parameter, then prints the whole table if the last print is
// at least two seconds old. Printing happens on acknowledgement, so a notification that is still
// waiting does not appear with a finished time.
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
        // snprintf returns the length it wanted, not the length it wrote. Limiting the step to the
        // space left minus one keeps len inside the buffer, so the next call still gets a size of
        // at least 1.
        if (n > 0) len += (size_t)n < sizeof text - len ? (size_t)n : sizeof text - len - 1;
    }
    logf("nop methods:%s", text);
    g_nop_log_used = 0;
}

static bool nop_log_on()
{
    // The environment is read at the first call only; changing the variable later has no effect.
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
    // Reading this register has a side effect, since the address moves on. The read and the step
    // are done under one lock so that another access cannot come between them.
    case NV_PGRAPH_RDI_DATA: {
        pgraph_lock_for_access(d);
        uint32_t v = pgraph_rdi_read(pg, rdi_select(pg), rdi_address(pg));
        rdi_advance(pg);
        os_mutex_unlock(&pg->lock);
        return v;
    }
    default:
        // Plain registers return the last stored value, and an address beyond the register block
        // reads as zero.
        return addr < NV2A_PGRAPH_REGS ? pg->regs_[addr] : 0;
    }
}

void pgraph_write(void* opaque, hwaddr addr, uint64_t val, unsigned size)
{
    NV2AState* d = (NV2AState*)opaque;
    PGRAPHState* pg = &d->pgraph;
    uint32_t v = (uint32_t)val;
    // The fetcher's lock is taken before pg->lock and released after it. Code that needs both has
    // to keep this order, or two threads could each hold one and wait for the other. It is held
    // throughout because several cases below kick the fetcher.
    os_mutex_lock(&d->pfifo.lock);
    pgraph_lock_for_access(d);
    switch (addr) {
    case NV_PGRAPH_INTR:
        pg->pending_interrupts = nv2a_w1c(pg->pending_interrupts, v);
        // Tests what is still pending, not what was written, so the wait ends only when the error
        // bit is really gone. The waiting time is counted just when a notification was
        // outstanding; acknowledging an error otherwise adds nothing.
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
        // Comes after the waiting flags are cleared, so a fetcher woken here finds them already
        // down and can go on.
        pfifo_kick(d);
        break;
    case NV_PGRAPH_INTR_EN:
        pg->enabled_interrupts = v;
        nv2a_update_irq(d);
        break;
    case NV_PGRAPH_INCREMENT:
        // The title reports that a buffer has been shown. The read index moves on, the display
        // generation changes so that the cached display answer is no longer used, and the fetcher
        // is kicked in case it is held at a flip.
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
            // The pointer counts units of 16 bytes: a value of 0x1234 loads the user word from
            // instance memory at 0x12340.
            hwaddr at = (hwaddr)(pg->regs_[NV_PGRAPH_CHANNEL_CTX_POINTER] & 0xFFFF) * 16;
            pgraph_reg_w(pg, NV_PGRAPH_CTX_USER, nv2a_ramin_word(d, at));
        }
        break;
    default:
        if (addr < NV2A_PGRAPH_REGS) pgraph_reg_w(pg, (unsigned)addr, v);
        // This register governs the fetcher's access, so the fetcher has to look again after any
        // write to it.
        if (addr == NV_PGRAPH_FIFO) pfifo_kick(d);
        break;
    }
    os_mutex_unlock(&pg->lock);
    os_mutex_unlock(&d->pfifo.lock);
}

void pgraph_context_switch(NV2AState* d, unsigned channel_id)
{
    PGRAPHState* pg = &d->pgraph;
    // Nothing is raised when the loaded channel is valid and already the right one. A matching
    // number alone is not enough, because the user register may hold a channel that was never made
    // valid.
    bool valid = pg->regs_[NV_PGRAPH_CTX_CONTROL] & kPgraphCtxControlChidValid;
    unsigned loaded = (pg->regs_[NV_PGRAPH_CTX_USER] & kPgraphCtxUserChidMask) >> kPgraphCtxUserChidShift;
    if (valid && loaded == channel_id) return;
    pgraph_reg_field_w(pg, NV_PGRAPH_TRAPPED_ADDR, 0x1Fu << 20, channel_id << 20);
    // Set before pg->lock is released, so the state already shows the wait when another thread
    // gets in. pgraph_write clears it once the context-switch bit is acknowledged.
    pg->waiting_for_context_switch = true;
    // pg->lock must be held on entry and is held again on return, but it is dropped while the
    // global lock is taken, so the two are not nested in this order. State read before the call
    // may have changed by the time it returns.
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
    // The title's handler reads these registers to learn what was trapped, so they are filled
    // before the interrupt is raised. Channel 1, subchannel 0 and method 0x100 give 0x100100.
    pgraph_reg_w(pg, NV_PGRAPH_TRAPPED_ADDR, (channel << 20) | ((subchannel & 7) << 16) | (method & 0x1FFC));
    pgraph_reg_w(pg, NV_PGRAPH_TRAPPED_DATA, p);
    pgraph_reg_w(pg, NV_PGRAPH_NSOURCE, 1);
    pg->pending_interrupts |= kPgraphIntrError;
    pg->waiting_for_nop = true;
    g_nop_raised_at = ps_now();
    g_nop_count++;
    if (nop_log_on()) nop_log_record(p);
    // The same dance as in pgraph_context_switch: pg->lock is released before the global lock is
    // taken. A caller must not rely on values it read before this call.
    os_mutex_unlock(&pg->lock);
    nv2a_bql_lock();
    nv2a_update_irq(d);
    nv2a_bql_unlock();
    os_mutex_lock(&pg->lock);
}

// Takes the word's bits as an IEEE float. memcpy is used because reading through a cast pointer
// would break the aliasing rules.
static float f32(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

// One parameter word of a method translated to a register field by a table.
struct CodeMap {
    uint32_t param;
    uint32_t code;
};
template <size_t N>
static bool map_code(const CodeMap (&map)[N], uint32_t p, uint32_t* code)
{
    // On a miss *code is left untouched. map_code_or depends on that: it puts the fallback there
    // first. Handlers that call this directly ignore an unknown word and keep the register as it
    // was.
    for (const CodeMap& m : map) {
        if (m.param == p) {
            *code = m.code;
            return true;
        }
    }
    return false;
}
// Unknown words give `fallback`.
template <size_t N>
static uint32_t map_code_or(const CodeMap (&map)[N], uint32_t p, uint32_t fallback)
{
    uint32_t code = fallback;
    map_code(map, p, &code);
    return code;
}

// Negative means no override; pgraph_set_bulk_methods then stores 0 or 1, which goes before the
// environment setting.
static int g_bulk_override = -1;

bool pgraph_bulk_methods()
{
    static const bool on = !nv2a_env_on("XB_NO_BULK_METHODS");
    return g_bulk_override < 0 ? on : g_bulk_override != 0;
}

void pgraph_set_bulk_methods(bool on) { g_bulk_override = on; }

// Tells how many of the waiting words one handler call may take. The 16 words of the composite
// matrix are an example: a burst of 20 words starting at element 4 gives 12, and the other 8 go
// through dispatch again under their own methods. The result is at least 1, so the fetcher makes
// progress.
size_t pgraph_array_run(unsigned method, size_t num_words_available, bool inc)
{
    // Without increment, the words are all for the same method, so they must not be spread over
    // the array. The same answer of one word turns bulk handling off.
    if (!inc || !pgraph_bulk_methods()) return 1;
    unsigned slot = (method >> 2) & 0x7FF;
    uint32_t base = pgraph_kelvin_methods[slot].base;
    MethodFunc handler = pgraph_kelvin_methods[slot].handler;
    size_t n = 1;
    // The elements of one array are adjacent entries with its base and handler.
    while (n < num_words_available && slot + n < 2048 && pgraph_kelvin_methods[slot + n].handler == handler &&
           pgraph_kelvin_methods[slot + n].base == base)
        n++;
    return n;
}

void pgraph_apply_array_run(PGRAPHState* pg, unsigned method, const uint32_t* parameters, size_t num_words_available,
                            size_t* num_words_consumed, bool inc, void (*word)(PGRAPHState* pg, unsigned method,
                                                                                uint32_t p))
{
    // Every word is stored under the method number it would have had if sent alone, so the element
    // functions work out their place from the method and need no burst index. The result is the
    // same with bulk handling on or off.
    size_t n = pgraph_array_run(method, num_words_available, inc);
    for (size_t i = 0; i < n; i++) word(pg, method + 4 * (unsigned)i, parameters[i]);
    *num_words_consumed = n;
}

// Arrays whose words go unchanged into a register list, by the array's first
// method.
static unsigned list_register(unsigned base)
{
    // Only the first method of an array is listed. list_word gets it from the table's base field,
    // so an array that uses list_word needs a case here, otherwise the check in the default branch
    // fires.
    switch (base) {
    case NV097_SET_EYE_VECTOR:
        return NV_PGRAPH_EYEVEC0;
    case NV097_SET_COMBINER_FACTOR0:
        return NV_PGRAPH_COMBINEFACTOR0;
    case NV097_SET_COMBINER_FACTOR1:
        return NV_PGRAPH_COMBINEFACTOR1;
    case NV097_SET_COMBINER_ALPHA_ICW:
        return NV_PGRAPH_COMBINEALPHAI0;
    case NV097_SET_COMBINER_ALPHA_OCW:
        return NV_PGRAPH_COMBINEALPHAO0;
    case NV097_SET_COMBINER_COLOR_ICW:
        return NV_PGRAPH_COMBINECOLORI0;
    case NV097_SET_COMBINER_COLOR_OCW:
        return NV_PGRAPH_COMBINECOLORO0;
    case NV097_SET_SPECULAR_FOG_FACTOR:
        return NV_PGRAPH_SPECFOGFACTOR0;
    case NV097_SET_COLOR_KEY_COLOR:
        return NV_PGRAPH_COLORKEYCOLOR0;
    default:
        WM_CHECK(!"an array with a register list");
        return 0;
    }
}

// Element i of such an array into register i of its list.
static void list_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    // Methods and registers of a list are both four bytes apart, so the byte offset carries over:
    // element 3 of COMBINER_FACTOR0 is 12 bytes after its base and goes 12 bytes after
    // COMBINEFACTOR0.
    unsigned base = pgraph_kelvin_methods[(method >> 2) & 0x7FF].base;
    pgraph_reg_w(pg, list_register(base) + (method - base), p);
}

// Surfaces, DMA contexts, clears, reports and semaphores.

static std::atomic<int> g_report_logged;
static std::atomic<int> g_report_type_logged;
static std::atomic<int> g_clear_format_logged;

static void pgraph_kelvin_set_context_dma_notifies(PGRAPH_METHOD_ARGS) { pg->dma_notifies = parameter; }
static void pgraph_kelvin_set_context_dma_a(PGRAPH_METHOD_ARGS) { pg->dma_a = parameter; }
static void pgraph_kelvin_set_context_dma_b(PGRAPH_METHOD_ARGS) { pg->dma_b = parameter; }
static void pgraph_kelvin_set_context_dma_state(PGRAPH_METHOD_ARGS) { pg->dma_state = parameter; }

// The renderer finishes the old target first. After that the buffer is marked dirty even if the
// same object is set again, because the word is not compared with the old one.
static void pgraph_kelvin_set_context_dma_color(PGRAPH_METHOD_ARGS)
{
    renderer_surface_update(d);
    pg->dma_color = parameter;
    pg->surface_color.buffer_dirty = true;
}

// The zeta target alone changing needs no finished colour target.
static void pgraph_kelvin_set_context_dma_zeta(PGRAPH_METHOD_ARGS)
{
    pg->dma_zeta = parameter;
    pg->surface_zeta.buffer_dirty = true;
}

static void pgraph_kelvin_set_context_dma_vertex_a(PGRAPH_METHOD_ARGS) { pg->dma_vertex_a = parameter; }
static void pgraph_kelvin_set_context_dma_vertex_b(PGRAPH_METHOD_ARGS) { pg->dma_vertex_b = parameter; }

// Reports queued against the old object are written there first.
static void pgraph_kelvin_set_context_dma_report(PGRAPH_METHOD_ARGS)
{
    pgraph_process_pending_reports(d);
    pg->dma_report = parameter;
}

static void pgraph_kelvin_set_surface_clip_horizontal(PGRAPH_METHOD_ARGS)
{
    renderer_surface_update(d);
    // The low half is the start and the high half the size: 0x02800000 means x 0 and a width of
    // 640.
    pg->surface_shape.clip_x = parameter & 0xFFFF;
    pg->surface_shape.clip_width = parameter >> 16;
}

static void pgraph_kelvin_set_surface_clip_vertical(PGRAPH_METHOD_ARGS)
{
    renderer_surface_update(d);
    pg->surface_shape.clip_y = parameter & 0xFFFF;
    pg->surface_shape.clip_height = parameter >> 16;
}

static void pgraph_kelvin_set_surface_format(PGRAPH_METHOD_ARGS)
{
    renderer_surface_update(d);
    SurfaceShape& s = pg->surface_shape;
    s.color_format = parameter & 0xF;
    s.zeta_format = (parameter >> 4) & 0xF;
    s.anti_aliasing = (parameter >> 12) & 0xF;
    s.log_width = (parameter >> 16) & 0xFF;
    s.log_height = parameter >> 24;
    uint32_t type = (parameter >> 8) & 0xF;
    // Of the fields in this word, a change of surface type is the one that marks both buffers
    // dirty here; the others are stored without marking.
    if (type != pg->surface_type) {
        pg->surface_type = type;
        pg->surface_color.buffer_dirty = true;
        pg->surface_zeta.buffer_dirty = true;
    }
}

// Titles often repeat the same pitch and offset, so a buffer is marked dirty only when the value
// changes. set_surface_offset follows the same rule.
static void set_surface_pitch(Surface* s, uint32_t pitch)
{
    if (s->pitch != pitch) {
        s->pitch = pitch;
        s->buffer_dirty = true;
    }
}

static void set_surface_offset(Surface* s, uint32_t offset)
{
    if (s->offset != offset) {
        s->offset = offset;
        s->buffer_dirty = true;
    }
}

static void pgraph_kelvin_set_surface_pitch(PGRAPH_METHOD_ARGS)
{
    renderer_surface_update(d);
    // One word carries both pitches, colour in the low half and zeta in the high half, and each
    // surface is compared for itself. Changing one does not mark the other.
    set_surface_pitch(&pg->surface_color, parameter & 0xFFFF);
    set_surface_pitch(&pg->surface_zeta, parameter >> 16);
}

static void pgraph_kelvin_set_surface_color_offset(PGRAPH_METHOD_ARGS)
{
    renderer_surface_update(d);
    set_surface_offset(&pg->surface_color, parameter);
}

static void pgraph_kelvin_set_surface_zeta_offset(PGRAPH_METHOD_ARGS)
{
    renderer_surface_update(d);
    set_surface_offset(&pg->surface_zeta, parameter);
}

static void pgraph_kelvin_clear_report_value(PGRAPH_METHOD_ARGS)
{
    if (auto f = ops(d)->clear_report_value) f(d);
}

static void pgraph_kelvin_set_zpass_pixel_count_enable(PGRAPH_METHOD_ARGS)
{
    pg->zpass_pixel_count_enable = parameter != 0;
}

// The z-pass pixel count is the one report the renderer answers; other types
// are dropped here.
static void pgraph_kelvin_get_report(PGRAPH_METHOD_ARGS)
{
    // The top byte is the report type. The rest of the word goes to the renderer unchanged, and
    // its low 24 bits come back later as the offset in pgraph_write_zpass_pixel_cnt_report.
    uint32_t type = parameter >> 24;
    if (type != kKelvinReportTypeZPassPixelCount) {
        if (nv2a_take_log_slot(g_report_type_logged, kGuestLogLimit))
            logf("nv2a: guest report of type %u unsupported; dropped", type);
        return;
    }
    if (auto f = ops(d)->get_report) f(d, parameter);
}

static void pgraph_kelvin_set_zmin_max_control(PGRAPH_METHOD_ARGS)
{
    // Bits 4 to 7 choose between culling and clamping depth. Values other than 0 and 1 leave the
    // current setting alone.
    switch ((parameter & 0xFF) >> 4) {
    case 0:
        pgraph_reg_set_flag(pg, NV_PGRAPH_ZCOMPRESSOCCLUDE, kPgraphZCompressOccludeZClamp, false);
        break;
    case 1:
        pgraph_reg_set_flag(pg, NV_PGRAPH_ZCOMPRESSOCCLUDE, kPgraphZCompressOccludeZClamp, true);
        break;
    default:
        break;
    }
}

static void pgraph_kelvin_set_anti_aliasing_control(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_ANTIALIASING, kPgraphAntialiasingEnable, parameter & 1);
}

static void pgraph_kelvin_set_zstencil_clear_value(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_w(pg, NV_PGRAPH_ZSTENCILCLEARVALUE, parameter);
}

static void pgraph_kelvin_set_color_clear_value(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_w(pg, NV_PGRAPH_COLORCLEARVALUE, parameter);
}

static void pgraph_kelvin_clear_surface(PGRAPH_METHOD_ARGS)
{
    if (auto f = ops(d)->clear_surface) f(d, parameter);
}

static void pgraph_kelvin_set_clear_rect_horizontal(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_w(pg, NV_PGRAPH_CLEARRECTX, parameter);
}

static void pgraph_kelvin_set_clear_rect_vertical(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_w(pg, NV_PGRAPH_CLEARRECTY, parameter);
}

// Splits the clear word by the surface's colour format, so the format must be set before the
// clear. With the 5-6-5 format, 0xF800 gives red 31 / 31 = 1 and zero for green and blue.
void pgraph_get_clear_color(PGRAPHState* pg, float rgba[4])
{
    uint32_t c = pg->regs_[NV_PGRAPH_COLORCLEARVALUE];
    uint32_t format = pg->surface_shape.color_format;
    switch (format) {
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:  // the X8R8G8B8 and A8R8G8B8 family
        rgba[0] = ((c >> 16) & 0xFF) / 255.0f;
        rgba[1] = ((c >> 8) & 0xFF) / 255.0f;
        rgba[2] = (c & 0xFF) / 255.0f;
        break;
    case 1:
    case 2:  // X1R5G5B5
        rgba[0] = ((c >> 10) & 0x1F) / 31.0f;
        rgba[1] = ((c >> 5) & 0x1F) / 31.0f;
        rgba[2] = (c & 0x1F) / 31.0f;
        break;
    case 3:  // R5G6B5
        rgba[0] = ((c >> 11) & 0x1F) / 31.0f;
        rgba[1] = ((c >> 5) & 0x3F) / 63.0f;
        rgba[2] = (c & 0x1F) / 31.0f;
        break;
    default:
        if (nv2a_take_log_slot(g_clear_format_logged, kGuestLogLimit))
            fprintf(stderr, "CLEAR_SURFACE for color_format 0x%x unsupported\n", format);
        // An unsupported format clears to magenta, which is easy to spot on screen.
        rgba[0] = 1.0f;
        rgba[1] = 0.0f;
        rgba[2] = 1.0f;
        break;
    }
    // Alpha is handled apart from the colours because it differs inside one family: formats 6 and
    // 7 use seven bits, format 8 uses all eight, and the remaining ones have no alpha to read and
    // count as opaque.
    if (format == 6 || format == 7)
        rgba[3] = ((c >> 24) & 0x7F) / 127.0f;
    else if (format == 8)
        rgba[3] = (c >> 24) / 255.0f;
    else
        rgba[3] = 1.0f;
}

// Splits the clear word by the zeta format and by whether depth is fixed or floating point. The
// defaults of stencil 0 and depth 1 remain for an unknown format, and Z16 keeps stencil 0 since
// its layout has none.
void pgraph_get_clear_depth_stencil_value(PGRAPHState* pg, float* depth, int* stencil)
{
    uint32_t c = pg->regs_[NV_PGRAPH_ZSTENCILCLEARVALUE];
    bool float_depth = pg->surface_shape.z_format != 0;
    *stencil = 0;
    *depth = 1.0f;
    switch (pg->surface_shape.zeta_format) {
    // Stencil is the low byte and depth the upper 24 bits. In fixed point 0xFFFFFF00 gives
    // 16777215 / 16777215 = 1. In floating point the 24 bits are moved to bits 7 to 30, where they
    // form an IEEE exponent and the top of its mantissa, and the result is scaled down.
    case 2:  // Z24S8
        *stencil = (int)(c & 0xFF);
        *depth = float_depth ? f32((c >> 8) << 7) / 1.0e30f : (float)((c >> 8) / 16777215.0);
        break;
    case 1:  // Z16
        // The 16-bit float has a short exponent, so its bits are shifted into place and the bias
        // is made up by adding 0x3C000000. The largest word, 0xFFFF, becomes 0x43FFF800, which is
        // 511.9375, and so gives exactly 1 after the division. Zero is treated apart, since the
        // added bias would turn it into a small positive number.
        if (!float_depth)
            *depth = (float)((c & 0xFFFF) / 65535.0);
        else
            *depth = (c & 0xFFFF) ? f32(((c & 0xFFFF) << 11) + 0x3C000000) / 511.9375f : 0.0f;
        break;
    default:
        if (nv2a_take_log_slot(g_clear_format_logged, kGuestLogLimit))
            fprintf(stderr, "Unknown zeta surface format: 0x%x\n", pg->surface_shape.zeta_format);
        break;
    }
}

// Bytes `len` at `offset` in a DMA object lie inside it (its limit is the last
// byte) and inside guest RAM; the host pointer then goes to *at.
static bool dma_span(NV2AState* d, hwaddr dma, hwaddr offset, hwaddr len, uint8_t** at, hwaddr* limit)
{
    uint8_t* base = (uint8_t*)nv_dma_map(d, dma, limit);
    // The limit is the last valid byte, hence the minus one: 16 bytes at offset 0 fit an object
    // with limit 15. len must not be zero, or the subtraction would wrap at offset 0. On failure
    // *at is not set, but *limit is, and the callers print it.
    if (offset + len - 1 > *limit || offset + len > nv2a_vram_bytes_from(d, base)) return false;
    *at = base + offset;
    return true;
}

void pgraph_write_zpass_pixel_cnt_report(NV2AState* d, uint32_t parameter, uint32_t result)
{
    // The low 24 bits of the word are the offset in the report object. The record is 16 bytes: 8
    // for the timestamp, 4 for the pixel count and 4 of zero, and the range check covers all of it
    // before anything is written.
    hwaddr offset = parameter & 0xFFFFFF, limit;
    uint8_t* at;
    if (!dma_span(d, d->pgraph.dma_report, offset, 16, &at, &limit)) {
        if (nv2a_take_log_slot(g_report_logged, kGuestLogLimit))
            logf("nv2a: guest report at offset %llx outside its DMA object (limit %llx); dropped",
                 (unsigned long long)offset, (unsigned long long)limit);
        return;
    }
    // A constant, not a clock: every report carries the same timestamp, so two of them cannot be
    // used to measure time.
    const uint64_t timestamp = 0x0011223344556677ull;
    const uint32_t zero = 0;
    memcpy(at, &timestamp, 8);
    memcpy(at + 8, &result, 4);
    memcpy(at + 12, &zero, 4);
}

// Raster and pixel state.

static void pgraph_kelvin_set_control0(PGRAPH_METHOD_ARGS)
{
    // Stencil writes and the depth format affect how the current surface is used, so the renderer
    // is brought up to date before they change.
    renderer_surface_update(d);
    pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_0, kPgraphControl0StencilWriteEnable, parameter & 1);
    pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_0, kPgraphControl0ZPerspectiveEnable, parameter & (1u << 16));
    pgraph_reg_set_flag(pg, NV_PGRAPH_SETUPRASTER, kPgraphSetupRasterZFormat, parameter & (1u << 12));
}

static const CodeMap kFogModes[] = {
    {0x2601, 0}, {0x800, 1}, {0x801, 3}, {0x802, 5}, {0x803, 7}, {0x804, 4},
};

static void pgraph_kelvin_set_fog_mode(PGRAPH_METHOD_ARGS)
{
    // A word that is not in the table is stored as code 0, the same as 0x2601.
    pgraph_reg_set_field(pg, NV_PGRAPH_CONTROL_3, kPgraphControl3FogMode, map_code_or(kFogModes, parameter, 0));
}

static void pgraph_kelvin_set_fog_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_3, kPgraphControl3FogEnable, parameter & 1);
}

// The method's word is A8B8G8R8; the register holds A8R8G8B8.
static void pgraph_kelvin_set_fog_color(PGRAPH_METHOD_ARGS)
{
    // Green and alpha stay where they are, while red and blue change places: 0xFF112233 becomes
    // 0xFF332211.
    uint32_t argb = (parameter & 0xFF00FF00) | ((parameter & 0xFF) << 16) | ((parameter >> 16) & 0xFF);
    pgraph_reg_w(pg, NV_PGRAPH_FOGCOLOR, argb);
}

static void pgraph_kelvin_set_window_clip_type(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_SETUPRASTER, kPgraphSetupRasterWindowClipType, parameter & 1);
}

// Window i's rectangle also becomes that of every later window.
static void window_clip_word(PGRAPHState* pg, unsigned reg0, unsigned base, unsigned method, uint32_t p)
{
    // A title that sets only window 0 gets the same rectangle in all of them, so the windows it
    // left alone do not clip anything more. When several are sent, they must be stored in rising
    // order, as a burst does, so that each later window replaces the copy made by the one before.
    for (unsigned j = (method - base) / 4; j < (unsigned)kPgraphWindowClips; j++)
        pgraph_reg_w(pg, reg0 + j * kPgraphListStride, p);
}

static void window_clip_x_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    window_clip_word(pg, NV_PGRAPH_WINDOWCLIPX0, NV097_SET_WINDOW_CLIP_HORIZONTAL, method, p);
}

static void window_clip_y_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    window_clip_word(pg, NV_PGRAPH_WINDOWCLIPY0, NV097_SET_WINDOW_CLIP_VERTICAL, method, p);
}

static void pgraph_kelvin_set_window_clip_horizontal(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, window_clip_x_word);
}

static void pgraph_kelvin_set_window_clip_vertical(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, window_clip_y_word);
}

static void pgraph_kelvin_set_alpha_test_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_0, kPgraphControl0AlphaTestEnable, parameter & 1);
}

static void pgraph_kelvin_set_blend_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_BLEND, kPgraphBlendEn, parameter & 1);
}

static void pgraph_kelvin_set_cull_face_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_SETUPRASTER, kPgraphSetupRasterCullEnable, parameter & 1);
}

static void pgraph_kelvin_set_depth_test_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_0, kPgraphControl0ZEnable, parameter & 1);
}

static void pgraph_kelvin_set_dither_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_0, kPgraphControl0DitherEnable, parameter & 1);
}

static void pgraph_kelvin_set_point_smooth_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_SETUPRASTER, kPgraphSetupRasterPointSmoothEnable, parameter & 1);
}

static void pgraph_kelvin_set_line_smooth_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_SETUPRASTER, kPgraphSetupRasterLineSmoothEnable, parameter & 1);
}

static void pgraph_kelvin_set_poly_smooth_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_SETUPRASTER, kPgraphSetupRasterPolySmoothEnable, parameter & 1);
}

static void pgraph_kelvin_set_stencil_test_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_1, kPgraphControl1StencilTestEnable, parameter & 1);
}

static void pgraph_kelvin_set_poly_offset_point_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_SETUPRASTER, kPgraphSetupRasterPOffsetPointEnable, parameter & 1);
}

static void pgraph_kelvin_set_poly_offset_line_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_SETUPRASTER, kPgraphSetupRasterPOffsetLineEnable, parameter & 1);
}

static void pgraph_kelvin_set_poly_offset_fill_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_SETUPRASTER, kPgraphSetupRasterPOffsetFillEnable, parameter & 1);
}

static void pgraph_kelvin_set_alpha_func(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_CONTROL_0, kPgraphControl0AlphaFunc, parameter & 0xF);
}

static void pgraph_kelvin_set_alpha_ref(PGRAPH_METHOD_ARGS)
{
    // The reference is eight bits wide; higher bits of the word are dropped so that they cannot
    // spill into neighbouring fields.
    pgraph_reg_set_field(pg, NV_PGRAPH_CONTROL_0, kPgraphControl0AlphaRef, parameter & 0xFF);
}

// The method takes the graphics API's blend factor names.
static const CodeMap kBlendFactors[] = {
    {0, 0},       {1, 1},       {0x300, 2},   {0x301, 3},   {0x302, 4},   {0x303, 5},   {0x304, 6},   {0x305, 7},
    {0x306, 8},   {0x307, 9},   {0x308, 10},  {0x8001, 12}, {0x8002, 13}, {0x8003, 14}, {0x8004, 15},
};

static void pgraph_kelvin_set_blend_func_sfactor(PGRAPH_METHOD_ARGS)
{
    uint32_t code;
    // An unknown factor is ignored and the previous one stays, unlike the fog and stencil tables,
    // where an unknown word falls back to code 0.
    if (map_code(kBlendFactors, parameter, &code)) pgraph_reg_set_field(pg, NV_PGRAPH_BLEND, kPgraphBlendSFactor, code);
}

static void pgraph_kelvin_set_blend_func_dfactor(PGRAPH_METHOD_ARGS)
{
    uint32_t code;
    if (map_code(kBlendFactors, parameter, &code)) pgraph_reg_set_field(pg, NV_PGRAPH_BLEND, kPgraphBlendDFactor, code);
}

static void pgraph_kelvin_set_blend_color(PGRAPH_METHOD_ARGS) { pgraph_reg_w(pg, NV_PGRAPH_BLENDCOLOR, parameter); }

static const CodeMap kBlendEquations[] = {
    {0x800A, 0}, {0x800B, 1}, {0x8006, 2}, {0x8007, 3}, {0x8008, 4}, {0xF005, 5}, {0xF006, 6},
};

static void pgraph_kelvin_set_blend_equation(PGRAPH_METHOD_ARGS)
{
    uint32_t code;
    // Same rule as for the factors: an equation that is not listed leaves the register as it was.
    if (map_code(kBlendEquations, parameter, &code)) pgraph_reg_set_field(pg, NV_PGRAPH_BLEND, kPgraphBlendEqn, code);
}

// The comparison functions are the graphics API's 0x200 to 0x207.
static void pgraph_kelvin_set_depth_func(PGRAPH_METHOD_ARGS)
{
    // Masking off the low three bits accepts exactly these eight words, so 0x203 stores 3.
    // Anything else keeps the previous function.
    if ((parameter & ~7u) == 0x200) pgraph_reg_set_field(pg, NV_PGRAPH_CONTROL_0, kPgraphControl0ZFunc, parameter & 7);
}

// A surface that had writes enabled before the change stays one the renderer
// keeps up to date.
static void pgraph_kelvin_set_color_mask(PGRAPH_METHOD_ARGS)
{
    // This has to come before the flags below, because it looks at the old mask. After they are
    // written, the fact that the surface had been drawn to would be lost.
    if (pg->regs_[NV_PGRAPH_CONTROL_0] & kPgraphControl0ColorWriteMask) pg->surface_color.write_enabled_cache = true;
    pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_0, kPgraphControl0AlphaWriteEnable, parameter & (1u << 24));
    pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_0, kPgraphControl0RedWriteEnable, parameter & (1u << 16));
    pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_0, kPgraphControl0GreenWriteEnable, parameter & (1u << 8));
    pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_0, kPgraphControl0BlueWriteEnable, parameter & 1);
}

static void pgraph_kelvin_set_depth_mask(PGRAPH_METHOD_ARGS)
{
    // Stencil lives in the same surface as depth, so writes of either kind count. As with the
    // colour mask, the old state must be read before the new one is stored.
    if (pg->regs_[NV_PGRAPH_CONTROL_0] & (kPgraphControl0ZWriteEnable | kPgraphControl0StencilWriteEnable))
        pg->surface_zeta.write_enabled_cache = true;
    pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_0, kPgraphControl0ZWriteEnable, parameter & 1);
}

static void pgraph_kelvin_set_stencil_mask(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_CONTROL_1, kPgraphControl1StencilMaskWrite, parameter & 0xFF);
}

static void pgraph_kelvin_set_stencil_func(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_CONTROL_1, kPgraphControl1StencilFunc, parameter & 0xF);
}

static void pgraph_kelvin_set_stencil_func_ref(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_CONTROL_1, kPgraphControl1StencilRef, parameter & 0xFF);
}

static void pgraph_kelvin_set_stencil_func_mask(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_CONTROL_1, kPgraphControl1StencilMaskRead, parameter & 0xFF);
}

// No listed word gives code 0, so a stored 0 shows that the title sent an operation the table does
// not know.
static const CodeMap kStencilOps[] = {
    {0x1E00, 1}, {0, 2}, {0x1E01, 3}, {0x1E02, 4}, {0x1E03, 5}, {0x150A, 6}, {0x8507, 7}, {0x8508, 8},
};

static void pgraph_kelvin_set_stencil_op_fail(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_CONTROL_2, kPgraphControl2StencilOpFail, map_code_or(kStencilOps, parameter, 0));
}

static void pgraph_kelvin_set_stencil_op_zfail(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_CONTROL_2, kPgraphControl2StencilOpZFail,
                         map_code_or(kStencilOps, parameter, 0));
}

static void pgraph_kelvin_set_stencil_op_zpass(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_CONTROL_2, kPgraphControl2StencilOpZPass,
                         map_code_or(kStencilOps, parameter, 0));
}

static const CodeMap kShadeModes[] = {{0x1D00, 0}, {0x1D01, 1}};

static void pgraph_kelvin_set_shade_mode(PGRAPH_METHOD_ARGS)
{
    uint32_t smooth;
    // Only the two listed words change the flag; with any other the current shading stays.
    if (map_code(kShadeModes, parameter, &smooth))
        pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_3, kPgraphControl3Shademode, smooth);
}

static void pgraph_kelvin_set_polygon_offset_scale_factor(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_w(pg, NV_PGRAPH_ZOFFSETFACTOR, parameter);
}

static void pgraph_kelvin_set_polygon_offset_bias(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_w(pg, NV_PGRAPH_ZOFFSETBIAS, parameter);
}

// Unlisted words are stored as 0, which is also the code of 0x1B02.
static const CodeMap kPolygonModes[] = {{0x1B00, 1}, {0x1B01, 2}, {0x1B02, 0}};

static void pgraph_kelvin_set_front_polygon_mode(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_SETUPRASTER, kPgraphSetupRasterFrontFaceMode,
                         map_code_or(kPolygonModes, parameter, 0));
}

static void pgraph_kelvin_set_back_polygon_mode(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_SETUPRASTER, kPgraphSetupRasterBackFaceMode,
                         map_code_or(kPolygonModes, parameter, 0));
}

static void pgraph_kelvin_set_clip_min(PGRAPH_METHOD_ARGS) { pgraph_reg_w(pg, NV_PGRAPH_ZCLIPMIN, parameter); }
static void pgraph_kelvin_set_clip_max(PGRAPH_METHOD_ARGS) { pgraph_reg_w(pg, NV_PGRAPH_ZCLIPMAX, parameter); }

// The codes combine as bits: 0x404 gives 1, 0x405 gives 2 and 0x408 gives 3, which is both. An
// unlisted word gives 0, which none of the three uses.
static const CodeMap kCullFaces[] = {{0x404, 1}, {0x405, 2}, {0x408, 3}};

static void pgraph_kelvin_set_cull_face(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_SETUPRASTER, kPgraphSetupRasterCullCtrl, map_code_or(kCullFaces, parameter, 0));
}

static const CodeMap kFrontFaces[] = {{0x900, 0}, {0x901, 1}};

static void pgraph_kelvin_set_front_face(PGRAPH_METHOD_ARGS)
{
    uint32_t ccw;
    if (map_code(kFrontFaces, parameter, &ccw))
        pgraph_reg_set_flag(pg, NV_PGRAPH_SETUPRASTER, kPgraphSetupRasterFrontFace, ccw);
}

static void pgraph_kelvin_set_point_size(PGRAPH_METHOD_ARGS)
{
    // Sizes from 0x200 up are ignored as a whole rather than cut to nine bits, so the earlier size
    // remains.
    if (parameter < 0x200) pgraph_reg_w(pg, NV_PGRAPH_POINTSIZE, parameter);
}

static void pgraph_kelvin_set_provoking_vertex(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_3, kPgraphControl3ProvokingVertex, parameter & 1);
}

static void pgraph_kelvin_set_logic_op_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_BLEND, kPgraphBlendLogicOpEnable, parameter & 1);
}

static void pgraph_kelvin_set_logic_op(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_BLEND, kPgraphBlendLogicOp, parameter & 0xF);
}

static void pgraph_kelvin_set_shadow_zslope_threshold(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_w(pg, NV_PGRAPH_SHADOWZSLOPETHRESHOLD, parameter);
}

static void pgraph_kelvin_set_shadow_depth_func(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_SHADOWCTL, kPgraphShadowCtlDepthFunc, parameter & 7);
}

// Transform and lighting state.

// Fixed places in the transform constant memory.
enum {
    kConstComposite = 0,
    kConstProjection = 4,
    // Model-view matrices and their inverses alternate in blocks of four rows: matrix 0 takes
    // constants 8 to 11, its inverse 12 to 15, matrix 1 takes 16 to 19, and so on up to 39. This
    // is why the step between matrices is 8 and not 4.
    kConstModelView = 8,          // + 8n, four rows
    kConstInverseModelView = 12,  // + 8n
    kConstEyePosition = 56,
    kConstFogPlane = 57,
    kConstViewportScale = 58,
    kConstViewportOffset = 59,
    // Planes and texture matrices alternate in the same way, four rows each per stage, and for
    // four stages they fill constants 64 to 95.
    kConstTexgenPlanes = 64,     // + 8 per stage, S, T, R, Q
    kConstTextureMatrix = 68,    // + 8n
};
// Fixed places in the light context memories.
enum {
    kLtctxaEyeDirection = 16,
    kLtctxaSceneAmbient = 17,
    kLtctxaMaterialEmission = 19,
    kLtctxaFogParams = 21,
    kLtc1LightRange = 4,  // + light
};
// A front block is 32 words per light and a back block 16, which is where the masks 31 and 15 in
// the light functions come from.
constexpr unsigned kLightBlockBytes = 0x80, kBackLightBlockBytes = 0x40;
constexpr unsigned kMatrixBytes = 0x40;

// Marks the constant dirty without comparing, unlike the RDI path and store_constant_word. The
// index is not checked, so callers must derive it from a method that the table admits.
static void set_constant(PGRAPHState* pg, unsigned entry, unsigned comp, uint32_t p)
{
    pg->vsh_constants[entry][comp] = p;
    pg->vsh_constants_dirty[entry] = true;
}

// The two light context memories are written as raw words and marked per entry, in the same way as
// the constants.
static void set_ltctxa(PGRAPHState* pg, unsigned entry, unsigned comp, uint32_t p)
{
    pg->ltctxa[entry][comp] = p;
    pg->ltctxa_dirty[entry] = true;
}

static void set_ltctxb(PGRAPHState* pg, unsigned entry, unsigned comp, uint32_t p)
{
    pg->ltctxb[entry][comp] = p;
    pg->ltctxb_dirty[entry] = true;
}

// A word of a matrix array at `base` whose matrix n starts at constant
// first + 8n; inside a matrix, words go by row, then column.
static void matrix_word(PGRAPHState* pg, unsigned first, unsigned base, unsigned method, uint32_t p)
{
    // An example from the model-view array: byte offset 0x58 is in matrix 1 (0x58 / 0x40), row 1
    // and column 2, and so goes to constant 8 + 8 + 1 = 17, component 2.
    unsigned o = method - base;
    set_constant(pg, first + 8 * (o / kMatrixBytes) + ((o >> 4) & 3), (o >> 2) & 3, p);
}

static void composite_matrix_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    matrix_word(pg, kConstComposite, NV097_SET_COMPOSITE_MATRIX, method, p);
}
static void projection_matrix_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    matrix_word(pg, kConstProjection, NV097_SET_PROJECTION_MATRIX, method, p);
}
static void model_view_matrix_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    matrix_word(pg, kConstModelView, NV097_SET_MODEL_VIEW_MATRIX, method, p);
}
static void inverse_model_view_matrix_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    matrix_word(pg, kConstInverseModelView, NV097_SET_INVERSE_MODEL_VIEW_MATRIX, method, p);
}
static void texture_matrix_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    matrix_word(pg, kConstTextureMatrix, NV097_SET_TEXTURE_MATRIX, method, p);
}
// The four planes of a stage are laid out as the rows of a matrix.
static void texgen_plane_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    matrix_word(pg, kConstTexgenPlanes, NV097_SET_TEXGEN_PLANE_S, method, p);
}

static void eye_position_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    // Methods are four bytes apart, so the byte offset divided by 4 is the component. The other
    // vector functions here work alike and differ in their base and their place in memory.
    set_constant(pg, kConstEyePosition, (method - NV097_SET_EYE_POSITION) / 4, p);
}
static void fog_plane_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    set_constant(pg, kConstFogPlane, (method - NV097_SET_FOG_PLANE) / 4, p);
}
static void viewport_scale_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    set_constant(pg, kConstViewportScale, (method - NV097_SET_VIEWPORT_SCALE) / 4, p);
}
static void viewport_offset_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    set_constant(pg, kConstViewportOffset, (method - NV097_SET_VIEWPORT_OFFSET) / 4, p);
}
static void eye_direction_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    set_ltctxa(pg, kLtctxaEyeDirection, (method - NV097_SET_EYE_DIRECTION) / 4, p);
}
static void scene_ambient_color_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    set_ltctxa(pg, kLtctxaSceneAmbient, (method - NV097_SET_SCENE_AMBIENT_COLOR) / 4, p);
}
static void material_emission_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    set_ltctxa(pg, kLtctxaMaterialEmission, (method - NV097_SET_MATERIAL_EMISSION) / 4, p);
}
// Fog parameters 0 and 1 are also registers.
static void fog_params_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    unsigned i = (method - NV097_SET_FOG_PARAMS) / 4;
    set_ltctxa(pg, kLtctxaFogParams, i, p);
    // The third parameter has no register of its own and is kept in the light context alone.
    if (i < 2) pgraph_reg_w(pg, NV_PGRAPH_FOGPARAM0 + i * kPgraphListStride, p);
}

static void set_float3(float (*v)[3], unsigned light, unsigned comp, uint32_t p) { v[light][comp] = f32(p); }

// Light k's 32-word block: front colours, range, infinite half vector and
// direction, spot falloff and direction, local position and attenuation;
// words 29-31 go nowhere.
static void light_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    // A light takes six entries in ltctxb, three front and three back. Word 4 of light 1, at byte
    // offset 0x90, is therefore entry 6 + 1 = 7, component 1.
    unsigned o = method - NV097_SET_LIGHT_AMBIENT_COLOR;
    unsigned k = o / kLightBlockBytes, w = (o >> 2) & 31;
    if (w < 9)
        set_ltctxb(pg, 6 * k + w / 3, w % 3, p);
    else if (w == 9) {
        // The range goes to a third memory with its own dirty flags, one entry per light and only
        // its first component. Light 2 uses entry 6.
        pg->ltc1[kLtc1LightRange + k][0] = p;
        pg->ltc1_dirty[kLtc1LightRange + k] = true;
    } else if (w < 13)
        set_float3(pg->light_infinite_half_vector, k, w - 10, p);
    else if (w < 16)
        set_float3(pg->light_infinite_direction, k, w - 13, p);
    else if (w < 19)
        set_ltctxa(pg, 2 * k, w - 16, p);
    else if (w < 23)
        set_ltctxa(pg, 2 * k + 1, w - 19, p);
    else if (w < 26)
        set_float3(pg->light_local_position, k, w - 23, p);
    else if (w < 29)
        set_float3(pg->light_local_attenuation, k, w - 26, p);
}

// Light k's 16-word block of back colours; words 9-15 go nowhere.
static void back_light_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    // Fills the upper three of a light's six colour entries: word 3 of light 1 goes to entry 6 + 3
    // + 1 = 10, component 0. The front colours in light_word use the lower three.
    unsigned o = method - NV097_SET_BACK_LIGHT_AMBIENT_COLOR;
    unsigned k = o / kBackLightBlockBytes, w = (o >> 2) & 15;
    if (w < 9) set_ltctxb(pg, 6 * k + 3 + w / 3, w % 3, p);
}

static void texture_matrix_enable_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    pg->texture_matrix_enable[(method - NV097_SET_TEXTURE_MATRIX_ENABLE) / 4] = p != 0;
}

static void specular_params_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    unsigned i = (method - NV097_SET_SPECULAR_PARAMS) / 4;
    pg->specular_params[i] = f32(p);
    // The exponent depends on several of the six parameters, so it is worked out when the last one
    // arrives. A title that changes an earlier parameter has to send the sixth again before the
    // new exponent takes effect.
    if (i == 5) pg->specular_power = reconstruct_specular_power(pg->specular_params);
}

static void specular_params_back_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    unsigned i = (method - NV097_SET_SPECULAR_PARAMS_BACK) / 4;
    pg->specular_params_back[i] = f32(p);
    // The back side has its own parameters and exponent, updated by the same rule.
    if (i == 5) pg->specular_power_back = reconstruct_specular_power(pg->specular_params_back);
}

static void point_params_word(PGRAPHState* pg, unsigned method, uint32_t p)
{
    pg->point_params[(method - NV097_SET_POINT_PARAMS) / 4] = f32(p);
}


// This and the array handlers after it hand a burst to pgraph_apply_array_run together with the
// function that places one word. They stay separate functions because the handler is part of what
// marks the end of an array in pgraph_array_run, and because the table has one per method name.
static void pgraph_kelvin_set_composite_matrix(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, composite_matrix_word);
}

static void pgraph_kelvin_set_projection_matrix(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, projection_matrix_word);
}

static void pgraph_kelvin_set_model_view_matrix(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, model_view_matrix_word);
}

static void pgraph_kelvin_set_inverse_model_view_matrix(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, inverse_model_view_matrix_word);
}

static void pgraph_kelvin_set_texture_matrix(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texture_matrix_word);
}

static void pgraph_kelvin_set_texgen_plane_s(PGRAPH_METHOD_ARGS)
{
    // The handler covers the planes of all the coordinates and stages as one array of 64 words, so
    // a single burst can fill all of them.
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texgen_plane_word);
}

static void pgraph_kelvin_set_eye_position(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, eye_position_word);
}

static void pgraph_kelvin_set_fog_plane(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, fog_plane_word);
}

static void pgraph_kelvin_set_viewport_scale(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, viewport_scale_word);
}

static void pgraph_kelvin_set_viewport_offset(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, viewport_offset_word);
}

static void pgraph_kelvin_set_eye_direction(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, eye_direction_word);
}

static void pgraph_kelvin_set_scene_ambient_color(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, scene_ambient_color_word);
}

static void pgraph_kelvin_set_material_emission(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, material_emission_word);
}

static void pgraph_kelvin_set_fog_params(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, fog_params_word);
}

static void pgraph_kelvin_set_light_ambient_color(PGRAPH_METHOD_ARGS)
{
    // Covers all 256 words of the eight front blocks. A burst may run from one light into the
    // next, because light_word finds the light from the method each time.
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, light_word);
}

static void pgraph_kelvin_set_back_light_ambient_color(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, back_light_word);
}

static void pgraph_kelvin_set_texture_matrix_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, texture_matrix_enable_word);
}

static void pgraph_kelvin_set_specular_params(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, specular_params_word);
}

static void pgraph_kelvin_set_point_params(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, point_params_word);
}

// These words go into registers, not into constant memory, so the general list_word is enough.
static void pgraph_kelvin_set_eye_vector(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, list_word);
}

static void pgraph_kelvin_set_specular_params_back(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, specular_params_back_word);
}

static void pgraph_kelvin_set_light_control(PGRAPH_METHOD_ARGS)
{
    // The switches are far apart in the word, at bits 0, 16 and 17, and each is stored as its own
    // flag, so the rest of the register is untouched.
    pgraph_reg_set_flag(pg, NV_PGRAPH_CSV0_C, kPgraphCsv0CSeparateSpecular, parameter & 1);
    pgraph_reg_set_flag(pg, NV_PGRAPH_CSV0_C, kPgraphCsv0CLocalEye, parameter & (1u << 16));
    pgraph_reg_set_flag(pg, NV_PGRAPH_CSV0_C, kPgraphCsv0CSpecularAlpha, parameter & (1u << 17));
}

static void pgraph_kelvin_set_color_material(PGRAPH_METHOD_ARGS)
{
    // Four sources of two bits each, from the lowest up: 0x1B gives emission 3, ambient 2, diffuse
    // 1 and specular 0.
    pgraph_reg_set_field(pg, NV_PGRAPH_CSV0_C, kPgraphCsv0CEmissionSrc, parameter & 3);
    pgraph_reg_set_field(pg, NV_PGRAPH_CSV0_C, kPgraphCsv0CAmbientSrc, (parameter >> 2) & 3);
    pgraph_reg_set_field(pg, NV_PGRAPH_CSV0_C, kPgraphCsv0CDiffuseSrc, (parameter >> 4) & 3);
    pgraph_reg_set_field(pg, NV_PGRAPH_CSV0_C, kPgraphCsv0CSpecularSrc, (parameter >> 6) & 3);
}

// The modes are not consecutive: 6 is stored as 4. Unlisted words become 0.
static const CodeMap kFogGenModes[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {6, 4}};

static void pgraph_kelvin_set_fog_gen_mode(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_CSV0_D, kPgraphCsv0DFogGenMode, map_code_or(kFogGenModes, parameter, 0));
}

static void pgraph_kelvin_set_lighting_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_CSV0_C, kPgraphCsv0CLighting, parameter & 1);
}

// The transform and the rasteriser each keep the switch.
static void pgraph_kelvin_set_point_params_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_CSV0_D, kPgraphCsv0DPointParamsEnable, parameter & 1);
    pgraph_reg_set_flag(pg, NV_PGRAPH_CONTROL_3, kPgraphControl3PointParamsEnable, parameter & 1);
}

static void pgraph_kelvin_set_skin_mode(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_CSV0_D, kPgraphCsv0DSkin, parameter & 7);
}

static void pgraph_kelvin_set_normalization_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_CSV0_C, kPgraphCsv0CNormalizationEnable, parameter & 1);
}

// Kept as a float in the state rather than as a register.
static void pgraph_kelvin_set_material_alpha(PGRAPH_METHOD_ARGS) { pg->material_alpha = f32(parameter); }

static void pgraph_kelvin_set_specular_enable(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_CSV0_C, kPgraphCsv0CSpecularEnable, parameter & 1);
}

static void pgraph_kelvin_set_light_enable_mask(PGRAPH_METHOD_ARGS)
{
    // Sixteen bits, which is two for each of the eight lights.
    pgraph_reg_set_field(pg, NV_PGRAPH_CSV0_D, kPgraphCsv0DLights, parameter & 0xFFFF);
}

// The graphics API's generation modes; sphere mapping is meant for S and T,
// normal and reflection maps for S, T and R, but every code is stored.
static const CodeMap kTexgenModes[] = {{0, 0}, {0x2400, 1}, {0x2401, 2}, {0x2402, 3}, {0x8511, 4}, {0x8512, 5}};

static void set_texgen(PGRAPHState* pg, unsigned base, unsigned method, uint32_t coord_mask, uint32_t p)
{
    // The byte offset from the stage 0 method, divided by the stride, gives the stage. The
    // register and the position of the field inside it both depend on the stage, so they are
    // looked up rather than calculated here. An unlisted mode is stored as 0.
    unsigned stage = (method - base) / kKelvinTexgenStageStride;
    pgraph_reg_set_field(pg, pgraph_texgen_reg(stage), pgraph_texgen_mask(stage, coord_mask),
                         map_code_or(kTexgenModes, p, 0));
}

static void pgraph_kelvin_set_texgen_s(PGRAPH_METHOD_ARGS)
{
    set_texgen(pg, NV097_SET_TEXGEN_S, method, kPgraphTexgenS, parameter);
}
static void pgraph_kelvin_set_texgen_t(PGRAPH_METHOD_ARGS)
{
    set_texgen(pg, NV097_SET_TEXGEN_T, method, kPgraphTexgenT, parameter);
}
static void pgraph_kelvin_set_texgen_r(PGRAPH_METHOD_ARGS)
{
    set_texgen(pg, NV097_SET_TEXGEN_R, method, kPgraphTexgenR, parameter);
}
static void pgraph_kelvin_set_texgen_q(PGRAPH_METHOD_ARGS)
{
    set_texgen(pg, NV097_SET_TEXGEN_Q, method, kPgraphTexgenQ, parameter);
}

static void pgraph_kelvin_set_texgen_view_model(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_flag(pg, NV_PGRAPH_CSV0_D, kPgraphCsv0DTexgenRef, parameter & 1);
}

static void pgraph_kelvin_set_transform_execution_mode(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_CSV0_D, kPgraphCsv0DMode, parameter & 3);
    // The mode's third bit does not lie next to the other two in the register and is therefore
    // stored as a separate flag.
    pgraph_reg_set_flag(pg, NV_PGRAPH_CSV0_D, kPgraphCsv0DModeBit2, parameter & 4);
}

// The fitted inverse of the title's exponent-to-parameter curve; the first
// row whose bound x exceeds wins.
static float specular_fit(float x)
{
    // The bounds fall from row to row, so the rows must stay in this order. For x = -0.5 the first
    // two tests fail and the third row gives 10.897 - 14.595 + 8.653, about 4.96. At or below the
    // last bound the result is 0, which the caller reads as off the curve.
    if (x > -0.022553958f) return 54.82909f * (x * x) - 9.838607f * x + 1.0001085f;
    if (x > -0.421539f) return 7.7999878f * (x * x) - 3.2926037f * x + 1.1991644f;
    if (x > -0.6787155f) return 43.586029f * (x * x) + 29.189474f * x + 8.6534414f;
    if (x > -0.8389164f) return -531.30774f * x / (113.15549f * x + 117.39847f);
    if (x > -0.9617545f) return -4.662713f * x / (1.217361f * x + 1.2211089f);
    if (x > -0.9907732f) return -124.43524f * x / (35.408115f * x + 35.401218f);
    if (x > -0.99485856f) return 10894794.0f * (x * x) + 21565844.0f * x + 10672560.0f;
    if (x > -0.99656105f) return -52225456.0f * (x * x) - 104200000.0f * x - 51973800.0f;
    if (x > -0.999547f) return 1054898.0f * (x * x) + 2025882.1f * x + 972270.31f;
    return 0.0f;
}

float reconstruct_specular_power(const float p[6])
{
    // This combination of signs marks parameters that hold the exponent in a simple form, so it
    // can be computed directly and the fit is not needed.
    if (p[1] > 0 && p[2] < 1.0f) return p[2] - 2 * p[0];
    // The fit is meant for values that are zero or negative. A positive one gets a tiny exponent
    // above zero, so that the result does not look like the zero of a failed fit.
    if (p[0] > 0 || p[3] > 0) return 0.0001f;
    // The fourth parameter is fitted as half the exponent. A smaller exponent lies on a flatter
    // part of the curve, so this second value still helps when the first has run off the end.
    float power = specular_fit(p[0]), half = specular_fit(p[3]);
    // Twice the half is used when the first fit gave nothing or came out below the half, which
    // cannot be right. With p[0] = -1 the first fit is 0, and p[3] = -0.5 then gives about 9.9.
    if (power == 0 || (p[0] < -0.1f && power < half)) return 2 * half;
    return power;
}

// Vertex programs and their constants.

static std::atomic<int> g_program_cursor_logged, g_constant_cursor_logged, g_launch_logged;

// The cursor is eight bits wide and can point past the program memory, so the slot is checked at
// the store. The whole program has a single dirty flag, and it is raised only when a word really
// changes, so loading the same program again costs nothing later.
static void store_program_word(PGRAPHState* pg, unsigned slot, unsigned comp, uint32_t p)
{
    if (slot >= (unsigned)NV2A_MAX_TRANSFORM_PROGRAM_LENGTH) {
        if (nv2a_take_log_slot(g_program_cursor_logged, 1))
            logf("nv2a: guest program load cursor %u past the %d program slots; words dropped", slot,
                 NV2A_MAX_TRANSFORM_PROGRAM_LENGTH);
        return;
    }
    if (pg->program_data[slot][comp] != p) {
        pg->program_data[slot][comp] = p;
        pg->program_data_dirty = true;
    }
}

// The counterpart for constants, which are marked one by one. An eight-bit cursor can reach 255
// while the constants end at 191; words beyond that are dropped, but the cursor still moves.
static void store_constant_word(PGRAPHState* pg, unsigned entry, unsigned comp, uint32_t p)
{
    if (entry >= (unsigned)NV2A_VERTEXSHADER_CONSTANTS) {
        if (nv2a_take_log_slot(g_constant_cursor_logged, 1))
            logf("nv2a: guest constant load cursor %u past the %d constants; words dropped", entry,
                 NV2A_VERTEXSHADER_CONSTANTS);
        return;
    }
    if (pg->vsh_constants[entry][comp] != p) {
        pg->vsh_constants[entry][comp] = p;
        pg->vsh_constants_dirty[entry] = true;
    }
}

// A load through a cursor: word c of the entry the cursor names, the cursor
// moving on after the fourth. A burst walks a local cursor and stores it once.
static void cursor_load(PGRAPHState* pg, uint32_t cursor_mask, void (*store)(PGRAPHState*, unsigned, unsigned, uint32_t),
                        unsigned method, const uint32_t* parameters, size_t n)
{
    unsigned cursor = pgraph_field(pg->regs_[NV_PGRAPH_CHEOPS_OFFSET], cursor_mask);
    for (size_t i = 0; i < n; i++) {
        // The component comes from the method and not from the position in the burst, so a load
        // may begin in the middle of an entry. With cursor 10, three words from element 2 go to
        // entry 10, components 2 and 3, and then to entry 11, component 0.
        unsigned comp = ((method >> 2) + (unsigned)i) & 3;
        store(pg, cursor, comp, parameters[i]);
        // The cursor moves when a fourth component has been stored, also if that word was dropped,
        // and wraps from 255 to 0.
        if (comp == 3) cursor = (cursor + 1) & 0xFF;
    }
    // Stored back once after the burst, so the next method continues where this one ended. A
    // single word at a time gives the same final cursor.
    pgraph_reg_set_field(pg, NV_PGRAPH_CHEOPS_OFFSET, cursor_mask, cursor);
}

static void pgraph_kelvin_set_transform_program(PGRAPH_METHOD_ARGS)
{
    // A plain array run would place the words by method number. Here the place comes from the
    // cursor, so just the length is taken from pgraph_array_run and cursor_load does the rest.
    size_t n = pgraph_array_run(method, num_words_available, inc);
    cursor_load(pg, kPgraphCheopsProgLoad, store_program_word, method, parameters, n);
    *num_words_consumed = n;
}

static void pgraph_kelvin_set_transform_constant(PGRAPH_METHOD_ARGS)
{
    size_t n = pgraph_array_run(method, num_words_available, inc);
    cursor_load(pg, kPgraphCheopsConstLoad, store_constant_word, method, parameters, n);
    *num_words_consumed = n;
}

static void pgraph_kelvin_set_transform_data(PGRAPH_METHOD_ARGS)
{
    // These four words are the input vector of a state program. They are kept until the next
    // launch, which copies them into the input registers.
    pg->vertex_state_shader_v0[(method - NV097_SET_TRANSFORM_DATA) / 4] = parameter;
}

// Runs the state program from slot p once, on the processor: the constants
// it writes land in the constant memory, marked for the next draw. A start
// past the program memory or a program that does not parse is skipped.
static void pgraph_kelvin_launch_transform_program(PGRAPH_METHOD_ARGS)
{
    // The start has to be checked before parsing, because it is used both as an index into the
    // program memory and to work out how many slots remain.
    if (parameter >= (uint32_t)NV2A_MAX_TRANSFORM_PROGRAM_LENGTH) {
        if (nv2a_take_log_slot(g_launch_logged, kGuestLogLimit))
            logf("nv2a: guest state program start %u past the %d program slots; launch skipped", parameter,
                 NV2A_MAX_TRANSFORM_PROGRAM_LENGTH);
        return;
    }
    Nv2aVshProgram program;
    // The parser gets the slots from the start to the end of the memory, so a program without an
    // end mark cannot make it read further.
    Nv2aVshParseResult r = nv2a_vsh_parse_program(&program, &pg->program_data[parameter][0],
                                                  NV2A_MAX_TRANSFORM_PROGRAM_LENGTH - (int)parameter);
    if (r != NV2AVPR_SUCCESS) {
        if (nv2a_take_log_slot(g_launch_logged, kGuestLogLimit))
            logf("nv2a: guest state program at slot %u does not parse (error %d); launch skipped", parameter, (int)r);
        return;
    }
    Nv2aVshCPUXVSSExecutionState registers;
    Nv2aVshExecutionState state;
    // The interpreter reaches the constants through memcpy only.
    nv2a_vsh_emu_initialize_xss_execution_state(&state, &registers, (float*)pg->vsh_constants);
    // Has to follow the initialisation, which prepares the registers, and come before the run.
    memcpy(registers.input_regs, pg->vertex_state_shader_v0, sizeof registers.input_regs);
    // The interpreter marks the constants it writes in the same dirty array that the load methods
    // use, so the next draw picks up both kinds of change.
    nv2a_vsh_emu_execute_track_context_writes(&state, &program, pg->vsh_constants_dirty);
    // The parsed program holds its own storage and must be released after the run.
    nv2a_vsh_program_destroy(&program);
}

static void pgraph_kelvin_set_transform_program_cxt_write_en(PGRAPH_METHOD_ARGS)
{
    pg->enable_vertex_program_write = parameter != 0;
}

// Cursors and the start slot are stored as given; a value past the arrays is
// refused where it is used.
static void pgraph_kelvin_set_transform_program_load(PGRAPH_METHOD_ARGS)
{
    // Sets where the next SET_TRANSFORM_PROGRAM words go. It has to be sent before them, because
    // otherwise they continue from the last cursor.
    pgraph_reg_set_field(pg, NV_PGRAPH_CHEOPS_OFFSET, kPgraphCheopsProgLoad, parameter & 0xFF);
}

static void pgraph_kelvin_set_transform_program_start(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_CSV0_C, kPgraphCsv0CProgramStart, parameter & 0xFF);
}

static void pgraph_kelvin_set_transform_constant_load(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_set_field(pg, NV_PGRAPH_CHEOPS_OFFSET, kPgraphCheopsConstLoad, parameter & 0xFF);
}

// Texture stages, combiners and pixel-shader state.

static unsigned texture_stage(unsigned base, unsigned method) { return (method - base) / kKelvinTextureStageStride; }

// A texture stage register that makes the renderer look at the stage again.
static void set_texture_reg(PGRAPHState* pg, unsigned reg0, unsigned base, unsigned method, uint32_t p)
{
    // The dirty flag is set even when the word is the same as before, since the renderer decides
    // what the change means.
    unsigned stage = texture_stage(base, method);
    pgraph_reg_w(pg, reg0 + stage * kPgraphListStride, p);
    pg->texture_dirty[stage] = true;
}

static void pgraph_kelvin_set_texture_offset(PGRAPH_METHOD_ARGS)
{
    set_texture_reg(pg, NV_PGRAPH_TEXOFFSET0, NV097_SET_TEXTURE_OFFSET, method, parameter);
}

// The method's word: bits 0-1 DMA context (2 is B), 2 cube map, 3 border
// source, 4-5 dimensionality, 8-14 colour format, 16-31 levels and sizes.
static void pgraph_kelvin_set_texture_format(PGRAPH_METHOD_ARGS)
{
    unsigned stage = texture_stage(NV097_SET_TEXTURE_FORMAT, method);
    unsigned reg = NV_PGRAPH_TEXFMT0 + stage * kPgraphListStride;
    // Bits of the register outside the named fields are kept from the old value. The named fields
    // are all rebuilt, so a flag missing from the new word is cleared.
    const uint32_t kept = ~(kPgraphTexFmtContextDma | kPgraphTexFmtCubemap | kPgraphTexFmtBorderSource |
                            kPgraphTexFmtDimensionality | kPgraphTexFmtColor | kPgraphTexFmtMipmapLevels |
                            kPgraphTexFmtBaseSizeU | kPgraphTexFmtBaseSizeV | kPgraphTexFmtBaseSizeP);
    uint32_t v = pg->regs_[reg] & kept;
    // The two-bit selector becomes a single flag: 2 chooses context B, and any other value leaves
    // the flag clear, which means A.
    if ((parameter & 3) == 2) v |= kPgraphTexFmtContextDma;
    v |= parameter & (kPgraphTexFmtCubemap | kPgraphTexFmtBorderSource);
    // Dimensionality is the one field that sits at a different place in the register than in the
    // word, so it is taken out and put back. The others are copied with their masks.
    v |= pgraph_field_bits(kPgraphTexFmtDimensionality, (parameter >> 4) & 3);
    v |= parameter & (kPgraphTexFmtColor | kPgraphTexFmtMipmapLevels | kPgraphTexFmtBaseSizeU |
                      kPgraphTexFmtBaseSizeV | kPgraphTexFmtBaseSizeP);
    pgraph_reg_w(pg, reg, v);
    pg->texture_dirty[stage] = true;
}

static void pgraph_kelvin_set_texture_address(PGRAPH_METHOD_ARGS)
{
    // Only the register is written; the stage's dirty flag stays as it was. The border colour is
    // handled in the same way.
    pgraph_reg_w(pg, NV_PGRAPH_TEXADDRESS0 + texture_stage(NV097_SET_TEXTURE_ADDRESS, method) * kPgraphListStride,
                 parameter);
}

static void pgraph_kelvin_set_texture_control0(PGRAPH_METHOD_ARGS)
{
    set_texture_reg(pg, NV_PGRAPH_TEXCTL0_0, NV097_SET_TEXTURE_CONTROL0, method, parameter);
}

static void pgraph_kelvin_set_texture_control1(PGRAPH_METHOD_ARGS)
{
    set_texture_reg(pg, NV_PGRAPH_TEXCTL1_0, NV097_SET_TEXTURE_CONTROL1, method, parameter);
}

static void pgraph_kelvin_set_texture_filter(PGRAPH_METHOD_ARGS)
{
    set_texture_reg(pg, NV_PGRAPH_TEXFILTER0, NV097_SET_TEXTURE_FILTER, method, parameter);
}

static void pgraph_kelvin_set_texture_image_rect(PGRAPH_METHOD_ARGS)
{
    set_texture_reg(pg, NV_PGRAPH_TEXIMAGERECT0, NV097_SET_TEXTURE_IMAGE_RECT, method, parameter);
}

// The same layout in the method's word; bits 1, 4 and 5 stay.
static void pgraph_kelvin_set_texture_palette(PGRAPH_METHOD_ARGS)
{
    unsigned stage = texture_stage(NV097_SET_TEXTURE_PALETTE, method);
    const uint32_t fields = kPgraphTexPaletteContextDma | kPgraphTexPaletteLength | kPgraphTexPaletteOffset;
    // Length, offset and context are copied through one mask, because word and register agree in
    // these fields.
    pgraph_reg_field_w(pg, NV_PGRAPH_TEXPALETTE0 + stage * kPgraphListStride, fields, parameter);
    pg->texture_dirty[stage] = true;
}

static void pgraph_kelvin_set_texture_border_color(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_w(pg, NV_PGRAPH_BORDERCOLOR0 + texture_stage(NV097_SET_TEXTURE_BORDER_COLOR, method) * kPgraphListStride,
                 parameter);
}

// Stage 0 has no bump environment: its words go nowhere. The matrix's
// elements 2 and 3 land in the registers of 1,1 and 1,0.
static void pgraph_kelvin_set_texture_set_bump_env_mat(PGRAPH_METHOD_ARGS)
{
    static const unsigned regs[4] = {NV_PGRAPH_BUMPMAT00, NV_PGRAPH_BUMPMAT01, NV_PGRAPH_BUMPMAT11,
                                     NV_PGRAPH_BUMPMAT10};
    // The distance from the shared base gives the stage, and its bits 2 and 3 give the element.
    // That works because the four groups in the table name the method of stage 0 as their base.
    unsigned o = method - NV097_SET_TEXTURE_SET_BUMP_ENV_MAT;
    unsigned stage = o / kKelvinTextureStageStride;
    if (stage > 0) pgraph_reg_w(pg, regs[(o >> 2) & 3] + stage * kPgraphListStride, parameter);
}

static void pgraph_kelvin_set_texture_set_bump_env_scale(PGRAPH_METHOD_ARGS)
{
    unsigned stage = texture_stage(NV097_SET_TEXTURE_SET_BUMP_ENV_SCALE, method);
    // As with the matrix, a word for stage 0 is accepted and dropped, so the title's burst is not
    // reported as unhandled.
    if (stage > 0) pgraph_reg_w(pg, NV_PGRAPH_BUMPSCALE0 + stage * kPgraphListStride, parameter);
}

static void pgraph_kelvin_set_texture_set_bump_env_offset(PGRAPH_METHOD_ARGS)
{
    unsigned stage = texture_stage(NV097_SET_TEXTURE_SET_BUMP_ENV_OFFSET, method);
    if (stage > 0) pgraph_reg_w(pg, NV_PGRAPH_BUMPOFFSET0 + stage * kPgraphListStride, parameter);
}


// This and the list handlers below share list_word, which looks up the array's base in the method
// table and from it the register list. The function is the same, but separate handlers keep
// neighbouring arrays from being taken as one run.
static void pgraph_kelvin_set_combiner_factor0(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, list_word);
}

static void pgraph_kelvin_set_combiner_factor1(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, list_word);
}

static void pgraph_kelvin_set_combiner_alpha_icw(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, list_word);
}

static void pgraph_kelvin_set_combiner_alpha_ocw(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, list_word);
}

static void pgraph_kelvin_set_combiner_color_icw(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, list_word);
}

static void pgraph_kelvin_set_combiner_color_ocw(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, list_word);
}

static void pgraph_kelvin_set_specular_fog_factor(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, list_word);
}

static void pgraph_kelvin_set_color_key_color(PGRAPH_METHOD_ARGS)
{
    pgraph_apply_array_run(pg, method, parameters, num_words_available, num_words_consumed, inc, list_word);
}

static void pgraph_kelvin_set_combiner_control(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_w(pg, NV_PGRAPH_COMBINECTL, parameter);
}

static void pgraph_kelvin_set_combiner_specular_fog_cw0(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_w(pg, NV_PGRAPH_COMBINESPECFOG0, parameter);
}

static void pgraph_kelvin_set_combiner_specular_fog_cw1(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_w(pg, NV_PGRAPH_COMBINESPECFOG1, parameter);
}

static void pgraph_kelvin_set_shader_stage_program(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_w(pg, NV_PGRAPH_SHADERPROG, parameter);
}

// The two methods share one register, each owning its field.
static void pgraph_kelvin_set_dot_rgbmapping(PGRAPH_METHOD_ARGS)
{
    // Only the bits of this field are replaced, so the order in which the two methods arrive does
    // not matter.
    pgraph_reg_field_w(pg, NV_PGRAPH_SHADERCTL, kPgraphShaderCtlDotMapping, parameter);
}

static void pgraph_kelvin_set_shader_other_stage_input(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_field_w(pg, NV_PGRAPH_SHADERCTL, kPgraphShaderCtlOtherStageInput, parameter);
}

static void pgraph_kelvin_set_shader_clip_plane_mode(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_w(pg, NV_PGRAPH_SHADERCLIPMODE, parameter);
}

static void pgraph_kelvin_set_object(PGRAPH_METHOD_ARGS)
{
    pg->kelvin.object_instance = parameter;
}

static void pgraph_kelvin_no_operation(PGRAPH_METHOD_ARGS)
{
    if ((parameter >> 24) == kPacketTokenTag) {
        // The pointer is read once into a local, so it cannot become null between the test and the
        // call when it is removed on another thread. If the consumer is missing or refuses the
        // word, the method goes on as an ordinary notification.
        bool (*consume)(uint32_t) = g_packet_consumer;
        if (consume && consume(parameter)) return;
    }
    // A zero parameter really is no operation. Any other value is a message to the title and stops
    // the fetcher until it is acknowledged.
    if (parameter == 0) return;
    raise_notification(d, pg, subchannel, method, parameter);
}

static void pgraph_kelvin_wait_for_idle(PGRAPH_METHOD_ARGS)
{
    renderer_surface_update(d);
}

static void pgraph_kelvin_set_flip_read(PGRAPH_METHOD_ARGS)
{
    set_surface_field(pg, kPgraphSurfaceReadShift, parameter);
}

static void pgraph_kelvin_set_flip_write(PGRAPH_METHOD_ARGS)
{
    set_surface_field(pg, kPgraphSurfaceWriteShift, parameter);
}

static void pgraph_kelvin_set_flip_modulo(PGRAPH_METHOD_ARGS)
{
    set_surface_field(pg, kPgraphSurfaceModuloShift, parameter);
}

static void pgraph_kelvin_flip_increment_write(PGRAPH_METHOD_ARGS)
{
    // Moves the index of the buffer that is drawn to, while the read index follows later through
    // the INCREMENT register. The frame counter rises even when no modulo is set and the index
    // stands still.
    advance_surface_index(pg, kPgraphSurfaceWriteShift);
    pg->frame_time++;
}

static void pgraph_kelvin_flip_stall(PGRAPH_METHOD_ARGS)
{
    // The surfaces are completed first, so the renderer's flip hook finds a finished frame. The
    // waiting flag comes last and asks for a hold until a buffer has been shown.
    renderer_surface_update(d);
    if (auto f = ops(d)->flip_stall) f(d);
    nv2a_profile_flip_stall();
    pg->waiting_for_flip = true;
}

static void pgraph_kelvin_set_context_dma_semaphore(PGRAPH_METHOD_ARGS)
{
    pg->dma_semaphore = parameter;
}

static void pgraph_kelvin_set_semaphore_offset(PGRAPH_METHOD_ARGS)
{
    pgraph_reg_w(pg, NV_PGRAPH_SEMAPHOREOFFSET, parameter);
}

static void pgraph_kelvin_back_end_write_semaphore_release(PGRAPH_METHOD_ARGS)
{
    // The title may read the surface as soon as it sees the semaphore value, so pending rendering
    // has to be written out before the release.
    renderer_surface_update(d);
    hwaddr offset = pg->regs_[NV_PGRAPH_SEMAPHOREOFFSET], limit;
    uint8_t* at;
    // The offset comes from a register that was stored without a check, so the four bytes are
    // checked against the object and memory here. If they do not fit, nothing is written and the
    // title does not see the release.
    if (!dma_span(d, pg->dma_semaphore, offset, 4, &at, &limit)) {
        if (nv2a_take_log_slot(g_semaphore_logged, kGuestLogLimit))
            logf("nv2a: guest semaphore at offset %llx outside its DMA object (limit %llx); release dropped",
                 (unsigned long long)offset, (unsigned long long)limit);
        return;
    }
    memcpy(at, &parameter, 4);
}

namespace {

// A run of table entries sharing one name and handler: `count` methods from
// `first`, `stride` bytes apart, whose array starts at `base`.
struct KelvinGroup {
    // Usually the same as first. The bump-environment matrices are the exception: all four groups
    // name the method of stage 0, so the handler can work out the stage.
    uint32_t base;
    uint32_t first;
    uint32_t count;
    uint32_t stride;
    const char* name;
    MethodFunc handler;
};

// A method's offset and its name, "NV097_" and the rest.
#define KELVIN_METHOD(m) m, #m

// A single method; the stride has no effect with a count of one.
constexpr KelvinGroup one(uint32_t m, const char* name, MethodFunc handler) { return {m, m, 1, 4, name, handler}; }
constexpr KelvinGroup arr(uint32_t m, const char* name, uint32_t n, MethodFunc handler)
{
    return {m, m, n, 4, name, handler};
}
// One method per texture stage.
constexpr KelvinGroup stages(uint32_t m, const char* name, MethodFunc handler)
{
    // Every stage's entry keeps the stage 0 method as its base, in line with the base constants
    // that the handlers pass to texture_stage.
    return {m, m, kPgraphTextureStages, kKelvinTextureStageStride, name, handler};
}
// One texgen method per stage.
constexpr KelvinGroup texgen(uint32_t m, const char* name, MethodFunc handler)
{
    return {m, m, kPgraphTextureStages, kKelvinTexgenStageStride, name, handler};
}
// A stage's four bump-environment matrix words; all stages share one base.
constexpr KelvinGroup bump_matrix(unsigned stage, MethodFunc handler)
{
    // The four words of a stage are neighbours, but the stages are further apart, so one group
    // cannot describe them all. Each stage has its own group with the same name, which count_names
    // counts once.
    return {NV097_SET_TEXTURE_SET_BUMP_ENV_MAT, NV097_SET_TEXTURE_SET_BUMP_ENV_MAT + stage * kKelvinTextureStageStride,
            4, 4, "NV097_SET_TEXTURE_SET_BUMP_ENV_MAT", handler};
}

// The source of the dispatch table. The order of the groups has no meaning, since each is placed
// by its method number. Adding or removing one changes the totals that are asserted after the
// table, and a new array that uses list_word also needs a case in list_register.
constexpr KelvinGroup kKelvinGroups[] = {
    // Synchronisation.
    one(KELVIN_METHOD(NV097_SET_OBJECT), pgraph_kelvin_set_object),
    one(KELVIN_METHOD(NV097_NO_OPERATION), pgraph_kelvin_no_operation),
    one(KELVIN_METHOD(NV097_WAIT_FOR_IDLE), pgraph_kelvin_wait_for_idle),
    one(KELVIN_METHOD(NV097_SET_FLIP_READ), pgraph_kelvin_set_flip_read),
    one(KELVIN_METHOD(NV097_SET_FLIP_WRITE), pgraph_kelvin_set_flip_write),
    one(KELVIN_METHOD(NV097_SET_FLIP_MODULO), pgraph_kelvin_set_flip_modulo),
    one(KELVIN_METHOD(NV097_FLIP_INCREMENT_WRITE), pgraph_kelvin_flip_increment_write),
    one(KELVIN_METHOD(NV097_FLIP_STALL), pgraph_kelvin_flip_stall),
    // Surfaces, DMA contexts, clears, reports and semaphores.
    one(KELVIN_METHOD(NV097_SET_CONTEXT_DMA_NOTIFIES), pgraph_kelvin_set_context_dma_notifies),
    one(KELVIN_METHOD(NV097_SET_CONTEXT_DMA_A), pgraph_kelvin_set_context_dma_a),
    one(KELVIN_METHOD(NV097_SET_CONTEXT_DMA_B), pgraph_kelvin_set_context_dma_b),
    one(KELVIN_METHOD(NV097_SET_CONTEXT_DMA_STATE), pgraph_kelvin_set_context_dma_state),
    one(KELVIN_METHOD(NV097_SET_CONTEXT_DMA_COLOR), pgraph_kelvin_set_context_dma_color),
    one(KELVIN_METHOD(NV097_SET_CONTEXT_DMA_ZETA), pgraph_kelvin_set_context_dma_zeta),
    one(KELVIN_METHOD(NV097_SET_CONTEXT_DMA_VERTEX_A), pgraph_kelvin_set_context_dma_vertex_a),
    one(KELVIN_METHOD(NV097_SET_CONTEXT_DMA_VERTEX_B), pgraph_kelvin_set_context_dma_vertex_b),
    one(KELVIN_METHOD(NV097_SET_CONTEXT_DMA_SEMAPHORE), pgraph_kelvin_set_context_dma_semaphore),
    one(KELVIN_METHOD(NV097_SET_CONTEXT_DMA_REPORT), pgraph_kelvin_set_context_dma_report),
    one(KELVIN_METHOD(NV097_SET_SURFACE_CLIP_HORIZONTAL), pgraph_kelvin_set_surface_clip_horizontal),
    one(KELVIN_METHOD(NV097_SET_SURFACE_CLIP_VERTICAL), pgraph_kelvin_set_surface_clip_vertical),
    one(KELVIN_METHOD(NV097_SET_SURFACE_FORMAT), pgraph_kelvin_set_surface_format),
    one(KELVIN_METHOD(NV097_SET_SURFACE_PITCH), pgraph_kelvin_set_surface_pitch),
    one(KELVIN_METHOD(NV097_SET_SURFACE_COLOR_OFFSET), pgraph_kelvin_set_surface_color_offset),
    one(KELVIN_METHOD(NV097_SET_SURFACE_ZETA_OFFSET), pgraph_kelvin_set_surface_zeta_offset),
    one(KELVIN_METHOD(NV097_CLEAR_REPORT_VALUE), pgraph_kelvin_clear_report_value),
    one(KELVIN_METHOD(NV097_SET_ZPASS_PIXEL_COUNT_ENABLE), pgraph_kelvin_set_zpass_pixel_count_enable),
    one(KELVIN_METHOD(NV097_GET_REPORT), pgraph_kelvin_get_report),
    one(KELVIN_METHOD(NV097_SET_SEMAPHORE_OFFSET), pgraph_kelvin_set_semaphore_offset),
    one(KELVIN_METHOD(NV097_BACK_END_WRITE_SEMAPHORE_RELEASE), pgraph_kelvin_back_end_write_semaphore_release),
    one(KELVIN_METHOD(NV097_SET_ZMIN_MAX_CONTROL), pgraph_kelvin_set_zmin_max_control),
    one(KELVIN_METHOD(NV097_SET_ANTI_ALIASING_CONTROL), pgraph_kelvin_set_anti_aliasing_control),
    one(KELVIN_METHOD(NV097_SET_ZSTENCIL_CLEAR_VALUE), pgraph_kelvin_set_zstencil_clear_value),
    one(KELVIN_METHOD(NV097_SET_COLOR_CLEAR_VALUE), pgraph_kelvin_set_color_clear_value),
    one(KELVIN_METHOD(NV097_CLEAR_SURFACE), pgraph_kelvin_clear_surface),
    one(KELVIN_METHOD(NV097_SET_CLEAR_RECT_HORIZONTAL), pgraph_kelvin_set_clear_rect_horizontal),
    one(KELVIN_METHOD(NV097_SET_CLEAR_RECT_VERTICAL), pgraph_kelvin_set_clear_rect_vertical),
    // Raster and pixel state.
    one(KELVIN_METHOD(NV097_SET_CONTROL0), pgraph_kelvin_set_control0),
    one(KELVIN_METHOD(NV097_SET_FOG_MODE), pgraph_kelvin_set_fog_mode),
    one(KELVIN_METHOD(NV097_SET_FOG_ENABLE), pgraph_kelvin_set_fog_enable),
    one(KELVIN_METHOD(NV097_SET_FOG_COLOR), pgraph_kelvin_set_fog_color),
    one(KELVIN_METHOD(NV097_SET_WINDOW_CLIP_TYPE), pgraph_kelvin_set_window_clip_type),
    arr(KELVIN_METHOD(NV097_SET_WINDOW_CLIP_HORIZONTAL), 8, pgraph_kelvin_set_window_clip_horizontal),
    arr(KELVIN_METHOD(NV097_SET_WINDOW_CLIP_VERTICAL), 8, pgraph_kelvin_set_window_clip_vertical),
    one(KELVIN_METHOD(NV097_SET_ALPHA_TEST_ENABLE), pgraph_kelvin_set_alpha_test_enable),
    one(KELVIN_METHOD(NV097_SET_BLEND_ENABLE), pgraph_kelvin_set_blend_enable),
    one(KELVIN_METHOD(NV097_SET_CULL_FACE_ENABLE), pgraph_kelvin_set_cull_face_enable),
    one(KELVIN_METHOD(NV097_SET_DEPTH_TEST_ENABLE), pgraph_kelvin_set_depth_test_enable),
    one(KELVIN_METHOD(NV097_SET_DITHER_ENABLE), pgraph_kelvin_set_dither_enable),
    one(KELVIN_METHOD(NV097_SET_POINT_SMOOTH_ENABLE), pgraph_kelvin_set_point_smooth_enable),
    one(KELVIN_METHOD(NV097_SET_LINE_SMOOTH_ENABLE), pgraph_kelvin_set_line_smooth_enable),
    one(KELVIN_METHOD(NV097_SET_POLY_SMOOTH_ENABLE), pgraph_kelvin_set_poly_smooth_enable),
    one(KELVIN_METHOD(NV097_SET_STENCIL_TEST_ENABLE), pgraph_kelvin_set_stencil_test_enable),
    one(KELVIN_METHOD(NV097_SET_POLY_OFFSET_POINT_ENABLE), pgraph_kelvin_set_poly_offset_point_enable),
    one(KELVIN_METHOD(NV097_SET_POLY_OFFSET_LINE_ENABLE), pgraph_kelvin_set_poly_offset_line_enable),
    one(KELVIN_METHOD(NV097_SET_POLY_OFFSET_FILL_ENABLE), pgraph_kelvin_set_poly_offset_fill_enable),
    one(KELVIN_METHOD(NV097_SET_ALPHA_FUNC), pgraph_kelvin_set_alpha_func),
    one(KELVIN_METHOD(NV097_SET_ALPHA_REF), pgraph_kelvin_set_alpha_ref),
    one(KELVIN_METHOD(NV097_SET_BLEND_FUNC_SFACTOR), pgraph_kelvin_set_blend_func_sfactor),
    one(KELVIN_METHOD(NV097_SET_BLEND_FUNC_DFACTOR), pgraph_kelvin_set_blend_func_dfactor),
    one(KELVIN_METHOD(NV097_SET_BLEND_COLOR), pgraph_kelvin_set_blend_color),
    one(KELVIN_METHOD(NV097_SET_BLEND_EQUATION), pgraph_kelvin_set_blend_equation),
    one(KELVIN_METHOD(NV097_SET_DEPTH_FUNC), pgraph_kelvin_set_depth_func),
    one(KELVIN_METHOD(NV097_SET_COLOR_MASK), pgraph_kelvin_set_color_mask),
    one(KELVIN_METHOD(NV097_SET_DEPTH_MASK), pgraph_kelvin_set_depth_mask),
    one(KELVIN_METHOD(NV097_SET_STENCIL_MASK), pgraph_kelvin_set_stencil_mask),
    one(KELVIN_METHOD(NV097_SET_STENCIL_FUNC), pgraph_kelvin_set_stencil_func),
    one(KELVIN_METHOD(NV097_SET_STENCIL_FUNC_REF), pgraph_kelvin_set_stencil_func_ref),
    one(KELVIN_METHOD(NV097_SET_STENCIL_FUNC_MASK), pgraph_kelvin_set_stencil_func_mask),
    one(KELVIN_METHOD(NV097_SET_STENCIL_OP_FAIL), pgraph_kelvin_set_stencil_op_fail),
    one(KELVIN_METHOD(NV097_SET_STENCIL_OP_ZFAIL), pgraph_kelvin_set_stencil_op_zfail),
    one(KELVIN_METHOD(NV097_SET_STENCIL_OP_ZPASS), pgraph_kelvin_set_stencil_op_zpass),
    one(KELVIN_METHOD(NV097_SET_SHADE_MODE), pgraph_kelvin_set_shade_mode),
    one(KELVIN_METHOD(NV097_SET_POLYGON_OFFSET_SCALE_FACTOR), pgraph_kelvin_set_polygon_offset_scale_factor),
    one(KELVIN_METHOD(NV097_SET_POLYGON_OFFSET_BIAS), pgraph_kelvin_set_polygon_offset_bias),
    one(KELVIN_METHOD(NV097_SET_FRONT_POLYGON_MODE), pgraph_kelvin_set_front_polygon_mode),
    one(KELVIN_METHOD(NV097_SET_BACK_POLYGON_MODE), pgraph_kelvin_set_back_polygon_mode),
    one(KELVIN_METHOD(NV097_SET_CLIP_MIN), pgraph_kelvin_set_clip_min),
    one(KELVIN_METHOD(NV097_SET_CLIP_MAX), pgraph_kelvin_set_clip_max),
    one(KELVIN_METHOD(NV097_SET_CULL_FACE), pgraph_kelvin_set_cull_face),
    one(KELVIN_METHOD(NV097_SET_FRONT_FACE), pgraph_kelvin_set_front_face),
    one(KELVIN_METHOD(NV097_SET_POINT_SIZE), pgraph_kelvin_set_point_size),
    one(KELVIN_METHOD(NV097_SET_PROVOKING_VERTEX), pgraph_kelvin_set_provoking_vertex),
    one(KELVIN_METHOD(NV097_SET_LOGIC_OP_ENABLE), pgraph_kelvin_set_logic_op_enable),
    one(KELVIN_METHOD(NV097_SET_LOGIC_OP), pgraph_kelvin_set_logic_op),
    one(KELVIN_METHOD(NV097_SET_SHADOW_ZSLOPE_THRESHOLD), pgraph_kelvin_set_shadow_zslope_threshold),
    one(KELVIN_METHOD(NV097_SET_SHADOW_DEPTH_FUNC), pgraph_kelvin_set_shadow_depth_func),
    // Transform and lighting.
    arr(KELVIN_METHOD(NV097_SET_COMPOSITE_MATRIX), 16, pgraph_kelvin_set_composite_matrix),
    arr(KELVIN_METHOD(NV097_SET_PROJECTION_MATRIX), 16, pgraph_kelvin_set_projection_matrix),
    arr(KELVIN_METHOD(NV097_SET_MODEL_VIEW_MATRIX), 64, pgraph_kelvin_set_model_view_matrix),
    arr(KELVIN_METHOD(NV097_SET_INVERSE_MODEL_VIEW_MATRIX), 64, pgraph_kelvin_set_inverse_model_view_matrix),
    arr(KELVIN_METHOD(NV097_SET_EYE_POSITION), 4, pgraph_kelvin_set_eye_position),
    arr(KELVIN_METHOD(NV097_SET_FOG_PLANE), 4, pgraph_kelvin_set_fog_plane),
    arr(KELVIN_METHOD(NV097_SET_VIEWPORT_SCALE), 4, pgraph_kelvin_set_viewport_scale),
    arr(KELVIN_METHOD(NV097_SET_VIEWPORT_OFFSET), 4, pgraph_kelvin_set_viewport_offset),
    arr(KELVIN_METHOD(NV097_SET_TEXGEN_PLANE_S), 64, pgraph_kelvin_set_texgen_plane_s),
    arr(KELVIN_METHOD(NV097_SET_TEXTURE_MATRIX), 64, pgraph_kelvin_set_texture_matrix),
    arr(KELVIN_METHOD(NV097_SET_EYE_DIRECTION), 3, pgraph_kelvin_set_eye_direction),
    arr(KELVIN_METHOD(NV097_SET_SCENE_AMBIENT_COLOR), 3, pgraph_kelvin_set_scene_ambient_color),
    arr(KELVIN_METHOD(NV097_SET_MATERIAL_EMISSION), 3, pgraph_kelvin_set_material_emission),
    arr(KELVIN_METHOD(NV097_SET_FOG_PARAMS), 3, pgraph_kelvin_set_fog_params),
    arr(KELVIN_METHOD(NV097_SET_LIGHT_AMBIENT_COLOR), 256, pgraph_kelvin_set_light_ambient_color),
    arr(KELVIN_METHOD(NV097_SET_BACK_LIGHT_AMBIENT_COLOR), 128, pgraph_kelvin_set_back_light_ambient_color),
    one(KELVIN_METHOD(NV097_SET_LIGHT_CONTROL), pgraph_kelvin_set_light_control),
    one(KELVIN_METHOD(NV097_SET_COLOR_MATERIAL), pgraph_kelvin_set_color_material),
    one(KELVIN_METHOD(NV097_SET_FOG_GEN_MODE), pgraph_kelvin_set_fog_gen_mode),
    one(KELVIN_METHOD(NV097_SET_LIGHTING_ENABLE), pgraph_kelvin_set_lighting_enable),
    one(KELVIN_METHOD(NV097_SET_POINT_PARAMS_ENABLE), pgraph_kelvin_set_point_params_enable),
    one(KELVIN_METHOD(NV097_SET_SKIN_MODE), pgraph_kelvin_set_skin_mode),
    one(KELVIN_METHOD(NV097_SET_NORMALIZATION_ENABLE), pgraph_kelvin_set_normalization_enable),
    one(KELVIN_METHOD(NV097_SET_MATERIAL_ALPHA), pgraph_kelvin_set_material_alpha),
    one(KELVIN_METHOD(NV097_SET_SPECULAR_ENABLE), pgraph_kelvin_set_specular_enable),
    one(KELVIN_METHOD(NV097_SET_LIGHT_ENABLE_MASK), pgraph_kelvin_set_light_enable_mask),
    texgen(KELVIN_METHOD(NV097_SET_TEXGEN_S), pgraph_kelvin_set_texgen_s),
    texgen(KELVIN_METHOD(NV097_SET_TEXGEN_T), pgraph_kelvin_set_texgen_t),
    texgen(KELVIN_METHOD(NV097_SET_TEXGEN_R), pgraph_kelvin_set_texgen_r),
    texgen(KELVIN_METHOD(NV097_SET_TEXGEN_Q), pgraph_kelvin_set_texgen_q),
    arr(KELVIN_METHOD(NV097_SET_TEXTURE_MATRIX_ENABLE), 4, pgraph_kelvin_set_texture_matrix_enable),
    one(KELVIN_METHOD(NV097_SET_TEXGEN_VIEW_MODEL), pgraph_kelvin_set_texgen_view_model),
    arr(KELVIN_METHOD(NV097_SET_SPECULAR_PARAMS), 6, pgraph_kelvin_set_specular_params),
    arr(KELVIN_METHOD(NV097_SET_POINT_PARAMS), 8, pgraph_kelvin_set_point_params),
    arr(KELVIN_METHOD(NV097_SET_EYE_VECTOR), 3, pgraph_kelvin_set_eye_vector),
    arr(KELVIN_METHOD(NV097_SET_SPECULAR_PARAMS_BACK), 6, pgraph_kelvin_set_specular_params_back),
    one(KELVIN_METHOD(NV097_SET_TRANSFORM_EXECUTION_MODE), pgraph_kelvin_set_transform_execution_mode),
    // Vertex programs.
    arr(KELVIN_METHOD(NV097_SET_TRANSFORM_PROGRAM), 32, pgraph_kelvin_set_transform_program),
    arr(KELVIN_METHOD(NV097_SET_TRANSFORM_CONSTANT), 32, pgraph_kelvin_set_transform_constant),
    arr(KELVIN_METHOD(NV097_SET_TRANSFORM_DATA), 4, pgraph_kelvin_set_transform_data),
    one(KELVIN_METHOD(NV097_LAUNCH_TRANSFORM_PROGRAM), pgraph_kelvin_launch_transform_program),
    one(KELVIN_METHOD(NV097_SET_TRANSFORM_PROGRAM_CXT_WRITE_EN), pgraph_kelvin_set_transform_program_cxt_write_en),
    one(KELVIN_METHOD(NV097_SET_TRANSFORM_PROGRAM_LOAD), pgraph_kelvin_set_transform_program_load),
    one(KELVIN_METHOD(NV097_SET_TRANSFORM_PROGRAM_START), pgraph_kelvin_set_transform_program_start),
    one(KELVIN_METHOD(NV097_SET_TRANSFORM_CONSTANT_LOAD), pgraph_kelvin_set_transform_constant_load),
    // Vertex input and draws.
    one(KELVIN_METHOD(NV097_SET_BEGIN_END), pgraph_kelvin_set_begin_end),
    arr(KELVIN_METHOD(NV097_SET_VERTEX_DATA_ARRAY_OFFSET), 16, pgraph_kelvin_set_vertex_data_array_offset),
    arr(KELVIN_METHOD(NV097_SET_VERTEX_DATA_ARRAY_FORMAT), 16, pgraph_kelvin_set_vertex_data_array_format),
    one(KELVIN_METHOD(NV097_DRAW_ARRAYS), pgraph_kelvin_draw_arrays),
    one(KELVIN_METHOD(NV097_ARRAY_ELEMENT16), pgraph_kelvin_array_element16),
    one(KELVIN_METHOD(NV097_ARRAY_ELEMENT32), pgraph_kelvin_array_element32),
    one(KELVIN_METHOD(NV097_INLINE_ARRAY), pgraph_kelvin_inline_array),
    arr(KELVIN_METHOD(NV097_SET_VERTEX3F), 3, pgraph_kelvin_set_vertex3f),
    arr(KELVIN_METHOD(NV097_SET_VERTEX4F), 4, pgraph_kelvin_set_vertex4f),
    arr(KELVIN_METHOD(NV097_SET_NORMAL3F), 3, pgraph_kelvin_set_normal3f),
    arr(KELVIN_METHOD(NV097_SET_NORMAL3S), 3, pgraph_kelvin_set_normal3s),
    arr(KELVIN_METHOD(NV097_SET_DIFFUSE_COLOR4F), 4, pgraph_kelvin_set_diffuse_color4f),
    arr(KELVIN_METHOD(NV097_SET_DIFFUSE_COLOR3F), 3, pgraph_kelvin_set_diffuse_color3f),
    one(KELVIN_METHOD(NV097_SET_DIFFUSE_COLOR4UB), pgraph_kelvin_set_diffuse_color4ub),
    arr(KELVIN_METHOD(NV097_SET_SPECULAR_COLOR4F), 4, pgraph_kelvin_set_specular_color4f),
    arr(KELVIN_METHOD(NV097_SET_SPECULAR_COLOR3F), 3, pgraph_kelvin_set_specular_color3f),
    one(KELVIN_METHOD(NV097_SET_SPECULAR_COLOR4UB), pgraph_kelvin_set_specular_color4ub),
    arr(KELVIN_METHOD(NV097_SET_TEXCOORD0_2F), 2, pgraph_kelvin_set_texcoord0_2f),
    one(KELVIN_METHOD(NV097_SET_TEXCOORD0_2S), pgraph_kelvin_set_texcoord0_2s),
    arr(KELVIN_METHOD(NV097_SET_TEXCOORD0_4F), 4, pgraph_kelvin_set_texcoord0_4f),
    arr(KELVIN_METHOD(NV097_SET_TEXCOORD0_4S), 2, pgraph_kelvin_set_texcoord0_4s),
    arr(KELVIN_METHOD(NV097_SET_TEXCOORD1_2F), 2, pgraph_kelvin_set_texcoord1_2f),
    one(KELVIN_METHOD(NV097_SET_TEXCOORD1_2S), pgraph_kelvin_set_texcoord1_2s),
    arr(KELVIN_METHOD(NV097_SET_TEXCOORD1_4F), 4, pgraph_kelvin_set_texcoord1_4f),
    arr(KELVIN_METHOD(NV097_SET_TEXCOORD1_4S), 2, pgraph_kelvin_set_texcoord1_4s),
    arr(KELVIN_METHOD(NV097_SET_TEXCOORD2_2F), 2, pgraph_kelvin_set_texcoord2_2f),
    one(KELVIN_METHOD(NV097_SET_TEXCOORD2_2S), pgraph_kelvin_set_texcoord2_2s),
    arr(KELVIN_METHOD(NV097_SET_TEXCOORD2_4F), 4, pgraph_kelvin_set_texcoord2_4f),
    arr(KELVIN_METHOD(NV097_SET_TEXCOORD2_4S), 2, pgraph_kelvin_set_texcoord2_4s),
    arr(KELVIN_METHOD(NV097_SET_TEXCOORD3_2F), 2, pgraph_kelvin_set_texcoord3_2f),
    one(KELVIN_METHOD(NV097_SET_TEXCOORD3_2S), pgraph_kelvin_set_texcoord3_2s),
    arr(KELVIN_METHOD(NV097_SET_TEXCOORD3_4F), 4, pgraph_kelvin_set_texcoord3_4f),
    arr(KELVIN_METHOD(NV097_SET_TEXCOORD3_4S), 2, pgraph_kelvin_set_texcoord3_4s),
    one(KELVIN_METHOD(NV097_SET_FOG_COORD), pgraph_kelvin_set_fog_coord),
    one(KELVIN_METHOD(NV097_SET_WEIGHT1F), pgraph_kelvin_set_weight1f),
    arr(KELVIN_METHOD(NV097_SET_WEIGHT2F), 2, pgraph_kelvin_set_weight2f),
    arr(KELVIN_METHOD(NV097_SET_WEIGHT3F), 3, pgraph_kelvin_set_weight3f),
    arr(KELVIN_METHOD(NV097_SET_WEIGHT4F), 4, pgraph_kelvin_set_weight4f),
    arr(KELVIN_METHOD(NV097_SET_VERTEX_DATA2F_M), 32, pgraph_kelvin_set_vertex_data2f_m),
    arr(KELVIN_METHOD(NV097_SET_VERTEX_DATA2S), 16, pgraph_kelvin_set_vertex_data2s),
    arr(KELVIN_METHOD(NV097_SET_VERTEX_DATA4UB), 16, pgraph_kelvin_set_vertex_data4ub),
    arr(KELVIN_METHOD(NV097_SET_VERTEX_DATA4S_M), 32, pgraph_kelvin_set_vertex_data4s_m),
    arr(KELVIN_METHOD(NV097_SET_VERTEX_DATA4F_M), 64, pgraph_kelvin_set_vertex_data4f_m),
    // Texture stages, combiners and pixel-shader state.
    stages(KELVIN_METHOD(NV097_SET_TEXTURE_OFFSET), pgraph_kelvin_set_texture_offset),
    stages(KELVIN_METHOD(NV097_SET_TEXTURE_FORMAT), pgraph_kelvin_set_texture_format),
    stages(KELVIN_METHOD(NV097_SET_TEXTURE_ADDRESS), pgraph_kelvin_set_texture_address),
    stages(KELVIN_METHOD(NV097_SET_TEXTURE_CONTROL0), pgraph_kelvin_set_texture_control0),
    stages(KELVIN_METHOD(NV097_SET_TEXTURE_CONTROL1), pgraph_kelvin_set_texture_control1),
    stages(KELVIN_METHOD(NV097_SET_TEXTURE_FILTER), pgraph_kelvin_set_texture_filter),
    stages(KELVIN_METHOD(NV097_SET_TEXTURE_IMAGE_RECT), pgraph_kelvin_set_texture_image_rect),
    stages(KELVIN_METHOD(NV097_SET_TEXTURE_PALETTE), pgraph_kelvin_set_texture_palette),
    stages(KELVIN_METHOD(NV097_SET_TEXTURE_BORDER_COLOR), pgraph_kelvin_set_texture_border_color),
    stages(KELVIN_METHOD(NV097_SET_TEXTURE_SET_BUMP_ENV_SCALE), pgraph_kelvin_set_texture_set_bump_env_scale),
    stages(KELVIN_METHOD(NV097_SET_TEXTURE_SET_BUMP_ENV_OFFSET), pgraph_kelvin_set_texture_set_bump_env_offset),
    bump_matrix(0, pgraph_kelvin_set_texture_set_bump_env_mat),
    bump_matrix(1, pgraph_kelvin_set_texture_set_bump_env_mat),
    bump_matrix(2, pgraph_kelvin_set_texture_set_bump_env_mat),
    bump_matrix(3, pgraph_kelvin_set_texture_set_bump_env_mat),
    arr(KELVIN_METHOD(NV097_SET_COMBINER_FACTOR0), 8, pgraph_kelvin_set_combiner_factor0),
    arr(KELVIN_METHOD(NV097_SET_COMBINER_FACTOR1), 8, pgraph_kelvin_set_combiner_factor1),
    arr(KELVIN_METHOD(NV097_SET_COMBINER_ALPHA_ICW), 8, pgraph_kelvin_set_combiner_alpha_icw),
    arr(KELVIN_METHOD(NV097_SET_COMBINER_ALPHA_OCW), 8, pgraph_kelvin_set_combiner_alpha_ocw),
    arr(KELVIN_METHOD(NV097_SET_COMBINER_COLOR_ICW), 8, pgraph_kelvin_set_combiner_color_icw),
    arr(KELVIN_METHOD(NV097_SET_COMBINER_COLOR_OCW), 8, pgraph_kelvin_set_combiner_color_ocw),
    one(KELVIN_METHOD(NV097_SET_COMBINER_CONTROL), pgraph_kelvin_set_combiner_control),
    one(KELVIN_METHOD(NV097_SET_COMBINER_SPECULAR_FOG_CW0), pgraph_kelvin_set_combiner_specular_fog_cw0),
    one(KELVIN_METHOD(NV097_SET_COMBINER_SPECULAR_FOG_CW1), pgraph_kelvin_set_combiner_specular_fog_cw1),
    arr(KELVIN_METHOD(NV097_SET_SPECULAR_FOG_FACTOR), 2, pgraph_kelvin_set_specular_fog_factor),
    arr(KELVIN_METHOD(NV097_SET_COLOR_KEY_COLOR), 4, pgraph_kelvin_set_color_key_color),
    one(KELVIN_METHOD(NV097_SET_SHADER_STAGE_PROGRAM), pgraph_kelvin_set_shader_stage_program),
    one(KELVIN_METHOD(NV097_SET_DOT_RGBMAPPING), pgraph_kelvin_set_dot_rgbmapping),
    one(KELVIN_METHOD(NV097_SET_SHADER_OTHER_STAGE_INPUT), pgraph_kelvin_set_shader_other_stage_input),
    one(KELVIN_METHOD(NV097_SET_SHADER_CLIP_PLANE_MODE), pgraph_kelvin_set_shader_clip_plane_mode),
};

constexpr std::array<KelvinMethodInfo, 2048> build_kelvin_table()
{
    // Starts out empty, so methods that no group claims keep a null handler, and pgraph_method
    // reports them as unhandled.
    std::array<KelvinMethodInfo, 2048> t{};
    for (const KelvinGroup& g : kKelvinGroups) {
        for (uint32_t i = 0; i < g.count; i++) {
            // Methods are byte offsets, four apart, within 0x2000 bytes. Divided by 4 they give
            // the indices 0 to 2047.
            uint32_t m = g.first + i * g.stride;
            // Two groups claiming one method, or a method outside the class,
            // stops the build here.
            if (m >= 0x2000 || (m & 3) || t[m >> 2].name) throw "overlapping or misplaced Kelvin method";
            t[m >> 2] = {g.base, g.name, g.handler};
        }
    }
    return t;
}

constexpr int count_filled(const std::array<KelvinMethodInfo, 2048>& t)
{
    int n = 0;
    // By name: the address of a handler in another unit is no constant here.
    for (const KelvinMethodInfo& e : t) n += e.name != nullptr;
    return n;
}

constexpr bool same_text(const char* a, const char* b)
{
    while (*a && *a == *b) a++, b++;
    // The loop stops at the first difference or at the end of a. The strings are equal if both
    // have the same character there, which can then only be the terminator. strcmp cannot be used
    // in a constant expression.
    return *a == *b;
}

constexpr int count_names()
{
    int n = 0;
    // A name counts at its first group only. Comparing all pairs is acceptable because it is done
    // while compiling and not at run time.
    for (size_t i = 0; i < sizeof kKelvinGroups / sizeof kKelvinGroups[0]; i++) {
        bool seen = false;
        for (size_t j = 0; j < i; j++) seen = seen || same_text(kKelvinGroups[i].name, kKelvinGroups[j].name);
        n += !seen;
    }
    return n;
}

}  // namespace

// Being constexpr, the table is complete before any code runs, so there is no start-up order to
// observe.
constexpr std::array<KelvinMethodInfo, 2048> pgraph_kelvin_methods = build_kelvin_table();
// The two totals catch a group that was lost, doubled or given a wrong length, which the overlap
// check alone would not notice.
static_assert(count_filled(pgraph_kelvin_methods) == 1322, "the Kelvin class has 1,322 methods");
static_assert(count_names() == 201, "the Kelvin methods have 201 handlers");

static void bind_object(NV2AState* d, PGRAPHState* pg, unsigned subchannel, hwaddr instance)
{
    // Each cache is a list of eight registers, one per subchannel and four bytes apart. The mask
    // keeps a wrong subchannel inside the list.
    unsigned s = (subchannel & 7) * 4;
    pgraph_reg_w(pg, NV_PGRAPH_CTX_CACHE1 + s, nv2a_ramin_word(d, instance));
    pgraph_reg_w(pg, NV_PGRAPH_CTX_CACHE2 + s, nv2a_ramin_word(d, instance + 4));
    pgraph_reg_w(pg, NV_PGRAPH_CTX_CACHE3 + s, nv2a_ramin_word(d, instance + 8));
    pgraph_reg_w(pg, NV_PGRAPH_CTX_CACHE4 + s, nv2a_ramin_word(d, instance + 12));
    // The fifth cache keeps the address of the object, while the other four hold its first 16
    // bytes from instance memory. Later changes to that memory are not seen until the object is
    // bound again.
    pgraph_reg_w(pg, NV_PGRAPH_CTX_CACHE5 + s, (uint32_t)instance);
}

// Copies the object of this subchannel to the active context. It is done for every method, because
// methods of different subchannels can follow each other in any order.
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
    // No merge is tried when too few words are visible, when the batch already has inline
    // elements, or when the list of ranges is past its limit. In these cases the end and begin go
    // through their normal handlers.
    if (max_lookahead_words < kMergeLookahead || pg->inline_elements_length != 0 ||
        pg->draw_arrays_length > kMergeMaxRanges)
        return;
    const uint32_t* w = parameters + 1;
    // The words looked for are a BEGIN_END header with 0, a BEGIN_END header with the current
    // primitive, and a DRAW_ARRAYS header. The first four are consumed here; the last header is
    // left, so the fetcher reads the next draw in the usual way.
    if ((w[0] & kMergeHeaderMask) == NV097_SET_BEGIN_END && w[1] == 0 &&
        (w[2] & kMergeHeaderMask) == NV097_SET_BEGIN_END && w[3] == pg->primitive_mode &&
        (w[4] & kMergeHeaderMask) == NV097_DRAW_ARRAYS) {
        *consumed += 4;
        // End and begin would have separated the two draws. The flag keeps the next range from
        // being joined to the last one, so strips and fans do not run into each other.
        pg->draw_arrays_prevent_connect = true;
    }
}

int pgraph_method(NV2AState* d, unsigned subchannel, unsigned method, uint32_t parameter, uint32_t* parameters,
                  size_t num_words_available, size_t max_lookahead_words, bool inc)
{
    PGRAPHState* pg = &d->pgraph;
    WM_CHECK(subchannel < 8);
    // Method 0 binds an object for every class. It has to come before load_context, so that this
    // same method is already dispatched by the new object's class.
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
            // A word with the sign bit set counts as zero. Otherwise just bits 23 to 30 are kept.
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
            // Offsets are 27 bits wide, and higher bits are dropped.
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
            // The size is the trigger: the blit uses the points, operation and surfaces set
            // before, so a title has to send it last. An empty rectangle starts nothing.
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
        // Handlers of single methods leave this alone, and array handlers overwrite it with the
        // length of their run. The fetcher skips that many words, so it must not be 0.
        size_t consumed = 1;
        e.handler(d, pg, subchannel, method, parameter, parameters, num_words_available, &consumed, inc);
        // Comes after the handler, which has by then recorded this draw's range, so the test sees
        // the current number of ranges.
        if (method == NV097_DRAW_ARRAYS) merge_draw_arrays(pg, parameters, max_lookahead_words, &consumed);
        return (int)consumed;
    }
    default:
        nv2a_trace_unhandled_method(subchannel, graphics_class, method, parameter);
        return 1;
    }
}

// Gives the surface to display, or 0 without a device or a renderer that can answer. With a
// device, each call must be followed by nv2a_release_framebuffer_surface before the next one,
// since the in-use flag is checked here.
int nv2a_get_framebuffer_surface()
{
    NV2AState* d = g_nv2a;
    if (!d) return 0;
    PGRAPHState* pg = &d->pgraph;
    os_mutex_lock(&pg->renderer_lock);
    WM_CHECK(!pg->framebuffer_in_use);
    pg->framebuffer_in_use = true;
    // Read before the renderer is asked. If a flip comes in between, the answer is stored under
    // the older generation and the next call asks again instead of reusing it.
    uint32_t gen = g_nv2a_display_gen.load();
    int64_t now = now_ms();
    int surface;
    // The last answer is reused only while no new buffer has been shown, the answer was a real
    // surface and it is younger than 100 ms. The age limit makes sure that the renderer is asked
    // now and then even when the title has stopped flipping.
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
    // The renderer lets go of the surface before the flag is cleared and the waiters are woken, so
    // whoever was waiting finds it really free. All of it happens under renderer_lock.
    if (auto f = ops(d)->release_framebuffer_surface) f(d);
    pg->framebuffer_in_use = false;
    os_cond_broadcast(&pg->framebuffer_released);
    os_mutex_unlock(&pg->renderer_lock);
}
