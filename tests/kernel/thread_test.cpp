// Thread blocks, IRQL and the dispatch lock, thread creation.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>

#include "ktest.h"

namespace {

// The title's own close, so the kernel's table of issued handles stays true.
uint32_t nt_close(uint32_t h)
{
    // The routine is looked up by ordinal in the export table. __stdcall has to match the export,
    // because the callee takes the argument off the stack.
    typedef uint32_t(__stdcall * CloseFn)(uint32_t);
    return ((CloseFn)find_export(187)->addr)(h);
}

// The block read as raw bytes at the console's offsets, the way title code
// reaches it (the field offsets themselves are static_asserts beside the type).
TEST(ThreadBlock, LayoutAtTheConsoleOffsets)
{
    // A TLS size of 0 means no TLS area, so the words at 0x04 and 0x328 have to be zero rather
    // than point at an empty one.
    XThreadBlock* b = xthread_create_block(0);
    uint32_t self = (uint32_t)(uintptr_t)b;
    const uint8_t* raw = (const uint8_t*)b;
    // memcpy reads each word from its raw offset without going through the type's fields.
    auto word = [&](size_t off) { uint32_t v; memcpy(&v, raw + off, 4); return v; };
    // The block holds its own address at 0x1C and the address of its 0x28 area at 0x20. The word
    // at 0x28 then leads to the thread object at 0x300.
    EXPECT_EQ(word(0x1C), self);
    EXPECT_EQ(word(0x20), self + 0x28);
    EXPECT_EQ(word(0x28), self + 0x300);
    EXPECT_EQ(raw[0x24], 0);
    EXPECT_EQ(word(0x58), 0u);
    EXPECT_EQ(raw[0x300], 6);     // thread object
    EXPECT_EQ(raw[0x302], 0x80);  // its size in words
    EXPECT_EQ(word(0x04), 0u);
    EXPECT_EQ(word(0x328), 0u);

    // With 24 bytes of TLS, 0x328 holds the start of the data and 0x04 its end, so data at D gives
    // D + 24.
    XThreadBlock* t = xthread_create_block(24);
    uint32_t data, end;
    memcpy(&data, (const uint8_t*)t + 0x328, 4);
    memcpy(&end, (const uint8_t*)t + 0x04, 4);
    ASSERT_NE(data, 0u);
    EXPECT_EQ(end, data + 24);
    EXPECT_EQ((uint32_t)(uintptr_t)t->tls_alloc, data);
    const uint8_t* tls = (const uint8_t*)t->tls_alloc;
    // The loop goes 16 bytes past the 24 asked for, so the allocation has to hold at least 40
    // zeroed bytes.
    for (int i = 0; i < 24 + 16; i++) EXPECT_EQ(tls[i], 0) << i;
}

// What the new thread hands back. It lives on the test's stack, so the test has to wait for the
// thread before it reads the fields or returns.
struct FirstUse {
    XThreadBlock* block;
    uint32_t tid_field;
    uint16_t pair;
};

// The raise comes before xthread_current(), so it is the IRQL operation, not the lookup, that
// meets a thread without a block.
DWORD WINAPI first_use(void* p)
{
    FirstUse* o = (FirstUse*)p;
    o->pair = ke_raise_irql(DISPATCH_LEVEL);
    ke_lower_irql(PASSIVE_LEVEL);
    o->block = xthread_current();
    memcpy(&o->tid_field, (uint8_t*)o->block + kThreadIdOffset, 4);
    return 0;
}

TEST(ThreadBlock, AThreadGetsABlockOnItsFirstIrqlOperation)
{
    FirstUse out{};
    HANDLE t = CreateThread(nullptr, 0, first_use, &out, 0, nullptr);
    DWORD tid = GetThreadId(t);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    ASSERT_NE(out.block, nullptr);
    // The raise packs the new level into the high byte and the old one into the low byte: 2 << 8 |
    // 0 is 0x200.
    EXPECT_EQ(out.pair, DISPATCH_LEVEL << 8 | PASSIVE_LEVEL);
    // These reads come after the thread has ended and its handle is closed, so they depend on the
    // block outliving its thread.
    EXPECT_EQ(out.block->host_tid, tid);
    EXPECT_EQ(out.tid_field, tid);
    EXPECT_EQ(out.block->Irql, PASSIVE_LEVEL);
    std::vector<std::pair<void*, uint32_t>> list;
    xthread_list(&list);
    bool listed = false;
    for (auto& e : list) listed |= e.second == tid && e.first != nullptr;
    EXPECT_TRUE(listed);
}

// The dispatch lock goes with level 2 and up, the interrupt lock with level 3 and up, whichever
// way the level was reached. A raise within the same range must not take a lock again, because one
// lower has to free it: 2, 2, 0 ends with the dispatch lock free. Every case ends at level 0, so
// the next one starts with nothing held.
TEST(Irql, LocksFollowTheLevel)
{
    enum Op { RAISE, LOWER };
    struct Step {
        Op op;
        uint8_t level;
        uint8_t old;  // the level before, as the raise reports it
        // Whether each lock is held once the step is done.
        bool dispatch, interrupt;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"raise 0-2, 2-2, lower to 0 releases once",
         {{RAISE, 2, 0, true, false}, {RAISE, 2, 2, true, false}, {LOWER, 0, 2, false, false}}},
        {"raise to 3 takes both, lower to 2 keeps the dispatch lock",
         {{RAISE, 3, 0, true, true}, {LOWER, 2, 3, true, false}, {LOWER, 0, 2, false, false}}},
        {"lower 3 to 0 releases both", {{RAISE, 3, 0, true, true}, {LOWER, 0, 3, false, false}}},
        {"APC level takes nothing",
         {{RAISE, 1, 0, false, false}, {RAISE, 2, 1, true, false}, {LOWER, 1, 2, false, false},
          {LOWER, 0, 1, false, false}}},
        {"a device level above another", {{RAISE, 5, 0, true, true}, {RAISE, 26, 5, true, true}, {LOWER, 0, 26, false, false}}},
        {"misuse: raise to a lower level, lower to a higher one",
         {{RAISE, 2, 0, true, false}, {RAISE, 1, 2, false, false}, {LOWER, 3, 1, true, true},
          {LOWER, 0, 3, false, false}}},
    };
    XThreadBlock* b = xthread_current();
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(b->Irql, 0);
        for (auto& s : c.steps) {
            // Raising from 5 to 26 has to return 26 << 8 | 5, which is 0x1A05. The old level
            // listed for a LOWER step is not checked, as nothing is read back from that call.
            if (s.op == RAISE)
                EXPECT_EQ(ke_raise_irql(s.level), s.level << 8 | s.old);
            else
                ke_lower_irql(s.level);
            EXPECT_EQ(b->Irql, s.level);
            EXPECT_EQ(!free_for_others(&g_dispatch_lock), s.dispatch) << "level " << (int)s.level;
            EXPECT_EQ(!free_for_others(&g_int_lock), s.interrupt) << "level " << (int)s.level;
            // The recorded owner has to follow the lock: this thread's id while it is held and 0
            // once it is free.
            EXPECT_EQ(g_dispatch_owner_tid, s.dispatch ? GetCurrentThreadId() : 0);
        }
    }
}

