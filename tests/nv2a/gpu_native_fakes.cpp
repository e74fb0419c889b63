// What the command path needs from the Windows-only parts, for the native
// sanitizer build: the portability layer's locks, conditions and events on
// the C++ library, a settings record, and stand-ins for the host's statistics,
// process end and access traps.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "nv2a/compat/nv2a_compat.h"
#include "nv2a/nv2a.h"
#include "nv2a/nv2a_int.h"

nv2a_config g_config = {
    {CONFIG_DISPLAY_RENDERER_OPENGL, false, {1}},
    {true},
    {true, false, true, 1.0f, {0}},
};

// The records keep one pointer each; the objects live for the process, held
// here so that they are never taken for leaks.
static std::mutex g_keep_lock;
static std::deque<std::mutex> g_mutexes;
static std::deque<std::condition_variable_any> g_conds;
struct FakeEvent {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
};
static std::deque<FakeEvent> g_events;

template <class T>
static T* keep(std::deque<T>& pool)
{
    std::lock_guard<std::mutex> l(g_keep_lock);
    return &pool.emplace_back();
}

static std::mutex* mtx(OsMutex* m) { return (std::mutex*)m->srw; }
void os_mutex_init(OsMutex* m) { m->srw = keep(g_mutexes); }
void os_mutex_destroy(OsMutex*) {}
void os_mutex_lock(OsMutex* m) { mtx(m)->lock(); }
void os_mutex_unlock(OsMutex* m) { mtx(m)->unlock(); }

static std::condition_variable_any* cv(OsCond* c) { return (std::condition_variable_any*)c->cv; }
void os_cond_init(OsCond* c) { c->cv = keep(g_conds); }
void os_cond_signal(OsCond* c) { cv(c)->notify_one(); }
void os_cond_broadcast(OsCond* c) { cv(c)->notify_all(); }
void os_cond_wait(OsCond* c, OsMutex* m) { cv(c)->wait(*mtx(m)); }
bool os_cond_timedwait(OsCond* c, OsMutex* m, int ms)
{
    return cv(c)->wait_for(*mtx(m), std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
}

void os_event_init(OsEvent* e, bool init)
{
    FakeEvent* f = keep(g_events);
    f->set = init;
    e->handle = f;
}
void os_event_set(OsEvent* e)
{
    FakeEvent* f = (FakeEvent*)e->handle;
    std::lock_guard<std::mutex> l(f->m);
    f->set = true;
    f->cv.notify_all();
}
void os_event_reset(OsEvent* e)
{
    FakeEvent* f = (FakeEvent*)e->handle;
    std::lock_guard<std::mutex> l(f->m);
    f->set = false;
}
void os_event_wait(OsEvent* e)
{
    FakeEvent* f = (FakeEvent*)e->handle;
    std::unique_lock<std::mutex> l(f->m);
    f->cv.wait(l, [f] { return f->set; });
}

void nv2a_stats_register_counter(Nv2aStatCounter, int64_t (*)()) {}
double nv2a_ticks_to_ms(int64_t ticks) { return (double)ticks / 1e6; }
unsigned long nv2a_thread_id() { return (unsigned long)gettid(); }
void nv2a_exit_process(int code)
{
    fflush(nullptr);
    _exit(code);
}
void nv2a_arm_access_callbacks() {}
