/*
 * Keeps the running statistics of flips and frames in g_nv2a_stats and holds the phase-timing
 * totals that ProfScope adds to. Events are counted into frame_working; closing a frame stamps its
 * time, copies it into the ring and clears it, and counter reads come from the newest ring slot.
 * Flips separately drive the hitch log and the flip rate. The _at functions take the time as an
 * argument, and the plain ones pass them the current clock.
 */
#include "nv2a/pgraph/profile.h"

#include <cstring>

#include "log.h"
#include "nv2a/compat/nv2a_compat.h"

constexpr int64_t kHitchUs = 50000;
constexpr int64_t kFpsWindowUs = 250000;
// Must equal the length of the prefix, since names are cut by pointer offset: "NV2A_PROF_CLEAR"
// becomes "CLEAR".
constexpr size_t kCounterPrefixLen = 10;  // "NV2A_PROF_"

NV2AStats g_nv2a_stats;

bool g_ps_enabled;
// Totals are inclusive: a scope nested in another adds its time to both phases. nv2a_profile_reset
// leaves them alone.
int64_t g_ps_ticks[PS__COUNT];
int g_ps_calls[PS__COUNT];

// Indexed by ProfPhase, so the order must follow that enum.
const char* const g_ps_names[PS__COUNT] = {
    "draw_begin", "draw_end", "flush_draw",  "clear",     "surf_update", "blit",    "textures", "shaders",
    "vtx_attrs",  "pending",  "reports",     "sync",      "PUSHER",      "surf_memcheck", "surf_part",
    "surf_dl",    "surf_ul",  "surf_inval",  "vk_finish", "vk_wait",     "vk_aux_wait",   "vk_present_wait",
};

#define NV2A_PROF_NAME(c) #c
// Same order as NV2A_PROF_COUNTERS_ENUM. A forgotten entry still compiles, but shifts the later
// names and leaves a null pointer at the end.
static const char* const kCounterNames[NV2A_PROF__COUNT] = {
    NV2A_PROF_NAME(NV2A_PROF_FINISH_VERTEX_BUFFER_DIRTY),
    NV2A_PROF_NAME(NV2A_PROF_FINISH_SURFACE_CREATE),
    NV2A_PROF_NAME(NV2A_PROF_FINISH_SURFACE_DOWN),
    NV2A_PROF_NAME(NV2A_PROF_FINISH_NEED_BUFFER_SPACE),
    NV2A_PROF_NAME(NV2A_PROF_FINISH_FRAMEBUFFER_DIRTY),
    NV2A_PROF_NAME(NV2A_PROF_FINISH_PRESENTING),
    NV2A_PROF_NAME(NV2A_PROF_FINISH_FLIP_STALL),
    NV2A_PROF_NAME(NV2A_PROF_FINISH_FLUSH),
    NV2A_PROF_NAME(NV2A_PROF_FINISH_STALLED),
    NV2A_PROF_NAME(NV2A_PROF_CLEAR),
    NV2A_PROF_NAME(NV2A_PROF_QUEUE_SUBMIT),
    NV2A_PROF_NAME(NV2A_PROF_QUEUE_SUBMIT_AUX),
    NV2A_PROF_NAME(NV2A_PROF_PIPELINE_NOTDIRTY),
    NV2A_PROF_NAME(NV2A_PROF_PIPELINE_GEN),
    NV2A_PROF_NAME(NV2A_PROF_PIPELINE_BIND),
    NV2A_PROF_NAME(NV2A_PROF_PIPELINE_RENDERPASSES),
    NV2A_PROF_NAME(NV2A_PROF_BEGIN_ENDS),
    NV2A_PROF_NAME(NV2A_PROF_DRAW_ARRAYS),
    NV2A_PROF_NAME(NV2A_PROF_INLINE_BUFFERS),
    NV2A_PROF_NAME(NV2A_PROF_INLINE_ARRAYS),
    NV2A_PROF_NAME(NV2A_PROF_INLINE_ELEMENTS),
    NV2A_PROF_NAME(NV2A_PROF_QUERY),
    NV2A_PROF_NAME(NV2A_PROF_SHADER_GEN),
    NV2A_PROF_NAME(NV2A_PROF_SHADER_BIND),
    NV2A_PROF_NAME(NV2A_PROF_SHADER_BIND_NOTDIRTY),
    NV2A_PROF_NAME(NV2A_PROF_SHADER_UBO_DIRTY),
    NV2A_PROF_NAME(NV2A_PROF_SHADER_UBO_NOTDIRTY),
    NV2A_PROF_NAME(NV2A_PROF_ATTR_BIND),
    NV2A_PROF_NAME(NV2A_PROF_TEX_UPLOAD),
    NV2A_PROF_NAME(NV2A_PROF_GEOM_BUFFER_UPDATE_1),
    NV2A_PROF_NAME(NV2A_PROF_GEOM_BUFFER_UPDATE_2),
    NV2A_PROF_NAME(NV2A_PROF_GEOM_BUFFER_UPDATE_3),
    NV2A_PROF_NAME(NV2A_PROF_GEOM_BUFFER_UPDATE_4),
    NV2A_PROF_NAME(NV2A_PROF_GEOM_BUFFER_UPDATE_4_NOTDIRTY),
    NV2A_PROF_NAME(NV2A_PROF_SURF_SWIZZLE),
    NV2A_PROF_NAME(NV2A_PROF_SURF_CREATE),
    NV2A_PROF_NAME(NV2A_PROF_SURF_DOWNLOAD),
    NV2A_PROF_NAME(NV2A_PROF_SURF_UPLOAD),
    NV2A_PROF_NAME(NV2A_PROF_SURF_TO_TEX),
    NV2A_PROF_NAME(NV2A_PROF_SURF_TO_TEX_FALLBACK),
    NV2A_PROF_NAME(NV2A_PROF_QUEUE_SUBMIT_1),
    NV2A_PROF_NAME(NV2A_PROF_QUEUE_SUBMIT_2),
    NV2A_PROF_NAME(NV2A_PROF_QUEUE_SUBMIT_3),
    NV2A_PROF_NAME(NV2A_PROF_QUEUE_SUBMIT_4),
    NV2A_PROF_NAME(NV2A_PROF_QUEUE_SUBMIT_5),
};
#undef NV2A_PROF_NAME

