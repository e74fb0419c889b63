// The MCPX audio processing unit: its state, shared by the register window and
// frame thread, the voice processor, the GP and EP units and the monitor tap.
// Free of <windows.h>.
#pragma once
#include <atomic>
#include <cstdint>

#include <samplerate.h>

#include "nv2a/compat/nv2a_compat.h"
#include "nv2a/nv2a_int.h"

constexpr uint32_t kApuBase = 0xFE800000;
constexpr uint32_t kApuSize = 0x80000;
constexpr int MCPX_HW_MAX_VOICES = 256;
constexpr int kMixBins = 32;
constexpr int kFrameSamples = 32;          // samples per frame at 48 kHz
constexpr int kPeriodFrames = 8;           // frames per host period of 256 samples
constexpr int kPeriodUs = 5333;            // one period, rounded down
constexpr int HRTF_ENTRY_COUNT = 128;
constexpr int kHrtfTaps = 31;
constexpr int kHrtfHistory = 73;

// Global registers, by byte offset in the window.
enum ApuReg : uint32_t {
    APU_ISTS = 0x1000,
    APU_IEN = 0x1004,
    APU_FECTL = 0x1100,
    APU_FECV = 0x1110,          // current voice, the target of record methods
    APU_FEAV = 0x1118,          // antecedent voice (0-15) and insertion list (16-17)
    APU_FENADDR = 0x115C,       // notifier base
    APU_FEDECMETH = 0x1300,     // last front-end method
    APU_FEDECPARAM = 0x1304,    // and its argument
    APU_FEMEMADDR = 0x1324,
    APU_FEMEMDATA = 0x1334,
    APU_FETFORCE1 = 0x1504,     // bit 15: idle-voice trap enabled
    APU_SECTL = 0x2000,         // sample engine control (XCNTMODE in bits 3-4)
    APU_XGSCNT = 0x200C,        // sample counter
    APU_VPVADDR = 0x202C,       // voice array
    APU_VPSGEADDR = 0x2030,     // VP scatter-gather table
    APU_VPSSLADDR = 0x2034,     // stream segment table
    APU_TVL2D = 0x2054,         // list heads: top, current, next of 2D, 3D and MP
};

constexpr uint32_t kIstsSummary = 0x01;
constexpr uint32_t kIstsFeTrapped = 0x10;
constexpr uint32_t kIstsVoiceNotify = 0x60;
constexpr uint32_t kFectlTrapMask = 0xE0;
constexpr uint32_t kFetforce1IdleVoice = 0x8000;
constexpr uint32_t kSectlXcntmode = 0x18;

enum McpxApuDebugMonitorPoint {
    MCPX_APU_DEBUG_MON_AC97 = 0,
    MCPX_APU_DEBUG_MON_VP = 1,
    MCPX_APU_DEBUG_MON_GP = 2,
    MCPX_APU_DEBUG_MON_EP = 3,
    MCPX_APU_DEBUG_MON_GP_OR_EP = 4,
};

// The handler pair of a sub-window; `addr` is relative to the sub-window.
struct MemoryRegionOps {
    uint64_t (*read)(void* opaque, hwaddr addr, unsigned size);
    void (*write)(void* opaque, hwaddr addr, uint64_t val, unsigned size);
};

// Per-voice rendering state.
struct sv_filter {
    float f, q, qnrm;
    float h, b, l, p, n;
    float* op;
};

struct HrtfChannel {
    float buf[kHrtfHistory];
    float hrir_coeff_cur[kHrtfTaps];
    float hrir_coeff_tar[kHrtfTaps];
};

struct HrtfFilter {
    int buf_pos;
    HrtfChannel ch[2];
    float itd_cur, itd_tar;
};

struct MCPXAPUVoiceFilter {
    uint16_t voice;
    float resample_buf[2 * kFrameSamples];
    SRC_STATE* resampler;
    sv_filter svf[2];
    HrtfFilter hrtf;
};

struct VoiceWorkItem {
    uint16_t voice;
    uint16_t list;
    uint16_t slot;  // position in the frame's queue
};

// What a worker leaves for one queued voice. The frame thread adds these into
// the bins in queue order, so the sums do not depend on how the voices were
// spread over the workers.
struct VoiceOutput {
    bool present;             // the voice produced output this frame
    float wet[kFrameSamples][2];  // after filters and HRTF
    float dry[kFrameSamples][2];  // before HRTF (only with HRTF applied)
    uint8_t bin[8];
    uint8_t src[8];           // 0 wet, 1 dry
    uint8_t chan[8];
    float gain[8];
    uint8_t clear_bin;        // 0xFF, or the multipass bin the voice cleared
    float monitor_gain;       // the voice's share of the VP's own mix
    uint8_t monitor_chan;
};

struct VoiceWorker {
    OsThread thread;
    float mixbins[kMixBins][kFrameSamples];
    float sample_buf[kFrameSamples][2];
    VoiceWorkItem queue[MCPX_HW_MAX_VOICES];
    int queue_len;
    int index;
    int64_t time_us;
};

struct VoiceWorkDispatch {
    OsMutex lock;
    int num_workers;
    VoiceWorker* workers;
    bool workers_should_exit;
    OsCond work_pending;
    uint64_t workers_pending;
    OsCond work_finished;
    float mixbins[kMixBins][kFrameSamples];
    VoiceWorkItem queue[MCPX_HW_MAX_VOICES];
    int queue_len;
    uint64_t generation;  // bumped per distribution; workers wait for a new one
    VoiceOutput out[MCPX_HW_MAX_VOICES];  // by queue slot
};

