// Core state: memory map, decode caches, stack, register rules, loops,
// interrupts and the failure paths.
#include <filesystem>
#include <fstream>
#include <string>

#include "dsp_fixture.h"
#include "log_capture.h"

using namespace dspasm;
namespace fs = std::filesystem;

// Reset from a core in the middle of everything: every field it owns takes
// its reset value, and the memories stay as they were.
TEST_F(DspTest, ResetState)
{
    load(0x40, {rep_imm(5), inc(0), inc(0)});
    dsp->pc = 0x40;
    step(2);  // inside the repeat
    for (int i = 0; i < 64; i++) reg(i) = 0x5A5A5A & (i == DSP_REG_SP ? 0x3F : 0xFFFFFF);
    for (int i = 0; i < 16; i++) dsp->stack[0][i] = dsp->stack[1][i] = 0x1234;
    for (uint32_t i = 0; i < kDspPeriphSize; i++) dsp->periph[i] = 0x42;
    dsp->interrupt_ipl[DSP_INTER_TRAP] = -1;
    dsp56k_add_interrupt(dsp, DSP_INTER_ILLEGAL);
    dsp->interrupt_state = 2;
    dsp->interrupt_instr_fetch = dsp->interrupt_save_pc = 7;
    dsp->interrupt_pipeline_count = 3;
    dsp->interrupt_ipl_to_raise = 2;
    set_x(0x10, 0x111);
    set_y(0x10, 0x222);
    dsp->mixbuffer[3] = 0x333;
    ASSERT_NE(dsp->pram_opcache[0x41], nullptr);

    dsp56k_reset_cpu(dsp);
    EXPECT_EQ(dsp->pc, 0u);
    for (int i = 0; i < 64; i++) {
        uint32_t expect = i == DSP_REG_OMR ? 2 : (i >= DSP_REG_M0 && i < DSP_REG_M0 + 8) ? 0xFFFF : 0;
        EXPECT_EQ(reg(i), expect) << "register " << i;
    }
    for (int i = 0; i < 16; i++) EXPECT_EQ(dsp->stack[0][i] | dsp->stack[1][i], 0u);
    for (uint32_t i = 0; i < kDspPeriphSize; i++) EXPECT_EQ(dsp->periph[i], 0u);
    EXPECT_EQ(dsp->loop_rep, 0u);
    EXPECT_EQ(dsp->pc_on_rep, 0u);
    EXPECT_EQ(dsp->num_inst, 0u);
    EXPECT_EQ(dsp->interrupt_state, 0);
    EXPECT_EQ(dsp->interrupt_counter, 0);
    EXPECT_EQ(dsp->interrupt_pipeline_count, 0);
    EXPECT_EQ(dsp->interrupt_instr_fetch, 0xFFFF);
    EXPECT_EQ(dsp->interrupt_save_pc, 0xFFFF);
    for (int i = 0; i < DSP_INTER_COUNT; i++) {
        EXPECT_EQ(dsp->interrupt_ipl[i], 3);
        EXPECT_EQ(dsp->interrupt_is_pending[i], 0);
    }
    EXPECT_EQ(x(0x10), 0x111u);
    EXPECT_EQ(y(0x10), 0x222u);
    EXPECT_EQ(dsp->mixbuffer[3], 0x333u);
    EXPECT_NE(dsp->pram_opcache[0x41], nullptr);
    // And it runs from there: no repeat or interrupt is left over.
    load(0, {inc(1), inc(1)});
    step(2);
    EXPECT_EQ(acc(1), 2u);
    EXPECT_EQ(dsp->pc, 2u);
}

TEST_F(DspTest, MemoryMap)
{
    set_x(0x0C05, 0x123456);
    EXPECT_EQ(x(0x1405), 0x123456u);
    EXPECT_EQ(dsp->mixbuffer[5], 0x123456u);
    EXPECT_EQ(dsp->xram[0xC05], 0u);  // the window hides X RAM
    set_x(0x17FF, 0xABCDEF);
    EXPECT_EQ(x(0x0FFF), 0xABCDEFu);
    EXPECT_EQ(x(0x1000), 0xFFFFFFu);
    set_x(0x1000, 1);  // dropped
    EXPECT_EQ(x(0x1000), 0xFFFFFFu);
    set_x(0x10, 0xFFFFFFFF);
    EXPECT_EQ(x(0x10), 0xFFFFFFu);
    set_y(0x7FF, 7);
    EXPECT_EQ(y(0x7FF), 7u);
    set_y(0x800, 5);
    EXPECT_EQ(y(0x800), 0u);
    EXPECT_EQ(y(0x000), 0u);
    dsp->periph[0x10] = 0x42;
    EXPECT_EQ(x(0xFFFF90), 0x42u);
    set_x(0xFFFFC4, 9);
    ASSERT_EQ(periph.writes.size(), 1u);
    EXPECT_EQ(periph.writes[0].first, 0xFFFFC4u);
    EXPECT_EQ(y(0xFFFF90), 0u);  // no peripherals in Y
}

