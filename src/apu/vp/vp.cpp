// The voice processor. Titles drive it through methods written to its
// sub-window and through three linked lists of voice records in guest memory;
// once per frame the lists are walked and the active voices rendered by a pool
// of workers into 32 mixing bins.
#include "apu/vp/vp.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "apu/debug.h"
#include "audio/audio_out.h"
#include "log.h"

// Voice record offsets.
enum VoiceReg : uint32_t {
    VR_BINS = 0x00,
    VR_FMT = 0x04,
    VR_ENV0 = 0x08,      // volume envelope: attack, delay, pitch modulation scale
    VR_ENVA = 0x0C,      // volume envelope: decay, hold, sustain
    VR_ENV1 = 0x10,      // filter envelope: attack, delay, cutoff modulation scale
    VR_ENVF = 0x14,      // filter envelope: decay, hold, sustain
    VR_MISC = 0x18,      // filter release rate, filter mode
    VR_HRTF = 0x1C,
    VR_BA = 0x20,
    VR_LBO = 0x24,
    VR_ECNT = 0x34,      // envelope counters
    VR_PAR_STATE = 0x54,
    VR_CBO = 0x58,       // position, volume envelope level
    VR_EBO = 0x5C,       // end, filter envelope level
    VR_VOL0 = 0x60,
    VR_VOL1 = 0x64,
    VR_VOL2 = 0x68,
    VR_ER = 0x6C,        // volume release rate
    VR_FILT0 = 0x74,
    VR_FILT1 = 0x78,
    VR_NEXT_PITCH = 0x7C,
};
constexpr uint32_t kVoiceBytes = 128;

// Format word (+0x04) bits.
constexpr uint32_t kFmtMultipass = 1u << 21;
constexpr uint32_t kFmtLinked = 1u << 22;
constexpr uint32_t kFmtPersist = 1u << 23;
constexpr uint32_t kFmtStream = 1u << 24;
constexpr uint32_t kFmtLoop = 1u << 25;
constexpr uint32_t kFmtClearMix = 1u << 26;
constexpr uint32_t kFmtStereo = 1u << 27;
// State word (+0x54) bits.
constexpr uint32_t kParPaused = 1u << 18;
constexpr uint32_t kParFetched = 1u << 20;
constexpr uint32_t kParActive = 1u << 21;
constexpr uint32_t kParEfState = 0x0F000000;
constexpr uint32_t kParEaState = 0xF0000000;

constexpr uint32_t MULTIPASS_BIN_MASK = 1u << 31;
constexpr int kMultipassBin = 31;
constexpr int kReverbBin = 10;
constexpr int kListCount = 3;
constexpr uint32_t kEmpty = 0xFFFF;
constexpr int kLockWaitUs = 2000;

static const char* const kListNames[kListCount] = {"2D", "3D", "MP"};

// Envelope states.
enum { ENV_OFF, ENV_DELAY, ENV_ATTACK, ENV_HOLD, ENV_DECAY, ENV_SUSTAIN, ENV_RELEASE, ENV_ENDED };

// ---------------------------------------------------------------------------
// Guest memory: physical p is ram_ptr + (p & 0x0FFFFFFF); accesses that would
// run past the end of guest RAM read zero and write nothing.

static std::atomic<int> g_oob_logged;

static uint8_t* guest(MCPXAPUState* d, uint32_t pa, uint32_t len)
{
    uint32_t off = pa & 0x0FFFFFFF;
    if ((uint64_t)off + len > d->ram->size) {
        if (nv2a_take_log_slot(g_oob_logged, 8)) logf("apu: guest access %08x+%u outside RAM ignored", pa, len);
        return nullptr;
    }
    return d->ram_ptr + off;
}

static uint32_t ld32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
static void st32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

static uint32_t gld32(MCPXAPUState* d, uint32_t pa)
{
    const uint8_t* p = guest(d, pa, 4);
    return p ? ld32(p) : 0;
}
static void gst32(MCPXAPUState* d, uint32_t pa, uint32_t v)
{
    if (uint8_t* p = guest(d, pa, 4)) st32(p, v);
}

// A voice's record; one that lies outside guest RAM reads as a scratch record.
static uint8_t* voice_record(MCPXAPUState* d, uint32_t v)
{
    static uint8_t scratch[kVoiceBytes];
    uint8_t* p = guest(d, apu_reg(d, APU_VPVADDR) + v * kVoiceBytes, kVoiceBytes);
    if (p) return p;
    memset(scratch, 0, sizeof scratch);
    return scratch;
}

static uint32_t rw(const uint8_t* rec, uint32_t off) { return ld32(rec + off); }
static void ww(uint8_t* rec, uint32_t off, uint32_t v) { st32(rec + off, v); }
// Read-modify-write of a record word that the title, the frame and the
// workers all touch (the state word): atomic when the word is aligned.
static void rec_update(uint8_t* rec, uint32_t off, uint32_t clear, uint32_t set)
{
    uint8_t* p = rec + off;
    if (((uintptr_t)p & 3) == 0) {
        std::atomic_ref<uint32_t> a(*(uint32_t*)p);
        uint32_t old = a.load(std::memory_order_relaxed);
        while (!a.compare_exchange_weak(old, (old & ~clear) | set)) {
        }
    } else {
        ww(rec, off, (rw(rec, off) & ~clear) | set);
    }
}
static void rec_field(uint8_t* rec, uint32_t off, uint32_t mask, uint32_t val)
{
    rec_update(rec, off, mask, val & mask);
}

static unsigned mask_shift(uint32_t mask) { return (unsigned)__builtin_ctz(mask); }

static void check_voice(uint32_t v)
{
    if (v >= MCPX_HW_MAX_VOICES) fatal("v < MCPX_HW_MAX_VOICES");
}

// ---------------------------------------------------------------------------
// Switches, read once by the first voice rendered.

static bool g_vp_lpf_on = true, g_vp_hrtf_on = true, g_vp_hrtf_fix = true, g_vp_fc_env = true;
static float g_vp_reverb = 1.0f;
static bool g_vp_log;
static uint16_t g_vlog_frames[MCPX_HW_MAX_VOICES];
static std::once_flag g_switches_once;
static bool voice_log_on();

static bool env_int_switch(const char* name)
{
    const char* v = getenv(name);
    return !(v && *v && atoi(v) == 0);
}

static void read_switches()
{
    g_vp_lpf_on = env_int_switch("XB_AUDIO_VOICE_LPF");
    g_vp_hrtf_on = env_int_switch("XB_AUDIO_HRTF");
    g_vp_hrtf_fix = env_int_switch("XB_AUDIO_HRTF_FIX");
    g_vp_fc_env = env_int_switch("XB_AUDIO_FC_ENV");
    g_vp_log = voice_log_on();
    if (const char* r = getenv("XB_AUDIO_REVERB"); r && *r) {
        g_vp_reverb = (float)atof(r);
        if (g_vp_reverb < 0) g_vp_reverb = 0;
        logf("apu: I3DL2 reverb send scaled by %.2f", g_vp_reverb);
    }
    if (!g_vp_lpf_on || !g_vp_hrtf_on || !g_vp_hrtf_fix || !g_vp_fc_env)
        logf("apu: voice LPF %s, HRTF %s, HRTF bin fix %s, cutoff envelope %s", g_vp_lpf_on ? "on" : "OFF",
             g_vp_hrtf_on ? "on" : "OFF", g_vp_hrtf_fix ? "on" : "OFF", g_vp_fc_env ? "on" : "OFF");
}

static bool voice_log_on()
{
    static const bool on = getenv("XB_VOICE_LOG") != nullptr;
    return on;
}

// ---------------------------------------------------------------------------
// Voice locks, voice off, filter reset.

void voice_lock(MCPXAPUState* d, uint16_t v, bool lock)
{
    check_voice(v);
    std::atomic<uint64_t>& w = d->vp.voice_locked[v / 64];
    uint64_t bit = 1ull << (v % 64);
    uint64_t old = w.load();
    while (!w.compare_exchange_weak(old, lock ? (old | bit) : (old & ~bit))) {
    }
    os_cond_signal(&d->cond);
}

bool is_voice_locked(MCPXAPUState* d, uint16_t v)
{
    check_voice(v);
    return (d->vp.voice_locked[v / 64].load() >> (v % 64)) & 1;
}

