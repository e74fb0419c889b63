/*
 * Interprets DSP programs one instruction at a time. An address without a decoding goes through
 * dsp56k_execute_uncached, which picks a routine for the word, keeps it in pram_decoded and runs
 * it, while pram_opcache marks the address as decoded until P memory changes there. The routines
 * work on the registers, stack and memories in dsp_core_t and finish in end_instruction, which
 * advances the PC and closes DO loops. REP and interrupts take a slower end, chosen by
 * postexec_slow. dsp56k_reset_cpu must run before the first instruction, because it builds the
 * match table that decoding needs.
 */
#include "apu/dsp/interp/dsp_cpu.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

extern "C" void nv2a_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The double negation turns a mask result such as SR_LF into 0 or 1, the values the hint compares
// with.
#define DSP_LIKELY(x) __builtin_expect(!!(x), 1)
#define DSP_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace {

// Registers and memory words are held in 32-bit variables with the top byte clear. Code that
// combines them relies on that, so stores mask first.
constexpr uint32_t kMask24 = 0xFFFFFF;
constexpr uint64_t kMask56 = 0x00FFFFFFFFFFFFFFull;
// The sign bit of a 56-bit accumulator, which is the top bit of A2 or B2.
constexpr uint64_t kBit55 = 1ull << 55;

constexpr uint32_t SR_C = 1u << DSP_SR_C;
constexpr uint32_t SR_V = 1u << DSP_SR_V;
constexpr uint32_t SR_Z = 1u << DSP_SR_Z;
constexpr uint32_t SR_N = 1u << DSP_SR_N;
constexpr uint32_t SR_U = 1u << DSP_SR_U;
constexpr uint32_t SR_E = 1u << DSP_SR_E;
constexpr uint32_t SR_L = 1u << DSP_SR_L;
constexpr uint32_t SR_S0 = 1u << DSP_SR_S0;
constexpr uint32_t SR_S1 = 1u << DSP_SR_S1;
constexpr uint32_t SR_LF = 1u << DSP_SR_LF;

constexpr uint32_t SP_SE = 1u << DSP_SP_SE;
constexpr uint32_t SP_UF = 1u << DSP_SP_UF;

// Tags that key the reports of P accesses outside program memory.
enum : uint32_t {
    // The tags start just above the largest 24-bit value, so none can equal an instruction word in
    // the same field of a report.
    kReportPRead = 0x1000000,
    kReportPWrite = 0x1000001,
    kReportPFetch = 0x1000002,
};

struct dsp_interrupt_t {
    uint16_t inter;
    uint16_t vectorAddr;
    uint16_t periph;
    const char* name;
};

// Indexed directly by source number when an interrupt is accepted, so the rows must stay in the
// order of the DSP_INTER values. vectorAddr is the P address of the first of two vector words.
const dsp_interrupt_t dsp_interrupt[DSP_INTER_COUNT] = {
    {DSP_INTER_RESET, 0x00, 0, "Reset"},
    {DSP_INTER_ILLEGAL, 0x04, 0, "Illegal"},
    {DSP_INTER_STACK_ERROR, 0x02, 0, "Stack Error"},
    {DSP_INTER_TRAP, 0x08, 0, "Trap"},
};

// Bits kept by a register write, by register number.
const uint32_t registers_mask[64] = {
    0, 0, 0, 0,                                          // 0-3
    0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF,              // x0 x1 y0 y1
    0xFFFFFF, 0xFFFFFF, 0xFF, 0xFF,                      // a0 b0 a2 b2
    0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF,              // a1 b1 a b
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  // r0-r7
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  // n0-n7
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  // m0-m7
    0, 0, 0, 0, 0, 0, 0, 0,                              // 40-47
    0, 0, 0, 0, 0, 0, 0, 0,                              // 48-55
    0,                                                   // 56
    0xFFFF, 0xFF, 0x3F, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  // sr omr sp ssh ssl la lc
};

// The full word is stored beside its row because many words share one of the 256 slots, and a
// lookup must tell a real hit from a collision.
struct opcache_entry {
    uint32_t op;
    const OpcodeEntry* entry;
};

// A word fits a row when (word & mask) == match. The mask has a 1 for each bit that the row's
// template fixes.
struct opcode_match {
    uint32_t mask;
    uint32_t match;
};

dsp_decode_stats_t g_decode_stats;

inline const char* core_name(const dsp_core_t* dsp) { return dsp->is_gp ? "GP" : "EP"; }

// Expects the top byte to be clear already: 0x800000 becomes 0xFF800000, and 0x7FFFFF stays as it
// is.
inline uint32_t sext24_u(uint32_t v) { return (v & 0x800000) ? (v | 0xFF000000u) : v; }
// Flipping the sign bit and subtracting its weight extends the sign without a branch: 0xFFFFFF
// becomes 0x7FFFFF, then -1.
inline int32_t sext24(uint32_t v) { return (int32_t)((v & kMask24) ^ 0x800000) - 0x800000; }

// Accumulator d (0 A, 1 B) as one 56-bit value.
inline uint64_t acc_get(const dsp_core_t* dsp, unsigned d)
{
    const uint32_t* r = dsp->registers;
    // The OR needs each part within its width, since a stray bit above 23 in A0 would corrupt A1.
    // Adding d works because each B register is numbered directly after its A counterpart.
    return ((uint64_t)r[DSP_REG_A2 + d] << 48) | ((uint64_t)r[DSP_REG_A1 + d] << 24) |
           r[DSP_REG_A0 + d];
}

inline void acc_set(dsp_core_t* dsp, unsigned d, uint64_t v)
{
    // Bits above 55 are dropped, so a caller may pass a sum whose carry ran out of the
    // accumulator.
    uint32_t* r = dsp->registers;
    r[DSP_REG_A0 + d] = (uint32_t)v & kMask24;
    r[DSP_REG_A1 + d] = (uint32_t)(v >> 24) & kMask24;
    r[DSP_REG_A2 + d] = (uint32_t)(v >> 48) & 0xFF;
}

// A 24-bit value written to a whole accumulator: sign extension, low word 0.
inline void acc_set24(dsp_core_t* dsp, unsigned d, uint32_t v)
{
    uint32_t* r = dsp->registers;
    v &= kMask24;
    // For example, 0x800000 gives A2 = FF, A1 = 800000 and A0 = 0, which is -1.0, while 0x400000
    // gives A2 = 00 and is 0.5.
    r[DSP_REG_A1 + d] = v;
    r[DSP_REG_A2 + d] = (v & 0x800000) ? 0xFF : 0;
    r[DSP_REG_A0 + d] = 0;
}

// Gives the same 56-bit value that acc_set24 would leave in an accumulator: 0x800000 becomes
// 0xFF800000000000.
inline uint64_t sext56_from24(uint32_t v) { return ((uint64_t)sext24_u(v & kMask24) << 24) & kMask56; }

}  // namespace

static void dsp_stack_push(dsp_core_t* dsp, uint32_t curpc, uint32_t cursr, bool ssh_only);
static void dsp_stack_pop(dsp_core_t* dsp, uint32_t* newpc, uint32_t* newsr);
static void dsp_write_reg(dsp_core_t* dsp, uint32_t numreg, uint32_t value);
static uint32_t emu_pm_read_accu24(dsp_core_t* dsp, uint32_t numreg);
static void emu_undefined(dsp_core_t* dsp);
static uint32_t read_memory_p(dsp_core_t* dsp, uint32_t address);

// Memory

// Whether a fault at `address` (word or tag `word`) is to be reported now:
// the first time since the reports were armed, and while the cap allows.
// The first fault past the cap says that the rest are silenced.
static bool report_take(dsp_core_t* dsp, uint32_t address, uint32_t word)
{
    // The count goes one past the cap once the silencing notice is out, so it is clamped before it
    // bounds the search.
    uint32_t kept = dsp->reports < kDspMaxReports ? dsp->reports : kDspMaxReports;
    for (uint32_t i = 0; i < kept; i++)
        if (dsp->reported[i].address == address && dsp->reported[i].word == word) return false;
    if (dsp->reports >= kDspMaxReports) {
        if (dsp->reports == kDspMaxReports) {
            nv2a_log("DSP %s: further instruction reports silenced until the next reset\n",
                     core_name(dsp));
            // Moves the count to kDspMaxReports + 1, which makes the equality test above fail from
            // then on and keeps the notice to one line.
            dsp->reports++;
        }
        return false;
    }
    dsp->reported[dsp->reports++] = {address, word};
    return true;
}

// Only the count is cleared. Old entries stay in the array but are no longer searched, so the same
// fault can be reported again.
void dsp56k_rearm_reports(dsp_core_t* dsp) { dsp->reports = 0; }

static void report_p_range(dsp_core_t* dsp, const char* what, uint32_t tag, uint32_t address)
{
    // The tag takes the place of the instruction word, so a read, a write and a fetch at one bad
    // address are each reported once.
    if (!report_take(dsp, address, tag)) return;
    nv2a_log("DSP %s: %s P:$%06x, outside program memory (pc %04x)\n", core_name(dsp), what,
             address, dsp->pc);
}

