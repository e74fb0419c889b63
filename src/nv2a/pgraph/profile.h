// Per-frame event counters with a ring of closed frames, flip accounting, and
// phase timing of the PFIFO thread's work. Statistics only: no locks, and a lost
// increment is accepted.
#pragma once
#include <cstdint>

enum NV2A_PROF_COUNTERS_ENUM {
    NV2A_PROF_FINISH_VERTEX_BUFFER_DIRTY,
    NV2A_PROF_FINISH_SURFACE_CREATE,
    NV2A_PROF_FINISH_SURFACE_DOWN,
    NV2A_PROF_FINISH_NEED_BUFFER_SPACE,
    NV2A_PROF_FINISH_FRAMEBUFFER_DIRTY,
    NV2A_PROF_FINISH_PRESENTING,
    NV2A_PROF_FINISH_FLIP_STALL,
    NV2A_PROF_FINISH_FLUSH,
    NV2A_PROF_FINISH_STALLED,
    NV2A_PROF_CLEAR,
    NV2A_PROF_QUEUE_SUBMIT,
    NV2A_PROF_QUEUE_SUBMIT_AUX,
    NV2A_PROF_PIPELINE_NOTDIRTY,
    NV2A_PROF_PIPELINE_GEN,
    NV2A_PROF_PIPELINE_BIND,
    NV2A_PROF_PIPELINE_RENDERPASSES,
    NV2A_PROF_BEGIN_ENDS,
    NV2A_PROF_DRAW_ARRAYS,
    NV2A_PROF_INLINE_BUFFERS,
    NV2A_PROF_INLINE_ARRAYS,
    NV2A_PROF_INLINE_ELEMENTS,
    NV2A_PROF_QUERY,
    NV2A_PROF_SHADER_GEN,
    NV2A_PROF_SHADER_BIND,
    NV2A_PROF_SHADER_BIND_NOTDIRTY,
    NV2A_PROF_SHADER_UBO_DIRTY,
    NV2A_PROF_SHADER_UBO_NOTDIRTY,
    NV2A_PROF_ATTR_BIND,
    NV2A_PROF_TEX_UPLOAD,
    NV2A_PROF_GEOM_BUFFER_UPDATE_1,
    NV2A_PROF_GEOM_BUFFER_UPDATE_2,
    NV2A_PROF_GEOM_BUFFER_UPDATE_3,
    NV2A_PROF_GEOM_BUFFER_UPDATE_4,
    NV2A_PROF_GEOM_BUFFER_UPDATE_4_NOTDIRTY,
    NV2A_PROF_SURF_SWIZZLE,
    NV2A_PROF_SURF_CREATE,
    NV2A_PROF_SURF_DOWNLOAD,
    NV2A_PROF_SURF_UPLOAD,
    NV2A_PROF_SURF_TO_TEX,
    NV2A_PROF_SURF_TO_TEX_FALLBACK,
    NV2A_PROF_QUEUE_SUBMIT_1,
    NV2A_PROF_QUEUE_SUBMIT_2,
    NV2A_PROF_QUEUE_SUBMIT_3,
    NV2A_PROF_QUEUE_SUBMIT_4,
    NV2A_PROF_QUEUE_SUBMIT_5,
    NV2A_PROF__COUNT
};

constexpr int kNv2aFrameHistory = 300;

struct NV2AFrameInfo {
    int mspf;
    int counters[NV2A_PROF__COUNT];
};

struct NV2AStats {
    int64_t last_flip_time;  // us of the real-time clock; 0 until the first flip
    uint32_t frame_count;
    uint32_t increment_fps;
    NV2AFrameInfo frame_working;
    NV2AFrameInfo frame_history[kNv2aFrameHistory];
    uint32_t frame_ptr;
};

extern NV2AStats g_nv2a_stats;

// Counts one event of the frame being worked on.
static inline void nv2a_profile_inc_counter(NV2A_PROF_COUNTERS_ENUM c) { g_nv2a_stats.frame_working.counters[c]++; }

// Accounts one flip.
void nv2a_profile_increment();
// Closes the current frame into the ring.
void nv2a_profile_flip_stall();
// Without the "NV2A_PROF_" prefix; "" for a number out of range.
const char* nv2a_profile_get_counter_name(unsigned cnt);
// The counter in the last closed frame; 0 for a number out of range.
int nv2a_profile_get_counter_value(unsigned cnt);
// 0 before the first flip.
int64_t nv2a_us_since_flip();

// The same, at an explicit time in microseconds.
void nv2a_profile_increment_at(int64_t now_us);
void nv2a_profile_flip_stall_at(int64_t now_us);
int64_t nv2a_us_since_flip_at(int64_t now_us);
// Back to the power-on statistics, flip-rate window included.
void nv2a_profile_reset();

enum ProfPhase {
    PS_DRAW_BEGIN,
    PS_DRAW_END,
    PS_FLUSH_DRAW,
    PS_CLEAR,
    PS_SURFACE_UPDATE,
    PS_BLIT,
    PS_TEXTURES,
    PS_SHADERS,
    PS_VERTEX_ATTRS,
    PS_PENDING,
    PS_REPORTS,
    PS_SYNC,
    PS_PUSHER,
    PS_SURF_MEMCHECK,
    PS_SURF_PART,
    PS_SURF_DL,
    PS_SURF_UL,
    PS_SURF_INVAL,
    PS_VK_FINISH,
    PS_VK_WAIT,
    PS_VK_AUX_WAIT,
    PS_VK_PRESENT_WAIT,
    PS__COUNT
};

// Set once at start-up from XB_CPU_TIMING.
extern bool g_ps_enabled;
extern int64_t g_ps_ticks[PS__COUNT];
extern int g_ps_calls[PS__COUNT];
extern const char* const g_ps_names[PS__COUNT];

int64_t ps_now();

// Times one phase from construction to destruction when timing was on at the
// start; otherwise costs a flag test.
struct ProfScope {
    int id;
    int64_t t0;
    bool on;

    explicit ProfScope(int phase) : id(phase), t0(0), on(g_ps_enabled)
    {
        if (on) t0 = ps_now();
    }
    ~ProfScope()
    {
        if (!on) return;
        g_ps_ticks[id] += ps_now() - t0;
        g_ps_calls[id] += 1;
    }
    ProfScope(const ProfScope&) = delete;
    ProfScope& operator=(const ProfScope&) = delete;
};
