// Vertex programs on the processor: slot decoding, the arithmetic's special
// values, dual issue, and the constant-writing mode's bounds.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "nv2a_vsh_cpu/nv2a_vsh_cpu.h"
#include "nv2a_vsh_cpu/nv2a_vsh_emulator.h"
#include "nv2a_vsh_cpu/nv2a_vsh_fields.h"

namespace {

// Copies the bytes instead of casting the pointer, which keeps to the aliasing rules and preserves
// the sign of a zero and the payload of a NaN.
uint32_t bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}
// The inverse of bits(). The arithmetic table uses it to state clamp results as exact bit
// patterns, with no decimal rounding in between.
float flt(uint32_t u)
{
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Specials (zeros, infinities, NaN, the clamp constants) must match to the
// bit; ordinary results to a few ulps of the library functions.
::testing::AssertionResult same_value(float got, float want)
{
    // The order of the tests matters. NaN compares unequal to everything, so it is picked out
    // first, and any NaN then matches whatever its payload. Since -0.0f == 0.0f holds, both zeros
    // reach the bit comparison, where 0x80000000 against 0 fails. For a wanted 0.25 the last
    // branch allows a difference of 2.5e-7; a NaN or infinity obtained there fails the <= test.
    bool ok;
    if (std::isnan(want))
        ok = std::isnan(got);
    else if (want == 0.0f || std::isinf(want) || std::fabs(want) == FLT_MAX)
        ok = bits(got) == bits(want);
    else
        ok = std::fabs(got - want) <= 1e-6f * std::fabs(want);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " (0x" << std::hex << bits(got) << ") instead of " << want << " (0x"
                                         << bits(want) << ")";
}

// A slot assembled field by field.
struct Slot {
    // Fields that no setter touches stay zero, and a plain Slot() is itself accepted by the
    // parser, as the error table relies on when it puts one ahead of a bad slot.
    uint32_t w[4] = {0, 0, 0, 0};
    // Clears the field before inserting, so setting it twice keeps the last value, and bits of v
    // beyond the width are cut off rather than spilling into a neighbour. A field 2 bits wide at
    // bit 26, for example, has the mask 3 << 26 = 0x0C000000. The shift needs a width below 32.
    // Returning *this lets the setters chain.
    Slot& f(VshFieldName n, uint32_t v)
    {
        const VshFieldMapping& m = field_mapping[n];
        uint32_t mask = ((1u << m.width) - 1) << m.bit;
        w[m.word] = (w[m.word] & ~mask) | ((v << m.bit) & mask);
        return *this;
    }
    // swz: four selectors, x first.
    Slot& src(VshOperand which, VshParameterType kind, unsigned index, const char* swz = "xyzw", bool neg = false,
              bool rel = false)
    {
        // Both tables are indexed by the operand, so they depend on VSH_OPERAND_A, B and C being
        // 0, 1 and 2.
        static const VshFieldName kNeg[3] = {FLD_A_NEG, FLD_B_NEG, FLD_C_NEG};
        static const VshFieldName kMux[3] = {FLD_A_MUX, FLD_B_MUX, FLD_C_MUX};
        f(kMux[which], kind).f(kNeg[which], neg);
        // Relies on the four selector fields following their NEG field directly in VshFieldName, x
        // first. "wzyx" stores 3, 2, 1, 0. swz needs at least four letters, all from xyzw, because
        // strchr returns null for any other letter.
        for (int i = 0; i < 4; i++) f((VshFieldName)(kNeg[which] + 1 + i), (uint32_t)(strchr("xyzw", swz[i]) - "xyzw"));
        if (kind == PARAM_R && which == VSH_OPERAND_A) f(FLD_A_R, index);
        if (kind == PARAM_R && which == VSH_OPERAND_B) f(FLD_B_R, index);
        // Operand C's register number is split over two fields: R6 becomes high 1 and low 2, R9
        // becomes high 2 and low 1.
        if (kind == PARAM_R && which == VSH_OPERAND_C) f(FLD_C_R_HIGH, index >> 2).f(FLD_C_R_LOW, index & 3);
        // The input index is one field shared by the three operands, so two PARAM_V operands in a
        // slot read the same register, the one named last.
        if (kind == PARAM_V) f(FLD_V, index);
        // The constant index and the A0 flag are shared in the same way: a later PARAM_C operand
        // replaces both, including a rel set by an earlier one.
        if (kind == PARAM_C) f(FLD_CONST, index).f(FLD_A0X, rel);
        return *this;
    }
    Slot& mac(VshMAC op) { return f(FLD_MAC, op); }
    Slot& ilu(VshILU op) { return f(FLD_ILU, op); }
    // A constant write by one unit.
    Slot& to_const(unsigned index, uint32_t mask = 0xF, VshOutputMux unit = OMUX_MAC)
    {
        // A slot has a single output address and a single choice between constant and output
        // register, so to_const() and to_out() replace each other and the last call wins. unit
        // picks whose result is written.
        return f(FLD_OUT_O_MASK, mask).f(FLD_OUT_ORB, OUTPUT_C).f(FLD_OUT_ADDRESS, index).f(FLD_OUT_MUX, unit);
    }
    // Leaves FLD_OUT_MUX alone. On a fresh slot it is 0, which selects the MAC, as the oD0 write
    // in the hand-assembled test shows.
    Slot& to_out(unsigned index) { return f(FLD_OUT_O_MASK, 0xF).f(FLD_OUT_ORB, OUTPUT_O).f(FLD_OUT_ADDRESS, index); }
    Slot& to_temp(unsigned r, uint32_t mac_mask, uint32_t ilu_mask = 0)
    {
        // Both units share one register number but have their own masks, in which 8 is x and 1 is
        // w, so 0xA writes x and z. When both units run, the ILU's result goes to R1 whatever r
        // says.
        return f(FLD_OUT_R, r).f(FLD_OUT_MAC_MASK, mac_mask).f(FLD_OUT_ILU_MASK, ilu_mask);
    }
    Slot& final() { return f(FLD_FINAL, 1); }
};

// Lays the slots end to end, four words each, as the parser expects them; the slot count is passed
// to it separately.
std::vector<uint32_t> words(const std::vector<Slot>& slots)
{
    std::vector<uint32_t> w;
    for (const Slot& s : slots) w.insert(w.end(), s.w, s.w + 4);
    return w;
}

// Compares one decoded operand in full. swz is turned into selector numbers as in Slot::src(). An
// operand the opcode does not take is expected as NV2ART_NONE, 0, "xxxx", false, false, so
// leftovers from the slot's other fields would show.
void expect_input(const Nv2aVshInput& in, Nv2aVshRegisterType type, uint32_t index, const char* swz, bool neg,
                  bool rel)
{
    EXPECT_EQ(in.type, type);
    EXPECT_EQ(in.index, index);
    for (int i = 0; i < 4; i++) EXPECT_EQ(in.swizzle[i], strchr("xyzw", swz[i]) - "xyzw") << "selector " << i;
    EXPECT_EQ(in.is_negated, neg);
    EXPECT_EQ(in.is_relative, rel);
}

// Compares one decoded destination. A unit with nothing to write there is expected to give
// NV2ART_NONE with index and mask 0.
void expect_output(const Nv2aVshOutput& o, Nv2aVshRegisterType type, uint32_t index, uint32_t mask)
{
    EXPECT_EQ(o.type, type);
    EXPECT_EQ(o.index, index);
    EXPECT_EQ((uint32_t)o.writemask, mask);
}

// Two slots assembled by hand from the instruction format, bit by bit, so
// that a wrong row in the shared field table shows.
TEST(VshParse, HandAssembledSlotsDecodeEveryField)
{
    // Word 0 of each slot stays zero; the fields sit in words 1 to 3. The C register of the first
    // slot spans two words: 1 at the bottom of word 2 and 2 at the top of word 3 give 1 * 4 + 2 =
    // 6. That slot also sets the V index to 7 and A's register to 9, although its operands use
    // neither, so a decoder that ignored the operand kind would be caught.
    const uint32_t program[8] = {
        // MAD R2.xz, -c[A0+10].wzyx, R5.yyyy, -R6.zyxw  with  RCP R1.w, c100 = -R6.z
        0,
        (2u << 25) | (4u << 21) | (10u << 13) | (7u << 9) | (1u << 8) | (3u << 6) | (2u << 4) | (1u << 2) | 0u,
        (9u << 28) | (3u << 26) | (0u << 25) | (1u << 23) | (1u << 21) | (1u << 19) | (1u << 17) | (5u << 13) |
            (1u << 11) | (1u << 10) | (2u << 8) | (1u << 6) | (0u << 4) | (3u << 2) | 1u,
        (2u << 30) | (1u << 28) | (0xAu << 24) | (2u << 20) | (1u << 16) | (0xFu << 12) | (0u << 11) | (100u << 3) |
            (1u << 2) | (1u << 1) | 0u,
        // DP4 oD0.xyzw, v7, c[191], final
        0,
        (7u << 21) | (191u << 13) | (7u << 9) | 0x1Bu,
        (2u << 26) | (0x1Bu << 17) | (3u << 11) | (0x1Bu << 2),
        (0xFu << 12) | (1u << 11) | (3u << 3) | 1u,
    };
    Nv2aVshProgram p;
    // ASSERT rather than EXPECT, because the checks below dereference p.steps, which is null after
    // a failed parse.
    ASSERT_EQ(nv2a_vsh_parse_program(&p, program, 2), NV2AVPR_SUCCESS);
    ASSERT_EQ(p.num_steps, 2);
    const Nv2aVshStep& s0 = p.steps[0];
    EXPECT_FALSE(s0.is_final);
    EXPECT_EQ(s0.mac.opcode, NV2AOP_MAD);
    expect_input(s0.mac.inputs[0], NV2ART_CONTEXT, 10, "wzyx", true, true);
    expect_input(s0.mac.inputs[1], NV2ART_TEMPORARY, 5, "yyyy", false, false);
    expect_input(s0.mac.inputs[2], NV2ART_TEMPORARY, 6, "zyxw", true, false);
    expect_output(s0.mac.outputs[0], NV2ART_TEMPORARY, 2, NV2AWM_XZ);
    // The MAC has no second destination here: bit 2 of the last word gives the write to c100 to
    // the ILU.
    expect_output(s0.mac.outputs[1], NV2ART_NONE, 0, 0);
    EXPECT_EQ(s0.ilu.opcode, NV2AOP_RCP);
    expect_input(s0.ilu.inputs[0], NV2ART_TEMPORARY, 6, "zzzz", true, false);  // scalar: x selector everywhere
    expect_input(s0.ilu.inputs[1], NV2ART_NONE, 0, "xxxx", false, false);
    expect_output(s0.ilu.outputs[0], NV2ART_TEMPORARY, 1, NV2AWM_W);  // paired: always R1
    expect_output(s0.ilu.outputs[1], NV2ART_CONTEXT, 100, NV2AWM_XYZW);

    const Nv2aVshStep& s1 = p.steps[1];
    EXPECT_TRUE(s1.is_final);
    EXPECT_EQ(s1.mac.opcode, NV2AOP_DP4);
    expect_input(s1.mac.inputs[0], NV2ART_INPUT, 7, "xyzw", false, false);
    expect_input(s1.mac.inputs[1], NV2ART_CONTEXT, 191, "xyzw", false, false);
    expect_input(s1.mac.inputs[2], NV2ART_NONE, 0, "xxxx", false, false);
    // Output address 3 is oD0.
    expect_output(s1.mac.outputs[0], NV2ART_OUTPUT, 3, NV2AWM_XYZW);
    EXPECT_EQ(s1.ilu.opcode, NV2AOP_NOP);
    nv2a_vsh_program_destroy(&p);
}

TEST(VshParse, OperandsByOpcodeAndUnpairedIlu)
{
    // ADD reads A and C; an ILU alone writes the register the slot names.
    Slot s = Slot()
                 .mac(MAC_ADD)
                 .src(VSH_OPERAND_A, PARAM_R, 3)
                 .src(VSH_OPERAND_B, PARAM_R, 4)
                 .src(VSH_OPERAND_C, PARAM_R, 9)
                 .to_temp(7, 0x8);
    // The operands a step stores are packed: ADD's second input is operand C, so R9 lands in
    // inputs[1], R4 appears nowhere and inputs[2] stays empty.
    Nv2aVshStep step;
    ASSERT_EQ(nv2a_vsh_parse_step(&step, s.w), NV2AVPR_SUCCESS);
    EXPECT_EQ(step.mac.inputs[0].index, 3u);
    EXPECT_EQ(step.mac.inputs[1].index, 9u);
    EXPECT_EQ(step.mac.inputs[2].type, NV2ART_NONE);

    Slot lone = Slot().ilu(ILU_LIT).src(VSH_OPERAND_C, PARAM_V, 2, "wzyx").to_temp(7, 0, 0xF);
    ASSERT_EQ(nv2a_vsh_parse_step(&step, lone.w), NV2AVPR_SUCCESS);
    // With the MAC idle the ILU's result goes to R7 as the slot says. In the hand-assembled slot,
    // which names R2, the paired RCP went to R1 instead.
    expect_output(step.ilu.outputs[0], NV2ART_TEMPORARY, 7, NV2AWM_XYZW);
    expect_input(step.ilu.inputs[0], NV2ART_INPUT, 2, "wzyx", false, false);  // LIT keeps its swizzle
}

TEST(VshParse, Errors)
{
    // ARL's destination is A0, so a slot that also sends the MAC's result to a temporary or a
    // constant is refused. ARL beside an ILU that writes the constant is accepted, and
    // BothUnitsReadBeforeEitherWrites depends on that.
    const Slot arl_with_temp = Slot().mac(MAC_ARL).src(VSH_OPERAND_A, PARAM_C, 0).to_temp(0, 0x8);
    const Slot arl_with_const = Slot().mac(MAC_ARL).src(VSH_OPERAND_A, PARAM_C, 0).to_const(4);
    // 14 and 15 fit in the opcode field but name no MAC operation.
    const Slot bad_mac = Slot().f(FLD_MAC, 14);
    std::vector<uint32_t> ok = words({Slot().final()});
    // The size rows sit just outside the accepted range of 1 to 136 slots. The row with a valid
    // slot ahead of the bad one makes the parse fail partway, after a step has already been
    // decoded.
    struct Row {
        std::vector<uint32_t> program;
        int slots;
        Nv2aVshParseResult want;
    } rows[] = {
        {words({arl_with_temp}), 1, NV2AVPR_ARL_CONFLICT},
        {words({arl_with_const}), 1, NV2AVPR_ARL_CONFLICT},
        {words({Slot(), Slot().f(FLD_MAC, 15)}), 2, NV2AVPR_BAD_MAC_OPCODE},
        {words({Slot(bad_mac).final()}), 1, NV2AVPR_BAD_MAC_OPCODE},
        {ok, 0, NV2AVPR_BAD_PROGRAM_SIZE},
        {std::vector<uint32_t>(4 * 137), 137, NV2AVPR_BAD_PROGRAM_SIZE},
        {{}, 1, NV2AVPR_BAD_PROGRAM},
    };
    for (const Row& r : rows) {
        Nv2aVshProgram p;
        // An empty vector's data() need not be null, so the empty row passes nullptr explicitly to
        // reach the missing-program error.
        EXPECT_EQ(nv2a_vsh_parse_program(&p, r.program.empty() ? nullptr : r.program.data(), r.slots), r.want)
            << "slots " << r.slots;
        // p starts uninitialized, so the parser itself has to null steps on failure. That is why
        // these rows need no destroy call.
        EXPECT_EQ(p.steps, nullptr);
    }
    EXPECT_EQ(nv2a_vsh_parse_program(nullptr, ok.data(), 1), NV2AVPR_BAD_OUTPUT);
    // A plain ARL is fine, and garbage after the final slot is never decoded.
    Nv2aVshProgram p;
    // Both slots are handed over, yet one step comes out: decoding stops at the final flag before
    // it meets the bad opcode.
    std::vector<uint32_t> w = words({Slot().mac(MAC_ARL).src(VSH_OPERAND_A, PARAM_C, 0).final(), bad_mac});
    ASSERT_EQ(nv2a_vsh_parse_program(&p, w.data(), 2), NV2AVPR_SUCCESS);
    EXPECT_EQ(p.num_steps, 1);
    // No setter named a destination; the opcode alone supplies A0.x.
    expect_output(p.steps[0].mac.outputs[0], NV2ART_ADDRESS, 0, NV2AWM_X);
    nv2a_vsh_program_destroy(&p);
}

// The operation functions on their own, at the edges of the arithmetic.
TEST(VshArithmetic, SpecialValues)
{
    // big is what an overflowing product saturates to, while inf is expected where an operand was
    // infinite already or where a plain sum overflows.
    const float inf = INFINITY, nan = NAN, big = FLT_MAX;
    typedef void (*Op)(float*, const float*);
    struct Row {
        const char* what;
        Op op;
        // Up to three operands of four floats: the first at 0, the second at 4, the third at 8;
        // the rest are zero. In the mad row, 1e30 * 1e30 saturates to FLT_MAX before -3e38 is
        // added, leaving about 4e37; without the saturation the result would be infinite.
        float in[12];
        // Some rows worked through: exp of -1.5 gives 2^-2 = 0.25, the fraction 0.5, 2^-1.5 =
        // 0.3536 and 1. log of -6 works on 6 = 1.5 * 2^2, giving 2, 1.5, log2(6) = 2.585 and 1.
        // lit with power 200 expects 3.57, about 1.01^128, where an unclamped power would give
        // about 7.3.
        float want[4];
    } rows[] = {
        {"mul overflow saturates", nv2a_vsh_cpu_mul, {1e30f, -1e30f, 2, inf, 1e30f, 1e30f, 3, 2}, {big, -big, 6, inf}},
        {"mad adds to the saturated product",
         nv2a_vsh_cpu_mad,
         {1e30f, 1, 0, 0, 1e30f, 1, 0, 0, -3e38f, 2, -0.0f, 0},
         {big - 3e38f, 3, 0.0f, 0}},
        {"add is a plain sum", nv2a_vsh_cpu_add, {3e38f, 1, -0.0f, 1, 3e38f, 2, -0.0f, -1}, {inf, 3, -0.0f, 0}},
        {"dp4 sum overflow saturates", nv2a_vsh_cpu_dp4, {3e38f, 3e38f, 0, 0, 1, 1, 0, 0}, {big, big, big, big}},
        {"dp4 keeps an infinite term", nv2a_vsh_cpu_dp4, {inf, 1, 0, 0, 1, 1, 0, 0}, {inf, inf, inf, inf}},
        {"dp3 ignores w", nv2a_vsh_cpu_dp3, {1, 2, 3, 100, 4, 5, 6, 100}, {32, 32, 32, 32}},
        {"dph adds b.w", nv2a_vsh_cpu_dph, {1, 2, 3, 100, 4, 5, 6, 7}, {39, 39, 39, 39}},
        {"dst", nv2a_vsh_cpu_dst, {9, 1e30f, 3, 9, 9, 1e30f, 9, 4}, {1, big, 3, 4}},
        {"min and signed zero", nv2a_vsh_cpu_min, {1, 0.0f, -0.0f, 5, 2, -0.0f, 0.0f, -5}, {1, -0.0f, 0.0f, -5}},
        {"max", nv2a_vsh_cpu_max, {1, 0.0f, 7, 5, 2, -0.0f, 7, -5}, {2, -0.0f, 7, 5}},
        {"slt: -0 below +0", nv2a_vsh_cpu_slt, {-0.0f, 0.0f, 1, 2, 0.0f, -0.0f, 2, 2}, {1, 0, 1, 0}},
        {"sge: -0 below +0", nv2a_vsh_cpu_sge, {-0.0f, 0.0f, 1, 2, 0.0f, -0.0f, 2, 2}, {0, 1, 0, 1}},
        {"arl rounds up from 16.9995", nv2a_vsh_cpu_arl, {16.9995f}, {17, 17, 17, 17}},
        {"arl floors 16.998", nv2a_vsh_cpu_arl, {16.998f}, {16, 16, 16, 16}},
        {"arl floors negatives", nv2a_vsh_cpu_arl, {-1.5f}, {-2, -2, -2, -2}},
        {"rcp +0", nv2a_vsh_cpu_rcp, {0.0f}, {inf, inf, inf, inf}},
        {"rcp -0", nv2a_vsh_cpu_rcp, {-0.0f}, {-inf, -inf, -inf, -inf}},
        {"rcp 4", nv2a_vsh_cpu_rcp, {4}, {0.25f, 0.25f, 0.25f, 0.25f}},
        {"rcc +inf", nv2a_vsh_cpu_rcc, {inf}, {flt(0x9F7FFFFD), flt(0x9F7FFFFD), flt(0x9F7FFFFD), flt(0x9F7FFFFD)}},
        {"rcc -inf", nv2a_vsh_cpu_rcc, {-inf}, {flt(0x9F7FFFFD), flt(0x9F7FFFFD), flt(0x9F7FFFFD), flt(0x9F7FFFFD)}},
        {"rcc +0", nv2a_vsh_cpu_rcc, {0.0f}, {flt(0x5F800000), flt(0x5F800000), flt(0x5F800000), flt(0x5F800000)}},
        {"rcc -0", nv2a_vsh_cpu_rcc, {-0.0f}, {flt(0xDF800000), flt(0xDF800000), flt(0xDF800000), flt(0xDF800000)}},
        {"rcc tiny", nv2a_vsh_cpu_rcc, {1e-30f}, {flt(0x5F800000), flt(0x5F800000), flt(0x5F800000), flt(0x5F800000)}},
        {"rcc huge", nv2a_vsh_cpu_rcc, {1e25f}, {flt(0x1F7FFFFD), flt(0x1F7FFFFD), flt(0x1F7FFFFD), flt(0x1F7FFFFD)}},
        {"rcc -huge", nv2a_vsh_cpu_rcc, {-1e25f}, {flt(0x9F7FFFFD), flt(0x9F7FFFFD), flt(0x9F7FFFFD), flt(0x9F7FFFFD)}},
        {"rcc in range", nv2a_vsh_cpu_rcc, {-2}, {-0.5f, -0.5f, -0.5f, -0.5f}},
        {"rcc nan", nv2a_vsh_cpu_rcc, {nan}, {nan, nan, nan, nan}},
        {"rsq 0", nv2a_vsh_cpu_rsq, {-0.0f}, {inf, inf, inf, inf}},
        {"rsq of |x|", nv2a_vsh_cpu_rsq, {-4}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"rsq inf", nv2a_vsh_cpu_rsq, {inf}, {0.0f, 0.0f, 0.0f, 0.0f}},
        {"exp", nv2a_vsh_cpu_exp, {-1.5f}, {0.25f, 0.5f, 0.35355339f, 1}},
        {"log 0", nv2a_vsh_cpu_log, {0.0f}, {-inf, 1, -inf, 1}},
        {"log -0", nv2a_vsh_cpu_log, {-0.0f}, {-inf, 1, -inf, 1}},
        {"log -inf", nv2a_vsh_cpu_log, {-inf}, {inf, 1, inf, 1}},
        {"log of |x|", nv2a_vsh_cpu_log, {-6}, {2, 1.5f, 2.5849625f, 1}},
        {"log below 1", nv2a_vsh_cpu_log, {0.75f}, {-1, 1.5f, -0.41503750f, 1}},
        {"lit clamps the power", nv2a_vsh_cpu_lit, {2, 1.01f, 9, 200}, {1, 2, 3.5737031f, 1}},
        {"lit clamps a negative power", nv2a_vsh_cpu_lit, {2, 1.01f, 9, -200}, {1, 2, 0.27982178f, 1}},
        {"lit y <= 0", nv2a_vsh_cpu_lit, {2, -1, 9, 2}, {1, 2, 0.0f, 1}},
        {"lit x <= 0", nv2a_vsh_cpu_lit, {-0.0f, 3, 9, 2}, {1, 0.0f, 0.0f, 1}},
    };
    for (const Row& r : rows) {
        // Filled with NaN so that a component the operation fails to write cannot pass by luck,
        // except in the row that wants NaN.
        float out[4] = {nan, nan, nan, nan};
        r.op(out, r.in);
        for (int i = 0; i < 4; i++) EXPECT_TRUE(same_value(out[i], r.want[i])) << r.what << ", component " << i;
    }
}

// The constant-writing mode over 192 constants, as PGRAPH runs it.
struct XssRun {
    // The emulator works on this array directly, so results are read back from here after run().
    float c[192][4];
    bool dirty[192];
    XssRun()
    {
        // Each value tells which register and component it came from: 73 can only be c7.w.
        for (int i = 0; i < 192; i++)
            for (int k = 0; k < 4; k++) c[i][k] = (float)(i * 10 + k);  // c[i] = (10i, 10i+1, 10i+2, 10i+3)
        memset(dirty, 0, sizeof dirty);
    }
    // Temporaries and A0 live in a local state and do not carry over to another run(); the
    // constants and the dirty marks do.
    void run(const std::vector<Slot>& slots, const float v0[4] = nullptr)
    {
        std::vector<uint32_t> w = words(slots);
        Nv2aVshProgram p;
        // A failed ASSERT returns from run() alone, not from the calling test, whose later checks
        // then see unchanged constants.
        ASSERT_EQ(nv2a_vsh_parse_program(&p, w.data(), (int)slots.size()), NV2AVPR_SUCCESS);
        Nv2aVshCPUXVSSExecutionState xss;
        Nv2aVshExecutionState st;
        nv2a_vsh_emu_initialize_xss_execution_state(&st, &xss, &c[0][0]);
        // Must follow the initialize call, which sets up xss. The length comes from the emulator's
        // input file, so v0 has to cover all of it; four floats do, as this mode has just the one
        // input register.
        if (v0) memcpy(xss.input_regs, v0, sizeof xss.input_regs);
        nv2a_vsh_emu_execute_track_context_writes(&st, &p, dirty);
        nv2a_vsh_program_destroy(&p);
    }
    void expect(int i, float x, float y, float z, float w) const
    {
        const float want[4] = {x, y, z, w};
        for (int k = 0; k < 4; k++) EXPECT_TRUE(same_value(c[i][k], want[k])) << "c" << i << " component " << k;
    }
};

// Copies a register into a constant. Since XssRun exposes nothing but constants, this is how the
// tests make temporaries and A0-relative reads visible.
Slot mov_c(unsigned dst, VshParameterType kind, unsigned index, const char* swz = "xyzw", bool rel = false)
{
    return Slot().mac(MAC_MOV).src(VSH_OPERAND_A, kind, index, swz, false, rel).to_const(dst);
}

TEST(VshExecute, BothUnitsReadBeforeEitherWrites)
{
    XssRun r;
    r.run({
        // R0 = c1; then MAC R0 = c2 while the ILU takes 1/R0.x of the old R0.
        Slot().mac(MAC_MOV).src(VSH_OPERAND_A, PARAM_C, 1).to_temp(0, 0xF),
        Slot()
            .mac(MAC_MOV)
            .src(VSH_OPERAND_A, PARAM_C, 2)
            .ilu(ILU_RCP)
            .src(VSH_OPERAND_C, PARAM_R, 0)
            .to_temp(0, 0xF, 0xF),
        // The MAC's ARL and the ILU's relative read: the read sees the old A0.
        Slot().mac(MAC_MOV).src(VSH_OPERAND_A, PARAM_C, 0).to_temp(2, 0xF),  // R2 = (0, 1, 2, 3)
        Slot().mac(MAC_ARL).src(VSH_OPERAND_A, PARAM_R, 2, "wwww"),          // A0 = floor(3.001) = 3
        Slot()
            .mac(MAC_ARL)
            .src(VSH_OPERAND_A, PARAM_R, 2, "zzzz")  // A0 = 2, but the ILU reads c[A0+5] with A0 = 3
            .ilu(ILU_MOV)
            .src(VSH_OPERAND_C, PARAM_C, 5, "xyzw", false, true)
            .to_const(100, 0xF, OMUX_ILU),
        mov_c(101, PARAM_C, 5, "xyzw", true),  // the next slot sees A0 = 2: c7
        mov_c(102, PARAM_R, 0),
        Slot().mac(MAC_MOV).src(VSH_OPERAND_A, PARAM_R, 1).to_const(103).final(),
    });
    // 5 + 3 = 8, so c8 was read. Had the MAC's ARL taken effect first, A0 would be 2 and this
    // would hold c7, 70 to 73.
    r.expect(100, 80, 81, 82, 83);
    r.expect(101, 70, 71, 72, 73);
    // R0 holds the MAC's c2 although the ILU's mask covers R0 too, because the paired ILU result
    // went to R1.
    r.expect(102, 20, 21, 22, 23);
    // If the MAC had written R0 before the ILU read it, this would be 1 / 20 = 0.05.
    r.expect(103, 0.1f, 0.1f, 0.1f, 0.1f);  // 1 / c1.x = 1 / 10
}

// Each hardware opcode of each unit runs its own operation on the operands it
// takes: the MAC's from A, B and C (ADD: A and C), the ILU's from C, with the
// x selector everywhere for the one-component operations.
TEST(VshExecute, EveryOpcodeRunsItsOperationOnItsOperands)
{
    // The expected values come from the same operation functions the emulator offers, so this test
    // proves the routing of opcodes and operands; the arithmetic itself is pinned down by the
    // SpecialValues table.
    typedef void (*Op)(float*, const float*);
    // operands lists the letters in the order they are packed for op.
    const struct {
        VshMAC mac;
        Op op;
        const char* operands;
    } macs[] = {
        {MAC_MOV, nv2a_vsh_cpu_mov, "A"},   {MAC_MUL, nv2a_vsh_cpu_mul, "AB"}, {MAC_ADD, nv2a_vsh_cpu_add, "AC"},
        {MAC_MAD, nv2a_vsh_cpu_mad, "ABC"}, {MAC_DP3, nv2a_vsh_cpu_dp3, "AB"}, {MAC_DPH, nv2a_vsh_cpu_dph, "AB"},
        {MAC_DP4, nv2a_vsh_cpu_dp4, "AB"},  {MAC_DST, nv2a_vsh_cpu_dst, "AB"}, {MAC_MIN, nv2a_vsh_cpu_min, "AB"},
        {MAC_MAX, nv2a_vsh_cpu_max, "AB"},  {MAC_SLT, nv2a_vsh_cpu_slt, "AB"}, {MAC_SGE, nv2a_vsh_cpu_sge, "AB"},
    };
    const struct {
        VshILU ilu;
        Op op;
        bool scalar;
    } ilus[] = {
        {ILU_MOV, nv2a_vsh_cpu_mov, false}, {ILU_RCP, nv2a_vsh_cpu_rcp, true}, {ILU_RCC, nv2a_vsh_cpu_rcc, true},
        {ILU_RSQ, nv2a_vsh_cpu_rsq, true},  {ILU_EXP, nv2a_vsh_cpu_exp, true}, {ILU_LOG, nv2a_vsh_cpu_log, true},
        {ILU_LIT, nv2a_vsh_cpu_lit, false},
    };
    // A = v0, B = R3 = c2, C = c50.yzwx (a slot has one constant index).
    const float v0[4] = {10, 11, 12, 13}, c50[4] = {0.5f, 3, -3, 1.5f}, c50_yzwx[4] = {3, -3, 1.5f, 0.5f};
    // B has to come through a temporary, since the slot's constant index is taken by C and its
    // input index by A. This first slot loads R3 for all the MAC slots after it.
    std::vector<Slot> slots = {Slot().mac(MAC_MOV).src(VSH_OPERAND_A, PARAM_C, 2).to_temp(3, 0xF)};
    // The 12 MAC and 7 ILU results go to c100 through c118, clear of the sources c2 and c50. The
    // checking loops below count through the same tables in the same order.
    int at = 100;
    for (auto& m : macs)
        slots.push_back(Slot()
                            .mac(m.mac)
                            .src(VSH_OPERAND_A, PARAM_V, 0)
                            .src(VSH_OPERAND_B, PARAM_R, 3)
                            .src(VSH_OPERAND_C, PARAM_C, 50, "yzwx")
                            .to_const(at++));
    for (auto& i : ilus)
        slots.push_back(Slot().ilu(i.ilu).src(VSH_OPERAND_C, PARAM_C, 50, "yzwx").to_const(at++, 0xF, OMUX_ILU));
    slots.back().final();
    XssRun r;
    // Has to happen before run(), because the program reads c50 from this array.
    memcpy(r.c[50], c50, sizeof c50);
    float operand[3][4];
    memcpy(operand[0], v0, 16);
    memcpy(operand[1], r.c[2], 16);
    memcpy(operand[2], c50_yzwx, 16);
    r.run(slots, v0);

    at = 100;
    for (auto& m : macs) {
        float in[12] = {}, want[4];
        // For ADD, "AC" puts A at in[0] and C at in[4], giving (13, 8, 13.5, 13.5). Adding B by
        // mistake would give 30 in x.
        for (int k = 0; m.operands[k]; k++) memcpy(in + 4 * k, operand[m.operands[k] - 'A'], 16);
        m.op(want, in);
        // Names the opcode in a failure message, which would otherwise show just the constant's
        // number.
        SCOPED_TRACE(mac_opcode[m.mac]);
        r.expect(at++, want[0], want[1], want[2], want[3]);
    }
    for (auto& i : ilus) {
        float in[12] = {}, want[4];
        // A scalar operation sees the x selector's value in all four places. After the yzwx
        // swizzle that is c50.y = 3, so RCP must give 1/3 rather than 1/0.5.
        for (int k = 0; k < 4; k++) in[k] = c50_yzwx[i.scalar ? 0 : k];
        i.op(want, in);
        SCOPED_TRACE(ilu_opcode[i.ilu]);
        r.expect(at++, want[0], want[1], want[2], want[3]);
    }
}

TEST(VshExecute, WrittenConstantsAreMarkedAndTheFinalSlotEnds)
{
    XssRun r;
    const float v0[4] = {1.5f, -2, 3, 4};
    r.run({
        Slot().mac(MAC_ADD).src(VSH_OPERAND_A, PARAM_V, 0).src(VSH_OPERAND_C, PARAM_C, 3).to_const(4, NV2AWM_XW),
        Slot()
            .mac(MAC_MUL)
            .src(VSH_OPERAND_A, PARAM_V, 0, "wzyx", true)
            .src(VSH_OPERAND_B, PARAM_C, 1)
            .to_const(191)
            .final(),
        mov_c(5, PARAM_C, 6),  // after the final slot: never runs
    }, v0);
    // x is 1.5 + 30 and w is 4 + 33, while y and z keep the values c4 started with.
    r.expect(4, 31.5f, 41, 42, 37);  // only x and w written
    // The negation applies after the swizzle: -(4, 3, -2, 1.5) times c1 = (10, 11, 12, 13).
    r.expect(191, -40, -33, 24, -19.5f);
    // Marks are kept per constant, not per component, so the partial write to c4 marks it like a
    // full one.
    for (int i = 0; i < 192; i++) EXPECT_EQ(r.dirty[i], i == 4 || i == 191) << "c" << i;
    r.expect(5, 50, 51, 52, 53);
}

TEST(VshExecute, AProgramWithoutFinalStopsAtItsEnd)
{
    // Fills all 136 slots; ASan sees any step past the end.
    std::vector<Slot> slots(136, mov_c(9, PARAM_C, 8));
    // The last slot writes a constant of its own, so the check on c10 proves that slot 136 really
    // ran and the program did not stop one short.
    slots[135] = mov_c(10, PARAM_C, 11);
    XssRun r;
    r.run(slots);
    r.expect(9, 80, 81, 82, 83);
    r.expect(10, 110, 111, 112, 113);
}

// Registers the constant-writing mode does not have, and indices outside the
// constants, read as zero and take no writes.
TEST(VshExecute, AccessesOutsideTheRegisterFiles)
{
    XssRun r;
    const float v0[4] = {1, 2, 3, 4};
    // Address values no constant index can match: the program loads each into A0 with ARL and then
    // reads through it. c12 is a source here and is not written.
    r.c[12][0] = 1e9f;
    r.c[12][1] = NAN;
    r.run(
        {
            mov_c(0, PARAM_R, 11),  // R11 is not in this mode
            mov_c(1, PARAM_R, 12),  // R12 reads the position, an output register
            mov_c(2, PARAM_V, 1),   // only v0 exists
            Slot().mac(MAC_ARL).src(VSH_OPERAND_A, PARAM_C, 19, "xxxx"),  // A0 = 190
            mov_c(3, PARAM_C, 1, "xyzw", true),                           // c[191]
            mov_c(6, PARAM_C, 2, "xyzw", true),                           // c[192]: past the end
            mov_c(7, PARAM_C, 255, "xyzw", false),                        // absolute, past the end
            Slot().mac(MAC_ARL).src(VSH_OPERAND_A, PARAM_V, 0, "xxxx", true),  // A0 = -1
            mov_c(8, PARAM_C, 0, "xyzw", true),                                // c[-1]
            Slot().mac(MAC_ARL).src(VSH_OPERAND_A, PARAM_C, 12, "xxxx"),       // A0 = 1e9
            mov_c(13, PARAM_C, 0, "xyzw", true),
            Slot().mac(MAC_ARL).src(VSH_OPERAND_A, PARAM_C, 12, "yyyy"),       // A0 = NaN
            mov_c(14, PARAM_C, 0, "xyzw", true),
            Slot().mac(MAC_MOV).src(VSH_OPERAND_A, PARAM_V, 0).to_temp(11, 0xF),  // dropped
            Slot().mac(MAC_MOV).src(VSH_OPERAND_A, PARAM_V, 0).to_const(200),     // dropped
            Slot().mac(MAC_MOV).src(VSH_OPERAND_A, PARAM_V, 0).to_out(0),  // oPos: no output registers here
            mov_c(9, PARAM_R, 12),                           // still zero
            Slot().mac(MAC_MOV).src(VSH_OPERAND_A, PARAM_R, 11).to_const(10),  // still zero
            Slot().mac(MAC_MOV).src(VSH_OPERAND_A, PARAM_V, 0).f(FLD_A_MUX, PARAM_UNKNOWN).to_const(11).final(),
        },
        v0);
    // These constants started out non-zero in at least three components, so zeros prove that the
    // write took place and that the value read was zero.
    for (int i : {0, 1, 2, 6, 7, 8, 9, 10, 11, 13, 14}) r.expect(i, 0.0f, 0.0f, 0.0f, 0.0f);
    // The counterpart to the zeros: 190 + 1 = 191 is the last valid constant and must still be
    // read normally.
    r.expect(3, 1910, 1911, 1912, 1913);
    // A zero read from outside the files still marks its destination. c4, c5 and c12 are never
    // written, and the dropped write to c200 must leave no mark.
    for (int i = 0; i < 192; i++)
        EXPECT_EQ(r.dirty[i], i <= 3 || (i >= 6 && i <= 11) || i == 13 || i == 14) << "c" << i;
}

TEST(VshExecute, FullStateWritesOutputsAndReadsThePositionAsR12)
{
    // st works on full, so full has to outlive the execute call; the test sets inputs and reads
    // results directly in it.
    Nv2aVshCPUFullExecutionState full;
    Nv2aVshExecutionState st;
    nv2a_vsh_emu_initialize_full_execution_state(&st, &full);
    // Registers are stored flat, four floats each, so v15 starts at element 60 and becomes (1, 2,
    // 3, 4).
    for (int k = 0; k < 4; k++) full.input_regs[4 * 15 + k] = (float)(k + 1);
    std::vector<uint32_t> w = words({
        Slot().mac(MAC_MOV).src(VSH_OPERAND_A, PARAM_V, 15).to_out(0),
        Slot().mac(MAC_MOV).src(VSH_OPERAND_A, PARAM_R, 12, "wzyx").to_temp(11, 0xF).final(),
    });
    Nv2aVshProgram p;
    ASSERT_EQ(nv2a_vsh_parse_program(&p, w.data(), 2), NV2AVPR_SUCCESS);
    // The plain execute call takes no dirty array, as this test has no constant writes to track.
    nv2a_vsh_emu_execute(&st, &p);
    nv2a_vsh_program_destroy(&p);
    // v15 went to oPos in the first slot and came back through R12 reversed by wzyx, so R11 is (4,
    // 3, 2, 1). R11 exists in this state, unlike in the constant-writing one.
    EXPECT_EQ(full.temp_regs[4 * 11 + 0], 4.0f);
    EXPECT_EQ(full.temp_regs[4 * 11 + 3], 1.0f);
}

}  // namespace
