// Helpers of the concurrency tests: the exports as typed calls, the guest
// structures at the console's layout, routines placed in the title region,
// and a fake device with an interrupt thread.
#pragma once
#include <windows.h>

#include <cstdint>

#include "ktest.h"

struct GDpc {
    int16_t Type;
    uint8_t Inserted;
    uint8_t Padding;
    uint32_t Flink, Blink;
    uint32_t DeferredRoutine, DeferredContext, SystemArgument1, SystemArgument2;
};
static_assert(sizeof(GDpc) == 28);

struct GInterrupt {
    uint32_t ServiceRoutine, ServiceContext, BusInterruptLevel, Irql;
    uint8_t Connected, ShareVector, Mode, Pad;
    uint32_t ServiceCount;
    uint32_t DispatchCode[22];
};
static_assert(sizeof(GInterrupt) == 112);

struct GTimer {
    X_DISPATCHER_HEADER Header;
    uint64_t DueTime;
    uint32_t Flink, Blink;
    uint32_t Dpc;
    int32_t Period;
};
static_assert(sizeof(GTimer) == 40);

// A guest event as the title lays it out itself: Type 0 notification, 1 synchronization.
inline X_DISPATCHER_HEADER guest_event(uint8_t type, int32_t signal)
{
    X_DISPATCHER_HEADER h{};
    h.Type = type;
    h.Size = 4;
    h.SignalState = signal;
    return h;
}

inline uint32_t addr(const volatile void* p) { return (uint32_t)(uintptr_t)p; }

typedef void(__stdcall* GDpcRoutine)(GDpc* dpc, void* context, uint32_t arg1, uint32_t arg2);
typedef uint32_t(__stdcall* GIsr)(GInterrupt* interrupt, void* context);

// The exports through the table, with the parameter types of these tests.
struct KernelCalls {
    uint32_t(__stdcall* HalGetInterruptVector)(uint32_t level, uint8_t* irql);
    void(__stdcall* KeInitializeInterrupt)(GInterrupt*, GIsr, void* ctx, uint32_t vector, uint32_t irql,
                                           uint32_t mode, uint32_t share);
    uint32_t(__stdcall* KeConnectInterrupt)(GInterrupt*);
    uint32_t(__stdcall* KeDisconnectInterrupt)(GInterrupt*);
    uint32_t(__stdcall* KeSynchronizeExecution)(GInterrupt*, uint32_t(__stdcall*)(void*), void* ctx);
    void(__stdcall* KeInitializeDpc)(GDpc*, GDpcRoutine, void* ctx);
    uint32_t(__stdcall* KeInsertQueueDpc)(GDpc*, uint32_t arg1, uint32_t arg2);
    uint32_t(__stdcall* KeRemoveQueueDpc)(GDpc*);
    int32_t(__stdcall* KeSetEvent)(void* event, uint32_t increment, uint32_t wait);
    uint32_t(__stdcall* KeWaitForSingleObject)(void* object, uint32_t reason, uint32_t mode, uint32_t alertable,
                                               const int64_t* timeout);
    uint32_t(__stdcall* KeWaitForMultipleObjects)(uint32_t count, void* const* objects, uint32_t type,
                                                  uint32_t reason, uint32_t mode, uint32_t alertable,
                                                  const int64_t* timeout, void* blocks);
    uint32_t(__stdcall* NtCreateEvent)(HANDLE* handle, const X_OBJECT_ATTRIBUTES* attrs, uint32_t type,
                                       uint32_t initial);
    uint32_t(__stdcall* NtSetEvent)(HANDLE, uint32_t* previous);
    uint32_t(__stdcall* NtWaitForSingleObject)(HANDLE, uint32_t alertable, const int64_t* timeout);
    uint32_t(__stdcall* NtWaitForSingleObjectEx)(HANDLE, uint32_t mode, uint32_t alertable, const int64_t* timeout);
    uint32_t(__stdcall* NtClose)(HANDLE);
    uint32_t(__stdcall* NtDuplicateObject)(HANDLE source, HANDLE* target, uint32_t options);
    uint32_t(__stdcall* ObReferenceObjectByHandle)(HANDLE, uint32_t type, void** object);
    void(__fastcall* ObfDereferenceObject)(void* object);
    uint32_t(__stdcall* ObReferenceObjectByName)(const X_ANSI_STRING* name, uint32_t attrs, uint32_t type,
                                                 uint32_t parse, void** object);
    void(__stdcall* KeInitializeTimerEx)(GTimer*, uint32_t type);
    uint32_t(__stdcall* KeSetTimer)(GTimer*, int64_t due, GDpc*);
    uint32_t(__stdcall* KeSetTimerEx)(GTimer*, int64_t due, int32_t period, GDpc*);
    uint32_t(__stdcall* KeCancelTimer)(GTimer*);
    void(__stdcall* KeQuerySystemTime)(int64_t*);
    uint32_t(__stdcall* NtSetSystemTime)(const int64_t* now, int64_t* old);
    uint64_t(__stdcall* KeQueryPerformanceCounter)();
    uint64_t(__stdcall* KeQueryPerformanceFrequency)();
    uint32_t(__stdcall* KeDelayExecutionThread)(uint32_t mode, uint32_t alertable, const int64_t* interval);
    void(__stdcall* KeStallExecutionProcessor)(uint32_t us);
    uint32_t(__fastcall* KfRaiseIrql)(uint32_t level);
    void(__fastcall* KfLowerIrql)(uint32_t level);
};
const KernelCalls& kc();

// Seconds since an arbitrary start, from the host performance counter.
double now_s();

// The interrupt statistics as numbers (reading them starts a new period).
struct IsrStats {
    long isr, frozen, retries, gaveup;
    double freeze_ms;
    long gpu;
    double lock_avg_ms, run_avg_ms;
};
IsrStats isr_stats();

// Routines copied into the title region, so that interrupt delivery sees their
// instruction pointers as title code. Both are stdcall with one argument.
struct TitleCode {
    // Spins, counting in flag[1], until flag[0] is nonzero.
    void(__stdcall* spin_until)(volatile uint32_t* flag);
    // Spins for n (at least 1) pause instructions.
    void(__stdcall* spin_n)(uint32_t n);
};
const TitleCode& title_code();

// A device model reduced to its interrupt line and interrupt thread, which
// delivers as the device models do: while the line is up and a routine is
// connected, up to five deliveries back to back, then a zero-length sleep after
// each, at most 1002 per wake-up.
class FakeDevice {
public:
    FakeDevice(uint32_t irq, bool inline_dpcs);
    ~FakeDevice();
    void raise();  // line up, wake the interrupt thread
    void lower() { InterlockedExchange(&line_, 0); }
    // Waits until the interrupt thread has finished a round begun after the last raise().
    bool wait_round(DWORD ms);
    long delivered() const { return delivered_; }
    long rounds() const { return rounds_; }
    long last_round() const { return last_round_; }

private:
    static DWORD WINAPI main(void* self);
    uint32_t irq_;
    bool inline_;
    volatile LONG line_ = 0, stop_ = 0, delivered_ = 0, rounds_ = 0, last_round_ = 0;
    HANDLE wake_, done_, thread_;
};