__attribute__((noinline)) static uint32_t read_x_slow(dsp_core_t* dsp, uint32_t address)
{
    // The top 128 addresses are peripherals, and reading one calls out of the core, so it may have
    // effects beyond returning a value.
    if (address >= 0xFFFF80) return dsp->read_peripheral(dsp, address) & kMask24;
    // Clearing the low ten bits leaves the start of a 0x400-word window. Both windows show the
    // same mixbuffer: 0x0C05 and 0x1405 each reach mixbuffer[5]. They are tested before xram and
    // so take precedence over it.
    uint32_t window = address & 0xFFFC00;
    if (window == 0x000C00) return dsp->mixbuffer[address - 0x0C00];
    if (window == 0x001400) return dsp->mixbuffer[address - 0x1400];
    if (address < kDspXramSize) return dsp->xram[address];
    // Unmapped X addresses read as all ones, unlike Y and P, which read as 0.
    return kMask24;
}

// Mirrors the address order of read_x_slow, and the two must be changed together or a word could
// be written to one place and read from another. Writes to unmapped addresses are dropped. The
// value arrives already masked by write_x.
__attribute__((noinline)) static void write_x_slow(dsp_core_t* dsp, uint32_t address, uint32_t value)
{
    if (address >= 0xFFFF80) {
        dsp->write_peripheral(dsp, address, value);
        return;
    }
    uint32_t window = address & 0xFFFC00;
    if (window == 0x000C00)
        dsp->mixbuffer[address - 0x0C00] = value;
    else if (window == 0x001400)
        dsp->mixbuffer[address - 0x1400] = value;
    else if (address < kDspXramSize)
        dsp->xram[address] = value;
}

static inline __attribute__((always_inline)) uint32_t read_x(dsp_core_t* dsp, uint32_t address)
{
    // Below 0x0C00, where the first mixbuffer window begins, X is plain xram, so one comparison
    // settles the common case.
    if (DSP_LIKELY(address < 0x0C00)) return dsp->xram[address];
    return read_x_slow(dsp, address);
}

static inline __attribute__((always_inline)) void write_x(dsp_core_t* dsp, uint32_t address, uint32_t value)
{
    // Masking here, ahead of the split, covers xram, the mixbuffer and the peripherals alike.
    value &= kMask24;
    if (DSP_LIKELY(address < 0x0C00))
        dsp->xram[address] = value;
    else
        write_x_slow(dsp, address, value);
}

static inline __attribute__((always_inline)) uint32_t read_y(dsp_core_t* dsp, uint32_t address)
{
    if (DSP_LIKELY(address < kDspYramSize)) return dsp->yram[address];
    // An address past Y memory reads as 0 without a report, and write_y drops a write there just
    // as quietly.
    return 0;
}

static inline void write_y(dsp_core_t* dsp, uint32_t address, uint32_t value)
{
    if (address < kDspYramSize) dsp->yram[address] = value & kMask24;
}

static uint32_t read_memory_p(dsp_core_t* dsp, uint32_t address)
{
    if (DSP_LIKELY(address < kDspPramSize)) return dsp->pram[address];
    report_p_range(dsp, "read of", kReportPRead, address);
    // The caller goes on with 0, the encoding of NOP. In the interrupt code this means a vector
    // outside memory is not taken for a long one.
    return 0;
}

static void write_memory_p(dsp_core_t* dsp, uint32_t address, uint32_t value)
{
    if (address >= kDspPramSize) {
        report_p_range(dsp, "write to", kReportPWrite, address);
        return;
    }
    dsp->pram[address] = value & kMask24;
    // Forgets the decoding of the old word, so the next execution here decodes the new one.
    // Without this, a program that is loaded over another or rewrites itself would keep running
    // the old routines.
    dsp->pram_opcache[address] = nullptr;
}

// Takes the same path as an instruction's access, so an X peripheral read runs its callback and a
// P address out of range is reported. A space other than X or Y counts as P.
uint32_t dsp56k_read_memory(dsp_core_t* dsp, int space, uint32_t address)
{
    switch (space) {
    case DSP_SPACE_X: return read_x(dsp, address);
    case DSP_SPACE_Y: return read_y(dsp, address);
    default: return read_memory_p(dsp, address);
    }
}

void dsp56k_write_memory(dsp_core_t* dsp, int space, uint32_t address, uint32_t value)
{
    switch (space) {
    case DSP_SPACE_X: write_x(dsp, address, value); break;
    case DSP_SPACE_Y: write_y(dsp, address, value); break;
    default: write_memory_p(dsp, address, value); break;
    }
}

// Interrupt sources, system stack and register writes

static inline void update_postexec_slow(dsp_core_t* dsp)
{
    // Nonzero while a REP runs, an interrupt is pending or in progress, or general_only is set.
    // end_instruction tests this one field in place of four.
    dsp->postexec_slow = dsp->loop_rep | dsp->interrupt_state | dsp->interrupt_counter | dsp->general_only;
}

// For code that changes those fields directly. Until the flag is recomputed, end_instruction could
// stay on the fast path and miss a REP or an interrupt.
void dsp56k_resync(dsp_core_t* dsp) { update_postexec_slow(dsp); }

void dsp56k_add_interrupt(dsp_core_t* dsp, uint16_t inter)
{
    if (inter >= DSP_INTER_COUNT) return;
    // A level of -1 disables the source, and its requests are dropped rather than remembered.
    if (dsp->interrupt_ipl[inter] == -1) return;
    // A source can be pending only once. This keeps interrupt_counter equal to the number of
    // pending flags, which the arbitration relies on to know when nothing is left.
    if (dsp->interrupt_is_pending[inter]) return;
    dsp->interrupt_is_pending[inter] = 1;
    dsp->interrupt_counter++;
    // Set at once, not at the next recompute, so that the end of the instruction now running
    // already sees the request.
    dsp->postexec_slow = 1;
}

// SSH and SSL are copies of the stack slot that the low four bits of SP select. This must follow
// each change of SP or of that slot, because reads of the two registers don't consult the stack.
static inline void stack_mirror(dsp_core_t* dsp)
{
    uint32_t p = dsp->registers[DSP_REG_SP] & 0xF;
    dsp->registers[DSP_REG_SSH] = dsp->stack[0][p];
    dsp->registers[DSP_REG_SSL] = dsp->stack[1][p];
}

static void dsp_stack_push(dsp_core_t* dsp, uint32_t curpc, uint32_t cursr, bool ssh_only)
{
    uint32_t sp = dsp->registers[DSP_REG_SP];
    uint32_t p = sp & 0xF;
    // The index is 15 and bit 4 is clear, so the stack is full. Adding 1 gives 0x10, which wraps
    // the index to 0 and sets bit 4. The pushed values are lost, slot 0 is zeroed and Stack Error
    // is raised.
    if ((sp & 0x1F) == 0x0F) {
        dsp56k_add_interrupt(dsp, DSP_INTER_STACK_ERROR);
        dsp->registers[DSP_REG_SP] = (p + 1) | (sp & SP_UF);
        dsp->stack[0][0] = 0;
        dsp->stack[1][0] = 0;
        stack_mirror(dsp);
        return;
    }
    sp = (sp & (SP_SE | SP_UF)) | (p + 1);
    dsp->registers[DSP_REG_SP] = sp;
    p = sp & 0xF;
    // Reached only when the index wraps from 15 with bit 4 already set. Slot 0 is kept at zero and
    // no second error is raised.
    if (p == 0) {
        dsp->stack[0][0] = 0;
        dsp->stack[1][0] = 0;
    } else {
        dsp->stack[0][p] = curpc & 0xFFFF;
        // A write to SSH pushes only the high half, so the new slot keeps whatever low half it
        // held before.
        if (!ssh_only) dsp->stack[1][p] = cursr & 0xFFFF;
    }
    stack_mirror(dsp);
}

static void dsp_stack_pop(dsp_core_t* dsp, uint32_t* newpc, uint32_t* newsr)
{
    uint32_t sp = dsp->registers[DSP_REG_SP];
    // The results come from the mirror registers, so they must be read before SP moves and the
    // mirror is refreshed.
    uint32_t p = sp & 0xF;
    *newpc = dsp->registers[DSP_REG_SSH];
    *newsr = dsp->registers[DSP_REG_SSL];
    // Popping at index 0 is an underflow, unless the error flag shows that the index wrapped
    // there. The pop still goes ahead.
    if (p == 0 && !(sp & SP_SE)) dsp56k_add_interrupt(dsp, DSP_INTER_STACK_ERROR);
    // From SP = 0 the result is 0x3F, which is index 15 with bits 4 and 5 set. From SP = 3 it is
    // simply 2.
    dsp->registers[DSP_REG_SP] = ((p - 1) & 0x3F) | (sp & (SP_SE | SP_UF));
    stack_mirror(dsp);
}