TEST(Irql, ExportsUseTheirCallFormsAndTheBlocksIrqlByte)
{
    XThreadBlock* b = xthread_current();
    // The level is read at its raw offset, which ties the exports to the byte that title code
    // sees.
    const uint8_t* irql = (const uint8_t*)b + 0x24;
    // Unlike ke_raise_irql, the export returns just the old level, so raising from 0 to 2 gives 0
    // and not 0x200.
    ProbeResult r = call_probe(find_export(160)->addr, FORM_FAST, {2});  // KfRaiseIrql
    EXPECT_EQ((uint32_t)r.ret, 0u);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(*irql, 2);
    EXPECT_NE(g_dispatch_owner_handle, nullptr);
    // The thread is already at level 2, so this reports 2 and must not add a second hold: the
    // single lower below has to free the lock.
    r = call_probe(find_export(129)->addr, FORM_STD, {});  // KeRaiseIrqlToDpcLevel
    EXPECT_EQ((uint32_t)r.ret, 2u);
    EXPECT_EQ(r.left, 0);
    r = call_probe(find_export(161)->addr, FORM_FAST, {0});  // KfLowerIrql
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(*irql, 0);
    EXPECT_TRUE(free_for_others(&g_dispatch_lock));
}

// Routines and the context travel as 32-bit words, hence the casts through uintptr_t at the calls.
// All ten arguments have to be declared, since a __stdcall callee pops a fixed amount.
typedef uint32_t(__stdcall* PsCreateFn)(uint32_t* handle, uint32_t ext, uint32_t stack, uint32_t tls,
                                        uint32_t* tid, uint32_t start, uint32_t ctx, uint32_t suspended,
                                        uint32_t debugger, uint32_t system);

