// The NV2A device state and the register blocks' handler pairs, shared by the
// NV2A units. Free of <windows.h>.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "log.h"
#include "nv2a/compat/nv2a_compat.h"
#include "nv2a/pgraph/pgraph.h"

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
        // A batch of the fetcher runs without pfifo.lock and ends early when
        // this is nonzero: bits 0-15 are the fetcher registers the title wrote
        // meanwhile (see pfifo_title_wrote), bits 16-31 count the threads
        // waiting for the PGRAPH lock it holds.
        std::atomic<uint32_t> batch_yield;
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

// The log's capped-line helper under the device models' name.
static inline bool nv2a_take_log_slot(std::atomic<int>& used, int limit) { return log_take_slot(used, limit); }

// A diagnostic switch: the variable is set and not empty.
static inline bool nv2a_env_on(const char* name)
{
    const char* v = getenv(name);
    return v && *v;
}

// Serialises every register access, the vblank tick and the PTIMER alarm.
// Recursive.
void nv2a_bql_lock();
void nv2a_bql_unlock();
bool nv2a_bql_held();

// Ends the process at once with `code`, after flushing the log.
[[noreturn]] void nv2a_exit_process(int code);
// Performance-counter ticks (ps_now) in milliseconds.
double nv2a_ticks_to_ms(int64_t ticks);
unsigned long nv2a_thread_id();
int64_t ps_now();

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
// The core clock changed (PRAMDAC): an enabled alarm is scheduled anew.
void ptimer_core_clock_changed(NV2AState* d);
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
int nv2a_irq_deliver_burst(bool (*fire)(uint32_t irq));

// The vblank thread's schedule, kept from an absolute start so that errors do
// not accumulate.
struct VblankSchedule {
    int64_t start;  // performance counter
    int64_t n;      // ticks since start
};
// Moves to the next tick and returns the wait before it in 100 ns units (none
// when below 1). A schedule more than a second late restarts from `now`.
int64_t nv2a_vblank_next_wait(VblankSchedule* s, int64_t now, int64_t freq, int hz);
// The vertical blanks per second the vblank thread keeps (nv2a_set_refresh_rate).
int nv2a_refresh_rate();

// One vertical blank: under the big lock.
void nv2a_vblank_tick(NV2AState* d);

void nv2a_get_resolution(VGACommonState* s, int* width, int* height);
void nv2a_get_params(VGACommonState* s, VGADisplayParams* params);

// The command fetcher: the PFIFO block, the channel window and the PFIFO thread.
uint64_t pfifo_read(void* opaque, hwaddr addr, unsigned size);
void pfifo_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);
uint64_t user_read(void* opaque, hwaddr addr, unsigned size);
void user_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);

// Wakes the fetcher; the caller holds pfifo.lock.
void pfifo_kick(NV2AState* d);
// A title write of a PFIFO register, under pfifo.lock: when a batch is running,
// a fetcher register keeps the title's value and the batch ends.
void pfifo_title_wrote(NV2AState* d, hwaddr reg);
// The PGRAPH lock for a thread other than the PFIFO thread (register accesses):
// a running batch lets it in at its next step.
void pgraph_lock_for_access(NV2AState* d);

enum FIFOEngine { ENGINE_SOFTWARE = 0, ENGINE_GRAPHICS = 1, ENGINE_DVD = 2 };

struct RAMHTEntry {
    uint32_t handle;
    hwaddr instance;  // byte address in instance memory
    FIFOEngine engine;
    unsigned channel_id;
    bool valid;
};
RAMHTEntry ramht_lookup(NV2AState* d, uint32_t handle);

struct DMAObject {
    uint32_t dma_class;
    uint32_t dma_target;
    hwaddr address;
    hwaddr limit;
};
// A DMA object in instance memory; one that does not lie wholly inside
// instance memory reads as all zeros.
DMAObject nv_dma_load(NV2AState* d, hwaddr dma_obj_address);
// Host pointer of the object's guest-RAM address (always inside the 128 MiB
// window) and its limit in *len.
void* nv_dma_map(NV2AState* d, hwaddr dma_obj_address, hwaddr* len);
// Bytes of guest RAM from a pointer into it to the end of the device's RAM
// (0 for a pointer outside it): what a title-controlled length is clipped to.
hwaddr nv2a_vram_bytes_from(NV2AState* d, const void* p);
// A word of instance memory; 0 outside it.
uint32_t nv2a_ramin_word(NV2AState* d, hwaddr offset);

// One pusher pass; the caller holds pfifo.lock.
void pfifo_run_pusher(NV2AState* d);
void* pfifo_thread(void* arg);
// Starts the fetcher's put tracking afresh (a new device in tests).
void pfifo_reset_put_tracking();

// Incremented each time the fetcher sees a new put pointer.
extern std::atomic<uint32_t> g_nv2a_kick_epoch;
bool nv2a_renderer_ready();
extern std::atomic<bool> g_nv2a_renderer_ready;