static void dsp_write_reg(dsp_core_t* dsp, uint32_t numreg, uint32_t value)
{
    uint32_t* r = dsp->registers;
    switch (numreg) {
    case DSP_REG_A: acc_set24(dsp, 0, value); break;
    case DSP_REG_B: acc_set24(dsp, 1, value); break;
    // SR and OMR have narrower masks here than in registers_mask. For SR, bits 7, 12 and 14 can't
    // be set through a register write.
    case DSP_REG_SR: r[DSP_REG_SR] = value & 0xAF7F; break;
    case DSP_REG_OMR: r[DSP_REG_OMR] = value & 0xC7; break;
    case DSP_REG_SP: {
        uint32_t old = r[DSP_REG_SP];
        // A write that newly sets an error flag raises Stack Error and keeps the flags alone, with
        // the index at 0. Once a flag is set, later writes take the other branch, which lets a
        // program clear it.
        if (!(old & (SP_SE | SP_UF)) && (value & (SP_SE | SP_UF))) {
            dsp56k_add_interrupt(dsp, DSP_INTER_STACK_ERROR);
            r[DSP_REG_SP] = value & (SP_SE | SP_UF);
        } else {
            r[DSP_REG_SP] = value & 0x3F;
        }
        stack_mirror(dsp);
        break;
    }
    // Writing SSH is a push: SP moves up first and the value goes into the new slot.
    case DSP_REG_SSH: dsp_stack_push(dsp, value & 0xFFFF, 0, true); break;
    case DSP_REG_SSL: {
        uint32_t p = r[DSP_REG_SP] & 0xF;
        // Slot 0 stays zero here as in dsp_stack_push. Only the current slot changes and SP does
        // not, so SSL is updated by hand instead of through stack_mirror.
        uint32_t v = p == 0 ? 0 : value & 0xFFFF;
        dsp->stack[1][p] = v;
        r[DSP_REG_SSL] = v;
        break;
    }
    // Register numbers with a zero mask accept the write but store 0, so they also read back as 0.
    default: r[numreg & 63] = value & registers_mask[numreg & 63]; break;
    }
}

// Condition codes, accumulator status and the limiter

// Whether condition `cc` holds for CCR bits C V Z N U E L (bits 0-6).
static constexpr bool cc_holds(uint32_t cc, uint32_t ccr)
{
    bool c = ccr & SR_C, v = ccr & SR_V, z = ccr & SR_Z, n = ccr & SR_N;
    bool u = ccr & SR_U, e = ccr & SR_E, l = ccr & SR_L;
    // Codes 8 to 15 are the exact opposites of 0 to 7, so code 10 (Z set) pairs with code 2 (Z
    // clear). A change to one half needs the same change in the other.
    switch (cc & 0xF) {
    case 0: return !c;
    case 1: return n == v;
    case 2: return !z;
    case 3: return !n;
    case 4: return !(z || (!u && !e));
    case 5: return !e;
    case 6: return !l;
    case 7: return !z && n == v;
    case 8: return c;
    case 9: return n != v;
    case 10: return z;
    case 11: return n;
    case 12: return z || (!u && !e);
    case 13: return e;
    case 14: return l;
    default: return z || n != v;
    }
}

// For each CCR value, one bit per condition code.
struct CcTable {
    // With only Z set the index is 4 and the entry is 0x946B, meaning that codes 0, 1, 3, 5, 6,
    // 10, 12 and 15 hold.
    uint16_t holds[128];
    constexpr CcTable() : holds{}
    {
        for (uint32_t ccr = 0; ccr < 128; ccr++)
            for (uint32_t cc = 0; cc < 16; cc++)
                if (cc_holds(cc, ccr)) holds[ccr] |= (uint16_t)(1u << cc);
    }
};
static constexpr CcTable kCcTable;

static inline bool emu_calc_cc(const dsp_core_t* dsp, uint32_t cc)
{
    // The low seven bits of SR pick the entry and the code picks the bit, so a condition costs one
    // load and a shift. The table is built at compile time and needs no setup.
    return (kCcTable.holds[dsp->registers[DSP_REG_SR] & 0x7F] >> (cc & 0xF)) & 1;
}

// Accumulator d's high word scaled to 24 bits, or the limit of its sign
// (with *limited set) when the scaled value does not fit.
static inline __attribute__((always_inline)) uint32_t accu24_scaled(const dsp_core_t* dsp, unsigned d,
                                                                   bool* limited)
{
    const uint32_t* r = dsp->registers;
    uint32_t a2 = r[DSP_REG_A2 + d];
    // Joins the extension and the high word into 32 bits, so that a right shift brings the lowest
    // extension bit down into bit 23.
    uint32_t v = (a2 << 24) + r[DSP_REG_A1 + d];
    *limited = false;
    switch ((r[DSP_REG_SR] >> DSP_SR_S0) & 3) {
    // Scaling down halves the value: 1.5 (A2 = 00, A1 = C00000) becomes 0x600000 and passes the
    // test below, though unscaled it would be limited.
    case 1: v >>= 1; break;
    case 2: {
        // Scaling up doubles the value, so the unscaled extension alone cannot tell
        // whether it still fits: a value from 1.0 to 1.5 would wrap to a small
        // positive word. Test the doubled value itself.
        int64_t up = (int64_t)(int32_t)v * 2 + ((r[DSP_REG_A0 + d] >> 23) & 1);
        // The top bit of A0 moves up into the lowest place. With A1 = 200000 and A0 = 0 the result
        // is 0x400000. With A1 = 400000 it would be 0x800000, one past the largest positive value,
        // so the limit 0x7FFFFF is returned.
        if (up >= -0x800000 && up <= 0x7FFFFF) return (uint32_t)up & kMask24;
        *limited = true;
        return up < 0 ? 0x800000 : 0x7FFFFF;
    }
    default: break;
    }
    v &= kMask24;
    // The value fits when the extension merely repeats its sign. A2 = 00 with 0x800000 fails,
    // since as a 24-bit word it would read as -1.0. The limit then follows the extension's top
    // bit, not the word's.
    if ((a2 == 0 && v <= 0x7FFFFF) || (a2 == 0xFF && v >= 0x800000)) return v;
    *limited = true;
    return (a2 & 0x80) ? 0x800000 : 0x7FFFFF;
}

// An accumulator read as a 24-bit value: scaled, then limited.
static uint32_t emu_pm_read_accu24(dsp_core_t* dsp, uint32_t numreg)
{
    bool limited;
    // A has an even register number and B the odd one after it, so the low bit is the accumulator
    // index.
    uint32_t v = accu24_scaled(dsp, numreg & 1, &limited);
    // L is sticky: limiting sets it, and a later read that fits does not clear it.
    if (limited) dsp->registers[DSP_REG_SR] |= SR_L;
    return v;
}

// A register read by number; accumulators go through the limiter.
static inline __attribute__((always_inline)) uint32_t read_reg(dsp_core_t* dsp, uint32_t numreg)
{
    numreg &= 63;
    // Because of the limiter, reading a whole accumulator can set L in SR. Reading its parts by
    // their own numbers gives the raw words and leaves SR alone.
    if (numreg == DSP_REG_A || numreg == DSP_REG_B) return emu_pm_read_accu24(dsp, numreg);
    return dsp->registers[numreg];
}

// The register operand of MOVEC, MOVEM and MOVEP: reading SSH pops the stack.
static uint32_t read_reg_pop(dsp_core_t* dsp, uint32_t numreg)
{
    numreg &= 63;
    if (numreg == DSP_REG_SSH) {
        // The value is saved first, since the pop replaces SSH with the next slot down. The popped
        // pair itself isn't needed.
        uint32_t v = dsp->registers[DSP_REG_SSH], pc, sr;
        dsp_stack_pop(dsp, &pc, &sr);
        return v;
    }
    return read_reg(dsp, numreg);
}

// Failure paths

// The PC stays, so the core meets the word again; its report is made once.
static void undefined_effect(dsp_core_t* dsp)
{
    // On top of the usual two cycles this makes 102 per attempt, so a core stuck on one word uses
    // up its cycles quickly instead of in steps of two.
    dsp->cur_inst_len = 0;
    dsp->instr_cycle += 100;
}

static void log_illegal(dsp_core_t* dsp)
{
    nv2a_log("Dsp: 0x%04x: 0x%06x Illegal instruction\n", dsp->pc, dsp->cur_inst);
}

static void emu_undefined(dsp_core_t* dsp)
{
    if (report_take(dsp, dsp->pc, dsp->cur_inst)) log_illegal(dsp);
    undefined_effect(dsp);
}

static void emu_unimplemented(dsp_core_t* dsp, const OpcodeEntry* e)
{
    // The trace dump sits behind the report check too, so meeting the same word again at the same
    // PC costs neither a log line nor a dump.
    if (report_take(dsp, dsp->pc, dsp->cur_inst)) {
        nv2a_log("DSP: unimplemented instruction %06x '%s' at pc %04x (%s)\n", dsp->cur_inst,
                 e->name, dsp->pc, core_name(dsp));
        xtrace_dump(dsp, "unimplemented instruction");
        log_illegal(dsp);
    }
    undefined_effect(dsp);
}

// Execution

