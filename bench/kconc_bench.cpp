// Kernel concurrency figures: IRQL raise/lower, event ping-pong between two
// threads, interrupt delivery latency and 1 ms timer lateness.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kernel/kernel.h"
#include "log.h"

namespace {

// The kernel reaches this through untyped pointers, so field order and sizes are a fixed layout:
// four bytes, the signal state and two 32-bit list links, 16 bytes in all.
struct Header {
    uint8_t Type, Absolute, Size, Inserted;
    volatile int32_t SignalState;
    uint32_t Flink, Blink;
};

// The header comes first so that a timer's address can be passed to a wait like an event's.
// DueTime falls at offset 16, already aligned, and the whole takes 40 bytes.
struct Timer {
    Header h;
    uint64_t DueTime;
    uint32_t Flink, Blink, Dpc;
    int32_t Period;
};

// Storage only: 112 bytes that KeInitializeInterrupt fills in and nothing here reads.
struct Interrupt {
    uint32_t words[28];
};

// Walks the export table up to the entry with a null name. A missing ordinal ends the program, so
// callers cast and use the result unchecked.
void* export_of(uint16_t ordinal)
{
    for (const KernelExport* e = g_kernel_exports; e->name; e++)
        if (e->ordinal == ordinal) return e->addr;
    fprintf(stderr, "no export %u\n", ordinal);
    exit(1);
}

// The addresses arrive as void*, so the compiler can't check these types. Calling convention and
// argument count must match the exports, or calls would pass the wrong values or unbalance the
// stack.
typedef uint32_t(__fastcall* RaiseFn)(uint32_t);
typedef void(__fastcall* LowerFn)(uint32_t);
typedef int32_t(__stdcall* SetEventFn)(void*, uint32_t, uint32_t);
typedef uint32_t(__stdcall* WaitFn)(void*, uint32_t, uint32_t, uint32_t, const int64_t*);
typedef uint32_t(__stdcall* IsrFn)(Interrupt*, void*);
typedef void(__stdcall* InitInterruptFn)(Interrupt*, IsrFn, void*, uint32_t, uint32_t, uint32_t, uint32_t);
typedef uint32_t(__stdcall* ConnectFn)(Interrupt*);
typedef void(__stdcall* InitTimerFn)(Timer*, uint32_t);
typedef uint32_t(__stdcall* SetTimerFn)(Timer*, int64_t, void*);

// main fills these in before it starts any measurement or thread.
RaiseFn KfRaiseIrql;
LowerFn KfLowerIrql;
SetEventFn KeSetEvent;
WaitFn KeWaitForSingleObject;
InitInterruptFn KeInitializeInterrupt;
ConnectFn KeConnectInterrupt, KeDisconnectInterrupt;
InitTimerFn KeInitializeTimerEx;
SetTimerFn KeSetTimer;

int64_t qpc()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
}

double us(int64_t ticks) { return (double)ticks * 1e6 / (double)g_qpf; }

struct Spread {
    double median, p99;
};

// Takes a copy because it sorts, and needs at least one sample. For 300 values it returns entries
// 150 and 297, for 2000 entries 1000 and 1980.
Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

void raise_lower()
{
    const int n = 2000000;
    for (int i = 0; i < 1000; i++) ke_lower_irql((uint8_t)(ke_raise_irql(DISPATCH_LEVEL) & 0xFF));
    int64_t t0 = qpc();
    for (int i = 0; i < n; i++) {
        uint16_t pair = ke_raise_irql(DISPATCH_LEVEL);
        // The low byte of the pair is the level to go back to; the cast drops the rest.
        ke_lower_irql((uint8_t)pair);
    }
    int64_t t1 = qpc();
    for (int i = 0; i < n; i++) KfLowerIrql(KfRaiseIrql(DISPATCH_LEVEL));
    int64_t t2 = qpc();
    // Microseconds times 1000 over n gives nanoseconds per round: 20,000 us for 2,000,000 rounds
    // is 10 ns.
    printf("raise/lower round trip (0 -> 2 -> 0): %.1f ns (ke_raise_irql), %.1f ns (KfRaiseIrql/KfLowerIrql)\n",
           us(t1 - t0) * 1000 / n, us(t2 - t1) * 1000 / n);
}

