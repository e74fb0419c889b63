/*
 * Puts the device models' locks, threads, clock and timers on top of Win32, and holds the shared
 * settings. Locks and condition variables live directly in the caller's pointer-sized word, so
 * they own nothing that needs freeing. A timer is entered into a fixed table once and then armed
 * and disarmed through its record. One service thread scans that table under g_timer_lock, runs
 * the due callbacks with the lock released, and sleeps until the nearest deadline or until
 * timer_mod wakes it.
 */
#include <windows.h>

#include <direct.h>
#include <io.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "nv2a/compat/nv2a_compat.h"

static_assert(sizeof(SRWLOCK) == sizeof(void*), "OsMutex holds an SRWLOCK in place");
static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*), "OsCond holds a CONDITION_VARIABLE in place");

constexpr int kTimerSlots = 16;
constexpr SIZE_T kThreadStackReserve = 0x400000;

// The values are matched by position, so they must follow the field order of nv2a_config.
nv2a_config g_config = {
    {CONFIG_DISPLAY_RENDERER_OPENGL, false, {1}},
    {true},
    {true, false, true, 1.0f, {0}},
};

// The 17 characters and the terminator fill the array exactly; a longer tag does not compile.
const char runtime_version[18] = "windlemarsh-glsl2";

// Carries the start arguments to the new thread on the heap, as os_thread_create may return before
// they are read.
struct thread_start {
    void* (*fn)(void*);
    void* arg;
    int priority;
};

// Slots are filled but never emptied, even by timer_del, so a registered record must stay valid
// for the rest of the process.
static OsTimer* g_timers[kTimerSlots];
static HANDLE g_timer_thread;
static SRWLOCK g_timer_lock = SRWLOCK_INIT;
// The service's wake-up, an auto-reset latch under g_timer_lock. A condition
// variable rather than a host event: under Wine an event wait or signal is a
// round trip to the shared server, which makes alarms late by milliseconds
// when other processes keep it busy.
static CONDITION_VARIABLE g_timer_wake = CONDITION_VARIABLE_INIT;
// Remembers a wake-up sent while the service is scanning or running callbacks, when no one is
// waiting on the variable.
static bool g_timer_wake_set;
static bool g_timer_refusal_logged;

static PSRWLOCK srw(OsMutex* m) { return (PSRWLOCK)&m->srw; }
static PCONDITION_VARIABLE cv(OsCond* c) { return (PCONDITION_VARIABLE)&c->cv; }

void os_mutex_init(OsMutex* m) { InitializeSRWLock(srw(m)); }
void os_mutex_destroy(OsMutex*) {}
void os_mutex_lock(OsMutex* m) { AcquireSRWLockExclusive(srw(m)); }
void os_mutex_unlock(OsMutex* m) { ReleaseSRWLockExclusive(srw(m)); }

void os_cond_init(OsCond* c) { InitializeConditionVariable(cv(c)); }
void os_cond_signal(OsCond* c) { WakeConditionVariable(cv(c)); }
void os_cond_broadcast(OsCond* c) { WakeAllConditionVariable(cv(c)); }
// The caller must hold m; it is released during the sleep and held again on return. Wake-ups can
// be spurious, so the awaited condition has to be tested in a loop.
void os_cond_wait(OsCond* c, OsMutex* m) { SleepConditionVariableSRW(cv(c), srw(m), INFINITE, 0); }

bool os_cond_timedwait(OsCond* c, OsMutex* m, int ms)
{
    // A negative time becomes 0; cast directly, -1 would turn into INFINITE.
    return SleepConditionVariableSRW(cv(c), srw(m), ms < 0 ? 0 : (DWORD)ms, 0) != 0;
}

void os_event_init(OsEvent* e, bool init)
{
    e->handle = CreateEventA(nullptr, TRUE, init ? TRUE : FALSE, nullptr);
    if (!e->handle) fatal("os_event_init: cannot create an event (%lu)", GetLastError());
}

void os_event_set(OsEvent* e) { SetEvent(e->handle); }
void os_event_reset(OsEvent* e) { ResetEvent(e->handle); }
void os_event_wait(OsEvent* e) { WaitForSingleObject(e->handle, INFINITE); }

static DWORD WINAPI thread_trampoline(void* p)
{
    thread_start s = *(thread_start*)p;
    // Copied and freed before fn runs, since fn may never return.
    free(p);
    if (s.priority) SetThreadPriority(GetCurrentThread(), s.priority);
    s.fn(s.arg);
    return 0;
}

void os_thread_create(OsThread* t, const char* name, void* (*fn)(void*), void* arg, int)
{
    thread_start* s = (thread_start*)malloc(sizeof *s);
    if (!s) fatal("os_thread_create(%s): out of memory", name ? name : "unnamed");
    s->fn = fn;
    s->arg = arg;
    s->priority = name && strncmp(name, "mcpx.", 5) == 0 ? THREAD_PRIORITY_HIGHEST : 0;
    // The flag makes the size a reservation; without it the whole 4 MiB would be committed at
    // once.
    t->handle = CreateThread(nullptr, kThreadStackReserve, thread_trampoline, s, STACK_SIZE_PARAM_IS_A_RESERVATION,
                             nullptr);
    if (!t->handle) fatal("os_thread_create(%s): cannot create the thread (%lu)", name ? name : "unnamed",
                          GetLastError());
}

// The result of the thread function is not kept, so this returns null. Clearing the handle makes a
// second join do nothing.
void* os_thread_join(OsThread* t)
{
    if (t->handle) {
        WaitForSingleObject(t->handle, INFINITE);
        CloseHandle(t->handle);
        t->handle = nullptr;
    }
    return nullptr;
}

