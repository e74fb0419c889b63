/*
 * Rewrites title code in place at start-up. Whole routines are diverted by a 5-byte jump to a host
 * function, while each listed fs-segment read becomes a call to a small generated stub that
 * fetches the thread block from a host TLS slot and loads the wanted field from it. The title's
 * two clock routines are diverted to functions that scale the host's performance counter to
 * 733,333,333 Hz, counted from g_qpc0. g_xthread_tls_slot must be set before the stubs are built,
 * because the slot's address is baked into their code.
 */
#include "cpu/patch.h"

#include <windows.h>

#include <cstring>

#include "kernel/kernel.h"
#include "log.h"
#include "nv2a/compat/nv2a_compat.h"

// The replacement load uses the destination register as its own base, so a stub needs no scratch
// register. Every original is at least 6 bytes long, which leaves room for the 5-byte call.
const FsPattern kPatterns[kFsPatternCount] = {
    {{0x64, 0xA1, 0x20, 0x00, 0x00, 0x00}, 6, 0, {0x8B, 0x40, 0x20}, 3},              // mov eax, fs:[0x20]
    {{0x64, 0xA1, 0x28, 0x00, 0x00, 0x00}, 6, 0, {0x8B, 0x40, 0x28}, 3},              // mov eax, fs:[0x28]
    {{0x64, 0xA1, 0x58, 0x00, 0x00, 0x00}, 6, 0, {0x8B, 0x40, 0x58}, 3},              // mov eax, fs:[0x58]
    {{0x64, 0x0F, 0xB6, 0x05, 0x24, 0x00, 0x00, 0x00}, 8, 0, {0x0F, 0xB6, 0x40, 0x24}, 4},  // movzx eax, byte fs:[0x24]
    {{0x64, 0x8B, 0x0D, 0x04, 0x00, 0x00, 0x00}, 7, 1, {0x8B, 0x49, 0x04}, 3},        // mov ecx, fs:[0x04]
    {{0x64, 0x8B, 0x3D, 0x04, 0x00, 0x00, 0x00}, 7, 7, {0x8B, 0x7F, 0x04}, 3},        // mov edi, fs:[0x04]
};

const uint32_t kFsSites[kFsSiteCount] = {
    0x10B7E9, 0x10B835, 0x10B902, 0x10B90E, 0x10B92B, 0x10BF8C, 0x10F6BB, 0x10F6D7, 0x10F6DD, 0x10F797,
    0x10F7A3, 0x10F7AE, 0x10F7BF, 0x10F7CB, 0x10F7D1, 0x110130, 0x1113AD, 0x11311C, 0x113190, 0x113A0F,
    0x113A3E, 0x19D326, 0x1ADDA5, 0x1ADF48, 0x1AEFDF, 0x1AF3B6, 0x20D08B, 0x20D0A1, 0x20D0B2, 0x20D1D6,
    0x20D1EB, 0x20D1FC, 0x20D250, 0x22EAD5, 0x25C913, 0x25C949, 0x25C96E, 0x25CB1E, 0x262246, 0x2BC7C2,
    0x2BF77A, 0x2C2D7A, 0x2D09D5, 0x2D6F61, 0x2E9CBE,
};

int64_t g_qpc0 = 0;

void patch_bytes(uint32_t addr, const void* bytes, size_t n)
{
    memcpy((void*)(uintptr_t)addr, bytes, n);
    FlushInstructionCache(GetCurrentProcess(), (void*)(uintptr_t)addr, n);
}

static void write_rel32(uint8_t opcode, uint32_t at, uint32_t target)
{
    uint8_t code[5] = {opcode};
    // The displacement counts from the end of the instruction and wraps modulo 2^32, so backward
    // targets work: from 0x1000 to 0x0F00 it is 0xFFFFFEFB.
    uint32_t rel = target - (at + 5);
    memcpy(code + 1, &rel, 4);
    patch_bytes(at, code, 5);
}

void hook_function(uint32_t xbox_addr, const void* replacement, const char* name)
{
    write_rel32(0xE9, xbox_addr, (uint32_t)(uintptr_t)replacement);
    LOG_K("hook %08x -> %s", xbox_addr, name);
}