// Filled in by hand, with no init call. Size 4 is the 16-byte header counted in 32-bit words, and
// both events start unsignalled. The ping-pong depends on each wait using up the signal it
// received.
Header g_ping = {1, 0, 4, 0, 0, 0, 0}, g_pong = {1, 0, 4, 0, 0, 0, 0};
volatile LONG g_stop;

// Looks at g_stop only between rounds, so whoever sets the flag must also signal g_ping once more
// to get the thread out of its wait.
DWORD WINAPI ponger(void*)
{
    while (!g_stop) {
        KeWaitForSingleObject(&g_ping, 0, 0, 0, nullptr);
        KeSetEvent(&g_pong, 0, 0);
    }
    return 0;
}

// Auto-reset events: a completed wait clears the signal, so each set lets exactly one round go on.
HANDLE g_hping = CreateEventA(nullptr, FALSE, FALSE, nullptr), g_hpong = CreateEventA(nullptr, FALSE, FALSE, nullptr);

DWORD WINAPI host_ponger(void*)
{
    while (!g_stop) {
        WaitForSingleObject(g_hping, INFINITE);
        SetEvent(g_hpong);
    }
    return 0;
}

// The same between two threads on bare host events, for scale.
double host_ping_pong()
{
    g_stop = 0;
    HANDLE t = CreateThread(nullptr, 0, host_ponger, nullptr, 0, nullptr);
    long rounds = 0;
    int64_t t0 = qpc(), end = t0 + g_qpf;
    while (qpc() < end) {
        SetEvent(g_hping);
        WaitForSingleObject(g_hpong, INFINITE);
        rounds++;
    }
    double s = (double)(qpc() - t0) / (double)g_qpf;
    // The flag goes up before the last signal. In the other order the thread could answer, find
    // the flag still clear and wait forever, and the join below would hang.
    InterlockedExchange(&g_stop, 1);
    SetEvent(g_hping);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    // ponger uses the same flag. Left at 1, it would make that thread exit at once, and ping_pong
    // would wait for an answer that never comes.
    g_stop = 0;
    return rounds / s;
}

void ping_pong()
{
    double host = host_ping_pong();
    HANDLE t = CreateThread(nullptr, 0, ponger, nullptr, 0, nullptr);
    long rounds = 0;
    // Runs for two seconds, against one for the host events; both are reported per second.
    int64_t t0 = qpc(), end = t0 + 2 * g_qpf;
    while (qpc() < end) {
        KeSetEvent(&g_ping, 0, 0);
        KeWaitForSingleObject(&g_pong, 0, 0, 0, nullptr);
        rounds++;
    }
    double s = (double)(qpc() - t0) / (double)g_qpf;
    InterlockedExchange(&g_stop, 1);
    KeSetEvent(&g_ping, 0, 0);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    printf("event ping-pong (KeSetEvent/KeWaitForSingleObject, two threads): %.0f round trips/s (%.1f us each); "
           "bare host events: %.0f round trips/s\n",
           rounds / s, s * 1e6 / rounds, host);
}

// Interrupt delivery from a device thread, the way the device models do it.
struct Device {
    uint32_t irq = 7;
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // raised_at is written by the measuring thread, called_at by the device thread and isr_at by
    // the ISR. They have no lock: the wake and done events order the accesses, so they are read
    // only after done.
    volatile int64_t raised_at = 0, called_at = 0, isr_at = 0;
    volatile LONG stop = 0;
};
Device g_dev;

uint32_t __stdcall bench_isr(Interrupt*, void*)
{
    g_dev.isr_at = qpc();
    return 1;
}

