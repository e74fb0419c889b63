// The network adapter's register file, its PHY behind MDIO and the transmit
// descriptor walk. Free of <windows.h>; the host side is nvnet_glue.
#include "net/nvnet.h"

#include <atomic>
#include <cstring>

#include "log.h"

enum {
    NVNET_IRQ_STATUS = 0x000,
    NVNET_IRQ_MASK = 0x004,
    NVNET_DMA_CONTROL = 0x084,
    NVNET_TX_RING_BASE = 0x100,
    NVNET_RX_RING_BASE = 0x104,
    NVNET_RING_SIZE = 0x108,
    NVNET_TX_CURRENT = 0x11C,
    NVNET_RX_CURRENT = 0x120,
    NVNET_TX_RX_STOPPED = 0x130,  // 0x80000000 after the control word is cleared
    NVNET_TX_NEXT = 0x134,
    NVNET_RX_NEXT = 0x138,
    NVNET_TX_RX_CONTROL = 0x144,
    NVNET_MII_STATUS = 0x180,
    NVNET_LINK_STATUS = 0x188,
    NVNET_MDIO_CONTROL = 0x190,
    NVNET_MDIO_DATA = 0x194,
};

constexpr uint32_t kDmaControlEnable = 1u << 0;
constexpr uint32_t kControlStart = 1u << 0, kControlResetStatus = 1u << 1, kControlStop = 1u << 2;
constexpr uint32_t kControlIdle = 1u << 3, kControlResetRings = 1u << 4;
constexpr uint32_t kStatusTxDone = 0x10;
constexpr uint32_t kStoppedMark = 0x80000000u;
constexpr uint32_t kLinkStatusUp = 1u << 2;
constexpr uint32_t kMdioWrite = 1u << 10, kMdioBusy = 1u << 15;
constexpr unsigned kMdioAddressShift = 5;
constexpr uint32_t kMdioFieldMask = 0x1F;
constexpr unsigned kPhyAddress = 1;
constexpr uint32_t kPhyStatusLink = 1u << 2;
constexpr uint32_t kPhyStatusLinkBits = 0x24;  // link status, auto-negotiation complete
constexpr uint32_t kPhyPartnerLinkBit = 0x4000;
constexpr uint32_t kRingNone = 0xFFFF;
constexpr uint32_t kDescOwned = 1u << 31;  // in the word at +4: flags are bits 16-31
constexpr uint32_t kDescLast = 1u << 16;
constexpr uint16_t kDescReleaseMask = 0x3F7;
constexpr uint32_t kGuestPhysMask = 0x0FFFFFFF;
constexpr int kRefusalLogLimit = 16;

static const uint32_t kPhyPowerOn[6] = {0x1100, 0x002C, 0, 0, 0x03E0, 0x03E0};

static NvNetClient g_nic;
static NvNetState g_nvnet;
static uint8_t* g_guest;
static uint32_t g_guest_size;
static std::atomic<int> g_access_refusals, g_frame_refusals;

static void nvnet_update_irq(NvNetState* s);
static void nvnet_transmit(NvNetState* s);

static uint32_t reg32(const NvNetState* s, uint32_t offset)
{
    uint32_t v;
    memcpy(&v, s->regs + offset, 4);
    return v;
}

static void set_reg32(NvNetState* s, uint32_t offset, uint32_t v) { memcpy(s->regs + offset, &v, 4); }

// The first kRefusalLogLimit refusals of each kind are logged.
static bool take_log_slot(std::atomic<int>& used)
{
    return used.load(std::memory_order_relaxed) < kRefusalLogLimit && used.fetch_add(1) < kRefusalLogLimit;
}

NvNetState* nvnet_state() { return &g_nvnet; }

