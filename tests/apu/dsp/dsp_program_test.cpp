// Hand-assembled programs whose results are known by integer arithmetic.
#include <random>

#include "dsp_fixture.h"

using namespace dspasm;

namespace {

// Flipping bit 23 and subtracting its weight sign-extends the low 24 bits: 0xFFFFFF becomes
// 0x7FFFFF - 0x800000 = -1.
int32_t s24(uint32_t v) { return (int32_t)((v & 0xFFFFFF) ^ 0x800000) - 0x800000; }

// Convergent rounding of a 1.47 fraction to 1.23, then saturation.
uint32_t round_to_24(int64_t v)
{
    // The shift floors and the masked remainder is never negative, so one rounding test serves
    // both signs.
    int64_t q = v >> 24, rem = v & 0xFFFFFF;
    // A tie goes to the even neighbour: 0x1800000 gives q = 1 and rounds up to 2, while 0x0800000
    // gives q = 0 and stays 0.
    if (rem > 0x800000 || (rem == 0x800000 && (q & 1))) q++;
    // Clamping follows rounding because the increment can carry 0x7FFFFF up to 0x800000.
    if (q > 0x7FFFFF) q = 0x7FFFFF;
    if (q < -0x800000) q = -0x800000;
    return (uint32_t)q & 0xFFFFFF;
}

}  // namespace

TEST_F(DspTest, FirFilterWithModuloDelayLine)
{
    constexpr int kTaps = 8, kSamples = 32;
    // Input and output share an address but lie in X and Y memory. The delay line starts on a
    // multiple of 8, as an eight-word modulo buffer needs.
    constexpr uint32_t kCoef = 0x00, kDelay = 0x20, kIn = 0x40, kOut = 0x40;
    std::mt19937 rng(42);
    int32_t h[kTaps], in[kSamples];
    for (int k = 0; k < kTaps; k++) {
        h[k] = (int32_t)(rng() % 0x200000) - 0x100000;  // |h| < 1/8, so no sum saturates
        set_y(kCoef + k, (uint32_t)h[k] & 0xFFFFFF);
    }
    for (int n = 0; n < kSamples; n++) {
        in[n] = s24(rng());
        set_x(kIn + n, (uint32_t)in[n] & 0xFFFFFF);
    }

    // mac x0,y0,a is the source pair Y0,X0.
    const uint32_t kMacX0Y0 = mul(MAC, 5, 0), kMacrX0Y0 = mul(MACR, 5, 0);
    const uint32_t body = 0x50;
    load(0x40, {pm_imm(kDelay, R(0), kMove), movec_imm(kTaps - 1, M(0)), pm_imm(kCoef, R(4), kMove),
                movec_imm(kTaps - 1, M(4)), pm_imm(kIn, R(1), kMove), pm_imm(kOut, R(5), kMove),
                jmp(body)});
    // Each multiply uses the pair fetched by the instruction before it, so CLR only primes x0 and
    // y0, seven MACs follow, and MACR adds the eighth product and rounds. The eight decrements of
    // r0 wrap to where they began; the final (r0)+ then moves to the oldest sample, which the next
    // pass overwrites.
    uint32_t end = load(body, {
        do_imm(kSamples, body + 8),
        pm_mem(X, X0, true, ea::post_inc(1), kMove),            // x0 = next input
        pm_mem(X, X0, false, ea::ind(0), kMove),                // newest sample into the delay line
        pm_xy(2, 0, true, 0, 3, 0, true, 0, clr(0)),            // clr a  x:(r0)-,x0  y:(r4)+,y0
        rep_imm(kTaps - 1),
        pm_xy(2, 0, true, 0, 3, 0, true, 0, kMacX0Y0),          // mac x0,y0,a  x:(r0)-,x0  y:(r4)+,y0
        pm_update(0x18, kMacrX0Y0),                             // macr x0,y0,a  (r0)+
        pm_mem(Y, A, false, ea::post_inc(5), kMove),            // y:(r5)+ = a
        nop(),
    });
    dsp->pc = 0x40;
    run_to(end);

    for (int n = 0; n < kSamples; n++) {
        int64_t sum = 0;
        // Doubling the product of two 1.23 values gives the 1.47 format that round_to_24 takes.
        // Samples before the first count as zero, so the delay line must start cleared.
        for (int k = 0; k < kTaps; k++)
            if (n - k >= 0) sum += 2 * (int64_t)h[k] * in[n - k];
        EXPECT_EQ(y(kOut + n), round_to_24(sum)) << "sample " << n;
    }
    EXPECT_EQ(reg(DSP_REG_R0), kDelay + (kSamples % kTaps));
    EXPECT_EQ(reg(DSP_REG_SP), 0u);
}