// Filled in by the new thread and read by the test once its wait has ended. Its own address is the
// thread's context, which is how the routines find it. Each case zeroes a fresh one, because a
// start of 0 then shows that no system routine ran.
struct Seen {
    uint32_t ctx;
    uint32_t start;  // what the system routine was handed
    uint32_t reserve;
    uint32_t tid;
    XThreadBlock* block;
    int raise_to;  // the start routine returns at this level
};

// The host TEB's stack base less its reservation's start (DeallocationStack).
uint32_t stack_reserve()
{
    // The stack grows down, so the base is its high end: a base of 0x500000 over a reservation
    // starting at 0x400000 gives 0x100000.
    uint32_t base, deallocation;
    __asm__ volatile("movl %%fs:0x04, %0\n\tmovl %%fs:0xE0C, %1" : "=r"(base), "=r"(deallocation));
    return base - deallocation;
}

// Runs on the created thread, either directly or through system_routine. The raise is the last
// step and is not undone here, so the thread returns at that level and its caller has to bring it
// down.
void __stdcall start_routine(uint32_t ctx)
{
    Seen* s = (Seen*)(uintptr_t)ctx;
    s->ctx = ctx;
    s->reserve = stack_reserve();
    s->tid = GetCurrentThreadId();
    s->block = xthread_current();
    if (s->raise_to) ke_raise_irql((uint8_t)s->raise_to);
}

// Records the start address it was handed and then calls it with the same context. The remaining
// fields of Seen are filled in by that call.
void __stdcall system_routine(uint32_t start, uint32_t ctx)
{
    ((Seen*)(uintptr_t)ctx)->start = start;
    ((void(__stdcall*)(uint32_t))(uintptr_t)start)(ctx);
}

// Ends its thread from inside the routine with exit code 0x1234 while still at level 2, so
// releasing the dispatch lock is left to the export. It leaves Seen untouched.
void __stdcall terminating_routine(uint32_t ctx)
{
    ke_raise_irql(DISPATCH_LEVEL);
    ((void(__stdcall*)(uint32_t))find_export(258)->addr)(0x1234);  // PsTerminateSystemThread
}

