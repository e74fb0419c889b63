// Port input and output and privileged instructions of title code: emulated
// from either kind of host report, logged once per port, and the skippable ones
// turned into no-ops in place. Faults that are not the trap's are passed on.
#include <gtest/gtest.h>

#include <cstring>

#include "mmio_test_util.h"

using namespace mt;

namespace {

constexpr uint32_t kEax = 0x11223344, kEdx = 0xABCD01F0;  // DX is port 0x1F0

struct PrivForm {
    const char* name;
    std::vector<uint8_t> code;
    uint32_t eax, edx;          // expected afterwards
    std::vector<uint8_t> nops;  // the bytes once turned into no-ops; empty: left alone
    const char* log;            // expected port line (without the head), or null
};

const std::vector<PrivForm>& priv_forms()
{
    static const std::vector<PrivForm> f = {
        {"in al,60", {0xE4, 0x60}, 0x11223300, kEdx, {}, "port I/O: in port 006000000000"},
        {"in ax,71", {0x66, 0xE5, 0x71}, 0x11220000, kEdx, {}, "port I/O: in port 007100000000"},
        {"in eax,72", {0xE5, 0x72}, 0, kEdx, {}, "port I/O: in port 007200000000"},
        {"in al,dx", {0xEC}, 0x11223300, kEdx, {}, "port I/O: in port 01f000000000"},
        {"in eax,dx", {0xED}, 0, kEdx, {}, nullptr},
        {"in ax,dx", {0x66, 0xED}, 0x11220000, kEdx, {}, nullptr},
        {"out 80,al", {0xE6, 0x80}, kEax, kEdx, {}, "port I/O: out port 0080 = 00000044"},
        {"out 81,eax", {0xE7, 0x81}, kEax, kEdx, {}, "port I/O: out port 0081 = 11223344"},
        {"out 82,ax", {0x66, 0xE7, 0x82}, kEax, kEdx, {}, "port I/O: out port 0082 = 00003344"},
        {"out dx,al", {0xEE}, kEax, kEdx, {}, "port I/O: out port 01f0 = 00000044"},
        {"out dx,eax", {0xEF}, kEax, kEdx, {}, nullptr},
        {"out dx,ax", {0x66, 0xEF}, kEax, kEdx, {}, nullptr},
        {"cli", {0xFA}, kEax, kEdx, {0x90}, nullptr},
        {"sti", {0xFB}, kEax, kEdx, {0x90}, nullptr},
        {"66 cli (prefixed)", {0x66, 0xFA}, kEax, kEdx, {}, nullptr},
        {"clts", {0x0F, 0x06}, kEax, kEdx, {0x66, 0x90}, nullptr},
        {"invd", {0x0F, 0x08}, kEax, kEdx, {0x66, 0x90}, nullptr},
        {"wbinvd", {0x0F, 0x09}, kEax, kEdx, {0x66, 0x90}, nullptr},
        {"wrmsr", {0x0F, 0x30}, kEax, kEdx, {0x66, 0x90}, nullptr},
        {"66 wbinvd (prefixed)", {0x66, 0x0F, 0x09}, kEax, kEdx, {}, nullptr},
        {"rdmsr", {0x0F, 0x32}, 0, 0, {}, nullptr},
    };
    return f;
}

void run_priv(const uint8_t* code)
{
    for (int i = 0; i < 8; i++) g_blk.in[i] = 0x5A5A0000 + i;
    g_blk.in[MMIO_EAX] = kEax;
    g_blk.in[MMIO_EDX] = kEdx;
    g_blk.in_flags = 0x202 | 0x8D5;
    run(code);
}

void expect_regs(const PrivForm& f)
{
    for (int i = 0; i < 8; i++) {
        if (i == MMIO_ESP) continue;
        uint32_t want = i == MMIO_EAX ? f.eax : i == MMIO_EDX ? f.edx : 0x5A5A0000 + i;
        EXPECT_EQ(g_blk.out[i], want) << "register " << i;
    }
    EXPECT_EQ(g_blk.out[MMIO_ESP], g_blk.esp_before);
    EXPECT_EQ(g_blk.out_flags & 0xFFF, (0x202u | 0x8D5u));
}

TEST(MmioPrivileged, EmulatedAndTurnedIntoNoOps)
{
    setup();
    LogCapture log;
    const LONG as_av = g_privileged_as_av;
    for (const PrivForm& f : priv_forms()) {
        SCOPED_TRACE(f.name);
        size_t off;
        auto code = routine(f.code, &off);
        uint8_t* at = place(title_alloc(code.size()), code);
        const bool nop = !f.nops.empty() && patch_enabled();
        for (int pass = 0; pass < 3; pass++) {
            SCOPED_TRACE(pass);
            LONG traps = g_privileged;
            run_priv(at);
            expect_regs(f);
            EXPECT_EQ(g_privileged - traps, nop && pass > 0 ? 0 : 1) << "traps";
            const std::vector<uint8_t>& want = nop ? f.nops : f.code;
            EXPECT_TRUE(memcmp(at + off, want.data(), want.size()) == 0) << "site bytes";
            if (f.log) {
                EXPECT_EQ(log.count(f.log), 1) << f.log;
            }
        }
    }
    // Once per process, at the first instruction a host (Wine) reports as an
    // access violation: here when no earlier test of the process met one.
    EXPECT_EQ(log.count("privileged instruction reported as access violation (Wine) - emulated"),
              as_av == 0 && g_privileged_as_av > 0 ? 1 : 0);
}

TEST(MmioPrivileged, TwoByteNoOpNeverStraddlesA64ByteLine)
{
    setup();
    size_t off;
    auto code = routine({0x0F, 0x09}, &off);
    // The routine is placed so that the 0F byte is the last byte of a 64-byte block.
    uint8_t* at = title_alloc_mod64(code.size(), (0x3F - off) & 0x3F);
    place(at, code);
    ASSERT_EQ((uintptr_t)(at + off) & 0x3F, 0x3Fu);
    for (int pass = 0; pass < 2; pass++) {
        LONG traps = g_privileged;
        run_priv(at);
        EXPECT_EQ(g_privileged - traps, 1);
        EXPECT_EQ(at[off], 0x0F);
        EXPECT_EQ(at[off + 1], 0x09);
    }
}

volatile LONG g_passed_on;

// Behind the trap: skips a 1-byte privileged instruction that was passed on.
__attribute__((force_align_arg_pointer)) LONG CALLBACK skip_passed_on(EXCEPTION_POINTERS* ep)
{
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    if (rec->ExceptionCode != STATUS_PRIVILEGED_INSTRUCTION &&
        !(rec->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && rec->ExceptionInformation[1] == 0xFFFFFFFF))
        return EXCEPTION_CONTINUE_SEARCH;
    InterlockedIncrement(&g_passed_on);
    ep->ContextRecord->Eip += 1;
    return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(MmioPrivileged, OutsideTitleCodeIsPassedOn)
{
    setup();
    void* h = AddVectoredExceptionHandler(0, skip_passed_on);
    size_t off;
    auto code = routine({0xFA}, &off);
    uint8_t* at = place(outside_alloc(code.size()), code);
    run_priv(at);
    RemoveVectoredExceptionHandler(h);
    EXPECT_EQ(g_passed_on, 1);
    EXPECT_EQ(at[off], 0xFA);
}

volatile uint32_t g_foreign_addr;
volatile LONG g_foreign_seen;

// Behind the trap: completes an access to g_foreign_addr that was passed on, a
// read by skipping the 6-byte load, an execution by returning to the caller.
__attribute__((force_align_arg_pointer)) LONG CALLBACK finish_passed_on(EXCEPTION_POINTERS* ep)
{
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    if (rec->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || rec->ExceptionInformation[1] != g_foreign_addr)
        return EXCEPTION_CONTINUE_SEARCH;
    InterlockedIncrement(&g_foreign_seen);
    CONTEXT* x = ep->ContextRecord;
    if (rec->ExceptionInformation[0] == 8) {
        x->Eip = *(DWORD*)(uintptr_t)x->Esp;
        x->Esp += 4;
    } else {
        x->Eip += 6;
    }
    return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(MmioFaults, AccessesThatAreNoRegisterAccessArePassedOn)
{
    setup();
    void* page = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(page, nullptr);
    const uint32_t outside = (uint32_t)(uintptr_t)page + 0x110;
    struct Case {
        const char* name;
        std::vector<uint8_t> insns;
        uint32_t addr;
    } cases[] = {
        // A rewritable form, so a wrongly emulated access would also rewrite it.
        {"read outside every window", bytes({0x8B, 0x83, 0x10, 0, 0, 0}), outside},
        {"execution inside a window", bytes({0xB8, kWin + 0x100, 0xFF, 0xD0}), kWin + 0x100},  // call eax
    };
    void* h = AddVectoredExceptionHandler(0, finish_passed_on);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        size_t off;
        auto code = call2(k.insns, &off);
        Call2 f = (Call2)(uintptr_t)place(title_alloc(code.size()), code);
        g_foreign_addr = k.addr;
        g_foreign_seen = 0;
        g_win_log.clear();
        for (int pass = 0; pass < 2; pass++) f(outside - 0x10, 0);  // ebx + 10h = outside
        EXPECT_EQ(g_foreign_seen, 2);
        EXPECT_TRUE(g_win_log.empty()) << "no window access";
        EXPECT_TRUE(memcmp((const uint8_t*)f + off, k.insns.data(), k.insns.size()) == 0) << "site unchanged";
    }
    RemoveVectoredExceptionHandler(h);
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST(MmioPorts, EachPairLoggedOnceUntilTheSetIsFull)
{
    setup();
    LogCapture log;
    size_t off;
    auto in_dx = routine({0xEC}, &off);
    auto out_dx = routine({0xEE}, &off);
    uint8_t* in_at = place(title_alloc(in_dx.size()), in_dx);
    uint8_t* out_at = place(title_alloc(out_dx.size()), out_dx);
    auto access = [&](uint8_t* at, uint32_t port) {
        for (int i = 0; i < 8; i++) g_blk.in[i] = 0;
        g_blk.in[MMIO_EDX] = port;
        g_blk.in[MMIO_EAX] = 0x99;
        g_blk.in_flags = 0x202;
        run(at);
    };
    auto lines = [&](const char* dir, uint32_t port) {
        char s[64];
        if (dir[0] == 'i') snprintf(s, sizeof s, "port I/O: in port %04x00000000", port);
        else snprintf(s, sizeof s, "port I/O: out port %04x = 00000099", port);
        return log.count(s);
    };
    // Input and output of one port are separate pairs, each logged once.
    access(in_at, 0x7000);
    access(in_at, 0x7000);
    access(out_at, 0x7000);
    access(out_at, 0x7000);
    EXPECT_EQ(lines("in", 0x7000), 1);
    EXPECT_EQ(lines("out", 0x7000), 1);
    // Fresh ports until one is logged at every access: the set is then full.
    uint32_t port = 0x7001;
    for (; port < 0x7001 + 64; port++) {
        access(in_at, port);
        access(in_at, port);
        if (lines("in", port) == 2) break;
    }
    ASSERT_LT(port, 0x7001u + 64) << "the set never filled";
    access(in_at, 0x7000);
    EXPECT_EQ(lines("in", 0x7000), 1) << "a recorded pair stays quiet";
    access(out_at, 0x7F00);
    access(out_at, 0x7F00);
    EXPECT_EQ(lines("out", 0x7F00), 2) << "an unrecorded pair logs every time";
}

}  // namespace