TEST_F(DspTest, RewrittenProgramWordIsDecodedAfresh)
{
    load(0x10, {nop()});
    dsp->pc = 0x10;
    step();
    ASSERT_NE(dsp->pram_opcache[0x10], nullptr);
    load(0x10, {inc(0)});
    EXPECT_EQ(dsp->pram_opcache[0x10], nullptr);
    dsp->pc = 0x10;
    step();
    EXPECT_EQ(acc(0), 1u);

    // MOVEM into P clears the cached decoding too.
    reg(DSP_REG_X0) = inc(1).words[0];
    load(0x20, {movem_aa(false, 0x30, X0), jmp(0x30)});
    load(0x30, {nop(), jmp(0x30)});
    dsp->pc = 0x30;
    step();
    dsp->pc = 0x20;
    step(3);
    EXPECT_EQ(acc(1), 1u);
}

// Parallel words keep a decoded form per address too: it must follow every
// way P memory can change.
TEST_F(DspTest, RewrittenParallelWordIsDecodedAfresh)
{
    reg(DSP_REG_X0) = 0x100000;
    reg(DSP_REG_Y0) = 0x200000;
    set_x(0, 0x000111);
    set_y(0, 0x000222);
    // mac x0,y0,a  x:(r0)+,x0  y:(r4)+,y0
    load(0x10, {pm_xy(3, 0, true, 0, 3, 0, true, 0, mul(MAC, 5, 0))});
    dsp->pc = 0x10;
    dsp_decode_stats_t before = dsp56k_decode_stats();
    step();
    EXPECT_EQ(dsp56k_decode_stats().parallel, before.parallel + 1);
    EXPECT_EQ(acc(0), acc56(0, 0x040000, 0));
    EXPECT_EQ(reg(DSP_REG_X0), 0x111u);

    // Through the memory routine: add x0,b  x:(r0)-,x1
    load(0x10, {pm_mem(X, X1, true, ea::post_dec(0), 0x48)});
    dsp->pc = 0x10;
    step();
    EXPECT_EQ(acc(1), acc56(0, 0x000111, 0));
    EXPECT_EQ(reg(DSP_REG_R0), 0u);
    EXPECT_EQ(reg(DSP_REG_X1), 0u);  // X:$0001

    // Behind the memory routine's back, with the whole cache cleared after.
    dsp->pram[0x10] = pm_none(0x13).words[0];  // clr a
    memset(dsp->pram_opcache, 0, sizeof dsp->pram_opcache);
    dsp->pc = 0x10;
    step();
    EXPECT_EQ(acc(0), 0u);
    EXPECT_EQ(acc(1), acc56(0, 0x000111, 0));

    // Running it again decodes nothing.
    before = dsp56k_decode_stats();
    dsp->pc = 0x10;
    step();
    EXPECT_EQ(dsp56k_decode_stats().parallel, before.parallel);
}

// An undefined ALU byte leaves the PC in place whatever move form carries it.
TEST_F(DspTest, UndefinedAluByteKeepsThePcInEveryParallelForm)
{
    const uint32_t kUndefined = 0x04;
    const Insn forms[] = {
        pm_none(kUndefined),
        pm_xy(3, 0, true, 0, 3, 0, true, 0, kUndefined),   // both sides load
        pm_xy(2, 1, false, 2, 3, 1, true, 3, kUndefined),  // X side stores A
        pm_mem(Y, Y1, true, ea::post_inc(2), kUndefined),
        pm_mem(X, A, false, ea::post_inc(2), kUndefined),
        pm_imm(0x12, X0, kUndefined),
        pm_update(ea::post_inc(3), kUndefined),
    };
    for (const Insn& form : forms) {
        reset_all();
        load(0x40, {form});
        dsp->pc = 0x40;
        step();
        EXPECT_EQ(dsp->pc, 0x40u) << std::hex << form.words[0];
        EXPECT_EQ(dsp->instr_cycle, 102) << std::hex << form.words[0];
        EXPECT_EQ(dsp->num_inst, 102u) << std::hex << form.words[0];
    }
}