static void dsp_postexecute_rep(dsp_core_t* dsp)
{
    uint32_t* r = dsp->registers;
    // The first call belongs to the REP instruction itself, not to the one being repeated, so it
    // consumes no count. A count of 0 becomes 0x10000, and the masked decrement below then yields
    // 0xFFFF, for 65536 passes in all.
    if (dsp->pc_on_rep) {
        if (r[DSP_REG_LC] == 0) r[DSP_REG_LC] = 0x10000;
        dsp->pc_on_rep = 0;
        return;
    }
    r[DSP_REG_LC] = (r[DSP_REG_LC] - 1) & 0xFFFF;
    if (r[DSP_REG_LC] != 0) {
        // A length of 0 keeps the PC on the repeated instruction. With LC = 3 it runs three times:
        // the count goes to 2, then 1, then 0, and only the last pass moves on.
        dsp->cur_inst_len = 0;
    } else {
        dsp->loop_rep = 0;
        // Gives LC back its value from before the REP, so that a REP inside a DO loop does not
        // destroy the loop's own count.
        r[DSP_REG_LC] = r[DSP_REG_LCSAVE];
    }
}

// Pops a finished DO loop: the saved status gives only LF back.
static void dsp_loop_pop(dsp_core_t* dsp)
{
    uint32_t* r = dsp->registers;
    uint32_t pc, sr;
    // The slots come off in the reverse of the order in which the loop stacked them. The first
    // holds the loop's start, no longer needed, and the status whose LF tells whether an outer
    // loop is still running.
    dsp_stack_pop(dsp, &pc, &sr);
    r[DSP_REG_SR] = (r[DSP_REG_SR] & 0x7F) | (sr & SR_LF);
    dsp_stack_pop(dsp, &pc, &sr);
    // The second slot holds the enclosing loop's end address and count. Without it an outer loop
    // would go on with the inner loop's LA and an exhausted LC.
    r[DSP_REG_LA] = pc;
    r[DSP_REG_LC] = sr;
}

__attribute__((noinline)) static void dsp_postexecute_loop_end(dsp_core_t* dsp)
{
    uint32_t* r = dsp->registers;
    r[DSP_REG_LC] = (r[DSP_REG_LC] - 1) & 0xFFFF;
    // While passes remain, SSH holds the address of the loop's first instruction. A body that
    // leaves extra entries on the stack would therefore jump to the wrong place.
    if (r[DSP_REG_LC] != 0)
        dsp->pc = r[DSP_REG_SSH];
    else
        dsp_loop_pop(dsp);
}

static inline bool is_long_interrupt_instr(uint32_t w)
{
    // Recognises the two JSR forms, the short absolute address (0x0D0aaa) and the effective
    // address. The masks must agree with the jsr rows of the opcode table.
    return (w & 0xFFF000) == 0x0D0000 || (w & 0xFFC0FF) == 0x0BC080;
}

static void dsp_enter_long_interrupt(dsp_core_t* dsp)
{
    uint32_t* r = dsp->registers;
    // Leaving state 1 ends the countdown in dsp_postexecute_interrupts, so the automatic return
    // after the second vector word doesn't happen.
    dsp->interrupt_state = 2;
    dsp_stack_push(dsp, dsp->interrupt_save_pc, r[DSP_REG_SR], false);
    // Clears bits 8 to 11 and 15 after the old SR has been stacked, then puts the raised level
    // into bits 8 and 9, where the arbitration reads it.
    r[DSP_REG_SR] = (r[DSP_REG_SR] & ~0x8F00u) | ((uint32_t)dsp->interrupt_ipl_to_raise << 8);
}

static void dsp_postexecute_interrupts(dsp_core_t* dsp)
{
    // State 1 counts instructions since the interrupt was accepted. Two more of the interrupted
    // program run before the PC moves to the vector, and two vector words may then run. With
    // vector 0x02 these are P:2 and P:3, and reaching 4 returns to the saved PC.
    if (dsp->interrupt_state == 1) {
        switch (dsp->interrupt_pipeline_count) {
        case 5: dsp->interrupt_pipeline_count = 4; return;
        case 4:
            // The return address has to be saved before the PC is replaced, because both the fast
            // return and the long entry use it.
            dsp->interrupt_save_pc = dsp->pc & 0xFFFF;
            dsp->pc = dsp->interrupt_instr_fetch;
            // The vector word is examined before it executes, so that the return address and old
            // SR are stacked ahead of the jump.
            if (is_long_interrupt_instr(read_memory_p(dsp, dsp->pc))) dsp_enter_long_interrupt(dsp);
            dsp->interrupt_pipeline_count = 3;
            return;
        case 3:
            // Only when the first vector word ran straight on to the second is that word examined.
            // If it jumped elsewhere, the PC no longer matches.
            if (dsp->pc == (uint32_t)dsp->interrupt_instr_fetch + 1 &&
                is_long_interrupt_instr(read_memory_p(dsp, dsp->pc)))
                dsp_enter_long_interrupt(dsp);
            dsp->interrupt_pipeline_count = 2;
            return;
        case 2:
            // A handler that stayed within its two words returns here without having touched the
            // stack. If the PC is elsewhere, it is left alone.
            if (dsp->pc == (uint32_t)dsp->interrupt_instr_fetch + 2) dsp->pc = dsp->interrupt_save_pc;
            dsp->interrupt_pipeline_count = 1;
            return;
        case 1: dsp->interrupt_pipeline_count = 0; return;
        // The countdown is over. The break lets control fall into the arbitration below, so a
        // waiting request can be accepted in this same call.
        default:
            dsp->interrupt_save_pc = 0xFFFF;
            dsp->interrupt_instr_fetch = 0xFFFF;
            dsp->interrupt_state = 0;
            break;
        }
    }

    if (dsp->interrupt_counter == 0) return;
    int ipl_sr = (dsp->registers[DSP_REG_SR] >> 8) & 3;
    int best = -1, chosen = -1;
    for (int i = 0; i < DSP_INTER_COUNT; i++) {
        if (!dsp->interrupt_is_pending[i]) continue;
        int level = dsp->interrupt_ipl[i];
        // Level 3 can't be masked and wins at once, with the lowest source number first if several
        // are pending.
        if (level == 3) {
            chosen = i;
            break;
        }
        // Lower levels must reach the mask in SR, and the strict comparison gives ties to the
        // lower number. With a mask of 1 and levels 1 and 2 pending, level 2 is chosen.
        if (level >= ipl_sr && level > best) {
            best = level;
            chosen = i;
        }
    }
    // Masked requests stay pending and counted, so each later instruction end tries them again.
    if (chosen < 0) return;
    int level = dsp->interrupt_ipl[chosen];
    dsp->interrupt_is_pending[chosen] = 0;
    // Goes together with clearing the flag above. If the two drifted apart, the slow path would
    // stay on for nothing or a request would be overlooked.
    dsp->interrupt_counter--;
    dsp->interrupt_instr_fetch = dsp_interrupt[chosen].vectorAddr;
    dsp->interrupt_pipeline_count = 5;
    dsp->interrupt_state = 1;
    // A handler runs one level above its source, so its own level can't interrupt it: 0 gives 1, 1
    // gives 2, and both 2 and 3 give 3.
    dsp->interrupt_ipl_to_raise = level < 2 ? level + 1 : 3;
}

__attribute__((noinline)) static void dsp_fetch_outside(dsp_core_t* dsp)
{
    report_p_range(dsp, "program fetch at", kReportPFetch, dsp->pc);
    dsp->cur_inst = 0;
    // Keeps the PC where it is, as for an undefined word, so the core goes on reporting the same
    // address until an interrupt or a reset moves it.
    dsp->cur_inst_len = 0;
    dsp->instr_cycle += 100;
}

// The general end of an instruction. Everything that can make it needed
// again (a REP, a raised interrupt) sets postexec_slow at once; what lets
// the fast end take over again happens here.
__attribute__((noinline)) static void dsp_postexecute_slow(dsp_core_t* dsp)
{
    // REP comes first because it may set the length to 0, which decides whether the PC moves at
    // all.
    if (dsp->loop_rep) dsp_postexecute_rep(dsp);
    dsp->pc += dsp->cur_inst_len;
    // LA names the last word of the loop, so the end is recognised once the PC has stepped just
    // past it.
    if ((dsp->registers[DSP_REG_SR] & SR_LF) && dsp->pc == dsp->registers[DSP_REG_LA] + 1)
        dsp_postexecute_loop_end(dsp);
    // Interrupts wait until a REP is finished, since the PC would otherwise leave the repeated
    // instruction with its count half used.
    if ((dsp->interrupt_state | dsp->interrupt_counter) != 0 && !dsp->loop_rep)
        dsp_postexecute_interrupts(dsp);
    // Comes last so that it sees what the steps above changed, such as a finished REP or a newly
    // accepted interrupt.
    update_postexec_slow(dsp);
}

