#include <windows.h>
#include <mmsystem.h>

#include <cstdlib>
#include <cstring>

#include "kernel/kernel.h"
#include "log.h"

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

static int64_t qpc_now()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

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
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    g_qpf = f.QuadPart;
    g_boot_qpc = qpc_now();
    timeBeginPeriod(1);
    g_dpc_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_timer_wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!g_dpc_event || !g_timer_wake) fatal("ke_init: cannot create events: %lu", GetLastError());
    const char* irql_log = getenv("XB_IRQL_LOG");
    g_hold_log = g_irql_log = irql_log && *irql_log;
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
    if (to > DISPATCH_LEVEL && from <= DISPATCH_LEVEL) EnterCriticalSection(&g_int_lock);
}

// Releases the locks a move from level `from` down to level `to` gives up.
static void irql_release(XThreadBlock* b, uint8_t from, uint8_t to, uint32_t site)
{
    if (to <= DISPATCH_LEVEL && from > DISPATCH_LEVEL) LeaveCriticalSection(&g_int_lock);
    if (to <= APC_LEVEL && from >= DISPATCH_LEVEL) {
        if (g_hold_log) {
            double ms = (double)(qpc_now() - b->hold_start) * 1000.0 / (double)g_qpf;
            static volatile LONG count = 0;
            if (ms > 2.0 && InterlockedIncrement(&count) <= 299)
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
    static volatile LONG count = 0;
    if (InterlockedIncrement(&count) <= 20)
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
        static volatile LONG count = 0;
        if (b->Irql >= DISPATCH_LEVEL && ms > 2.0 && InterlockedIncrement(&count) <= 299)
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
    const uint32_t kNoMemory = 0xC0000017;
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
        return kNoMemory;
    }
    // The title gets a handle of its own: closing it must not break waits on
    // the thread object, which use the runtime's handle.
    HANDLE title_h = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &title_h, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        TerminateThread(h, 0);  // it never ran
        CloseHandle(h);
        free_block(b);
        return kNoMemory;
    }
    b->host_handle = h;
    b->host_tid = tid;
    memcpy((uint8_t*)b + kThreadIdOffset, &tid, 4);
    uint32_t thread_obj = b->CurrentThread;
    EnterCriticalSection(&g_obj_lock);
    g_obj_events[thread_obj] = h;
    g_handle_objs[title_h] = thread_obj;
    LeaveCriticalSection(&g_obj_lock);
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

uint32_t timeout_to_ms(const int64_t* timeout)
{
    if (!timeout) return INFINITE;
    int64_t t = *timeout;
    if (t == 0) return 0;
    uint64_t units;
    if (t < 0) {
        units = 0 - (uint64_t)t;
    } else {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        int64_t now = (int64_t)((uint64_t)ft.dwHighDateTime << 32 | ft.dwLowDateTime);
        if (t <= now) return 0;
        units = (uint64_t)t - (uint64_t)now;
    }
    uint64_t ms = units / 10000 + (units % 10000 != 0);
    return ms >= 0x80000000u ? INFINITE : (uint32_t)ms;
}

extern "C" uint32_t __stdcall xk_NtWaitForSingleObject(uint32_t Handle, uint32_t Alertable, const int64_t* Timeout)
{
    DWORD r = WaitForSingleObjectEx((HANDLE)(uintptr_t)Handle, timeout_to_ms(Timeout), (Alertable & 0xFF) != 0);
    if (r == WAIT_FAILED) {
        logf("NtWaitForSingleObject(%08x) failed: %lu", Handle, GetLastError());
        return 0xC0000008;
    }
    return r;
}