TEST_F(DspTest, WordsSharingAHashSlotStillDecodeRight)
{
    // add #1,A and sub #5,A fold to the same 8-bit hash.
    uint32_t w1 = imm_short(IADD, 1, 0).words[0], w2 = imm_short(ISUB, 5, 0).words[0];
    ASSERT_EQ((w1 ^ w1 >> 8 ^ w1 >> 16) & 0xFF, (w2 ^ w2 >> 8 ^ w2 >> 16) & 0xFF);
    for (int round = 0; round < 3; round++) {
        reset_all();
        load(0, {imm_short(IADD, 1, 0), imm_short(ISUB, 5, 0), imm_short(IADD, 1, 0)});
        step(3);
        EXPECT_EQ(acc(0), acc56(0xFF, 0xFFFFFD, 0));
    }
    // The same word at a new address is found in the hash cache.
    reset_all();
    load(0, {inc(0), inc(0)});
    step();
    dsp_decode_stats_t before = dsp56k_decode_stats();
    step();
    dsp_decode_stats_t after = dsp56k_decode_stats();
    EXPECT_EQ(after.hash_hits, before.hash_hits + 1);
    EXPECT_EQ(after.scans, before.scans);
}

TEST_F(DspTest, SteadyStateDecodeNeverLeavesThePerAddressCache)
{
    load(0, {do_imm(10, 4), inc(0), bsr_short(3), nop(), jmp(0), rts()});
    step(200);
    dsp_decode_stats_t before = dsp56k_decode_stats();
    step(2000);
    dsp_decode_stats_t after = dsp56k_decode_stats();
    EXPECT_EQ(after.hash_hits, before.hash_hits);
    EXPECT_EQ(after.scans, before.scans);
}

TEST_F(DspTest, StackOverflowAndUnderflow)
{
    std::vector<Insn> pushes;
    for (uint32_t i = 1; i <= 16; i++) pushes.push_back(movec_imm(i, SSH));
    load(0x40, pushes);
    dsp->pc = 0x40;
    step(15);
    EXPECT_EQ(reg(DSP_REG_SP), 15u);
    EXPECT_EQ(reg(DSP_REG_SSH), 15u);
    EXPECT_EQ(dsp->interrupt_counter, 0);
    step();
    EXPECT_EQ(reg(DSP_REG_SP), 0x10u);  // SE set, P = 0
    EXPECT_EQ(reg(DSP_REG_SSH), 0u);
    EXPECT_EQ(reg(DSP_REG_SSL), 0u);
    EXPECT_EQ(dsp->interrupt_state, 1);
    EXPECT_EQ(dsp->interrupt_instr_fetch, 2);  // Stack Error vector

    reset_all();
    load(0x40, {movec_aa(false, X, 0, SSH)});
    dsp->pc = 0x40;
    step();
    EXPECT_EQ(reg(DSP_REG_SP), 0x3Fu);  // SE and UF, P = 15
    EXPECT_EQ(dsp->interrupt_instr_fetch, 2);

    reset_all();
    load(0x40, {movec_imm(3, SP), movec_imm(0x13, SP)});
    dsp->pc = 0x40;
    step();
    EXPECT_EQ(reg(DSP_REG_SP), 3u);
    EXPECT_EQ(dsp->interrupt_state, 0);
    step();
    EXPECT_EQ(reg(DSP_REG_SP), 0x10u);  // P cleared
    EXPECT_EQ(dsp->interrupt_instr_fetch, 2);
}

TEST_F(DspTest, RegisterWriteRules)
{
    load(0x40, {movec_imm(0xFF, OMR), movec_imm(0x34, SSL), movec_reg(false, A, LC),
                movec_imm(0x80, LA)});
    reg(DSP_REG_LC) = 0x8001;
    dsp->pc = 0x40;
    step(4);
    EXPECT_EQ(reg(DSP_REG_OMR), 0xC7u);
    EXPECT_EQ(reg(DSP_REG_SSL), 0u);      // no stack entry: SSL stays 0
    EXPECT_EQ(dsp->stack[1][0], 0u);
    EXPECT_EQ(acc(0), acc56(0, 0x8001, 0));
    EXPECT_EQ(reg(DSP_REG_LA), 0x80u);
}

