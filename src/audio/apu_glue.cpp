// The APU's start-up entry and its interrupt thread: the frame thread and the
// ISTS writes set the line level, the thread delivers IRQ 5 to the title while
// the line stays up and a routine is connected.
#include "audio/apu_glue.h"

#include <windows.h>

#include <atomic>

#include "apu/apu.h"
#include "kernel/kernel.h"
#include "log.h"

static std::atomic<bool> g_apu_irq_level;
static HANDLE g_apu_irq_event;

constexpr uint32_t kApuIrq = 5;
constexpr int kIrqCallsPerWake = 1000;
constexpr int kIrqBackToBack = 6;

void mcpx_apu_host_set_irq(bool level)
{
    g_apu_irq_level = level;
    if (level) SetEvent(g_apu_irq_event);
}

bool mcpx_apu_host_irq_level() { return g_apu_irq_level; }

static DWORD WINAPI apu_irq_thread(void*)
{
    logf("apu irq thread: tid %lu", GetCurrentThreadId());
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    for (;;) {
        WaitForSingleObject(g_apu_irq_event, INFINITE);
        for (int calls = 0; calls < kIrqCallsPerWake && g_apu_irq_level; calls++) {
            if (!ke_fire_interrupt(kApuIrq)) break;
            if (calls + 1 >= kIrqBackToBack) Sleep(0);
        }
    }
    return 0;
}

void apu_init(void)
{
    g_apu_irq_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!g_apu_irq_event) fatal("apu: cannot create the interrupt event (%lu)", GetLastError());
    HANDLE t = CreateThread(nullptr, 0, apu_irq_thread, nullptr, 0, nullptr);
    if (!t) fatal("apu: cannot start the interrupt thread (%lu)", GetLastError());
    CloseHandle(t);
    mcpx_apu_host_init((uint8_t*)(uintptr_t)0x80000000, 0x10000000);
}