static void write_notifier(MCPXAPUState* d, uint16_t v, int n)
{
    uint32_t pa = apu_reg(d, APU_FENADDR) + 16 * (2 + 4 * (uint32_t)v + (uint32_t)n);
    if (uint8_t* p = guest(d, pa, 16)) {
        p[14] = 1;
        p[15] = 1;
    }
}

static void notify_title(MCPXAPUState* d)
{
    apu_reg_or(d, APU_ISTS, kIstsVoiceNotify);
    d->set_irq = true;
}

void voice_off(MCPXAPUState* d, uint16_t v)
{
    if (voice_log_on()) logf("voice off %3u", v);
    if (v >= MCPX_HW_MAX_VOICES) {
        // No such voice: its record would lie past the voice array.
        static std::atomic<int> logged;
        if (nv2a_take_log_slot(logged, 8)) logf("apu: guest voice off of voice %u refused", v);
        return;
    }
    uint8_t* rec = voice_record(d, v);
    rec_update(rec, VR_PAR_STATE, kParActive, 0);
    int n = 0;
    if (rw(rec, VR_FMT) & kFmtStream) {
        if (d->vp.ssl[v].ssl_index > 1) fatal("d->vp.ssl[v].ssl_index <= 1");
        n = d->vp.ssl[v].ssl_index;
    }
    write_notifier(d, v, n);
    notify_title(d);
}

static void sv_reset(sv_filter* s)
{
    memset(s, 0, sizeof *s);
    s->op = &s->l;
}

void voice_reset_filters(MCPXAPUState* d, uint16_t v)
{
    check_voice(v);
    MCPXAPUVoiceFilter* f = &d->vp.filters[v];
    sv_reset(&f->svf[0]);
    sv_reset(&f->svf[1]);
    for (HrtfChannel& c : f->hrtf.ch) memset(c.buf, 0, sizeof c.buf);
    f->hrtf.buf_pos = 0;
    if (f->resampler) src_reset(f->resampler);
}

// ---------------------------------------------------------------------------
// Methods.

static uint16_t current_voice(MCPXAPUState* d) { return (uint16_t)(apu_reg(d, APU_FECV) & 0xFFFF); }

static uint32_t list_reg(int list, int which) { return APU_TVL2D + 12 * (uint32_t)list + 4 * (uint32_t)which; }

static void set_counter(uint8_t* rec, uint32_t mask, uint32_t n) { rec_field(rec, VR_ECNT, mask, n << mask_shift(mask)); }

static void env_start_counter(uint8_t* rec, uint32_t state, uint32_t w_delay, uint32_t w_hold, uint32_t mask)
{
    switch (state) {
    case ENV_DELAY:
        set_counter(rec, mask, ((rw(rec, w_delay) >> 12) & 0xFFF) << 4);
        break;
    case ENV_ATTACK:
        set_counter(rec, mask, 0);
        break;
    case ENV_HOLD:
        set_counter(rec, mask, ((rw(rec, w_hold) >> 12) & 0xFFF) << 4);
        break;
    default:
        break;
    }
}

static void link_voice(MCPXAPUState* d, uint16_t v, uint8_t* rec)
{
    uint32_t fav = apu_reg(d, APU_FEAV);
    unsigned list = (fav >> 16) & 3;
    if (list != 0) {
        uint32_t top = list_reg((int)list - 1, 0);
        rec_field(rec, VR_NEXT_PITCH, 0xFFFF, apu_reg(d, top) & 0xFFFF);
        apu_reg_set(d, top, v);
        return;
    }
    uint32_t a = fav & 0xFFFF;
    if (a == kEmpty) fatal("antecedent_voice != 0xFFFF");
    check_voice(a);
    uint8_t* arec = voice_record(d, a);
    rec_field(rec, VR_NEXT_PITCH, 0xFFFF, rw(arec, VR_NEXT_PITCH));
    rec_field(arec, VR_NEXT_PITCH, 0xFFFF, v);
}

static void method_voice_on(MCPXAPUState* d, uint32_t value)
{
    uint16_t v = (uint16_t)(value & 0xFFFF);
    check_voice(v);
    uint8_t* rec = voice_record(d, v);
    if (voice_log_on()) {
        g_vlog_frames[v] = 1;
        logf("voice on %3u fmt %08x vbin %08x list %u", v, rw(rec, VR_FMT), rw(rec, VR_BINS),
             (apu_reg(d, APU_FEAV) >> 16) & 3);
    }
    bool locked = is_voice_locked(d, v);
    if (!locked) voice_lock(d, v, true);

    rec_field(rec, VR_CBO, 0x00FFFFFF, 0);
    d->vp.ssl[v].ssl_index = 0;
    d->vp.ssl[v].ssl_seg = 0;
    uint32_t ea = (value >> 28) & 0xF, ef = (value >> 24) & 0xF;
    rec_field(rec, VR_PAR_STATE, kParEaState, ea << 28);
    env_start_counter(rec, ea, VR_ENV0, VR_ENVA, 0x0000FFFF);
    rec_field(rec, VR_PAR_STATE, kParEfState, ef << 24);
    env_start_counter(rec, ef, VR_ENV1, VR_ENVF, 0xFFFF0000);
    voice_reset_filters(d, v);
    // Active before it is linked: the frame's list walk must never meet a
    // linked voice that is not active yet.
    rec_update(rec, VR_PAR_STATE, 0, kParActive);
    link_voice(d, v, rec);

    if (!locked) voice_lock(d, v, false);
}

static void method_voice_release(MCPXAPUState* d, uint32_t value)
{
    uint16_t v = (uint16_t)(value & 0xFFFF);
    check_voice(v);
    uint8_t* rec = voice_record(d, v);
    bool locked = is_voice_locked(d, v);
    if (!locked) voice_lock(d, v, true);
    set_counter(rec, 0x0000FFFF, (rw(rec, VR_ER) << 4) & 0xFFFF);
    rec_field(rec, VR_PAR_STATE, kParEaState, (uint32_t)ENV_RELEASE << 28);
    set_counter(rec, 0xFFFF0000, (rw(rec, VR_MISC) << 4) & 0xFFFF);
    rec_field(rec, VR_PAR_STATE, kParEfState, (uint32_t)ENV_RELEASE << 24);
    if (!locked) voice_lock(d, v, false);
}

static void hrtf_coefficients(MCPXAPUState* d, uint32_t off, uint32_t value)
{
    int e = d->vp.hrtf.current_entry;
    if (e < 0 || e >= HRTF_ENTRY_COUNT) fatal("d->vp.hrtf.current_entry < HRTF_ENTRY_COUNT");
    HrtfEntry& en = d->vp.hrtf.entries[e];
    auto byte = [&](int i) { return (float)(int8_t)(value >> (8 * i)) / 128.0f; };
    if (off == 0x43C) {
        en.hrir[0][30] = byte(0);
        en.hrir[1][30] = byte(1);
        en.itd = (float)(int16_t)(value >> 16) / 512.0f;
        return;
    }
    unsigned k = (off - 0x400) / 4;
    en.hrir[0][2 * k] = byte(0);
    en.hrir[1][2 * k] = byte(1);
    en.hrir[0][2 * k + 1] = byte(2);
    en.hrir[1][2 * k + 1] = byte(3);
}

// Record words that methods 0x300-0x318, 0x360-0x378 and 0x3A0-0x3DC write.
static bool record_word_method(uint32_t off, uint32_t* word, bool* keep_top)
{
    *keep_top = false;
    if (off >= 0x300 && off <= 0x318 && (off & 3) == 0) {
        *word = off - 0x300;
        return true;
    }
    switch (off) {
    case 0x360: *word = VR_VOL0; return true;
    case 0x364: *word = VR_VOL1; return true;
    case 0x368: *word = VR_VOL2; return true;
    case 0x36C: *word = VR_ER; return true;
    case 0x374: *word = VR_FILT0; return true;
    case 0x378: *word = VR_FILT1; return true;
    case 0x3A0: *word = VR_BA; *keep_top = true; return true;
    case 0x3A4: *word = VR_LBO; *keep_top = true; return true;
    case 0x3D8: *word = VR_CBO; *keep_top = true; return true;
    case 0x3DC: *word = VR_EBO; *keep_top = true; return true;
    default: return false;
    }
}

