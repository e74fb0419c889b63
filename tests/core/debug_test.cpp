// Diagnostics: the crash logger, the symboliser, the watch logic, thread dumps,
// the GetExitCodeThread counter, trace points and the profiler. This
// executable has the runtime's image layout, so code copied into the title
// region runs at title addresses.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu/mmio.h"
#include "debug.h"
#include "log.h"
#include "log_file.h"
#include "xbe.h"

extern "C" char etext[];

namespace {

// Machine code at a title address.
uint32_t place(uint32_t at, std::initializer_list<uint8_t> bytes)
{
    memcpy((void*)(uintptr_t)at, bytes.begin(), bytes.size());
    FlushInstructionCache(GetCurrentProcess(), (void*)(uintptr_t)at, bytes.size());
    return at;
}

// A loop at a title address that spins until *flag is non-zero:
//   1: mov eax, [flag]; test eax, eax; jz 1b; ret 4
uint32_t place_spinner(uint32_t at, volatile LONG* flag)
{
    uint32_t f = (uint32_t)(uintptr_t)flag;
    return place(at, {0xA1, (uint8_t)f, (uint8_t)(f >> 8), (uint8_t)(f >> 16), (uint8_t)(f >> 24), 0x85, 0xC0,
                      0x74, 0xF7, 0xC2, 0x04, 0x00});
}
constexpr uint32_t kSpinnerLen = 12;

struct Spinner {
    explicit Spinner(uint32_t at) : entry(place_spinner(at, &stop))
    {
        thread = CreateThread(nullptr, 0, (LPTHREAD_START_ROUTINE)(uintptr_t)entry, nullptr, 0, &tid);
    }
    ~Spinner()
    {
        InterlockedExchange(&stop, 1);
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
    }
    volatile LONG stop = 0;
    uint32_t entry;
    HANDLE thread;
    DWORD tid = 0;
};

// Runs a test in a folder of its own (the profiler writes profile.txt into the working folder).
struct InTempDir {
    InTempDir()
    {
        char tmp[MAX_PATH];
        GetTempPathA(sizeof tmp, tmp);
        std::string dir = std::string(tmp) + "wm_diag_" + std::to_string(GetCurrentProcessId());
        CreateDirectoryA(dir.c_str(), nullptr);
        GetCurrentDirectoryA(sizeof old_dir, old_dir);
        SetCurrentDirectoryA(dir.c_str());
        DeleteFileA("profile.txt");
    }
    ~InTempDir()
    {
        DeleteFileA("profile.txt");
        SetCurrentDirectoryA(old_dir);
    }
    char old_dir[MAX_PATH];
};

std::string hex8(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%08x", v);
    return b;
}

// ---- The symboliser.

TEST(Symbolize, Table)
{
    HMODULE k32 = GetModuleHandleA("kernel32.dll");
    uint32_t sleep_at = (uint32_t)(uintptr_t)GetProcAddress(k32, "Sleep");
    char k32_want[64];
    snprintf(k32_want, sizeof k32_want, "kernel32.dll+0x%x", sleep_at - (uint32_t)(uintptr_t)k32);
    struct Case {
        const char* what;
        uint32_t addr;
        const char* want;  // null: no name
    } cases[] = {
        {"a runtime function plus an offset", (uint32_t)(uintptr_t)&xbe_load + 0x20, "xbe_load(char const*)+0x20"},
        {"a C function at its start", (uint32_t)(uintptr_t)&mmio_register_c, "mmio_register_c+0x0"},
        {"inside a data symbol", (uint32_t)(uintptr_t)&g_xbe + 4, nullptr},
        {"a title address", 0x12345, "xbox:00012345"},
        {"the last title address", 0x4AFFFF, "xbox:004affff"},
        {"a system module", sleep_at, k32_want},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        char buf[128];
        const char* got = symbolize(c.addr, buf);
        if (c.want) {
            ASSERT_NE(got, nullptr);
            EXPECT_STRCASEEQ(got, c.want);
        } else {
            EXPECT_EQ(got, nullptr) << got;
        }
    }
}

// ---- The watch logic.

struct FakeWorld {
    std::vector<std::string> events;  // dumps by reason, "nv2a" and "sleep N"
    static void dump(void* ctx, const char* reason) { ((FakeWorld*)ctx)->events.push_back(reason); }
    static void nv2a(void* ctx) { ((FakeWorld*)ctx)->events.push_back("nv2a"); }
    static void sleep(void* ctx, int ms) { ((FakeWorld*)ctx)->events.push_back("sleep " + std::to_string(ms)); }
    DebugWatchIo io() { return {dump, nv2a, sleep, this}; }
    std::vector<std::string> take()
    {
        std::vector<std::string> e;
        e.swap(events);
        return e;
    }
};

std::vector<std::string> episode(const char* kind, int n, int dumps, int sleep_ms)
{
    std::vector<std::string> e;
    for (int k = 0; k < dumps; k++) {
        e.push_back(std::string(kind) + " " + std::to_string(n) + "." + std::to_string(k));
        e.push_back("nv2a");
        e.push_back("sleep " + std::to_string(sleep_ms));
    }
    return e;
}

TEST(Watch, ConfigFromTheEnvironment)
{
    struct Case {
        int dump_after;
        const char *stall_dump, *stall_ms, *hang_dump;
        DebugWatchConfig want;
    } cases[] = {
        {0, nullptr, nullptr, nullptr, {0, -1, 250, 10}},
        {3, "", "", "", {3, -1, 250, 10}},
        {0, "0", "50", "0", {0, 0, 50, 0}},
        {-2, "12", "abc", "-1", {0, 12, 250, -1}},
        {0, nullptr, "400", "30", {0, -1, 400, 30}},
    };
    for (auto& c : cases) {
        DebugWatchConfig got = debug_watch_config(c.dump_after, c.stall_dump, c.stall_ms, c.hang_dump);
        EXPECT_EQ(got.dump_after_s, c.want.dump_after_s);
        EXPECT_EQ(got.stall_after_s, c.want.stall_after_s);
        EXPECT_EQ(got.stall_ms, c.want.stall_ms);
        EXPECT_EQ(got.hang_s, c.want.hang_s);
    }
}

TEST(Watch, DumpAfterAndF12)
{
    FakeWorld w;
    DebugWatchConfig c = {2, -1, 250, 0};
    DebugWatchState s = {1000};
    EXPECT_EQ(debug_watch_step(&s, c, 2999, 0, false, w.io()), 20);
    EXPECT_TRUE(w.take().empty());
    debug_watch_step(&s, c, 3000, 0, false, w.io());
    EXPECT_EQ(w.take(), std::vector<std::string>{"--dump-after"});
    debug_watch_step(&s, c, 9000, 0, true, w.io());
    debug_watch_step(&s, c, 9020, 0, true, w.io());
    EXPECT_EQ(w.take(), (std::vector<std::string>{"F12", "F12"}));
}

TEST(Watch, StallEpisodes)
{
    FakeWorld w;
    DebugWatchConfig c = {0, 5, 50, 0};
    DebugWatchState s = {0};
    // Not armed before second 5: a long gap is no stall yet.
    EXPECT_EQ(debug_watch_step(&s, c, 4999, 80000, false, w.io()), 20);
    EXPECT_TRUE(w.take().empty());
    EXPECT_EQ(debug_watch_step(&s, c, 5000, 80000, false, w.io()), 5);
    EXPECT_EQ(w.take(), episode("stall", 1, 6, 8));
    // Still in the stall: nothing more until the gap falls below 100 ms.
    debug_watch_step(&s, c, 5100, 120000, false, w.io());
    debug_watch_step(&s, c, 5200, 30000, false, w.io());
    EXPECT_TRUE(w.take().empty());
    // Below 100 ms it ended, so a gap above the threshold is the next stall.
    debug_watch_step(&s, c, 5300, 90000, false, w.io());
    EXPECT_EQ(w.take(), episode("stall", 2, 6, 8));
    // At most 20 episodes.
    for (int i = 0; i < 40; i++) {
        debug_watch_step(&s, c, 6000 + i, 10000, false, w.io());
        debug_watch_step(&s, c, 6000 + i, 60000, false, w.io());
    }
    EXPECT_EQ(s.stalls, 20);
    EXPECT_EQ(w.take().size(), 18u * 18);
    // A threshold of 100 ms or more sleeps 50 ms between the dumps.
    DebugWatchConfig slow = {0, 0, 250, 0};
    DebugWatchState s2 = {0};
    debug_watch_step(&s2, slow, 10, 260000, false, w.io());
    EXPECT_EQ(w.take(), episode("stall", 1, 6, 50));
}

TEST(Watch, HangEpisodes)
{
    FakeWorld w;
    DebugWatchConfig c = {0, -1, 250, 10};
    DebugWatchState s = {0};
    debug_watch_step(&s, c, 100, 10000000, false, w.io());
    EXPECT_TRUE(w.take().empty()) << "ten seconds exactly is no hang";
    debug_watch_step(&s, c, 200, 10000001, false, w.io());
    EXPECT_EQ(w.take(), episode("hang", 1, 3, 300));
    debug_watch_step(&s, c, 300, 30000000, false, w.io());
    EXPECT_TRUE(w.take().empty()) << "one episode per hang";
    // A frame in between ends it; the next hang is the second episode, and there are at most three.
    for (int i = 2; i <= 4; i++) {
        debug_watch_step(&s, c, 400, 999999, false, w.io());
        debug_watch_step(&s, c, 500, 11000000, false, w.io());
        if (i <= 3) {
            EXPECT_EQ(w.take(), episode("hang", i, 3, 300));
        }
    }
    EXPECT_TRUE(w.take().empty());
    // XB_HANG_DUMP=0 turns hang dumps off.
    DebugWatchConfig off = {0, -1, 250, 0};
    DebugWatchState s2 = {0};
    debug_watch_step(&s2, off, 100, 60000000, false, w.io());
    EXPECT_TRUE(w.take().empty());
}

// ---- The crash logger.

std::atomic<uint32_t> g_skip_from{0}, g_skip_to{0};

std::atomic<bool> g_raising{false};

LONG CALLBACK recover(EXCEPTION_POINTERS* ep)
{
    if (g_raising && ep->ExceptionRecord->ExceptionCode == EXCEPTION_BREAKPOINT)
        ep->ContextRecord->Eip = (DWORD)(uintptr_t)ep->ExceptionRecord->ExceptionAddress + 1;
    if (ep->ExceptionRecord->ExceptionCode == 0xE0000001 || g_raising) return EXCEPTION_CONTINUE_EXECUTION;
    if (ep->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && ep->ContextRecord->Eip == g_skip_from) {
        ep->ContextRecord->Eip = g_skip_to;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(Crash, SeriousExceptionsAreLoggedOthersPassUnseen)
{
    // push ebx, esi, edi; distinct registers; a write to 0x10 faults; pop; ret.
    uint32_t f = place(0x300000, {0x53, 0x56, 0x57, 0xB8, 0xA1, 0xA1, 0xA1, 0xA1, 0xBB, 0xB2, 0xB2, 0xB2, 0xB2, 0xB9,
                                  0xC3, 0xC3, 0xC3, 0xC3, 0xBA, 0xD4, 0xD4, 0xD4, 0xD4, 0xBE, 0xE5, 0xE5, 0xE5, 0xE5,
                                  0xBF, 0xF6, 0xF6, 0xF6, 0xF6, 0xA3, 0x10, 0x00, 0x00, 0x00, 0x5F, 0x5E, 0x5B, 0xC3});
    g_skip_from = f + 33;
    g_skip_to = f + 38;
    void* first = AddVectoredExceptionHandler(1, crash_handler);
    void* last = AddVectoredExceptionHandler(0, recover);  // after the crash logger
    LogFile log;
    RaiseException(0xE0000001, 0, 0, nullptr);
    ((void (*)())(uintptr_t)f)();
    RemoveVectoredExceptionHandler(last);
    RemoveVectoredExceptionHandler(first);

    EXPECT_EQ(log.count("EXCEPTION e0000001"), 0) << "a code outside the list is not logged";
    EXPECT_EQ(log.count("^\\[[ 0-9]{5} [ 0-9]{6}\\] EXCEPTION c0000005 at 00300021 \\(xbox code \\+0\\) "
                        "info=\\[00000001 00000010\\]$"),
              1);
    EXPECT_EQ(log.count("^\\[.*\\]   eax=a1a1a1a1 ebx=b2b2b2b2 ecx=c3c3c3c3 edx=d4d4d4d4 esi=e5e5e5e5 edi=f6f6f6f6 "
                        "ebp=[0-9a-f]{8} esp=[0-9a-f]{8}$"),
              1);
    EXPECT_EQ(log.count("^\\[.*\\]   stack: ([0-9a-f]{8} ){16}$"), 1);
    EXPECT_EQ(log.count("^\\[.*\\]   frames: ([0-9a-f]{8} ){1,12}$"), 1);
}

TEST(Crash, TheCodesLogged)
{
    struct {
        DWORD code;
        bool logged;
    } cases[] = {
        {0x80000003, true},  {0xC0000005, true},  {0xC000001D, true},  {0xC0000094, true},
        {0xC0000096, true},  {0xC00000FD, true},  {0x80000004, false}, {0xC0000008, false},
        {0xC000008E, false}, {0xC0000095, false}, {0x406D1388, false},
    };
    void* first = AddVectoredExceptionHandler(1, crash_handler);
    void* last = AddVectoredExceptionHandler(0, recover);
    LogFile log;
    g_raising = true;
    for (const auto& c : cases) {
        // A breakpoint comes from an int3, which the handler steps over.
        if (c.code == 0x80000003) asm volatile("int3");
        else RaiseException(c.code, 0, 0, nullptr);
    }
    g_raising = false;
    RemoveVectoredExceptionHandler(last);
    RemoveVectoredExceptionHandler(first);
    for (const auto& c : cases)
        EXPECT_EQ(log.count(("EXCEPTION " + hex8(c.code) + " at ").c_str()), c.logged ? 1 : 0) << hex8(c.code);
}

// ---- Thread dumps.

TEST(Dump, NamesTitleCodeAndRuntimeFrames)
{
    Spinner spin(0x300100);
    while (!spin.tid) Sleep(1);
    Sleep(20);
    LogFile log;
    debug_dump_threads("test");
    std::string tid = std::to_string(spin.tid);
    EXPECT_EQ(log.count("^\\[.*\\] ==== thread dump \\(test\\): [0-9]+ threads ====$"), 1);
    EXPECT_EQ(log.count(("^\\[.*\\]   tid +" + tid +
                         " eip=003001(0[0-9a-f]) esp=[0-9a-f]{8} ebp=[0-9a-f]{8} eax=[0-9a-f]{8} ecx=[0-9a-f]{8} "
                         "\\| frames: ([0-9a-f]{8} )*\\| stack: ([0-9a-f]{8} ){8}$")
                            .c_str()),
              1);
    EXPECT_EQ(log.count("^\\[.*\\]     at xbox:003001(0[0-9a-f]) \\|"), 1);
    // This thread is the caller: it is not dumped.
    EXPECT_EQ(log.count(("  tid +" + std::to_string(GetCurrentThreadId()) + " ").c_str()), 0);
}

TEST(GuestStack, TitleReturnAddressesAfterCalls)
{
    // Each return address follows a call form; the last two follow a jump and
    // lie past the scanned range.
    const uint32_t base = 0x300500;
    place(base, {0xE8, 0, 0, 0, 0,            // call rel32        -> base+5
                 0xFF, 0x15, 0, 0, 0, 0,      // call [disp32]     -> base+11
                 0xFF, 0xD0,                  // call eax          -> base+13
                 0xFF, 0x55, 0x08,            // call [ebp+8]      -> base+16
                 0xFF, 0x25, 0, 0, 0, 0});    // jmp [disp32]      -> base+22
    place(0x310000, {0xE8, 0, 0, 0, 0});
    uint32_t stack[] = {0x1234, base + 5, base + 11, base + 3, base + 13, base + 16, base + 22, 0x310005, base + 5};
    LogFile log;
    debug_log_guest_stack((uint32_t)(uintptr_t)stack, 4);
    debug_log_guest_stack((uint32_t)(uintptr_t)stack, 10);
    std::string want = "^\\[.*\\]    stack: " + hex8(base + 5) + " " + hex8(base + 11) + " " + hex8(base + 13) + " " +
                       hex8(base + 16);
    EXPECT_EQ(log.count((want + "$").c_str()), 1);
    EXPECT_EQ(log.count((want + " " + hex8(base + 5) + "$").c_str()), 1) << "up to the count asked for";
}

// ---- The GetExitCodeThread counter.

__attribute__((noinline)) void ask_exit_codes(HANDLE t, int n)
{
    for (int i = 0; i < n; i++) {
        DWORD code;
        GetExitCodeThread(t, &code);
        asm volatile("" ::: "memory");
    }
}

TEST(Gect, CountsCallsThreadsAndRuntimeCallers)
{
    LogFile log;
    debug_hook_gect();
    EXPECT_TRUE(log.lines().empty()) << "off unless XB_HOOK_GECT is set";
    _putenv("XB_HOOK_GECT=1");
    debug_hook_gect();
    _putenv("XB_HOOK_GECT=");
    char range[64];
    snprintf(range, sizeof range, "gect hook: host .text 004b0000-%08x$", (uint32_t)(uintptr_t)etext);
    EXPECT_EQ(log.count(range), 1);
    EXPECT_EQ(log.count("gect hook: nvoglv32 not loaded$"), 1);
    uint32_t here = (uint32_t)(uintptr_t)&ask_exit_codes;
    EXPECT_GT(here, 0x4B0000u);
    EXPECT_LT(here, (uint32_t)(uintptr_t)etext) << "runtime code lies below the linker's end of code";

    // This executable imports the routine too: the same patch counts its calls.
    ASSERT_GE(debug_gect_patch_module(GetModuleHandleA(nullptr)), 1);
    debug_gect_report();  // starts a period
    ask_exit_codes(GetCurrentThread(), 3);
    LogFile period;
    debug_gect_report();
    std::string want = "^\\[.*\\] gect: 3 calls [0-9.]+ ms \\| tids " + std::to_string(GetCurrentThreadId()) +
                       ":3 \\| ([0-9a-f]{8}):3$";
    std::vector<std::string> lines = period.lines();
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(want))) << lines[0];
    uint32_t caller = (uint32_t)strtoul(m[1].str().c_str(), nullptr, 16);
    char name[128];
    ASSERT_NE(symbolize(caller, name), nullptr);
    EXPECT_NE(strstr(name, "ask_exit_codes("), nullptr) << name << ": the return address into the caller";
    debug_gect_report();
    EXPECT_EQ(period.count("gect: 0 calls 0.0 ms \\| tids \\|$"), 1);
}

// ---- The profiler.

TEST(Profiler, AThreadSpinningInARoutineHasItAtTheTop)
{
    InTempDir in_temp;
    LogFile log;
    {
        Spinner spin(0x300200);
        debug_start_profiler(0, 1);
        for (int i = 0; i < 400 && log.count("profiler: wrote profile.txt$") == 0; i++) Sleep(25);
        ASSERT_EQ(log.count("profiler: sampling 1 s$"), 1);
        ASSERT_EQ(log.count("profiler: wrote profile.txt$"), 1);

        std::ifstream f("profile.txt");
        std::string line, section;
        bool in_spinner = false, checked_top = false;
        int eips = 0, callers = 0, directs = 0;
        std::regex head("^thread ([0-9]+): ([0-9]+) samples$"), row("^  ([0-9a-f]{8}) ([0-9]+) (.*)$");
        auto close_section = [&] {
            EXPECT_LE(eips, 4000);
            EXPECT_LE(callers, 8);
            EXPECT_LE(directs, 12);
            eips = callers = directs = 0;
        };
        std::smatch m;
        while (std::getline(f, line)) {
            if (std::regex_match(line, m, head)) {
                close_section();
                in_spinner = m[1] == std::to_string(spin.tid);
                if (in_spinner) {
                    // A sample every few milliseconds when idle; a loaded host suspends slower.
                    EXPECT_GT(std::stoi(m[2]), 5) << "samples taken all through the second";
                }
                continue;
            }
            ASSERT_TRUE(std::regex_match(line, m, row)) << line;
            std::string what = m[3];
            if (what == "<caller of system code>")
                callers++;
            else if (what.compare(0, 8, "<direct ") == 0)
                directs++;
            else
                eips++;
            if (in_spinner && eips == 1 && !checked_top) {
                uint32_t a = (uint32_t)strtoul(m[1].str().c_str(), nullptr, 16);
                EXPECT_GE(a, spin.entry);
                EXPECT_LT(a, spin.entry + kSpinnerLen) << line;
                EXPECT_EQ(what, "") << "title addresses have no module name";
                checked_top = true;
            }
        }
        close_section();
        EXPECT_TRUE(checked_top) << "no section for the spinning thread";
    }
}

// ---- Trace points (a process of its own: TRACE_AFTER_MS=300, TRACE_DEDUP=1).

TEST(TracepointList, Table)
{
    struct Case {
        const char* list;
        std::vector<uint32_t> want;
    } cases[] = {
        {"11000,11010", {0x11000, 0x11010}},
        {"11000 11010", {0x11000, 0x11010}},
        {" ,11000 ,, 11010, ", {0x11000, 0x11010}},
        {"0x4affff", {0x4AFFFF}},
        {"zz,11000,0,12g4,,11020", {0x11000, 0x11020}},
        {"", {}},
        {"123456789", {}},
    };
    for (auto& c : cases) {
        uint32_t out[32];
        int n = debug_parse_tracepoints(c.list, out, 32);
        EXPECT_EQ(std::vector<uint32_t>(out, out + n), c.want) << c.list;
    }
    std::string many;
    for (int i = 0; i < 33; i++) many += hex8(0x20000 + i) + ",";
    uint32_t out[32];
    EXPECT_EQ(debug_parse_tracepoints(many.c_str(), out, 32), 32);
    EXPECT_EQ(out[31], 0x2001Fu);
}

// void routine(uint32_t v): pushad; esi = v, the other six registers 0; nop
// (the trace point); popad; ret.
uint32_t place_traced(uint32_t at)
{
    place(at, {0x60, 0x8B, 0x74, 0x24, 0x24, 0x31, 0xC0, 0x31, 0xDB, 0x31, 0xC9, 0x31, 0xD2, 0x31, 0xFF, 0x31, 0xED,
               0x90, 0x61, 0xC3});
    return at + 17;
}

class Tracepoints : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!getenv("TRACE_DEDUP")) GTEST_SKIP() << "runs as diag_tracepoints";
    }
};