// The flip-rate window.
static int64_t s_window_flips;
static int64_t s_window_start_us;

static int64_t now_us() { return os_clock_get_ns(OS_CLOCK_REALTIME) / 1000; }

void nv2a_profile_increment_at(int64_t now)
{
    NV2AStats& s = g_nv2a_stats;
    if (s.last_flip_time != 0 && now - s.last_flip_time > kHitchUs)
        nv2a_log("hitch: %lld ms between flips", (long long)((now - s.last_flip_time) / 1000));
    s.last_flip_time = now;
    s_window_flips++;
    // The window starts at 0, so the first real-time flip closes it at once with a rate of 0 and
    // starts a true one. After that, flips 16667 us apart close it on the 15th: 15 * 1000000 /
    // 250005 gives 59, truncated.
    if (now - s_window_start_us >= kFpsWindowUs) {
        s.increment_fps = (uint32_t)(s_window_flips * 1000000 / (now - s_window_start_us));
        s_window_flips = 0;
        s_window_start_us = now;
    }
}

void nv2a_profile_flip_stall_at(int64_t now)
{
    NV2AStats& s = g_nv2a_stats;
    // Measured from the last flip, not from the last close.
    s.frame_working.mspf = (int)((now - s.last_flip_time) / 1000);
    // The time must be stored before this copy and the counters cleared after it, or the closed
    // frame loses them.
    s.frame_history[s.frame_ptr] = s.frame_working;
    s.frame_ptr = (s.frame_ptr + 1) % kNv2aFrameHistory;
    s.frame_count++;
    memset(&s.frame_working, 0, sizeof s.frame_working);
}

int64_t nv2a_us_since_flip_at(int64_t now)
{
    int64_t last = g_nv2a_stats.last_flip_time;
    return last == 0 ? 0 : now - last;
}

void nv2a_profile_increment() { nv2a_profile_increment_at(now_us()); }
void nv2a_profile_flip_stall() { nv2a_profile_flip_stall_at(now_us()); }
int64_t nv2a_us_since_flip() { return nv2a_us_since_flip_at(now_us()); }

const char* nv2a_profile_get_counter_name(unsigned cnt)
{
    if (cnt >= NV2A_PROF__COUNT) return "";
    return kCounterNames[cnt] + kCounterPrefixLen;
}

int nv2a_profile_get_counter_value(unsigned cnt)
{
    if (cnt >= NV2A_PROF__COUNT) return 0;
    const NV2AStats& s = g_nv2a_stats;
    // frame_ptr is the next slot to write, so the newest frame is one behind. Adding the ring size
    // first keeps the unsigned value from wrapping: at 0 this gives 299.
    return s.frame_history[(s.frame_ptr + kNv2aFrameHistory - 1) % kNv2aFrameHistory].counters[cnt];
}

void nv2a_profile_reset()
{
    memset(&g_nv2a_stats, 0, sizeof g_nv2a_stats);
    s_window_flips = 0;
    s_window_start_us = 0;
}
