#include <windows.h>
#include <mmsystem.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "kernel/kernel.h"
#include "log.h"
#include "nv2a/compat/nv2a_compat.h"
#include "xbe.h"

static_assert(offsetof(XThreadBlock, TlsArray) == 0x004);
static_assert(offsetof(XThreadBlock, SelfPcr) == 0x01C);
static_assert(offsetof(XThreadBlock, Prcb) == 0x020);
static_assert(offsetof(XThreadBlock, Irql) == 0x024);
static_assert(offsetof(XThreadBlock, CurrentThread) == 0x028);
static_assert(offsetof(XThreadBlock, Header) == 0x300);
static_assert(offsetof(XThreadBlock, TlsData) == 0x328);
static_assert(offsetof(XThreadBlock, host_tid) == 0x500);

uint32_t g_xthread_tls_slot = TLS_OUT_OF_INDEXES;
int64_t g_qpf = 1;
int64_t g_boot_qpc = 0;
bool g_hold_log = false;
bool g_irql_log = false;

CRITICAL_SECTION g_thread_list_lock;
CRITICAL_SECTION g_dispatch_lock;
CRITICAL_SECTION g_int_lock;
CRITICAL_SECTION g_obj_lock;
CRITICAL_SECTION g_dpc_qlock;
CRITICAL_SECTION g_timer_lock;
volatile DWORD g_dispatch_owner_tid = 0;
HANDLE volatile g_dispatch_owner_handle = nullptr;
HANDLE g_dpc_event = nullptr;
HANDLE g_timer_wake = nullptr;
std::unordered_map<uint32_t, HANDLE> g_obj_events;
std::unordered_map<HANDLE, uint32_t> g_handle_objs;

static std::vector<XThreadBlock*> g_thread_list;

// A leaf lock that needs no start-up: the file services issue and retire
// handles too, also in a process that never ran ke_init.
static SRWLOCK g_handle_lock = SRWLOCK_INIT;
static std::unordered_set<uint32_t> g_handles;

void ke_handle_issue(uint32_t h)
{
    AcquireSRWLockExclusive(&g_handle_lock);
    g_handles.insert(h);
    ReleaseSRWLockExclusive(&g_handle_lock);
}

bool ke_handle_issued(uint32_t h)
{
    AcquireSRWLockShared(&g_handle_lock);
    bool known = g_handles.count(h) != 0;
    ReleaseSRWLockShared(&g_handle_lock);
    return known;
}

bool ke_handle_retire(uint32_t h)
{
    AcquireSRWLockExclusive(&g_handle_lock);
    bool known = g_handles.erase(h) != 0;
    ReleaseSRWLockExclusive(&g_handle_lock);
    return known;
}

static int64_t qpc_now()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

static DWORD WINAPI dpc_thread(void*);
static DWORD WINAPI timer_thread(void*);

void ke_init()
{
    static bool done = false;
    if (done) return;
    done = true;
    // First, so that it lands among the slots the fs-segment stubs can reach.
    g_xthread_tls_slot = TlsAlloc();
    if (g_xthread_tls_slot == TLS_OUT_OF_INDEXES) fatal("no TLS slot for the thread blocks");
    InitializeCriticalSection(&g_thread_list_lock);
    InitializeCriticalSection(&g_dispatch_lock);
    InitializeCriticalSection(&g_int_lock);
    InitializeCriticalSection(&g_obj_lock);
    InitializeCriticalSection(&g_dpc_qlock);
    InitializeCriticalSection(&g_timer_lock);
    g_qpf = os_counter_frequency();
    g_boot_qpc = qpc_now();
    timeBeginPeriod(1);
    g_dpc_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_timer_wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!g_dpc_event || !g_timer_wake) fatal("ke_init: cannot create events: %lu", GetLastError());
    const char* irql_log = getenv("XB_IRQL_LOG");
    g_hold_log = g_irql_log = irql_log && *irql_log;
    for (LPTHREAD_START_ROUTINE fn : {dpc_thread, timer_thread}) {
        HANDLE t = CreateThread(nullptr, 0, fn, nullptr, 0, nullptr);
        if (!t) fatal("ke_init: cannot start the kernel threads: %lu", GetLastError());
        CloseHandle(t);
    }
}

XThreadBlock* xthread_create_block(uint32_t tls_size)
{
    XThreadBlock* b = (XThreadBlock*)calloc(1, sizeof(XThreadBlock));
    if (!b) fatal("out of memory for a thread block");
    uint32_t self = (uint32_t)(uintptr_t)b;
    b->SelfPcr = self;
    b->Prcb = self + 0x28;
    b->CurrentThread = self + kThreadObjectOffset;
    b->Header.Type = kThreadObjectType;
    b->Header.Size = 0x80;
    if (tls_size > 0) {
        uint8_t* tls = (uint8_t*)calloc(1, (size_t)tls_size + 16);
        if (!tls) fatal("out of memory for %u bytes of thread-local data", tls_size);
        b->tls_alloc = tls;
        b->TlsData = (uint32_t)(uintptr_t)tls;
        b->TlsArray = (uint32_t)(uintptr_t)tls + tls_size;
    }
    return b;
}

int xthread_attach(XThreadBlock* b)
{
    b->host_tid = GetCurrentThreadId();
    memcpy((uint8_t*)b + kThreadIdOffset, &b->host_tid, 4);
    if (!b->host_handle) {
        HANDLE h = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, 0, FALSE,
                            DUPLICATE_SAME_ACCESS))
            b->host_handle = h;
    }
    EnterCriticalSection(&g_thread_list_lock);
    g_thread_list.push_back(b);
    LeaveCriticalSection(&g_thread_list_lock);
    return TlsSetValue(g_xthread_tls_slot, b) ? 1 : 0;
}

XThreadBlock* xthread_current()
{
    XThreadBlock* b = (XThreadBlock*)TlsGetValue(g_xthread_tls_slot);
    if (!b) {
        b = xthread_create_block(0);
        xthread_attach(b);
    }
    return b;
}

void xthread_list(std::vector<std::pair<void*, uint32_t>>* out)
{
    EnterCriticalSection(&g_thread_list_lock);
    for (XThreadBlock* b : g_thread_list) out->push_back({b->host_handle, b->host_tid});
    LeaveCriticalSection(&g_thread_list_lock);
}

void* xthread_self_handle()
{
    XThreadBlock* b = xthread_current();
    if (!b->self_handle) {
        HANDLE h = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h,
                            THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0))
            b->self_handle = h;
    }
    return b->self_handle;
}

// Holders of the dispatch lock blocked on the interrupt lock. An interrupt
// delivery that holds the interrupt lock without the dispatch lock lets them
// have it between its tries: a critical section released and entered again at
// once by one thread is seldom taken by a thread that was already waiting.
static volatile LONG g_int_lock_waiters = 0;

static void enter_int_lock_holding_dispatch()
{
    if (TryEnterCriticalSection(&g_int_lock)) return;
    InterlockedIncrement(&g_int_lock_waiters);
    EnterCriticalSection(&g_int_lock);
    InterlockedDecrement(&g_int_lock_waiters);
}

