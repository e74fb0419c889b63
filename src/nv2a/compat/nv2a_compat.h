// The small layer of locks, threads, clock and software timers that the device
// models share, their settings record and the content hash of the renderer.
// Free of <windows.h>: the host handles are kept as opaque words.
#pragma once
#include <cstddef>
#include <cstdint>

typedef uint64_t hwaddr;

// A slim lock, always taken exclusively; not recursive.
struct OsMutex {
    void* srw;
};
struct OsCond {
    void* cv;
};
// Always manual-reset.
struct OsEvent {
    void* handle;
};
struct OsThread {
    void* handle;
};

void os_mutex_init(OsMutex* m);
void os_mutex_destroy(OsMutex* m);
void os_mutex_lock(OsMutex* m);
void os_mutex_unlock(OsMutex* m);

void os_cond_init(OsCond* c);
void os_cond_signal(OsCond* c);
void os_cond_broadcast(OsCond* c);
void os_cond_wait(OsCond* c, OsMutex* m);
// True when woken, false on time-out.
bool os_cond_timedwait(OsCond* c, OsMutex* m, int ms);

void os_event_init(OsEvent* e, bool init);
void os_event_set(OsEvent* e);
void os_event_reset(OsEvent* e);
void os_event_wait(OsEvent* e);

// 4 MiB of stack reserved; a name beginning "mcpx." runs at the highest
// priority. `mode` is ignored. A thread that cannot be created is fatal.
void os_thread_create(OsThread* t, const char* name, void* (*fn)(void*), void* arg, int mode);
void* os_thread_join(OsThread* t);

enum OsClockType { OS_CLOCK_REALTIME = 0, OS_CLOCK_VIRTUAL = 1, OS_CLOCK_HOST = 2 };

// Nanoseconds of the host performance counter; all clock types read the same clock.
int64_t os_clock_get_ns(OsClockType type);
// Ticks per second of the host performance counter, read once. Every runtime
// clock that counts in its ticks converts with this.
int64_t os_counter_frequency();

typedef void (*OsTimerCB)(void* opaque);

// The record belongs to its user; the timer service keeps only a pointer.
struct OsTimer {
    int64_t expire_time;  // ns of os_clock_get_ns; negative = not armed
    OsTimerCB cb;
    void* opaque;
    int32_t scale;  // caller's time unit to ns
};

// Registers the timer in one of the 16 slots of the service (started by the
// first call). With every slot taken the timer is initialised but never fires.
void timer_init_full(OsTimer* t, OsClockType type, int scale, OsTimerCB cb, void* opaque);
void timer_mod(OsTimer* t, int64_t expire);
void timer_del(OsTimer* t);
bool timer_pending(OsTimer* t);

int os_mkdir(const char* path);
int os_unlink(const char* path);

// What initialisation routines hand back through an Error** out-parameter.
struct Error {
    char* msg;
};

enum CONFIG_DISPLAY_RENDERER {
    CONFIG_DISPLAY_RENDERER_NULL = 0,
    CONFIG_DISPLAY_RENDERER_OPENGL = 1,
    CONFIG_DISPLAY_RENDERER_VULKAN = 2,
    CONFIG_DISPLAY_RENDERER__COUNT = 3,
};

struct nv2a_config {
    struct {
        CONFIG_DISPLAY_RENDERER renderer;
        bool require_renderer;
        struct {
            int32_t surface_scale;
        } quality;
    } display;
    struct {
        bool cache_shaders;
    } perf;
    struct {
        bool use_dsp;
        bool use_dsp_jit;
        bool hrtf;
        float volume_limit;
        struct {
            int32_t num_workers;
        } vp;
    } audio;
};
// Written only during start-up; read afterwards without locking.
extern nv2a_config g_config;

void nv2a_config_set_surface_scale(int scale);
// Accepts only OpenGL; false leaves the settings unchanged.
bool nv2a_config_set_renderer(int renderer);

// Tag at the head of every cached shader program.
extern const char runtime_version[18];

// XXH3-64 (seed 0, default secret): hashes stored on disk depend on it.
uint64_t fast_hash(const uint8_t* data, size_t len);
