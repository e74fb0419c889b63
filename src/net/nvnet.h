// The network adapter: a register file at 0xFEF00000 with its PHY, a transmit
// descriptor walk that drops the frames, and IRQ 4. There is no host network:
// the link is down from the start and stays down.
#pragma once
#include <cstdint>

#include "nv2a/compat/nv2a_compat.h"

constexpr uint32_t kNvNetBase = 0xFEF00000, kNvNetWindowSize = 0x10000;
constexpr uint32_t kNvNetRegsSize = 0x400;
constexpr uint32_t kNvNetDmaBufSize = 1628;
constexpr uint32_t kNvNetIrq = 4;

// The adapter's network client: the link-down flag comes first.
struct NvNetClient {
    bool link_down;
};

struct NvNetState {
    NvNetClient* nic;
    uint8_t conf[6];  // MAC address, left zero
    uint8_t regs[kNvNetRegsSize];  // by register address
    uint32_t phy_regs[6];
    uint32_t tx_dma_buf_offset;
    uint8_t tx_dma_buf[kNvNetDmaBufSize];
    uint8_t rx_dma_buf[kNvNetDmaBufSize];
    OsTimer autoneg_timer;  // created, never armed: the link never comes up
    uint8_t tx_ring_index, rx_ring_index;
};

// Start-up: the interrupt event and thread, then nvnet_host_init.
void nvnet_init();
// Resets the adapter, registers its window and logs.
void nvnet_host_init();
// Power-on state, with guest physical memory p at guest + (p & 0x0FFFFFFF)
// (up to `size` bytes: descriptors and frames outside are refused).
void nvnet_reset(uint8_t* guest, uint32_t size);
uint32_t nvnet_host_mmio_read(void* opaque, uint32_t offset, unsigned size);
void nvnet_host_mmio_write(void* opaque, uint32_t offset, uint32_t value, unsigned size);
// Records the interrupt line and, when it is up, wakes the interrupt thread.
void nvnet_host_set_irq(bool level);
bool nvnet_irq_line();
// Delivers interrupts while the line is up and a routine is connected: five
// back to back, then each after a yield, at most 1000; returns how many.
int nvnet_irq_deliver_burst(bool (*fire)(uint32_t irq));

NvNetState* nvnet_state();