DWORD WINAPI device_thread(void*)
{
    for (;;) {
        WaitForSingleObject(g_dev.wake, INFINITE);
        // The stop flag is tested right after waking, so shutdown sets it first and then signals
        // wake.
        if (g_dev.stop) return 0;
        g_dev.called_at = qpc();
        ke_fire_interrupt(g_dev.irq);
        // delivery() reads isr_at as soon as this is signalled, so the figures rely on the ISR
        // having run by the time ke_fire_interrupt returns.
        SetEvent(g_dev.done);
    }
}

// Title code, so that a holder of the dispatch lock spinning in it can be frozen.
void(__stdcall* g_spin_n)(uint32_t);

volatile LONG g_hold_stop;
// Calibrated in main, and needed before title_holder starts.
uint32_t g_spins_per_ms;

// Holds DISPATCH_LEVEL for 3 ms at a time, longer than a delivery's quick attempt.
DWORD WINAPI title_holder(void*)
{
    while (!g_hold_stop) {
        uint32_t old = KfRaiseIrql(DISPATCH_LEVEL);
        g_spin_n(3 * g_spins_per_ms);
        KfLowerIrql(old);
        // A gap of a tenth of a millisecond at the old level, so the lock is held for about 3 of
        // every 3.1 ms.
        g_spin_n(g_spins_per_ms / 10);
    }
    return 0;
}

// Sends interrupts one at a time and splits the latency: the first figure starts at the call into
// the kernel, the second also includes waking the device thread.
void delivery(const char* what, bool contended)
{
    HANDLE holder = nullptr;
    g_hold_stop = 0;
    if (contended) holder = CreateThread(nullptr, 0, title_holder, nullptr, 0, nullptr);
    // Gives the holder time to start and take the lock before the first sample.
    Sleep(20);
    std::vector<double> call, line;
    // Contended rounds can each wait for milliseconds, so fewer are taken.
    for (int i = 0; i < (contended ? 300 : 2000); i++) {
        g_dev.raised_at = qpc();
        SetEvent(g_dev.wake);
        WaitForSingleObject(g_dev.done, INFINITE);
        call.push_back(us(g_dev.isr_at - g_dev.called_at));
        line.push_back(us(g_dev.isr_at - g_dev.raised_at));
        if (contended) Sleep(0);
    }
    if (holder) {
        g_hold_stop = 1;
        WaitForSingleObject(holder, INFINITE);
        CloseHandle(holder);
    }
    Spread c = spread(call), l = spread(line);
    printf("interrupt delivery, %s: call to ISR median %.1f us, p99 %.1f us; line raised to ISR median %.1f us, "
           "p99 %.1f us\n",
           what, c.median, c.p99, l.median, l.p99);
}

struct Dpc {
    uint32_t words[7];
};
typedef void(__stdcall* InitDpcFn)(Dpc*, void*, void*);
volatile int64_t g_dpc_at;
HANDLE g_dpc_ran = CreateEventA(nullptr, FALSE, FALSE, nullptr);

void __stdcall bench_dpc(Dpc*, void*, uint32_t, uint32_t)
{
    // The time is stored before the event is set, since the waiting thread reads it as soon as it
    // wakes.
    g_dpc_at = qpc();
    SetEvent(g_dpc_ran);
}