int64_t os_counter_frequency()
{
    // Initialised once, even when several threads make the first call together.
    static int64_t freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return (int64_t)f.QuadPart;
    }();
    return freq;
}

static int64_t clock_ns()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    // Computed in double because the product would soon overflow 64 bits: at 10 MHz, after about
    // 922 seconds. The price is some rounding at large counts.
    return (int64_t)((double)c.QuadPart * 1000000000.0 / (double)os_counter_frequency());
}

int64_t os_clock_get_ns(OsClockType) { return clock_ns(); }

static DWORD WINAPI timer_service(void*)
{
    for (;;) {
        int64_t now = clock_ns();
        OsTimer* due[kTimerSlots];
        int ndue = 0;
        int64_t earliest = INT64_MAX;
        AcquireSRWLockExclusive(&g_timer_lock);
        for (OsTimer* t : g_timers) {
            if (!t || t->expire_time < 0) continue;
            if (t->expire_time <= now) {
                // Disarmed before the callback runs, so each arming fires once and a re-arm from
                // inside the callback is not overwritten.
                t->expire_time = -1;
                due[ndue++] = t;
            } else if (t->expire_time < earliest) {
                earliest = t->expire_time;
            }
        }
        ReleaseSRWLockExclusive(&g_timer_lock);
        // Outside the lock: a callback may re-arm its own timer or take device locks.
        for (int i = 0; i < ndue; i++) due[i]->cb(due[i]->opaque);
        AcquireSRWLockExclusive(&g_timer_lock);
        // `earliest` predates the callbacks. If one of them armed a timer, the latch is set, both
        // waits are skipped and the table is scanned afresh.
        if (earliest == INT64_MAX) {
            while (!g_timer_wake_set) SleepConditionVariableSRW(&g_timer_wake, &g_timer_lock, INFINITE, 0);
        } else if (!g_timer_wake_set) {
            // Rounded down to wake early rather than late: 2.7 ms away waits 2 ms.
            int64_t ms = (earliest - clock_ns()) / 1000000;
            // A deadline under a millisecond away is a zero-length wait: the
            // loop spins through its last millisecond. Far deadlines are
            // re-evaluated rather than turned into an endless wait.
            if (ms < 0) ms = 0;
            if (ms > INFINITE - 1) ms = INFINITE - 1;
            if (ms > 0) SleepConditionVariableSRW(&g_timer_wake, &g_timer_lock, (DWORD)ms, 0);
        }
        g_timer_wake_set = false;
        ReleaseSRWLockExclusive(&g_timer_lock);
    }
    return 0;
}

void timer_init_full(OsTimer* t, OsClockType, int scale, OsTimerCB cb, void* opaque)
{
    // The record is completed before it enters the table, where the service can see it.
    t->expire_time = -1;
    t->cb = cb;
    t->opaque = opaque;
    t->scale = scale;
    AcquireSRWLockExclusive(&g_timer_lock);
    // Checked under the lock, so two first callers cannot both start a thread.
    if (!g_timer_thread) {
        g_timer_thread = CreateThread(nullptr, 0, timer_service, nullptr, 0, nullptr);
        if (!g_timer_thread) fatal("timer service: cannot create its thread (%lu)", GetLastError());
    }
    bool registered = false;
    for (OsTimer*& slot : g_timers) {
        if (!slot) {
            slot = t;
            registered = true;
            break;
        }
    }
    // Only the first refusal is logged, and after the lock is released, so logging never holds up
    // the service.
    bool log_refusal = !registered && !g_timer_refusal_logged;
    if (log_refusal) g_timer_refusal_logged = true;
    ReleaseSRWLockExclusive(&g_timer_lock);
    if (log_refusal) logf("timer service: all %d slots taken, timer %p will never fire", kTimerSlots, (void*)t);
}

// `expire` is an absolute time in the caller's unit: 5 with a scale of 1000000 is 5000000 ns on
// the clock. The unsigned product wraps without undefined behaviour, and a negative result leaves
// the timer unarmed.
void timer_mod(OsTimer* t, int64_t expire)
{
    AcquireSRWLockExclusive(&g_timer_lock);
    t->expire_time = (int64_t)((uint64_t)expire * (uint64_t)(int64_t)t->scale);
    g_timer_wake_set = true;
    ReleaseSRWLockExclusive(&g_timer_lock);
    WakeConditionVariable(&g_timer_wake);
}

// Needs no wake-up: the service at worst wakes at the old deadline and finds nothing due. A
// callback already collected by the service still runs after this returns.
void timer_del(OsTimer* t)
{
    AcquireSRWLockExclusive(&g_timer_lock);
    t->expire_time = -1;
    ReleaseSRWLockExclusive(&g_timer_lock);
}

// Read without the lock; a single 64-bit load, so never a torn value.
bool timer_pending(OsTimer* t) { return __atomic_load_n(&t->expire_time, __ATOMIC_RELAXED) >= 0; }

int os_mkdir(const char* path) { return _mkdir(path); }
int os_unlink(const char* path) { return _unlink(path); }

void nv2a_config_set_surface_scale(int scale) { g_config.display.quality.surface_scale = scale > 1 ? scale : 1; }

bool nv2a_config_set_renderer(int renderer)
{
    // Refused before anything is written, so a bad value cannot leave the settings half changed.
    if (renderer != CONFIG_DISPLAY_RENDERER_OPENGL) return false;
    g_config.display.renderer = CONFIG_DISPLAY_RENDERER_OPENGL;
    g_config.display.require_renderer = true;
    return true;
}