TEST_F(DspTest, LimiterAndScaling)
{
    struct Row {
        uint64_t a;
        uint32_t mode;
        uint32_t expect;
        bool limited;
    };
    const Row rows[] = {
        {acc56(0x00, 0x800000, 0), 0, 0x7FFFFF, true},
        {acc56(0xFF, 0x800000, 0), 0, 0x800000, false},
        {acc56(0x00, 0x7FFFFF, 0xFFFFFF), 0, 0x7FFFFF, false},
        {acc56(0x80, 0, 0), 0, 0x800000, true},
        {acc56(0x00, 0x800000, 0), 1, 0x400000, false},
        {acc56(0x01, 0x000000, 0), 1, 0x7FFFFF, true},
        {acc56(0x00, 0x200000, 0x800000), 2, 0x400001, false},
        {acc56(0x00, 0x400000, 0), 2, 0x7FFFFF, true},
        // Scaled up past the 24-bit range from a value whose extension is clean.
        {acc56(0x00, 0x900000, 0), 2, 0x7FFFFF, true},
        {acc56(0xFF, 0x700000, 0), 2, 0x800000, true},
        {acc56(0xFF, 0x400000, 0), 2, 0x800000, true},
        {acc56(0xFF, 0xC00000, 0), 2, 0x800000, false},
        {acc56(0x00, 0x3FFFFF, 0x800000), 2, 0x7FFFFF, false},
    };
    for (const Row& r : rows) {
        reset_all();
        set_acc(0, r.a);
        reg(DSP_REG_SR) = r.mode << DSP_SR_S0;
        load(0, {pm_reg(A, X0, kMove)});
        step();
        EXPECT_EQ(reg(DSP_REG_X0), r.expect) << std::hex << r.a << " mode " << r.mode;
        EXPECT_EQ(flag(DSP_SR_L), r.limited) << std::hex << r.a << " mode " << r.mode;
    }
}

TEST_F(DspTest, RepCounts)
{
    load(0x40, {rep_imm(0), inc(0), nop()});
    reg(DSP_REG_LC) = 7;
    dsp->pc = 0x40;
    step(1 + 65536);
    EXPECT_EQ(acc(0), 65536u);
    EXPECT_EQ(dsp->pc, 0x42u);
    EXPECT_EQ(reg(DSP_REG_LC), 7u);
    EXPECT_EQ(dsp->loop_rep, 0u);

    reset_all();
    set_x(5, 0x10003);
    load(0x40, {rep_aa(X, 5), inc(0), nop()});
    dsp->pc = 0x40;
    run_to(0x42);
    EXPECT_EQ(acc(0), 3u);

    reset_all();
    load(0x40, {rep_imm(1), inc(0), nop()});
    dsp->pc = 0x40;
    step(2);
    EXPECT_EQ(acc(0), 1u);
    EXPECT_EQ(dsp->pc, 0x42u);
}

TEST_F(DspTest, DoLoopCountsAndExit)
{
    // DO #0 runs its body 65536 times; SR bits 8-14 end cleared.
    load(0x40, {do_imm(0, 0x42), inc(0), nop()});
    reg(DSP_REG_LA) = 0x123;
    reg(DSP_REG_LC) = 0x45;
    reg(DSP_REG_SR) = 0x0700 | (1u << DSP_SR_C);
    dsp->pc = 0x40;
    step(1 + 65536);
    EXPECT_EQ(acc(0), 65536u);
    EXPECT_EQ(dsp->pc, 0x43u);
    EXPECT_EQ(sr() & 0xFF00u, 0u);
    EXPECT_EQ(reg(DSP_REG_LA), 0x123u);
    EXPECT_EQ(reg(DSP_REG_LC), 0x45u);
    EXPECT_EQ(reg(DSP_REG_SP), 0u);

    reset_all();
    load(0x40, {do_imm(1, 0x43), inc(0), inc(1), nop()});
    dsp->pc = 0x40;
    step(3);
    EXPECT_EQ(acc(0), 1u);
    EXPECT_EQ(acc(1), 1u);
    EXPECT_EQ(dsp->pc, 0x44u);
    EXPECT_FALSE(flag(DSP_SR_LF));
}

