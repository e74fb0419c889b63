// Single instructions: each case is encoded from its fields, run from a clean
// core, and checked both for the row it decodes to and for its effect.
#include <functional>
#include <string>

#include "dsp_fixture.h"

using namespace dspasm;

namespace {

// Every program starts here. A nonzero origin separates relative from absolute targets, as bra
// 0x100 ends at 0x140 while jmp 0x123 ends at 0x123, and it leaves room below for backward
// branches and for data in program memory.
constexpr uint32_t kOrg = 0x40;

// One row of a test table. The setup runs after the program is loaded, so it can add code or data;
// the check sees the core after the given number of steps.
struct Case {
    const char* what;
    // Instructions are placed one after another from kOrg. An absolute operand may be written as a
    // separate raw word behind its opcode.
    std::vector<Insn> prog;
    std::function<void(DspTest&)> setup;
    int steps;
    std::function<void(DspTest&)> check;
};

using Fn = std::function<void(DspTest&)>;
// Stands for a case that needs nothing beyond the reset state. It has to be a real callable,
// because run_cases calls the setup unconditionally and an empty std::function would throw.
const Fn none = [](DspTest&) {};

// Wraps a bare word, such as an extension word. The null row name tells run_cases to skip the
// decode check, since such a word is data and not an opcode.
Insn raw(uint32_t w) { return {{w}, nullptr}; }

// Masks built from the bit positions, so that a case can preset several flags at once or compare
// the whole status register and thereby catch a flag that changed unexpectedly.
constexpr uint32_t kC = 1u << DSP_SR_C, kV = 1u << DSP_SR_V, kZ = 1u << DSP_SR_Z,
                   kN = 1u << DSP_SR_N, kU = 1u << DSP_SR_U, kE = 1u << DSP_SR_E,
                   kL = 1u << DSP_SR_L;

// Places one stack entry by hand.
void push_entry(DspTest& t, uint32_t ssh, uint32_t ssl)
{
    // The pointer is raised before the write, so the first entry lands in slot 1 and slot 0 stays
    // unused. The pointer must be below 15 on entry, or the slot would fall outside the 16-entry
    // rows.
    uint32_t p = (t.reg(DSP_REG_SP) & 0xF) + 1;
    t.reg(DSP_REG_SP) = p;
    t.dsp->stack[0][p] = ssh;
    t.dsp->stack[1][p] = ssl;
    // SSH and SSL mirror the entry under the pointer, so they are set along with the array;
    // otherwise registers and stack would disagree before the instruction runs.
    t.reg(DSP_REG_SSH) = ssh;
    t.reg(DSP_REG_SSL) = ssl;
}

// Runs each case from a fresh reset: it compares the decoded names with the names the builders
// expect, loads the program, applies the setup, steps and checks. The cases share one core, so the
// reset is what keeps them independent of their order.
void run_cases(DspTest& t, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        // Puts the case name on failures reported from the setup and check lambdas too, which
        // otherwise would show just a line inside a table.
        SCOPED_TRACE(c.what);
        t.reset_all();
        for (const Insn& i : c.prog) {
            if (!i.row) continue;
            const char* name = dsp56k_instruction_name(i.words[0]);
            // A fatal assertion returns from run_cases and ends the table. The mismatch below is
            // not fatal, so the instruction still runs and its effect is reported as well.
            ASSERT_NE(name, nullptr) << std::hex << i.words[0];
            EXPECT_STREQ(name, i.row) << std::hex << i.words[0];
        }
        // Loading comes before the setup so that a setup can place a second piece of code, as the
        // bsr and rts case does at kOrg + 0x10.
        t.load(kOrg, c.prog);
        t.dsp->pc = kOrg;
        c.setup(t);
        t.step(c.steps);
        c.check(t);
    }
}

}  // namespace