// Only the one holder of the dispatch lock can be waiting, and it never waits
// for the caller, so deferring to it is bounded by its short stay.
static void enter_int_lock_deferring()
{
    for (;;) {
        EnterCriticalSection(&g_int_lock);
        if (!g_int_lock_waiters) return;
        LeaveCriticalSection(&g_int_lock);
        while (g_int_lock_waiters) SwitchToThread();
    }
}

// Takes the locks a move from level `from` up to level `to` needs.
static void irql_take(XThreadBlock* b, uint8_t from, uint8_t to, uint32_t site)
{
    if (to >= DISPATCH_LEVEL && from <= APC_LEVEL) {
        EnterCriticalSection(&g_dispatch_lock);
        g_dispatch_owner_handle = xthread_self_handle();
        g_dispatch_owner_tid = b->host_tid;
        b->hold_site = site;
        b->hold_start = qpc_now();
    }
    if (to > DISPATCH_LEVEL && from <= DISPATCH_LEVEL) enter_int_lock_holding_dispatch();
}

// Releases the locks a move from level `from` down to level `to` gives up.
static void irql_release(XThreadBlock* b, uint8_t from, uint8_t to, uint32_t site)
{
    if (to <= DISPATCH_LEVEL && from > DISPATCH_LEVEL) LeaveCriticalSection(&g_int_lock);
    if (to <= APC_LEVEL && from >= DISPATCH_LEVEL) {
        if (g_hold_log) {
            double ms = (double)(qpc_now() - b->hold_start) * 1000.0 / (double)g_qpf;
            static std::atomic<int> logged;
            if (ms > 2.0 && log_take_slot(logged, 299))
                logf("irql: DISPATCH held %.1f ms, raised from host %08x, lowered from host %08x", ms, b->hold_site,
                     site);
        }
        g_dispatch_owner_tid = 0;
        LeaveCriticalSection(&g_dispatch_lock);
    }
}

// A raise to a lower level or a lower to a higher one is a caller error on the
// console; the lock state still follows the new level, so the locks held always
// match the level.
static void irql_misuse(const char* op, uint8_t from, uint8_t to)
{
    static std::atomic<int> logged;
    if (log_take_slot(logged, 20))
        logf("irql: %s from %u to %u on thread %lu (caller error)", op, from, to, GetCurrentThreadId());
}

static uint16_t irql_raise(XThreadBlock* b, uint8_t level, uint32_t site)
{
    uint8_t old = b->Irql;
    if (level < old) {
        irql_misuse("raise", old, level);
        b->Irql = level;
        irql_release(b, old, level, site);
    } else {
        irql_take(b, old, level, site);
        b->Irql = level;
    }
    return (uint16_t)(level << 8 | old);
}

static void irql_lower(XThreadBlock* b, uint8_t level, uint32_t site)
{
    uint8_t old = b->Irql;
    if (level > old) {
        irql_misuse("lower", old, level);
        irql_take(b, old, level, site);
        b->Irql = level;
    } else {
        b->Irql = level;
        irql_release(b, old, level, site);
    }
}

__attribute__((noinline)) uint16_t ke_raise_irql(uint8_t level)
{
    return irql_raise(xthread_current(), level, (uint32_t)(uintptr_t)__builtin_return_address(0));
}

__attribute__((noinline)) void ke_lower_irql(uint8_t level)
{
    irql_lower(xthread_current(), level, (uint32_t)(uintptr_t)__builtin_return_address(0));
}

static uint32_t raise_export(uint8_t level, uint32_t title_site)
{
    uint8_t old = (uint8_t)ke_raise_irql(level);
    if (old < DISPATCH_LEVEL && g_irql_log) {
        XThreadBlock* b = xthread_current();
        b->raise_site = title_site;
        b->raise_time = qpc_now();
    }
    return old;
}

extern "C" __attribute__((noinline)) uint32_t __fastcall xk_KfRaiseIrql(uint32_t NewIrql)
{
    return raise_export((uint8_t)NewIrql, (uint32_t)(uintptr_t)__builtin_return_address(0));
}

extern "C" __attribute__((noinline)) uint32_t __stdcall xk_KeRaiseIrqlToDpcLevel()
{
    return raise_export(DISPATCH_LEVEL, (uint32_t)(uintptr_t)__builtin_return_address(0));
}

extern "C" __attribute__((noinline)) void __fastcall xk_KfLowerIrql(uint32_t NewIrql)
{
    uint8_t level = (uint8_t)NewIrql;
    if (level <= APC_LEVEL && g_irql_log) {
        XThreadBlock* b = xthread_current();
        double ms = (double)(qpc_now() - b->raise_time) * 1000.0 / (double)g_qpf;
        static std::atomic<int> logged;
        if (b->Irql >= DISPATCH_LEVEL && ms > 2.0 && log_take_slot(logged, 299))
            logf("irql: DISPATCH held %.1f ms raised at %08x lowered at %08x", ms, b->raise_site,
                 (uint32_t)(uintptr_t)__builtin_return_address(0));
    }
    ke_lower_irql(level);
}

typedef void(__stdcall* StartRoutine)(uint32_t context);
typedef void(__stdcall* SystemRoutine)(uint32_t start_routine, uint32_t context);

static DWORD WINAPI xthread_main(void* param)
{
    XThreadBlock* b = (XThreadBlock*)param;
    xthread_attach(b);
    LOG_K("thread start routine=%08x ctx=%08x sys=%08x tls=%08x block=%p", b->start_routine, b->start_context,
          b->system_routine, b->TlsData, (void*)b);
    if (b->system_routine)
        ((SystemRoutine)(uintptr_t)b->system_routine)(b->start_routine, b->start_context);
    else
        ((StartRoutine)(uintptr_t)b->start_routine)(b->start_context);
    // Ending with the dispatch lock would leave it owned by a dead thread and
    // stop every other thread at its next raise.
    if (b->Irql >= DISPATCH_LEVEL) {
        logf("thread %u: start routine %08x returned at IRQL %u, lowered to PASSIVE_LEVEL", b->host_tid,
             b->start_routine, b->Irql);
        ke_lower_irql(PASSIVE_LEVEL);
    }
    return 0;
}

static void obj_bind_locked(uint32_t object, HANDLE h);

static void free_block(XThreadBlock* b)
{
    free(b->tls_alloc);
    free(b);
}