// Guest-RAM change tracking over the host's write watching of the lower guest
// window, with per-client dirty maps of 4 KiB pages.
enum {
    DIRTY_MEMORY_VGA = 0,
    DIRTY_MEMORY_CODE = 1,
    DIRTY_MEMORY_MIGRATION = 2,
    DIRTY_MEMORY_NV2A = 3,
    DIRTY_MEMORY_NV2A_TEX = 4,
    DIRTY_MEMORY_NUM = 5,
};
// The one tracked region: all of guest RAM, set up by nv2a_host_init.
MemoryRegion* nv2a_vram_region();
bool memory_region_test_and_clear_dirty(MemoryRegion* mr, hwaddr addr, hwaddr size, unsigned client);
void memory_region_set_dirty(MemoryRegion* mr, hwaddr addr, hwaddr size);
void memory_region_set_client_dirty(MemoryRegion* mr, hwaddr addr, hwaddr size, unsigned client);
void nv2a_dirty_discard(hwaddr addr, hwaddr size);
void nv2a_dirty_sync_range(hwaddr addr, hwaddr size);
// The tracker's counters since the statistics lines last took them.
struct DirtyCounters {
    int64_t queries;     // range syncs
    int64_t sync_calls;  // host write-watch queries
    int64_t discards;
};
DirtyCounters nv2a_dirty_counters();

// Watched guest-RAM ranges: their pages are made inaccessible, so that the
// first access by title code calls back on the faulting thread.
typedef void (*MemAccessCallbackFunc)(void* opaque, MemoryRegion* mr, hwaddr addr, hwaddr len, bool write);
struct MemAccessCallback {
    hwaddr addr;  // guest offset
    hwaddr len;
    MemAccessCallbackFunc cb;
    void* opaque;
    MemoryRegion* mr;
    bool armed;  // its pages are inaccessible now
    MemAccessCallback* next;
};
MemAccessCallback* mem_access_callback_insert(void* cpu, MemoryRegion* mr, hwaddr addr, hwaddr len,
                                              MemAccessCallbackFunc cb, void* opaque);
void mem_access_callback_remove_by_ref(void* cpu, MemAccessCallback* cb);
// Closes the pages of every watch that is open; once per PFIFO pass.
void nv2a_arm_access_callbacks();
bool nv2a_gl_is_guest_ptr(const void* p);
// Lifts the traps over a range before OpenGL reads or writes it directly.
void nv2a_gl_guest_access(const void* p, size_t len, bool write);

// PFIFO registers, by byte offset; USER and the diagnostics reach some of them.
enum {
    NV_PFIFO_INTR_0 = 0x100,
    NV_PFIFO_INTR_EN_0 = 0x140,
    NV_PFIFO_RAMHT = 0x210,
    NV_PFIFO_RUNOUT_STATUS = 0x400,
    NV_PFIFO_MODE = 0x504,
    NV_PFIFO_CACHE1_PUSH0 = 0x1200,
    NV_PFIFO_CACHE1_PUSH1 = 0x1204,
    NV_PFIFO_CACHE1_STATUS = 0x1214,
    NV_PFIFO_CACHE1_DMA_PUSH = 0x1220,
    NV_PFIFO_CACHE1_DMA_STATE = 0x1228,
    NV_PFIFO_CACHE1_DMA_INSTANCE = 0x122C,
    NV_PFIFO_CACHE1_DMA_PUT = 0x1240,
    NV_PFIFO_CACHE1_DMA_GET = 0x1244,
    NV_PFIFO_CACHE1_REF = 0x1248,
    NV_PFIFO_CACHE1_DMA_SUBROUTINE = 0x124C,
    NV_PFIFO_CACHE1_PULL0 = 0x1250,
    NV_PFIFO_CACHE1_PULL1 = 0x1254,
    NV_PFIFO_CACHE1_ENGINE = 0x1280,
    NV_PFIFO_CACHE1_DMA_DCOUNT = 0x12A0,
    NV_PFIFO_CACHE1_DMA_GET_JMP_SHADOW = 0x12A4,
    NV_PFIFO_CACHE1_DMA_RSVD_SHADOW = 0x12A8,
    NV_PFIFO_CACHE1_DMA_DATA_SHADOW = 0x12AC,
};
constexpr uint32_t kPfifoPush1ChidMask = 0x1F;
constexpr uint32_t kPfifoStatusLowMark = 1u << 4;
constexpr uint32_t kPfifoDmaPushAccess = 1u << 0;
constexpr uint32_t kPfifoDmaPushSuspended = 1u << 12;
// DMA state: bit 0 non-increasing, bits 2-12 method >> 2, 13-15 subchannel,
// 18-28 count, 29-31 error.
constexpr uint32_t kDmaStateNonInc = 1u << 0;
constexpr uint32_t kDmaStateErrorShift = 29;
enum {
    NV_PFIFO_ERROR_NONE = 0,
    NV_PFIFO_ERROR_CALL = 1,
    NV_PFIFO_ERROR_RETURN = 3,
    NV_PFIFO_ERROR_RESERVED_CMD = 4,
    NV_PFIFO_ERROR_PROTECTION = 6,
};