static bool is_method(uint32_t off)
{
    uint32_t word;
    bool keep;
    if (record_word_method(off, &word, &keep)) return true;
    if (off >= 0x200 && off <= 0x27F) return true;
    if (off >= 0x400 && off <= 0x43B) return true;
    if (off >= 0x600 && off <= 0x803) return true;
    if (off >= 0x1000 && off <= 0x101C) return (off & 3) == 0;
    switch (off) {
    case 0x120: case 0x124: case 0x128: case 0x12C: case 0x130: case 0x140: case 0x160: case 0x180:
    case 0x18C: case 0x190: case 0x280: case 0x2C0: case 0x2F8: case 0x2FC: case 0x31C: case 0x320:
    case 0x35C: case 0x37C: case 0x43C: case 0x804: case 0x808: case 0x1800: case 0x1808:
        return true;
    default:
        return false;
    }
}

uint64_t vp_read(void* opaque, hwaddr addr, unsigned size) { return addr == 0x10 ? 0x80 : 0; }

void vp_write(void* opaque, hwaddr addr, uint64_t val64, unsigned size)
{
    MCPXAPUState* d = (MCPXAPUState*)opaque;
    uint32_t off = (uint32_t)addr, value = (uint32_t)val64;
    if (!is_method(off)) return;
    apu_reg_set(d, APU_FEDECMETH, off);
    apu_reg_set(d, APU_FEDECPARAM, value);

    uint32_t word;
    bool keep_top;
    if (record_word_method(off, &word, &keep_top)) {
        uint8_t* rec = voice_record(d, current_voice(d));
        if (keep_top)
            rec_field(rec, word, 0x00FFFFFF, value);
        else
            ww(rec, word, value);
        return;
    }
    if (off >= 0x200 && off <= 0x27F) {
        if (off & 3) fatal("(method & 3) == 0");
        d->vp.submix_headroom[(off - 0x200) / 4] = value & 7;
        return;
    }
    if (off >= 0x400 && off <= 0x43B) {
        hrtf_coefficients(d, off, value);
        return;
    }
    if (off >= 0x600 && off <= 0x803) {
        if (off & 3) fatal("(method & 0x3) == 0");
        gst32(d, apu_reg(d, APU_VPSSLADDR) + (uint32_t)d->vp.ssl_base_page * 8 + (off - 0x600), value);
        return;
    }
    switch (off) {
    case 0x120:
        apu_reg_set(d, APU_FEAV, value);
        break;
    case 0x124:
        method_voice_on(d, value);
        break;
    case 0x128:
        voice_off(d, (uint16_t)(value & 0xFFFF));
        break;
    case 0x12C:
        method_voice_release(d, value);
        break;
    case 0x140:
        rec_field(voice_record(d, value & 0xFFFF), VR_PAR_STATE, kParPaused, value);
        break;
    case 0x160:
        d->vp.hrtf.current_entry = (int)(value & 0xFFFF);
        break;
    case 0x190:
        if (value & 0x3F) fatal("(argument & 0x3f) == 0");
        if (value >= 0x10000) fatal("argument < (MCPX_HW_MAX_SSL_PRDS*NV_PSGE_SIZE)");
        d->vp.ssl_base_page = (int)value;
        break;
    case 0x280:
        d->vp.hrtf_headroom = value & 7;
        break;
    case 0x2C0:
        for (int i = 0; i < 4; i++) d->vp.hrtf_submix[i] = (value >> (8 * i)) & 0x1F;
        break;
    case 0x2F8:
        apu_reg_set(d, APU_FECV, value);
        break;
    case 0x2FC:
        voice_lock(d, current_voice(d), value & 1);
        break;
    case 0x31C: {
        uint8_t* rec = voice_record(d, current_voice(d));
        uint32_t handle = value & 0xFFFF;
        rec_field(rec, VR_HRTF, 0xFFFF, handle);
        uint32_t cv = apu_reg(d, APU_FECV);
        if (cv < 64 && handle != kEmpty) {
            if (handle >= HRTF_ENTRY_COUNT) fatal("handle < HRTF_ENTRY_COUNT");
            HrtfEntry& e = d->vp.hrtf.entries[handle];
            hrtf_filter_set_target_params(&d->vp.filters[cv].hrtf, e.hrir, e.itd);
        }
        break;
    }
    case 0x320:
    case 0x35C: {
        uint32_t cv = apu_reg(d, APU_FECV);
        if (cv >= MCPX_HW_MAX_VOICES) fatal("current_voice < MCPX_HW_MAX_VOICES");
        int list = off == 0x320 ? 0 : 1;
        d->vp.ssl[cv].base[list] = value >> 8;
        d->vp.ssl[cv].count[list] = value & 0xFF;
        break;
    }
    case 0x37C:
        rec_field(voice_record(d, current_voice(d)), VR_NEXT_PITCH, 0xFFFF0000, value & 0xFFFF0000);
        break;
    case 0x43C:
        hrtf_coefficients(d, off, value);
        break;
    case 0x804:
        d->vp.inbuf_sge_handle = value;
        break;
    case 0x808:
        gst32(d, apu_reg(d, APU_VPSGEADDR) + d->vp.inbuf_sge_handle * 8, value & 0xFFFFF000);
        break;
    case 0x1800:
        d->vp.outbuf_sge_handle = value;
        break;
    case 0x1808:
        gst32(d, apu_reg(d, APU_VPSGEADDR) + d->vp.outbuf_sge_handle * 8, value & 0xFFFFF000);
        break;
    default:  // 0x130, 0x180, 0x18C and 0x1000-0x101C: no further effect
        break;
    }
}

const MemoryRegionOps vp_ops = {vp_read, vp_write};

// ---------------------------------------------------------------------------
// Envelopes.

float voice_step_envelope(MCPXAPUState* d, uint16_t v, uint32_t reg_0, uint32_t reg_a, uint32_t rr_reg,
                          uint32_t rr_mask, uint32_t lvl_reg, uint32_t lvl_mask, uint32_t count_mask,
                          uint32_t cur_mask)
{
    uint8_t* rec = voice_record(d, v);
    const unsigned cur_shift = mask_shift(cur_mask), count_shift = mask_shift(count_mask);
    const unsigned lvl_shift = mask_shift(lvl_mask);
    uint32_t s = (rw(rec, VR_PAR_STATE) & cur_mask) >> cur_shift;
    int32_t n = (int32_t)((rw(rec, VR_ECNT) & count_mask) >> count_shift);
    const uint32_t w0 = rw(rec, reg_0), wa = rw(rec, reg_a), wr = rw(rec, rr_reg);
    uint32_t level = (rw(rec, lvl_reg) & lvl_mask) >> lvl_shift;
    bool next = false, level_set = false;
    float value = 0;

    auto set_level = [&](uint32_t l) {
        level = l & 0xFF;
        level_set = true;
    };

    switch (s) {
    case ENV_OFF:
        n = 0;
        set_level(255);
        value = 1.0f;
        break;
    case ENV_DELAY:
        set_level(0);
        if (n > 0)
            n--;
        else {
            next = true;
            n = 0;
        }
        value = 0;
        break;
    case ENV_ATTACK: {
        int32_t a = (int32_t)(w0 & 0xFFF) * 16;
        int32_t l = (a == 0 || n > a) ? 255 : n * 255 / a;
        set_level((uint32_t)l);
        if (n == a) {
            next = true;
            n = (int32_t)((wa >> 12) & 0xFFF) * 16;
        } else {
            n++;
        }
        value = (float)l / 255.0f;
        break;
    }
    case ENV_HOLD:
        set_level(255);
        if (n > 0)
            n--;
        else {
            next = true;
            n = (int32_t)(((wa & 0xFFF) * 16) & 0xFFFF);
        }
        value = 1.0f;
        break;
    case ENV_DECAY: {
        int32_t dr = (int32_t)(wa & 0xFFF);
        if (dr == 0) {
            next = true;
            value = 0;
            break;
        }
        float m = 255.0f * powf(0.999888f, (float)(((int64_t)dr * 65536 - (int64_t)n * 4096) / dr));
        uint32_t sustain = (wa >> 24) & 0xFF;
        if ((float)sustain + 0.2f >= m || m > 255.0f) {
            next = true;
        } else {
            n--;
            set_level((uint32_t)m);
        }
        value = m / 255.0f;
        break;
    }
    case ENV_SUSTAIN: {
        uint32_t sustain = (wa >> 24) & 0xFF;
        n = 0;
        set_level(sustain);
        value = (float)sustain / 255.0f;
        break;
    }
    case ENV_RELEASE: {
        uint32_t r = wr & rr_mask;
        if (r == 0 || n == 0) {
            // The release is over: the voice ends in this frame, not the next.
            next = true;
            value = 0;
            if (cur_mask == kParEaState) voice_off(d, v);
            break;
        }
        double x = 1.0 - (double)n / ((double)r * 16.0);
        double e = x < 0 ? 0.0 : (x > 1 ? 1.0 : x) * -6.91;
        n--;
        value = (float)((double)level * exp(e) / 255.0);
        break;
    }
    case ENV_ENDED:
        if (cur_mask == kParEaState) voice_off(d, v);
        value = 0;
        break;
    default:
        fatal("Unknown envelope state 0x%x", s);
    }

    rec_field(rec, VR_ECNT, count_mask, (uint32_t)n << count_shift);
    if (level_set) rec_field(rec, lvl_reg, lvl_mask, level << lvl_shift);
    if (next) rec_field(rec, VR_PAR_STATE, cur_mask, (s + 1) << cur_shift);
    return value;
}