extern "C" uint32_t __stdcall xk_PsCreateSystemThreadEx(uint32_t* ThreadHandle, uint32_t ThreadExtensionSize,
                                                        uint32_t KernelStackSize, uint32_t TlsDataSize,
                                                        uint32_t* ThreadId, uint32_t StartRoutine,
                                                        uint32_t StartContext, uint32_t CreateSuspended,
                                                        uint32_t DebuggerThread, uint32_t SystemRoutine)
{
    XThreadBlock* b = xthread_create_block(TlsDataSize);
    b->start_routine = StartRoutine;
    b->start_context = StartContext;
    b->system_routine = SystemRoutine;
    SIZE_T reserve = KernelStackSize > 0x100000 ? KernelStackSize : 0x100000;
    DWORD tid = 0;
    // Started suspended so the block is complete before the thread can run.
    HANDLE h = CreateThread(nullptr, reserve, xthread_main, b, STACK_SIZE_PARAM_IS_A_RESERVATION | CREATE_SUSPENDED,
                            &tid);
    if (!h) {
        free_block(b);
        return kStatusNoMemory;
    }
    // The title gets a handle of its own: closing it must not break waits on
    // the thread object, which use the runtime's handle.
    HANDLE title_h = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &title_h, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        TerminateThread(h, 0);  // it never ran
        CloseHandle(h);
        free_block(b);
        return kStatusNoMemory;
    }
    b->host_handle = h;
    b->host_tid = tid;
    memcpy((uint8_t*)b + kThreadIdOffset, &tid, 4);
    uint32_t thread_obj = b->CurrentThread;
    EnterCriticalSection(&g_obj_lock);
    obj_bind_locked(thread_obj, h);
    g_handle_objs[title_h] = thread_obj;
    LeaveCriticalSection(&g_obj_lock);
    ke_handle_issue((uint32_t)(uintptr_t)title_h);
    if (ThreadHandle) *ThreadHandle = (uint32_t)(uintptr_t)title_h;
    if (ThreadId) *ThreadId = tid;
    logf("PsCreateSystemThreadEx: tid=%lu start=%08x ctx=%08x sys=%08x tls=%u stack=%x", tid, StartRoutine,
         StartContext, SystemRoutine, TlsDataSize, KernelStackSize);
    if (!(CreateSuspended & 0xFF)) ResumeThread(h);
    return 0;
}

extern "C" void __stdcall xk_PsTerminateSystemThread(uint32_t ExitStatus)
{
    LOG_K("PsTerminateSystemThread(%08x)", ExitStatus);
    if (xthread_current()->Irql >= DISPATCH_LEVEL) ke_lower_irql(PASSIVE_LEVEL);
    ExitThread(ExitStatus);
}

// Host system time: 100 ns units since 1601, UTC.
static int64_t system_time_now()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (int64_t)((uint64_t)ft.dwHighDateTime << 32 | ft.dwLowDateTime);
}

// The 100 ns span until a console time: negative is relative, positive an
// absolute system time (0 when past), 0 is now.
static uint64_t units_until(int64_t t)
{
    if (t < 0) return 0 - (uint64_t)t;
    if (t == 0) return 0;
    int64_t now = system_time_now();
    return t > now ? (uint64_t)t - (uint64_t)now : 0;
}

uint32_t timeout_to_ms(const int64_t* timeout)
{
    if (!timeout) return INFINITE;
    uint64_t units = units_until(*timeout);
    uint64_t ms = units / 10000 + (units % 10000 != 0);
    return ms >= 0x80000000u ? INFINITE : (uint32_t)ms;
}

// DPCs and interrupt delivery.

struct X_KDPC {
    int16_t Type;
    uint8_t Inserted;
    uint8_t Padding;
    X_LIST_ENTRY DpcListEntry;
    uint32_t DeferredRoutine;
    uint32_t DeferredContext;
    uint32_t SystemArgument1;
    uint32_t SystemArgument2;
};
static_assert(sizeof(X_KDPC) == 28);

struct X_KINTERRUPT {
    uint32_t ServiceRoutine;
    uint32_t ServiceContext;
    uint32_t BusInterruptLevel;
    uint32_t Irql;  // only the low byte counts
    uint8_t Connected;
    uint8_t ShareVector;
    uint8_t Mode;
    uint8_t Pad;
    uint32_t ServiceCount;
    uint32_t DispatchCode[22];
};
static_assert(sizeof(X_KINTERRUPT) == 112);

constexpr int16_t kDpcObjectType = 19;

typedef void(__stdcall* DpcFn)(uint32_t dpc, uint32_t context, uint32_t arg1, uint32_t arg2);
typedef uint32_t(__stdcall* IsrFn)(uint32_t interrupt, uint32_t context);
typedef uint32_t(__stdcall* SyncFn)(uint32_t context);

static std::deque<uint32_t> g_dpc_queue;  // guest X_KDPC addresses, under g_dpc_qlock
// Connected interrupt objects by bus level modulo 32; read without a lock.
static uint32_t volatile g_interrupts[32];

volatile int64_t g_dpc_running_since = 0;
volatile uint32_t g_dpc_routine = 0;
void* g_dpc_thread_handle = nullptr;

static volatile LONG g_isr_count, g_isr_frozen, g_isr_tries, g_isr_gaveup;
static volatile int64_t g_isr_freeze_ticks;
static volatile LONG g_gpu_irq_count;
static volatile int64_t g_gpu_irq_lock_ticks, g_gpu_irq_run_ticks;

static void add64(volatile int64_t* v, int64_t d) { __atomic_fetch_add(v, d, __ATOMIC_RELAXED); }
static void store64(volatile int64_t* v, int64_t x) { __atomic_store_n(v, x, __ATOMIC_RELAXED); }

struct DpcCall {
    uint32_t dpc, routine, context, arg1, arg2;
};

// Takes the front of the queue, clearing its Inserted first so that the routine
// may queue its DPC again.
static bool dpc_pop(DpcCall* c)
{
    EnterCriticalSection(&g_dpc_qlock);
    bool any = !g_dpc_queue.empty();
    if (any) {
        c->dpc = g_dpc_queue.front();
        g_dpc_queue.pop_front();
        X_KDPC* d = (X_KDPC*)(uintptr_t)c->dpc;
        d->Inserted = 0;
        c->routine = d->DeferredRoutine;
        c->context = d->DeferredContext;
        c->arg1 = d->SystemArgument1;
        c->arg2 = d->SystemArgument2;
    }
    LeaveCriticalSection(&g_dpc_qlock);
    return any;
}

static bool dpc_queued()
{
    EnterCriticalSection(&g_dpc_qlock);
    bool any = !g_dpc_queue.empty();
    LeaveCriticalSection(&g_dpc_qlock);
    return any;
}

static void dpc_call(const DpcCall& c)
{
    ((DpcFn)(uintptr_t)c.routine)(c.dpc, c.context, c.arg1, c.arg2);
}

static DWORD WINAPI dpc_thread(void*)
{
    xthread_current();
    logf("dpc thread: tid %lu", GetCurrentThreadId());
    g_dpc_thread_handle = xthread_self_handle();
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    static std::atomic<int> slow_logged;
    for (;;) {
        WaitForSingleObject(g_dpc_event, INFINITE);
        // A DPC leaves the queue only once the dispatch lock is held: one taken
        // earlier would wait here while an interrupt thread that holds the lock
        // drains the queue inline, and would run after the delivery instead.
        while (dpc_queued()) {
            uint8_t old = (uint8_t)ke_raise_irql(DISPATCH_LEVEL);
            DpcCall c;
            if (!dpc_pop(&c)) {
                ke_lower_irql(old);
                break;
            }
            int64_t t_start = qpc_now();
            g_dpc_routine = c.routine;
            store64(&g_dpc_running_since, t_start);
            dpc_call(c);
            store64(&g_dpc_running_since, 0);
            ke_lower_irql(old);
            if (g_hold_log) {
                double ms = (double)(qpc_now() - t_start) * 1000.0 / (double)g_qpf;
                if (ms > 2.0 && log_take_slot(slow_logged, 199))
                    logf("dpc: routine %08x ctx %08x took %.1f ms", c.routine, c.context, ms);
            }
        }
    }
}

