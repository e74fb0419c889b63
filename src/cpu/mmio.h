// Register-access trap: device register windows whose accesses fault and are
// emulated, and the rewriting of hot access sites into direct calls.
#pragma once
#include <cstdint>

typedef uint32_t (*mmio_read_fn)(void* opaque, uint32_t offset, unsigned size);
typedef void (*mmio_write_fn)(void* opaque, uint32_t offset, uint32_t value, unsigned size);

struct MmioRegion {
    uint32_t base;
    uint32_t size;
    mmio_read_fn rd;
    mmio_write_fn wr;
    void* opaque;
    const char* name;
};

constexpr int kMmioMaxRegions = 8;
constexpr int kMmioMaxSites = 4096;
constexpr int kMmioStubSize = 32;

void mmio_init();
void mmio_register(uint32_t base, uint32_t size, mmio_read_fn rd, mmio_write_fn wr, void* opaque,
                   const char* name);
extern "C" void mmio_register_c(uint32_t base, uint32_t size, mmio_read_fn rd, mmio_write_fn wr, void* opaque,
                                const char* name);

// Commits [base, base+size) inside a registered window as ordinary read-write
// memory of the device (the NV2A's instance memory): accesses there are memory
// accesses on every path, also through a rewritten site or a string
// instruction. Returns the memory, or null when the range is not wholly inside
// one window, the table of such ranges is full, or the commit fails.
void* mmio_commit_memory(uint32_t base, uint32_t size);

// The registered window that contains addr, or null, also for memory a device
// committed inside its window.
const MmioRegion* mmio_find_region(uint32_t addr);

// The register image a rewritten site's stub pushes, lowest address first.
struct StubFrame {
    uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax, eflags;
};

// Target of the generated stubs: emulates site idx against the registers in f.
extern "C" void mmio_site_dispatch(int idx, StubFrame* f);

// Number of rewritten sites so far (at most kMmioMaxSites).
int mmio_site_count();

// Reads the 32-bit register at addr count times from runtime code (so every read
// takes the fault path); returns microseconds per read and the sum of the values.
double mmio_time_reads(uint32_t addr, int count, uint32_t* sum);

// Called by the rewriting thread after a site's first byte became int3 and before
// the rest is written; null outside tests. Lets a test stage a thread meeting the
// half-rewritten site.
void mmio_set_rewrite_hook(void (*hook)(uint32_t site));

// The instruction emulator, free of the host so it can be tested on its own.

enum MmioGpr { MMIO_EAX, MMIO_ECX, MMIO_EDX, MMIO_EBX, MMIO_ESP, MMIO_EBP, MMIO_ESI, MMIO_EDI };

struct MmioCpu {
    uint32_t gpr[8];  // in x86 register-number order (MmioGpr)
    uint32_t eflags;
    uint32_t eip;
    // PUSH r/m32 lowers gpr[MMIO_ESP] by 4 but leaves the store of push_value at
    // the new stack pointer to the caller (the fault path cannot write below the
    // faulting stack pointer while the host's exception frame lives there).
    bool pushed;
    uint32_t push_value;
};

constexpr uint32_t kMmioArithFlags = 0x8D5;  // CF PF AF ZF SF OF

// Longest instruction image the decoders may look at; callers pad with zeros.
constexpr int kMmioInsnBuf = 32;

// Emulates the register-access instruction at code (kMmioInsnBuf readable bytes)
// whose memory operand is addr inside region r; on success the registers, flags
// and eip (advanced by the instruction length) are updated.
bool mmio_emulate(MmioCpu* c, const uint8_t* code, const MmioRegion* r, uint32_t addr);
// MOVS, STOS and LODS, element by element, through the windows that hold ESI/EDI.
bool mmio_emulate_string(MmioCpu* c, const uint8_t* code);
// Port input and output and the privileged instructions. *nop_len is the number
// of bytes that may be overwritten with no-ops (0 when the form must stay).
bool mmio_emulate_port_io(MmioCpu* c, const uint8_t* code, unsigned* nop_len);
// Effective address of a site's memory operand from the registers.
uint32_t mmio_operand_address(const MmioCpu* c, const uint8_t* code);
