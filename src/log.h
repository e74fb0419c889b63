// The runtime's one log: every line to standard error and to windlemarsh.log.
#pragma once
#include <atomic>
#include <cstdio>

// Process-wide settings defined beside the log (filled by main while it reads
// the command line, read-only afterwards).
extern bool g_log_kernel;   // -vk: verbose kernel, memory-manager and hook lines
extern bool g_log_files;    // -vf: verbose file-service lines
extern char g_game_dir[512];
extern char g_save_dir[512];

constexpr int kLogLineMax = 2048;

FILE* log_init(const char* path);

// The runtime's own line logger (not the float logarithm of the same name).
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_backtrace(const char* tag);
// Bytes from p up to max that lie in committed memory a read may touch (no
// PAGE_NOACCESS, no PAGE_GUARD), across adjacent regions. Takes no lock of the
// process, so it may look at a thread that another one holds suspended.
size_t mem_readable_span(const void* p, size_t max);

// Work that must be done however the process ends (files left complete):
// `fatal` and the runtime's exit paths run the hooks, in the order added,
// before the process is terminated. At most 8.
void log_add_exit_hook(void (*fn)());
void log_run_exit_hooks();

extern "C" void nv2a_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Builds one line (head + message, cut to fit) into buf; returns its length.
// Exposed for tests; the writer adds the newline.
int log_format_line(char* buf, const char* prefix, const char* fmt, va_list ap);

// A line that may repeat without end is let through `limit` times, counted in
// `used` (zero-initialised, one per call site or family of lines).
inline bool log_take_slot(std::atomic<int>& used, int limit)
{
    return used.load(std::memory_order_relaxed) < limit && used.fetch_add(1) < limit;
}

// Verbose traces: the flag is tested before any argument is evaluated.
#define LOG_K(...) do { if (g_log_kernel) logf(__VA_ARGS__); } while (0)
#define LOG_F(...) do { if (g_log_files) logf(__VA_ARGS__); } while (0)

// A broken invariant ends the process with one line naming the condition and
// its place. Always compiled in (release builds define NDEBUG, so assert is
// gone there); never the guard for a title-controlled value, which gets its
// own log line and a refusal.
#ifdef __FILE_NAME__
#define WM_CHECK_FILE __FILE_NAME__
#else
#define WM_CHECK_FILE __FILE__
#endif
#define WM_CHECK(cond) \
    do { \
        if (__builtin_expect(!(cond), 0)) fatal("check failed: %s (%s:%d)", #cond, WM_CHECK_FILE, __LINE__); \
    } while (0)