// Every instruction routine starts and ends with these; the dispatcher has
// checked that pc lies in program memory.
static inline __attribute__((always_inline)) uint32_t begin_instruction(dsp_core_t* dsp)
{
    uint32_t pc = dsp->pc;
    dsp->cur_inst = dsp->pram[pc];
    // One word and two cycles are the defaults, which a handler may change before the
    // argument-less end_instruction reads them back.
    dsp->cur_inst_len = 1;
    dsp->instr_cycle = 2;
    return pc;
}

// For the routines of one-word, two-cycle forms that never read `cur_inst`:
// their end passes the length to the slow path itself.
static inline __attribute__((always_inline)) uint32_t begin_fixed(dsp_core_t* dsp)
{
    dsp->instr_cycle = 2;
    return dsp->pc;
}

// The loop's count ran out: pop it. That can underflow the stack and raise
// Stack Error, which is arbitrated at once as at the general end.
__attribute__((noinline)) static void dsp_loop_exit(dsp_core_t* dsp)
{
    dsp_loop_pop(dsp);
    // The request also set postexec_slow, which stays set, so the instructions that follow end on
    // the slow path and carry the countdown on.
    if (dsp->interrupt_counter) dsp_postexecute_interrupts(dsp);
}

// End of instruction (REP, the DO loop end and interrupts) for an instruction
// at `pc` (the core's pc now) of `len` words and `cycles` cycles.
static inline __attribute__((always_inline)) void end_instruction(dsp_core_t* dsp, uint32_t pc,
                                                                  uint32_t len, uint32_t cycles)
{
    if (DSP_UNLIKELY(dsp->postexec_slow)) {
        // The slow path reads the length from the core, not from an argument, and the routines
        // that use begin_fixed have not stored it.
        dsp->cur_inst_len = len;
        dsp_postexecute_slow(dsp);
    } else {
        uint32_t* r = dsp->registers;
        pc += len;
        dsp->pc = pc;
        // Repeats the loop test of dsp_postexecute_slow for the common case without REP or
        // interrupts. The two must agree, or a loop would behave differently while an interrupt is
        // pending.
        if (DSP_UNLIKELY(r[DSP_REG_SR] & SR_LF) && pc == r[DSP_REG_LA] + 1) {
            uint32_t lc = (r[DSP_REG_LC] - 1) & 0xFFFF;
            r[DSP_REG_LC] = lc;
            if (DSP_LIKELY(lc != 0))
                dsp->pc = r[DSP_REG_SSH];
            else
                dsp_loop_exit(dsp);
        }
    }
    // Despite its name, the counter adds up cycles: a plain instruction adds 2 and an undefined
    // word 102.
    dsp->num_inst += cycles;
}

// After a routine that may have moved the PC or changed the length or cost.
static inline __attribute__((always_inline)) void end_instruction(dsp_core_t* dsp)
{
    end_instruction(dsp, dsp->pc, dsp->cur_inst_len, dsp->instr_cycle);
}

#include "apu/dsp/interp/dsp_emu.inl"
#include "apu/dsp/interp/dsp_emu_extra.inl"

// Decoding