void nvnet_reset(uint8_t* guest, uint32_t size)
{
    NvNetState* s = &g_nvnet;
    OsTimer timer = s->autoneg_timer;
    memset(s, 0, sizeof *s);
    s->autoneg_timer = timer;
    g_guest = guest;
    g_guest_size = size;
    g_nic.link_down = true;
    s->nic = &g_nic;
    set_reg32(s, NVNET_TX_RX_CONTROL, kControlIdle);
    memcpy(s->phy_regs, kPhyPowerOn, sizeof s->phy_regs);
    if (s->nic->link_down) {
        s->phy_regs[1] &= ~kPhyStatusLinkBits;
        s->phy_regs[5] &= ~kPhyPartnerLinkBit;
        set_reg32(s, NVNET_LINK_STATUS, reg32(s, NVNET_LINK_STATUS) & ~kLinkStatusUp);
    }
}

// The register file takes aligned accesses only: a read whose offset is not a
// multiple of its size, a write off a 4-byte boundary and a narrow MDIO
// control access are refused, so nothing reaches past the file.
static bool access_ok(uint32_t offset, unsigned size, bool write)
{
    if (size != 1 && size != 2 && size != 4) return false;
    if (offset % (write ? 4 : size) != 0) return false;
    return !(offset == NVNET_MDIO_CONTROL && size != 4);
}

uint32_t nvnet_host_mmio_read(void* opaque, uint32_t offset, unsigned size)
{
    NvNetState* s = (NvNetState*)opaque;
    if (offset >= kNvNetRegsSize) return 0;
    if (!access_ok(offset, size, false)) {
        if (take_log_slot(g_access_refusals))
            logf("nvnet: guest read of %u bytes at %03x refused (misaligned)", size, offset);
        return 0;
    }
    uint32_t v = 0;
    memcpy(&v, s->regs + offset, size);
    return v;
}

static void mdio_access(NvNetState* s, uint32_t control)
{
    unsigned phy = (control >> kMdioAddressShift) & kMdioFieldMask;
    unsigned reg = control & kMdioFieldMask;
    if (control & kMdioWrite) {
        if (phy == kPhyAddress && reg <= 5) s->phy_regs[reg] = reg32(s, NVNET_MDIO_DATA) & 0xFFFF;
    } else {
        uint32_t v = phy != kPhyAddress ? 0xFFFFFFFFu : reg > 5 ? 0 : s->phy_regs[reg];
        set_reg32(s, NVNET_MDIO_DATA, v);
    }
    set_reg32(s, NVNET_MDIO_CONTROL, control & ~kMdioBusy);
}

static void write_control(NvNetState* s, uint32_t value)
{
    uint32_t old = reg32(s, NVNET_TX_RX_CONTROL);
    set_reg32(s, NVNET_TX_RX_CONTROL, (value & ~kControlIdle) | (old & kControlIdle));
    if ((value & kControlStart) && !(value & kControlStop) && (reg32(s, NVNET_DMA_CONTROL) & kDmaControlEnable) &&
        (s->phy_regs[1] & kPhyStatusLink))
        nvnet_transmit(s);
    if (value & kControlResetRings) {
        set_reg32(s, NVNET_TX_CURRENT, reg32(s, NVNET_TX_RING_BASE));
        set_reg32(s, NVNET_TX_NEXT, reg32(s, NVNET_TX_RING_BASE));
        set_reg32(s, NVNET_RX_CURRENT, reg32(s, NVNET_RX_RING_BASE));
        set_reg32(s, NVNET_RX_NEXT, reg32(s, NVNET_RX_RING_BASE));
        s->tx_dma_buf_offset = 0;
    }
    if (value & kControlResetStatus) set_reg32(s, NVNET_IRQ_STATUS, 0);
    else if (value == 0) set_reg32(s, NVNET_TX_RX_STOPPED, kStoppedMark);
}

