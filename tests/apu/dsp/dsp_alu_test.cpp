// Every defined data ALU byte against the reference model, over seeded
// random operands in all four scaling modes.
#include <random>

#include "dsp_alu_model.h"
#include "dsp_fixture.h"

namespace {

// All draws come from one generator, so a call to any method advances the shared sequence and
// changes what later calls return. The mix leans towards edge values because uniform 56-bit
// patterns would hardly ever land on a rounding tie or a sign boundary.
class Operands {
public:
    explicit Operands(uint32_t seed) : rng_(seed) {}

    // About a quarter of the results are boundary words, a quarter lie in 0 to 255, and the
    // remaining half are uniform 24-bit patterns.
    uint32_t word()
    {
        static const uint32_t special[] = {0, 1, 0x7FFFFF, 0x800000, 0xFFFFFF, 0x400000, 0xC00000, 0x000002};
        switch (rng_() % 4) {
        case 0: return special[rng_() % 8];
        case 1: return rng_() & 0xFF;  // small
        default: return rng_() & 0xFFFFFF;
        }
    }

    // Of five equally likely picks, one takes a listed edge value, one a sign-extended 48-bit
    // value, one a 0x00 or 0xFF extension byte over two word() draws, and two a uniform 56-bit
    // pattern.
    uint64_t acc()
    {
        static const uint64_t special[] = {
            0,
            acc56(0x80, 0, 0),
            acc56(0x7F, 0xFFFFFF, 0xFFFFFF),
            acc56(0x00, 0x800000, 0),
            acc56(0xFF, 0x800000, 0),
            acc56(0x00, 0x7FFFFF, 0xFFFFFF),
            acc56(0x00, 0x000001, 0x800000),  // rounding halfway, no scaling
            acc56(0x00, 0x000002, 0x800000),
            acc56(0x00, 0x000003, 0x000000),  // halfway when scaled down
            acc56(0x00, 0x000001, 0x400000),  // halfway when scaled up
            acc56(0xFF, 0xFFFFFF, 0xFFFFFF),
            acc56(0x00, 0x400000, 0),
            acc56(0x00, 0x200000, 0),
        };
        switch (rng_() % 5) {
        case 0: return special[rng_() % (sizeof special / sizeof special[0])];
        case 1: {  // a value in the fractional range: sign-extended 48 bits
            uint64_t v = ((uint64_t)rng_() << 24 | (rng_() & 0xFFFFFF)) & 0xFFFFFFFFFFFFull;
            // Copies bit 47 into the extension byte, so 0x800000000000 becomes 0xFF800000000000
            // and still reads as negative.
            if (v & 0x800000000000ull) v |= 0xFF000000000000ull;
            return v;
        }
        case 2: return acc56(rng_() & 1 ? 0xFF : 0, word(), word());
        default: return ((uint64_t)rng_() << 32 | rng_()) & 0xFFFFFFFFFFFFFFull;
        }
    }

    // Covers the seven flags C, V, Z, N, U, E and L; bit 7 of the status register stays clear on
    // input.
    uint32_t ccr() { return rng_() & 0x7F; }

private:
    std::mt19937 rng_;
};

}  // namespace

TEST_F(DspTest, DataAluAgreesWithTheReferenceModel)
{
    constexpr int kTrials = 300;
    Operands gen(0x5EED1234);
    // Counted across all opcodes and modes, so one broken operation cannot flood the log; testing
    // stops at 20 mismatches.
    int failures = 0;
    for (uint32_t op = 0; op < 256 && failures < 20; op++) {
        if (!alumodel::defined(op)) continue;
        for (uint32_t mode = 0; mode < 4; mode++) {
            for (int i = 0; i < kTrials && failures < 20; i++) {
                // Braced initialisation evaluates left to right, so the draws fill a, b, x0, x1,
                // y0, y1 and then the flags in that order. The mode number 0 to 3 fills the two
                // scaling bits from DSP_SR_S0 upwards.
                alumodel::State s{gen.acc(), gen.acc(), gen.word(), gen.word(), gen.word(), gen.word(),
                                  gen.ccr() | mode << DSP_SR_S0};
                reset_all();
                set_acc(0, s.a);
                set_acc(1, s.b);
                reg(DSP_REG_X0) = s.x0;
                reg(DSP_REG_X1) = s.x1;
                reg(DSP_REG_Y0) = s.y0;
                reg(DSP_REG_Y1) = s.y1;
                reg(DSP_REG_SR) = s.sr;
                load(0, {dspasm::pm_none(op)});
                step();
                // The model overwrites s in place, so the inputs are copied first for the failure
                // message.
                alumodel::State in = s;
                alumodel::run(s, op);
                // Compares both accumulators and the whole status register; the X and Y input
                // registers are not checked.
                if (acc(0) != s.a || acc(1) != s.b || sr() != s.sr) {
                    failures++;
                    ADD_FAILURE() << std::hex << "op " << op << " (" << dsp56k_instruction_name(0x200000 | op)
                                  << ") mode " << mode << "\n  in  a=" << in.a << " b=" << in.b
                                  << " x0=" << in.x0 << " x1=" << in.x1 << " y0=" << in.y0
                                  << " y1=" << in.y1 << " sr=" << in.sr << "\n  got a=" << acc(0)
                                  << " b=" << acc(1) << " sr=" << sr() << "\n  want a=" << s.a
                                  << " b=" << s.b << " sr=" << s.sr;
                }
            }
        }
    }
}