namespace {

// Match order matters: the first row that fits wins.
constexpr OpcodeEntry nonparallel_opcodes[] = {
    {"0000000101iiiiii1000d000", "add #xx, D", emu_add_imm, nullptr},
    {"00000001010000001100d000", "add #xxxx, D", emu_add_long, nullptr},
    {"0000000101iiiiii1000d110", "and #xx, D", emu_and_imm, nullptr},
    {"00000001010000001100d110", "and #xxxx, D", emu_and_long, nullptr},
    {"00000000iiiiiiii101110EE", "andi #xx, D", emu_andi, nullptr},
    {"0000110000011101SiiiiiiD", "asl #ii, S2, D", emu_asl_imm, nullptr},
    {"0000110000011110010SsssD", "asl S1, S2, D", emu_asl_reg, nullptr},
    {"0000110000011100SiiiiiiD", "asr #ii, S2, D", emu_asr_imm, nullptr},
    {"0000110000011110011SsssD", "asr S1, S2, D", emu_asr_reg, nullptr},
    {"00001101000100000100CCCC", "bcc xxxx", emu_bcc_long, nullptr},
    {"00000101CCCC01aaaa0aaaaa", "bcc xxx", emu_bcc_imm, nullptr},
    {"0000110100011RRR0100CCCC", "bcc Rn", emu_bcc_rn, nullptr},
    {"0000101101MMMRRR0S00bbbb", "bchg #n, [X or Y]:ea", emu_bchg_ea, match_MMMRRR_mem},
    {"0000101100aaaaaa0S00bbbb", "bchg #n, [X or Y]:aa", emu_bchg_aa, nullptr},
    {"0000101110pppppp0S00bbbb", "bchg #n, [X or Y]:pp", emu_bchg_pp, nullptr},
    {"0000000101qqqqqq0S0bbbbb", "bchg #n, [X or Y]:qq", emu_bchg_qq, nullptr},
    {"0000101111DDDDDD010bbbbb", "bchg, #n, D", emu_bchg_reg, nullptr},
    {"0000101001MMMRRR0S00bbbb", "bclr #n, [X or Y]:ea", emu_bclr_ea, match_MMMRRR_mem},
    {"0000101000aaaaaa0S00bbbb", "bclr #n, [X or Y]:aa", emu_bclr_aa, nullptr},
    {"0000101010pppppp0S00bbbb", "bclr #n, [X or Y]:pp", emu_bclr_pp, nullptr},
    {"0000000100qqqqqq0S00bbbb", "bclr #n, [X or Y]:qq", emu_bclr_qq, nullptr},
    {"0000101011DDDDDD010bbbbb", "bclr #n, D", emu_bclr_reg, nullptr},
    {"000011010001000011000000", "bra xxxx", emu_bra_long, nullptr},
    {"00000101000011aaaa0aaaaa", "bra xxx", emu_bra_imm, nullptr},
    {"0000110100011RRR11000000", "bra Rn", emu_bra_rn, nullptr},
    {"0000110010MMMRRR0S0bbbbb", "brclr #n, [X or Y]:ea, xxxx", nullptr, match_MMMRRR_mem},
    {"0000110010aaaaaa1S0bbbbb", "brclr #n, [X or Y]:aa, xxxx", nullptr, nullptr},
    {"0000110011pppppp0S0bbbbb", "brclr #n, [X or Y]:pp, xxxx", emu_brclr_pp, nullptr},
    {"0000010010qqqqqq0S0bbbbb", "brclr #n, [X or Y]:qq, xxxx", emu_brclr_qq, nullptr},
    {"0000110011DDDDDD100bbbbb", "brclr #n, S, xxxx", emu_brclr_reg, nullptr},
    {"00000000000000100001CCCC", "brkcc", emu_brkcc, nullptr},
    {"0000110010MMMRRR0S1bbbbb", "brset #n, [X or Y]:ea, xxxx", nullptr, match_MMMRRR_mem},
    {"0000110010aaaaaa1S1bbbbb", "brset #n, [X or Y]:aa, xxxx", nullptr, nullptr},
    {"0000110011pppppp0S1bbbbb", "brset #n, [X or Y]:pp, xxxx", emu_brset_pp, nullptr},
    {"0000010010qqqqqq0S1bbbbb", "brset #n, [X or Y]:qq, xxxx", emu_brset_qq, nullptr},
    {"0000110011DDDDDD101bbbbb", "brset #n, S, xxxx", emu_brset_reg, nullptr},
    {"00001101000100000000CCCC", "bscc xxxx", emu_bscc_long, nullptr},
    {"00000101CCCC00aaaa0aaaaa", "bscc xxx", emu_bscc_imm, nullptr},
    {"0000110100011RRR0000CCCC", "bscc Rn", emu_bscc_rn, nullptr},
    {"0000110110MMMRRR0S0bbbbb", "bsclr #n, [X or Y]:ea, xxxx", nullptr, match_MMMRRR_mem},
    {"0000110110aaaaaa1S0bbbbb", "bsclr #n, [X or Y]:aa, xxxx", nullptr, nullptr},
    {"0000010010qqqqqq1S0bbbbb", "bsclr #n, [X or Y]:qq, xxxx", emu_bsclr_qq, nullptr},
    {"0000110111pppppp0S0bbbbb", "bsclr #n, [X or Y]:pp, xxxx", nullptr, nullptr},
    {"0000110111DDDDDD100bbbbb", "bsclr, #n, S, xxxx", nullptr, nullptr},
    {"0000101001MMMRRR0S1bbbbb", "bset #n, [X or Y]:ea", emu_bset_ea, match_MMMRRR_mem},
    {"0000101000aaaaaa0S1bbbbb", "bset #n, [X or Y]:aa", emu_bset_aa, nullptr},
    {"0000101010pppppp0S1bbbbb", "bset #n, [X or Y]:pp", emu_bset_pp, nullptr},
    {"0000000100qqqqqq0S1bbbbb", "bset #n, [X or Y]:qq", emu_bset_qq, nullptr},
    {"0000101011DDDDDD011bbbbb", "bset, #n, D", emu_bset_reg, nullptr},
    {"000011010001000010000000", "bsr xxxx", emu_bsr_long, nullptr},
    {"00000101000010aaaa0aaaaa", "bsr xxx", emu_bsr_imm, nullptr},
    {"0000110100011RRR10000000", "bsr Rn", emu_bsr_rn, nullptr},
    {"0000110110MMMRRR0S1bbbbb", "bsset #n, [X or Y]:ea, xxxx", nullptr, match_MMMRRR_mem},
    {"0000110110aaaaaa1S1bbbbb", "bsset #n, [X or Y]:aa, xxxx", nullptr, nullptr},
    {"0000110111pppppp0S1bbbbb", "bsset #n, [X or Y]:pp, xxxx", nullptr, nullptr},
    {"0000010010qqqqqq1S1bbbbb", "bsset #n, [X or Y]:qq, xxxx", emu_bsset_qq, nullptr},
    {"0000110111DDDDDD101bbbbb", "bsset #n, S, xxxx", nullptr, nullptr},
    {"0000101101MMMRRR0S10bbbb", "btst #n, [X or Y]:ea", emu_btst_ea, match_MMMRRR_mem},
    {"0000101100aaaaaa0S10bbbb", "btst #n, [X or Y]:aa", emu_btst_aa, nullptr},
    {"0000101110pppppp0S10bbbb", "btst #n, [X or Y]:pp", emu_btst_pp, nullptr},
    {"0000000101qqqqqq0S10bbbb", "btst #n, [X or Y]:qq", emu_btst_qq, nullptr},
    {"0000101111DDDDDD0110bbbb", "btst #n, D", emu_btst_reg, nullptr},
    {"0000110000011110000000SD", "clb S, D", emu_clb, nullptr},
    {"0000000101iiiiii1000d101", "cmp #xx, S2", emu_cmp_imm, nullptr},
    {"00000001010000001100d101", "cmp #xxxx, S2", emu_cmp_long, nullptr},
    {"00001100000111111111gggd", "cmpu S1, S2", emu_cmpu, nullptr},
    {"000000000000001000000000", "debug", nullptr, nullptr},
    {"00000000000000110000CCCC", "debugcc", nullptr, nullptr},
    {"00000000000000000000101d", "dec D", emu_dec, nullptr},
    {"000000011000000001JJd000", "div S, D", emu_div, nullptr},
    {"000000010010010s1sdkQQQQ", "dmac S1, S2, D", nullptr, nullptr},
    {"0000011001MMMRRR0S000000", "do [X or Y]:ea, expr", emu_do_ea, match_MMMRRR_mem},
    {"0000011000aaaaaa0S000000", "do [X or Y]:aa, expr", emu_do_aa, nullptr},
    {"00000110iiiiiiii1000hhhh", "do #xxx, expr", emu_do_imm, nullptr},
    {"0000011011DDDDDD00000000", "do S, expr", emu_do_reg, nullptr},
    {"000000000000001000000011", "do_f", nullptr, nullptr},
    {"0000011001MMMRRR0S010000", "dor [X or Y]:ea, label", nullptr, match_MMMRRR_mem},
    {"0000011000aaaaaa0S010000", "dor [X or Y]:aa, label", nullptr, nullptr},
    {"00000110iiiiiiii1001hhhh", "dor #xxx, label", emu_dor_imm, nullptr},
    {"0000011011DDDDDD00010000", "dor S, label", emu_dor_reg, nullptr},
    {"000000000000001000000010", "dor_f", nullptr, nullptr},
    {"000000000000000010001100", "enddo", emu_enddo, nullptr},
    {"0000000101iiiiii1000d011", "eor #xx, D", emu_eor_imm, nullptr},
    {"00000001010000001100d011", "eor #xxxx, D", emu_eor_long, nullptr},
    {"0000110000011010000sSSSD", "extract S1, S2, D", emu_extract_reg, nullptr},
    {"0000110000011000000s000D", "extract #CO, S2, D", emu_extract_imm, nullptr},
    {"0000110000011010100sSSSD", "extractu S1, S2, D", emu_extractu_reg, nullptr},
    {"0000110000011000100s000D", "extractu #CO, S2, D", emu_extractu_imm, nullptr},
    {"000000000000000000000101", "ill", emu_illegal, nullptr},
    {"00000000000000000000100d", "inc D", emu_inc, nullptr},
    {"00001100000110110qqqSSSD", "insert S1, S2, D", emu_insert_reg, nullptr},
    {"00001100000110010qqq000D", "insert #CO, S2, D", emu_insert_imm, nullptr},
    {"00001110CCCCaaaaaaaaaaaa", "jcc xxx", emu_jcc_imm, nullptr},
    {"0000101011MMMRRR1010CCCC", "jcc ea", emu_jcc_ea, match_MMMRRR_mem},
    {"0000101001MMMRRR1S00bbbb", "jclr #n, [X or Y]:ea, xxxx", emu_jclr_ea, match_MMMRRR_mem},
    {"0000101000aaaaaa1S00bbbb", "jclr #n, [X or Y]:aa, xxxx", emu_jclr_aa, nullptr},
    {"0000101010pppppp1S00bbbb", "jclr #n, [X or Y]:pp, xxxx", emu_jclr_pp, nullptr},
    {"0000000110qqqqqq1S00bbbb", "jclr #n, [X or Y]:qq, xxxx", emu_jclr_qq, nullptr},
    {"0000101011DDDDDD0000bbbb", "jclr #n, S, xxxx", emu_jclr_reg, nullptr},
    {"0000101011MMMRRR10000000", "jmp ea", emu_jmp_ea, match_MMMRRR_mem},
    {"000011000000aaaaaaaaaaaa", "jmp xxx", emu_jmp_imm, nullptr},
    {"00001111CCCCaaaaaaaaaaaa", "jscc xxx", emu_jscc_imm, nullptr},
    {"0000101111MMMRRR1010CCCC", "jscc ea", emu_jscc_ea, match_MMMRRR_mem},
    {"0000101101MMMRRR1S00bbbb", "jsclr #n, [X or Y]:ea, xxxx", emu_jsclr_ea, match_MMMRRR_mem},
    {"0000101100MMMRRR1S00bbbb", "jsclr #n, [X or Y]:aa, xxxx", emu_jsclr_aa, match_MMMRRR_mem},
    {"0000101110pppppp1S0bbbbb", "jsclr #n, [X or Y]:pp, xxxx", emu_jsclr_pp, nullptr},
    {"0000000111qqqqqq1S0bbbbb", "jsclr #n, [X or Y]:qq, xxxx", emu_jsclr_qq, nullptr},
    {"0000101111DDDDDD000bbbbb", "jsclr #n, S, xxxx", emu_jsclr_reg, nullptr},
    {"0000101001MMMRRR1S10bbbb", "jset #n, [X or Y]:ea, xxxx", emu_jset_ea, match_MMMRRR_mem},
    {"0000101000MMMRRR1S10bbbb", "jset #n, [X or Y]:aa, xxxx", emu_jset_aa, match_MMMRRR_mem},
    {"0000101010pppppp1S10bbbb", "jset #n, [X or Y]:pp, xxxx", emu_jset_pp, nullptr},
    {"0000000110qqqqqq1S10bbbb", "jset #n, [X or Y]:qq, xxxx", emu_jset_qq, nullptr},
    {"0000101011DDDDDD0010bbbb", "jset #n, S, xxxx", emu_jset_reg, nullptr},
    {"0000101111MMMRRR10000000", "jsr ea", emu_jsr_ea, match_MMMRRR_mem},
    {"000011010000aaaaaaaaaaaa", "jsr xxx", emu_jsr_imm, nullptr},
    {"0000101101MMMRRR1S10bbbb", "jsset #n, [X or Y]:ea, xxxx", emu_jsset_ea, match_MMMRRR_mem},
    {"0000101100aaaaaa1S10bbbb", "jsset #n, [X or Y]:aa, xxxx", emu_jsset_aa, nullptr},
    {"0000101110pppppp1S1bbbbb", "jsset #n, [X or Y]:pp, xxxx", emu_jsset_pp, nullptr},
    {"0000000111qqqqqq1S1bbbbb", "jsset #n, [X or Y]:qq, xxxx", emu_jsset_qq, nullptr},
    {"0000101111DDDDDD001bbbbb", "jsset #n, S, xxxx", emu_jsset_reg, nullptr},
    {"0000010011000RRR000ddddd", "lra Rn, D", nullptr, nullptr},
    {"0000010001000000010ddddd", "lra xxxx, D", nullptr, nullptr},
    {"000011000001111010iiiiiD", "lsl #ii, D", emu_lsl_imm, nullptr},
    {"00001100000111100001sssD", "lsl S, D", emu_lsl_reg, nullptr},
    {"000011000001111011iiiiiD", "lsr #ii, D", emu_lsr_imm, nullptr},
    {"00001100000111100011sssD", "lsr S, D", emu_lsr_reg, nullptr},
    {"00000100010MMRRR000ddddd", "lua ea, D", emu_lua, nullptr},
    {"0000010000aaaRRRaaaadddd", "lua (Rn + aa), D", emu_lua_rel, nullptr},
    {"00000001000sssss11QQdk10", "mac S, #n, D", nullptr, nullptr},
    {"000000010100000111qqdk10", "maci #xxxx, S, D", nullptr, nullptr},
    {"00000001001001101sdkQQQQ", "mac_s_u S1, S2, D", nullptr, nullptr},
    {"00000001000sssss11QQdk11", "macr S1, S2, D", nullptr, nullptr},
    {"000000010100000111qqdk11", "macri #xxxx, S, D", nullptr, nullptr},
    {"00001100000110111000sssD", "merge S, D", emu_merge, nullptr},
    {"0000101001110RRR1WDDDDDD", "move X:(Rn + xxxx) <-> R", emu_move_x_long, nullptr},
    {"0000101101110RRR1WDDDDDD", "move Y:(Rn + xxxx) <-> R", emu_move_y_long, nullptr},
    {"0000001aaaaaaRRR1a0WDDDD", "move X:(Rn + xxx) <-> R", emu_move_x_imm, nullptr},
    {"0000001aaaaaaRRR1a1WDDDD", "move Y:(Rn + xxx) <-> R", emu_move_y_imm, nullptr},
    {"00000101W1MMMRRR0s1ddddd", "movec [X or Y]:ea <-> R", emu_movec_ea, match_MMMRRR},
    {"00000101W0aaaaaa0s1ddddd", "movec [X or Y]:aa <-> R", emu_movec_aa, match_MMMRRR},
    {"00000100W1eeeeee101ddddd", "movec R1, R2", emu_movec_reg, nullptr},
    {"00000101iiiiiiii101ddddd", "movec #xx, D1", emu_movec_imm, nullptr},
    {"00000111W1MMMRRR10dddddd", "movem P:ea <-> R", emu_movem_ea, match_MMMRRR},
    {"00000111W0aaaaaa00dddddd", "movem P:ea <-> R", emu_movem_aa, match_MMMRRR},
    {"0000100sW1MMMRRR1Spppppp", "movep [X or Y]:ea <-> [X or Y]:pp", emu_movep_23, match_MMMRRR},
    {"00000111W1MMMRRR0Sqqqqqq", "movep [X or Y]:ea <-> X:qq", emu_movep_x_qq, match_MMMRRR},
    {"00000111W0MMMRRR1Sqqqqqq", "movep [X or Y]:ea <-> Y:qq", nullptr, match_MMMRRR},
    {"0000100sW1MMMRRR01pppppp", "movep [X or Y]:pp <-> P:ea", emu_movep_1, match_MMMRRR},
    {"000000001WMMMRRR0sqqqqqq", "movep [X or Y]:qq <-> P:ea", nullptr, match_MMMRRR},
    {"0000100sW1dddddd00pppppp", "movep [X or Y]:pp <-> R", emu_movep_0, nullptr},
    {"00000100W1dddddd1q0qqqqq", "movep X:qq <-> R", nullptr, nullptr},
    {"00000100W1dddddd0q1qqqqq", "movep Y:qq <-> R", nullptr, nullptr},
    {"00000001000sssss11QQdk00", "mpy S, #n, D", nullptr, nullptr},
    {"00000001001001111sdkQQQQ", "mpy_s_u S1, S2, D", nullptr, nullptr},
    {"000000010100000111qqdk00", "mpyi #xxxx, S, D", emu_mpyi, nullptr},
    {"00000001000sssss11QQdk01", "mpyr S, #n, D", nullptr, nullptr},
    {"000000010100000111qqdk01", "mpyri #xxxx, S, D", nullptr, nullptr},
    {"000000000000000000000000", "nop", emu_nop, nullptr},
    {"0000000111011RRR0001d101", "norm Rn, D", emu_norm, nullptr},
    {"00001100000111100010sssD", "normf S, D", emu_normf, nullptr},
    {"0000000101iiiiii1000d010", "or #xx, D", emu_or_imm, nullptr},
    {"00000001010000001100d010", "or #xxxx, D", emu_or_long, nullptr},
    {"00000000iiiiiiii111110EE", "ori #xx, D", emu_ori, nullptr},
    {"000000000000000000000011", "pflush", emu_nop_extra, nullptr},
    {"000000000000000000000001", "pflushun", emu_nop_extra, nullptr},
    {"000000000000000000000010", "pfree", emu_nop_extra, nullptr},
    {"0000101111MMMRRR10000001", "plock ea", nullptr, match_MMMRRR_mem},
    {"000000000000000000001111", "plockr xxxx", nullptr, nullptr},
    {"0000101011MMMRRR10000001", "punlock ea", nullptr, match_MMMRRR_mem},
    {"000000000000000000001110", "punlockr xxxx", nullptr, nullptr},
    {"0000011001MMMRRR0S100000", "rep [X or Y]:ea", emu_rep_ea, match_MMMRRR_mem},
    {"0000011000aaaaaa0S100000", "rep [X or Y]:aa", emu_rep_aa, nullptr},
    {"00000110iiiiiiii1010hhhh", "rep #xxx", emu_rep_imm, nullptr},
    {"0000011011dddddd00100000", "rep S", emu_rep_reg, nullptr},
    {"000000000000000010000100", "reset", emu_reset, nullptr},
    {"000000000000000000000100", "rti", emu_rti, nullptr},
    {"000000000000000000001100", "rts", emu_rts, nullptr},
    {"000000000000000010000111", "stop", emu_stop, nullptr},
    {"0000000101iiiiii1000d100", "sub #xx, D", emu_sub_imm, nullptr},
    {"00000001010000001100d100", "sub #xxxx, D", emu_sub_long, nullptr},
    {"00000010CCCC00000JJJd000", "tcc S1, D1", emu_tcc, nullptr},
    {"00000011CCCC0ttt0JJJdTTT", "tcc S1,D2 S2,D2", emu_tcc, nullptr},
    {"00000010CCCC1ttt00000TTT", "tcc S2, D2", emu_tcc, nullptr},
    {"000000000000000000000110", "trap", nullptr, nullptr},
    {"00000000000000000001CCCC", "trapcc", nullptr, nullptr},
    {"0000101S11MMMRRR110i0000", "vsl", nullptr, match_MMMRRR},
    {"000000000000000010000110", "wait", emu_wait, nullptr},
};

constexpr unsigned kNumRows = sizeof nonparallel_opcodes / sizeof nonparallel_opcodes[0];
static_assert(kNumRows == 187, "the non-parallel table has 187 rows");

// The per-address routine of each row: the row's handler (inlined where it
// is small) between the start and end of the instruction.
template <unsigned I>
DSP_EXEC_ATTR void row_exec(dsp_core_t* dsp, const dsp_decoded_t*)
{
    begin_instruction(dsp);
    // Taking the handler as a compile-time constant lets the compiler inline it, and lets rows
    // without one become a call to emu_unimplemented with no test at run time.
    constexpr dsp_emu_func_t f = nonparallel_opcodes[I].emu_func;
    if constexpr (f != nullptr)
        f(dsp);
    else
        emu_unimplemented(dsp, &nonparallel_opcodes[I]);
    end_instruction(dsp);
}

template <unsigned... I>
constexpr auto make_row_exec(std::integer_sequence<unsigned, I...>)
{
    // Expands to one routine per index in table order, so kRowExec[i] belongs to row i.
    // row_routine depends on this when it turns a row pointer into an index.
    return std::array<dsp_exec_func_t, sizeof...(I)>{row_exec<I>...};
}

constexpr auto kRowExec = make_row_exec(std::make_integer_sequence<unsigned, kNumRows>{});

// What `pram_opcache` holds for a parallel word: the address is decoded, and
// its routine is in `pram_decoded`.
constexpr OpcodeEntry kParallelRow = {"1xxxxxxxxxxxxxxxxxxxxxxx", "parallel move", nullptr, nullptr};

// These tables belong to the process, not to a core. The cache can be shared because it is keyed
// by the instruction word, and a word's row does not depend on the core or the address.
opcode_match nonparallel_matches[kNumRows];
bool matches_initialised = false;
opcache_entry opcache[256];

void compile_matches()
{
    for (unsigned i = 0; i < kNumRows; i++) {
        const char* t = nonparallel_opcodes[i].template_;
        uint32_t mask = 0, match = 0;
        for (unsigned j = 0; j < 24; j++) {
            // The first template character is bit 23. For "0000000101iiiiii1000d000" the mask is
            // 0xFFC0F7 and the match 0x014080, with the operand letters left out of both.
            uint32_t bit = 1u << (23 - j);
            if (t[j] == '0' || t[j] == '1') {
                mask |= bit;
                if (t[j] == '1') match |= bit;
            }
        }
        nonparallel_matches[i] = {mask, match};
    }
    matches_initialised = true;
}

const OpcodeEntry* scan_rows(uint32_t op)
{
    for (unsigned i = 0; i < kNumRows; i++) {
        if ((op & nonparallel_matches[i].mask) != nonparallel_matches[i].match) continue;
        const OpcodeEntry* e = &nonparallel_opcodes[i];
        // A row whose fixed bits fit can still refuse the word through its own check, for instance
        // on the addressing mode. The scan then goes on, so a later row may claim it.
        if (!e->match_func || e->match_func(op)) return e;
    }
    return nullptr;
}

}  // namespace