TEST_F(Tracepoints, DelayDeduplicationAndCounting)
{
    const uint32_t routine = 0x300300;
    uint32_t tp = place_traced(routine);
    LogFile log;
    uint64_t armed = GetTickCount64();
    debug_add_tracepoints(hex8(tp).c_str());
    EXPECT_TRUE(debug_tracepoint_at(tp));
    EXPECT_EQ(log.count(("^\\[.*\\] tracepoint armed at " + hex8(tp) + "$").c_str()), 1);
    auto call = [&](uint32_t v) { ((void(__cdecl*)(uint32_t))(uintptr_t)routine)(v); };
    // Within TRACE_AFTER_MS of arming: run, but not logged or counted.
    for (int i = 0; i < 5; i++) call(1);
    if (GetTickCount64() - armed < 300) {
        EXPECT_EQ(log.count("TP "), 0);
    }
    while (GetTickCount64() - armed < 320) Sleep(5);
    // The same seven registers again and again: only the first is logged.
    for (int i = 0; i < 10; i++) call(7);
    EXPECT_EQ(log.count(("^\\[.*\\] TP " + hex8(tp) +
                         " hit#1 eax=00000000 ebx=00000000 ecx=00000000 edx=00000000 esi=00000007 edi=00000000 "
                         "ebp=00000000 esp=[0-9a-f]{8} \\[sp\\]=[0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8}$")
                            .c_str()),
              1);
    EXPECT_EQ(log.count("TP irql 0$"), 1);
    EXPECT_EQ(log.count(" hit#"), 1);
    // 2100 different register sets: seven take the free rows, the rest are logged
    // without deduplication; after 50 lines only every 1000th hit is written.
    _putenv("TRACE_COUNT=1");
    for (uint32_t v = 100; v < 2200; v++) call(v);
    _putenv("TRACE_COUNT=");
    EXPECT_EQ(log.count(" hit#"), 52);
    for (const char* hit : {" hit#50 ", " hit#1000 ", " hit#2000 "}) EXPECT_EQ(log.count(hit), 1) << hit;
    for (const char* hit : {" hit#51 ", " hit#999 ", " hit#2101 "}) EXPECT_EQ(log.count(hit), 0) << hit;
    // Without TRACE_COUNT nothing past 50 is written.
    for (uint32_t v = 3000; v < 4000; v++) call(v);
    EXPECT_EQ(log.count(" hit#3101 "), 0);
    EXPECT_EQ(log.count(" hit#"), 52);
}