TEST_F(DspTest, FastInterruptReturnsByItself)
{
    load(4, {inc(1), inc(1)});
    load(0x40, {ill(), nop(), nop(), nop(), nop(), nop()});
    dsp->pc = 0x40;
    std::vector<uint32_t> pcs;
    for (int i = 0; i < 8; i++) {
        step();
        pcs.push_back(dsp->pc);
    }
    EXPECT_EQ(pcs, (std::vector<uint32_t>{0x41, 0x42, 0x04, 0x05, 0x43, 0x44, 0x45, 0x46}));
    EXPECT_EQ(acc(1), 2u);
    EXPECT_EQ(reg(DSP_REG_SP), 0u);
    EXPECT_EQ(dsp->interrupt_state, 0);
}

TEST_F(DspTest, LongInterruptPushesOnceAndRtiReturns)
{
    load(4, {jsr(0x100)});
    load(0x100, {inc(1), rti()});
    load(0x40, {ill(), nop(), nop(), nop(), nop()});
    reg(DSP_REG_SR) = 0x8000 | 0x0400;  // LF and S0, cleared on entry
    reg(DSP_REG_LA) = 0x800;
    dsp->pc = 0x40;
    step(3);
    EXPECT_EQ(dsp->pc, 4u);
    EXPECT_EQ(dsp->interrupt_state, 2);
    EXPECT_EQ(reg(DSP_REG_SP), 1u);
    step();  // the JSR at the vector
    EXPECT_EQ(dsp->pc, 0x100u);
    EXPECT_EQ(reg(DSP_REG_SP), 1u);
    EXPECT_EQ(reg(DSP_REG_SSH), 0x43u);
    EXPECT_EQ(reg(DSP_REG_SSL), 0x8400u);
    EXPECT_EQ(sr() & 0x8F00u, 0x0300u);
    step(2);
    EXPECT_EQ(dsp->pc, 0x43u);
    EXPECT_EQ(sr(), 0x8400u);
    EXPECT_EQ(reg(DSP_REG_SP), 0u);
    EXPECT_EQ(acc(1), 1u);
}

// The vector's first word runs without a jump and its second is the JSR:
// the interrupt becomes long there, and the JSR pushes nothing of its own.
TEST_F(DspTest, LongInterruptFromAJsrAtTheVectorsSecondWord)
{
    load(4, {nop(), jsr(0x100)});
    load(0x100, {inc(1), rti()});
    load(0x40, {ill(), nop(), nop(), nop(), nop()});
    dsp->pc = 0x40;
    step(4);
    EXPECT_EQ(dsp->pc, 5u);
    EXPECT_EQ(dsp->interrupt_state, 2);
    step();  // the JSR
    EXPECT_EQ(dsp->pc, 0x100u);
    EXPECT_EQ(reg(DSP_REG_SP), 1u);
    EXPECT_EQ(reg(DSP_REG_SSH), 0x43u);
    EXPECT_EQ(sr() & 0x0300u, 0x0300u);
    step(2);
    EXPECT_EQ(dsp->pc, 0x43u);
    EXPECT_EQ(reg(DSP_REG_SP), 0u);
    EXPECT_EQ(acc(1), 1u);
}

// Several sources pending at once: a level-3 source at once, else the
// highest level at or above the mask, the first of equals.
TEST_F(DspTest, ArbitrationAmongPendingLevels)
{
    struct Row {
        int16_t levels[DSP_INTER_COUNT];
        uint32_t mask;
        int taken;  // source, or -1 for none
        uint16_t raise;
    };
    const Row rows[] = {
        {{1, 2, 0, 2}, 0, DSP_INTER_ILLEGAL, 3},
        {{1, 2, 3, 0}, 0, DSP_INTER_STACK_ERROR, 3},
        {{0, 0, 1, 0}, 1, DSP_INTER_STACK_ERROR, 2},
        {{0, 0, 0, 0}, 0, DSP_INTER_RESET, 1},
        {{2, 1, 2, 1}, 2, DSP_INTER_RESET, 3},
        {{0, 1, 0, 1}, 2, -1, 0},
    };
    const uint16_t vectors[DSP_INTER_COUNT] = {0x00, 0x04, 0x02, 0x08};
    for (const Row& row : rows) {
        reset_all();
        load(0x40, {nop()});
        dsp->pc = 0x40;
        reg(DSP_REG_SR) = row.mask << DSP_SR_I0;
        for (int i = 0; i < DSP_INTER_COUNT; i++) {
            dsp->interrupt_ipl[i] = row.levels[i];
            dsp56k_add_interrupt(dsp, (uint16_t)i);
        }
        step();
        SCOPED_TRACE(row.taken);
        if (row.taken < 0) {
            EXPECT_EQ(dsp->interrupt_state, 0);
            EXPECT_EQ(dsp->interrupt_counter, 4);
            continue;
        }
        EXPECT_EQ(dsp->interrupt_state, 1);
        EXPECT_EQ(dsp->interrupt_instr_fetch, vectors[row.taken]);
        EXPECT_EQ(dsp->interrupt_ipl_to_raise, row.raise);
        EXPECT_EQ(dsp->interrupt_counter, 3);
        EXPECT_EQ(dsp->interrupt_is_pending[row.taken], 0);
    }
}