static const OpcodeEntry* lookup_opcode_slow(uint32_t op, opcache_entry* slot)
{
    g_decode_stats.scans++;
    // Replaces whatever the slot held. A null result is stored as well, but lookup_opcode does not
    // accept it as a hit, so an unmatched word is scanned for each time.
    slot->op = op;
    slot->entry = scan_rows(op);
    return slot->entry;
}

// Null when no row matches; the caller handles that as an undefined word.
static const OpcodeEntry* lookup_opcode(dsp_core_t* dsp, uint32_t op)
{
    uint32_t pc = dsp->pc;
    // Tries three sources from cheapest to dearest: the entry for this address, the shared cache
    // by word, and the scan of all rows. The caller must have checked that the PC is in program
    // memory.
    const OpcodeEntry* e = dsp->pram_opcache[pc];
    if (e) return e;
    // XOR of the word's three bytes. For 0x0D0123 that is 23 ^ 01 ^ 0D = 2F.
    opcache_entry* slot = &opcache[(op ^ (op >> 8) ^ (op >> 16)) & 0xFF];
    // The entry test matters for NOP: its word is 0, which equals the op field of a slot that was
    // never filled.
    if (slot->op == op && slot->entry) {
        g_decode_stats.hash_hits++;
        e = slot->entry;
    } else {
        e = lookup_opcode_slow(op, slot);
    }
    // A null stored here is the same as no decoding, so an unmatched word comes back through this
    // function each time it is met.
    dsp->pram_opcache[pc] = e;
    return e;
}

