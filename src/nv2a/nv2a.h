// The NV2A device as the rest of the runtime sees it: start-up, the big lock,
// the display mode, the palette and the queries of the window loop and the
// diagnostics.
#pragma once
#include <cstdint>

// Lets the renderer create its contexts on the calling (main) thread; called
// before the window's own context is made.
void nv2a_host_context_init();

// Creates the device, registers its register window, commits instance memory
// and starts its threads. Called once.
void nv2a_host_init(uint8_t* ram, uint32_t ram_size);

uint32_t nv2a_mmio_read(void* opaque, uint32_t addr, unsigned size);
void nv2a_mmio_write(void* opaque, uint32_t addr, uint32_t val, unsigned size);

void nv2a_bql_lock();
void nv2a_bql_unlock();

// How occlusion reports are answered, from XB_OCCLUSION (read once): 0 "fast"
// (earlier answers from a cache), 1 "exact" (waiting for the GPU), 2 "late"
// (unset or anything else: written once the GPU has them).
int nv2a_occlusion_mode();

// The kernel's display-mode export; also accepted before the device exists.
void nv2a_av_set_display_mode(uint32_t framebuffer, uint32_t pitch, uint32_t format, int width, int height);

// The renderer has finished its start-up on the PFIFO thread.
bool nv2a_renderer_ready();

// 256 entries of red, green, blue; read without a lock.
const uint8_t* nv2a_get_dac_palette();

void nv2a_set_refresh_rate(int hz);
void nv2a_set_ui_squash(float s);
extern float g_nv2a_ui_squash;

// One line on the device's fetch, flip and interrupt state, for the hang watch.
void nv2a_debug_state(char* buf, int n);

// The computed interrupt line.
bool nv2a_irq_line();
uint32_t nv2a_vblank_count();

// Raw performance counter.
int64_t ps_now();

// Statistics kept by other subsystems that the periodic lines report. A source
// nobody registered reads as zero, an empty text, or nothing.
enum Nv2aStatCounter {
    NV2A_STAT_KICK_EPOCH,  // a running count: the lines report its growth
    NV2A_STAT_WW_QUERIES,
    NV2A_STAT_WW_SYNC_CALLS,
    NV2A_STAT_WW_TICKS,  // performance-counter ticks
    NV2A_STAT_WW_DISCARDS,
    NV2A_STAT_NOP_COUNT,
    NV2A_STAT_NOP_WAIT_TICKS,  // performance-counter ticks
    NV2A_STAT_REPORTS_DEFERRED,
    NV2A_STAT_REPORTS_BLOCKING,
    NV2A_STAT_SP_REBIND,
    NV2A_STAT_SP_MEMDIRTY,
    NV2A_STAT_SP_FALSEDIRTY,
    NV2A_STAT_SP_CREATE,
    NV2A_STAT_SP_PARK,
    NV2A_STAT_SP_RESTORE,
    NV2A_STAT__COUNT
};
enum Nv2aStatText { NV2A_STAT_TEXT_VIS, NV2A_STAT_TEXT_ISR, NV2A_STAT_TEXT__COUNT };
enum Nv2aStatReport {
    NV2A_STAT_REPORT_D3D8_UP,
    NV2A_STAT_REPORT_D3D8_INDEXED,
    NV2A_STAT_REPORT_D3D8_RESOURCES,
    NV2A_STAT_REPORT_GECT,
    NV2A_STAT_REPORT__COUNT
};
// `take` returns the counter and zeroes it atomically (the kick epoch is only read).
void nv2a_stats_register_counter(Nv2aStatCounter c, int64_t (*take)());
// `fill` writes one text of at most n bytes and starts a new period.
void nv2a_stats_register_text(Nv2aStatText t, void (*fill)(char* buf, int n));
// `report` logs its own lines.
void nv2a_stats_register_report(Nv2aStatReport r, void (*report)());

// The statistics lines, written by the vblank thread every 120 vblanks.
void nv2a_stats_report();

// Called before the host itself reads (write false) or fills (write true) a
// guest-RAM range on the title's behalf, so watched surfaces are written back
// or marked first.
void nv2a_host_cpu_access(uint32_t va, uint32_t len, bool write);
