// Title code patching: the fs-segment sites, the clock hooks and the console clock.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <regex>

#include "cpu/patch.h"
#include "kernel/ktest.h"

namespace {

// floor(ticks * 733333333 / freq) mod 2^64 by schoolbook arithmetic on 32-bit limbs.
uint64_t tsc_reference(uint64_t ticks, uint64_t freq)
{
    const uint64_t k = 733333333;
    uint32_t p[3];  // the 96-bit product, least significant limb first
    // The factor is below 2^30, so each partial product stays below 2^62 and adding the carry
    // cannot overflow.
    uint64_t lo = (ticks & 0xFFFFFFFF) * k, hi = (ticks >> 32) * k + (lo >> 32);
    p[0] = (uint32_t)lo;
    p[1] = (uint32_t)hi;
    p[2] = (uint32_t)(hi >> 32);
    uint64_t q = 0;
    uint64_t r_hi = 0, r_lo = 0;  // the remainder, up to 65 bits
    // Binary long division, one product bit per step from the top. Quotient bits above 63 are
    // shifted out of q, which gives the result modulo 2^64.
    for (int bit = 95; bit >= 0; bit--) {
        r_hi = r_hi << 1 | r_lo >> 63;
        r_lo = r_lo << 1 | (p[bit / 32] >> (bit % 32) & 1);
        q <<= 1;
        // The remainder was below freq before the shift, so it is now below twice freq: one
        // subtraction is enough, and r_hi holds at most one bit.
        if (r_hi || r_lo >= freq) {
            // The borrow must be taken before r_lo changes, since it compares the old low half
            // with freq.
            r_hi -= r_lo < freq;
            r_lo -= freq;
            q |= 1;
        }
    }
    return q;
}

TEST(XboxTsc, ScaleMatchesAWideReference)
{
    // At this frequency one tick is 73.33 counts, so the {1, f} case must give 73: the fraction is
    // dropped, not rounded.
    const uint64_t f = 10000000;
    struct Case {
        uint64_t ticks, freq;
    } cases[] = {
        {0, f},
        {1, f},
        {f - 1, f},
        {f, f},
        {f + 1, f},
        {3 * f + 1234567, f},
        {1ull << 40, f},
        {1ull << 63, f},
        {UINT64_MAX, f},
        {123456789012345ull, 3579545},
        {987654321, 2400000000ull},
        {UINT64_MAX, 30000000000ull},        // the remainder product exceeds 64 bits
        {(1ull << 63) + 12345, (1ull << 62) + 1},
        {UINT64_MAX - 1, UINT64_MAX},
        {UINT64_MAX, UINT64_MAX},
        {5, 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(xbox_tsc_scale(c.ticks, c.freq), tsc_reference(c.ticks, c.freq)) << c.ticks << " / " << c.freq;
    // A fixed expected value that does not depend on the reference: f ticks are one second and
    // must give exactly the clock rate.
    EXPECT_EQ(xbox_tsc_scale(f, f), 733333333u);
}

struct Routine {
    const char* what;
    uint32_t site;
    // Differs from site only where an instruction precedes the fs read, as with the push edi one
    // byte before 0x10BF8C.
    uint32_t entry;  // where the routine starts
    std::vector<uint8_t> code;
    int row;  // the pattern the site holds, -1 for none
};

// Each fs read is the body of a small routine that returns the loaded value in EAX.
std::vector<Routine> routines()
{
    // The EDI routine saves and restores that register because its caller expects it preserved.
    // The last entry is a valid fs read whose offset has no pattern, so patching must leave it
    // alone.
    return {
        {"mov eax, fs:[0x20]", 0x10B7E9, 0x10B7E9, {0x64, 0xA1, 0x20, 0, 0, 0, 0xC3}, 0},
        {"mov eax, fs:[0x28]", 0x10B835, 0x10B835, {0x64, 0xA1, 0x28, 0, 0, 0, 0xC3}, 1},
        {"mov eax, fs:[0x58]", 0x10B902, 0x10B902, {0x64, 0xA1, 0x58, 0, 0, 0, 0xC3}, 2},
        {"movzx eax, byte fs:[0x24]", 0x10B90E, 0x10B90E, {0x64, 0x0F, 0xB6, 0x05, 0x24, 0, 0, 0, 0xC3}, 3},
        {"mov ecx, fs:[0x04]", 0x10B92B, 0x10B92B, {0x64, 0x8B, 0x0D, 0x04, 0, 0, 0, 0x89, 0xC8, 0xC3}, 4},
        {"mov edi, fs:[0x04]", 0x10BF8C, 0x10BF8B,
         {0x57, 0x64, 0x8B, 0x3D, 0x04, 0, 0, 0, 0x89, 0xF8, 0x5F, 0xC3}, 5},
        {"mov eax, fs:[0x2C] matches no row", 0x10F6BB, 0x10F6BB, {0x64, 0xA1, 0x2C, 0, 0, 0, 0xC3}, -1},
    };
}

uint32_t call_routine(uint32_t entry) { return ((uint32_t(*)())(uintptr_t)entry)(); }

struct OnThread {
    uint32_t entry;
    uint32_t got;
    uint32_t want;
};

void __stdcall read_tls_array(uint32_t ctx)
{
    OnThread* t = (OnThread*)(uintptr_t)ctx;
    t->got = call_routine(t->entry);
    // Read on the same thread as got, so the two agree only if the stub found this thread's block
    // and not the creator's.
    t->want = xthread_current()->TlsArray;
}

TEST(FsPatch, SitesCallStubsThatReadTheCallingThreadsBlock)
{
    EXPECT_LT(g_xthread_tls_slot, 64u);
    auto rs = routines();
    // The routines must be in place before patching, which checks the bytes at each site; the log
    // is opened before it too, so that its messages are captured.
    for (auto& r : rs) memcpy((void*)(uintptr_t)r.entry, r.code.data(), r.code.size());
    LogCapture log;
    patch_fs_accesses();

    auto lines = log.lines_with("fs patch: ");
    int unexpected = 0, summaries = 0;
    bool logged_2c = false;
    for (auto& l : lines) {
        unexpected += l.find("fs patch: unexpected bytes at ") != std::string::npos;
        summaries += l.find("fs patch: 6 sites patched") != std::string::npos;
        logged_2c |= l.find("unexpected bytes at 0010f6bb") != std::string::npos;
    }
    // Six routines match a pattern; every other site in the table has to be reported as
    // unexpected, the 0x2C one included.
    EXPECT_EQ(unexpected, kFsSiteCount - 6);
    EXPECT_EQ(summaries, 1);
    EXPECT_TRUE(logged_2c);

    XThreadBlock* b = xthread_current();
    b->TlsArray = 0x12345678;
    for (auto& r : rs) {
        SCOPED_TRACE(r.what);
        const uint8_t* at = (const uint8_t*)(uintptr_t)r.site;
        if (r.row < 0) {
            EXPECT_EQ(memcmp((const void*)(uintptr_t)r.entry, r.code.data(), r.code.size()), 0);
            continue;
        }
        const FsPattern& p = kPatterns[r.row];
        EXPECT_EQ(at[0], 0xE8);
        // The call takes 5 bytes and NOPs fill the rest of the old instruction: one for the 6-byte
        // mov eax, three for the 8-byte movzx.
        for (int i = 5; i < p.len; i++) EXPECT_EQ(at[i], 0x90) << i;
        EXPECT_EQ(at[p.len], r.code[r.entry == r.site ? p.len : p.len + 1]);  // the next instruction is kept
        uint32_t rel;
        memcpy(&rel, at + 1, 4);
        // The displacement counts from the end of the 5-byte call, so for the site at 0x10B7E9 it
        // is added to 0x10B7EE.
        uint32_t stub = r.site + 5 + rel;
        uint8_t want[16];
        int n = fs_stub_build(want, r.row, g_xthread_tls_slot);
        EXPECT_EQ(memcmp((const void*)(uintptr_t)stub, want, n), 0);
    }
    const uint32_t self = (uint32_t)(uintptr_t)b;
    // The stub fetches the block pointer from the TLS slot and then the field at the original fs
    // offset: the one at 0x20 holds the block's address plus 0x28.
    EXPECT_EQ(call_routine(0x10B7E9), self + 0x28);
    EXPECT_EQ(call_routine(0x10B835), self + 0x300);
    EXPECT_EQ(call_routine(0x10B902), 0u);
    EXPECT_EQ(call_routine(0x10B90E), 0u);
    // The byte at 0x24 follows the current IRQL, so the same routine returns 0 before the raise
    // and 2 after it.
    ke_raise_irql(DISPATCH_LEVEL);
    EXPECT_EQ(call_routine(0x10B90E), 2u);
    ke_lower_irql(PASSIVE_LEVEL);
    EXPECT_EQ(call_routine(0x10B92B), 0x12345678u);
    EXPECT_EQ(call_routine(0x10BF8B), 0x12345678u);
    // Takes the made-up pointer out of the block again, as it refers to no real array.
    b->TlsArray = 0;

    // Another thread reads its own block.
    typedef uint32_t(__stdcall * PsCreateFn)(uint32_t*, uint32_t, uint32_t, uint32_t, uint32_t*, uint32_t, uint32_t,
                                            uint32_t, uint32_t, uint32_t);
    for (uint32_t entry : {0x10B92Bu, 0x10BF8Bu}) {
        OnThread t = {entry, 0, 0};
        uint32_t h = 0;
        ASSERT_EQ(((PsCreateFn)find_export(255)->addr)(&h, 0, 0, 16, nullptr, (uint32_t)(uintptr_t)read_tls_array,
                                                      (uint32_t)(uintptr_t)&t, 0, 0, 0),
                  0u);
        // The new thread writes into t, a local of this loop pass, so the wait must finish before
        // t is read or goes out of scope.
        WaitForSingleObject((HANDLE)(uintptr_t)h, INFINITE);
        CloseHandle((HANDLE)(uintptr_t)h);
        // Without this check, two zeros would pass as a match.
        EXPECT_NE(t.want, 0u);
        EXPECT_EQ(t.got, t.want);
    }
}

TEST(FsPatch, StubsAddressTheTlsSlotInTheInlineArray)
{
    // The inline slots start at fs:[0xE10], four bytes each: slot 63 is at 0xE10 + 0xFC = 0xF0C,
    // slot 5 at 0xE24. The stubs use the destination register for the block pointer too, so no
    // other register changes.
    struct Case {
        int row;
        uint32_t slot;
        std::vector<uint8_t> want;
    } cases[] = {
        {0, 63, {0x64, 0xA1, 0x0C, 0x0F, 0, 0, 0x8B, 0x40, 0x20, 0xC3}},
        {3, 0, {0x64, 0xA1, 0x10, 0x0E, 0, 0, 0x0F, 0xB6, 0x40, 0x24, 0xC3}},
        {4, 5, {0x64, 0x8B, 0x0D, 0x24, 0x0E, 0, 0, 0x8B, 0x49, 0x04, 0xC3}},
        {5, 5, {0x64, 0x8B, 0x3D, 0x24, 0x0E, 0, 0, 0x8B, 0x7F, 0x04, 0xC3}},
    };
    for (auto& c : cases) {
        uint8_t out[16] = {};
        int n = fs_stub_build(out, c.row, c.slot);
        // Stops on a length mismatch, which keeps the memcmp below within the expected bytes.
        ASSERT_EQ((size_t)n, c.want.size()) << c.row;
        EXPECT_EQ(memcmp(out, c.want.data(), n), 0) << c.row;
    }
}

TEST(FsPatchDeathTest, SlotBeyondTheInlineArrayIsFatal)
{
    // The statement runs in a child process, so the slot number of 64 does not carry over to other
    // tests.
    EXPECT_EXIT(
        {
            g_xthread_tls_slot = 64;
            patch_fs_accesses();
        },
        testing::ExitedWithCode(1), "FATAL: TLS slot 64 not in TEB inline array");
}

extern "C" uint32_t hooked_replacement() { return 42; }

TEST(Hook, FunctionJumpsToTheReplacement)
{
    const uint32_t at = 0x400000;
    // The mov is 5 bytes long, just the size of the jump that replaces it, so the ret at offset 5
    // must survive the hook.
    const uint8_t original[] = {0xB8, 1, 0, 0, 0, 0xC3, 0xCC};  // mov eax, 1; ret
    memcpy((void*)(uintptr_t)at, original, sizeof original);
    EXPECT_EQ(call_routine(at), 1u);
    hook_function(at, (const void*)hooked_replacement, "hooked_replacement");
    const uint8_t* p = (const uint8_t*)(uintptr_t)at;
    EXPECT_EQ(p[0], 0xE9);
    uint32_t rel;
    memcpy(&rel, p + 1, 4);
    EXPECT_EQ(at + 5 + rel, (uint32_t)(uintptr_t)hooked_replacement);
    EXPECT_EQ(p[5], 0xC3);  // bytes after the jump stay
    EXPECT_EQ(call_routine(at), 42u);
    const uint8_t bytes[] = {0x90, 0x90};
    patch_bytes(at + 5, bytes, 2);
    EXPECT_EQ(p[5], 0x90);
    EXPECT_EQ(p[6], 0x90);
}

TEST(ClockHooks, TitleRoutinesCountAtTheConsoleClock)
{
    LARGE_INTEGER q0;
    // Read before patching, so it is a lower bound for the start value that patch_timing()
    // records.
    QueryPerformanceCounter(&q0);
    patch_timing();
    EXPECT_GE(g_qpc0, q0.QuadPart);
    EXPECT_EQ(((const uint8_t*)(uintptr_t)kTitleQpcAddr)[0], 0xE9);
    EXPECT_EQ(((const uint8_t*)(uintptr_t)kTitleRdtscAddr)[0], 0xE9);

    uint64_t last = 0;
    for (int i = 0; i < 3; i++) {
        LARGE_INTEGER a, b;
        // As an unsigned number -1 is the largest value, so a routine that never stored its result
        // would fail the upper bound.
        int64_t counter = -1;
        // The readings at a and b bracket both calls; since scaling never decreases with more
        // ticks, the results must lie between the scaled bounds.
        QueryPerformanceCounter(&a);
        ProbeResult qpc = call_probe((void*)(uintptr_t)kTitleQpcAddr, FORM_STD, {(uint32_t)(uintptr_t)&counter});
        ProbeResult tsc = call_probe((void*)(uintptr_t)kTitleRdtscAddr, FORM_STD, {});
        QueryPerformanceCounter(&b);
        EXPECT_EQ((uint32_t)qpc.ret, 1u);
        EXPECT_EQ(qpc.left, 0);
        EXPECT_EQ(tsc.left, 0);
        uint64_t lo = xbox_tsc_scale(a.QuadPart - g_qpc0, g_qpf), hi = xbox_tsc_scale(b.QuadPart - g_qpc0, g_qpf);
        EXPECT_GE((uint64_t)counter, lo);
        EXPECT_LE((uint64_t)counter, hi);
        EXPECT_GE(tsc.ret, (uint64_t)counter);  // the whole 64 bits arrive in EDX:EAX
        EXPECT_LE(tsc.ret, hi);
        // Each round must also start no earlier than the last time stamp of the round before.
        EXPECT_GE((uint64_t)counter, last);
        last = tsc.ret;
        Sleep(20);
    }
    // About 20 ms of console clock passed between the readings.
    EXPECT_GT(last, 733333333ull * 40 / 1000);
}

}  // namespace
