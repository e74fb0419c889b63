// The NV2A device state and the register blocks' handler pairs, shared by the
// NV2A units. Free of <windows.h>.
#pragma once
#include <atomic>
#include <cstdint>

#include "nv2a/compat/nv2a_compat.h"

struct MemoryRegion {
    uint8_t* ptr;
    uint64_t size;
};

struct VGADisplayParams {
    int line_offset;
    int start_addr;
    int line_compare;
};

struct VGACommonState {
    uint8_t msr;
    uint8_t sr_index;
    uint8_t sr[256];
    uint8_t gr_index;
    uint8_t gr[256];
    uint8_t ar_index;
    uint8_t ar[32];
    uint8_t ar_flip_flop;
    uint8_t cr_index;
    uint8_t cr[256];
    uint8_t dac_state;
    void (*get_resolution)(VGACommonState* s, int* width, int* height);
    void (*get_params)(VGACommonState* s, VGADisplayParams* params);
};

// What the host reads of PGRAPH; the engine's own state joins it with the
// command path.
struct PGRAPHState {
    OsMutex lock;
    uint32_t pending_interrupts;
    uint32_t enabled_interrupts;
    bool waiting_for_nop;
    bool waiting_for_flip;
    bool waiting_for_context_switch;
    uint32_t regs_[8192];
};

struct NV2AState {
    bool exiting;
    VGACommonState vga;
    MemoryRegion* vram;
    uint8_t* vram_ptr;
    MemoryRegion ramin;
    uint8_t* ramin_ptr;

    struct {
        uint32_t pending_interrupts;
        uint32_t enabled_interrupts;
    } pmc;

    struct {
        uint32_t pending_interrupts;
        uint32_t enabled_interrupts;
        uint32_t regs[8192];  // by byte offset
        OsMutex lock;
        OsThread thread;
        OsCond fifo_cond;
        OsCond fifo_idle_cond;
        bool fifo_kick;
        bool halt;
    } pfifo;

    struct {
        uint32_t regs[4096];  // by byte offset
    } pvideo;

    struct {
        uint32_t pending_interrupts;
        uint32_t enabled_interrupts;
        uint32_t numerator;
        uint32_t denominator;
        uint64_t alarm_time;
        uint64_t time_offset;
        OsTimer timer;
    } ptimer;

    struct {
        uint32_t regs[4096];  // by byte offset
    } pfb;

    PGRAPHState pgraph;

    struct {
        uint32_t pending_interrupts;
        uint32_t enabled_interrupts;
        hwaddr start;  // scan-out address
        uint32_t raster;
    } pcrtc;

    struct {
        uint32_t core_clock_coeff;
        uint64_t core_clock_freq;  // Hz
        uint32_t memory_clock_coeff;
        uint32_t video_clock_coeff;
        uint32_t general_control;
        uint32_t fp_vdisplay_end;
        uint32_t fp_vcrtc;
        uint32_t fp_vsync_end;
        uint32_t fp_vvalid_end;
        uint32_t fp_hdisplay_end;
        uint32_t fp_hcrtc;
        uint32_t fp_hvalid_end;
    } pramdac;

    struct {
        uint16_t write_mode_address;  // next palette byte
        uint8_t palette[768];         // 256 entries of red, green, blue
    } puserdac;
};

// The block bits of the PMC pending word, derived from the blocks' own masks.
constexpr uint32_t kPmcIntrPfifo = 1u << 8;
constexpr uint32_t kPmcIntrPgraph = 1u << 12;
constexpr uint32_t kPmcIntrPtimer = 1u << 20;
constexpr uint32_t kPmcIntrPcrtc = 1u << 24;
constexpr uint32_t kPmcIntrBlockBits = kPmcIntrPfifo | kPmcIntrPgraph | kPmcIntrPtimer | kPmcIntrPcrtc;

constexpr uint32_t kPcrtcIntrVblank = 1u << 0;

// Clear-on-write status words: the written ones clear.
static inline uint32_t nv2a_w1c(uint32_t word, uint64_t written) { return word & ~(uint32_t)written; }

// Serialises every register access, the vblank tick and the PTIMER alarm.
// Recursive.
void nv2a_bql_lock();
void nv2a_bql_unlock();
bool nv2a_bql_held();