extern "C" uint32_t __stdcall xk_HalGetInterruptVector(uint32_t BusInterruptLevel, uint8_t* Irql)
{
    if (Irql) *Irql = (uint8_t)(26 - BusInterruptLevel);
    return BusInterruptLevel + 48;
}

extern "C" void __stdcall xk_KeInitializeInterrupt(X_KINTERRUPT* Interrupt, uint32_t ServiceRoutine,
                                                   uint32_t ServiceContext, uint32_t Vector, uint32_t Irql,
                                                   uint32_t InterruptMode, uint32_t ShareVector)
{
    memset((uint8_t*)Interrupt + 0x10, 0, 0x70 - 0x10);
    Interrupt->ServiceRoutine = ServiceRoutine;
    Interrupt->ServiceContext = ServiceContext;
    Interrupt->BusInterruptLevel = Vector - 48;
    Interrupt->Irql = Irql & 0xFF;
    Interrupt->Mode = (uint8_t)InterruptMode;
    Interrupt->ShareVector = (uint8_t)ShareVector;
}

extern "C" uint32_t __stdcall xk_KeConnectInterrupt(X_KINTERRUPT* Interrupt)
{
    uint32_t level = Interrupt->BusInterruptLevel % 32;
    logf("KeConnectInterrupt: irq %u isr=%08x ctx=%08x", level, Interrupt->ServiceRoutine, Interrupt->ServiceContext);
    if (Interrupt->Connected) return 0;
    Interrupt->Connected = 1;
    InterlockedExchange((volatile LONG*)&g_interrupts[level], (LONG)(uintptr_t)Interrupt);
    return 1;
}

extern "C" uint32_t __stdcall xk_KeDisconnectInterrupt(X_KINTERRUPT* Interrupt)
{
    if (!Interrupt->Connected) return 0;
    Interrupt->Connected = 0;
    uint32_t level = Interrupt->BusInterruptLevel % 32;
    InterlockedCompareExchange((volatile LONG*)&g_interrupts[level], 0, (LONG)(uintptr_t)Interrupt);
    return 1;
}

extern "C" uint32_t __stdcall xk_KeSynchronizeExecution(X_KINTERRUPT* Interrupt, uint32_t SynchronizeRoutine,
                                                        uint32_t SynchronizeContext)
{
    uint8_t old = (uint8_t)ke_raise_irql((uint8_t)Interrupt->Irql);
    uint32_t r = ((SyncFn)(uintptr_t)SynchronizeRoutine)(SynchronizeContext);
    ke_lower_irql(old);
    return r & 0xFF;
}

extern "C" void __stdcall xk_KeInitializeDpc(X_KDPC* Dpc, uint32_t DeferredRoutine, uint32_t DeferredContext)
{
    Dpc->Type = kDpcObjectType;
    Dpc->Inserted = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    logf("KeInitializeDpc: dpc=%08x routine=%08x ctx=%08x", (uint32_t)(uintptr_t)Dpc, DeferredRoutine,
         DeferredContext);
}

extern "C" uint32_t __stdcall xk_KeInsertQueueDpc(X_KDPC* Dpc, uint32_t SystemArgument1, uint32_t SystemArgument2)
{
    EnterCriticalSection(&g_dpc_qlock);
    if (Dpc->Inserted) {
        LeaveCriticalSection(&g_dpc_qlock);
        return 0;
    }
    Dpc->Inserted = 1;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    g_dpc_queue.push_back((uint32_t)(uintptr_t)Dpc);
    LeaveCriticalSection(&g_dpc_qlock);
    SetEvent(g_dpc_event);
    return 1;
}

extern "C" uint32_t __stdcall xk_KeRemoveQueueDpc(X_KDPC* Dpc)
{
    EnterCriticalSection(&g_dpc_qlock);
    uint32_t was = Dpc->Inserted != 0;
    if (was) {
        for (auto it = g_dpc_queue.begin(); it != g_dpc_queue.end(); ++it) {
            if (*it == (uint32_t)(uintptr_t)Dpc) {
                g_dpc_queue.erase(it);
                break;
            }
        }
        Dpc->Inserted = 0;
    }
    LeaveCriticalSection(&g_dpc_qlock);
    return was;
}

// Suspends the dispatch-lock owner when it is executing title code and returns
// its handle, left suspended; otherwise resumes it and returns null. The owner
// writes its handle before its id and clears the id on release, so reading the
// id first and finding both unchanged once it is suspended proves that the
// suspended thread is the owner.
static HANDLE freeze_owner()
{
    DWORD tid = g_dispatch_owner_tid;
    __asm__ volatile("" ::: "memory");
    HANDLE h = g_dispatch_owner_handle;
    if (!tid || tid == GetCurrentThreadId() || !h) return nullptr;
    if (SuspendThread(h) != (DWORD)-1) {
        CONTEXT ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.ContextFlags = CONTEXT_CONTROL;
        if (GetThreadContext(h, &ctx) && g_dispatch_owner_tid == tid && g_dispatch_owner_handle == h &&
            xbe_title_code(ctx.Eip)) {
            InterlockedIncrement(&g_isr_frozen);
            return h;
        }
        ResumeThread(h);
    }
    InterlockedIncrement(&g_isr_tries);
    return nullptr;
}