// The routine for a non-parallel word: its row's, or one made for its form.
static dsp_exec_func_t row_routine(const OpcodeEntry* e, uint32_t op, bool general)
{
    // General mode keeps to the table's handlers, leaving out the specialised routines below.
    if (general) return kRowExec[e - nonparallel_opcodes];
    // The lowest bit selects the accumulator: 0x000008 increments A and 0x000009 increments B.
    // Making it a template argument saves decoding it on each run.
    if (e->emu_func == emu_inc) return (op & 1) ? exec_inc_dec<false, 1> : exec_inc_dec<false, 0>;
    if (e->emu_func == emu_dec) return (op & 1) ? exec_inc_dec<true, 1> : exec_inc_dec<true, 0>;
    return kRowExec[e - nonparallel_opcodes];
}

// A word not yet decoded at this address (or one without a decoding), or a
// fetch outside program memory.
__attribute__((noinline)) void dsp56k_execute_uncached(dsp_core_t* dsp)
{
    uint32_t pc = dsp->pc;
    if (pc >= kDspPramSize) {
        // Sets the defaults by hand, because begin_instruction would read pram past its end. The
        // ordinary end still follows, so cycles are counted and an interrupt can lead the core
        // back into memory.
        dsp->cur_inst_len = 1;
        dsp->instr_cycle = 2;
        dsp_fetch_outside(dsp);
        end_instruction(dsp);
        return;
    }
    uint32_t op = dsp->pram[pc];
    dsp_decoded_t* d = &dsp->pram_decoded[pc];
    // A word with any of its top four bits set is a parallel move. The table's rows all begin with
    // four zeros, so the two kinds can't overlap.
    if (op > 0x0FFFFF) {
        g_decode_stats.parallel++;
        decode_parallel(op, d, dsp->general_only);
        // Marks the address as decoded. The row has no handler of its own, because the routine to
        // run was stored in pram_decoded.
        dsp->pram_opcache[pc] = &kParallelRow;
    } else {
        const OpcodeEntry* e = lookup_opcode(dsp, op);
        if (!e) {
            // Loads cur_inst, which log_illegal prints, and the default cycles to which
            // undefined_effect adds. The address stays undecoded, so a word written there later is
            // picked up normally.
            begin_instruction(dsp);
            if (report_take(dsp, pc, op)) {
                nv2a_log("op = %08x\n", op);
                log_illegal(dsp);
            }
            undefined_effect(dsp);
            end_instruction(dsp);
            return;
        }
        d->exec = row_routine(e, op, dsp->general_only);
        // Removes what an earlier parallel word at this address may have left in the entry.
        d->alu = nullptr;
    }
    // Runs the routine straight away, so the call that decodes an instruction also executes it.
    d->exec(dsp, d);
}

// Puts registers, stack, peripherals and interrupt state back to their starting values. The
// memories and cached decodings are left alone, and the decodings remain valid because the program
// words do not change.
void dsp56k_reset_cpu(dsp_core_t* dsp)
{
    // The match table starts out as zeros, and a zero mask fits every word, so decoding without
    // this step would always choose the first row.
    if (!matches_initialised) compile_matches();

    memset(dsp->periph, 0, sizeof dsp->periph);
    dsp->pc = 0;
    memset(dsp->registers, 0, sizeof dsp->registers);
    memset(dsp->stack, 0, sizeof dsp->stack);
    dsp->registers[DSP_REG_OMR] = 0x02;
    // In this DSP family a modifier of 0xFFFF means linear addressing, whereas the zero left by
    // the memset would select reverse-carry stepping.
    for (int i = 0; i < 8; i++) dsp->registers[DSP_REG_M0 + i] = 0xFFFF;

    for (int i = 0; i < DSP_INTER_COUNT; i++) {
        dsp->interrupt_is_pending[i] = 0;
        // Level 3 means that no source can be masked until its level is changed, and none starts
        // out disabled.
        dsp->interrupt_ipl[i] = 3;
    }
    dsp->interrupt_state = 0;
    dsp->interrupt_instr_fetch = 0xFFFF;
    dsp->interrupt_save_pc = 0xFFFF;
    dsp->interrupt_counter = 0;
    dsp->interrupt_pipeline_count = 0;
    dsp->interrupt_ipl_to_raise = 0;
    dsp->loop_rep = 0;
    dsp->pc_on_rep = 0;
    dsp->num_inst = 0;
    // Comes after the fields it reads have been cleared. general_only survives a reset and can
    // still keep the slow path on.
    update_postexec_slow(dsp);
    dsp56k_rearm_reports(dsp);
}

void dsp56k_set_general_only(dsp_core_t* dsp, bool on)
{
    dsp->general_only = on;
    // The cached routines were chosen under the old setting, so they are all dropped and each
    // address is decoded again when next reached.
    memset(dsp->pram_opcache, 0, sizeof dsp->pram_opcache);
    update_postexec_slow(dsp);
}

// The header line says why every time; the file is written once a process.
void xtrace_dump(dsp_core_t* dsp, const char* why)
{
    const char* path = dsp->is_gp ? "xtrace_gp.txt" : "xtrace_ep.txt";
    nv2a_log("DSP %s trace (%s) -> %s\n", core_name(dsp), why, path);
    if (dsp->trace_dumped) return;
    // Set before the file is opened, so a failed open is not tried again. In that case the entries
    // go to stderr instead.
    dsp->trace_dumped = true;
    FILE* f = fopen(path, "w");
    FILE* out = f ? f : stderr;
    // Prints the entries in storage order from index 0, with no sorting by age.
    for (uint32_t i = 0; i < kDspTraceEntries; i++) {
        const dsp_trace_entry_t& t = dsp->trace[i];
        fprintf(out,
                "  pc=%04x %06x a=%02x:%06x:%06x b=%02x:%06x:%06x x=%06x,%06x y=%06x,%06x "
                "sr=%04x r=%04x %04x %04x %04x %04x %04x %04x %04x n=%x %x %x %x %x %x\n",
                t.pc, t.inst, t.a2, t.a1, t.a0, t.b2, t.b1, t.b0, t.x0, t.x1, t.y0, t.y1, t.sr,
                t.r[0], t.r[1], t.r[2], t.r[3], t.r[4], t.r[5], t.r[6], t.r[7], t.n[0], t.n[1],
                t.n[2], t.n[3], t.n[4], t.n[5]);
    }
    // Closes only a file opened here. stderr belongs to the process and has to stay open.
    if (f) fclose(f);
}

const OpcodeEntry* dsp56k_lookup_row(uint32_t op)
{
    // Lets this lookup work before any core has been reset. It scans the rows directly and leaves
    // the caches and the decode counters untouched.
    if (!matches_initialised) compile_matches();
    // Null has two meanings here: a parallel word, which has no row, or a word that no row fits. A
    // caller that must tell them apart has to compare the word with 0x0FFFFF itself.
    if (op > 0x0FFFFF) return nullptr;
    return scan_rows(op & kMask24);
}

const char* dsp56k_instruction_name(uint32_t op)
{
    // Parallel words are named by their arithmetic part. For the others, null means that no row
    // matches.
    if (op > 0x0FFFFF) return alu_name(op);
    const OpcodeEntry* e = dsp56k_lookup_row(op);
    return e ? e->name : nullptr;
}

// Returns a copy of the totals of all cores together, so the caller's values don't move as
// decoding goes on.
dsp_decode_stats_t dsp56k_decode_stats() { return g_decode_stats; }