TEST_F(DspTest, RepDivMatchesIntegerDivision)
{
    // and #$fe,ccr; rep #24; div x0,a gives floor(a1 * 2^23 / x0) in A0
    // for 0 <= a1 < x0.
    std::mt19937 rng(7);
    // DIV shifts the carry into the low end of A0. The first one ends up in bit 23 after 24 steps,
    // so a stale carry would corrupt the quotient's sign bit.
    load(0x40, {andi(0xFE, EE_CCR), rep_imm(24), div_step(0, 0), nop()});
    for (int i = 0; i < 200; i++) {
        uint32_t divisor = 1 + rng() % 0x7FFFFF;
        // Keeping the dividend below the divisor holds the quotient under 2^23. For example, 1 / 2
        // gives 0x400000.
        uint32_t dividend = rng() % divisor;
        dsp56k_reset_cpu(dsp);
        set_acc(0, acc56(0, dividend, 0));
        reg(DSP_REG_X0) = divisor;
        reg(DSP_REG_SR) = 1;  // a stale carry that the program clears
        dsp->pc = 0x40;
        run_to(0x43);
        uint32_t want = (uint32_t)(((uint64_t)dividend << 23) / divisor);
        ASSERT_EQ(reg(DSP_REG_A0), want) << std::hex << dividend << " / " << divisor;
    }
}

TEST_F(DspTest, ClbThenNormfNormalises)
{
    const uint64_t values[] = {
        acc56(0, 0, 1), acc56(0, 0x000123, 0x456789), acc56(0x3F, 0, 0), acc56(0xFF, 0xC00000, 0),
        acc56(0xFF, 0xFFFFFF, 0xFFFFFE), acc56(0x00, 0x400000, 0), acc56(0x80, 0, 0),
        acc56(0x01, 0x234567, 0x89ABCD), acc56(0xF0, 0, 0x000001),
    };
    load(0x40, {clb(0, 1), normf(3, 0), nop()});
    for (uint64_t v : values) {
        SCOPED_TRACE(testing::Message() << std::hex << v);
        dsp56k_reset_cpu(dsp);
        set_acc(0, v);
        dsp->pc = 0x40;
        step(2);
        // Shift so that bit 46 is the first bit unlike the sign.
        int64_t sv = (int64_t)(v << 8) >> 8;
        int lead = 0;
        // Counts the sign bit and its copies below it. The value 1 gives 55, hence a left shift of
        // 46 and -46 in B1; 0x80 in the extension byte gives 1, hence a right shift of 8.
        for (int b = 55; b >= 0 && (((uint64_t)sv >> b) & 1) == ((uint64_t)sv >> 55 & 1); b--) lead++;
        // Multiplication stands in for a left shift because sv may be negative.
        int64_t want = lead > 9 ? sv * ((int64_t)1 << (lead - 9)) : sv >> (9 - lead);
        EXPECT_EQ(acc(0), (uint64_t)want & 0xFFFFFFFFFFFFFFull) << std::hex << acc(0);
        EXPECT_EQ(s24(reg(DSP_REG_B1)), 9 - lead);
        EXPECT_FALSE(flag(DSP_SR_E));
        EXPECT_FALSE(flag(DSP_SR_U));
    }
}

// A zero modifier selects reverse-carry addition. With an offset of 8, half the table size, r0
// visits 0, 8, 4, 12, 2 and so on.
TEST_F(DspTest, BitReversedAddressing)
{
    // Each word carries its own address, so the copied data reveals the order of the reads.
    for (uint32_t i = 0; i < 16; i++) set_x(i, 0x1000 + i);
    uint32_t end = load(0x40, {pm_imm(0, R(0), kMove), movec_imm(0, M(0)), pm_imm(8, N(0), kMove),
                               pm_imm(0x40, R(1), kMove), do_imm(16, 0x47),
                               pm_mem(X, X0, true, ea::post_inc_n(0), kMove),
                               pm_mem(Y, X0, false, ea::post_inc(1), kMove), nop()});
    dsp->pc = 0x40;
    run_to(end - 1);
    for (uint32_t i = 0; i < 16; i++) {
        uint32_t rev = ((i & 1) << 3) | ((i & 2) << 1) | ((i & 4) >> 1) | ((i & 8) >> 3);
        EXPECT_EQ(y(0x40 + i), 0x1000 + rev) << i;
    }
}