static bool fire_interrupt(uint32_t irq, bool inline_dpcs)
{
    X_KINTERRUPT* obj = (X_KINTERRUPT*)(uintptr_t)g_interrupts[irq % 32];
    if (!obj) return false;
    XThreadBlock* b = xthread_current();
    uint8_t old = b->Irql;
    int64_t t0 = qpc_now();
    bool got_dispatch = false;
    HANDLE frozen = nullptr;
    if (old <= APC_LEVEL) {
        while (!(got_dispatch = TryEnterCriticalSection(&g_dispatch_lock)) && (qpc_now() - t0) * 1000 <= g_qpf)
            SwitchToThread();
    }
    int64_t t_locked = qpc_now();
    if (old <= DISPATCH_LEVEL) {
        if (got_dispatch || old == DISPATCH_LEVEL)
            enter_int_lock_holding_dispatch();
        else
            enter_int_lock_deferring();
        if (old <= APC_LEVEL && !got_dispatch) {
            // Holding the interrupt lock, the delivery only tries the dispatch lock
            // and drops the interrupt lock between tries, so a holder of the
            // dispatch lock that wants the interrupt lock is never stuck behind it.
            InterlockedIncrement(&g_isr_count);
            got_dispatch = TryEnterCriticalSection(&g_dispatch_lock);
            // Freezing is retried at growing intervals (0.25 ms doubling to 8 ms)
            // while the lock is tried at every pass: under Wine a suspension of a
            // thread inside a host call stops it for milliseconds, and a holder
            // suspended at every pass hardly gets to release the lock.
            int64_t next_freeze = t_locked, freeze_gap = g_qpf / 4000;
            for (int k = 0; !got_dispatch; k++) {
                int64_t now = qpc_now();
                if (now >= next_freeze) {
                    if ((frozen = freeze_owner())) break;
                    next_freeze = qpc_now() + freeze_gap;
                    if (freeze_gap < g_qpf / 125) freeze_gap *= 2;
                }
                if ((qpc_now() - t_locked) * 10 > g_qpf) {
                    static std::atomic<int> logged;
                    InterlockedIncrement(&g_isr_gaveup);
                    if (log_take_slot(logged, 20))
                        logf("interrupt %u: dispatch-lock holder tid %lu not freezable for 100 ms - ISR runs "
                             "concurrently",
                             irq, g_dispatch_owner_tid);
                    break;
                }
                LeaveCriticalSection(&g_int_lock);
                if (k <= 15)
                    SwitchToThread();
                else
                    Sleep(0);
                enter_int_lock_deferring();
                got_dispatch = TryEnterCriticalSection(&g_dispatch_lock);
            }
            add64(&g_isr_freeze_ticks, qpc_now() - t_locked);
        }
    }
    b->Irql = (uint8_t)obj->Irql;
    ((IsrFn)(uintptr_t)obj->ServiceRoutine)((uint32_t)(uintptr_t)obj, obj->ServiceContext);
    b->Irql = old;
    if (frozen) ResumeThread(frozen);
    if (old <= DISPATCH_LEVEL) LeaveCriticalSection(&g_int_lock);
    if (got_dispatch) {
        if (!inline_dpcs) {
            LeaveCriticalSection(&g_dispatch_lock);
            SetEvent(g_dpc_event);
        } else {
            b->Irql = DISPATCH_LEVEL;
            g_dispatch_owner_handle = xthread_self_handle();
            g_dispatch_owner_tid = b->host_tid;
            DpcCall c;
            while (dpc_pop(&c)) dpc_call(c);
            g_dispatch_owner_tid = 0;
            b->Irql = old;
            LeaveCriticalSection(&g_dispatch_lock);
        }
    }
    if (irq == 3) {
        InterlockedIncrement(&g_gpu_irq_count);
        add64(&g_gpu_irq_lock_ticks, t_locked - t0);
        add64(&g_gpu_irq_run_ticks, qpc_now() - t_locked);
    }
    return true;
}

extern "C" bool ke_fire_interrupt(uint32_t irq) { return fire_interrupt(irq, false); }
extern "C" bool ke_fire_interrupt_c(uint32_t irq) { return fire_interrupt(irq, true); }

void ke_isr_stats(char* buf, size_t n)
{
    long gpu = InterlockedExchange(&g_gpu_irq_count, 0);
    int64_t lock_ticks = __atomic_exchange_n(&g_gpu_irq_lock_ticks, 0, __ATOMIC_RELAXED);
    int64_t run_ticks = __atomic_exchange_n(&g_gpu_irq_run_ticks, 0, __ATOMIC_RELAXED);
    auto avg_ms = [&](int64_t ticks) { return gpu ? (double)ticks * 1000.0 / (double)g_qpf / (double)gpu : 0.0; };
    // Each counter is taken and zeroed in one exchange: a count arriving
    // between a read and a later reset would be lost.
    long isr = InterlockedExchange(&g_isr_count, 0), frozen = InterlockedExchange(&g_isr_frozen, 0);
    long tries = InterlockedExchange(&g_isr_tries, 0), gaveup = InterlockedExchange(&g_isr_gaveup, 0);
    double freeze_ms =
        (double)__atomic_exchange_n(&g_isr_freeze_ticks, 0, __ATOMIC_RELAXED) * 1000.0 / (double)g_qpf;
    snprintf(buf, n,
             "isr %ld frozen %ld retries %ld gaveup %ld freeze-time %.1f ms | gpu irq %ld: lock wait avg %.3f ms, "
             "isr+dpc avg %.3f ms",
             isr, frozen, tries, gaveup, freeze_ms, gpu, avg_ms(lock_ticks), avg_ms(run_ticks));
}

// Dispatcher objects, handles and waits. A guest object's SignalState is the
// authority; its host event is brought into line with it before each wait.

constexpr uint32_t kCurrentThreadHandle = 0xFFFFFFFE;

static X_DISPATCHER_HEADER* header_of(uint32_t object) { return (X_DISPATCHER_HEADER*)(uintptr_t)object; }

// Synchronization events and timers (Type 1 and 9) reset when a wait is satisfied.
static bool is_auto_reset(uint8_t type) { return (type & 0xF7) == 1; }

// The host events the kernel made for a guest object: one of each reset mode,
// made when first needed, so that an address the title reuses for an object of
// the other kind (a stack frame's event) still gets the right one. applied[k]:
// the kernel set ev[k] for the current signal and no satisfied wait has taken
// it since. Without it, a waiter arriving between another waiter's wake-up and
// that waiter's clearing of SignalState would set the event again, and both
// would pass. Objects mapped to a thread handle or to a title handle have no
// entry: their host object alone decides.
struct ObjEvents {
    HANDLE ev[2];  // manual reset, auto reset
    bool applied[2];
};
static std::unordered_map<uint32_t, ObjEvents> g_obj_state;

// Caller holds g_obj_lock. *applied is null for objects whose host handle is
// not an event the kernel made.
static HANDLE obj_host_locked(uint32_t object, bool** applied = nullptr)
{
    auto it = g_obj_events.find(object);
    auto st = g_obj_state.find(object);
    if (it != g_obj_events.end() && st == g_obj_state.end()) {
        if (applied) *applied = nullptr;
        return it->second;
    }
    if (st == g_obj_state.end()) st = g_obj_state.emplace(object, ObjEvents{}).first;
    X_DISPATCHER_HEADER* h = header_of(object);
    int k = is_auto_reset(h->Type);
    ObjEvents& e = st->second;
    if (!e.ev[k]) {
        bool signalled = h->SignalState > 0;
        e.ev[k] = CreateEventA(nullptr, !k, signalled, nullptr);
        if (!e.ev[k]) fatal("cannot create the host event of guest object %08x: %lu", object, GetLastError());
        e.applied[k] = signalled;
    }
    g_obj_events[object] = e.ev[k];
    if (applied) *applied = &e.applied[k];
    return e.ev[k];
}

// Caller holds g_obj_lock: waits on the object wait on this host handle. The
// address may have held a guest object of the title's before.
static void obj_bind_locked(uint32_t object, HANDLE h)
{
    g_obj_state.erase(object);
    g_obj_events[object] = h;
}

