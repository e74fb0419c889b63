/*
 * Resolves kernel exports into typed function pointers, reads interrupt statistics as numbers,
 * copies two machine-code loops to a fixed address and runs a thread that delivers interrupts. The
 * call table and the copied routines are set up once, on first use. The device's thread shares
 * interlocked flags and counters with its callers: raise() sets the line and wakes the thread,
 * which delivers, publishes its counts and then signals the event that wait_round() waits on.
 */
#include "kconc.h"

#include <cstdio>
#include <cstring>

// The cast is unchecked, so the ordinal alone decides what a slot calls and must fit the slot's
// signature. An ordinal without a row leaves the slot null.
template <typename Fn>
static void bind(Fn* slot, uint16_t ordinal)
{
    const KernelExport* e = find_export(ordinal);
    *slot = e ? (Fn)e->addr : nullptr;
}

const KernelCalls& kc()
{
    static const KernelCalls calls = [] {
        KernelCalls c{};
        bind(&c.HalGetInterruptVector, 44);
        bind(&c.KeInitializeInterrupt, 109);
        bind(&c.KeConnectInterrupt, 98);
        bind(&c.KeDisconnectInterrupt, 100);
        bind(&c.KeSynchronizeExecution, 153);
        bind(&c.KeInitializeDpc, 107);
        bind(&c.KeInsertQueueDpc, 119);
        bind(&c.KeRemoveQueueDpc, 137);
        bind(&c.KeSetEvent, 145);
        bind(&c.KeWaitForSingleObject, 159);
        bind(&c.KeWaitForMultipleObjects, 158);
        bind(&c.NtCreateEvent, 189);
        bind(&c.NtSetEvent, 225);
        bind(&c.NtWaitForSingleObject, 233);
        bind(&c.NtWaitForSingleObjectEx, 234);
        bind(&c.NtClose, 187);
        bind(&c.NtDuplicateObject, 197);
        bind(&c.ObReferenceObjectByHandle, 246);
        bind(&c.ObfDereferenceObject, 250);
        bind(&c.ObReferenceObjectByName, 247);
        bind(&c.KeInitializeTimerEx, 113);
        bind(&c.KeSetTimer, 149);
        bind(&c.KeSetTimerEx, 150);
        bind(&c.KeCancelTimer, 97);
        bind(&c.KeQuerySystemTime, 128);
        bind(&c.NtSetSystemTime, 228);
        bind(&c.KeQueryPerformanceCounter, 126);
        bind(&c.KeQueryPerformanceFrequency, 127);
        bind(&c.KeDelayExecutionThread, 99);
        bind(&c.KeStallExecutionProcessor, 151);
        bind(&c.KfRaiseIrql, 160);
        bind(&c.KfLowerIrql, 161);
        return c;
    }();
    return calls;
}

double now_s()
{
    // Only differences between two results mean anything: a count of 25,000,000 at 10,000,000 per
    // second gives 2.5.
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return (double)c.QuadPart / (double)f.QuadPart;
}

IsrStats isr_stats()
{
    char buf[256];
    ke_isr_stats(buf, sizeof buf);
    // Zeroed first because sscanf stops at the first mismatch: a line ending after the freeze time
    // yields n = 5 and leaves the last three fields at 0.
    IsrStats s{};
    int n = sscanf(buf,
                   "isr %ld frozen %ld retries %ld gaveup %ld freeze-time %lf ms | gpu irq %ld: lock wait avg %lf ms, "
                   "isr+dpc avg %lf ms",
                   &s.isr, &s.frozen, &s.retries, &s.gaveup, &s.freeze_ms, &s.gpu, &s.lock_avg_ms, &s.run_avg_ms);
    if (n != 8) fprintf(stderr, "unexpected statistics line: %s\n", buf);
    return s;
}

const TitleCode& title_code()
{
    // Far above what the other tests of these executables place in the title region.
    static const TitleCode code = [] {
        // The backward jump of 10 bytes lands on the inc, so flag[1] grows by at least one even
        // when flag[0] is already set. Relative jumps let the bytes run at whatever address they
        // are copied to.
        static const uint8_t spin_until[] = {
            0x8B, 0x44, 0x24, 0x04,  // mov eax, [esp+4]
            0xFF, 0x40, 0x04,        // 1: inc dword [eax+4]
            0xF3, 0x90,              // pause
            0x83, 0x38, 0x00,        // cmp dword [eax], 0
            0x74, 0xF6,              // je 1b
            0xC2, 0x04, 0x00,        // ret 4
        };
        // The test follows the decrement, so n = 0 would wrap and spin 2^32 times.
        static const uint8_t spin_n[] = {
            0x8B, 0x4C, 0x24, 0x04,  // mov ecx, [esp+4]
            0xF3, 0x90,              // 1: pause
            0x49,                    // dec ecx
            0x75, 0xFB,              // jnz 1b
            0xC2, 0x04, 0x00,        // ret 4
        };
        // This range must already be mapped writable and executable. The first routine takes 17
        // bytes, well short of the second at 0x40.
        uint8_t* at = (uint8_t*)(uintptr_t)0x4A0000;
        memcpy(at, spin_until, sizeof spin_until);
        memcpy(at + 0x40, spin_n, sizeof spin_n);
        FlushInstructionCache(GetCurrentProcess(), at, 0x80);
        TitleCode c;
        c.spin_until = (void(__stdcall*)(volatile uint32_t*))(void*)at;
        c.spin_n = (void(__stdcall*)(uint32_t))(void*)(at + 0x40);
        return c;
    }();
    return code;
}

FakeDevice::FakeDevice(uint32_t irq, bool inline_dpcs) : irq_(irq), inline_(inline_dpcs)
{
    // Both events reset themselves after releasing one wait. They must exist before the thread
    // starts, since it waits on wake_ at once.
    wake_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    done_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, main, this, 0, nullptr);
}

FakeDevice::~FakeDevice()
{
    // Set before the wake-up, or the thread could see stop_ clear and wait again for good. The
    // handles are closed only after it has exited.
    InterlockedExchange(&stop_, 1);
    SetEvent(wake_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(wake_);
    CloseHandle(done_);
}

void FakeDevice::raise()
{
    // Discards a completion nobody waited for; the line goes up before the wake-up so the thread
    // finds it set.
    ResetEvent(done_);
    InterlockedExchange(&line_, 1);
    SetEvent(wake_);
}

bool FakeDevice::wait_round(DWORD ms) { return WaitForSingleObject(done_, ms) == WAIT_OBJECT_0; }

DWORD WINAPI FakeDevice::main(void* self)
{
    FakeDevice* d = (FakeDevice*)self;
    for (;;) {
        WaitForSingleObject(d->wake_, INFINITE);
        if (d->stop_) return 0;
        long n = 0;
        // A round ends when the line drops, a delivery reports failure or n reaches 1002. The
        // first Sleep(0) comes after the sixth delivery.
        while (d->line_ && n < 1002 && (d->inline_ ? ke_fire_interrupt_c(d->irq_) : ke_fire_interrupt(d->irq_))) {
            n++;
            if (n > 5) Sleep(0);
        }
        // Counts are published before done_ is set, so a released waiter reads this round's
        // numbers. A round with no delivery still counts in rounds_.
        InterlockedExchangeAdd(&d->delivered_, n);
        InterlockedExchange(&d->last_round_, n);
        InterlockedIncrement(&d->rounds_);
        SetEvent(d->done_);
    }
}