static float step_volume_envelope(MCPXAPUState* d, uint16_t v)
{
    return voice_step_envelope(d, v, VR_ENV0, VR_ENVA, VR_ER, 0xFFF, VR_CBO, 0xFF000000, 0x0000FFFF, kParEaState);
}
static float step_filter_envelope(MCPXAPUState* d, uint16_t v)
{
    return voice_step_envelope(d, v, VR_ENV1, VR_ENVF, VR_MISC, 0xFFF, VR_EBO, 0xFF000000, 0xFFFF0000, kParEfState);
}

// ---------------------------------------------------------------------------
// Sample conversion and IMA ADPCM.

float vp_sample_to_float(unsigned sample_size, uint32_t c)
{
    switch (sample_size & 3) {
    case 0:
        return (float)((int)(c & 0xFF) - 128) / 128.0f;
    case 1:
        return (float)(int16_t)(c & 0xFFFF) / 32768.0f;
    case 2:
        return (float)(int32_t)(c << 8) / 2147483648.0f;
    default:
        return (float)((double)(int32_t)c / 2147483648.0);
    }
}

static const int16_t kImaSteps[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
static const int8_t kImaIndex[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

constexpr unsigned kAdpcmFrames = 64;
constexpr unsigned kAdpcmChannelBytes = 36;

bool vp_adpcm_decode_channel(const uint8_t* block, unsigned channels, unsigned ch, int16_t out[64])
{
    const uint8_t* hdr = block + 4 * ch;
    int predictor = (int16_t)(hdr[0] | (hdr[1] << 8));
    int index = hdr[2];
    if (index > 88 || hdr[3] != 0) {
        memset(out, 0, kAdpcmFrames * sizeof out[0]);
        return false;
    }
    out[0] = (int16_t)predictor;
    const uint8_t* data = block + 4 * channels;
    for (unsigned k = 0; k < kAdpcmFrames - 1; k++) {
        unsigned g = k / 8, in_group = k % 8;
        uint8_t byte = data[g * 4 * channels + ch * 4 + in_group / 2];
        unsigned n = (in_group & 1) ? byte >> 4 : byte & 0xF;
        int step = kImaSteps[index];
        int diff = step >> 3;
        if (n & 4) diff += step;
        if (n & 2) diff += step >> 1;
        if (n & 1) diff += step >> 2;
        predictor += (n & 8) ? -diff : diff;
        if (predictor < -32768) predictor = -32768;
        if (predictor > 32767) predictor = 32767;
        index += kImaIndex[n & 7];
        if (index < 0) index = 0;
        if (index > 88) index = 88;
        out[k + 1] = (int16_t)predictor;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Sample fetch: the resampler's input callback.

struct FetchFormat {
    unsigned container_index;  // 0 one byte, 1 two, 2 ADPCM, 3 four
    unsigned container_bytes;
    unsigned sample_size;
    unsigned spb;
    bool stereo;
    bool adpcm;
};

static FetchFormat fetch_format(uint32_t fmt)
{
    FetchFormat f;
    f.container_index = fmt >> 30;
    static const unsigned bytes[4] = {1, 2, 4, 4};
    f.container_bytes = bytes[f.container_index];
    f.sample_size = (fmt >> 28) & 3;
    f.spb = ((fmt >> 16) & 0x1F) + 1;
    f.stereo = (fmt & kFmtStereo) != 0;
    f.adpcm = f.container_index == 2;
    return f;
}

static uint32_t read_container(const uint8_t* p, unsigned bytes)
{
    switch (bytes) {
    case 1: return p[0];
    case 2: return (uint32_t)(p[0] | (p[1] << 8));
    default: return ld32(p);
    }
}

// A buffer voice's byte offset o in the VP's paged space, as guest physical.
static uint32_t sg_translate(MCPXAPUState* d, uint32_t o)
{
    return gld32(d, apu_reg(d, APU_VPSGEADDR) + (o >> 12) * 8) + (o & 0xFFF);
}

struct AdpcmCache {
    int64_t block = -1;
    int16_t ch[2][kAdpcmFrames];
};

static void adpcm_decode(MCPXAPUState* d, const FetchFormat& f, const uint8_t* raw, AdpcmCache* c)
{
    unsigned nch = f.stereo ? 2 : 1;
    for (unsigned ch = 0; ch < nch; ch++) {
        unsigned src_ch = ch < f.spb ? ch : f.spb - 1;
        if (!vp_adpcm_decode_channel(raw, f.spb, src_ch, c->ch[ch])) {
            static std::atomic<int> logged;
            if (nv2a_take_log_slot(logged, 8)) logf("apu: ADPCM block with an invalid header plays as silence");
            memset(c->ch, 0, sizeof c->ch);
            return;
        }
    }
}

// Fills frames [i, 32) of out with zeros.
static void zero_rest(float* out, int i) { memset(out + 2 * i, 0, sizeof(float) * 2 * (size_t)(kFrameSamples - i)); }

static void publish_fetch_debug(uint16_t v, const uint8_t* rec, uint32_t fmt)
{
    McpxApuDebugVoice& dv = g_dbg.vp.v[v];
    dv.container_size = (int)(fmt >> 30);
    dv.sample_size = (int)((fmt >> 28) & 3);
    dv.samples_per_block = (int)((fmt >> 16) & 0x1F) + 1;
    dv.stream = fmt & kFmtStream;
    dv.loop = fmt & kFmtLoop;
    dv.persist = fmt & kFmtPersist;
    dv.linked = fmt & kFmtLinked;
    dv.ebo = rw(rec, VR_EBO) & 0xFFFFFF;
    dv.cbo = rw(rec, VR_CBO) & 0xFFFFFF;
    dv.lbo = rw(rec, VR_LBO) & 0xFFFFFF;
    dv.ba = rw(rec, VR_BA) & 0xFFFFFF;
}

long voice_resample_callback(void* cb_data, float** data)
{
    MCPXAPUVoiceFilter* filt = (MCPXAPUVoiceFilter*)cb_data;
    const uint16_t v = filt->voice;
    check_voice(v);
    // The filter is element v of its device's table.
    MCPXAPUState* d = (MCPXAPUState*)((uint8_t*)(filt - v) - offsetof(MCPXAPUState, vp) -
                                      offsetof(MCPXAPUVPState, filters));
    float* out = filt->resample_buf;
    *data = out;
    uint8_t* rec = voice_record(d, v);
    MCPXAPUVPSSLData& ssl = d->vp.ssl[v];
    int filled = 0, empty_runs = 0;

    while (filled < kFrameSamples) {
        uint32_t par = rw(rec, VR_PAR_STATE);
        if (!(par & kParActive)) break;
        const uint32_t fmt = rw(rec, VR_FMT);
        if (fmt & kFmtMultipass) fatal("!multipass");
        publish_fetch_debug(v, rec, fmt);
        rec_update(rec, VR_PAR_STATE, kParFetched, 0);
        if (par & kParPaused) break;

        FetchFormat f = fetch_format(fmt);
        const bool stream = fmt & kFmtStream;
        uint32_t end, seg_start = 0, seg_len = 0;
        int idx = 0;
        if (!stream) {
            end = rw(rec, VR_EBO) & 0xFFFFFF;
        } else {
            uint32_t ea_state = (par & kParEaState) >> 28;
            if (!(fmt & kFmtPersist) && ea_state <= ENV_SUSTAIN) {
                voice_off(d, v);
                break;
            }
            if (fmt & kFmtLoop) fatal("!loop");
            idx = ssl.ssl_index;
            if (ssl.count[idx] == 0) {
                rec_field(rec, VR_CBO, 0x00FFFFFF, 0);
                ssl.ssl_seg = 0;
                if (fmt & kFmtPersist) {
                    write_notifier(d, v, idx);
                    notify_title(d);
                } else {
                    ssl.ssl_index = 0;
                    voice_off(d, v);
                }
                break;
            }
            uint32_t desc = apu_reg(d, APU_VPSSLADDR) + (ssl.base[idx] + (uint32_t)ssl.ssl_seg) * 8;
            seg_start = gld32(d, desc);
            uint32_t w1 = gld32(d, desc + 4);
            if (seg_start == 0) fatal("segment_offset != 0");
            if (w1 == 0) fatal("segment_length != 0");
            seg_len = w1 & 0xFFFF;
            if (((w1 >> 16) & 3) != f.container_index) fatal("seg_cs == container_size_index");
            if (((w1 >> 18) & 0x1F) + 1 != f.spb) fatal("(seg_spb + 1) == samples_per_block");
            if (((w1 >> 23) & 1) != (uint32_t)f.stereo) fatal("seg_s == stereo");
            if (seg_len == 0) fatal("seg_len > 0");
            end = seg_len - 1;
        }

        uint32_t p = rw(rec, VR_CBO) & 0xFFFFFF;
        const int run_start = filled;
        const uint32_t frame_bytes = f.container_bytes * f.spb;
        const uint32_t block_bytes = kAdpcmChannelBytes * f.spb;
        AdpcmCache cache;
        while (p <= end && filled < kFrameSamples) {
            float l, r;
            if (f.adpcm) {
                int64_t block = p >> 6;
                if (block != cache.block) {
                    uint8_t raw[kAdpcmChannelBytes * 32];
                    if (!stream) {
                        uint32_t base = (rw(rec, VR_BA) & 0xFFFFFF) + (uint32_t)block * block_bytes;
                        for (uint32_t k = 0; k < block_bytes / 4; k++)
                            st32(raw + 4 * k, gld32(d, sg_translate(d, base + 4 * k)));
                    } else {
                        uint32_t linear = (uint32_t)block * block_bytes;
                        if ((uint64_t)linear + block_bytes > (uint64_t)(seg_len >> 6) * block_bytes)
                            fatal("linear_addr + block_size <= max_seg_byte");
                        const uint8_t* src = guest(d, seg_start + linear, block_bytes);
                        if (src)
                            memcpy(raw, src, block_bytes);
                        else
                            memset(raw, 0, block_bytes);
                    }
                    adpcm_decode(d, f, raw, &cache);
                    cache.block = block;
                }
                l = cache.ch[0][p & 63] / 32768.0f;
                r = f.stereo ? cache.ch[1][p & 63] / 32768.0f : l;
            } else {
                uint32_t pa = stream ? seg_start + p * frame_bytes
                                     : sg_translate(d, (rw(rec, VR_BA) & 0xFFFFFF) + p * frame_bytes);
                const uint8_t* s = guest(d, pa, f.container_bytes * (f.stereo ? 2 : 1));
                if (s) {
                    l = vp_sample_to_float(f.sample_size, read_container(s, f.container_bytes));
                    r = f.stereo ? vp_sample_to_float(f.sample_size, read_container(s + f.container_bytes,
                                                                                     f.container_bytes))
                                 : l;
                } else {
                    l = r = 0;
                }
            }
            out[2 * filled] = l;
            out[2 * filled + 1] = r;
            filled++;
            p++;
        }

        if (p > end) {
            if (!stream) {
                if (fmt & kFmtLoop) {
                    p = rw(rec, VR_LBO) & 0xFFFFFF;
                } else {
                    voice_off(d, v);
                    p = end;
                }
            } else {
                p = 0;
                if (++ssl.ssl_seg >= ssl.count[idx]) {
                    ssl.ssl_index = 1 - idx;
                    ssl.ssl_seg = 0;
                    write_notifier(d, v, idx);
                    notify_title(d);
                }
            }
        }
        rec_field(rec, VR_CBO, 0x00FFFFFF, p);
        // A loop whose start lies beyond its end would go round without end.
        if (filled == run_start && ++empty_runs >= 2) {
            static std::atomic<int> logged;
            if (nv2a_take_log_slot(logged, 8)) logf("apu: voice %u loops without samples (loop start past its end)", v);
            break;
        }
        if (filled != run_start) empty_runs = 0;
    }
    zero_rest(out, filled);
    return kFrameSamples;
}

// ---------------------------------------------------------------------------
// Filters and HRTF.

void vp_svf_process(sv_filter* s, float f, float q, float* x, int stride)
{
    const float qnrm = sqrtf(q * 0.5f + 0.01f);
    float h = s->h, b = s->b, l = s->l;
    for (int i = 0; i < kFrameSamples; i++) {
        float in = x[i * stride];
        b = b - 0.001f * b * b * b;
        h = in * qnrm - l - q * b;
        b = b + f * h;
        l = l + f * b;
        x[i * stride] = l < -1.0f ? -1.0f : (l > 1.0f ? 1.0f : l);
    }
    s->f = f;
    s->q = q;
    s->qnrm = qnrm;
    s->h = h;
    s->b = b;
    s->l = l;
    s->n = h + l;
    s->p = l - h;
    s->op = &s->l;
}

static float svf_cutoff(uint32_t param, float env)
{
    double f = pow(2.0, ((double)(int16_t)(param & 0xFFFF) + env) / 4096.0);
    if (f < 0.0039059999) f = 0.0039059999;
    if (f > 1.0) f = 1.0;
    return (float)f;
}

static float svf_resonance(uint32_t param)
{
    float q = (float)(param >> 16) / 32768.0f;
    if (q < 0.079407f) q = 0.079407f;
    if (q > 1.0f) q = 1.0f;
    return q;
}

void hrtf_filter_set_target_params(HrtfFilter* f, float hrir_coeff[2][kHrtfTaps], float itd)
{
    f->itd_tar = itd < -42.0f ? -42.0f : (itd > 42.0f ? 42.0f : itd);
    for (int ch = 0; ch < 2; ch++) {
        float* tar = f->ch[ch].hrir_coeff_tar;
        memcpy(tar, hrir_coeff[ch], sizeof(float) * kHrtfTaps);
        float s = 0;
        for (int t = 0; t < kHrtfTaps; t++) s += fabsf(tar[t]);
        if (s != 0.0f && s != 1.0f)
            for (int t = 0; t < kHrtfTaps; t++) tar[t] /= s;
    }
}

static float hrtf_tap_sum(const HrtfChannel& c, int pos, float delay)
{
    int k = (int)delay;
    float phi = delay - (float)k;
    float acc = 0;
    int idx = pos - k;
    if (idx < 0) idx += kHrtfHistory;
    if (phi > 0) {
        for (int t = 0; t < kHrtfTaps; t++) {
            int prev = idx == 0 ? kHrtfHistory - 1 : idx - 1;
            acc += ((1.0f - phi) * c.buf[idx] + phi * c.buf[prev]) * c.hrir_coeff_cur[t];
            idx = prev;
        }
    } else {
        for (int t = 0; t < kHrtfTaps; t++) {
            acc += c.buf[idx] * c.hrir_coeff_cur[t];
            idx = idx == 0 ? kHrtfHistory - 1 : idx - 1;
        }
    }
    return acc;
}

void hrtf_filter_process(HrtfFilter* f, float samples[kFrameSamples][2])
{
    for (int j = 0; j < kFrameSamples; j++) {
        for (HrtfChannel& c : f->ch)
            for (int t = 0; t < kHrtfTaps; t++) c.hrir_coeff_cur[t] += (c.hrir_coeff_tar[t] - c.hrir_coeff_cur[t]) * 0.01f;
        f->itd_cur += (f->itd_tar - f->itd_cur) * 0.01f;
        for (int ch = 0; ch < 2; ch++) {
            HrtfChannel& c = f->ch[ch];
            c.buf[f->buf_pos] = samples[j][ch];
            float delay = ch == 0 ? f->itd_cur : -f->itd_cur;
            samples[j][ch] = hrtf_tap_sum(c, f->buf_pos, delay > 0 ? delay : 0.0f);
        }
        f->buf_pos = (f->buf_pos + 1) % kHrtfHistory;
    }
}

// ---------------------------------------------------------------------------
// Rendering one voice.

float vp_volume_gain(uint32_t vol)
{
    vol &= 0xFFF;
    return vol == 0xFFF ? 0.0f : powf(10.0f, (float)vol / -1280.0f);
}

float vp_pitch_ratio(int pitch, int mod_scale, float ef)
{
    float rate = 1.0f / powf(2.0f, ((float)pitch + (float)mod_scale * 32.0f * ef) / 4096.0f);
    // The resampler refuses ratios outside [1/256, 256].
    const float lo = 1.0f / 256.0f, hi = 256.0f;
    return rate < lo ? lo : (rate > hi ? hi : rate);
}

struct VoiceRouting {
    uint8_t bin[8];
    uint16_t vol[8];
};

static VoiceRouting voice_routing(MCPXAPUState* d, uint16_t v, const uint8_t* rec)
{
    VoiceRouting r;
    uint32_t b0 = rw(rec, VR_BINS), b1 = rw(rec, VR_FMT);
    static const uint8_t shifts[6] = {0, 5, 10, 16, 21, 26};
    for (int i = 0; i < 6; i++) r.bin[i] = (b0 >> shifts[i]) & 0x1F;
    r.bin[6] = b1 & 0x1F;
    r.bin[7] = (b1 >> 5) & 0x1F;
    if (v < 64)
        for (int i = 0; i < 4; i++) r.bin[i] = d->vp.hrtf_submix[i];
    uint32_t w[3] = {rw(rec, VR_VOL0), rw(rec, VR_VOL1), rw(rec, VR_VOL2)};
    for (int k = 0; k < 3; k++) {
        r.vol[2 * k] = (w[k] >> 4) & 0xFFF;
        r.vol[2 * k + 1] = (w[k] >> 20) & 0xFFF;
    }
    r.vol[6] = (uint16_t)((w[0] & 0xF) | ((w[1] & 0xF) << 4) | ((w[2] & 0xF) << 8));
    r.vol[7] = (uint16_t)(((w[0] >> 16) & 0xF) | (((w[1] >> 16) & 0xF) << 4) | (((w[2] >> 16) & 0xF) << 8));
    return r;
}

static uint32_t voice_dst_bins(MCPXAPUState* d, uint16_t v, const uint8_t* rec)
{
    VoiceRouting r = voice_routing(d, v, rec);
    uint32_t dst = 0;
    for (int i = 0; i < 8; i++) dst |= 1u << r.bin[i];
    return dst;
}

static bool filters_run(uint16_t v, bool stereo, uint32_t fmode)
{
    if (!g_vp_lpf_on) return false;
    if ((stereo || v < 64) && fmode == 1) return true;
    return !stereo && v >= 64 && (fmode & 1);
}

static void voice_log_line(MCPXAPUState* d, uint16_t v, int list, const uint8_t* rec, float rate, uint32_t fmode,
                           bool lpf, float ef, bool hrtf_applied, const VoiceRouting& r, float ea)
{
    uint16_t& count = g_vlog_frames[v];
    if (count == 0) return;
    if (count == 1 || count == 150) {
        uint32_t fmt = rw(rec, VR_FMT);
        static const char* const containers[4] = {"u8", "s16", "adpcm", "s32"};
        char filt[160] = "off";
        if (lpf) {
            uint32_t p0 = rw(rec, VR_FILT0), p1 = (fmt & kFmtStereo) ? rw(rec, VR_FILT1) : p0;
            int scale = (int8_t)(rw(rec, VR_ENV1) >> 24);
            float e = g_vp_fc_env ? (float)scale * 32.0f * ef : 0.0f;
            float f0 = svf_cutoff(p0, e), f1 = svf_cutoff(p1, e);
            snprintf(filt, sizeof filt, "fc %d/%d (~%.0f/%.0f Hz) q %d/%d fcscale %d ef %.2f", (int16_t)p0,
                     (int16_t)p1, asin(f0 / 2) * 15278.874, asin(f1 / 2) * 15278.874, (int)(p0 >> 16),
                     (int)(p1 >> 16), scale, ef);
        }
        bool handle = (rw(rec, VR_HRTF) & 0xFFFF) != kEmpty;
        const char* hrtf = v >= 64 ? "n/a" : (!handle ? "none" : "yes");
        bool disabled = v < 64 && handle && !hrtf_applied;
        logf("voice %3u %s %s: %s %s %s %.0f Hz | fmode %d lpf %s | hrtf %s%s | bins %d %d %d %d %d %d %d %d "
             "vol %03x %03x %03x %03x %03x %03x %03x %03x | ea %.2f",
             v, count == 1 ? "start" : "+100ms", kListNames[list], containers[fmt >> 30],
             (fmt & kFmtStereo) ? "stereo" : "mono", (fmt & kFmtStream) ? "stream" : "buffer", 48000.0 / rate,
             (int)fmode, filt, hrtf, disabled ? " (disabled)" : "", r.bin[0], r.bin[1], r.bin[2], r.bin[3], r.bin[4],
             r.bin[5], r.bin[6], r.bin[7], r.vol[0], r.vol[1], r.vol[2], r.vol[3], r.vol[4], r.vol[5], r.vol[6],
             r.vol[7], ea);
    }
    count = count >= 150 ? 0 : count + 1;
}

static bool voice_isolated_out(MCPXAPUState* d, uint16_t v, const VoiceRouting& r)
{
    if (mcpx_apu_debug_is_muted(v)) return true;
    int iso = g_dbg_voice_monitor;
    if (iso < 0 || iso == v) return false;
    uint32_t iso_bin = (rw(voice_record(d, (uint32_t)iso), VR_FMT) >> 16) & 0x1F;
    for (uint8_t b : r.bin)
        if (b == iso_bin) return false;
    return true;
}

// The bin that a voice of the MP list feeds through the multipass voice its
// chain leads to; -1 when there is none.
static int monitor_excluded_bin(MCPXAPUState* d, uint16_t v, int list, uint32_t fmt)
{
    if (list != 2 || (fmt & kFmtMultipass)) return -1;
    uint32_t cur = rw(voice_record(d, v), VR_NEXT_PITCH) & 0xFFFF;
    for (int i = 0; i < MCPX_HW_MAX_VOICES && cur < (uint32_t)MCPX_HW_MAX_VOICES; i++) {
        uint32_t f = rw(voice_record(d, cur), VR_FMT);
        if (f & kFmtMultipass) {
            g_dbg.vp.v[v].multipass_dst_voice = (uint16_t)cur;
            return (int)((f >> 16) & 0x1F);
        }
        cur = rw(voice_record(d, cur), VR_NEXT_PITCH) & 0xFFFF;
    }
    return -1;
}

static void render_voice(MCPXAPUState* d, VoiceWorker* wk, const VoiceWorkItem& item, VoiceOutput* out)
{
    const uint16_t v = item.voice;
    check_voice(v);
    std::call_once(g_switches_once, read_switches);
    out->present = false;
    out->clear_bin = 0xFF;
    uint8_t* rec = voice_record(d, v);
    const uint32_t fmt = rw(rec, VR_FMT);
    const bool stereo = fmt & kFmtStereo;
    McpxApuDebugVoice& dv = g_dbg.vp.v[v];
    dv.active = true;
    dv.stereo = stereo;
    dv.paused = rw(rec, VR_PAR_STATE) & kParPaused;
    if (dv.paused) return;

    const float ef = step_filter_envelope(d, v);
    const float rate = vp_pitch_ratio((int16_t)(rw(rec, VR_NEXT_PITCH) >> 16), (int8_t)(rw(rec, VR_ENV0) >> 24), ef);
    dv.rate = rate;
    const float ea = step_volume_envelope(d, v);
    if (!(ef >= 0.0f)) fatal("ef_value >= 0.0f");
    if (!(ef <= 1.0f)) fatal("ef_value <= 1.0f");
    if (!(ea >= 0.0f)) fatal("ea_value >= 0.0f");
    if (!(ea <= 1.0f)) fatal("ea_value <= 1.0f");

    float (*s)[2] = out->wet;
    memset(out->wet, 0, sizeof out->wet);
    MCPXAPUVoiceFilter* filt = &d->vp.filters[v];
    dv.multipass = fmt & kFmtMultipass;
    if (!(fmt & kFmtMultipass)) {
        int filled = 0;
        while (filled < kFrameSamples) {
            if (!(rw(rec, VR_PAR_STATE) & kParActive)) return;
            if (!filt->resampler) {
                int err = 0;
                filt->voice = v;
                filt->resampler = src_callback_new(voice_resample_callback, SRC_SINC_FASTEST, 2, &err, filt);
                if (!filt->resampler) {
                    fprintf(stderr, "src error: %s\n", src_strerror(err));
                    fatal("src error: %s", src_strerror(err));
                }
            }
            long n = src_callback_read(filt->resampler, rate, kFrameSamples - filled, &s[filled][0]);
            if (n <= 0) break;
            filled += (int)n;
        }
    } else {
        int b = (int)((fmt >> 16) & 0x1F);
        dv.multipass_bin = b;
        for (int j = 0; j < kFrameSamples; j++) s[j][0] = s[j][1] = wk->mixbins[b][j];
        if (fmt & kFmtClearMix) {
            memset(wk->mixbins[b], 0, sizeof wk->mixbins[b]);
            out->clear_bin = (uint8_t)b;
        }
    }
    if (!(rw(rec, VR_PAR_STATE) & kParActive)) return;

    VoiceRouting r = voice_routing(d, v, rec);
    memcpy(dv.bin, r.bin, sizeof r.bin);
    memcpy(dv.vol, r.vol, sizeof r.vol);
    if (voice_isolated_out(d, v, r)) return;

    const uint32_t fmode = (rw(rec, VR_MISC) >> 16) & 3;
    const bool lpf = filters_run(v, stereo, fmode);
    if (lpf) {
        float e = g_vp_fc_env ? (float)(int8_t)(rw(rec, VR_ENV1) >> 24) * 32.0f * ef : 0.0f;
        for (int c = 0; c < 2; c++) {
            uint32_t param = rw(rec, (c == 1 && stereo) ? VR_FILT1 : VR_FILT0);
            vp_svf_process(&filt->svf[c], svf_cutoff(param, e), svf_resonance(param), &s[0][c], 2);
        }
    }
    const bool hrtf = v < 64 && (rw(rec, VR_HRTF) & 0xFFFF) != kEmpty && g_vp_hrtf_on && g_config.audio.hrtf;
    if (hrtf) {
        memcpy(out->dry, out->wet, sizeof out->wet);
        hrtf_filter_process(&filt->hrtf, out->wet);
    }
    if (g_vp_log) voice_log_line(d, v, item.list, rec, rate, fmode, lpf, ef, hrtf, r, ea);

    float gain_only[8];
    for (int i = 0; i < 8; i++) {
        float gain = vp_volume_gain(r.vol[i]);
        gain_only[i] = gain;
        unsigned headroom = (v < 64 && i < 4) ? d->vp.hrtf_headroom : d->vp.submix_headroom[r.bin[i]];
        float g = gain / (float)(1u << headroom) * ea;
        if (r.bin[i] == kReverbBin) g *= g_vp_reverb;
        out->bin[i] = r.bin[i];
        out->gain[i] = g;
        int c = stereo ? (i & 1) : 0;
        out->src[i] = 0;
        if (hrtf && g_vp_hrtf_fix) {
            if (i < 4)
                c = i & 1;
            else
                out->src[i] = 1;
        }
        out->chan[i] = (uint8_t)c;
        // Multipass voices later on this worker read bin 31 as mixed so far.
        if (r.bin[i] == kMultipassBin && g != 0.0f) {
            const float(*src)[2] = out->src[i] ? out->dry : out->wet;
            for (int j = 0; j < kFrameSamples; j++) wk->mixbins[kMultipassBin][j] += src[j][c] * g;
        }
    }
    out->monitor_gain = 0;
    if (d->monitor.point == MCPX_APU_DEBUG_MON_VP) {
        int m = monitor_excluded_bin(d, v, item.list, fmt);
        float best = 0;
        for (int i = 0; i < 8; i++) {
            if (r.bin[i] == m && g_dbg_voice_monitor != v) continue;
            float g = gain_only[i] / (float)(1u << d->vp.submix_headroom[r.bin[i]]);
            if (g > best) best = g;
        }
        out->monitor_gain = ea * best;
    }
    out->present = true;
}

// ---------------------------------------------------------------------------
// Workers.

static int64_t now_us() { return apu_now_us(); }

void* voice_worker_thread(void* arg)
{
    MCPXAPUState* d = (MCPXAPUState*)arg;
    VoiceWorkDispatch& vwd = d->vp.voice_work_dispatch;
    os_mutex_lock(&vwd.lock);
    int i = __builtin_ctzll(vwd.workers_pending);
    VoiceWorker* wk = &vwd.workers[i];
    wk->index = i;
    wk->queue_len = 0;
    for (;;) {
        int64_t t0 = now_us();
        g_dbg.vp.workers[i].num_voices = wk->queue_len;
        if (wk->queue_len > 0) {
            int n = wk->queue_len;
            os_mutex_unlock(&vwd.lock);
            memset(wk->mixbins, 0, sizeof wk->mixbins);
            for (int k = 0; k < n; k++) {
                const VoiceWorkItem& item = wk->queue[k];
                render_voice(d, wk, item, &vwd.out[item.slot]);
            }
            os_mutex_lock(&vwd.lock);
            wk->queue_len = 0;
        }
        vwd.workers_pending &= ~(1ull << i);
        if (vwd.workers_pending == 0) os_cond_signal(&vwd.work_finished);
        g_dbg.vp.workers[i].time_us = (int)(now_us() - t0);
        while (!(vwd.workers_pending & (1ull << i)) && !vwd.workers_should_exit)
            os_cond_wait(&vwd.work_pending, &vwd.lock);
        if (vwd.workers_should_exit) break;
    }
    os_mutex_unlock(&vwd.lock);
    return nullptr;
}

void mcpx_apu_vp_init(MCPXAPUState* d)
{
    VoiceWorkDispatch& vwd = d->vp.voice_work_dispatch;
    int n = g_config.audio.vp.num_workers;
    if (const char* e = getenv("XB_VP_WORKERS"); e && atoi(e) > 0) n = atoi(e);
    if (n == 0) {
        int cpus = SDL_GetNumLogicalCPUCores();
        n = cpus > 9 ? 4 : (cpus >= 2 ? cpus / 2 : 1);
    }
    n = n < 1 ? 1 : (n > 16 ? 16 : n);
    g_dbg.vp.num_workers = n;

    vwd.num_workers = n;
    vwd.workers = (VoiceWorker*)calloc((size_t)n, sizeof(VoiceWorker));
    if (!vwd.workers) fatal("apu: cannot allocate the voice workers");
    vwd.workers_should_exit = false;
    vwd.workers_pending = 0;
    vwd.queue_len = 0;
    os_mutex_init(&vwd.lock);
    os_cond_init(&vwd.work_pending);
    os_cond_init(&vwd.work_finished);
    os_mutex_lock(&vwd.lock);
    for (int i = 0; i < n; i++) {
        vwd.workers_pending |= 1ull << i;
        os_thread_create(&vwd.workers[i].thread, "mcpx.voice_worker", voice_worker_thread, d, 0);
    }
    while (vwd.workers_pending != 0) os_cond_wait(&vwd.work_finished, &vwd.lock);
    os_mutex_unlock(&vwd.lock);
}

void mcpx_apu_vp_reset(MCPXAPUState* d)
{
    MCPXAPUVPState& vp = d->vp;
    for (auto& w : vp.voice_locked) w = 0;
    vp.ssl_base_page = 0;
    memset(vp.ssl, 0, sizeof vp.ssl);
    vp.hrtf_headroom = 0;
    memset(vp.hrtf_submix, 0, sizeof vp.hrtf_submix);
    memset(vp.submix_headroom, 0, sizeof vp.submix_headroom);
    for (MCPXAPUVoiceFilter& f : vp.filters) memset(&f.hrtf, 0, sizeof f.hrtf);
}

void mcpx_apu_vp_finalize(MCPXAPUState* d)
{
    VoiceWorkDispatch& vwd = d->vp.voice_work_dispatch;
    os_mutex_lock(&vwd.lock);
    vwd.workers_should_exit = true;
    os_cond_broadcast(&vwd.work_pending);
    os_mutex_unlock(&vwd.lock);
    for (int i = 0; i < vwd.num_workers; i++) os_thread_join(&vwd.workers[i].thread);
    free(vwd.workers);
    vwd.workers = nullptr;
    vwd.num_workers = 0;
}

// ---------------------------------------------------------------------------
// One frame.

static void walk_lists(MCPXAPUState* d)
{
    VoiceWorkDispatch& vwd = d->vp.voice_work_dispatch;
    uint64_t queued[4] = {};
    for (int list = 0; list < kListCount; list++) {
        const uint32_t top = list_reg(list, 0), cur_reg = list_reg(list, 1), next_reg = list_reg(list, 2);
        apu_reg_set(d, cur_reg, apu_reg(d, top));
        for (int visited = 0; visited < MCPX_HW_MAX_VOICES; visited++) {
            uint32_t cur = apu_reg(d, cur_reg) & 0xFFFF;
            if (cur == kEmpty) break;
            check_voice(cur);
            const uint8_t* rec = voice_record(d, cur);
            apu_reg_set(d, next_reg, rw(rec, VR_NEXT_PITCH) & 0xFFFF);
            if (!(rw(rec, VR_PAR_STATE) & kParActive)) {
                apu_reg_set(d, APU_FEDECMETH, 0x8000);
                apu_reg_set(d, APU_FEDECPARAM, cur);
                if (!(apu_reg(d, APU_FETFORCE1) & kFetforce1IdleVoice))
                    fatal("SE2FE_IDLE_VOICE called but NV_PAPU_FETFORCE1_SE2FE_IDLE_VOICE not enabled");
                apu_reg_or(d, APU_FECTL, 0xFE0);
                d->set_irq = true;
            } else if (!((queued[cur / 64] >> (cur % 64)) & 1)) {
                // A voice met twice (a list cycle, or linked into two lists)
                // is rendered once: two workers must never share its state.
                queued[cur / 64] |= 1ull << (cur % 64);
                if (vwd.queue_len >= MCPX_HW_MAX_VOICES) fatal("vwd->queue_len < ARRAY_SIZE(vwd->queue)");
                vwd.queue[vwd.queue_len++] = {(uint16_t)cur, (uint16_t)list, 0};
            }
            apu_reg_set(d, cur_reg, apu_reg(d, next_reg));
        }
    }
}

static bool any_queued_locked(MCPXAPUState* d)
{
    VoiceWorkDispatch& vwd = d->vp.voice_work_dispatch;
    for (int i = 0; i < vwd.queue_len; i++)
        if (is_voice_locked(d, vwd.queue[i].voice)) return true;
    return false;
}

// Waits up to 2 ms for locked voices; false when a park request empties the queue.
static bool wait_locked_voices(MCPXAPUState* d, int64_t t0)
{
    VoiceWorkDispatch& vwd = d->vp.voice_work_dispatch;
    if (!d->pause_requested) {
        while (any_queued_locked(d) && now_us() - t0 < kLockWaitUs && !d->pause_requested)
            os_cond_timedwait(&d->cond, &d->lock, 1);
        if (now_us() - t0 >= kLockWaitUs) {
            int k = 0;
            for (int i = 0; i < vwd.queue_len; i++)
                if (!is_voice_locked(d, vwd.queue[i].voice)) vwd.queue[k++] = vwd.queue[i];
            vwd.queue_len = k;
        }
    }
    g_apu_vp_lock_wait_us += now_us() - t0;
    if (d->pause_requested) {
        vwd.queue_len = 0;
        return false;
    }
    return true;
}

static void distribute(MCPXAPUState* d)
{
    VoiceWorkDispatch& vwd = d->vp.voice_work_dispatch;
    uint32_t dirty = 0;
    bool chain_open = false;
    int w = 0;
    for (int q = 0; q < vwd.queue_len; q++) {
        VoiceWorkItem item = vwd.queue[q];
        item.slot = (uint16_t)q;
        const uint8_t* rec = voice_record(d, item.voice);
        uint32_t fmt = rw(rec, VR_FMT);
        uint32_t dst = voice_dst_bins(d, item.voice, rec);
        uint32_t src = (fmt & kFmtMultipass) ? 1u << ((fmt >> 16) & 0x1F) : 0;
        uint32_t clr = (fmt & kFmtClearMix) ? src : 0;
        if (src && src != MULTIPASS_BIN_MASK) fatal("!src || (src == MULTIPASS_BIN_MASK)");
        if (src && clr != MULTIPASS_BIN_MASK) fatal("!src || (clr == MULTIPASS_BIN_MASK)");
        if (!src && !(dst & MULTIPASS_BIN_MASK) && (dirty & MULTIPASS_BIN_MASK))
            fatal("src || (dst & MULTIPASS_BIN_MASK) || !(dirty & MULTIPASS_BIN_MASK)");
        VoiceWorker& wk = vwd.workers[w];
        wk.queue[wk.queue_len++] = item;
        vwd.workers_pending |= 1ull << w;
        if ((dst & MULTIPASS_BIN_MASK) && !(dirty & MULTIPASS_BIN_MASK)) chain_open = true;
        if (clr & MULTIPASS_BIN_MASK) chain_open = false;
        dirty = (dirty & ~clr) | dst;
        if (!chain_open) w = (w + 1) % vwd.num_workers;
    }
}

// Adds every voice's output in queue order, as one worker would have.
static void mix_outputs(MCPXAPUState* d)
{
    VoiceWorkDispatch& vwd = d->vp.voice_work_dispatch;
    const bool monitor = d->monitor.point == MCPX_APU_DEBUG_MON_VP;
    for (int q = 0; q < vwd.queue_len; q++) {
        const VoiceOutput& o = vwd.out[q];
        if (o.clear_bin != 0xFF) memset(vwd.mixbins[o.clear_bin], 0, sizeof vwd.mixbins[0]);
        if (!o.present) continue;
        for (int i = 0; i < 8; i++) {
            const float g = o.gain[i];
            if (g == 0.0f) continue;
            const float(*s)[2] = o.src[i] ? o.dry : o.wet;
            float* bin = vwd.mixbins[o.bin[i]];
            const int c = o.chan[i];
            for (int j = 0; j < kFrameSamples; j++) bin[j] += s[j][c] * g;
        }
        if (monitor && o.monitor_gain != 0.0f)
            for (int j = 0; j < kFrameSamples; j++) {
                d->vp.sample_buf[j][0] += o.wet[j][0] * o.monitor_gain;
                d->vp.sample_buf[j][1] += o.wet[j][1] * o.monitor_gain;
            }
    }
}

void mcpx_apu_vp_frame(MCPXAPUState* d, float mixbins[kMixBins][kFrameSamples])
{
    VoiceWorkDispatch& vwd = d->vp.voice_work_dispatch;
    memset(d->vp.sample_buf, 0, sizeof d->vp.sample_buf);
    vwd.queue_len = 0;
    walk_lists(d);

    int64_t t0 = now_us();
    if (wait_locked_voices(d, t0)) {
        os_mutex_lock(&vwd.lock);
        if (vwd.queue_len > 0) {
            memset(vwd.mixbins, 0, sizeof vwd.mixbins);
            distribute(d);
            os_cond_broadcast(&vwd.work_pending);
            while (vwd.workers_pending != 0) os_cond_wait(&vwd.work_finished, &vwd.lock);
            mix_outputs(d);
            vwd.queue_len = 0;
            for (int b = 0; b < kMixBins; b++)
                for (int j = 0; j < kFrameSamples; j++) mixbins[b][j] += vwd.mixbins[b][j];
        }
        g_dbg.vp.total_worker_time_us = (int)(now_us() - t0);
        os_mutex_unlock(&vwd.lock);
    }

    if (d->monitor.point == MCPX_APU_DEBUG_MON_VP) {
        short pcm[kFrameSamples * 2];
        src_float_to_short_array(&d->vp.sample_buf[0][0], pcm, kFrameSamples * 2);
        int16_t(*dst)[2] = &d->monitor.frame_buf[(d->ep_frame_div % kPeriodFrames) * kFrameSamples];
        for (int j = 0; j < kFrameSamples; j++)
            for (int c = 0; c < 2; c++) dst[j][c] = (int16_t)(uint16_t)((uint16_t)dst[j][c] + (uint16_t)pcm[2 * j + c]);
        memset(d->vp.sample_buf, 0, sizeof d->vp.sample_buf);
        memset(mixbins, 0, sizeof(float) * kMixBins * kFrameSamples);
    }
}
