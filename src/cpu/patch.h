// Patching of title code: jumps over title routines, byte copies, the
// fs-segment reads redirected to the thread block, and the title's clocks.
#pragma once
#include <cstddef>
#include <cstdint>

// Copies n bytes to a title address and flushes them from the instruction
// cache. Compares nothing: callers that need a check compare first.
void patch_bytes(uint32_t addr, const void* bytes, size_t n);
// Writes a 5-byte jump to `replacement` at a title routine. The replacement
// keeps the routine's calling convention and arguments.
void hook_function(uint32_t xbox_addr, const void* replacement, const char* name);

// Once each at start-up, after the kernel imports are bound.
void patch_fs_accesses();
void patch_timing();

// The console's time-stamp counter: 733,333,333 Hz from the moment of patch_timing.
uint64_t xbox_tsc();
// floor(ticks * 733333333 / freq), exact for any 64-bit ticks and frequency
// (the result modulo 2^64).
uint64_t xbox_tsc_scale(uint64_t ticks, uint64_t freq);
extern int64_t g_qpc0;

// The replacements of the title's QueryPerformanceCounter and time-stamp routine.
extern "C" uint32_t __stdcall hle_QueryPerformanceCounter(int64_t* counter);
extern "C" uint64_t hle_D3D_rdtsc();

// The fs-segment reads the stubs stand for.
struct FsPattern {
    uint8_t bytes[8];
    uint8_t len;
    uint8_t reg;  // 0 EAX, 1 ECX, 7 EDI
    uint8_t load[4];
    uint8_t load_len;
};
constexpr int kFsPatternCount = 6;
extern const FsPattern kPatterns[kFsPatternCount];
constexpr int kFsSiteCount = 45;
extern const uint32_t kFsSites[kFsSiteCount];
constexpr uint32_t kTitleQpcAddr = 0x10B5A4;
constexpr uint32_t kTitleRdtscAddr = 0x22FAA0;

// Builds the stub of pattern `row` for a thread-block TLS slot below 64 into
// out (16 bytes); returns its length.
int fs_stub_build(uint8_t* out, int row, uint32_t slot);