static void obj_signal_locked(uint32_t object)
{
    bool* applied;
    HANDLE ev = obj_host_locked(object, &applied);
    header_of(object)->SignalState = 1;
    SetEvent(ev);
    if (applied) *applied = true;
}

// Brings the host event in line with SignalState before a wait.
static HANDLE obj_sync_locked(uint32_t object)
{
    bool* applied;
    HANDLE ev = obj_host_locked(object, &applied);
    X_DISPATCHER_HEADER* h = header_of(object);
    if (!applied || h->Type == kThreadObjectType) return ev;
    if (h->SignalState <= 0) {
        // Unless the kernel set it, the event is already clear, or holds a
        // second set that arrived while a waiter was taking the first.
        if (*applied) ResetEvent(ev);
        *applied = false;
    } else if (!*applied) {
        SetEvent(ev);
        *applied = true;
    }
    return ev;
}

// After a satisfied wait on `waited`, the host event of `object`.
static void obj_satisfied_locked(uint32_t object, HANDLE waited)
{
    X_DISPATCHER_HEADER* h = header_of(object);
    if (is_auto_reset(h->Type)) h->SignalState = 0;
    auto st = g_obj_state.find(object);
    if (st != g_obj_state.end() && st->second.ev[1] == waited) st->second.applied[1] = false;
}

void* ke_object_host_event(uint32_t object)
{
    EnterCriticalSection(&g_obj_lock);
    HANDLE ev = obj_host_locked(object);
    LeaveCriticalSection(&g_obj_lock);
    return ev;
}

void ke_signal_object(uint32_t object)
{
    EnterCriticalSection(&g_obj_lock);
    obj_signal_locked(object);
    LeaveCriticalSection(&g_obj_lock);
}

uint32_t ke_wait_objects(uint32_t count, const uint32_t* objects, bool wait_all, const int64_t* timeout,
                         bool alertable)
{
    uint32_t n = count < MAXIMUM_WAIT_OBJECTS ? count : MAXIMUM_WAIT_OBJECTS;
    HANDLE hs[MAXIMUM_WAIT_OBJECTS];
    EnterCriticalSection(&g_obj_lock);
    for (uint32_t i = 0; i < n; i++) hs[i] = obj_sync_locked(objects[i]);
    LeaveCriticalSection(&g_obj_lock);
    DWORD r = WaitForMultipleObjectsEx(n, hs, wait_all, timeout_to_ms(timeout), alertable);
    if (r == WAIT_IO_COMPLETION || r == WAIT_TIMEOUT) return r;
    if (r >= n) {
        logf("ke_wait_objects: wait failed r=%lx err=%lu", r, GetLastError());
        return kStatusUnsuccessful;
    }
    EnterCriticalSection(&g_obj_lock);
    if (wait_all)
        for (uint32_t i = 0; i < n; i++) obj_satisfied_locked(objects[i], hs[i]);
    else
        obj_satisfied_locked(objects[r], hs[r]);
    LeaveCriticalSection(&g_obj_lock);
    return r;
}

extern "C" int32_t __stdcall xk_KeSetEvent(X_DISPATCHER_HEADER* Event, uint32_t Increment, uint32_t Wait)
{
    EnterCriticalSection(&g_obj_lock);
    int32_t was = Event->SignalState;
    obj_signal_locked((uint32_t)(uintptr_t)Event);
    LeaveCriticalSection(&g_obj_lock);
    return was;
}

extern "C" uint32_t __stdcall xk_KeWaitForSingleObject(uint32_t Object, uint32_t WaitReason, uint32_t WaitMode,
                                                       uint32_t Alertable, const int64_t* Timeout)
{
    return ke_wait_objects(1, &Object, false, Timeout, (Alertable & 0xFF) != 0);
}

extern "C" uint32_t __stdcall xk_KeWaitForMultipleObjects(uint32_t Count, const uint32_t* Object, uint32_t WaitType,
                                                          uint32_t WaitReason, uint32_t WaitMode, uint32_t Alertable,
                                                          const int64_t* Timeout, uint32_t WaitBlockArray)
{
    return ke_wait_objects(Count, Object, WaitType == 0, Timeout, (Alertable & 0xFF) != 0);
}

extern "C" uint32_t __stdcall xk_NtCreateEvent(uint32_t* EventHandle, const X_OBJECT_ATTRIBUTES* ObjectAttributes,
                                               uint32_t EventType, uint32_t InitialState)
{
    const X_ANSI_STRING* s = ObjectAttributes && ObjectAttributes->ObjectName
                                 ? (const X_ANSI_STRING*)(uintptr_t)ObjectAttributes->ObjectName
                                 : nullptr;
    char name[260] = "";
    if (s) {
        // The process id keeps two runtimes on one host from sharing the title's names.
        snprintf(name, sizeof name, "Local\\xbox_%lu_%.*s", GetCurrentProcessId(), (int)s->Length,
                 (const char*)(uintptr_t)s->Buffer);
        for (char* p = name + 6; *p; p++)
            if (*p == '\\') *p = '_';
    }
    SetLastError(0);
    HANDLE h = CreateEventA(nullptr, EventType == 0, (InitialState & 0xFF) != 0, s ? name : nullptr);
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    if (!h) return kStatusUnsuccessful;
    ke_handle_issue((uint32_t)(uintptr_t)h);
    *EventHandle = (uint32_t)(uintptr_t)h;
    LOG_K("NtCreateEvent(%s type=%u init=%u) -> %p", name, EventType, InitialState, (void*)h);
    return s && existed ? kStatusObjectNameExists : kStatusSuccess;
}

extern "C" uint32_t __stdcall xk_NtSetEvent(uint32_t EventHandle, uint32_t* PreviousState)
{
    if (!ke_handle_issued(EventHandle)) return kStatusInvalidHandle;
    HANDLE h = (HANDLE)(uintptr_t)EventHandle;
    // The zero-time wait consumes the signal of an auto-reset event; the set
    // below gives it back.
    if (PreviousState) *PreviousState = WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? 1 : 0;
    EnterCriticalSection(&g_obj_lock);
    bool ok = SetEvent(h);
    if (ok) {
        auto it = g_handle_objs.find(h);
        if (it != g_handle_objs.end()) header_of(it->second)->SignalState = 1;
    }
    LeaveCriticalSection(&g_obj_lock);
    return ok ? kStatusSuccess : kStatusInvalidHandle;
}

static uint32_t nt_wait(uint32_t handle, uint32_t alertable, const int64_t* timeout)
{
    // A file with asynchronous reads is waited on through its idle event.
    HANDLE target = (HANDLE)io_wait_object(handle);
    // The console's current-thread handle is the host's own pseudo handle.
    if (!target && (handle == kCurrentThreadHandle || ke_handle_issued(handle))) target = (HANDLE)(uintptr_t)handle;
    DWORD r = target ? WaitForSingleObjectEx(target, timeout_to_ms(timeout), (alertable & 0xFF) != 0) : WAIT_FAILED;
    if (r == WAIT_FAILED) {
        logf("NtWaitForSingleObject(%08x) failed: %lu", handle, target ? GetLastError() : ERROR_INVALID_HANDLE);
        return kStatusInvalidHandle;
    }
    return r;
}