// Branches, jumps, calls, returns and loops. The bra, bcc, bsr and br/bs bit-test forms add a
// displacement to the address of the instruction itself, while the j forms take an absolute
// target. A call's stacked return address also shows how many words the instruction occupied.
TEST_F(DspTest, ProgramControlInstructions)
{
    std::vector<Case> cases = {
        {"bra xxx back by one", {bra_short(-1)}, none, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, kOrg - 1); }},
        {"bra xxx forward 255", {bra_short(255)}, none, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, kOrg + 255); }},
        {"bra xxxx", {bra(0x100)}, none, 1, [](DspTest& t) { EXPECT_EQ(t.dsp->pc, kOrg + 0x100); }},
        {"bra Rn", {bra_rn(3)}, [](DspTest& t) { t.reg(DSP_REG_R0 + 3) = 0x10; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, kOrg + 0x10); }},
        {"bcc xxxx taken", {bcc(EQ, 0x20)}, [](DspTest& t) { t.reg(DSP_REG_SR) = kZ; }, 1,
         [](DspTest& t) {
             // Z is set, so EQ holds and the target is 0x40 + 0x20 = 0x60. The displacement counts
             // from the opcode, not from the word after it.
             EXPECT_EQ(t.dsp->pc, kOrg + 0x20);
             EXPECT_EQ(t.dsp->instr_cycle, 2);
         }},
        {"bcc xxxx not taken counts two words", {bcc(NE, 0x20)},
         [](DspTest& t) { t.reg(DSP_REG_SR) = kZ; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, kOrg + 2); }},
        {"bcc xxx", {bcc_short(CS, -0x10)}, [](DspTest& t) { t.reg(DSP_REG_SR) = kC; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, kOrg - 0x10); }},
        {"bcc Rn", {bcc_rn(NE, 0)}, [](DspTest& t) { t.reg(DSP_REG_R0) = 5; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, kOrg + 5); }},
        {"jcc ea with a false condition still updates Rn", {jcc_ea(EQ, ea::post_inc(0))},
         [](DspTest& t) { t.reg(DSP_REG_R0) = 0x100; }, 1,
         [](DspTest& t) {
             // Z is clear after reset, so the jump is not taken and the pc moves by one word. The
             // address is still computed, which takes R0 from 0x100 to 0x101 regardless of the
             // condition.
             EXPECT_EQ(t.dsp->pc, kOrg + 1);
             EXPECT_EQ(t.reg(DSP_REG_R0), 0x101u);
             EXPECT_EQ(t.dsp->instr_cycle, 4);
         }},
        {"jcc ea taken", {jcc_ea(NE, ea::ind(0))}, [](DspTest& t) { t.reg(DSP_REG_R0) = 0x80; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, 0x80u); }},
        {"jmp xxx", {jmp(0x123)}, none, 1,
         [](DspTest& t) {
             // The target is used as it stands; adding kOrg would give 0x163.
             EXPECT_EQ(t.dsp->pc, 0x123u);
             EXPECT_EQ(t.dsp->instr_cycle, 4);
         }},
        {"jmp ea absolute", {jmp_ea(ea::kAbs), raw(0x234)}, none, 1,
         [](DspTest& t) {
             // The absolute mode reads its target from the word behind the opcode, at 0x41, which
             // costs two cycles more than the short form above.
             EXPECT_EQ(t.dsp->pc, 0x234u);
             EXPECT_EQ(t.dsp->instr_cycle, 6);
         }},
        {"bsr xxxx pushes pc + 2", {bsr(0x10)}, [](DspTest& t) { t.reg(DSP_REG_SR) = 0x0305; }, 1,
         [](DspTest& t) {
             EXPECT_EQ(t.dsp->pc, kOrg + 0x10);
             EXPECT_EQ(t.reg(DSP_REG_SP), 1u);
             // The call takes two words, so the return address is 0x42. The low half of the entry
             // receives the status register as it was before the call.
             EXPECT_EQ(t.reg(DSP_REG_SSH), kOrg + 2);
             EXPECT_EQ(t.reg(DSP_REG_SSL), 0x0305u);
             EXPECT_EQ(t.dsp->instr_cycle, 6);
         }},
        {"bsr Rn pushes pc + 1", {bsr_rn(2)}, [](DspTest& t) { t.reg(DSP_REG_R0 + 2) = 0x20; }, 1,
         [](DspTest& t) {
             EXPECT_EQ(t.dsp->pc, kOrg + 0x20);
             // The register form is one word long, so the return address is 0x41, although the
             // target is relative here too: 0x40 + 0x20.
             EXPECT_EQ(t.reg(DSP_REG_SSH), kOrg + 1);
             EXPECT_EQ(t.dsp->instr_cycle, 4);
         }},
        {"bsr xxx", {bsr_short(-0x40)}, none, 1,
         [](DspTest& t) {
             // The backward displacement is sign-extended: 0x40 - 0x40 = 0. The return address
             // still points behind the call.
             EXPECT_EQ(t.dsp->pc, 0u);
             EXPECT_EQ(t.reg(DSP_REG_SSH), kOrg + 1);
         }},
        {"bscc xxxx false", {bscc(EQ, 0x10)}, none, 1,
         [](DspTest& t) {
             // EQ fails with Z clear, so both words are skipped. The stack pointer still at 0
             // proves that nothing was pushed, and the cost equals that of a call that is taken.
             EXPECT_EQ(t.dsp->pc, kOrg + 2);
             EXPECT_EQ(t.reg(DSP_REG_SP), 0u);
             EXPECT_EQ(t.dsp->instr_cycle, 6);
         }},
        {"bscc Rn true", {bscc_rn(CC, 1)}, [](DspTest& t) { t.reg(DSP_REG_R0 + 1) = 3; }, 1,
         [](DspTest& t) {
             // The carry is clear after reset, so CC holds: 0x40 + 3 is the target and 0x41 the
             // return address.
             EXPECT_EQ(t.dsp->pc, kOrg + 3);
             EXPECT_EQ(t.reg(DSP_REG_SSH), kOrg + 1);
         }},
        {"jsr xxx", {jsr(0x200)}, none, 1,
         [](DspTest& t) {
             EXPECT_EQ(t.dsp->pc, 0x200u);
             EXPECT_EQ(t.reg(DSP_REG_SSH), kOrg + 1);
         }},
        {"jsr ea", {jsr_ea(ea::ind(1))}, [](DspTest& t) { t.reg(DSP_REG_R0 + 1) = 0x300; }, 1,
         [](DspTest& t) {
             EXPECT_EQ(t.dsp->pc, 0x300u);
             EXPECT_EQ(t.reg(DSP_REG_SSH), kOrg + 1);
         }},
        {"jscc xxx true", {jscc(CC, 0x200)}, none, 1,
         [](DspTest& t) {
             EXPECT_EQ(t.dsp->pc, 0x200u);
             EXPECT_EQ(t.reg(DSP_REG_SSH), kOrg + 1);
         }},
        {"jscc ea absolute returns past the extension word", {jscc_ea(CC, ea::kAbs), raw(0x200)}, none, 1,
         [](DspTest& t) {
             // The return address must lie beyond the extension word. With 0x41 a later rts would
             // execute the target address 0x200 as an instruction.
             EXPECT_EQ(t.dsp->pc, 0x200u);
             EXPECT_EQ(t.reg(DSP_REG_SSH), kOrg + 2);
         }},
        {"jclr with the bit set falls through to pc + 2", {jclr_aa(3, X, 5, 0x300)},
         [](DspTest& t) { t.set_x(5, 0x8); }, 1,
         [](DspTest& t) {
             // X:5 holds 0x8, so bit 3 is set and the clear test fails. Execution continues behind
             // the target word, at 0x42.
             EXPECT_EQ(t.dsp->pc, kOrg + 2);
             EXPECT_EQ(t.dsp->instr_cycle, 6);
         }},
        {"jclr with the bit clear jumps", {jclr_aa(3, X, 5, 0x300)}, none, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, 0x300u); }},
        {"jclr ea absolute takes address and target from one word", {jclr_ea(2, X, ea::kAbs, 7)},
         [](DspTest& t) { t.set_x(7, 4); }, 1,
         [](DspTest& t) {
             // The word 7 names the tested location, and X:7 = 4 has bit 2 set, so there is no
             // jump. Falling through advances three words to 0x43, although the builder emits a
             // single operand word. The next case clears the bit and lands on 7, the same word
             // used as target.
             EXPECT_EQ(t.dsp->pc, kOrg + 3);
             EXPECT_EQ(t.dsp->instr_cycle, 8);
         }},
        {"jclr ea absolute jumps to that word", {jclr_ea(2, X, ea::kAbs, 7)}, none, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, 7u); }},
        {"jclr pp", {jclr_pp(1, X, 2, 0x300)}, [](DspTest& t) { t.dsp->periph[0x42] = 2; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, kOrg + 2); }},
        {"jclr qq", {jclr_qq(1, X, 2, 0x300)}, none, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, 0x300u); }},
        {"jset reg reads A through the limiter", {jset_reg(0, A, 0x300)},
         [](DspTest& t) { t.set_acc(0, acc56(0, 1, 0)); }, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, 0x300u); }},
        {"jset ea", {jset_ea(4, Y, ea::post_inc(2), 0x300)},
         [](DspTest& t) {
             // R2 points at Y:0x10, and the value stored there is also 0x10, which has just bit 4
             // set, the bit under test.
             t.reg(DSP_REG_R0 + 2) = 0x10;
             t.set_y(0x10, 0x10);
         },
         1,
         [](DspTest& t) {
             // The jump is taken and the post-increment happens as well, so R2 ends at 0x11.
             EXPECT_EQ(t.dsp->pc, 0x300u);
             EXPECT_EQ(t.reg(DSP_REG_R0 + 2), 0x11u);
         }},
        {"jsclr reg pushes pc + 2", {jsclr_reg(0, X0, 0x300)}, none, 1,
         [](DspTest& t) {
             // X0 is zero after reset, so bit 0 is clear and the call is made. The target occupies
             // a second word, hence the return address 0x42.
             EXPECT_EQ(t.dsp->pc, 0x300u);
             EXPECT_EQ(t.reg(DSP_REG_SSH), kOrg + 2);
         }},
        {"jsset qq", {jsset_qq(0, X, 5, 0x300)}, [](DspTest& t) { t.dsp->periph[5] = 1; }, 1,
         [](DspTest& t) {
             // The qq form counts from the bottom of the peripheral window: offset 5 is periph[5].
             // The pp form starts 0x40 higher, which is why the pp cases use indices such as 0x42.
             EXPECT_EQ(t.dsp->pc, 0x300u);
             EXPECT_EQ(t.reg(DSP_REG_SSH), kOrg + 2);
         }},
        {"brclr pp", {brclr_pp(4, X, 2, 0x20)}, none, 1,
         [](DspTest& t) {
             // Unlike jclr, whose 0x300 is absolute, this form adds its operand to the
             // instruction's address: 0x40 + 0x20 = 0x60.
             EXPECT_EQ(t.dsp->pc, kOrg + 0x20);
             EXPECT_EQ(t.dsp->instr_cycle, 6);
         }},
        {"brclr qq with the bit set", {brclr_qq(4, X, 2, 0x20)},
         [](DspTest& t) { t.dsp->periph[2] = 0x10; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, kOrg + 2); }},
        {"brset reg", {brset_reg(1, X1, -0x10)}, [](DspTest& t) { t.reg(DSP_REG_X1) = 2; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, kOrg - 0x10); }},
        {"bsclr qq", {bsclr_qq(0, X, 5, 0x10)}, none, 1,
         [](DspTest& t) {
             // The target is relative while the stacked address is that of the word behind the
             // two-word call, so the two differ: 0x50 and 0x42.
             EXPECT_EQ(t.dsp->pc, kOrg + 0x10);
             EXPECT_EQ(t.reg(DSP_REG_SSH), kOrg + 2);
         }},
        {"bsset qq with the bit clear", {bsset_qq(0, X, 5, 0x10)}, none, 1,
         [](DspTest& t) {
             // The register reads 0, so the set test fails: the pc moves past both words and no
             // entry is pushed.
             EXPECT_EQ(t.dsp->pc, kOrg + 2);
             EXPECT_EQ(t.reg(DSP_REG_SP), 0u);
         }},
        {"bsr then rts", {bsr_short(0x10)},
         [](DspTest& t) { t.load(kOrg + 0x10, {rts()}); }, 2,
         [](DspTest& t) {
             // The call at 0x40 stacks 0x41 and goes to 0x50, where the setup placed the rts. The
             // second step pops that entry, which returns the pointer to 0.
             EXPECT_EQ(t.dsp->pc, kOrg + 1);
             EXPECT_EQ(t.reg(DSP_REG_SP), 0u);
         }},
        {"rti restores SR without the write mask", {rti()},
         [](DspTest& t) { push_entry(t, 0x77, 0x7FFF); }, 1,
         [](DspTest& t) {
             EXPECT_EQ(t.dsp->pc, 0x77u);
             // The whole stacked word comes back. A movec into SR would drop bits 0x5080 and leave
             // 0x2F7F, so this value tells the two write paths apart.
             EXPECT_EQ(t.sr(), 0x7FFFu);
             EXPECT_EQ(t.reg(DSP_REG_SP), 0u);
             EXPECT_EQ(t.dsp->instr_cycle, 4);
         }},
        {"ill raises Illegal and advances", {ill()}, none, 1,
         [](DspTest& t) {
             // The interrupt is recorded in the core's state, while the pc just moves to the next
             // word within this step.
             EXPECT_EQ(t.dsp->pc, kOrg + 1);
             EXPECT_EQ(t.dsp->interrupt_state, 1);
             EXPECT_EQ(t.dsp->interrupt_instr_fetch, 4);
         }},
        {"reset costs 4 and changes nothing", {reset()}, none, 1,
         [](DspTest& t) {
             EXPECT_EQ(t.dsp->pc, kOrg + 1);
             EXPECT_EQ(t.dsp->instr_cycle, 4);
         }},
        {"stop and wait do not halt", {stop(), wait()}, none, 2,
         [](DspTest& t) { EXPECT_EQ(t.dsp->pc, kOrg + 2); }},
        {"do #xxx sets up the loop", {do_imm(3, kOrg + 3)},
         [](DspTest& t) {
             // LA and LC get distinct old values so that the check can see them saved, and the
             // carry marks the old status register.
             t.reg(DSP_REG_LA) = 0x11;
             t.reg(DSP_REG_LC) = 0x22;
             t.reg(DSP_REG_SR) = kC;
         },
         1,
         [](DspTest& t) {
             // The loop uses two stack entries. The first keeps the old LA and LC, 0x11 and 0x22;
             // the second keeps the address of the first loop word, 0x42, and SR. SR is pushed
             // before the loop flag 0x8000 is set, so SSL holds the carry alone.
             EXPECT_EQ(t.dsp->pc, kOrg + 2);
             EXPECT_EQ(t.reg(DSP_REG_LA), kOrg + 3);
             EXPECT_EQ(t.reg(DSP_REG_LC), 3u);
             EXPECT_EQ(t.sr(), kC | 0x8000u);
             EXPECT_EQ(t.reg(DSP_REG_SP), 2u);
             EXPECT_EQ(t.dsp->stack[0][1], 0x11u);
             EXPECT_EQ(t.dsp->stack[1][1], 0x22u);
             EXPECT_EQ(t.reg(DSP_REG_SSH), kOrg + 2);
             EXPECT_EQ(t.reg(DSP_REG_SSL), kC);
             EXPECT_EQ(t.dsp->instr_cycle, 6);
         }},
        {"do S with a limited A pushes SR with L", {do_reg(A, kOrg + 3)},
         [](DspTest& t) { t.set_acc(0, acc56(1, 0, 0)); }, 1,
         [](DspTest& t) {
             // A is 1:000000:000000, beyond the 24-bit range, so it reads as 0x7FFFFF and LC keeps
             // the low 16 bits, 0xFFFF. The read sets L before SR is pushed, which is why the
             // stacked copy contains it.
             EXPECT_EQ(t.reg(DSP_REG_LC), 0xFFFFu);
             EXPECT_EQ(t.reg(DSP_REG_SSL), kL);
         }},
        {"dor #xxx is relative", {dor_imm(2, 5)}, none, 1,
         [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_LA), kOrg + 5); }},
        {"rep #xxx", {rep_imm(0x123)}, [](DspTest& t) { t.reg(DSP_REG_LC) = 9; }, 1,
         [](DspTest& t) {
             // The count goes straight into LC, and the old value 9 moves to LCSAVE so that it can
             // be restored after the repeat. loop_rep marks the repeat as active.
             EXPECT_EQ(t.reg(DSP_REG_LC), 0x123u);
             EXPECT_EQ(t.reg(DSP_REG_LCSAVE), 9u);
             EXPECT_EQ(t.dsp->loop_rep, 1u);
             EXPECT_EQ(t.dsp->instr_cycle, 4);
         }},
    };
    run_cases(*this, cases);
}

