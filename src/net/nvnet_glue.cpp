// The network adapter's host side: its register window, its interrupt line and
// the thread that delivers IRQ 4 to the title.
#include <windows.h>

#include <atomic>

#include "cpu/mmio.h"
#include "kernel/kernel.h"
#include "log.h"
#include "net/nvnet.h"

// The cap ends a burst even if the line never drops.
constexpr int kIrqBurstDirect = 5, kIrqBurstMax = 1000;

// Auto-reset: one wait consumes the signal, and several signals during a burst merge into one.
static HANDLE g_irq_event;
static std::atomic<bool> g_irq_line;

static void autoneg_expired(void*) {}

void nvnet_host_set_irq(bool level)
{
    g_irq_line = level;
    // The level is stored first, so the woken thread finds the line up. Lowering it needs no
    // signal, because the burst loop rereads the line before each delivery.
    if (level && g_irq_event) SetEvent(g_irq_event);
}

bool nvnet_irq_line() { return g_irq_line.load(); }

int nvnet_irq_deliver_burst(bool (*fire)(uint32_t irq))
{
    int delivered = 0;
    while (g_irq_line.load() && delivered < kIrqBurstMax) {
        if (!fire(kNvNetIrq)) break;
        delivered++;
        // The count is already raised here: the fifth delivery gives 5 > 5, no yield, and the
        // sixth is the first followed by one.
        if (delivered > kIrqBurstDirect) Sleep(0);
    }
    return delivered;
}

static DWORD WINAPI nvnet_irq_thread(void*)
{
    for (;;) {
        WaitForSingleObject(g_irq_event, INFINITE);
        nvnet_irq_deliver_burst(ke_fire_interrupt);
    }
    return 0;
}

void nvnet_host_init()
{
    NvNetState* s = nvnet_state();
    nvnet_reset((uint8_t*)(uintptr_t)kGuestRamBase, kGuestPhysSize);
    timer_init_full(&s->autoneg_timer, OS_CLOCK_VIRTUAL, 1, autoneg_expired, s);
    mmio_register_c(kNvNetBase, kNvNetWindowSize, nvnet_host_mmio_read, nvnet_host_mmio_write, s, "NVNET");
    nv2a_log("nvnet: initialized (link down)");
}

void nvnet_init()
{
    // The event must exist before the thread, which waits on it at once.
    g_irq_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!g_irq_event) fatal("nvnet: cannot create the interrupt event (%lu)", GetLastError());
    HANDLE t = CreateThread(nullptr, 0, nvnet_irq_thread, nullptr, 0, nullptr);
    if (!t) fatal("nvnet: cannot create the interrupt thread (%lu)", GetLastError());
    // Closing the handle does not stop the thread, which runs until the process ends.
    CloseHandle(t);
    nvnet_host_init();
}