extern "C" uint32_t __stdcall xk_NtWaitForSingleObject(uint32_t Handle, uint32_t Alertable, const int64_t* Timeout)
{
    return nt_wait(Handle, Alertable, Timeout);
}

extern "C" uint32_t __stdcall xk_NtWaitForSingleObjectEx(uint32_t Handle, uint32_t WaitMode, uint32_t Alertable,
                                                         const int64_t* Timeout)
{
    return nt_wait(Handle, Alertable, Timeout);
}

// Closes a handle already retired from the issued table.
static uint32_t close_retired(uint32_t handle)
{
    if (io_close_handle(handle)) return 0;
    HANDLE h = (HANDLE)(uintptr_t)handle;
    EnterCriticalSection(&g_obj_lock);
    g_handle_objs.erase(h);
    LeaveCriticalSection(&g_obj_lock);
    return CloseHandle(h) ? kStatusSuccess : kStatusInvalidHandle;
}

// Retiring first makes a second close of the value, also a racing one, an
// invalid handle rather than a close of whatever the host gave the value to next.
extern "C" uint32_t __stdcall xk_NtClose(uint32_t Handle)
{
    return ke_handle_retire(Handle) ? close_retired(Handle) : kStatusInvalidHandle;
}

extern "C" uint32_t __stdcall xk_NtDuplicateObject(uint32_t SourceHandle, uint32_t* TargetHandle, uint32_t Options)
{
    // The source is closed whatever happens, through the same path as NtClose,
    // so that a file record never keeps a host handle closed behind its back.
    bool self = SourceHandle == kCurrentThreadHandle;
    bool close_source = (Options & 1) && !self;
    if (!self && !(close_source ? ke_handle_retire(SourceHandle) : ke_handle_issued(SourceHandle)))
        return kStatusInvalidHandle;
    HANDLE out = nullptr;
    bool ok = DuplicateHandle(GetCurrentProcess(), (HANDLE)(uintptr_t)SourceHandle, GetCurrentProcess(), &out, 0,
                              FALSE, DUPLICATE_SAME_ACCESS);
    if (ok) ke_handle_issue((uint32_t)(uintptr_t)out);
    if (close_source) close_retired(SourceHandle);
    if (!ok) return kStatusInvalidHandle;
    *TargetHandle = (uint32_t)(uintptr_t)out;
    return 0;
}

// A record made for a handle waits on a duplicate of its own, so that a wait
// on it after the title closed the handle never reaches a handle value the
// host has given to another object. The host object is the record's authority:
// a wait never sets or resets it from the record's SignalState (what the
// reference saw, or 1 after NtSetEvent), so a consumed auto-reset event blocks
// again and a signal given to the handle by any route is never lost.
extern "C" uint32_t __stdcall xk_ObReferenceObjectByHandle(uint32_t Handle, uint32_t ObjectType,
                                                           uint32_t* ReturnedObject)
{
    if (Handle == kCurrentThreadHandle) {
        XThreadBlock* b = xthread_current();
        EnterCriticalSection(&g_obj_lock);
        auto it = g_obj_events.find(b->CurrentThread);
        if (b->host_handle && (it == g_obj_events.end() || it->second != b->host_handle))
            obj_bind_locked(b->CurrentThread, b->host_handle);
        LeaveCriticalSection(&g_obj_lock);
        *ReturnedObject = b->CurrentThread;
        return 0;
    }
    if (!ke_handle_issued(Handle)) {
        LOG_K("ObReferenceObjectByHandle(%08x) -> invalid handle", Handle);
        return kStatusInvalidHandle;
    }
    HANDLE h = (HANDLE)(uintptr_t)Handle;
    EnterCriticalSection(&g_obj_lock);
    uint32_t object;
    auto it = g_handle_objs.find(h);
    if (it != g_handle_objs.end()) {
        object = it->second;
    } else {
        HANDLE own = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            LeaveCriticalSection(&g_obj_lock);
            LOG_K("ObReferenceObjectByHandle(%08x) -> invalid handle", Handle);
            return kStatusInvalidHandle;
        }
        uint8_t* rec = (uint8_t*)calloc(1, 64);
        if (!rec) fatal("out of memory for an object record");
        X_DISPATCHER_HEADER* hd = (X_DISPATCHER_HEADER*)rec;
        hd->Size = 4;
        if (WaitForSingleObject(own, 0) == WAIT_OBJECT_0) {
            hd->SignalState = 1;
            SetEvent(own);  // give back what the zero-time wait took from an auto-reset event
        }
        object = (uint32_t)(uintptr_t)rec;
        g_handle_objs[h] = object;
        obj_bind_locked(object, own);
    }
    LeaveCriticalSection(&g_obj_lock);
    *ReturnedObject = object;
    LOG_K("ObReferenceObjectByHandle(%08x) -> %08x", Handle, object);
    return 0;
}

extern "C" void __fastcall xk_ObfDereferenceObject(uint32_t Object) {}

extern "C" uint32_t __stdcall xk_ObReferenceObjectByName(const X_ANSI_STRING* ObjectName, uint32_t Attributes,
                                                         uint32_t ObjectType, uint32_t ParseContext, uint32_t* Object)
{
    logf("ObReferenceObjectByName(%.*s) -> not found", (int)ObjectName->Length,
         (const char*)(uintptr_t)ObjectName->Buffer);
    return kStatusNameNotFound;
}

// Timers, time and delays.

struct X_KTIMER {
    X_DISPATCHER_HEADER Header;  // Type 8 notification or 9 synchronization timer
    uint64_t DueTime;
    X_LIST_ENTRY TimerListEntry;
    uint32_t Dpc;    // guest X_KDPC or 0
    int32_t Period;  // ms; 0 or less: one-shot
};
static_assert(sizeof(X_KTIMER) == 40);

struct TimerEntry {
    uint32_t timer;
    int64_t due_qpc;
};
static std::vector<TimerEntry> g_timers;  // under g_timer_lock, one entry per queued timer

constexpr uint64_t kKernelCounterHz = 3375000;
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// A 100 ns span in performance-counter ticks, saturated: a due time years away
// must stay in the future rather than wrap into the past.
static int64_t units_to_ticks(uint64_t units)
{
    uint64_t f = (uint64_t)g_qpf, whole = units / 10000000u, rest = units % 10000000u;
    if (whole > (uint64_t)INT64_MAX / f) return INT64_MAX;
    uint64_t t = whole * f + rest * f / 10000000u;
    return t > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)t;
}

static int64_t add_sat(int64_t a, int64_t b) { return b > INT64_MAX - a ? INT64_MAX : a + b; }

static HANDLE high_res_timer()
{
    return CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
}

static bool timer_erase_locked(uint32_t timer)
{
    for (size_t i = 0; i < g_timers.size(); i++) {
        if (g_timers[i].timer == timer) {
            g_timers.erase(g_timers.begin() + (ptrdiff_t)i);
            return true;
        }
    }
    return false;
}

