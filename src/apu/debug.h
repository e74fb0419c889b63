// The APU's diagnostic snapshot: written during a frame, published at its end.
#pragma once
#include <cstdint>

#include "apu/apu.h"

struct McpxApuDebugVoice {
    bool active, paused, stereo;
    uint8_t bin[8];
    uint16_t vol[8];
    bool stream, loop, persist, multipass, linked;
    int multipass_bin;
    // mcpx_debug_begin_frame sets this to 0xFFFF, which stands for no destination until the
    // frame's work stores one.
    uint16_t multipass_dst_voice;
    int container_size, sample_size, samples_per_block;
    uint32_t ebo, cbo, lbo, ba;
    float rate;
};

struct McpxApuDebug {
    struct {
        McpxApuDebugVoice v[MCPX_HW_MAX_VOICES];
        int num_workers;
        struct {
            int num_voices;
            int time_us;
        } workers[16];
        int total_worker_time_us;
    } vp;
    struct {
        int cycles;
    } gp, ep;
    int frames_processed;
    float utilization;
    struct {
        struct {
            float backoff, ok, speedup;
        } pacing;
        struct {
            float min_us, avg_us, max_us;
        } deviation;
        struct {
            float min_ms, avg_ms, max_ms, low_ms, high_ms;
        } latency;
    } throttle;
    bool gp_realtime, ep_realtime;
};

// The working copy, filled in place. Readers go through g_dbg_cache, which changes only when
// mcpx_debug_end_frame copies the whole struct over it.
extern McpxApuDebug g_dbg;
extern McpxApuDebug g_dbg_cache;
extern int g_dbg_voice_monitor;  // -1: no voice isolated

void mcpx_debug_begin_frame();
void mcpx_debug_end_frame();
// Points at the shared cache rather than a private copy, so the contents change at the next
// mcpx_debug_end_frame.
const McpxApuDebug* mcpx_apu_get_debug_info();
void mcpx_apu_debug_set_gp_realtime_enabled(bool on);
void mcpx_apu_debug_set_ep_realtime_enabled(bool on);
McpxApuDebugMonitorPoint mcpx_apu_debug_get_monitor();
void mcpx_apu_debug_set_monitor(McpxApuDebugMonitorPoint point);
// Takes the number without a range check. A 16-bit voice number can't collide with the -1 that
// means no isolation.
void mcpx_apu_debug_isolate_voice(uint16_t v);
void mcpx_apu_debug_clear_isolations();
bool mcpx_apu_debug_is_muted(uint16_t v);
// Two calls restore the former state. Numbers of MCPX_HW_MAX_VOICES or more are ignored.
void mcpx_apu_debug_toggle_mute(uint16_t v);