TEST_F(DspTest, LoopsAndRepeatsAtTheirEdges)
{
    // A DO whose second push overflows the stack still starts its loop.
    load(0x40, {do_imm(2, 0x42), inc(0), nop()});
    reg(DSP_REG_SP) = 14;
    dsp->pc = 0x40;
    step();
    EXPECT_EQ(reg(DSP_REG_SP), 0x10u);
    EXPECT_TRUE(flag(DSP_SR_LF));
    EXPECT_EQ(reg(DSP_REG_LC), 2u);
    EXPECT_EQ(dsp->interrupt_state, 1);
    EXPECT_EQ(dsp->interrupt_instr_fetch, 2);

    // The loop end pops an emptied stack: Stack Error is taken right after
    // the instruction at LA, as at the end of any other instruction.
    reset_all();
    load(0x40, {do_imm(1, 0x43), movec_imm(0, SP), inc(0), nop()});
    dsp->pc = 0x40;
    step(3);
    EXPECT_EQ(dsp->pc, 0x44u);
    EXPECT_FALSE(flag(DSP_SR_LF));
    EXPECT_EQ(reg(DSP_REG_SP), 0x3Eu);  // SE and UF, P moved down twice from 0
    EXPECT_EQ(dsp->interrupt_state, 1);
    EXPECT_EQ(dsp->interrupt_instr_fetch, 2);
    EXPECT_EQ(dsp->interrupt_pipeline_count, 5);

    // REP of a two-word instruction repeats both words.
    reset_all();
    load(0x40, {rep_imm(3), imm_long(IADD, 0x10, 0), nop()});
    reg(DSP_REG_LC) = 9;
    dsp->pc = 0x40;
    step(4);
    EXPECT_EQ(acc(0), acc56(0, 0x30, 0));
    EXPECT_EQ(dsp->pc, 0x43u);
    EXPECT_EQ(reg(DSP_REG_LC), 9u);

    // REP at a loop's last address: the loop end comes first and takes the
    // REP's count, so it is the loop's first instruction that repeats, and
    // the loop's count is back when the repeat ends.
    reset_all();
    load(0x40, {do_imm(2, 0x43), inc(0), rep_imm(3), inc(1), nop()});
    dsp->pc = 0x40;
    step(3);
    EXPECT_EQ(dsp->pc, 0x42u);
    EXPECT_EQ(reg(DSP_REG_LC), 2u);
    EXPECT_EQ(dsp->loop_rep, 1u);
    step(2);
    EXPECT_EQ(acc(0), 3u);
    EXPECT_EQ(dsp->pc, 0x43u);
    EXPECT_EQ(reg(DSP_REG_LC), 2u);
    EXPECT_EQ(dsp->loop_rep, 0u);
    EXPECT_TRUE(flag(DSP_SR_LF));
    EXPECT_EQ(acc(1), 0u);
}

TEST_F(DspTest, InterruptLevels)
{
    load(0x40, {ill(), nop(), nop()});
    dsp->interrupt_ipl[DSP_INTER_ILLEGAL] = -1;
    dsp->pc = 0x40;
    step();
    EXPECT_EQ(dsp->interrupt_counter, 0);
    EXPECT_EQ(dsp->interrupt_state, 0);

    // Level 1 against a mask of 2: held pending until the mask drops.
    reset_all();
    load(0x40, {ill(), nop(), andi(0xFC, EE_MR), nop()});
    dsp->interrupt_ipl[DSP_INTER_ILLEGAL] = 1;
    reg(DSP_REG_SR) = 0x0200;
    dsp->pc = 0x40;
    step(2);
    EXPECT_EQ(dsp->interrupt_counter, 1);
    EXPECT_EQ(dsp->interrupt_state, 0);
    step();
    EXPECT_EQ(dsp->interrupt_counter, 0);
    EXPECT_EQ(dsp->interrupt_state, 1);
    EXPECT_EQ(dsp->interrupt_ipl_to_raise, 2);
}