// Accumulators are written acc56(extension, high, low) with 8, 24 and 24 bits; index 0 is A and
// index 1 is B. The logical operations, lsl, lsr and merge work on the high word alone, while the
// additions, arithmetic shifts and field operations span all 56 bits.
TEST_F(DspTest, ArithmeticAndBitInstructions)
{
    std::vector<Case> cases = {
        {"add #1,A enters at bit 24", {imm_short(IADD, 1, 0)},
         [](DspTest& t) { t.set_acc(0, acc56(0, 0x7FFFFF, 0x123456)); }, 1,
         [](DspTest& t) {
             // The immediate is aligned with the high word: 0x7FFFFF + 1 = 0x800000, and the low
             // word is untouched. The 56-bit sum does not overflow, so V is clear, but bit 47 now
             // differs from the extension bits, which sets E.
             EXPECT_EQ(t.acc(0), acc56(0, 0x800000, 0x123456));
             EXPECT_FALSE(t.flag(DSP_SR_V));
             EXPECT_TRUE(t.flag(DSP_SR_E));
         }},
        {"add #xxxx sign-extends", {imm_long(IADD, 0xFFFFFF, 1)}, none, 1,
         [](DspTest& t) {
             // 0xFFFFFF is extended to -1 in the high word and the extension, so 0 + (-1) gives a
             // negative value without a carry out of bit 55.
             EXPECT_EQ(t.acc(1), acc56(0xFF, 0xFFFFFF, 0));
             EXPECT_EQ(t.dsp->pc, kOrg + 2);
             EXPECT_TRUE(t.flag(DSP_SR_N));
             EXPECT_FALSE(t.flag(DSP_SR_C));
         }},
        {"sub #1 from zero borrows", {imm_short(ISUB, 1, 0)}, none, 1,
         [](DspTest& t) {
             // For a subtraction the carry flag means borrow, so 0 - 1 sets it. The signed result
             // -1 is representable, so V stays clear.
             EXPECT_EQ(t.acc(0), acc56(0xFF, 0xFFFFFF, 0));
             EXPECT_TRUE(t.flag(DSP_SR_C));
             EXPECT_FALSE(t.flag(DSP_SR_V));
         }},
        {"cmp #xx stores nothing", {imm_short(ICMP, 5, 0)},
         [](DspTest& t) { t.set_acc(0, acc56(0, 5, 0)); }, 1,
         [](DspTest& t) {
             // The difference 5 - 5 sets Z, but A must still hold 5 and not the difference.
             EXPECT_EQ(t.acc(0), acc56(0, 5, 0));
             EXPECT_TRUE(t.flag(DSP_SR_Z));
         }},
        {"and #$3F keeps A2 and A0", {imm_short(IAND, 0x3F, 0)},
         [](DspTest& t) {
             // The extension and the low word get recognisable values because the operation must
             // not reach them. N starts set so that its clearing is visible.
             t.set_acc(0, acc56(0x12, 0xFFFFFF, 0x345678));
             t.reg(DSP_REG_SR) = kC | kN;
         },
         1,
         [](DspTest& t) {
             // 0xFFFFFF & 0x3F = 0x3F. N is recomputed from bit 23 of the high word and cleared,
             // while the carry is left alone.
             EXPECT_EQ(t.acc(0), acc56(0x12, 0x3F, 0x345678));
             EXPECT_EQ(t.sr(), kC);
         }},
        {"or #xxxx sets N", {imm_long(IOR, 0x800000, 0)},
         [](DspTest& t) { t.set_acc(0, acc56(0, 0xF00, 0)); }, 1,
         [](DspTest& t) {
             // 0xF00 | 0x800000 sets the top bit of the high word. N follows that bit, not bit 55,
             // since the extension is still 0.
             EXPECT_EQ(t.acc(0), acc56(0, 0x800F00, 0));
             EXPECT_TRUE(t.flag(DSP_SR_N));
         }},
        {"eor #xx to zero sets Z", {imm_short(IEOR, 0x3F, 1)},
         [](DspTest& t) { t.set_acc(1, acc56(0, 0x3F, 0)); }, 1,
         [](DspTest& t) { EXPECT_TRUE(t.flag(DSP_SR_Z)); }},
        {"andi #$FE,ccr clears only C", {andi(0xFE, EE_CCR)},
         [](DspTest& t) { t.reg(DSP_REG_SR) = 0x030F; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.sr(), 0x030Eu); }},
        {"ori #$80,mr sets LF", {ori(0x80, EE_MR)}, none, 1,
         [](DspTest& t) { EXPECT_EQ(t.sr(), 0x8000u); }},
        {"andi omr", {andi(0x02, EE_OMR)}, [](DspTest& t) { t.reg(DSP_REG_OMR) = 0xC7; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_OMR), 0x02u); }},
        {"asl #4,A,B: last bit out in C, ones out set L, sign unchanged", {asl_imm(4, 0, 1)},
         [](DspTest& t) { t.set_acc(0, acc56(0xF8, 0, 0)); }, 1,
         [](DspTest& t) {
             // 0xF8 shifted left by 4 keeps 0x80 in the extension. The four bits pushed out are
             // ones, so the last of them sets C. Bit 55 is 1 before and after, so V stays clear
             // although L is set.
             EXPECT_EQ(t.acc(1), acc56(0x80, 0, 0));
             EXPECT_TRUE(t.flag(DSP_SR_C));
             EXPECT_TRUE(t.flag(DSP_SR_L));
             EXPECT_FALSE(t.flag(DSP_SR_V));
         }},
        {"asr #0,A,A clears C and V", {asr_imm(0, 0, 0)},
         [](DspTest& t) { t.reg(DSP_REG_SR) = kC | kV; }, 1,
         [](DspTest& t) {
             // Nothing is shifted out by a count of 0, so both flags are cleared, not left at
             // their old value.
             EXPECT_FALSE(t.flag(DSP_SR_C));
             EXPECT_FALSE(t.flag(DSP_SR_V));
         }},
        {"asr #4,B,A", {asr_imm(4, 1, 0)},
         [](DspTest& t) { t.set_acc(1, acc56(0x80, 0, 0x18)); }, 1,
         [](DspTest& t) {
             // The sign fills in from the left, turning 0x80 into 0xF8, and 0x18 becomes 1. The
             // last bit out is bit 3 of 0x18, a one, so C is set.
             EXPECT_EQ(t.acc(0), acc56(0xF8, 0, 0x000001));
             EXPECT_TRUE(t.flag(DSP_SR_C));
         }},
        {"asl by X0", {asl_reg(4, 0, 0)},
         [](DspTest& t) {
             // The count comes from X0, and the shift moves the high word's 1 to 4.
             t.reg(DSP_REG_X0) = 2;
             t.set_acc(0, acc56(0, 1, 0));
         },
         1, [](DspTest& t) { EXPECT_EQ(t.acc(0), acc56(0, 4, 0)); }},
        {"lsl #0 leaves every flag", {lsl_imm(0, 0)},
         [](DspTest& t) {
             t.reg(DSP_REG_SR) = 0x0F;
             t.set_acc(0, acc56(0, 0x123456, 0));
         },
         1,
         [](DspTest& t) {
             // An immediate count of 0 keeps even stale flags: Z and N remain set although
             // 0x123456 is neither zero nor negative.
             EXPECT_EQ(t.sr(), 0x0Fu);
             EXPECT_EQ(t.acc(0), acc56(0, 0x123456, 0));
         }},
        {"lsl by a zero register clears C and V, sets N from A1", {lsl_reg(4, 0)},
         [](DspTest& t) {
             // The register form with a count of 0 differs from the immediate form above: it does
             // evaluate the flags, so C and V go away and N follows bit 23.
             t.reg(DSP_REG_SR) = kC | kV;
             t.set_acc(0, acc56(0, 0x800000, 0));
         },
         1, [](DspTest& t) { EXPECT_EQ(t.sr(), kN); }},
        {"lsl #4", {lsl_imm(4, 0)}, [](DspTest& t) { t.set_acc(0, acc56(0x11, 0x123456, 0x22)); }, 1,
         [](DspTest& t) {
             // Just the high word moves: 0x123456 becomes 0x234560, with no bits passed into the
             // extension or taken from the low word. The last bit out is bit 20, which is 1.
             EXPECT_EQ(t.acc(0), acc56(0x11, 0x234560, 0x22));
             EXPECT_TRUE(t.flag(DSP_SR_C));
         }},
        {"lsr #4", {lsr_imm(4, 0)}, [](DspTest& t) { t.set_acc(0, acc56(0, 0x123456, 0)); }, 1,
         [](DspTest& t) {
             // The last bit out is bit 3 of 0x123456. Its low digit 6 is binary 0110, so that bit
             // is 0 and C is clear.
             EXPECT_EQ(t.acc(0), acc56(0, 0x012345, 0));
             EXPECT_FALSE(t.flag(DSP_SR_C));
         }},
        {"lsr by 24", {lsr_reg(4, 0)},
         [](DspTest& t) {
             t.reg(DSP_REG_X0) = 24;
             t.set_acc(0, acc56(0, 0x800000, 0));
         },
         1,
         [](DspTest& t) {
             // A count equal to the word width empties the high word, yet the last bit out is
             // still the old bit 23, so C and Z are both set.
             EXPECT_EQ(t.acc(0), 0u);
             EXPECT_TRUE(t.flag(DSP_SR_C));
             EXPECT_TRUE(t.flag(DSP_SR_Z));
         }},
        {"bset #23,A works on the limited value", {bset_reg(23, A)},
         [](DspTest& t) { t.set_acc(0, acc56(1, 0, 0)); }, 1,
         [](DspTest& t) {
             // A value of 1:000000:000000 is first limited to 0x7FFFFF, which sets L. Bit 23 of
             // that is 0, so C is clear; setting it gives 0xFFFFFF, and the write back to A
             // extends the sign and clears the low word.
             EXPECT_EQ(t.acc(0), acc56(0xFF, 0xFFFFFF, 0));
             EXPECT_TRUE(t.flag(DSP_SR_L));
             EXPECT_FALSE(t.flag(DSP_SR_C));
             EXPECT_EQ(t.dsp->instr_cycle, 4);
         }},
        {"bclr #0,X:aa", {bclr_aa(0, X, 3)}, [](DspTest& t) { t.set_x(3, 0xFFFFFF); }, 1,
         [](DspTest& t) {
             // C receives the bit as it was before the change, here 1, and then the bit is cleared
             // in memory.
             EXPECT_EQ(t.x(3), 0xFFFFFEu);
             EXPECT_TRUE(t.flag(DSP_SR_C));
         }},
        {"bchg #1,Y:(R0)", {bchg_ea(1, Y, ea::ind(0))}, [](DspTest& t) { t.reg(DSP_REG_R0) = 0x10; }, 1,
         [](DspTest& t) {
             // The location starts at 0: C takes the old bit 1, a zero, and inverting it stores 2.
             EXPECT_EQ(t.y(0x10), 2u);
             EXPECT_FALSE(t.flag(DSP_SR_C));
         }},
        {"btst qq only reads", {btst_qq(2, X, 3)}, [](DspTest& t) { t.dsp->periph[3] = 4; }, 1,
         [](DspTest& t) {
             // Bit 2 of 4 is set. The empty write log shows that the test does not write the value
             // back, which would be visible to a peripheral.
             EXPECT_TRUE(t.flag(DSP_SR_C));
             EXPECT_TRUE(t.periph.writes.empty());
         }},
        {"bchg qq writes through the peripheral callback", {bchg_qq(0, X, 3)},
         [](DspTest& t) { t.dsp->periph[3] = 4; }, 1,
         [](DspTest& t) {
             // The size is asserted first because the next lines index the log. Offset 3 becomes
             // address 0xFFFF80 + 3, and 4 with bit 0 inverted is 5.
             ASSERT_EQ(t.periph.writes.size(), 1u);
             EXPECT_EQ(t.periph.writes[0].first, 0xFFFF83u);
             EXPECT_EQ(t.periph.writes[0].second, 5u);
         }},
        {"bclr pp", {bclr_pp(7, X, 1)}, [](DspTest& t) { t.dsp->periph[0x41] = 0xFF; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.dsp->periph[0x41], 0x7Fu); }},
        {"bset qq on Y reaches no peripheral", {bset_qq(0, Y, 3)}, none, 1,
         [](DspTest& t) { EXPECT_TRUE(t.periph.writes.empty()); }},
        {"clb of a normalised value is 0", {clb(0, 1)},
         [](DspTest& t) {
             t.set_acc(0, acc56(0, 0x400000, 0));
             // B starts with nonzero parts so that a result of 0 proves that it was written.
             t.set_acc(1, acc56(1, 2, 3));
         },
         1,
         [](DspTest& t) {
             // The result is 9 minus the number of leading sign bits. 0x400000 in the high word
             // has nine of them, bits 55 to 47, hence 0. With 0x40 in the extension there is one,
             // hence 8.
             EXPECT_EQ(t.acc(1), 0u);
             EXPECT_TRUE(t.flag(DSP_SR_Z));
         }},
        {"clb with one leading sign bit is 8", {clb(0, 1)},
         [](DspTest& t) { t.set_acc(0, acc56(0x40, 0, 0)); }, 1,
         [](DspTest& t) { EXPECT_EQ(t.acc(1), acc56(0, 8, 0)); }},
        {"clb of zero is 0", {clb(0, 1)}, [](DspTest& t) { t.set_acc(1, acc56(1, 2, 3)); }, 1,
         [](DspTest& t) { EXPECT_EQ(t.acc(1), 0u); }},
        {"clb of -1 is -47", {clb(1, 0)}, [](DspTest& t) { t.set_acc(1, acc56(0xFF, 0xFFFFFF, 0xFFFFFF)); }, 1,
         [](DspTest& t) {
             // All 56 bits equal the sign, so 9 - 56 = -47, which is 0xFFFFD1 in 24 bits. Zero
             // also has 56 equal bits, but the case before this one shows that it gives 0.
             EXPECT_EQ(t.acc(0), acc56(0xFF, 0xFFFFD1, 0));
             EXPECT_TRUE(t.flag(DSP_SR_N));
         }},
        {"div X0,A step", {div_step(0, 0)},
         [](DspTest& t) {
             t.set_acc(0, acc56(0, 0x400000, 0));
             t.reg(DSP_REG_X0) = 0x400000;
         },
         1,
         [](DspTest& t) {
             // The signs of dividend and divisor agree, so the step doubles A and subtracts X0:
             // 0x800000 - 0x400000 = 0x400000. The result is not negative, so the quotient bit in
             // C is 1.
             EXPECT_EQ(t.acc(0), acc56(0, 0x400000, 0));
             EXPECT_TRUE(t.flag(DSP_SR_C));
             EXPECT_FALSE(t.flag(DSP_SR_V));
         }},
        // V comes from the dividend's two top bits, and L goes with V.
        {"div on a negative dividend without overflow leaves L", {div_step(0, 0)},
         [](DspTest& t) {
             t.set_acc(0, acc56(0xFF, 0xC00000, 0));
             t.reg(DSP_REG_X0) = 0x400000;
         },
         1,
         [](DspTest& t) {
             // The signs differ, so the step doubles and adds: -0x800000 + 0x400000 = -0x400000,
             // stored as FF:C00000. A negative result gives the quotient bit 0.
             EXPECT_EQ(t.acc(0), acc56(0xFF, 0xC00000, 0));
             EXPECT_EQ(t.sr() & (kC | kV | kL), 0u);
         }},
        {"div overflowing sets V and L", {div_step(0, 0)},
         [](DspTest& t) {
             t.set_acc(0, acc56(0x40, 0, 0));
             t.reg(DSP_REG_X0) = 0x400000;
         },
         1,
         [](DspTest& t) {
             // In 0x40 bit 55 is 0 and bit 54 is 1, so doubling changes the sign and overflows.
             // The doubled 80:000000 minus 0:400000 leaves 7F:C00000, whose clear bit 55 sets C.
             EXPECT_EQ(t.acc(0), acc56(0x7F, 0xC00000, 0));
             EXPECT_EQ(t.sr() & (kC | kV | kL), kC | kV | kL);
         }},
        {"extractu width 8 offset 4", {extractu_imm(field(8, 4), 0, 1)},
         [](DspTest& t) { t.set_acc(0, acc56(0, 0, 0xFF0)); }, 1,
         [](DspTest& t) {
             // Bits 4 to 11 of 0xFF0 are 0xFF, placed at the bottom of B with zeros above. The
             // control word takes an extension word, so the pc moves by two. The signed form in
             // the next case copies the field's top bit upward and gives -1.
             EXPECT_EQ(t.acc(1), acc56(0, 0, 0xFF));
             EXPECT_EQ(t.dsp->pc, kOrg + 2);
         }},
        {"extract width 8 offset 4 sign-extends", {extract_imm(field(8, 4), 0, 1)},
         [](DspTest& t) { t.set_acc(0, acc56(0, 0, 0xFF0)); }, 1,
         [](DspTest& t) { EXPECT_EQ(t.acc(1), acc56(0xFF, 0xFFFFFF, 0xFFFFFF)); }},
        {"extract with the control word in X0", {extract_reg(4, 0, 1)},
         [](DspTest& t) {
             // The field of four bits at offset 0 holds 8, binary 1000. Its top bit is the sign,
             // so the result is -8.
             t.reg(DSP_REG_X0) = field(4, 0);
             t.set_acc(0, acc56(0, 0, 8));
         },
         1, [](DspTest& t) { EXPECT_EQ(t.acc(1), acc56(0xFF, 0xFFFFFF, 0xFFFFF8)); }},
        {"insert at offset 56 leaves D", {insert_imm(field(8, 56), 4, 1)},
         [](DspTest& t) {
             // Offset 56 lies just above the last accumulator bit, so the field has nowhere to go
             // and the destination keeps its value. In the next case the width of 8 cuts 0x1AB
             // down to 0xAB before it is placed at bit 8.
             t.set_acc(1, acc56(0x12, 0x345678, 0x9ABCDE));
             t.reg(DSP_REG_X0) = 0xFF;
         },
         1, [](DspTest& t) { EXPECT_EQ(t.acc(1), acc56(0x12, 0x345678, 0x9ABCDE)); }},
        {"insert a byte at offset 8", {insert_imm(field(8, 8), 4, 0)},
         [](DspTest& t) { t.reg(DSP_REG_X0) = 0x1AB; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.acc(0), acc56(0, 0, 0xAB00)); }},
        {"merge", {merge(4, 0)},
         [](DspTest& t) {
             t.reg(DSP_REG_X0) = 0x000ABC;
             t.set_acc(0, acc56(0, 0x123456, 0));
         },
         1,
         [](DspTest& t) {
             // The low 12 bits of X0, 0xABC, replace the upper half of the high word, and the
             // lower half 0x456 stays. Bit 23 of the result is set, hence N.
             EXPECT_EQ(t.acc(0), acc56(0, 0xABC456, 0));
             EXPECT_TRUE(t.flag(DSP_SR_N));
         }},
        {"mpyi", {mpyi(0, 0, 0, 0x400000)}, [](DspTest& t) { t.reg(DSP_REG_X0) = 0x400000; }, 1,
         [](DspTest& t) {
             // Operands are fractions: 0x400000 is 0.5, and 0.5 * 0.5 = 0.25 is 0x200000.
             EXPECT_EQ(t.acc(0), acc56(0, 0x200000, 0));
             EXPECT_EQ(t.dsp->pc, kOrg + 2);
         }},
        {"norm shifts an unnormalised value left", {norm(3, 0)},
         [](DspTest& t) {
             t.set_acc(0, acc56(0, 0x200000, 0));
             // The direction is chosen from the flags in SR, so the setup supplies U by hand;
             // placing a value in A does not compute flags.
             t.reg(DSP_REG_SR) = kU;
             t.reg(DSP_REG_R0 + 3) = 5;
         },
         1,
         [](DspTest& t) {
             // One left shift takes 0x200000 to 0x400000, and R3 counts down from 5 to 4 to track
             // the exponent. The new value is normalised, so U is cleared.
             EXPECT_EQ(t.acc(0), acc56(0, 0x400000, 0));
             EXPECT_EQ(t.reg(DSP_REG_R0 + 3), 4u);
             EXPECT_FALSE(t.flag(DSP_SR_U));
         }},
        {"norm shifts right while E", {norm(3, 0)},
         [](DspTest& t) {
             t.set_acc(0, acc56(1, 0, 0));
             t.reg(DSP_REG_SR) = kE;
             t.reg(DSP_REG_R0 + 3) = 5;
         },
         1,
         [](DspTest& t) {
             // With E set the shift goes right: 1:000000 becomes 0:800000, and R3 counts up from 5
             // to 6.
             EXPECT_EQ(t.acc(0), acc56(0, 0x800000, 0));
             EXPECT_EQ(t.reg(DSP_REG_R0 + 3), 6u);
         }},
        {"normf by -1 shifts left and keeps C", {normf(4, 0)},
         [](DspTest& t) {
             // The count is signed, so 0xFFFFFF means -1 and shifts left, whereas a positive count
             // shifts right. The carry is preset to show that normf leaves it alone.
             t.reg(DSP_REG_X0) = 0xFFFFFF;
             t.reg(DSP_REG_SR) = kC;
             t.set_acc(0, acc56(0, 0x200000, 0));
         },
         1,
         [](DspTest& t) {
             EXPECT_EQ(t.acc(0), acc56(0, 0x400000, 0));
             EXPECT_TRUE(t.flag(DSP_SR_C));
         }},
        {"normf by +1 keeps C clear with a 1 shifted out", {normf(4, 0)},
         [](DspTest& t) {
             t.reg(DSP_REG_X0) = 1;
             t.set_acc(0, acc56(0, 0, 3));
         },
         1,
         [](DspTest& t) {
             // 3 shifted right by one is 1 and a one bit drops out, which an asr would record in
             // C; here C must stay clear.
             EXPECT_EQ(t.acc(0), acc56(0, 0, 1));
             EXPECT_FALSE(t.flag(DSP_SR_C));
         }},
        {"normf by -2 overflowing sets V and L and keeps C", {normf(4, 0)},
         [](DspTest& t) {
             t.reg(DSP_REG_X0) = 0xFFFFFE;
             t.reg(DSP_REG_SR) = kC;
             t.set_acc(0, acc56(0x20, 0, 0));
         },
         1,
         [](DspTest& t) {
             // 0x20 shifted left by two is 0x80, so the sign changes from 0 to 1. This sets V, L
             // and N, while C keeps its preset value.
             EXPECT_EQ(t.acc(0), acc56(0x80, 0, 0));
             EXPECT_EQ(t.sr() & (kC | kV | kL | kN), kC | kV | kL | kN);
         }},
        {"inc carries into A2", {inc(0)}, [](DspTest& t) { t.set_acc(0, acc56(0, 0xFFFFFF, 0xFFFFFF)); }, 1,
         [](DspTest& t) {
             // The increment enters at bit 0 and ripples through both 24-bit words into the
             // extension. The value no longer fits in 48 bits, so E is set.
             EXPECT_EQ(t.acc(0), acc56(1, 0, 0));
             EXPECT_TRUE(t.flag(DSP_SR_E));
         }},
        {"dec from zero", {dec(1)}, none, 1,
         [](DspTest& t) {
             // 0 - 1 borrows through the full width, leaving 56 ones, and C reports the borrow.
             EXPECT_EQ(t.acc(1), acc56(0xFF, 0xFFFFFF, 0xFFFFFF));
             EXPECT_TRUE(t.flag(DSP_SR_C));
         }},
        {"cmpu equal", {cmpu(4, 0)},
         [](DspTest& t) {
             t.set_acc(0, acc56(0, 5, 0));
             t.reg(DSP_REG_X0) = 5;
             // E and U are preset because the comparison must leave them alone; the exact
             // comparison of SR below would show a recomputed value. Just Z is added.
             t.reg(DSP_REG_SR) = kE | kU;
         },
         1,
         [](DspTest& t) { EXPECT_EQ(t.sr(), kZ | kE | kU); }},
        {"lua (R1)+N1 into N2 leaves R1", {lua(0x09, 8 + 2)},
         [](DspTest& t) {
             t.reg(DSP_REG_R0 + 1) = 0x10;
             t.reg(DSP_REG_N0 + 1) = 3;
         },
         1,
         [](DspTest& t) {
             // The address 0x10 + 3 is computed as if for an access, but it goes to N2 and R1 is
             // not updated, unlike in a real post-increment. In the next case the offset is
             // signed: 0x10 - 3 = 0x0D.
             EXPECT_EQ(t.reg(DSP_REG_N0 + 2), 0x13u);
             EXPECT_EQ(t.reg(DSP_REG_R0 + 1), 0x10u);
             EXPECT_EQ(t.dsp->instr_cycle, 4);
         }},
        {"lua (Rn + aa)", {lua_rel(1, -3, 5)}, [](DspTest& t) { t.reg(DSP_REG_R0 + 1) = 0x10; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_R0 + 5), 0x0Du); }},
        {"tcc S2,D2 copies R1 to R5 only", {tcc_r(CC, 1, 5)},
         [](DspTest& t) {
             t.reg(DSP_REG_R0 + 1) = 0x44;
             // Small distinct marks in A and B would reveal an accumulator transfer, which this
             // form must not make.
             t.set_acc(0, 1);
             t.set_acc(1, 2);
         },
         1,
         [](DspTest& t) {
             EXPECT_EQ(t.reg(DSP_REG_R0 + 5), 0x44u);
             EXPECT_EQ(t.acc(0), 1u);
             EXPECT_EQ(t.acc(1), 2u);
         }},
        {"tcc X0,A", {tcc(NE, 8)}, [](DspTest& t) { t.reg(DSP_REG_X0) = 0x800000; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.acc(0), acc56(0xFF, 0x800000, 0)); }},
        {"tcc false does nothing", {tcc(EQ, 8)}, [](DspTest& t) { t.reg(DSP_REG_X0) = 0x800000; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.acc(0), 0u); }},
        {"tcc A,B with R2 to R3", {tcc2(CC, 1, 2, 3)},
         [](DspTest& t) {
             t.set_acc(0, acc56(0x12, 0x345678, 0x9ABCDE));
             t.reg(DSP_REG_R0 + 2) = 0x99;
         },
         1,
         [](DspTest& t) {
             // The transfer copies all 56 bits. Moving A through the limiter would have turned the
             // extension 0x12 into a saturated word. The pointer copy depends on the same
             // condition.
             EXPECT_EQ(t.acc(1), acc56(0x12, 0x345678, 0x9ABCDE));
             EXPECT_EQ(t.reg(DSP_REG_R0 + 3), 0x99u);
         }},
    };
    // JJJd codes 2 to 7 name no source register: B receives 0, A stays.
    static const char* const kNoRegister[8] = {nullptr, nullptr, "tcc code 2", "tcc code 3",
                                               "tcc code 4", "tcc code 5", "tcc code 6", "tcc code 7"};
    // Case stores the name as a plain pointer, so the static table above outlives the loop; text
    // built inside the loop would leave it dangling.
    for (uint32_t code = 2; code <= 7; code++)
        cases.push_back({kNoRegister[code], {tcc(CC, code)},
                         [](DspTest& t) {
                             // A, B and X0 all start nonzero, so a 0 in B can come neither from a
                             // leftover nor from a copy of one of them.
                             t.set_acc(0, acc56(1, 2, 3));
                             t.set_acc(1, acc56(4, 5, 6));
                             t.reg(DSP_REG_X0) = 0x123456;
                         },
                         1,
                         [](DspTest& t) {
                             EXPECT_EQ(t.acc(0), acc56(1, 2, 3));
                             EXPECT_EQ(t.acc(1), 0u);
                         }});
    run_cases(*this, cases);
}