std::vector<std::pair<uint32_t, uint32_t>> g_device_writes;  // offset, value
uint32_t device_read(void*, uint32_t, unsigned) { return 0; }
void device_write(void*, uint32_t off, uint32_t v, unsigned) { g_device_writes.push_back({off, v}); }

TEST_F(Tracepoints, OnARegisterWriteEveryExecutionReachesTheDevice)
{
    const uint32_t kWin = 0xFEF00000;
    mmio_register_c(kWin, 0x10000, device_read, device_write, nullptr, "tracepoint-test");
    // void w(uint32_t v): mov eax, [esp+4]; mov [kWin+0x10], eax (six bytes); ret
    const uint32_t w = place(0x300400, {0x8B, 0x44, 0x24, 0x04, 0x89, 0x05, 0x10, 0x00, 0xF0, 0xFE, 0xC3});
    LogFile log;
    debug_add_tracepoints(hex8(w + 4).c_str());
    for (uint32_t v = 1; v <= 5; v++) ((void(__cdecl*)(uint32_t))(uintptr_t)w)(v);
    std::vector<std::pair<uint32_t, uint32_t>> want = {{0x10, 1}, {0x10, 2}, {0x10, 3}, {0x10, 4}, {0x10, 5}};
    EXPECT_EQ(g_device_writes, want);
    EXPECT_EQ(log.count((" TP " + hex8(w + 4) + " hit#5 eax=00000005 ").c_str()), 1);
    EXPECT_EQ(*(uint8_t*)(uintptr_t)(w + 4), 0xCC) << "armed again, not rewritten";
    EXPECT_EQ(memcmp((void*)(uintptr_t)(w + 5), "\x05\x10\x00\xF0\xFE", 5), 0);
}

