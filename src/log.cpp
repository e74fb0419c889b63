/*
 * Turns printf-style messages into single lines and writes each under one lock, so lines from
 * different threads do not mix. logf, fatal and nv2a_log all end in log_write, and fatal then runs
 * the exit hooks before it terminates the process. log_backtrace walks saved frame pointers and
 * tests each with the memory probe before reading through it.
 */
#include "log.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

bool g_log_kernel = false;
bool g_log_files = false;
char g_game_dir[512];
char g_save_dir[512];

static CRITICAL_SECTION g_log_lock;
static bool g_log_lock_ready = false;
static FILE* g_log = nullptr;

// Ready before main, so a thread the command line starts (the profiler) can
// log while the file is still being opened.
static struct LogLockInit {
    LogLockInit()
    {
        InitializeCriticalSection(&g_log_lock);
        g_log_lock_ready = true;
    }
} s_log_lock_init;

FILE* log_init(const char* path)
{
    // Opened outside the lock, so other threads can log meanwhile. On failure null is stored, and
    // lines go to stderr alone.
    FILE* f = fopen(path, "w");
    EnterCriticalSection(&g_log_lock);
    g_log = f;
    LeaveCriticalSection(&g_log_lock);
    return f;
}

int log_format_line(char* buf, const char* prefix, const char* fmt, va_list ap)
{
    // The head takes 15 characters when the prefix is empty, so "hi" gives 15 + 2 = 17. Both print
    // calls return the uncut length, hence the clamps: a 3000-character message adds up to 3015
    // and 2047 is returned, the last byte being the terminator.
    int n = snprintf(buf, kLogLineMax, "[%5lu %6lu] %s", GetCurrentThreadId() % 100000ul,
                     GetTickCount() % 1000000ul, prefix);
    if (n < 0) n = 0;
    if (n >= kLogLineMax) n = kLogLineMax - 1;
    int m = vsnprintf(buf + n, kLogLineMax - n, fmt, ap);
    if (m < 0) {
        buf[n] = 0;
        return n;
    }
    n += m;
    return n >= kLogLineMax ? kLogLineMax - 1 : n;
}

static void log_write(const char* line, int len)
{
    // Lines logged before log_init (or by a test without it) still reach stderr.
    if (g_log_lock_ready) EnterCriticalSection(&g_log_lock);
    fwrite(line, 1, len, stderr);
    fputc('\n', stderr);
    if (g_log) {
        fwrite(line, 1, len, g_log);
        fputc('\n', g_log);
        // Flushed per line, so the text survives an abrupt end of the process.
        fflush(g_log);
    }
    if (g_log_lock_ready) LeaveCriticalSection(&g_log_lock);
}

void logf(const char* fmt, ...)
{
    char buf[kLogLineMax];
    va_list ap;
    va_start(ap, fmt);
    int n = log_format_line(buf, "", fmt, ap);
    va_end(ap);
    log_write(buf, n);
}

static void (*g_exit_hooks[8])();
static std::atomic<int> g_exit_hook_count;

void log_add_exit_hook(void (*fn)())
{
    int i = g_exit_hook_count.load();
    if (i < 8) {
        // The slot is filled before the count is raised, so a runner never calls an empty one.
        g_exit_hooks[i] = fn;
        g_exit_hook_count = i + 1;
    }
}

void log_run_exit_hooks()
{
    // Once: a hook that itself ends in fatal must not start the round again.
    static std::atomic<bool> ran;
    if (ran.exchange(true)) return;
    for (int i = 0; i < g_exit_hook_count.load(); i++) g_exit_hooks[i]();
}

void fatal(const char* fmt, ...)
{
    char buf[kLogLineMax];
    va_list ap;
    va_start(ap, fmt);
    int n = log_format_line(buf, "FATAL: ", fmt, ap);
    va_end(ap);
    log_write(buf, n);
    if (g_log) fflush(g_log);
    fflush(stderr);
    log_run_exit_hooks();
    TerminateProcess(GetCurrentProcess(), 1);
    for (;;) Sleep(INFINITE);
}

extern "C" void nv2a_log(const char* fmt, ...)
{
    char msg[kLogLineMax];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    if (n >= (int)sizeof msg) n = sizeof msg - 1;
    while (n > 0 && msg[n - 1] == '\n') msg[--n] = 0;
    // Passed as an argument, because a percent sign in the finished text would otherwise be read
    // as a format.
    logf("%s", msg);
}

size_t mem_readable_span(const void* p, size_t max)
{
    const DWORD ok = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE |
                     PAGE_EXECUTE_WRITECOPY;
    uintptr_t at = (uintptr_t)p;
    size_t got = 0;
    while (got < max) {
        MEMORY_BASIC_INFORMATION mbi;
        if (!VirtualQuery((const void*)at, &mbi, sizeof mbi) || mbi.State != MEM_COMMIT) break;
        if ((mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) || !(mbi.Protect & ok)) break;
        uintptr_t end = (uintptr_t)mbi.BaseAddress + mbi.RegionSize;
        if (end <= at) break;  // the top of the address space
        // From 0x1FFC in a region ending at 0x2000 this adds 4; if the next region is unreadable,
        // a request for 8 returns 4.
        got += end - at;
        at = end;
    }
    return got < max ? got : max;
}

static bool readable8(const void* p) { return mem_readable_span(p, 8) == 8; }

__attribute__((noinline)) void log_backtrace(const char* tag)
{
    char text[600];
    size_t len = 0;
    text[0] = 0;
    uintptr_t* fp = (uintptr_t*)__builtin_frame_address(0);
    for (int count = 0; count < 20; count++) {
        if (!readable8(fp) || len > 587) break;
        len += snprintf(text + len, sizeof text - len, "%08x ", (unsigned)fp[1]);
        uintptr_t* next = (uintptr_t*)fp[0];
        // The stack grows down, so a caller's frame lies higher. A link that does not rise ends
        // the walk, which also rules out loops.
        if (next <= fp) break;
        fp = next;
    }
    logf("backtrace[%s]: %s", tag, text);
}