// Moves between registers, memory spaces and peripherals. SSH needs the most care here: some forms
// push or pop through it, while others treat it as a plain register over the current entry.
TEST_F(DspTest, MoveInstructions)
{
    std::vector<Case> cases = {
        {"movec ssh,x:$10 pops", {movec_aa(false, X, 0x10, SSH)},
         [](DspTest& t) { push_entry(t, 0x55, 0x66); }, 1,
         [](DspTest& t) {
             // Reading SSH as the source takes the program word 0x55 and lowers the pointer from 1
             // to 0; the status word 0x66 is not stored at the destination.
             EXPECT_EQ(t.x(0x10), 0x55u);
             EXPECT_EQ(t.reg(DSP_REG_SP), 0u);
         }},
        {"move x:(r0+$100),ssh pushes", {move_x_long(0, true, SSH, 0x100)},
         [](DspTest& t) {
             // The long displacement is added to R0, 0x10 + 0x100 = 0x110, which is where the
             // setup puts the value.
             t.reg(DSP_REG_R0) = 0x10;
             t.set_x(0x110, 0x77);
         },
         1,
         [](DspTest& t) {
             // SSH as the destination raises the pointer first and then writes, so the value lands
             // in slot 1.
             EXPECT_EQ(t.reg(DSP_REG_SP), 1u);
             EXPECT_EQ(t.reg(DSP_REG_SSH), 0x77u);
             EXPECT_EQ(t.dsp->pc, kOrg + 2);
         }},
        {"move y:(r1+xxxx) from A", {move_y_long(1, false, A, 5)},
         [](DspTest& t) { t.set_acc(0, acc56(0, 0x123456, 0)); }, 1,
         [](DspTest& t) { EXPECT_EQ(t.y(5), 0x123456u); }},
        // Into SP, SSH or SSL as the plain register of a W = 0 MOVEC: no push
        // or pop, and SSH and SSL still show the entry under the pointer.
        {"movec lc,sp moves the top of the stack", {bsr_short(2), nop(), bsr_short(2), nop(),
                                                   movec_reg(false, SP, LC), rts()},
         [](DspTest& t) { t.reg(DSP_REG_LC) = 1; }, 4,
         [](DspTest& t) {
             // The calls at 0x40 and 0x42 stack 0x41 and 0x43, and the movec at 0x44 then sets the
             // pointer back to 1. The rts must use entry 1 and go to 0x41; an SSH not refreshed
             // after the pointer change would send it to 0x43.
             EXPECT_EQ(t.reg(DSP_REG_SP), 0u);
             EXPECT_EQ(t.dsp->pc, kOrg + 1);
         }},
        {"movec m0,ssh writes the top entry", {movec_reg(false, SSH, M(0))},
         [](DspTest& t) {
             push_entry(t, 0x11, 0x22);
             push_entry(t, 0x33, 0x44);
             t.reg(DSP_REG_M0) = 0x3456;
         },
         1,
         [](DspTest& t) {
             // The pointer stays at 2, so the write replaces 0x33 in place. Array and register
             // must both change, and the status half 0x44 must survive.
             EXPECT_EQ(t.reg(DSP_REG_SP), 2u);
             EXPECT_EQ(t.dsp->stack[0][2], 0x3456u);
             EXPECT_EQ(t.reg(DSP_REG_SSH), 0x3456u);
             EXPECT_EQ(t.reg(DSP_REG_SSL), 0x44u);
         }},
        {"movec m0,ssl writes the top entry", {movec_reg(false, SSL, M(0))},
         [](DspTest& t) {
             push_entry(t, 0x11, 0x22);
             t.reg(DSP_REG_M0) = 0x5678;
         },
         1,
         [](DspTest& t) {
             // The counterpart for the other half: row 1 of the stack and SSL change, while the
             // program word 0x11 stays.
             EXPECT_EQ(t.dsp->stack[1][1], 0x5678u);
             EXPECT_EQ(t.reg(DSP_REG_SSL), 0x5678u);
             EXPECT_EQ(t.reg(DSP_REG_SSH), 0x11u);
         }},
        {"movec m0,ssh on an empty stack leaves slot 0 empty", {movec_reg(false, SSH, M(0))},
         [](DspTest& t) { t.reg(DSP_REG_M0) = 0x99; }, 1,
         [](DspTest& t) {
             // With the pointer at 0 there is no entry to write, so the value 0x99 is dropped from
             // both the array and the register.
             EXPECT_EQ(t.dsp->stack[0][0], 0u);
             EXPECT_EQ(t.reg(DSP_REG_SSH), 0u);
         }},
        // A push through SSH writes the program word only.
        {"movec x0,ssh pushes and leaves SSL", {movec_reg(true, X0, SSH)},
         [](DspTest& t) {
             // The word is planted in the slot the push will use. Since the push leaves that half
             // alone, SSL shows 0xBEEF once the pointer reaches slot 1.
             t.dsp->stack[1][1] = 0xBEEF;
             t.reg(DSP_REG_X0) = 0x12;
         },
         1,
         [](DspTest& t) {
             EXPECT_EQ(t.reg(DSP_REG_SP), 1u);
             EXPECT_EQ(t.reg(DSP_REG_SSH), 0x12u);
             EXPECT_EQ(t.reg(DSP_REG_SSL), 0xBEEFu);
         }},
        {"movec #xx,m0", {movec_imm(0x12, M(0))}, none, 1,
         [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_M0), 0x12u); }},
        {"movec x0,sr applies the SR mask", {movec_reg(true, X0, SR)},
         [](DspTest& t) { t.reg(DSP_REG_X0) = 0xFFFFFF; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.sr(), 0xAF7Fu); }},
        {"movec sr,a", {movec_reg(false, A, SR)}, [](DspTest& t) { t.reg(DSP_REG_SR) = 0x0305; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.acc(0), acc56(0, 0x0305, 0)); }},
        {"movec omr,x:abs", {movec_abs(false, X, 0x123, OMR)}, none, 1,
         [](DspTest& t) {
             // The setup does nothing, so the 2 is the value OMR has after a reset.
             EXPECT_EQ(t.x(0x123), 2u);
             EXPECT_EQ(t.dsp->pc, kOrg + 2);
             EXPECT_EQ(t.dsp->instr_cycle, 4);
         }},
        {"movec y:(r0)+,lc", {movec_ea(true, Y, ea::post_inc(0), LC)},
         [](DspTest& t) { t.set_y(0, 0x123456); }, 1,
         [](DspTest& t) {
             // LC is 16 bits wide, so the top byte of 0x123456 is lost and 0x3456 remains.
             EXPECT_EQ(t.reg(DSP_REG_LC), 0x3456u);
             EXPECT_EQ(t.reg(DSP_REG_R0), 1u);
         }},
        {"movem p:$5,x0", {movem_aa(true, 5, X0)},
         [](DspTest& t) { dsp56k_write_memory(t.dsp, DSP_SPACE_P, 5, 0x123456); }, 1,
         [](DspTest& t) {
             EXPECT_EQ(t.reg(DSP_REG_X0), 0x123456u);
             EXPECT_EQ(t.dsp->instr_cycle, 6);
         }},
        {"movem x1,p:(r0)", {movem_ea(false, ea::ind(0), X1)},
         [](DspTest& t) {
             t.reg(DSP_REG_X1) = 0xABCDEF;
             // Address 0x20 lies below kOrg, so the store into program memory does not touch the
             // running instruction.
             t.reg(DSP_REG_R0) = 0x20;
         },
         1, [](DspTest& t) { EXPECT_EQ(t.p(0x20), 0xABCDEFu); }},
        {"movep x:(r0),x:pp", {movep_pp_ea(true, X, 3, X, ea::ind(0))},
         [](DspTest& t) {
             t.reg(DSP_REG_R0) = 0x10;
             t.set_x(0x10, 0x42);
         },
         1,
         [](DspTest& t) {
             // The pp offset counts from 0xFFFFC0, so 3 becomes 0xFFFFC3. The log is checked for
             // exactly one write, because a repeated write could matter to a device.
             ASSERT_EQ(t.periph.writes.size(), 1u);
             EXPECT_EQ(t.periph.writes[0].first, 0xFFFFC3u);
             EXPECT_EQ(t.periph.writes[0].second, 0x42u);
             EXPECT_EQ(t.dsp->instr_cycle, 4);
         }},
        {"movep x:qq,y:(r0)", {movep_qq_ea(false, 5, Y, ea::ind(0))},
         [](DspTest& t) {
             t.reg(DSP_REG_R0) = 0x10;
             // The qq offset counts from 0xFFFF80, so 5 is index 5 of the array and not 0x45.
             t.dsp->periph[5] = 0x99;
         },
         1, [](DspTest& t) { EXPECT_EQ(t.y(0x10), 0x99u); }},
        {"movep x1,x:pp", {movep_pp_reg(true, X, 4, X1)}, [](DspTest& t) { t.reg(DSP_REG_X1) = 0x31; }, 1,
         [](DspTest& t) {
             ASSERT_EQ(t.periph.writes.size(), 1u);
             EXPECT_EQ(t.periph.writes[0].first, 0xFFFFC4u);
             EXPECT_EQ(t.periph.writes[0].second, 0x31u);
         }},
        {"movep x:pp,p:(r0)", {movep_pp_p(false, X, 4, ea::ind(0))},
         [](DspTest& t) {
             t.reg(DSP_REG_R0) = 0x20;
             // Offset 4 in the pp range is index 0x44, and the destination lies in program memory,
             // which costs two cycles more than the move to X:pp above.
             t.dsp->periph[0x44] = 0x123;
         },
         1,
         [](DspTest& t) {
             EXPECT_EQ(t.p(0x20), 0x123u);
             EXPECT_EQ(t.dsp->instr_cycle, 6);
         }},
        {"move x:(r0-1),x0", {move_short(X, 0, -1, true, X0)},
         [](DspTest& t) {
             // The short displacement is signed: 0x11 - 1 = 0x10.
             t.reg(DSP_REG_R0) = 0x11;
             t.set_x(0x10, 0x5A);
         },
         1, [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_X0), 0x5Au); }},
        {"move a,y:(r1+3) is limited", {move_short(Y, 1, 3, false, A)},
         [](DspTest& t) {
             t.reg(DSP_REG_R0 + 1) = 0x10;
             t.set_acc(0, acc56(1, 0, 0));
         },
         1,
         [](DspTest& t) {
             // The address is 0x10 + 3, and A exceeds the 24-bit range, so the largest positive
             // word is stored and L is set.
             EXPECT_EQ(t.y(0x13), 0x7FFFFFu);
             EXPECT_TRUE(t.flag(DSP_SR_L));
         }},
    };
    run_cases(*this, cases);
}