// The trap makes a privileged instruction of title code a no-op in place; a
// trace point there keeps the instruction, which is skipped at every run.
TEST_F(Tracepoints, OnAPrivilegedInstructionTheSiteKeepsItsBytes)
{
    mmio_init();
    // uint32_t f(uint32_t v): mov eax, [esp+4]; wbinvd; shl eax, 1; ret
    const uint32_t f = place(0x300600, {0x8B, 0x44, 0x24, 0x04, 0x0F, 0x09, 0xD1, 0xE0, 0xC3});
    debug_add_tracepoints(hex8(f + 4).c_str());
    for (uint32_t v = 1; v <= 5; v++) {
        EXPECT_EQ(((uint32_t(__cdecl*)(uint32_t))(uintptr_t)f)(v), 2 * v);
        // A no-op written there would come back as 0F 90, which takes the next
        // instruction's bytes as its own.
        ASSERT_EQ(memcmp((void*)(uintptr_t)(f + 4), "\xCC\x09\xD1\xE0", 4), 0) << "after run " << v;
    }
}

// ---- Dumps and the profiler against threads that log and allocate (a
// process of its own): a thread suspended while it holds the log's, a
// stream's or the heap's lock must not stop the dump.

// A stuck dump leaves threads suspended with the heap's lock: this watchdog
// takes no lock at all.
std::atomic<bool> g_stress_finished{false};
DWORD WINAPI stress_watchdog(void*)
{
    for (int i = 0; i < 900 && !g_stress_finished; i++) Sleep(100);
    if (g_stress_finished) return 0;
    static const char msg[] = "diag stress: the dumps or the profile did not finish in 90 s\n";
    DWORD n;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), msg, sizeof msg - 1, &n, nullptr);
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}