struct MCPXAPUVPSSLData {
    uint32_t base[2];
    uint8_t count[2];
    int ssl_index;
    int ssl_seg;
};

struct HrtfEntry {
    float hrir[2][kHrtfTaps];
    float itd;
};

struct MCPXAPUVPState {
    VoiceWorkDispatch voice_work_dispatch;
    MCPXAPUVoiceFilter filters[MCPX_HW_MAX_VOICES];
    int ssl_base_page;
    MCPXAPUVPSSLData ssl[MCPX_HW_MAX_VOICES];
    uint8_t hrtf_headroom;
    uint8_t hrtf_submix[4];
    uint8_t submix_headroom[kMixBins];
    float sample_buf[kFrameSamples][2];
    std::atomic<uint64_t> voice_locked[4];
    struct {
        int current_entry;
        HrtfEntry entries[HRTF_ENTRY_COUNT];
    } hrtf;
    uint32_t inbuf_sge_handle, outbuf_sge_handle;
};

struct DSPState;  // one DSP unit

struct MCPXAPUGPState {
    bool realtime;
    DSPState* dsp;
    uint32_t regs[0x10000];
};
typedef MCPXAPUGPState MCPXAPUEPState;

struct SDL_AudioStream;

struct MCPXAPUState {
    std::atomic<bool> exiting;
    std::atomic<bool> set_irq;
    OsThread apu_thread;
    OsMutex lock;
    OsCond cond;
    OsCond idle_cond;
    bool pause_requested;
    bool is_idle;
    MemoryRegion* ram;
    uint8_t* ram_ptr;
    MCPXAPUVPState vp;
    MCPXAPUGPState gp;
    MCPXAPUEPState ep;
    uint32_t regs[0x20000];
    int ep_frame_div;
    int frame_work_acc_us;
    int frame_count;
    int64_t frame_count_time_us;
    int64_t next_frame_time_us;
    struct {
        struct {
            int backoff, ok, speedup;
        } pacing;
        struct {
            int64_t last_us, min_us, max_us, sum_us;
            int count;
        } deviation;
        int queued_bytes_min, queued_bytes_max;
        int64_t queued_bytes_sum;
        int queued_bytes_count;
    } throttle;
    struct {
        McpxApuDebugMonitorPoint point;
        int16_t frame_buf[kFrameSamples * kPeriodFrames][2];
        SDL_AudioStream* stream;
        int queued_bytes_low, queued_bytes_high;
    } monitor;
};

extern MCPXAPUState* g_state;

// Register accounting and the title threads waiting for the APU lock.
extern std::atomic<int> g_apu_cpu_waiters;
extern int64_t g_apu_vp_lock_wait_us, g_apu_vp_us, g_apu_dsp_us;

// Start-up: builds the device, registers its window, starts its threads.
void mcpx_apu_host_init(uint8_t* ram, uint32_t ram_size);
uint32_t apu_host_mmio_read(void* opaque, uint32_t addr, unsigned size);
void apu_host_mmio_write(void* opaque, uint32_t addr, uint32_t val, unsigned size);
void* mcpx_apu_frame_thread(void* arg);
// Park and resume of the frame thread; the caller holds the APU lock.
void mcpx_apu_wait_for_idle(MCPXAPUState* d);
void mcpx_apu_resume(MCPXAPUState* d);

// The interrupt line: level from the evaluation (ISTS bit 0 follows it).
bool mcpx_apu_update_irq(MCPXAPUState* d);
// Sets the line level seen by the interrupt thread (src/audio/apu_glue).
void mcpx_apu_host_set_irq(bool level);
bool mcpx_apu_host_irq_level();

// ISTS and other cells changed from several threads.
static inline uint32_t apu_reg_or(MCPXAPUState* d, uint32_t off, uint32_t bits)
{
    return std::atomic_ref<uint32_t>(d->regs[off]).fetch_or(bits);
}
static inline uint32_t apu_reg_and(MCPXAPUState* d, uint32_t off, uint32_t bits)
{
    return std::atomic_ref<uint32_t>(d->regs[off]).fetch_and(bits);
}
static inline uint32_t apu_reg(MCPXAPUState* d, uint32_t off)
{
    return std::atomic_ref<uint32_t>(d->regs[off]).load(std::memory_order_relaxed);
}
static inline void apu_reg_set(MCPXAPUState* d, uint32_t off, uint32_t v)
{
    std::atomic_ref<uint32_t>(d->regs[off]).store(v, std::memory_order_relaxed);
}

// Microseconds of the portability layer's clock.
static inline int64_t apu_now_us() { return os_clock_get_ns(OS_CLOCK_HOST) / 1000; }

// The GP and EP units (src/apu/dsp). The frame calls them at these points only.
extern const MemoryRegionOps gp_ops, ep_ops;
void mcpx_apu_dsp_init(MCPXAPUState* d);
void mcpx_apu_dsp_frame(MCPXAPUState* d, float mixbins[kMixBins][kFrameSamples]);
void mcpx_apu_update_dsp_preference(MCPXAPUState* d);
void dsp_invalidate_opcache(DSPState* s);

// Monitor tap (src/apu/monitor).
void mcpx_apu_monitor_init(MCPXAPUState* d, Error** errp);
void mcpx_apu_monitor_frame(MCPXAPUState* d);
void mcpx_apu_monitor_finalize(MCPXAPUState* d);