// One instruction word combines an ALU operation with data moves; kMove stands for no ALU
// operation. The cases pin down the order in which the two halves read and write, the limiting of
// accumulators on their way out, and the pointer arithmetic under the modifier registers.
TEST_F(DspTest, ParallelMoves)
{
    std::vector<Case> cases = {
        {"(Rn+Nn) leaves Rn and costs 2", {pm_mem(X, X0, true, ea::indexed(0), kMove)},
         [](DspTest& t) {
             t.reg(DSP_REG_R0) = 0x10;
             t.reg(DSP_REG_N0) = 2;
             t.set_x(0x12, 0x77);
         },
         1,
         [](DspTest& t) {
             // The access goes to 0x10 + 2 without changing R0. The mode adds two cycles to the
             // basic two.
             EXPECT_EQ(t.reg(DSP_REG_X0), 0x77u);
             EXPECT_EQ(t.reg(DSP_REG_R0), 0x10u);
             EXPECT_EQ(t.dsp->instr_cycle, 4);
         }},
        {"-(Rn) predecrements and costs 2", {pm_mem(X, X0, true, ea::pre_dec(0), kMove)},
         [](DspTest& t) {
             t.reg(DSP_REG_R0) = 0x10;
             t.set_x(0x0F, 0x66);
         },
         1,
         [](DspTest& t) {
             // The pointer is lowered before the access, so the value comes from 0x0F and R0 keeps
             // that address.
             EXPECT_EQ(t.reg(DSP_REG_X0), 0x66u);
             EXPECT_EQ(t.reg(DSP_REG_R0), 0x0Fu);
             EXPECT_EQ(t.dsp->instr_cycle, 4);
         }},
        {"(Rn)-Nn", {pm_mem(Y, Y1, true, ea::post_dec_n(3), kMove)},
         [](DspTest& t) {
             t.reg(DSP_REG_R0 + 3) = 0x10;
             t.reg(DSP_REG_N0 + 3) = 4;
             t.set_y(0x10, 0x12);
         },
         1,
         [](DspTest& t) {
             // The access uses the old pointer 0x10, and 4 is subtracted afterwards. Post-updates
             // add no cycles, so the cost is the basic 2.
             EXPECT_EQ(t.reg(DSP_REG_Y1), 0x12u);
             EXPECT_EQ(t.reg(DSP_REG_R0 + 3), 0x0Cu);
             EXPECT_EQ(t.dsp->instr_cycle, 2);
         }},
        {"an absolute address is two words and costs 2", {pm_mem_ext(X, X0, true, ea::kAbs, 0x123, kMove)},
         [](DspTest& t) { t.set_x(0x123, 0x55); }, 1,
         [](DspTest& t) {
             EXPECT_EQ(t.reg(DSP_REG_X0), 0x55u);
             EXPECT_EQ(t.dsp->pc, kOrg + 2);
             EXPECT_EQ(t.dsp->instr_cycle, 4);
         }},
        {"immediate data", {pm_mem_ext(X, Y1, true, ea::kImm, 0xABCDEF, kMove)}, none, 1,
         [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_Y1), 0xABCDEFu); }},
        {"short absolute into A", {pm_mem_aa(Y, A, true, 0x3F, kMove)},
         [](DspTest& t) { t.set_y(0x3F, 0x800000); }, 1,
         [](DspTest& t) { EXPECT_EQ(t.acc(0), acc56(0xFF, 0x800000, 0)); }},
        {"the ALU sees X0 before the move", {pm_mem(X, X0, true, ea::post_inc(0), add(S_X0, 0))},
         [](DspTest& t) {
             t.reg(DSP_REG_X0) = 1;
             t.reg(DSP_REG_R0) = 0x10;
             t.set_x(0x10, 0x100);
         },
         1,
         [](DspTest& t) {
             // The sum uses the old X0, 0 + 1, although the same instruction loads 0x100 into X0.
             EXPECT_EQ(t.acc(0), acc56(0, 1, 0));
             EXPECT_EQ(t.reg(DSP_REG_X0), 0x100u);
             EXPECT_EQ(t.reg(DSP_REG_R0), 0x11u);
         }},
        {"a move destination the ALU also writes ends with the moved value",
         {pm_mem(X, A, true, ea::ind(0), add(S_X0, 0))},
         [](DspTest& t) {
             // The ALU would leave 1 in A and the move brings 0x42, so the result shows which
             // write comes last.
             t.reg(DSP_REG_X0) = 1;
             t.set_x(0, 0x42);
         },
         1, [](DspTest& t) { EXPECT_EQ(t.acc(0), acc56(0, 0x42, 0)); }},
        {"A to memory is limited", {pm_mem(X, A, false, ea::ind(0), kMove)},
         [](DspTest& t) {
             t.reg(DSP_REG_R0) = 0x10;
             t.set_acc(0, acc56(1, 0, 0));
         },
         1,
         [](DspTest& t) {
             EXPECT_EQ(t.x(0x10), 0x7FFFFFu);
             EXPECT_TRUE(t.flag(DSP_SR_L));
         }},
        {"L:A write", {pm_long(4, false, ea::ind(0), kMove)},
         [](DspTest& t) {
             t.reg(DSP_REG_R0) = 0x10;
             t.set_acc(0, acc56(0, 0x123456, 0x789ABC));
         },
         1,
         [](DspTest& t) {
             // A long move splits the accumulator over one address in two spaces: the high word
             // goes to X and the low word to Y. The value is in range, so neither is altered.
             EXPECT_EQ(t.x(0x10), 0x123456u);
             EXPECT_EQ(t.y(0x10), 0x789ABCu);
         }},
        {"L:A read takes A2 from the X word", {pm_long(4, true, ea::ind(0), kMove)},
         [](DspTest& t) {
             // The top bit of the X word is set, so the extension must become 0xFF; the Y word
             // goes to the low part unchanged.
             t.set_x(0, 0x800000);
             t.set_y(0, 1);
         },
         1, [](DspTest& t) { EXPECT_EQ(t.acc(0), acc56(0xFF, 0x800000, 1)); }},
        {"L:A10 read keeps A2", {pm_long(0, true, ea::ind(0), kMove)},
         [](DspTest& t) {
             // The same data as in the case before, but this form writes the two words alone, so
             // the extension 0x12 must survive instead of turning into 0xFF.
             t.set_acc(0, acc56(0x12, 0, 0));
             t.set_x(0, 0x800000);
             t.set_y(0, 1);
         },
         1, [](DspTest& t) { EXPECT_EQ(t.acc(0), acc56(0x12, 0x800000, 1)); }},
        {"L:X read", {pm_long(2, true, ea::ind(0), kMove)},
         [](DspTest& t) {
             t.set_x(0, 0x111111);
             t.set_y(0, 0x222222);
         },
         1,
         [](DspTest& t) {
             EXPECT_EQ(t.reg(DSP_REG_X1), 0x111111u);
             EXPECT_EQ(t.reg(DSP_REG_X0), 0x222222u);
         }},
        {"L:AB write limits both", {pm_long(6, false, ea::ind(0), kMove)},
         [](DspTest& t) {
             // A is too large and B is below the negative limit, so one case covers both ends:
             // 0x7FFFFF and 0x800000. Each accumulator is limited to its own single word.
             t.set_acc(0, acc56(1, 0, 0));
             t.set_acc(1, acc56(0xFE, 0, 0));
         },
         1,
         [](DspTest& t) {
             EXPECT_EQ(t.x(0), 0x7FFFFFu);
             EXPECT_EQ(t.y(0), 0x800000u);
             EXPECT_TRUE(t.flag(DSP_SR_L));
         }},
        {"L:A write out of range limits the pair", {pm_long(4, false, ea::ind(0), kMove)},
         [](DspTest& t) { t.set_acc(0, acc56(0x01, 0x123456, 0x789ABC)); }, 1,
         [](DspTest& t) {
             // Here the pair is limited as one 48-bit number, so the low word becomes 0xFFFFFF and
             // does not keep 0x789ABC.
             EXPECT_EQ(t.x(0), 0x7FFFFFu);
             EXPECT_EQ(t.y(0), 0xFFFFFFu);
         }},
        // Scaling up: the X word takes A0 bit 23, the Y word stays A0; a value
        // whose doubled form leaves the 24-bit range limits the pair, even with
        // a clean extension.
        {"L:A write scaled up", {pm_long(4, false, ea::ind(0), kMove)},
         [](DspTest& t) {
             t.set_acc(0, acc56(0x00, 0x200000, 0x800000));
             t.reg(DSP_REG_SR) = 1u << DSP_SR_S1;
         },
         1,
         [](DspTest& t) {
             // 0x200000 doubled is 0x400000, and bit 23 of the low word, a one, moves in at the
             // bottom. The doubled value is in range, so L stays clear.
             EXPECT_EQ(t.x(0), 0x400001u);
             EXPECT_EQ(t.y(0), 0x800000u);
             EXPECT_FALSE(t.flag(DSP_SR_L));
         }},
        {"L:A write scaled up past +1 limits the pair", {pm_long(4, false, ea::ind(0), kMove)},
         [](DspTest& t) {
             t.set_acc(0, acc56(0x00, 0x900000, 0x123456));
             t.reg(DSP_REG_SR) = 1u << DSP_SR_S1;
         },
         1,
         [](DspTest& t) {
             // 0x900000 doubled is 1:200000, above the largest positive word, so both halves are
             // replaced by the positive limit.
             EXPECT_EQ(t.x(0), 0x7FFFFFu);
             EXPECT_EQ(t.y(0), 0xFFFFFFu);
             EXPECT_TRUE(t.flag(DSP_SR_L));
         }},
        {"L:B write scaled up past -1 limits the pair", {pm_long(5, false, ea::ind(0), kMove)},
         [](DspTest& t) {
             t.set_acc(1, acc56(0xFF, 0x700000, 0x123456));
             t.reg(DSP_REG_SR) = 1u << DSP_SR_S1;
         },
         1,
         [](DspTest& t) {
             // FF:700000 stands for -0x900000, and doubled it lies below -0x800000. The negative
             // limit has a low word of 0.
             EXPECT_EQ(t.x(0), 0x800000u);
             EXPECT_EQ(t.y(0), 0u);
             EXPECT_TRUE(t.flag(DSP_SR_L));
         }},
        {"XY with R2 takes the Y register from R4-R7", {pm_xy(3, 2, true, 0, 3, 1, true, 0, kMove)},
         [](DspTest& t) {
             // The Y side has room for just two bits of register number and uses the bank that the
             // X side does not. With R2 on the X side, number 1 therefore means R5.
             t.reg(DSP_REG_R0 + 2) = 0x10;
             t.reg(DSP_REG_R0 + 5) = 0x20;
             t.set_x(0x10, 0x11);
             t.set_y(0x20, 0x22);
         },
         1,
         [](DspTest& t) {
             EXPECT_EQ(t.reg(DSP_REG_X0), 0x11u);
             EXPECT_EQ(t.reg(DSP_REG_Y0), 0x22u);
             EXPECT_EQ(t.reg(DSP_REG_R0 + 2), 0x11u);
             EXPECT_EQ(t.reg(DSP_REG_R0 + 5), 0x21u);
         }},
        {"XY with R5 takes the Y register from R0-R3", {pm_xy(0, 5, true, 1, 0, 2, true, 1, kMove)},
         [](DspTest& t) {
             // The banks swap when the X side uses an upper register: number 2 now means R2.
             t.reg(DSP_REG_R0 + 5) = 0x10;
             t.reg(DSP_REG_R0 + 2) = 0x20;
             t.set_x(0x10, 0x11);
             t.set_y(0x20, 0x22);
         },
         1,
         [](DspTest& t) {
             EXPECT_EQ(t.reg(DSP_REG_X1), 0x11u);
             EXPECT_EQ(t.reg(DSP_REG_Y1), 0x22u);
         }},
        {"XY load from the mix buffer window, the MAC on the old X0",
         {pm_xy(3, 0, true, 0, 3, 0, true, 0, mul(MAC, 5, 0))},
         [](DspTest& t) {
             // X address 0x0C05 is served by mixbuffer[5] and not by xram, so the load must go
             // through the same address mapping as an ordinary access.
             t.reg(DSP_REG_R0) = 0x0C05;
             t.reg(DSP_REG_R0 + 4) = 0x20;
             t.dsp->mixbuffer[5] = 0x000111;
             t.set_y(0x20, 0x22);
             t.reg(DSP_REG_X0) = 0x100000;
             t.reg(DSP_REG_Y0) = 0x200000;
         },
         1,
         [](DspTest& t) {
             // The product uses the old registers: 0x100000 is 0.125 and 0x200000 is 0.25, giving
             // 0.03125 or 0x040000. The freshly loaded 0x111 and 0x22 take no part.
             EXPECT_EQ(t.acc(0), acc56(0, 0x040000, 0));
             EXPECT_EQ(t.reg(DSP_REG_X0), 0x111u);
             EXPECT_EQ(t.reg(DSP_REG_Y0), 0x22u);
             EXPECT_EQ(t.reg(DSP_REG_R0), 0x0C06u);
             EXPECT_EQ(t.reg(DSP_REG_R0 + 4), 0x21u);
         }},
        {"XY load under modulo 16, one pointer at $8000 and above",
         {pm_xy(3, 0, true, 0, 3, 0, true, 0, mul(MAC, 5, 0))},
         [](DspTest& t) {
             t.reg(DSP_REG_R0) = 0x1F;
             t.reg(DSP_REG_M0) = 0xF;
             // For this pointer the step gives 0x8010 and the correction adds 0x10, which makes
             // 0x8020; R0 goes from 0x1F to 0x20 and back by 16 to 0x10.
             t.reg(DSP_REG_R0 + 4) = 0x800F;
             t.reg(DSP_REG_M0 + 4) = 0xF;
             t.set_x(0x1F, 0x11);
         },
         1,
         [](DspTest& t) {
             EXPECT_EQ(t.reg(DSP_REG_X0), 0x11u);
             EXPECT_EQ(t.reg(DSP_REG_R0), 0x10u);  // wraps within the buffer
             EXPECT_EQ(t.reg(DSP_REG_R0 + 4), 0x8020u);  // the signed bound test adds the modulus
         }},
        {"XY writes to memory", {pm_xy(2, 0, false, 2, 1, 0, false, 3, kMove)},
         [](DspTest& t) {
             t.reg(DSP_REG_R0) = 0x10;
             t.reg(DSP_REG_R0 + 4) = 0x20;
             t.reg(DSP_REG_N0 + 4) = 3;
             t.set_acc(0, acc56(0, 0x123456, 0));
             t.set_acc(1, acc56(0xFF, 0x800000, 0));
         },
         1,
         [](DspTest& t) {
             // Both accumulators fit in 24 bits, so they are stored without limiting. The two
             // pointers are updated independently: R0 steps down by one and R4 moves on by N4 = 3.
             EXPECT_EQ(t.x(0x10), 0x123456u);
             EXPECT_EQ(t.y(0x20), 0x800000u);
             EXPECT_EQ(t.reg(DSP_REG_R0), 0x0Fu);
             EXPECT_EQ(t.reg(DSP_REG_R0 + 4), 0x23u);
         }},
        {"#xx to A goes to bits 16-23", {pm_imm(0x80, A, kMove)}, none, 1,
         [](DspTest& t) { EXPECT_EQ(t.acc(0), acc56(0xFF, 0x800000, 0)); }},
        {"#xx to A0 is written as is", {pm_imm(0x12, A0, kMove)},
         [](DspTest& t) { t.set_acc(0, acc56(0x5, 0x6, 0x7)); }, 1,
         [](DspTest& t) { EXPECT_EQ(t.acc(0), acc56(0x5, 0x6, 0x12)); }},
        {"#xx to R3", {pm_imm(0xFF, R(3), kMove)}, none, 1,
         [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_R0 + 3), 0xFFu); }},
        {"register to register after the ALU read", {pm_reg(A, X0, add(S_X0, 1))},
         [](DspTest& t) {
             t.set_acc(0, acc56(0, 2, 0));
             t.reg(DSP_REG_X0) = 1;
         },
         1,
         [](DspTest& t) {
             // The addition reads the old X0, so B = 0 + 1, and X0 then receives the 2 from A.
             // Reading X0 after the move would give 2 in B.
             EXPECT_EQ(t.acc(1), acc56(0, 1, 0));
             EXPECT_EQ(t.reg(DSP_REG_X0), 2u);
         }},
        {"address-register update", {pm_update(0x1B, kMove)},
         [](DspTest& t) { t.reg(DSP_REG_R0 + 3) = 7; }, 1,
         [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_R0 + 3), 8u); }},
        {"X:R class I", {pm_xr(ea::ind(0), true, 0, 1, 1, kMove)},
         [](DspTest& t) {
             t.set_x(0, 0x33);
             t.set_acc(1, acc56(0, 0x44, 0));
         },
         1,
         [](DspTest& t) {
             // Two transfers share the instruction: X:0 goes to X0 while B goes to Y1, with no ALU
             // operation between them.
             EXPECT_EQ(t.reg(DSP_REG_X0), 0x33u);
             EXPECT_EQ(t.reg(DSP_REG_Y1), 0x44u);
         }},
        {"R:Y class I, the accumulator limited", {pm_ry(ea::ind(0), true, 1, 1, 1, kMove)},
         [](DspTest& t) {
             t.set_y(0, 0x55);
             t.set_acc(1, acc56(0x01, 0, 0));
         },
         1,
         [](DspTest& t) {
             EXPECT_EQ(t.reg(DSP_REG_Y1), 0x55u);
             // B is read through the limiter even on its way to another register, so 1:000000
             // arrives in X1 as 0x7FFFFF and L is set.
             EXPECT_EQ(t.reg(DSP_REG_X1), 0x7FFFFFu);
             EXPECT_TRUE(t.reg(DSP_REG_SR) & (1u << DSP_SR_L));
         }},
        {"modulo 10: (Rn)+ at the top wraps to the base", {pm_mem(X, X0, true, ea::post_inc(0), kMove)},
         [](DspTest& t) {
             // The modifier holds the modulus minus one, so 9 means 10. The buffer starts at a
             // multiple of 16, the next power of two, and here spans 0x20 to 0x29; 0x29 + 1 passes
             // the top and 10 is subtracted.
             t.reg(DSP_REG_M0) = 9;
             t.reg(DSP_REG_R0) = 0x29;
         },
         1, [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_R0), 0x20u); }},
        {"modulo 10: (Rn)- at the base wraps to the top", {pm_mem(X, X0, true, ea::post_dec(0), kMove)},
         [](DspTest& t) {
             // The step down gives 0x1F, below the base, and adding 10 leads to 0x29.
             t.reg(DSP_REG_M0) = 9;
             t.reg(DSP_REG_R0) = 0x20;
         },
         1, [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_R0), 0x29u); }},
        {"modulo 10: N = 10 moves by exactly 10", {pm_mem(X, X0, true, ea::post_inc_n(0), kMove)},
         [](DspTest& t) {
             // A step equal to the modulus is not corrected: 0x22 + 10 = 0x2C stays as it is,
             // although it lies above 0x29.
             t.reg(DSP_REG_M0) = 9;
             t.reg(DSP_REG_N0) = 10;
             t.reg(DSP_REG_R0) = 0x22;
         },
         1, [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_R0), 0x2Cu); }},
        // One correction at most: a step beyond the modulus can leave the buffer.
        {"modulo 10: N = 23 corrects once", {pm_mem(X, X0, true, ea::post_inc_n(0), kMove)},
         [](DspTest& t) {
             // 0x22 + 23 = 0x39, and one subtraction of 10 gives 0x2F, which is still above the
             // top of the buffer.
             t.reg(DSP_REG_M0) = 9;
             t.reg(DSP_REG_N0) = 23;
             t.reg(DSP_REG_R0) = 0x22;
         },
         1, [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_R0), 0x2Fu); }},
        {"modulo 10: N = -23 corrects once", {pm_mem(X, X0, true, ea::post_inc_n(0), kMove)},
         [](DspTest& t) {
             t.reg(DSP_REG_M0) = 9;
             // Offsets are 16-bit two's complement, so this is -23. 0x22 - 23 = 0x0B, and adding
             // 10 once gives 0x15, still below the base 0x20.
             t.reg(DSP_REG_N0) = 0x10000 - 23;
             t.reg(DSP_REG_R0) = 0x22;
         },
         1, [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_R0), 0x15u); }},
        {"modulo 2: N = $7FFF", {pm_mem(X, X0, true, ea::post_inc_n(0), kMove)},
         [](DspTest& t) {
             // 0x10 + 0x7FFF = 0x800F, and a single correction by the modulus 2 leaves 0x800D.
             t.reg(DSP_REG_M0) = 1;
             t.reg(DSP_REG_N0) = 0x7FFF;
             t.reg(DSP_REG_R0) = 0x10;
         },
         1, [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_R0), 0x800Du); }},
        // Both XY sides by N: a power-of-two modulus masks only steps within it.
        {"XY by N beyond the modulus", {pm_xy(1, 0, true, 0, 1, 0, true, 0, kMove)},
         [](DspTest& t) {
             // R0 repeats the earlier step by 23, so the dual move must reach the same 0x2F. R4
             // has modulus 8 and a step of 8: masking would bring it back to 0x12, but the
             // expected result is the plain sum 0x1A.
             t.reg(DSP_REG_M0) = 9;
             t.reg(DSP_REG_N0) = 23;
             t.reg(DSP_REG_R0) = 0x22;
             t.reg(DSP_REG_M0 + 4) = 7;
             t.reg(DSP_REG_N0 + 4) = 8;
             t.reg(DSP_REG_R0 + 4) = 0x12;
         },
         1,
         [](DspTest& t) {
             EXPECT_EQ(t.reg(DSP_REG_R0), 0x2Fu);
             EXPECT_EQ(t.reg(DSP_REG_R0 + 4), 0x1Au);
         }},
        {"bit-reversed with N = 0 leaves R", {pm_mem(X, X0, true, ea::post_inc_n(0), kMove)},
         [](DspTest& t) {
             // A modifier of 0 selects reverse-carry addition; an offset of 0 has no bit to add,
             // so the pointer must not move.
             t.reg(DSP_REG_M0) = 0;
             t.reg(DSP_REG_R0) = 0x1234;
         },
         1, [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_R0), 0x1234u); }},
        {"bit-reversed with N = 8", {pm_mem(X, X0, true, ea::post_inc_n(0), kMove)},
         [](DspTest& t) {
             // The carry travels downward. Adding 8 to 0x48 finds bit 3 already set, clears it and
             // carries into bit 2, which gives 0x44.
             t.reg(DSP_REG_M0) = 0;
             t.reg(DSP_REG_N0) = 8;
             t.reg(DSP_REG_R0) = 0x48;
         },
         1, [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_R0), 0x44u); }},
        {"M = 0x8000 leaves R", {pm_mem(X, X0, true, ea::post_inc(0), kMove)},
         [](DspTest& t) {
             // Under this modifier even a post-increment has no effect on the pointer.
             t.reg(DSP_REG_M0) = 0x8000;
             t.reg(DSP_REG_R0) = 0x22;
         },
         1, [](DspTest& t) { EXPECT_EQ(t.reg(DSP_REG_R0), 0x22u); }},
    };
    run_cases(*this, cases);
}

