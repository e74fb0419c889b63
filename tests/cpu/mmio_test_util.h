// Shared fixture of the register-trap tests: a recording test window, code
// placement in and outside the title region, a register-image runner for one
// instruction, and a front exception handler that counts what reaches the trap.
#pragma once
#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "cpu/mmio.h"

namespace mt {

// Free addresses for test windows (device windows and guest RAM are elsewhere).
constexpr uint32_t kWin = 0xFB000000, kWinSize = 0x10000;       // recording window
constexpr uint32_t kStressWin = 0xFB100000, kStressSize = 0x10000;  // counting window
constexpr uint32_t kRam = 0xFA000000, kRamSize = 0x2000;         // ordinary memory

struct Access {
    char kind;  // 'R' or 'W'
    uint32_t off;
    unsigned size;
    uint32_t value;
};

// The recording window: reads and writes go to win_mem and are logged.
extern uint8_t g_win_mem[kWinSize];
extern std::vector<Access> g_win_log;
extern bool g_handler_saw_df;  // a handler ran with the direction flag set

// The counting window for many threads: reads give stress_value(offset); a
// write must carry kStressEcx, or stress_value + kStressEcx at offsets whose low
// nibble is kStressAddOff (read-modify-write sites).
constexpr uint32_t kStressEcx = 0x01000000, kStressAddOff = 0xC;
inline uint32_t stress_value(uint32_t off) { return 0xA5000000u | off; }
extern volatile LONG g_stress_reads, g_stress_writes, g_stress_bad;

// Counts of exceptions seen by the front handler (before the trap).
extern volatile LONG g_win_faults;    // access violations inside the test windows
extern volatile LONG g_breakpoints;   // int3 in the title region
extern volatile LONG g_privileged;    // privileged instructions (either report)
extern volatile LONG g_privileged_as_av;  // of those, reported as an access violation
// Optional extra step of the front handler; returns nothing, may block.
extern void (*volatile g_front_hook)(EXCEPTION_POINTERS* ep);

// Registers the test windows, commits the first window page (no access),
// allocates the RAM area and installs the front handler. Idempotent.
void setup();

bool patch_enabled();

// Commits [addr, addr+size) inside the recording window as a device's memory.
void commit_window_memory(uint32_t addr, uint32_t size);

// Code space: in the title region (rewritable) and outside it (never rewritten).
uint8_t* title_alloc(size_t n, unsigned align = 16);
// n bytes whose first byte lies at an address with (addr & 63) == residue.
uint8_t* title_alloc_mod64(size_t n, unsigned residue);
uint8_t* outside_alloc(size_t n);
uint8_t* place(uint8_t* at, const std::vector<uint8_t>& code);

// Byte list where any value above 0xFF stands for a little-endian 32-bit word.
std::vector<uint8_t> bytes(std::initializer_list<long long> items);

// Runs one instruction with every register but ESP and the flags loaded from a
// block, and captures them afterwards.
struct RunBlock {
    uint32_t in[8];  // MmioGpr order; in[ESP] unused
    uint32_t in_flags;
    uint32_t out[8];  // out[ESP] is the stack pointer after the instruction
    uint32_t out_flags;
    uint32_t out_top;  // dword at the stack pointer after the instruction
    uint32_t esp_before;
    uint32_t host_esp;
    // Floating-point state around the instruction: XMM0-7 and MXCSR always,
    // two x87 values when use_x87 is set (x87_out[0] is the last one pushed).
    uint32_t xmm_in[8][4], xmm_out[8][4];
    uint32_t mxcsr_in, mxcsr_out, host_mxcsr;
    uint8_t use_x87;
    double x87_in[2], x87_out[2];
};
extern RunBlock g_blk;
// Routine bytes around insn; *insn_off receives the offset of insn in them.
std::vector<uint8_t> routine(const std::vector<uint8_t>& insn, size_t* insn_off);
void run(const uint8_t* routine_code);

// A cdecl function f(ebx, ecx) -> eax around insns (which may use EBX, ECX, EAX;
// EAX starts at 0). *insn_off receives the offset of the first insn.
typedef uint32_t(__cdecl* Call2)(uint32_t ebx, uint32_t ecx);
std::vector<uint8_t> call2(const std::vector<uint8_t>& insns, size_t* insn_off);

// A log file of this test process, reopened for each user.
struct LogCapture {
    std::string path;
    LogCapture();
    std::string text() const;
    int count(const std::string& needle) const;
};

}  // namespace mt