static uint32_t set_timer(X_KTIMER* Timer, int64_t DueTime, int32_t Period, uint32_t Dpc)
{
    uint32_t addr = (uint32_t)(uintptr_t)Timer;
    EnterCriticalSection(&g_timer_lock);
    uint32_t was = timer_erase_locked(addr);
    Timer->Header.Inserted = 1;
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    g_timers.push_back({addr, add_sat(qpc_now(), units_to_ticks(units_until(DueTime)))});
    EnterCriticalSection(&g_obj_lock);
    bool* applied;
    ResetEvent(obj_host_locked(addr, &applied));
    if (applied) *applied = false;
    LeaveCriticalSection(&g_obj_lock);
    LeaveCriticalSection(&g_timer_lock);
    SetEvent(g_timer_wake);
    return was;
}

extern "C" void __stdcall xk_KeInitializeTimerEx(X_KTIMER* Timer, uint32_t Type)
{
    Timer->Header.Type = (uint8_t)(Type + 8);
    Timer->Header.Absolute = 0;
    Timer->Header.Size = 10;
    Timer->Header.Inserted = 0;
    Timer->Header.SignalState = 0;
    Timer->DueTime = 0;
    Timer->Period = 0;
}

extern "C" uint32_t __stdcall xk_KeSetTimer(X_KTIMER* Timer, int64_t DueTime, uint32_t Dpc)
{
    return set_timer(Timer, DueTime, 0, Dpc);
}

extern "C" uint32_t __stdcall xk_KeSetTimerEx(X_KTIMER* Timer, int64_t DueTime, int32_t Period, uint32_t Dpc)
{
    return set_timer(Timer, DueTime, Period, Dpc);
}

extern "C" uint32_t __stdcall xk_KeCancelTimer(X_KTIMER* Timer)
{
    EnterCriticalSection(&g_timer_lock);
    uint32_t was = timer_erase_locked((uint32_t)(uintptr_t)Timer);
    Timer->Header.Inserted = 0;
    LeaveCriticalSection(&g_timer_lock);
    return was;
}

// The next due time of a periodic timer that has just fired. One that fell a
// period or more behind continues one period from now: it fires once for all
// the periods it missed, with no burst to catch up.
static int64_t next_period_due(int64_t due, int32_t period_ms, int64_t now)
{
    int64_t p = (int64_t)period_ms * g_qpf / 1000;
    if (p < 1) p = 1;
    return due + p > now ? due + p : now + p;
}

static DWORD WINAPI timer_thread(void*)
{
    xthread_current();
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    // A waitable timer keeps the 1 ms service under load, where a 1 ms timeout grows to several.
    HANDLE tick = high_res_timer();
    HANDLE waits[2] = {g_timer_wake, tick};
    std::vector<uint32_t> fired;
    fired.reserve(64);
    for (;;) {
        int64_t now = qpc_now();
        int64_t next = INT64_MAX;
        EnterCriticalSection(&g_timer_lock);
        for (size_t i = 0; i < g_timers.size();) {
            TimerEntry& e = g_timers[i];
            if (e.due_qpc > now) {
                if (e.due_qpc < next) next = e.due_qpc;
                i++;
                continue;
            }
            X_KTIMER* t = (X_KTIMER*)(uintptr_t)e.timer;
            fired.push_back(e.timer);
            if (t->Period <= 0) {
                t->Header.Inserted = 0;
                g_timers.erase(g_timers.begin() + (ptrdiff_t)i);
                continue;
            }
            e.due_qpc = next_period_due(e.due_qpc, t->Period, now);
            if (e.due_qpc < next) next = e.due_qpc;
            i++;
        }
        LeaveCriticalSection(&g_timer_lock);
        for (uint32_t timer : fired) {
            ke_signal_object(timer);
            uint32_t dpc = ((X_KTIMER*)(uintptr_t)timer)->Dpc;
            if (dpc) {
                uint64_t st = (uint64_t)system_time_now();
                xk_KeInsertQueueDpc((X_KDPC*)(uintptr_t)dpc, (uint32_t)st, (uint32_t)(st >> 32));
            }
        }
        fired.clear();
        int64_t c = qpc_now();
        xv_KeTickCount = (uint32_t)((c - g_boot_qpc) * 1000 / g_qpf);
        if (next == INT64_MAX || (next - c) * 1000 / g_qpf > 0) {
            LARGE_INTEGER due;
            due.QuadPart = -10000;
            if (tick && SetWaitableTimer(tick, &due, 0, nullptr, nullptr, FALSE))
                WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            else
                WaitForSingleObject(g_timer_wake, 1);
        } else {
            WaitForSingleObject(g_timer_wake, 0);
        }
    }
}

extern "C" void __stdcall xk_KeQuerySystemTime(int64_t* CurrentTime) { *CurrentTime = system_time_now(); }

extern "C" uint32_t __stdcall xk_NtSetSystemTime(const int64_t* NewTime, int64_t* OldTime)
{
    if (OldTime) *OldTime = system_time_now();
    return 0;
}

extern "C" uint64_t __stdcall xk_KeQueryPerformanceCounter()
{
    uint64_t e = (uint64_t)(qpc_now() - g_boot_qpc), f = (uint64_t)g_qpf;
    return e / f * kKernelCounterHz + e % f * kKernelCounterHz / f;
}

extern "C" uint64_t __stdcall xk_KeQueryPerformanceFrequency() { return kKernelCounterHz; }

extern "C" uint32_t __stdcall xk_KeDelayExecutionThread(uint32_t WaitMode, uint32_t Alertable,
                                                        const int64_t* Interval)
{
    uint64_t units = units_until(*Interval);
    int64_t rel = units > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)units;
    if ((Alertable & 0xFF) && rel >= 10000) {
        int64_t ms = rel / 10000;
        DWORD r = SleepEx(ms >= (int64_t)INFINITE ? INFINITE : (DWORD)ms, TRUE);
        return r == WAIT_IO_COMPLETION ? kStatusUserApc : kStatusSuccess;
    }
    if (rel <= 0) {
        SwitchToThread();
        return 0;
    }
    XThreadBlock* b = xthread_current();
    if (!b->delay_timer) b->delay_timer = high_res_timer();
    LARGE_INTEGER due;
    due.QuadPart = -rel;
    if (b->delay_timer && SetWaitableTimer(b->delay_timer, &due, 0, nullptr, nullptr, FALSE)) {
        WaitForSingleObject(b->delay_timer, INFINITE);
    } else {
        int64_t ms = rel / 10000 + (rel % 10000 != 0);
        Sleep(ms >= (int64_t)INFINITE ? INFINITE : (DWORD)ms);
    }
    return 0;
}

extern "C" void __stdcall xk_KeStallExecutionProcessor(uint32_t MicroSeconds)
{
    int64_t start = qpc_now(), span = (int64_t)MicroSeconds * g_qpf / 1000000;
    while (qpc_now() - start < span) __builtin_ia32_pause();
}