// Measures first how late a waiting thread wakes, then how late a DPC runs. Timer and DPC live on
// this stack, so each round waits for its expiry before going on, and none is pending at return.
void timer_lateness()
{
    Timer t;
    KeInitializeTimerEx(&t, 1);
    std::vector<double> late;
    for (int i = 0; i < 500; i++) {
        int64_t set = qpc();
        // A negative due time is relative and counts 100 ns units, so -10000 is 1 ms. That is the
        // 1000 us taken off below.
        KeSetTimer(&t, -10000, nullptr);
        KeWaitForSingleObject(&t, 0, 0, 0, nullptr);
        late.push_back(us(qpc() - set) - 1000.0);
    }
    Spread s = spread(late);
    Dpc dpc{};
    ((InitDpcFn)export_of(107))(&dpc, (void*)bench_dpc, nullptr);
    std::vector<double> dlate;
    for (int i = 0; i < 500; i++) {
        int64_t set = qpc();
        // Nothing waits on the timer itself here; the DPC's own event ends the round.
        KeSetTimer(&t, -10000, &dpc);
        WaitForSingleObject(g_dpc_ran, INFINITE);
        dlate.push_back(us(g_dpc_at - set) - 1000.0);
    }
    Spread d = spread(dlate);
    printf("1 ms kernel timer lateness: to the wake of a waiting thread median %.0f us, p99 %.0f us; to its DPC "
           "median %.0f us, p99 %.0f us\n",
           s.median, s.p99, d.median, d.p99);
}

}  // namespace

int main()
{
    char dir[MAX_PATH], path[MAX_PATH + 64];
    GetTempPathA(sizeof dir, dir);
    snprintf(path, sizeof path, "%swm_kconc_bench_%lu.log", dir, GetCurrentProcessId());
    log_init(path);
    ke_init();
    KfRaiseIrql = (RaiseFn)export_of(160);
    KfLowerIrql = (LowerFn)export_of(161);
    KeSetEvent = (SetEventFn)export_of(145);
    KeWaitForSingleObject = (WaitFn)export_of(159);
    KeInitializeInterrupt = (InitInterruptFn)export_of(109);
    KeConnectInterrupt = (ConnectFn)export_of(98);
    KeDisconnectInterrupt = (ConnectFn)export_of(100);
    KeInitializeTimerEx = (InitTimerFn)export_of(113);
    KeSetTimer = (SetTimerFn)export_of(149);
    static const uint8_t spin_n[] = {0x8B, 0x4C, 0x24, 0x04, 0xF3, 0x90, 0x49, 0x75, 0xFB, 0xC2, 0x04, 0x00};
    // Nothing here maps this address, so the memory must already exist, writable and executable.
    // The instruction cache is flushed before the first call so that the copied bytes are what
    // runs.
    memcpy((void*)(uintptr_t)0x4A0000, spin_n, sizeof spin_n);
    FlushInstructionCache(GetCurrentProcess(), (void*)(uintptr_t)0x4A0000, sizeof spin_n);
    g_spin_n = (void(__stdcall*)(uint32_t))(uintptr_t)0x4A0000;
    int64_t c0 = qpc();
    g_spin_n(1000000);
    // Turns a timed run into spins per millisecond: if the million spins took 5 ms, the result is
    // 200,000, and title_holder then spins 600,000 times for its 3 ms.
    g_spins_per_ms = (uint32_t)(1000000.0 / (us(qpc() - c0) / 1000.0));

    raise_lower();
    ping_pong();

    Interrupt obj{};
    // Vector and level both follow from the line number: for irq 7 they are 55 and 19. The object
    // is on main's stack and must stay valid until it is disconnected.
    KeInitializeInterrupt(&obj, bench_isr, nullptr, g_dev.irq + 48, 26 - g_dev.irq, 0, 0);
    KeConnectInterrupt(&obj);
    HANDLE dev = CreateThread(nullptr, 0, device_thread, nullptr, 0, nullptr);
    delivery("dispatch lock free", false);
    delivery("a title thread holding DISPATCH_LEVEL 3 ms at a time in title code", true);
    char stats[256];
    ke_isr_stats(stats, sizeof stats);
    printf("  (%s)\n", stats);
    g_dev.stop = 1;
    SetEvent(g_dev.wake);
    // The device thread is joined before the interrupt is disconnected, so it can't fire into an
    // object being taken down.
    WaitForSingleObject(dev, INFINITE);
    KeDisconnectInterrupt(&obj);

    timer_lateness();
    return 0;
}
