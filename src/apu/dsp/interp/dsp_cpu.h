// DSP56300 instruction interpreter: one core record per DSP unit (GP and EP).
// Platform-free: no I/O beyond failure reports (nv2a_log) and the trace dump.
#pragma once

#include <cstdint>

enum {
    DSP_SPACE_X = 0,
    DSP_SPACE_Y = 1,
    DSP_SPACE_P = 2,
};

// Register numbers as the instruction fields use them.
enum {
    DSP_REG_NULL = 0,
    DSP_REG_X0 = 4,
    DSP_REG_X1 = 5,
    DSP_REG_Y0 = 6,
    DSP_REG_Y1 = 7,
    DSP_REG_A0 = 8,
    DSP_REG_B0 = 9,
    DSP_REG_A2 = 10,
    DSP_REG_B2 = 11,
    DSP_REG_A1 = 12,
    DSP_REG_B1 = 13,
    DSP_REG_A = 14,
    DSP_REG_B = 15,
    DSP_REG_R0 = 16,
    DSP_REG_N0 = 24,
    DSP_REG_M0 = 32,
    DSP_REG_LCSAVE = 48,  // REP keeps the previous LC here
    DSP_REG_SR = 57,
    DSP_REG_OMR = 58,
    DSP_REG_SP = 59,
    DSP_REG_SSH = 60,
    DSP_REG_SSL = 61,
    DSP_REG_LA = 62,
    DSP_REG_LC = 63,
};

// SR bit numbers.
enum {
    DSP_SR_C = 0,
    DSP_SR_V = 1,
    DSP_SR_Z = 2,
    DSP_SR_N = 3,
    DSP_SR_U = 4,
    DSP_SR_E = 5,
    DSP_SR_L = 6,
    DSP_SR_I0 = 8,
    DSP_SR_I1 = 9,
    DSP_SR_S0 = 10,
    DSP_SR_S1 = 11,
    DSP_SR_T = 13,
    DSP_SR_LF = 15,
};

// SP bits beside the 4-bit pointer.
enum {
    DSP_SP_SE = 4,
    DSP_SP_UF = 5,
};

enum {
    DSP_INTER_RESET = 0,
    DSP_INTER_ILLEGAL = 1,
    DSP_INTER_STACK_ERROR = 2,
    DSP_INTER_TRAP = 3,
    DSP_INTER_COUNT = 4,
};

constexpr uint32_t kDspXramSize = 4096;
constexpr uint32_t kDspYramSize = 2048;
constexpr uint32_t kDspPramSize = 4096;
constexpr uint32_t kDspMixbufferSize = 1024;
constexpr uint32_t kDspPeriphSize = 128;
constexpr uint32_t kDspTraceEntries = 16384;

struct dsp_core_s;
typedef struct dsp_core_s dsp_core_t;

typedef void (*dsp_emu_func_t)(dsp_core_t* dsp);
typedef bool (*dsp_match_func_t)(uint32_t op);

struct OpcodeEntry {
    const char* template_;  // 24 characters, most significant bit first
    const char* name;
    dsp_emu_func_t emu_func;  // null: recognised but not implemented
    dsp_match_func_t match_func;
};

struct dsp_decoded_t;
// The routine of one decoded P word, given the word's element of
// `pram_decoded`; register arguments on i686 spare the reloads.
#if defined(__i386__)
#define DSP_EXEC_ATTR __attribute__((regparm(2)))
#else
#define DSP_EXEC_ATTR
#endif
typedef void(DSP_EXEC_ATTR* dsp_exec_func_t)(dsp_core_t* dsp, const dsp_decoded_t* d);

// What the per-address cache keeps beside `pram_opcache` for one P word: the
// routine that runs the whole instruction there (end-of-instruction work
// included), the data ALU routine for the parallel forms that call one, and
// operand fields taken from the word once. Valid only while the word's
// `pram_opcache` element is set.
struct dsp_decoded_t {
    dsp_exec_func_t exec;
    dsp_emu_func_t alu;
    uint8_t field[8];
};

constexpr uint32_t kDspMaxReports = 32;

struct dsp_report_key_t {
    uint32_t address;
    uint32_t word;  // the instruction word, or a tag above 24 bits for P accesses
};

struct dsp_trace_entry_t {
    uint32_t pc, inst;
    uint32_t a2, a1, a0, b2, b1, b0;
    uint32_t x0, x1, y0, y1;
    uint32_t sr;
    uint32_t r[8], n[8];
};

