// What the platform-free NV2A units need from the Windows-only parts, for the
// native sanitizer build: a plain clock, timers that only keep their deadline,
// a big lock that is always free, and a log kept in memory.
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "log.h"
#include "log_capture.h"
#include "nv2a/compat/nv2a_compat.h"
#include "nv2a/nv2a_int.h"

static std::mutex g_log_mutex;
static std::vector<std::string> g_log_lines;

// Kept for the captures, and on standard error as the runtime's log has it
// (death tests read it there).
static void keep_line(const char* fmt, va_list ap)
{
    char buf[kLogLineMax];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    fprintf(stderr, "%s\n", buf);
    g_log_lines.push_back(buf);
}

void logf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    keep_line(fmt, ap);
    va_end(ap);
}

void fatal(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    fflush(stderr);
    _exit(1);
}

extern "C" void nv2a_log(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    keep_line(fmt, ap);
    va_end(ap);
}

LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    mark_ = g_log_lines.size();
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return std::vector<std::string>(g_log_lines.begin() + (long)mark_, g_log_lines.end());
}

int LogCapture::count(const char* regex) const
{
    std::regex re(regex);
    int n = 0;
    for (const std::string& l : lines()) n += std::regex_search(l, re) ? 1 : 0;
    return n;
}

int64_t os_clock_get_ns(OsClockType)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t ps_now() { return os_clock_get_ns(OS_CLOCK_HOST); }

void timer_init_full(OsTimer* t, OsClockType, int scale, OsTimerCB cb, void* opaque)
{
    t->expire_time = -1;
    t->cb = cb;
    t->opaque = opaque;
    t->scale = scale;
}

void timer_mod(OsTimer* t, int64_t expire) { t->expire_time = (int64_t)((uint64_t)expire * (uint64_t)(int64_t)t->scale); }
void timer_del(OsTimer* t) { t->expire_time = -1; }
bool timer_pending(OsTimer* t) { return t->expire_time >= 0; }

void nv2a_bql_lock() {}
void nv2a_bql_unlock() {}
bool nv2a_bql_held() { return true; }
void nv2a_update_irq(NV2AState*) {}