// Recomputes the interrupt line from the block masks; called under the big lock
// after every change of a pending or enabled mask.
void nv2a_update_irq(NV2AState* d);

// Incremented by every change that may alter the scanned-out picture.
extern std::atomic<uint32_t> g_nv2a_display_gen;

typedef uint64_t (*nv2a_block_read_fn)(void* opaque, hwaddr addr, unsigned size);
typedef void (*nv2a_block_write_fn)(void* opaque, hwaddr addr, uint64_t val, unsigned size);

// Handler pairs of the register blocks: `opaque` is the NV2AState, `addr` the
// offset inside the block, `size` 1, 2 or 4 bytes.
uint64_t pmc_read(void* opaque, hwaddr addr, unsigned size);
void pmc_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pbus_read(void* opaque, hwaddr addr, unsigned size);
void pbus_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t prma_read(void* opaque, hwaddr addr, unsigned size);
void prma_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pvideo_read(void* opaque, hwaddr addr, unsigned size);
void pvideo_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t ptimer_read(void* opaque, hwaddr addr, unsigned size);
void ptimer_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pcounter_read(void* opaque, hwaddr addr, unsigned size);
void pcounter_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pvpe_read(void* opaque, hwaddr addr, unsigned size);
void pvpe_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t ptv_read(void* opaque, hwaddr addr, unsigned size);
void ptv_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t prmfb_read(void* opaque, hwaddr addr, unsigned size);
void prmfb_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t prmvio_read(void* opaque, hwaddr addr, unsigned size);
void prmvio_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pfb_read(void* opaque, hwaddr addr, unsigned size);
void pfb_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pstraps_read(void* opaque, hwaddr addr, unsigned size);
void pstraps_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pcrtc_read(void* opaque, hwaddr addr, unsigned size);
void pcrtc_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t prmcio_read(void* opaque, hwaddr addr, unsigned size);
void prmcio_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t pramdac_read(void* opaque, hwaddr addr, unsigned size);
void pramdac_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t prmdio_read(void* opaque, hwaddr addr, unsigned size);
void prmdio_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);

// PBUS keeps the PCI command word outside the device state; this sets its
// power-on value.
void pbus_init();

// Bytes from blit_base that may be written before the end of a tile region.
hwaddr nv_clip_gpu_tile_blit(NV2AState* d, hwaddr blit_base, hwaddr len);

// Core clock of an NVPLL coefficient (0 when its M is 0).
uint32_t pramdac_core_clock(uint32_t coeff);

void ptimer_init(NV2AState* d);
void ptimer_reset(NV2AState* d);
void schedule_os_timer(NV2AState* d);
void ptimer_alarm_fired(void* opaque);
// The nanosecond clock PTIMER derives its count and alarm deadlines from;
// null restores os_clock_get_ns.
void ptimer_set_clock(int64_t (*clock)());

uint32_t vga_ioport_read(VGACommonState* s, uint32_t port);
void vga_ioport_write(VGACommonState* s, uint32_t port, uint32_t val);

// One row of the register window's block table.
struct NV2ABlockInfo {
    const char* name;
    hwaddr offset;
    uint64_t size;
    struct {
        nv2a_block_read_fn read;
        nv2a_block_write_fn write;
    } ops;
};

// The block that owns a window offset, or null.
const NV2ABlockInfo* nv2a_block_at(uint32_t addr);

// Power-on values of a zeroed device state, apart from PTIMER's host timer.
void nv2a_power_on(NV2AState* d);

// Delivers the raised line to the title while it stays up, at most 1,002
// times; returns the number of deliveries.
int nv2a_irq_deliver_burst(bool (*fire)(int irq));

// The vblank thread's schedule, kept from an absolute start so that errors do
// not accumulate.
struct VblankSchedule {
    int64_t start;  // performance counter
    int64_t n;      // ticks since start
};
// Moves to the next tick and returns the wait before it in 100 ns units (none
// when below 1). A schedule more than a second late restarts from `now`.
int64_t nv2a_vblank_next_wait(VblankSchedule* s, int64_t now, int64_t freq, int hz);

// One vertical blank: under the big lock.
void nv2a_vblank_tick(NV2AState* d);

void nv2a_get_resolution(VGACommonState* s, int* width, int* height);
void nv2a_get_params(VGACommonState* s, VGADisplayParams* params);