TEST_F(DspTest, UndefinedAluByteRepeatsTheMove)
{
    load(0x40, {pm_mem(X, X0, true, ea::post_inc(0), 0x04)});
    dsp->pc = 0x40;
    step();
    EXPECT_EQ(dsp->pc, 0x40u);
    EXPECT_EQ(reg(DSP_REG_R0), 1u);
    EXPECT_EQ(dsp->instr_cycle, 102);
    step();
    EXPECT_EQ(reg(DSP_REG_R0), 2u);
}

// Reports are made once per word and address between resets: a runaway
// program cannot flood the log, and a new program's faults are still heard.
TEST_F(DspTest, ReportsAreMadeOncePerWordAndAddressUntilReset)
{
    ScopedWorkDir wd;
    LogCapture log;
    // An unmatched word (X:R class II): one report however long it runs.
    load(0x40, {raw_word(0x080000)});
    dsp->pc = 0x40;
    step(1000);
    EXPECT_EQ(dsp->pc, 0x40u);
    EXPECT_EQ(dsp->pram_opcache[0x40], nullptr);
    EXPECT_EQ(log.count("op = 00080000"), 1);
    EXPECT_EQ(log.count("Dsp: 0x0040: 0x080000 Illegal instruction"), 1);

    // Another undefined word at that address, after a reset and a new program.
    dsp56k_reset_cpu(dsp);
    load(0x40, {raw_word(0x090000)});
    dsp->pc = 0x40;
    step(3);
    EXPECT_EQ(log.count("op = 00090000"), 1);
    EXPECT_EQ(log.count("Dsp: 0x0040: 0x090000 Illegal instruction"), 1);
    // And a different word there without a reset.
    load(0x40, {pm_none(0x04)});
    step(3);
    EXPECT_EQ(log.count("Dsp: 0x0040: 0x200004 Illegal instruction"), 1);

    // A row without a handler: its line and the trace header each time it is
    // reported; the trace file is written once.
    load(0x50, {debug()});
    dsp->pc = 0x50;
    step(10);
    EXPECT_EQ(dsp->pc, 0x50u);
    const char* unimpl = R"(DSP: unimplemented instruction 000200 'debug' at pc 0050 \(GP\))";
    const char* header = R"(DSP GP trace \(unimplemented instruction\) -> xtrace_gp\.txt)";
    EXPECT_EQ(log.count(unimpl), 1);
    EXPECT_EQ(log.count(header), 1);
    ASSERT_TRUE(fs::exists("xtrace_gp.txt"));
    fs::remove("xtrace_gp.txt");
    dsp56k_reset_cpu(dsp);
    dsp->pc = 0x50;
    step(10);
    EXPECT_EQ(log.count(unimpl), 2);
    EXPECT_EQ(log.count(header), 2);
    EXPECT_FALSE(fs::exists("xtrace_gp.txt"));

    // Many bad addresses: the cap, one line saying so, then silence until a
    // reset re-arms the reports.
    dsp56k_reset_cpu(dsp);
    for (uint32_t a = 0x100; a < 0x200; a++) {
        load(a, {raw_word(0x090000)});
        dsp->pc = a;
        step();
    }
    const char* silenced = "DSP GP: further instruction reports silenced until the next reset";
    EXPECT_EQ(log.count("Dsp: 0x01..: 0x090000 Illegal"), (int)kDspMaxReports);
    EXPECT_EQ(log.count(silenced), 1);
    dsp56k_reset_cpu(dsp);
    dsp->pc = 0x1FF;
    step();
    EXPECT_EQ(log.count("Dsp: 0x01ff: 0x090000 Illegal instruction"), 1);
    EXPECT_EQ(log.count(silenced), 1);
}