TEST(DiagStress, DumpsAndAProfileBesideThreadsThatLogAndAllocate)
{
    if (!getenv("WM_DIAG_STRESS")) GTEST_SKIP() << "runs as diag_stress";
    InTempDir in_temp;
    LogFile log;
    std::atomic<bool> stop{false};
    std::atomic<long> progress[4] = {};
    std::vector<std::thread> workers;
    for (int k = 0; k < 4; k++)
        workers.emplace_back([&, k] {
            for (long i = 0; !stop; i++) {
                void* p = malloc(16 + (size_t)(i * 37 % 4000));
                std::string s(40 + i % 200, 'x');
                if (i % 1024 == 0) logf("stress %d %ld %u", k, i, (unsigned)s.size());
                free(p);
                progress[k]++;
            }
        });
    CloseHandle(CreateThread(nullptr, 0, stress_watchdog, nullptr, 0, nullptr));
    std::atomic<bool> dumped{false};
    debug_start_profiler(0, 3);
    std::thread dumper([&] {
        for (int i = 0; i < 200; i++) debug_dump_threads("stress");
        dumped = true;
    });
    while (!dumped || log.count("profiler: wrote profile.txt$") == 0) Sleep(50);
    g_stress_finished = true;
    EXPECT_EQ(log.count("==== thread dump \\(stress\\)"), 200);
    long before[4];
    for (int k = 0; k < 4; k++) before[k] = progress[k];
    Sleep(100);
    for (int k = 0; k < 4; k++) EXPECT_GT(progress[k], before[k]) << "worker " << k;
    stop = true;
    dumper.join();
    for (auto& t : workers) t.join();
}

}  // namespace