struct dsp_core_s {
    bool is_gp;
    bool is_idle;  // the device layer's halt request; the core never touches it
    uint32_t cycle_count;
    uint16_t instr_cycle;
    uint32_t pc;
    uint32_t registers[64];
    uint32_t stack[2][16];  // [0] SSH, [1] SSL; slot 0 is the empty position
    uint32_t xram[kDspXramSize];
    uint32_t yram[kDspYramSize];
    uint32_t pram[kDspPramSize];
    // Per P address: the decoded row (for a parallel word a placeholder row,
    // its decoding being in pram_decoded); null until decoded. Clearing an
    // element, or the whole array, makes the address decode afresh.
    const OpcodeEntry* pram_opcache[kDspPramSize];
    uint32_t mixbuffer[kDspMixbufferSize];
    uint32_t periph[kDspPeriphSize];
    uint32_t loop_rep;
    uint32_t pc_on_rep;
    uint16_t interrupt_state;  // 0 idle, 1 servicing, 2 long interrupt entered
    uint16_t interrupt_instr_fetch;
    uint16_t interrupt_save_pc;
    uint16_t interrupt_counter;
    uint16_t interrupt_ipl_to_raise;
    uint16_t interrupt_pipeline_count;
    int16_t interrupt_ipl[DSP_INTER_COUNT];
    uint16_t interrupt_is_pending[DSP_INTER_COUNT];
    void* opaque;
    uint32_t (*read_peripheral)(dsp_core_t* dsp, uint32_t address);
    void (*write_peripheral)(dsp_core_t* dsp, uint32_t address, uint32_t value);
    uint32_t num_inst;  // instruction cycles, despite the name
    // Kept only by the routines that need them: the common fixed-length
    // forms skip both unless the end-of-instruction work takes its slow path.
    uint32_t cur_inst_len;
    uint32_t cur_inst;

    // Nonzero while the end of an instruction must take its general path: a
    // REP in progress, an interrupt pending or in service, or general_only.
    // The core keeps it; code that changes loop_rep or the interrupt fields
    // directly calls dsp56k_resync.
    uint32_t postexec_slow;
    // Every word decodes to the general routines, and every instruction ends
    // by the general path: the reference the fast forms are tested against.
    bool general_only;

    dsp_decoded_t pram_decoded[kDspPramSize];

    // Diagnostics. A report is made once per program address and word (for
    // a P access outside program memory, per address and kind of access),
    // at most kDspMaxReports times between re-arms, so a runaway program
    // cannot flood the log while a new program's faults are still heard.
    // Reset and bootstrap re-arm them. The trace file is written once.
    uint32_t reports;
    dsp_report_key_t reported[kDspMaxReports];
    bool trace_dumped;
    dsp_trace_entry_t trace[kDspTraceEntries];
};

void dsp56k_reset_cpu(dsp_core_t* dsp);
void dsp56k_execute_uncached(dsp_core_t* dsp);

// Runs the instruction at pc. The cached case is inline so that the device
// layer's run loop calls the instruction's routine directly.
inline void dsp56k_execute_instruction(dsp_core_t* dsp)
{
    uint32_t pc = dsp->pc;
    if (__builtin_expect(pc < kDspPramSize && dsp->pram_opcache[pc] != nullptr, 1)) {
        const dsp_decoded_t* d = &dsp->pram_decoded[pc];
        d->exec(dsp, d);
        return;
    }
    dsp56k_execute_uncached(dsp);
}
uint32_t dsp56k_read_memory(dsp_core_t* dsp, int space, uint32_t address);
void dsp56k_write_memory(dsp_core_t* dsp, int space, uint32_t address, uint32_t value);
void xtrace_dump(dsp_core_t* dsp, const char* why);
// Lets every fault be reported again (reset does this too); for a newly
// loaded program.
void dsp56k_rearm_reports(dsp_core_t* dsp);
void dsp56k_add_interrupt(dsp_core_t* dsp, uint16_t inter);
// After loop_rep or the interrupt fields were written from outside the core.
void dsp56k_resync(dsp_core_t* dsp);
// Tests: switches the fast forms off (or back on) and decodes afresh.
void dsp56k_set_general_only(dsp_core_t* dsp, bool on);

// Diagnostics and tests: the row a non-parallel word decodes to (null when
// none matches, or for a parallel word), and a name for any word (the row's
// name, or the data ALU operation of a parallel word; null when none).
const OpcodeEntry* dsp56k_lookup_row(uint32_t op);
const char* dsp56k_instruction_name(uint32_t op);

// Decodes that missed the per-address cache, process-wide: a steady-state
// program adds nothing to any count.
struct dsp_decode_stats_t {
    uint32_t hash_hits;
    uint32_t scans;
    uint32_t parallel;  // parallel words decoded into the per-address cache
};
dsp_decode_stats_t dsp56k_decode_stats();