void nvnet_host_mmio_write(void* opaque, uint32_t offset, uint32_t value, unsigned size)
{
    NvNetState* s = (NvNetState*)opaque;
    if (offset >= kNvNetRegsSize) return;
    if (!access_ok(offset, size, true)) {
        if (take_log_slot(g_access_refusals))
            logf("nvnet: guest write of %u bytes at %03x refused (misaligned)", size, offset);
        return;
    }
    // A narrow write lands in the register's low bytes; the rules below see
    // the whole register as it would then read.
    uint32_t merged = reg32(s, offset);
    memcpy(&merged, &value, size);
    switch (offset) {
    case NVNET_IRQ_STATUS:
    case NVNET_MII_STATUS:
        set_reg32(s, offset, reg32(s, offset) & ~value);
        break;
    case NVNET_TX_RX_CONTROL:
        // The transmit raises its own interrupt; no update follows the control word.
        write_control(s, merged);
        return;
    case NVNET_MDIO_CONTROL:
        mdio_access(s, value);
        return;
    default:
        memcpy(s->regs + offset, &value, size);
        break;
    }
    nvnet_update_irq(s);
}

static void nvnet_update_irq(NvNetState* s)
{
    nvnet_host_set_irq((reg32(s, NVNET_IRQ_STATUS) & reg32(s, NVNET_IRQ_MASK)) != 0);
}

// Guest physical memory [p, p + n) on the host, or null when it is not wholly
// inside guest RAM.
static uint8_t* guest_range(uint32_t p, uint32_t n)
{
    uint32_t off = p & kGuestPhysMask;
    if (!g_guest || off > g_guest_size || g_guest_size - off < n) return nullptr;
    return g_guest + off;
}

// Walks the transmit ring from the next descriptor, taking every descriptor the
// adapter owns until the last one of a frame; the frame is then dropped.
static void nvnet_transmit(NvNetState* s)
{
    uint32_t control = reg32(s, NVNET_TX_RX_CONTROL) & ~(kControlStop | kControlIdle);
    set_reg32(s, NVNET_TX_RX_CONTROL, control);
    uint32_t count = reg32(s, NVNET_RING_SIZE) & 0xFFFF;
    if (count == kRingNone) {
        set_reg32(s, NVNET_TX_RX_CONTROL, control | kControlIdle);
        return;
    }
    const uint32_t base = reg32(s, NVNET_TX_RING_BASE);
    const uint32_t last_desc = base + count * 8;  // base + (size + 1) * 8 - 8
    for (uint32_t i = 0; i <= count; i++) {
        uint32_t cur = reg32(s, NVNET_TX_NEXT);
        if (cur < base || cur > last_desc) cur = base;
        set_reg32(s, NVNET_TX_CURRENT, cur);
        uint8_t* desc = guest_range(cur, 8);
        uint32_t word1 = 0;
        if (desc) memcpy(&word1, desc + 4, 4);
        if (!(word1 & kDescOwned)) break;
        uint32_t addr;
        memcpy(&addr, desc, 4);
        uint32_t len = (word1 & 0xFFFF) + 1;
        const uint8_t* src = guest_range(addr, len);
        if (src && len <= kNvNetDmaBufSize - s->tx_dma_buf_offset) {
            memcpy(s->tx_dma_buf + s->tx_dma_buf_offset, src, len);
            s->tx_dma_buf_offset += len;
        } else {
            // The frame would overflow the buffer or lies outside guest RAM: it
            // is dropped as every frame is, without its bytes.
            if (take_log_slot(g_frame_refusals))
                logf("nvnet: guest transmit of %u bytes from %08x at frame offset %u refused (buffer %u bytes)", len,
                     addr, s->tx_dma_buf_offset, kNvNetDmaBufSize);
        }
        if (word1 & kDescLast) s->tx_dma_buf_offset = 0;
        uint16_t flags = (uint16_t)(word1 >> 16) & kDescReleaseMask;
        memcpy(desc + 6, &flags, 2);
        set_reg32(s, NVNET_TX_NEXT, cur + 8 > last_desc ? base : cur + 8);
        if (word1 & kDescLast) {
            set_reg32(s, NVNET_TX_RX_CONTROL, reg32(s, NVNET_TX_RX_CONTROL) | kControlIdle);
            set_reg32(s, NVNET_IRQ_STATUS, reg32(s, NVNET_IRQ_STATUS) | kStatusTxDone);
            nvnet_update_irq(s);
            return;
        }
    }
    set_reg32(s, NVNET_TX_RX_CONTROL, reg32(s, NVNET_TX_RX_CONTROL) | kControlIdle);
}