// Fixed points of the ALU worth seeing by name.
TEST_F(DspTest, DataAluEdgeCases)
{
    using namespace dspasm;
    struct Row {
        const char* what;
        uint32_t op;
        uint64_t a, b;
        uint32_t x0, sr_in;
        uint64_t want_a, want_b;
        uint32_t want_sr;
    };
    // Status bit masks, from bit 0 for C up to bit 6 for L.
    constexpr uint32_t C = 1, V = 2, Z = 4, N = 8, U = 16, E = 32, L = 64;
    // Destination 0 is accumulator A. For -1 x -1 the product 2^46 is doubled to 2^47, which is
    // 0x00:800000:000000, hence E. The adc row sets only X0, so it relies on reset_all leaving X1
    // zero.
    const Row rows[] = {
        {"add x0,a into bit 47 sets E without V", add(S_X0, 0), acc56(0, 0x7FFFFF, 0), 0, 1, 0,
         acc56(0, 0x800000, 0), 0, E},
        {"sub crossing the top sets V and L", sub(S_X0, 0), acc56(0x80, 0, 0), 0, 1, 0,
         acc56(0x7F, 0xFFFFFF, 0), 0, V | L | E | U},
        {"L stays set", add(S_X0, 0), 0, 0, 1, L, acc56(0, 1, 0), 0, L | U},
        {"clr keeps C", clr(0), 5, 0, 0, C | N | E, 0, 0, C | Z | U},
        {"rnd rounds up past half", rnd(0), acc56(0, 1, 0x800001), 0, 0, 0, acc56(0, 2, 0), 0, U},
        {"rnd halfway to even, down", rnd(0), acc56(0, 2, 0x800000), 0, 0, 0, acc56(0, 2, 0), 0, U},
        {"rnd halfway to even, up", rnd(0), acc56(0, 1, 0x800000), 0, 0, 0, acc56(0, 2, 0), 0, U},
        {"mpy -1 x -1 is +1 without limiting", mul(MPY, 0, 0), 0, 0, 0x800000, 0,
         acc56(0, 0x800000, 0), 0, E},
        {"mpy -(-1 x -1)", mul(MPY, 0, 0, true), 0, 0, 0x800000, 0, acc56(0xFF, 0x800000, 0), 0, N},
        {"max with A = B copies and sets C", 0x1D, acc56(0, 5, 6), acc56(0, 5, 6), 0, 0,
         acc56(0, 5, 6), acc56(0, 5, 6), C},
        {"max keeps the larger in B", 0x1D, acc56(0, 1, 0), acc56(0, 2, 0), 0, C, acc56(0, 1, 0),
         acc56(0, 2, 0), 0},
        {"lsl leaves A2 and A0", alu(3, 0, 3), acc56(0x12, 0x400001, 0x345678), 0, 0, E | U,
         acc56(0x12, 0x800002, 0x345678), 0, E | U | N},
        {"adc X,A adds C", alu(2, 0, 1), acc56(0, 0, 0xFFFFFF), 0, 0, C, acc56(0, 1, 0), 0, U},
    };
    for (const Row& r : rows) {
        // The expectations below do not stop the loop, so this label tells which row a failure
        // belongs to.
        SCOPED_TRACE(r.what);
        reset_all();
        set_acc(0, r.a);
        set_acc(1, r.b);
        reg(DSP_REG_X0) = r.x0;
        reg(DSP_REG_SR) = r.sr_in;
        load(0, {pm_none(r.op)});
        step();
        EXPECT_EQ(acc(0), r.want_a) << std::hex << acc(0);
        EXPECT_EQ(acc(1), r.want_b) << std::hex << acc(1);
        EXPECT_EQ(sr(), r.want_sr) << std::hex << sr();
    }
}