int fs_stub_build(uint8_t* out, int row, uint32_t slot)
{
    const FsPattern& p = kPatterns[row];
    // The host thread environment block keeps the first 64 TLS slots inline at fs:[0xE10].
    uint32_t tls_addr = 0xE10 + 4 * slot;
    int n = 0;
    if (p.reg == 0) {
        out[n++] = 0x64;
        out[n++] = 0xA1;  // mov eax, fs:[addr]
    } else {
        out[n++] = 0x64;
        out[n++] = 0x8B;
        // ModRM for a bare 32-bit address: register 1 gives 0x0D, register 7 gives 0x3D.
        out[n++] = (uint8_t)(0x05 | p.reg << 3);  // mov reg, fs:[addr]
    }
    memcpy(out + n, &tls_addr, 4);
    n += 4;
    memcpy(out + n, p.load, p.load_len);
    n += p.load_len;
    out[n++] = 0xC3;
    return n;
}

void patch_fs_accesses()
{
    uint32_t slot = g_xthread_tls_slot;
    if (slot > 63) fatal("TLS slot %u not in TEB inline array", slot);
    uint8_t* stubs = (uint8_t*)VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (!stubs) fatal("fs patch: cannot allocate the stub page: %lu", GetLastError());
    // Stubs sit 16 bytes apart; the longest is 11 bytes.
    for (int i = 0; i < kFsPatternCount; i++) fs_stub_build(stubs + 16 * i, i, slot);
    FlushInstructionCache(GetCurrentProcess(), stubs, 16 * kFsPatternCount);
    int patched = 0;
    for (uint32_t site : kFsSites) {
        const uint8_t* at = (const uint8_t*)(uintptr_t)site;
        int row = -1;
        for (int i = 0; i < kFsPatternCount && row < 0; i++)
            if (memcmp(at, kPatterns[i].bytes, kPatterns[i].len) == 0) row = i;
        if (row < 0) {
            logf("fs patch: unexpected bytes at %08x", site);
            continue;
        }
        // A call leaves the flags alone and the stub changes only the
        // instruction's destination register.
        static const uint8_t nops[3] = {0x90, 0x90, 0x90};
        write_rel32(0xE8, site, (uint32_t)(uintptr_t)(stubs + 16 * row));
        // The call returns to the byte after itself, so the rest of the old instruction must
        // become no-ops: one for a 6-byte read, three for an 8-byte one.
        patch_bytes(site + 5, nops, kPatterns[row].len - 5);
        patched++;
    }
    logf("fs patch: %d sites patched", patched);
}

uint64_t xbox_tsc_scale(uint64_t ticks, uint64_t freq)
{
    const uint64_t kHz = 733333333;
    // Whole seconds and the remainder are scaled apart to keep the product small. At 10 MHz,
    // 25,000,000 ticks give 2 * 733333333 plus 366666666, that is 1833333332.
    uint64_t whole = ticks / freq * kHz;
    uint64_t rem = ticks % freq;
    if (rem <= UINT64_MAX / kHz) return whole + rem * kHz / freq;
    // Only a frequency above 2^64 / 733333333 gets here: rem * kHz in 128 bits,
    // divided by freq one bit at a time.
    uint64_t lo = 0, hi = 0;
    for (int bit = 63; bit >= 0; bit--) {
        hi = hi << 1 | lo >> 63;
        lo <<= 1;
        if (kHz >> bit & 1) {
            uint64_t before = lo;
            lo += rem;
            // An unsigned sum smaller than before has wrapped, so the carry goes to the high half.
            hi += lo < before;
        }
    }
    uint64_t q = 0, r = 0;
    for (int bit = 127; bit >= 0; bit--) {
        uint64_t top = r >> 63;
        r = r << 1 | ((bit >= 64 ? hi >> (bit - 64) : lo >> bit) & 1);
        // A bit shifted out of r means the true remainder exceeds 64 bits and so exceeds freq; the
        // wrapped subtraction still leaves the right value.
        if (top || r >= freq) {
            r -= freq;
            q = q << 1 | 1;
        } else {
            q <<= 1;
        }
    }
    return whole + q;
}

uint64_t xbox_tsc()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return xbox_tsc_scale((uint64_t)now.QuadPart - (uint64_t)g_qpc0, (uint64_t)os_counter_frequency());
}

extern "C" uint32_t __stdcall hle_QueryPerformanceCounter(int64_t* counter)
{
    *counter = (int64_t)xbox_tsc();
    return 1;
}

extern "C" uint64_t hle_D3D_rdtsc() { return xbox_tsc(); }

void patch_timing()
{
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    // The origin is set before the hooks go in, so the first hooked call already counts from it.
    g_qpc0 = c.QuadPart;
    hook_function(kTitleQpcAddr, (const void*)hle_QueryPerformanceCounter, "hle_QueryPerformanceCounter");
    hook_function(kTitleRdtscAddr, (const void*)hle_D3D_rdtsc, "hle_D3D_rdtsc");
}
