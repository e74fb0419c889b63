// The trap's decoders on arbitrary bytes, natively under the sanitizers: they
// stay inside the instruction buffer, never depend on bytes past the length
// they report (a rewritten site keeps only those), and touch only the
// arithmetic flags.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <vector>

#include "cpu/mmio.h"
#include "log.h"

// Feeds pseudo-random instruction bytes and register states straight to mmio_emulate and
// mmio_emulate_port_io, with no exception involved, and checks what they change. Device accesses
// land in rec_rd and rec_wr, which append to the shared g_log, so the log has to be cleared before
// each emulation whose accesses are checked. The logging functions are defined here, and fatal
// aborts, so a decoder that gives up that way ends the run.
void logf(const char*, ...) {}
void fatal(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    abort();
}

namespace {

struct Rec {
    char kind;
    uint32_t off;
    unsigned size;
    uint32_t value;
};
std::vector<Rec> g_log;

uint32_t rec_rd(void*, uint32_t off, unsigned size)
{
    g_log.push_back({'R', off, size, 0});
    // The value depends on the offset alone, so repeating an instruction reads the same data. All
    // 32 bits are returned even for a 1- or 2-byte read, which leaves the narrowing to the
    // emulator.
    return off * 0x9E3779B1u;
}

void rec_wr(void*, uint32_t off, uint32_t value, unsigned size) { g_log.push_back({'W', off, size, value}); }

const MmioRegion kRegion = {0xFB000000, 0x10000, rec_rd, rec_wr, nullptr, "test"};

uint32_t g_seed = 12345;
uint32_t rnd()
{
    // The fixed start value makes every run repeat the same sequence. The shift drops the low
    // bits, which vary least in such a generator, and leaves 24.
    g_seed = g_seed * 1664525u + 1013904223u;
    return g_seed >> 8;
}

// Mostly the bytes the decoders care about, so the deep paths are reached.
uint8_t interesting_byte()
{
    static const uint8_t pick[] = {0x26, 0x2E, 0x36, 0x3E, 0x66, 0x0F, 0xF2, 0xF3, 0xF0, 0x80, 0x81, 0x83,
                                   0x84, 0x85, 0x88, 0x89, 0x8A, 0x8B, 0xA0, 0xA1, 0xA2, 0xA3, 0xC6, 0xC7,
                                   0xF6, 0xF7, 0xFF, 0xB6, 0xB7, 0xBE, 0xBF, 0x04, 0x05, 0x44, 0x84, 0x25};
    return rnd() % 3 ? pick[rnd() % sizeof pick] : (uint8_t)rnd();
}

MmioCpu random_cpu()
{
    MmioCpu c = {};
    // The shift binds tighter than the xor: one 24-bit draw fills the low bits and the other,
    // moved up by 16, reaches the top byte.
    for (uint32_t& r : c.gpr) r = rnd() ^ rnd() << 16;
    // 8D5 covers the six arithmetic flags and 400 is the direction flag, so string forms can run
    // both ways.
    c.eflags = 0x202 | (rnd() & 0x8D5) | (rnd() & 1 ? 0x400 : 0);
    c.eip = 0x11000 + (rnd() & 0xFFFF);
    return c;
}

// The buffer is exactly as large as the decoders may read, so an overrun is an
// AddressSanitizer report.
std::unique_ptr<uint8_t[]> random_insn()
{
    std::unique_ptr<uint8_t[]> b(new uint8_t[kMmioInsnBuf]);
    // Only the first eight bytes are biased, enough for prefixes, opcode and addressing bytes.
    for (int i = 0; i < kMmioInsnBuf; i++) b[i] = i < 8 ? interesting_byte() : (uint8_t)rnd();
    return b;
}

bool same(const MmioCpu& a, const MmioCpu& b)
{
    return memcmp(a.gpr, b.gpr, sizeof a.gpr) == 0 && a.eflags == b.eflags && a.eip == b.eip &&
           a.pushed == b.pushed && a.push_value == b.push_value;
}

TEST(MmioDecode, ArbitraryBytesStayInTheirLength)
{
    // Nothing but prefixes: longer than any instruction, and no overrun.
    for (uint8_t p : {0x26, 0x2E, 0x36, 0x3E, 0x66}) {
        for (int tail : {0, 0x8B, 0xA1, 0x0F}) {
            std::unique_ptr<uint8_t[]> code(new uint8_t[kMmioInsnBuf]);
            memset(code.get(), p, kMmioInsnBuf);
            // An opcode in the last byte would need operand bytes from beyond the buffer.
            code[kMmioInsnBuf - 1] = (uint8_t)tail;
            MmioCpu c = random_cpu();
            EXPECT_FALSE(mmio_emulate(&c, code.get(), &kRegion, kRegion.base));
            (void)mmio_operand_address(&c, code.get());
        }
    }
    int emulated = 0;
    for (int n = 0; n < 300000; n++) {
        auto code = random_insn();
        const MmioCpu start = random_cpu();
        // The offset is a multiple of 4 and at most FFFC, so a 4-byte access still ends inside the
        // 10000h window.
        const uint32_t addr = kRegion.base + (rnd() & 0xFFFC);
        MmioCpu c = start;
        g_log.clear();
        if (!mmio_emulate(&c, code.get(), &kRegion, addr)) {
            ASSERT_TRUE(g_log.empty()) << "a failed emulation touched the device";
            continue;
        }
        emulated++;
        // The advance of eip is the only report of the instruction's length.
        const uint32_t len = c.eip - start.eip;
        ASSERT_GE(len, 1u);
        ASSERT_LE(len, 15u);
        ASSERT_EQ(c.eflags & ~kMmioArithFlags, start.eflags & ~kMmioArithFlags);
        // A read-modify-write form makes two accesses, a read and then a write.
        ASSERT_LE(g_log.size(), 2u);
        for (const Rec& r : g_log) {
            // addr is drawn independently of the registers, so the offset must come from the
            // address passed in, not from the decoded operand.
            ASSERT_EQ(r.off, addr - kRegion.base);
            ASSERT_TRUE(r.size == 1 || r.size == 2 || r.size == 4) << r.size;
            // For size 2 the mask is (1 << 16) - 1 = FFFF. Size 4 is handled apart because
            // shifting a 32-bit value by 32 is undefined. Reads are recorded with value 0 and
            // pass.
            ASSERT_EQ(r.value & ~(r.size == 4 ? 0xFFFFFFFFu : (1u << (8 * r.size)) - 1), 0u) << "masked to size";
        }
        (void)mmio_operand_address(&start, code.get());

        // The same instruction followed by other bytes decodes the same way.
        auto other = random_insn();
        memcpy(other.get(), code.get(), len);
        std::vector<Rec> first = g_log;
        g_log.clear();
        MmioCpu d = start;
        ASSERT_TRUE(mmio_emulate(&d, other.get(), &kRegion, addr));
        ASSERT_TRUE(same(c, d));
        ASSERT_EQ(g_log.size(), first.size());
        for (size_t i = 0; i < first.size(); i++) {
            ASSERT_EQ(g_log[i].kind, first[i].kind);
            ASSERT_EQ(g_log[i].value, first[i].value);
        }
        MmioCpu s = start;
        ASSERT_EQ(mmio_operand_address(&s, code.get()), mmio_operand_address(&s, other.get()));
    }
    // Rejected byte strings skip the checks, so this floor keeps the test from passing on
    // rejections alone.
    EXPECT_GT(emulated, 10000) << "the generator reaches the emulated forms";
}

TEST(MmioDecode, PortAndPrivilegedFormsStayInTheirLength)
{
    int emulated = 0;
    for (int n = 0; n < 100000; n++) {
        auto code = random_insn();
        static const uint8_t ops[] = {0xE4, 0xE5, 0xE6, 0xE7, 0xEC, 0xED, 0xEE, 0xEF, 0xFA, 0xFB, 0x0F, 0x66};
        code[0] = ops[rnd() % sizeof ops];
        // A second forced byte makes pairs such as 66 ED, a prefix followed by its opcode, common.
        if (rnd() & 1) code[1] = ops[rnd() % sizeof ops];
        const MmioCpu start = random_cpu();
        MmioCpu c = start;
        // 99 is neither 0 nor a possible length, so a success that leaves nop_len unset fails
        // below.
        unsigned nop_len = 99;
        if (!mmio_emulate_port_io(&c, code.get(), &nop_len)) continue;
        emulated++;
        const uint32_t len = c.eip - start.eip;
        ASSERT_GE(len, 1u);
        // The longest forms have three bytes, such as 66 E5 71: prefix, opcode and port number.
        ASSERT_LE(len, 3u);
        // Zero means the site stays as it is; otherwise the no-op must cover the whole
        // instruction, or leftover bytes would be executed.
        ASSERT_TRUE(nop_len == 0 || nop_len == len) << nop_len;
        ASSERT_EQ(c.eflags, start.eflags);
        for (int r = 0; r < 8; r++)
            if (r != MMIO_EAX && r != MMIO_EDX) ASSERT_EQ(c.gpr[r], start.gpr[r]);
    }
    EXPECT_GT(emulated, 10000);
}

}  // namespace
