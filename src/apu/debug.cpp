// The APU's diagnostic snapshot and the mute and isolation sets the voice
// workers consult.
#include "apu/debug.h"

#include <atomic>
#include <cstring>

McpxApuDebug g_dbg;
McpxApuDebug g_dbg_cache;
// Voice v is bit v % 64 of word v / 64, so voice 70 would be bit 6 of word 1.
static std::atomic<uint64_t> g_dbg_muted_voices[MCPX_HW_MAX_VOICES / 64];
int g_dbg_voice_monitor = -1;

// Resets just the active flag and the multipass target. The other voice fields keep their last
// values until something writes them again.
void mcpx_debug_begin_frame()
{
    for (McpxApuDebugVoice& v : g_dbg.vp.v) {
        v.active = false;
        v.multipass_dst_voice = 0xFFFF;
    }
}

void mcpx_debug_end_frame() { memcpy(&g_dbg_cache, &g_dbg, sizeof g_dbg); }

const McpxApuDebug* mcpx_apu_get_debug_info() { return &g_dbg_cache; }

void mcpx_apu_debug_set_gp_realtime_enabled(bool on) { g_state->gp.realtime = on; }
void mcpx_apu_debug_set_ep_realtime_enabled(bool on) { g_state->ep.realtime = on; }

McpxApuDebugMonitorPoint mcpx_apu_debug_get_monitor() { return g_state->monitor.point; }
void mcpx_apu_debug_set_monitor(McpxApuDebugMonitorPoint point) { g_state->monitor.point = point; }

void mcpx_apu_debug_isolate_voice(uint16_t v) { g_dbg_voice_monitor = v; }
void mcpx_apu_debug_clear_isolations() { g_dbg_voice_monitor = -1; }

bool mcpx_apu_debug_is_muted(uint16_t v)
{
    // Guards the array index, so an out-of-range voice reads as not muted.
    if (v >= MCPX_HW_MAX_VOICES) return false;
    return (g_dbg_muted_voices[v / 64].load(std::memory_order_relaxed) >> (v % 64)) & 1;
}

void mcpx_apu_debug_toggle_mute(uint16_t v)
{
    // The atomic XOR keeps concurrent toggles of voices that share a word from losing each other.
    if (v < MCPX_HW_MAX_VOICES) g_dbg_muted_voices[v / 64].fetch_xor(1ull << (v % 64));
}