TEST(PsCreateSystemThreadEx, StartsTheRoutineWithItsContextStackAndBlock)
{
    PsCreateFn create = (PsCreateFn)find_export(255)->addr;
    struct Case {
        const char* what;
        uint32_t stack, tls;
        bool system;
        // Small requests are brought up to 1 MiB: 0x4000 and 0 both give 0x100000, while 0x200000
        // is used as asked.
        uint32_t want_reserve;
    } cases[] = {
        {"small stack request", 0x4000, 0, false, 0x100000},
        {"large stack request", 0x200000, 0, false, 0x200000},
        {"with TLS data and a system routine", 0, 32, true, 0x100000},
    };
    LogCapture log;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen{};
        uint32_t handle = 0, tid = 0;
        uint32_t st = create(&handle, 0, c.stack, c.tls, &tid, (uint32_t)(uintptr_t)start_routine,
                             (uint32_t)(uintptr_t)&seen, 0, 0, c.system ? (uint32_t)(uintptr_t)system_routine : 0);
        ASSERT_EQ(st, 0u);
        ASSERT_NE(handle, 0u);
        // The thread's writes to seen are complete once this wait succeeds. The limit of 10 s
        // turns a thread that hangs into a failure.
        EXPECT_EQ(WaitForSingleObject((HANDLE)(uintptr_t)handle, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(seen.ctx, (uint32_t)(uintptr_t)&seen);
        EXPECT_EQ(seen.tid, tid);
        EXPECT_EQ(seen.reserve, c.want_reserve);
        EXPECT_EQ(seen.start, c.system ? (uint32_t)(uintptr_t)start_routine : 0u);
        ASSERT_NE(seen.block, nullptr);
        uint32_t id_field;
        memcpy(&id_field, (uint8_t*)seen.block + kThreadIdOffset, 4);
        EXPECT_EQ(id_field, tid);
        // With 32 bytes of TLS, TlsArray has to be TlsData + 32, just past the data. Without TLS
        // both are 0.
        EXPECT_EQ(seen.block->TlsData != 0, c.tls != 0);
        EXPECT_EQ(seen.block->TlsArray, c.tls ? seen.block->TlsData + c.tls : 0u);
        // The title's handle is not the runtime's.
        EXPECT_NE(seen.block->host_handle, (void*)(uintptr_t)handle);
        nt_close(handle);
        char want[160];
        // The cases share one log, but each has its own pair of tls and stack values, so the
        // expected text matches no other case's line.
        snprintf(want, sizeof want, "PsCreateSystemThreadEx: tid=%u start=%08x ctx=%08x sys=%08x tls=%u stack=%x",
                 tid, (uint32_t)(uintptr_t)start_routine, (uint32_t)(uintptr_t)&seen,
                 c.system ? (uint32_t)(uintptr_t)system_routine : 0u, c.tls, c.stack);
        EXPECT_EQ(log.lines_with(want).size(), 1u) << want;
    }
}

TEST(PsCreateSystemThreadEx, ClosingTheTitlesHandleKeepsTheThreadObjectWaitable)
{
    PsCreateFn create = (PsCreateFn)find_export(255)->addr;
    Seen seen{};
    uint32_t handle = 0;
    // The 1 creates the thread suspended, so it cannot finish before the checks below. The null
    // tid pointer has to be accepted as well.
    ASSERT_EQ(create(&handle, 0, 0, 0, nullptr, (uint32_t)(uintptr_t)start_routine, (uint32_t)(uintptr_t)&seen, 1,
                     0, 0),
              0u);
    ASSERT_EQ(nt_close(handle), 0u);  // the title closes its handle at once
    HANDLE waitable = nullptr, thread = nullptr;
    // The table is shared kernel state, so it is walked under its lock and the two handles are
    // copied out before the lock is released.
    EnterCriticalSection(&g_obj_lock);
    for (auto& e : g_obj_events) {
        // The table's key is the address of the thread object inside the block, so taking off the
        // object's offset gives the block.
        XThreadBlock* b = (XThreadBlock*)(uintptr_t)(e.first - kThreadObjectOffset);
        // The comma keeps both assignments under the if, so the two handles come from the same
        // entry.
        if (b->start_context == (uint32_t)(uintptr_t)&seen) waitable = e.second, thread = b->host_handle;
    }
    LeaveCriticalSection(&g_obj_lock);
    ASSERT_NE(waitable, nullptr);
    EXPECT_EQ(waitable, thread);
    EXPECT_EQ(WaitForSingleObject(waitable, 0), (DWORD)WAIT_TIMEOUT);  // created suspended
    // The title's handle is already closed, so the thread is resumed through the host handle kept
    // in its block.
    ResumeThread(thread);
    EXPECT_EQ(WaitForSingleObject(waitable, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(seen.ctx, (uint32_t)(uintptr_t)&seen);
}

TEST(PsCreateSystemThreadEx, AThreadEndingAtDispatchLevelReleasesTheLock)
{
    PsCreateFn create = (PsCreateFn)find_export(255)->addr;
    LogCapture log;
    struct Case {
        const char* what;
        uint32_t routine;
        int raise_to;
        // The log line expected when the start routine returns above PASSIVE_LEVEL, or null for
        // the routine that terminates itself. Null also selects the expected exit code, 0x1234
        // instead of 0.
        const char* line;
    } cases[] = {
        {"start routine returns at DISPATCH_LEVEL", (uint32_t)(uintptr_t)start_routine, 2,
         "returned at IRQL 2, lowered to PASSIVE_LEVEL"},
        {"start routine returns at a device level", (uint32_t)(uintptr_t)start_routine, 5,
         "returned at IRQL 5, lowered to PASSIVE_LEVEL"},
        {"PsTerminateSystemThread at DISPATCH_LEVEL", (uint32_t)(uintptr_t)terminating_routine, 0, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Seen seen{};
        seen.raise_to = c.raise_to;
        uint32_t handle = 0;
        ASSERT_EQ(create(&handle, 0, 0, 0, nullptr, c.routine, (uint32_t)(uintptr_t)&seen, 0, 0, 0), 0u);
        EXPECT_EQ(WaitForSingleObject((HANDLE)(uintptr_t)handle, 10000), WAIT_OBJECT_0);
        DWORD code = 0;
        // The exit code has to be read before nt_close, which ends the use of this handle.
        GetExitCodeThread((HANDLE)(uintptr_t)handle, &code);
        EXPECT_EQ(code, c.line ? 0u : 0x1234u);
        nt_close(handle);
        // If the thread had died holding a lock, a later raise on another thread would wait for an
        // owner that is gone. Both locks are checked, because the level 5 case takes both.
        EXPECT_TRUE(free_for_others(&g_dispatch_lock));
        EXPECT_TRUE(free_for_others(&g_int_lock));
        EXPECT_EQ(g_dispatch_owner_tid, 0u);
        if (c.line) {
            EXPECT_EQ(log.lines_with(c.line).size(), 1u);
        }
    }
}

TEST(NtWaitForSingleObject, TimeoutsAndResults)
{
    struct Case {
        const char* what;
        bool has_timeout;
        // Counted in units of 100 ns, 10000 to the millisecond; negative values are relative and
        // positive ones absolute. -10001 is 1.0001 ms and rounds up to 2, so that the wait does
        // not end early.
        int64_t timeout;
        // INT64_MIN has no positive counterpart in int64_t, so the conversion must give INFINITE
        // without relying on a plain negation.
        uint32_t want_ms;
    } cases[] = {
        {"no timeout waits without limit", false, 0, INFINITE},
        {"zero polls", true, 0, 0},
        {"relative -1 is 1 ms", true, -1, 1},
        {"relative rounds up", true, -10001, 2},
        {"relative beyond 2^31 ms is without limit", true, -(int64_t)0x80000000 * 10000, INFINITE},
        {"the most negative value", true, INT64_MIN, INFINITE},
        {"absolute in the past polls", true, 1, 0},
    };
    // A null pointer means no limit, which is different from a pointer to 0, a poll.
    for (auto& c : cases) EXPECT_EQ(timeout_to_ms(c.has_timeout ? &c.timeout : nullptr), c.want_ms) << c.what;
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // The two halves of the FILETIME form one count of 100 ns units, and 5000 * 10000 of them put
    // the due time 5 s ahead.
    int64_t due = (int64_t)((uint64_t)ft.dwHighDateTime << 32 | ft.dwLowDateTime) + 5000 * 10000LL;
    uint32_t ms = timeout_to_ms(&due);
    // Some time passes between reading the clock and converting, so up to 100 ms less than 5000 is
    // accepted, but nothing more.
    EXPECT_GT(ms, 4900u);
    EXPECT_LE(ms, 5000u);

    typedef uint32_t(__stdcall * WaitFn)(uint32_t, uint32_t, const int64_t*);
    void* wait = find_export(233)->addr;
    typedef uint32_t(__stdcall * CreateEventFn)(HANDLE*, const void*, uint32_t, uint32_t);
    HANDLE ev = nullptr;
    ASSERT_EQ(((CreateEventFn)find_export(189)->addr)(&ev, nullptr, 0, 0), 0u);
    int64_t poll = 0;
    // The event is not signalled yet, so the zero timeout has to give 0x102, STATUS_TIMEOUT.
    ProbeResult r = call_probe(wait, FORM_STD, {(uint32_t)(uintptr_t)ev, 0, (uint32_t)(uintptr_t)&poll});
    EXPECT_EQ((uint32_t)r.ret, 0x102u);
    EXPECT_EQ(r.left, 0);
    // Set before the next wait, which has a null timeout and would otherwise block without end.
    SetEvent(ev);
    EXPECT_EQ(((WaitFn)wait)((uint32_t)(uintptr_t)ev, 0, nullptr), 0u);
    nt_close((uint32_t)(uintptr_t)ev);
    // The capture starts here so that the count covers the failing wait alone. That wait has to
    // return 0xC0000008, STATUS_INVALID_HANDLE, and log one line.
    LogCapture log;
    EXPECT_EQ(((WaitFn)wait)(0xDEAD0000u, 0, &poll), 0xC0000008u);
    EXPECT_EQ(log.lines_with("NtWaitForSingleObject(").size(), 1u);
}

}  // namespace