TEST_F(DspTest, TraceDumpFormat)
{
    ScopedWorkDir wd;
    dsp_core_t* ep = new_core(false);
    xtrace_dump(ep, "test");
    std::ifstream f("xtrace_ep.txt");
    std::string line, first;
    int lines = 0;
    while (std::getline(f, line)) {
        if (lines++ == 0) first = line;
    }
    EXPECT_EQ(lines, 16384);
    EXPECT_EQ(first,
              "  pc=0000 000000 a=00:000000:000000 b=00:000000:000000 x=000000,000000 "
              "y=000000,000000 sr=0000 r=0000 0000 0000 0000 0000 0000 0000 0000 n=0 0 0 0 0 0");
    free(ep);
}

TEST_F(DspTest, ProgramSpaceEndsAt4K)
{
    LogCapture log;
    // A jump past P memory: reported once, the core stays put and keeps running.
    load(0x40, {bra(0x1000 - 0x40)});
    dsp->pc = 0x40;
    step();
    EXPECT_EQ(dsp->pc, 0x1000u);
    step(5);
    EXPECT_EQ(dsp->pc, 0x1000u);
    EXPECT_EQ(dsp->instr_cycle, 102);
    EXPECT_EQ(log.count(R"(DSP GP: program fetch at P:\$001000, outside program memory \(pc 1000\))"), 1);

    // Each address beyond P memory is a report of its own.
    reset_all();
    reg(DSP_REG_R0) = 0x1000;
    reg(DSP_REG_X0) = 0x123;
    load(0x40, {movem_ea(false, ea::ind(0), X0), movem_ea(true, ea::ind(0), X1)});
    dsp->pc = 0x40;
    reg(DSP_REG_X1) = 7;
    step(2);
    EXPECT_EQ(reg(DSP_REG_X1), 0u);
    EXPECT_EQ(dsp->pc, 0x42u);
    EXPECT_EQ(log.count(R"(DSP GP: write to P:\$001000, outside program memory \(pc 0040\))"), 1);
    EXPECT_EQ(log.count(R"(DSP GP: read of P:\$001000, outside program memory \(pc 0041\))"), 1);
    reg(DSP_REG_R0) = 0x1001;
    dsp->pc = 0x40;
    step();
    EXPECT_EQ(log.count(R"(DSP GP: write to P:\$001001)"), 1);
}

TEST_F(DspTest, ScalingModeThreeLeavesStatusClear)
{
    const uint32_t eunz = (1u << DSP_SR_E) | (1u << DSP_SR_U) | (1u << DSP_SR_N) | (1u << DSP_SR_Z);
    set_acc(0, acc56(0x80, 0, 0));  // negative, extended: N and E in the other modes
    reg(DSP_REG_SR) = (3u << DSP_SR_S0) | eunz;
    load(0, {pm_none(tst(0))});
    step();
    EXPECT_EQ(sr() & eunz, 0u);
}

// The decode caches behind the per-address one are the process's: a word
// that one core decoded, the other finds there.
TEST_F(DspTest, BothCoresShareTheTables)
{
    dsp_core_t* ep = new_core(false);
    load(0, {inc(0), inc(0)});
    for (uint32_t i = 0; i < 2; i++) dsp56k_write_memory(ep, DSP_SPACE_P, i, dec(0).words[0]);
    for (int i = 0; i < 2; i++) {
        dsp56k_execute_instruction(dsp);
        dsp56k_execute_instruction(ep);
    }
    uint32_t word = imm_short(IOR, 0x15, 1).words[0];
    dsp56k_write_memory(dsp, DSP_SPACE_P, 2, word);
    dsp56k_write_memory(ep, DSP_SPACE_P, 0x20, word);
    dsp56k_execute_instruction(dsp);
    ep->pc = 0x20;
    dsp_decode_stats_t before = dsp56k_decode_stats();
    dsp56k_execute_instruction(ep);
    dsp_decode_stats_t after = dsp56k_decode_stats();
    EXPECT_EQ(after.hash_hits, before.hash_hits + 1);
    EXPECT_EQ(after.scans, before.scans);
    EXPECT_EQ(ep->registers[DSP_REG_B1], 0x15u);
    EXPECT_EQ(acc(0), 2u);
    EXPECT_EQ(((uint64_t)ep->registers[DSP_REG_A2] << 48 | (uint64_t)ep->registers[DSP_REG_A1] << 24 |
               ep->registers[DSP_REG_A0]),
              acc56(0xFF, 0xFFFFFF, 0xFFFFFE));
    free(ep);
}
