// Diagnostics: the crash logger, the watch thread with its thread dumps, the
// symboliser, the DPC sampler, the driver's GetExitCodeThread counter, trace
// points and the sampling profiler.
#pragma once
#include <cstddef>
#include <cstdint>

struct _EXCEPTION_POINTERS;

// The first vectored handler start-up adds (so it runs last): logs a serious
// exception with registers, stack and frame chain, and always passes it on.
long __stdcall crash_handler(_EXCEPTION_POINTERS* ep);

// Starts the watch thread (and the DPC sampler when XB_DPC_SAMPLE is set).
void debug_init(int dump_after_s);
// Logs every thread of the process but the caller.
void debug_dump_threads(const char* reason);
// The name of a code address ("xbox:%08x", a runtime function + offset, or a
// module + offset) in buf (128 bytes), or null when it has none.
const char* symbolize(uint32_t addr, char* buf);
// Logs "   stack:" and up to count likely title return addresses from sp up.
void debug_log_guest_stack(uint32_t sp, int count);

// XB_HOOK_GECT: counts the OpenGL driver's GetExitCodeThread calls (called
// once the driver is loaded); the report is part of the periodic statistics.
void debug_hook_gect();
void debug_gect_report();
// Replaces every GetExitCodeThread import slot of a module by the counting
// hook; returns the number replaced.
int debug_gect_patch_module(void* module);

// --trace: up to 32 title addresses, hexadecimal, separated by ',' and ' '.
void debug_add_tracepoints(const char* list);
// The addresses of a list (entries that are no number, or 0, are skipped).
int debug_parse_tracepoints(const char* list, uint32_t* out, int max);
// Whether a trace point is armed at addr (its site must keep its bytes).
bool debug_tracepoint_at(uint32_t addr);

// --profile: samples the threads from start_s for secs seconds into profile.txt.
void debug_start_profiler(int start_s, int secs);
// The thread whose OpenGL calls are timed, 0 until known; the profiler's
// XB_PROFILE_GPU_ONLY samples only it.
extern volatile unsigned long g_glcp_thread;

// The watch logic, one step at a time, for the watch thread and for tests.
struct DebugWatchConfig {
    int dump_after_s;   // 0: none
    int stall_after_s;  // stall dumps armed from this second on; negative: never
    int stall_ms;       // a frame gap above this is a stall
    int hang_s;         // a frame gap above this is a hang; 0 or less: off
};
// From --dump-after and the environment's XB_STALL_DUMP, XB_STALL_MS and XB_HANG_DUMP.
DebugWatchConfig debug_watch_config(int dump_after_s, const char* stall_dump, const char* stall_ms,
                                    const char* hang_dump);

struct DebugWatchState {
    int64_t start_ms;
    bool dumped_after;
    int stalls;
    bool in_stall;
    int hangs;
    bool in_hang;
};

// What a step does to the world.
struct DebugWatchIo {
    void (*dump)(void* ctx, const char* reason);
    void (*log_nv2a)(void* ctx);
    void (*sleep)(void* ctx, int ms);
    void* ctx;
};

// One look at the clock (ms), the time since the last flip (us) and F12;
// returns the milliseconds to sleep before the next step.
int debug_watch_step(DebugWatchState* s, const DebugWatchConfig& c, int64_t now_ms, int64_t us_since_flip,
                     bool f12, const DebugWatchIo& io);