TEST_F(DspTest, NestedDoWithBreakAndEnddo)
{
    // Outer loop five times; the inner loop of ten breaks when A reaches 4.
    // Then a loop of 100 left early with ENDDO.
    load(0x40, {
                   do_imm(5, 0x49),                   // 40
                   pm_none(clr(0)),                   // 42
                   do_imm(10, 0x48),                  // 43
                   imm_short(IADD, 1, 0),             // 45
                   imm_short(ICMP, 4, 0),             // 46
                   brkcc(EQ),                         // 47
                   inc(1),                            // 48 inner end
                   pm_update(0x1A, kMove),            // 49 outer end: r2++
                   do_imm(100, 0x4F),                 // 4a
                   pm_update(0x1B, kMove),            // 4c r3++
                   jset_reg(2, R(3), 0x58),           // 4d
                   nop(),                             // 4f loop end
               });
    load(0x58, {enddo(), nop()});
    // Marker values show that leaving the outermost loops restores the LA and LC saved by DO.
    reg(DSP_REG_LA) = 0x777;
    reg(DSP_REG_LC) = 0x55;
    dsp->pc = 0x40;
    run_to(0x59, 10000);
    EXPECT_EQ(acc(0), acc56(0, 4, 0));
    // Each outer pass clears A, and the break on 4 skips the last increment of B, so B gains 3 per
    // pass and 15 over five.
    EXPECT_EQ(acc(1), 15u);
    EXPECT_EQ(reg(DSP_REG_R0 + 2), 5u);
    // Bit 2 of r3 is first set at 4, which takes the jump to ENDDO.
    EXPECT_EQ(reg(DSP_REG_R0 + 3), 4u);
    EXPECT_EQ(reg(DSP_REG_SP), 0u);
    EXPECT_FALSE(flag(DSP_SR_LF));
    EXPECT_EQ(reg(DSP_REG_LA), 0x777u);
    EXPECT_EQ(reg(DSP_REG_LC), 0x55u);
}

TEST_F(DspTest, RecursionToTheStackLimit)
{
    load(2, {jmp(0x80)});  // Stack Error vector
    // The branch targets itself, so every step pushes the return address 0x41 without ever popping
    // it.
    load(0x40, {bsr_short(0)});
    load(0x80, {movec_imm(0, SP), jmp(0x81)});
    dsp->pc = 0x40;
    step(15);
    EXPECT_EQ(reg(DSP_REG_SP), 15u);
    for (int i = 1; i <= 15; i++) EXPECT_EQ(dsp->stack[0][i], 0x41u);
    // The sixteenth push carries SP out of its four-bit index into the error bit.
    step();
    EXPECT_EQ(reg(DSP_REG_SP) & 0x10u, 0x10u);  // SE
    run_to(0x80, 100);
    EXPECT_NE(reg(DSP_REG_SP) & 0x10u, 0u);
    step();
    EXPECT_EQ(reg(DSP_REG_SP), 0u);
}

TEST_F(DspTest, IllegalInstructionThroughItsVector)
{
    load(4, {jsr(0x100)});
    // B counts handler runs, and X0 captures SR before RTI restores the interrupted one.
    load(0x100, {inc(1), movec_reg(false, X0, SR), rti()});
    uint32_t end = load(0x40, {ill(), inc(0), inc(0), inc(0), nop()});
    reg(DSP_REG_SR) = 0x0001;
    dsp->pc = 0x40;
    run_to(end - 1, 100);
    EXPECT_EQ(acc(0), 3u);  // every instruction after ILL ran once
    EXPECT_EQ(acc(1), 1u);
    EXPECT_EQ(reg(DSP_REG_X0) & 0x0300u, 0x0300u);  // handler ran with the mask raised
    EXPECT_EQ(sr() & 0x0300u, 0u);
    EXPECT_EQ(reg(DSP_REG_SP), 0u);
    EXPECT_EQ(dsp->interrupt_state, 0);
}