// Words that fit two rows decode to the earlier one.
TEST_F(DspTest, OverlappingRowsDecodeInTableOrder)
{
    // Pairs an opcode word with the exact text of the table row that has to claim it.
    struct Row {
        uint32_t word;
        const char* name;
    };
    // Most words come from the same builders as the other tests, with words[0] taking the opcode
    // and leaving the extension word out. Clearing the low six bits in the second entry removes
    // that field and must not change the row that matches.
    const Row rows[] = {
        // jclr on X:absolute (R0 field, register field 0-15) shadows the move
        {jclr_ea(3, X, ea::kAbs, 0).words[0], "jclr #n, [X or Y]:ea, xxxx"},
        {move_x_long(0, true, X0, 0).words[0] & ~0x3Fu, "jclr #n, [X or Y]:ea, xxxx"},
        // with R1 the bit test is rejected (immediate form) and the move wins
        {move_x_long(1, true, X0, 0).words[0], "move X:(Rn + xxxx) <-> R"},
        {move_x_long(0, true, R(0), 0).words[0], "move X:(Rn + xxxx) <-> R"},
        {move_x_long(0, true, M(0), 0).words[0], "jset #n, [X or Y]:ea, xxxx"},
        {move_y_long(0, false, X0, 0).words[0], "jsclr #n, [X or Y]:ea, xxxx"},
        {0x0A70A0, "jset #n, [X or Y]:ea, xxxx"},
        {0x0B70A0, "jsset #n, [X or Y]:ea, xxxx"},
        {0x000000, "nop"},
        {0x000008, "inc D"},
        {0x00000B, "dec D"},
        {0x0C1E00, "clb S, D"},
        {0x0C1E20, "normf S, D"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const char* name = dsp56k_instruction_name(r.word);
        // The null check is fatal, so one word without a row ends the test before the text
        // comparison.
        ASSERT_NE(name, nullptr) << std::hex << r.word;
        EXPECT_STREQ(name, r.name) << std::hex << r.word;
    }
    EXPECT_EQ(dsp56k_lookup_row(0x080000), nullptr);  // X:R class II: no row
    // For a word with a parallel move the name describes the ALU half alone, including the sign of
    // the product. An ALU code without an operation gives the text "undefined", not a null
    // pointer.
    EXPECT_STREQ(dsp56k_instruction_name(0x200000 | mul(MACR, 7, 1, true)), "macr -y1,x1,b");
    EXPECT_STREQ(dsp56k_instruction_name(0x200015), "undefined");
}

// Every condition code against every CCR value, through a short branch.
TEST_F(DspTest, ConditionCodes)
{
    // A second, independent statement of the conditions, written as plain logic on the flag bits.
    // The test compares the core with it, so it must not be built from the core's own code.
    auto expected = [](uint32_t cc, uint32_t ccr) {
        // The shift binds tighter than the mask, so each variable is a single bit, 0 or 1, and ^ 1
        // can serve as negation below.
        uint32_t c = ccr & 1, v = ccr >> 1 & 1, z = ccr >> 2 & 1, n = ccr >> 3 & 1;
        uint32_t u = ccr >> 4 & 1, e = ccr >> 5 & 1, l = ccr >> 6 & 1;
        // nv is N differing from V, the signed "less than". nr is Z set, or U and E both clear;
        // the final & 1 removes the high ones that ~ produces. With no flags set nr is 1, and with
        // U alone it is 0.
        uint32_t nv = n ^ v, nr = z | (~u & ~e & 1);
        // The second half of the table repeats the first without the inversion, so codes cc and cc
        // + 8 give opposite answers. With just the carry set, code 8 holds and code 0 does not.
        const uint32_t holds[16] = {c ^ 1, nv ^ 1, z ^ 1, n ^ 1, nr ^ 1, e ^ 1, l ^ 1, (z | nv) ^ 1,
                                    c,     nv,     z,     n,     nr,     e,     l,     z | nv};
        return holds[cc] != 0;
    };
    for (uint32_t cc = 0; cc < 16; cc++) {
        reset_all();
        // The branch is loaded once per condition code; the inner loop resets just the pc and the
        // status register, as the branch alters nothing else that matters here.
        load(kOrg, {bcc_short(cc, 5)});
        // The flags C to L occupy bits 0 to 6, so 128 values cover their combinations, and 16
        // codes make 2048 branches.
        for (uint32_t ccr = 0; ccr < 128; ccr++) {
            dsp->pc = kOrg;
            reg(DSP_REG_SR) = ccr;
            step();
            // A taken branch ends at 0x45 and one not taken at 0x41, so the pc alone reveals the
            // decision. The streamed text names the combination, since the loop sets no trace.
            EXPECT_EQ(dsp->pc, expected(cc, ccr) ? kOrg + 5 : kOrg + 1) << "cc " << cc << " ccr " << ccr;
        }
    }
}
