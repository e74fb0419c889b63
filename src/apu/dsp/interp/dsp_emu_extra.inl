// Included by dsp_cpu.cpp: the instructions without a parallel move.

namespace {

inline uint32_t ext_word(dsp_core_t* dsp) { return read_memory_p(dsp, dsp->pc + 1); }

inline void set_pc(dsp_core_t* dsp, uint32_t target)
{
    dsp->pc = target & kMask24;
    dsp->cur_inst_len = 0;
}

inline uint32_t mem_read(dsp_core_t* dsp, uint32_t space, uint32_t addr)
{
    return space ? read_y(dsp, addr) : read_x(dsp, addr);
}

inline void mem_write(dsp_core_t* dsp, uint32_t space, uint32_t addr, uint32_t value)
{
    if (space)
        write_y(dsp, addr, value);
    else
        write_x(dsp, addr, value);
}

inline uint32_t space_bit6(uint32_t w) { return (w >> 6) & 1; }
inline uint32_t addr_aa(uint32_t w) { return (w >> 8) & 0x3F; }
inline uint32_t addr_pp(uint32_t w) { return 0xFFFFC0 + ((w >> 8) & 0x3F); }
inline uint32_t addr_qq(uint32_t w) { return 0xFFFF80 + ((w >> 8) & 0x3F); }
inline uint32_t bit_number(uint32_t w) { return w & 0x1F; }

// 9-bit displacement: bits 6-9 are its high four bits, bits 0-4 its low five.
inline uint32_t rel9(uint32_t w)
{
    uint32_t d = ((w >> 1) & 0x1E0) | (w & 0x1F);
    return (d & 0x100) ? d | 0xFFFFFE00u : d;
}

inline uint32_t sext7(uint32_t v) { return (v & 0x40) ? v | 0xFFFFFF80u : v; }

inline uint32_t sr(const dsp_core_t* dsp) { return dsp->registers[DSP_REG_SR]; }

// sss and SSS: {none, none, A1, B1, X0, Y0, X1, Y1}.
inline uint32_t xread_sss(const dsp_core_t* dsp, uint32_t code)
{
    static const uint8_t regs[8] = {DSP_REG_NULL, DSP_REG_NULL, DSP_REG_A1, DSP_REG_B1,
                                    DSP_REG_X0,   DSP_REG_Y0,   DSP_REG_X1, DSP_REG_Y1};
    return dsp->registers[regs[code & 7]];
}

// qqq: {none, none, A0, B0, X0, Y0, X1, Y1}.
inline uint32_t xread_qqq(const dsp_core_t* dsp, uint32_t code)
{
    static const uint8_t regs[8] = {DSP_REG_NULL, DSP_REG_NULL, DSP_REG_A0, DSP_REG_B0,
                                    DSP_REG_X0,   DSP_REG_Y0,   DSP_REG_X1, DSP_REG_Y1};
    return dsp->registers[regs[code & 7]];
}

// JJ / qq: {X0, Y0, X1, Y1}.
inline uint32_t xread_jj(const dsp_core_t* dsp, uint32_t code)
{
    static const uint8_t regs[4] = {DSP_REG_X0, DSP_REG_Y0, DSP_REG_X1, DSP_REG_Y1};
    return dsp->registers[regs[code & 3]];
}

inline int64_t sext56(uint64_t v) { return (int64_t)(v << 8) >> 8; }

}  // namespace

// Branches, jumps and calls

// A subroutine call; at the vector of a long interrupt the interrupt entry
// has already pushed, so the call only finishes the entry.
static void xbranch_sub(dsp_core_t* dsp, uint32_t ret, uint32_t target)
{
    if (dsp->interrupt_state == 2)
        dsp->interrupt_state = 1;
    else
        dsp_stack_push(dsp, ret, sr(dsp), false);
    set_pc(dsp, target);
}

static void branch_sub_push(dsp_core_t* dsp, uint32_t ret, uint32_t target)
{
    dsp_stack_push(dsp, ret, sr(dsp), false);
    set_pc(dsp, target);
}

static void emu_bcc_long(dsp_core_t* dsp)
{
    uint32_t disp = ext_word(dsp);
    dsp->cur_inst_len = 2;
    if (emu_calc_cc(dsp, dsp->cur_inst)) set_pc(dsp, dsp->pc + disp);
}

static void emu_bcc_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    if (emu_calc_cc(dsp, w >> 12)) set_pc(dsp, dsp->pc + rel9(w));
}

static void emu_bcc_rn(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    if (emu_calc_cc(dsp, w)) set_pc(dsp, dsp->pc + dsp->registers[DSP_REG_R0 + ((w >> 8) & 7)]);
}

static void emu_bra_long(dsp_core_t* dsp) { set_pc(dsp, dsp->pc + ext_word(dsp)); }

static void emu_bra_imm(dsp_core_t* dsp) { set_pc(dsp, dsp->pc + rel9(dsp->cur_inst)); }

static void emu_bra_rn(dsp_core_t* dsp)
{
    set_pc(dsp, dsp->pc + dsp->registers[DSP_REG_R0 + ((dsp->cur_inst >> 8) & 7)]);
}

static void emu_bscc_long(dsp_core_t* dsp)
{
    uint32_t disp = ext_word(dsp);
    dsp->cur_inst_len = 2;
    dsp->instr_cycle += 4;
    if (emu_calc_cc(dsp, dsp->cur_inst)) xbranch_sub(dsp, dsp->pc + 2, dsp->pc + disp);
}

static void emu_bscc_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    dsp->instr_cycle += 2;
    if (emu_calc_cc(dsp, w >> 12)) xbranch_sub(dsp, dsp->pc + 1, dsp->pc + rel9(w));
}

static void emu_bscc_rn(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    dsp->instr_cycle += 2;
    if (emu_calc_cc(dsp, w))
        xbranch_sub(dsp, dsp->pc + 1, dsp->pc + dsp->registers[DSP_REG_R0 + ((w >> 8) & 7)]);
}

static void emu_bsr_long(dsp_core_t* dsp)
{
    uint32_t disp = ext_word(dsp);
    dsp->instr_cycle += 4;
    xbranch_sub(dsp, dsp->pc + 2, dsp->pc + disp);
}

static void emu_bsr_imm(dsp_core_t* dsp)
{
    dsp->instr_cycle += 2;
    xbranch_sub(dsp, dsp->pc + 1, dsp->pc + rel9(dsp->cur_inst));
}

static void emu_bsr_rn(dsp_core_t* dsp)
{
    dsp->instr_cycle += 2;
    xbranch_sub(dsp, dsp->pc + 1,
                dsp->pc + dsp->registers[DSP_REG_R0 + ((dsp->cur_inst >> 8) & 7)]);
}

static void emu_jcc_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    dsp->instr_cycle += 2;
    if (emu_calc_cc(dsp, w >> 12)) set_pc(dsp, w & 0xFFF);
}

static void emu_jcc_ea(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, addr;
    emu_calc_ea(dsp, (w >> 8) & 0x3F, &addr);
    dsp->instr_cycle += 2;
    if (emu_calc_cc(dsp, w)) set_pc(dsp, addr);
}

static void emu_jmp_ea(dsp_core_t* dsp)
{
    uint32_t addr;
    emu_calc_ea(dsp, (dsp->cur_inst >> 8) & 0x3F, &addr);
    dsp->instr_cycle += 2;
    set_pc(dsp, addr);
}

static void emu_jmp_imm(dsp_core_t* dsp)
{
    dsp->instr_cycle += 2;
    set_pc(dsp, dsp->cur_inst & 0xFFF);
}

static void emu_jscc_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    dsp->instr_cycle += 2;
    if (emu_calc_cc(dsp, w >> 12)) branch_sub_push(dsp, dsp->pc + 1, w & 0xFFF);
}

static void emu_jscc_ea(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, addr;
    emu_calc_ea(dsp, (w >> 8) & 0x3F, &addr);
    dsp->instr_cycle += 2;
    if (emu_calc_cc(dsp, w)) branch_sub_push(dsp, dsp->pc + dsp->cur_inst_len, addr);
}

static void emu_jsr_ea(dsp_core_t* dsp)
{
    uint32_t addr;
    emu_calc_ea(dsp, (dsp->cur_inst >> 8) & 0x3F, &addr);
    dsp->instr_cycle += 2;
    xbranch_sub(dsp, dsp->pc + dsp->cur_inst_len, addr);
}

static void emu_jsr_imm(dsp_core_t* dsp)
{
    dsp->instr_cycle += 2;
    xbranch_sub(dsp, dsp->pc + 1, dsp->cur_inst & 0xFFF);
}

// Bit test and branch, jump or call: all cost 6 cycles (plus the address's).

namespace {

enum BitAction { kJump, kJumpSub, kJumpSubLong, kBranch, kBranchSubLong };

inline bool bit_is_set(uint32_t value, uint32_t w) { return (value >> bit_number(w)) & 1; }

// The operand has been read; `act` is whether the tested bit is as wanted.
template <BitAction A>
inline void bit_branch(dsp_core_t* dsp, bool act)
{
    uint32_t target = ext_word(dsp);
    dsp->cur_inst_len++;
    dsp->instr_cycle += 4;
    if (!act) return;
    uint32_t pc = dsp->pc;
    switch (A) {
    case kJump: set_pc(dsp, target); break;
    case kJumpSub: branch_sub_push(dsp, pc + 2, target); break;
    case kJumpSubLong: xbranch_sub(dsp, pc + 2, target); break;
    case kBranch: set_pc(dsp, pc + target); break;
    case kBranchSubLong: xbranch_sub(dsp, pc + 2, pc + target); break;
    }
}

template <BitAction A, bool Set>
void bit_branch_ea(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, addr;
    emu_calc_ea(dsp, (w >> 8) & 0x3F, &addr);
    bit_branch<A>(dsp, bit_is_set(mem_read(dsp, space_bit6(w), addr), w) == Set);
}

template <BitAction A, bool Set>
void bit_branch_aa(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    bit_branch<A>(dsp, bit_is_set(mem_read(dsp, space_bit6(w), addr_aa(w)), w) == Set);
}

template <BitAction A, bool Set>
void bit_branch_pp(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    bit_branch<A>(dsp, bit_is_set(mem_read(dsp, space_bit6(w), addr_pp(w)), w) == Set);
}

template <BitAction A, bool Set>
void bit_branch_qq(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    bit_branch<A>(dsp, bit_is_set(mem_read(dsp, space_bit6(w), addr_qq(w)), w) == Set);
}

template <BitAction A, bool Set>
void bit_branch_reg(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    bit_branch<A>(dsp, bit_is_set(read_reg(dsp, (w >> 8) & 0x3F), w) == Set);
}

}  // namespace

static void emu_brclr_pp(dsp_core_t* dsp) { bit_branch_pp<kBranch, false>(dsp); }
static void emu_brclr_qq(dsp_core_t* dsp) { bit_branch_qq<kBranch, false>(dsp); }
static void emu_brclr_reg(dsp_core_t* dsp) { bit_branch_reg<kBranch, false>(dsp); }
static void emu_brset_pp(dsp_core_t* dsp) { bit_branch_pp<kBranch, true>(dsp); }
static void emu_brset_qq(dsp_core_t* dsp) { bit_branch_qq<kBranch, true>(dsp); }
static void emu_brset_reg(dsp_core_t* dsp) { bit_branch_reg<kBranch, true>(dsp); }
static void emu_bsclr_qq(dsp_core_t* dsp) { bit_branch_qq<kBranchSubLong, false>(dsp); }
static void emu_bsset_qq(dsp_core_t* dsp) { bit_branch_qq<kBranchSubLong, true>(dsp); }

static void emu_jclr_ea(dsp_core_t* dsp) { bit_branch_ea<kJump, false>(dsp); }
static void emu_jclr_aa(dsp_core_t* dsp) { bit_branch_aa<kJump, false>(dsp); }
static void emu_jclr_pp(dsp_core_t* dsp) { bit_branch_pp<kJump, false>(dsp); }
static void emu_jclr_qq(dsp_core_t* dsp) { bit_branch_qq<kJump, false>(dsp); }
static void emu_jclr_reg(dsp_core_t* dsp) { bit_branch_reg<kJump, false>(dsp); }
static void emu_jset_ea(dsp_core_t* dsp) { bit_branch_ea<kJump, true>(dsp); }
static void emu_jset_aa(dsp_core_t* dsp) { bit_branch_aa<kJump, true>(dsp); }
static void emu_jset_pp(dsp_core_t* dsp) { bit_branch_pp<kJump, true>(dsp); }
static void emu_jset_qq(dsp_core_t* dsp) { bit_branch_qq<kJump, true>(dsp); }
static void emu_jset_reg(dsp_core_t* dsp) { bit_branch_reg<kJump, true>(dsp); }

static void emu_jsclr_ea(dsp_core_t* dsp) { bit_branch_ea<kJumpSub, false>(dsp); }
static void emu_jsclr_aa(dsp_core_t* dsp) { bit_branch_aa<kJumpSub, false>(dsp); }
static void emu_jsclr_pp(dsp_core_t* dsp) { bit_branch_pp<kJumpSub, false>(dsp); }
static void emu_jsclr_qq(dsp_core_t* dsp) { bit_branch_qq<kJumpSubLong, false>(dsp); }
static void emu_jsclr_reg(dsp_core_t* dsp) { bit_branch_reg<kJumpSub, false>(dsp); }
static void emu_jsset_ea(dsp_core_t* dsp) { bit_branch_ea<kJumpSub, true>(dsp); }
static void emu_jsset_aa(dsp_core_t* dsp) { bit_branch_aa<kJumpSub, true>(dsp); }
static void emu_jsset_pp(dsp_core_t* dsp) { bit_branch_pp<kJumpSub, true>(dsp); }
static void emu_jsset_qq(dsp_core_t* dsp) { bit_branch_qq<kJumpSubLong, true>(dsp); }
static void emu_jsset_reg(dsp_core_t* dsp) { bit_branch_reg<kJumpSub, true>(dsp); }

// Hardware loops and returns

static void dsp_loop_pop(dsp_core_t* dsp);

static void do_start(dsp_core_t* dsp, uint32_t count, uint32_t la)
{
    uint32_t* r = dsp->registers;
    dsp_stack_push(dsp, r[DSP_REG_LA], r[DSP_REG_LC], false);
    r[DSP_REG_LA] = la & 0xFFFF;
    dsp->cur_inst_len = 2;
    dsp_stack_push(dsp, dsp->pc + 2, r[DSP_REG_SR], false);
    r[DSP_REG_SR] |= SR_LF;
    r[DSP_REG_LC] = count & 0xFFFF;
    dsp->instr_cycle += 4;
}

static void emu_do_ea(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, addr;
    emu_calc_ea(dsp, (w >> 8) & 0x3F, &addr);
    uint32_t count = mem_read(dsp, space_bit6(w), addr);
    do_start(dsp, count, ext_word(dsp));
}

static void emu_do_aa(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    uint32_t count = mem_read(dsp, space_bit6(w), addr_aa(w));
    do_start(dsp, count, ext_word(dsp));
}

static void emu_do_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    do_start(dsp, ((w & 0xF) << 8) | ((w >> 8) & 0xFF), ext_word(dsp));
}

// Reading the count first lets a limited accumulator set L before SR is pushed.
static void emu_do_reg(dsp_core_t* dsp)
{
    uint32_t count = read_reg(dsp, (dsp->cur_inst >> 8) & 0x3F);
    do_start(dsp, count, ext_word(dsp));
}

static void emu_dor_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    do_start(dsp, ((w & 0xF) << 8) | ((w >> 8) & 0xFF), dsp->pc + ext_word(dsp));
}

static void emu_dor_reg(dsp_core_t* dsp)
{
    uint32_t count = read_reg(dsp, (dsp->cur_inst >> 8) & 0x3F);
    do_start(dsp, count, dsp->pc + ext_word(dsp));
}

static void emu_enddo(dsp_core_t* dsp) { dsp_loop_pop(dsp); }

static void emu_brkcc(dsp_core_t* dsp)
{
    if (!emu_calc_cc(dsp, dsp->cur_inst)) return;
    set_pc(dsp, dsp->registers[DSP_REG_LA] + 1);
    dsp_loop_pop(dsp);
}

static void rep_start(dsp_core_t* dsp, uint32_t count)
{
    uint32_t* r = dsp->registers;
    r[DSP_REG_LCSAVE] = r[DSP_REG_LC];
    dsp->loop_rep = 1;
    dsp->postexec_slow = 1;
    dsp->pc_on_rep = 1;
    r[DSP_REG_LC] = count;
    dsp->instr_cycle += 2;
}

// A memory count keeps all 24 bits; only its low 16 take effect.
static void emu_rep_ea(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, addr;
    emu_calc_ea(dsp, (w >> 8) & 0x3F, &addr);
    rep_start(dsp, mem_read(dsp, space_bit6(w), addr));
}

static void emu_rep_aa(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    rep_start(dsp, mem_read(dsp, space_bit6(w), addr_aa(w)));
}

static void emu_rep_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    rep_start(dsp, ((w & 0xF) << 8) | ((w >> 8) & 0xFF));
}

static void emu_rep_reg(dsp_core_t* dsp)
{
    rep_start(dsp, read_reg(dsp, (dsp->cur_inst >> 8) & 0x3F) & 0xFFFF);
}

static void emu_rts(dsp_core_t* dsp)
{
    uint32_t pc, ssl;
    dsp_stack_pop(dsp, &pc, &ssl);
    set_pc(dsp, pc);
    dsp->instr_cycle += 2;
}

// RTI restores SR as stored, without the register-write mask.
static void emu_rti(dsp_core_t* dsp)
{
    uint32_t pc, ssl;
    dsp_stack_pop(dsp, &pc, &ssl);
    set_pc(dsp, pc);
    dsp->registers[DSP_REG_SR] = ssl & 0xFFFF;
    dsp->instr_cycle += 2;
}

static void emu_illegal(dsp_core_t* dsp) { dsp56k_add_interrupt(dsp, DSP_INTER_ILLEGAL); }

static void emu_nop(dsp_core_t*) {}
static void emu_nop_extra(dsp_core_t*) {}

// STOP and WAIT do not halt: only the device layer stops a core.
static void emu_stop(dsp_core_t*) {}
static void emu_wait(dsp_core_t*) {}
static void emu_reset(dsp_core_t* dsp) { dsp->instr_cycle += 2; }

// Immediate arithmetic and logic

namespace {

enum ImmOp { kImmAdd, kImmSub, kImmCmp };

template <ImmOp Op>
inline void imm_arith(dsp_core_t* dsp, unsigned d, Acc s)
{
    uint32_t c, v;
    Acc acc = acc_load(dsp, d);
    Acc r = Op == kImmAdd ? dsp_add56(acc, s, &c, &v) : dsp_sub56(acc, s, &c, &v);
    uint32_t f = with_cv(sr(dsp), c, v);
    if (Op == kImmCmp)
        dsp->registers[DSP_REG_SR] = emu_ccr_update_e_u_n_z(f, r);
    else
        store_acc_flags(dsp, d, r, f);
}

inline Acc imm6_at24(uint32_t w) { return {(w >> 8) & 0x3F, 0}; }

inline Acc long_at24(dsp_core_t* dsp)
{
    dsp->cur_inst_len = 2;
    return acc_from24(ext_word(dsp));
}

inline unsigned dst_bit3(uint32_t w) { return (w >> 3) & 1; }

}  // namespace

static void emu_add_imm(dsp_core_t* dsp)
{
    imm_arith<kImmAdd>(dsp, dst_bit3(dsp->cur_inst), imm6_at24(dsp->cur_inst));
}
static void emu_add_long(dsp_core_t* dsp)
{
    imm_arith<kImmAdd>(dsp, dst_bit3(dsp->cur_inst), long_at24(dsp));
}
static void emu_sub_imm(dsp_core_t* dsp)
{
    imm_arith<kImmSub>(dsp, dst_bit3(dsp->cur_inst), imm6_at24(dsp->cur_inst));
}
static void emu_sub_long(dsp_core_t* dsp)
{
    imm_arith<kImmSub>(dsp, dst_bit3(dsp->cur_inst), long_at24(dsp));
}
static void emu_cmp_imm(dsp_core_t* dsp)
{
    imm_arith<kImmCmp>(dsp, dst_bit3(dsp->cur_inst), imm6_at24(dsp->cur_inst));
}
static void emu_cmp_long(dsp_core_t* dsp)
{
    imm_arith<kImmCmp>(dsp, dst_bit3(dsp->cur_inst), long_at24(dsp));
}

static void emu_and_imm(dsp_core_t* dsp)
{
    unsigned d = dst_bit3(dsp->cur_inst);
    store_d1(dsp, d, dsp->registers[DSP_REG_A1 + d] & ((dsp->cur_inst >> 8) & 0x3F), sr(dsp));
}
static void emu_and_long(dsp_core_t* dsp)
{
    unsigned d = dst_bit3(dsp->cur_inst);
    dsp->cur_inst_len = 2;
    store_d1(dsp, d, dsp->registers[DSP_REG_A1 + d] & ext_word(dsp), sr(dsp));
}
static void emu_or_imm(dsp_core_t* dsp)
{
    unsigned d = dst_bit3(dsp->cur_inst);
    store_d1(dsp, d, dsp->registers[DSP_REG_A1 + d] | ((dsp->cur_inst >> 8) & 0x3F), sr(dsp));
}
static void emu_or_long(dsp_core_t* dsp)
{
    unsigned d = dst_bit3(dsp->cur_inst);
    dsp->cur_inst_len = 2;
    store_d1(dsp, d, dsp->registers[DSP_REG_A1 + d] | ext_word(dsp), sr(dsp));
}
static void emu_eor_imm(dsp_core_t* dsp)
{
    unsigned d = dst_bit3(dsp->cur_inst);
    store_d1(dsp, d, dsp->registers[DSP_REG_A1 + d] ^ ((dsp->cur_inst >> 8) & 0x3F), sr(dsp));
}
static void emu_eor_long(dsp_core_t* dsp)
{
    unsigned d = dst_bit3(dsp->cur_inst);
    dsp->cur_inst_len = 2;
    store_d1(dsp, d, dsp->registers[DSP_REG_A1 + d] ^ ext_word(dsp), sr(dsp));
}

// ANDI and ORI write the control registers without the write masks.
static void emu_andi(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, imm = (w >> 8) & 0xFF;
    uint32_t* r = dsp->registers;
    switch (w & 3) {
    case 0: r[DSP_REG_SR] &= (imm << 8) | 0xFF; break;
    case 1: r[DSP_REG_SR] &= imm | 0xFF00; break;
    case 2: r[DSP_REG_OMR] &= imm; break;
    default: break;
    }
}

static void emu_ori(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, imm = (w >> 8) & 0xFF;
    uint32_t* r = dsp->registers;
    switch (w & 3) {
    case 0: r[DSP_REG_SR] |= imm << 8; break;
    case 1: r[DSP_REG_SR] |= imm; break;
    case 2: r[DSP_REG_OMR] |= imm; break;
    default: break;
    }
}

// Multi-bit shifts

// Accumulator s shifted into d by n (0-63). NORMF shifts by these rules
// but keeps C (keep_c).
static void shift_left56(dsp_core_t* dsp, unsigned s, unsigned d, uint32_t n, bool keep_c = false)
{
    uint64_t v = acc_get(dsp, s);
    uint32_t f = sr(dsp) & ~(SR_V | (keep_c ? 0 : SR_C));
    if (n == 0) {
        store_flags(dsp, d, v, f);
        return;
    }
    uint64_t res = n >= 56 ? 0 : (v << n) & kMask56;
    uint32_t c = n <= 56 ? bit_of(v, 56 - n) : 0;
    uint64_t out_mask = n >= 56 ? kMask56 : kMask56 & ~((1ull << (56 - n)) - 1);
    uint32_t ov = bit_of(v, 55) ^ bit_of(res, 55);
    uint32_t lost = (v & out_mask) != 0;
    if (!keep_c) f |= c;
    f |= (ov << DSP_SR_V) | ((ov | lost) << DSP_SR_L);
    store_flags(dsp, d, res, f);
}

static void shift_right56(dsp_core_t* dsp, unsigned s, unsigned d, uint32_t n, bool keep_c = false)
{
    uint64_t v = acc_get(dsp, s);
    uint32_t f = sr(dsp) & ~(SR_V | (keep_c ? 0 : SR_C));
    if (n == 0) {
        store_flags(dsp, d, v, f);
        return;
    }
    uint32_t m = n > 56 ? 56 : n;
    uint64_t res = (uint64_t)(sext56(v) >> (m > 55 ? 63 : m)) & kMask56;
    if (!keep_c) f |= bit_of(v, m - 1);
    store_flags(dsp, d, res, f);
}

static void emu_asl_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    shift_left56(dsp, (w >> 7) & 1, w & 1, (w >> 1) & 0x3F);
}

static void emu_asl_reg(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    shift_left56(dsp, (w >> 4) & 1, w & 1, xread_sss(dsp, w >> 1) & 0x3F);
}

static void emu_asr_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    shift_right56(dsp, (w >> 7) & 1, w & 1, (w >> 1) & 0x3F);
}

static void emu_asr_reg(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    shift_right56(dsp, (w >> 4) & 1, w & 1, xread_sss(dsp, w >> 1) & 0x3F);
}

static void emu_lsl_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, n = (w >> 1) & 0x1F;
    for (uint32_t i = 0; i < n; i++) {
        if (w & 1)
            emu_lsl<1>(dsp);
        else
            emu_lsl<0>(dsp);
    }
}

static void emu_lsl_reg(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, d = w & 1;
    uint32_t n = xread_sss(dsp, w >> 1) & 0x3F;
    uint32_t d1 = dsp->registers[DSP_REG_A1 + d];
    uint32_t c = (n >= 1 && n <= 24) ? (d1 >> (24 - n)) & 1 : 0;
    store_d1(dsp, d, n < 24 ? d1 << n : 0, (sr(dsp) & ~SR_C) | c);
}

static void lsr_n(dsp_core_t* dsp, uint32_t d, uint32_t n)
{
    uint32_t d1 = dsp->registers[DSP_REG_A1 + d];
    uint32_t c = (n >= 1 && n <= 24) ? (d1 >> (n - 1)) & 1 : 0;
    store_d1(dsp, d, n < 24 ? d1 >> n : 0, (sr(dsp) & ~SR_C) | c);
}

static void emu_lsr_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    lsr_n(dsp, w & 1, (w >> 1) & 0x1F);
}

static void emu_lsr_reg(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    lsr_n(dsp, w & 1, xread_sss(dsp, w >> 1) & 0x3F);
}

// Bit manipulation: C takes the old bit; 4 cycles plus the address's.

namespace {

enum BitOp { kBchg, kBclr, kBset, kBtst };

template <BitOp Op>
inline uint32_t bit_apply(dsp_core_t* dsp, uint32_t value)
{
    uint32_t w = dsp->cur_inst, mask = 1u << bit_number(w);
    uint32_t* r = dsp->registers;
    r[DSP_REG_SR] = (r[DSP_REG_SR] & ~SR_C) | ((value & mask) ? SR_C : 0);
    dsp->instr_cycle += 2;
    switch (Op) {
    case kBchg: return value ^ mask;
    case kBclr: return value & ~mask;
    case kBset: return value | mask;
    default: return value;
    }
}

template <BitOp Op>
inline void bit_mem(dsp_core_t* dsp, uint32_t space, uint32_t addr)
{
    uint32_t v = bit_apply<Op>(dsp, mem_read(dsp, space, addr));
    if (Op != kBtst) mem_write(dsp, space, addr, v);
}

template <BitOp Op>
void bit_ea(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, addr;
    emu_calc_ea(dsp, (w >> 8) & 0x3F, &addr);
    bit_mem<Op>(dsp, space_bit6(w), addr);
}

template <BitOp Op>
void bit_aa(dsp_core_t* dsp)
{
    bit_mem<Op>(dsp, space_bit6(dsp->cur_inst), addr_aa(dsp->cur_inst));
}

template <BitOp Op>
void bit_pp(dsp_core_t* dsp)
{
    bit_mem<Op>(dsp, space_bit6(dsp->cur_inst), addr_pp(dsp->cur_inst));
}

template <BitOp Op>
void bit_qq(dsp_core_t* dsp)
{
    bit_mem<Op>(dsp, space_bit6(dsp->cur_inst), addr_qq(dsp->cur_inst));
}

template <BitOp Op>
void bit_reg(dsp_core_t* dsp)
{
    uint32_t reg = (dsp->cur_inst >> 8) & 0x3F;
    uint32_t v = bit_apply<Op>(dsp, read_reg(dsp, reg));
    if (Op != kBtst) dsp_write_reg(dsp, reg, v);
}

}  // namespace

static void emu_bchg_ea(dsp_core_t* dsp) { bit_ea<kBchg>(dsp); }
static void emu_bchg_aa(dsp_core_t* dsp) { bit_aa<kBchg>(dsp); }
static void emu_bchg_pp(dsp_core_t* dsp) { bit_pp<kBchg>(dsp); }
static void emu_bchg_qq(dsp_core_t* dsp) { bit_qq<kBchg>(dsp); }
static void emu_bchg_reg(dsp_core_t* dsp) { bit_reg<kBchg>(dsp); }
static void emu_bclr_ea(dsp_core_t* dsp) { bit_ea<kBclr>(dsp); }
static void emu_bclr_aa(dsp_core_t* dsp) { bit_aa<kBclr>(dsp); }
static void emu_bclr_pp(dsp_core_t* dsp) { bit_pp<kBclr>(dsp); }
static void emu_bclr_qq(dsp_core_t* dsp) { bit_qq<kBclr>(dsp); }
static void emu_bclr_reg(dsp_core_t* dsp) { bit_reg<kBclr>(dsp); }
static void emu_bset_ea(dsp_core_t* dsp) { bit_ea<kBset>(dsp); }
static void emu_bset_aa(dsp_core_t* dsp) { bit_aa<kBset>(dsp); }
static void emu_bset_pp(dsp_core_t* dsp) { bit_pp<kBset>(dsp); }
static void emu_bset_qq(dsp_core_t* dsp) { bit_qq<kBset>(dsp); }
static void emu_bset_reg(dsp_core_t* dsp) { bit_reg<kBset>(dsp); }
static void emu_btst_ea(dsp_core_t* dsp) { bit_ea<kBtst>(dsp); }
static void emu_btst_aa(dsp_core_t* dsp) { bit_aa<kBtst>(dsp); }
static void emu_btst_pp(dsp_core_t* dsp) { bit_pp<kBtst>(dsp); }
static void emu_btst_qq(dsp_core_t* dsp) { bit_qq<kBtst>(dsp); }
static void emu_btst_reg(dsp_core_t* dsp) { bit_reg<kBtst>(dsp); }

// Normalisation, division and the remaining arithmetic

// CLB: 9 minus the count of leading bits equal to the sign, so a normalised
// value gives 0 and zero gives 0.
static void emu_clb(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    unsigned d = w & 1;
    uint64_t v = acc_get(dsp, (w >> 1) & 1);
    uint32_t res = 0;
    if (v != 0) {
        uint64_t x = (v & kBit55) ? ~v & kMask56 : v;
        int k = x == 0 ? 56 : __builtin_clzll(x) - 8;
        res = (uint32_t)(9 - k) & kMask24;
    }
    acc_set24(dsp, d, res);
    uint32_t f = sr(dsp) & ~(SR_N | SR_Z | SR_V);
    if (res & 0x800000) f |= SR_N;
    if (res == 0) f |= SR_Z;
    dsp->registers[DSP_REG_SR] = f;
}

static void emu_cmpu(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    unsigned d = w & 1;
    uint32_t src;
    switch ((w >> 1) & 7) {
    case 0: src = emu_pm_read_accu24(dsp, DSP_REG_A + (d ^ 1)); break;
    case 4: src = dsp->registers[DSP_REG_X0]; break;
    case 5: src = dsp->registers[DSP_REG_Y0]; break;
    case 6: src = dsp->registers[DSP_REG_X1]; break;
    case 7: src = dsp->registers[DSP_REG_Y1]; break;
    default: src = 0; break;
    }
    uint32_t c, v;
    uint64_t r = dsp_sub56(acc_get(dsp, d), sext56_from24(src), &c, &v);
    uint32_t f = sr(dsp) & ~(SR_C | SR_V | SR_Z | SR_N);
    f |= c;
    if (r == 0) f |= SR_Z;
    if (r & kBit55) f |= SR_N;
    dsp->registers[DSP_REG_SR] = f;
}

template <bool Dec, unsigned D>
DSP_INLINE void inc_dec(dsp_core_t* dsp)
{
    uint32_t c, v;
    Acc r = Dec ? dsp_sub56(acc_load(dsp, D), {0, 1}, &c, &v) : dsp_add56(acc_load(dsp, D), {0, 1}, &c, &v);
    store_acc_flags(dsp, D, r, with_cv(sr(dsp), c, v));
}

static void emu_inc(dsp_core_t* dsp)
{
    if (dsp->cur_inst & 1)
        inc_dec<false, 1>(dsp);
    else
        inc_dec<false, 0>(dsp);
}

static void emu_dec(dsp_core_t* dsp)
{
    if (dsp->cur_inst & 1)
        inc_dec<true, 1>(dsp);
    else
        inc_dec<true, 0>(dsp);
}

// INC and DEC as routines of their own per accumulator: loop counters in
// accumulators are common in control code.
template <bool Dec, unsigned D>
DSP_EXEC_ATTR void exec_inc_dec(dsp_core_t* dsp, const dsp_decoded_t*)
{
    uint32_t pc = begin_fixed(dsp);
    inc_dec<Dec, D>(dsp);
    end_instruction(dsp, pc, 1, 2);
}

// One non-restoring division step.
static void emu_div(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    unsigned d = (w >> 3) & 1;
    uint32_t s = xread_jj(dsp, w >> 4);
    uint64_t old = acc_get(dsp, d);
    uint32_t f = sr(dsp);
    uint64_t shifted = ((old << 1) | (f & SR_C)) & kMask56;
    uint64_t sv = sext56_from24(s);
    uint64_t r = bit_of(old, 55) != ((s >> 23) & 1) ? shifted + sv : shifted - sv;
    r &= kMask56;
    // V when the shift changes the sign; L goes with V, as for every
    // operation that sets V.
    f = with_cv(f, bit_of(r, 55) ^ 1, bit_of(old, 55) ^ bit_of(old, 54));
    acc_set(dsp, d, r);
    dsp->registers[DSP_REG_SR] = f;
}

namespace {

// Bit-field control word: width in bits 12-17, offset in bits 0-5.
inline uint64_t xbitfield_extract(uint64_t src, uint32_t ctrl, bool is_signed)
{
    uint32_t width = (ctrl >> 12) & 0x3F, offset = ctrl & 0x3F;
    if (width == 0 || offset >= 56) return 0;
    uint64_t mask = (1ull << width) - 1;
    uint64_t field = (src >> offset) & mask;
    if (is_signed && ((field >> (width - 1)) & 1)) field |= ~mask;
    return field & kMask56;
}

// Widths of 32 and above insert through a 32-bit mask of ones.
inline uint64_t xbitfield_insert(uint64_t dst, uint32_t value, uint32_t ctrl)
{
    uint32_t width = (ctrl >> 12) & 0x3F, offset = ctrl & 0x3F;
    if (offset > 55) return dst;
    uint64_t mask = width >= 32 ? 0xFFFFFFFFull : (1ull << width) - 1;
    dst = (dst & ~(mask << offset)) | (((uint64_t)value & mask) << offset);
    return dst & kMask56;
}

inline void bitfield_store(dsp_core_t* dsp, unsigned d, uint64_t v)
{
    store_flags(dsp, d, v, sr(dsp) & ~(SR_C | SR_V));
}

}  // namespace

static void emu_extract_reg(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    bitfield_store(dsp, w & 1,
                   xbitfield_extract(acc_get(dsp, (w >> 4) & 1), xread_sss(dsp, w >> 1), true));
}

static void emu_extract_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    dsp->cur_inst_len = 2;
    bitfield_store(dsp, w & 1, xbitfield_extract(acc_get(dsp, (w >> 4) & 1), ext_word(dsp), true));
}

static void emu_extractu_reg(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    bitfield_store(dsp, w & 1,
                   xbitfield_extract(acc_get(dsp, (w >> 4) & 1), xread_sss(dsp, w >> 1), false));
}

static void emu_extractu_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    dsp->cur_inst_len = 2;
    bitfield_store(dsp, w & 1,
                   xbitfield_extract(acc_get(dsp, (w >> 4) & 1), ext_word(dsp), false));
}

static void emu_insert_reg(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    unsigned d = w & 1;
    bitfield_store(dsp, d,
                   xbitfield_insert(acc_get(dsp, d), xread_qqq(dsp, w >> 4), xread_sss(dsp, w >> 1)));
}

static void emu_insert_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    unsigned d = w & 1;
    dsp->cur_inst_len = 2;
    bitfield_store(dsp, d, xbitfield_insert(acc_get(dsp, d), xread_qqq(dsp, w >> 4), ext_word(dsp)));
}

static void emu_merge(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    unsigned d = w & 1;
    uint32_t s = xread_sss(dsp, w >> 1);
    uint32_t d1 = ((s << 12) & 0xFFF000) | (dsp->registers[DSP_REG_A1 + d] & 0xFFF);
    store_d1(dsp, d, d1, sr(dsp));
}

static void emu_mpyi(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    unsigned d = (w >> 3) & 1;
    uint64_t p = acc_to64(dsp_mul56(xread_jj(dsp, w >> 4), ext_word(dsp)));
    if (w & 4) p = (0 - p) & kMask56;
    dsp->cur_inst_len = 2;
    store_flags(dsp, d, p, sr(dsp) & ~SR_V);
}

static void emu_norm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    unsigned d = (w >> 3) & 1;
    uint32_t n = (w >> 8) & 7;
    uint32_t* r = dsp->registers;
    uint32_t f = r[DSP_REG_SR];
    uint64_t v = acc_get(dsp, d);
    if (!(f & SR_E) && (f & SR_U) && !(f & SR_Z)) {
        uint32_t out = bit_of(v, 55), ov = out ^ bit_of(v, 54);
        v = (v << 1) & kMask56;
        f = with_cv(f, out, ov) | (out << DSP_SR_L);
        r[DSP_REG_R0 + n] = (r[DSP_REG_R0 + n] - 1) & 0xFFFF;
    } else if (f & SR_E) {
        f = with_cv(f, bit_of(v, 0), 0);
        v = dsp_asr56(v);
        r[DSP_REG_R0 + n] = (r[DSP_REG_R0 + n] + 1) & 0xFFFF;
    } else {
        f &= ~(SR_C | SR_V);
    }
    store_flags(dsp, d, v, f);
}

// NORMF: a negative count shifts left, a positive one right, each at most
// 56 places; C is kept.
static void emu_normf(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    unsigned d = w & 1;
    int32_t count = sext24(xread_sss(dsp, w >> 1));
    if (count < 0)
        shift_left56(dsp, d, d, count < -56 ? 56 : (uint32_t)-count, true);
    else
        shift_right56(dsp, d, d, count > 56 ? 56 : (uint32_t)count, true);
}

static void emu_lua(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, n = (w >> 8) & 7, addr;
    uint32_t* r = dsp->registers;
    uint32_t saved = r[DSP_REG_R0 + n];
    emu_calc_ea(dsp, (w >> 8) & 0x1F, &addr);
    uint32_t updated = r[DSP_REG_R0 + n];
    r[DSP_REG_R0 + n] = saved;
    r[DSP_REG_R0 + (w & 0xF)] = updated & 0xFFFF;
    dsp->instr_cycle += 2;
}

static void emu_lua_rel(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, n = (w >> 8) & 7;
    uint32_t disp = sext7((((w >> 11) & 7) << 4) | ((w >> 4) & 0xF));
    uint32_t* r = dsp->registers;
    r[DSP_REG_R0 + (w & 0xF)] = ((r[DSP_REG_R0 + n] + disp) & kMask24) & 0xFFFF;
    dsp->instr_cycle += 2;
}

// Tcc source/destination pairs by JJJd.
static const uint8_t registers_tcc[16][2] = {
    {DSP_REG_B, DSP_REG_A},     {DSP_REG_A, DSP_REG_B},     {DSP_REG_NULL, DSP_REG_B},
    {DSP_REG_NULL, DSP_REG_B},  {DSP_REG_NULL, DSP_REG_B},  {DSP_REG_NULL, DSP_REG_B},
    {DSP_REG_NULL, DSP_REG_B},  {DSP_REG_NULL, DSP_REG_B},  {DSP_REG_X0, DSP_REG_A},
    {DSP_REG_X0, DSP_REG_B},    {DSP_REG_Y0, DSP_REG_A},    {DSP_REG_Y0, DSP_REG_B},
    {DSP_REG_X1, DSP_REG_A},    {DSP_REG_X1, DSP_REG_B},    {DSP_REG_Y1, DSP_REG_A},
    {DSP_REG_Y1, DSP_REG_B},
};

static void emu_tcc(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    if (!emu_calc_cc(dsp, w >> 12)) return;
    uint32_t* r = dsp->registers;
    bool acc_move = (w & 0x10000) || !(w & 0x800);
    bool r_move = (w & 0x10000) || (w & 0x800);
    if (acc_move) {
        const uint8_t* pair = registers_tcc[(w >> 3) & 0xF];
        unsigned dst = pair[1] & 1;
        if (pair[0] == DSP_REG_A || pair[0] == DSP_REG_B)
            acc_set(dsp, dst, acc_get(dsp, pair[0] & 1));
        else
            acc_set(dsp, dst, sext56_from24(r[pair[0]]));
    }
    if (r_move) r[DSP_REG_R0 + (w & 7)] = r[DSP_REG_R0 + ((w >> 8) & 7)];
}

// Moves

static void move_long(dsp_core_t* dsp, uint32_t space)
{
    uint32_t w = dsp->cur_inst;
    uint32_t addr = (dsp->registers[DSP_REG_R0 + ((w >> 8) & 7)] + ext_word(dsp)) & kMask24;
    uint32_t reg = w & 0x3F;
    dsp->cur_inst_len = 2;
    if (w & 0x40)
        dsp_write_reg(dsp, reg, mem_read(dsp, space, addr));
    else
        mem_write(dsp, space, addr, read_reg(dsp, reg));
}

static void emu_move_x_long(dsp_core_t* dsp) { move_long(dsp, DSP_SPACE_X); }
static void emu_move_y_long(dsp_core_t* dsp) { move_long(dsp, DSP_SPACE_Y); }

// Short displacement: bits 11-16 high six, bit 6 the low bit.
static void move_short(dsp_core_t* dsp, uint32_t space)
{
    uint32_t w = dsp->cur_inst;
    uint32_t disp = sext7((((w >> 11) & 0x3F) << 1) | ((w >> 6) & 1));
    uint32_t addr = (dsp->registers[DSP_REG_R0 + ((w >> 8) & 7)] + disp) & kMask24;
    uint32_t reg = w & 0xF;
    if (w & 0x10)
        dsp_write_reg(dsp, reg, mem_read(dsp, space, addr));
    else
        mem_write(dsp, space, addr, read_reg(dsp, reg));
}

static void emu_move_x_imm(dsp_core_t* dsp) { move_short(dsp, DSP_SPACE_X); }
static void emu_move_y_imm(dsp_core_t* dsp) { move_short(dsp, DSP_SPACE_Y); }

static inline void write_reg_masked(dsp_core_t* dsp, uint32_t reg, uint32_t value)
{
    dsp_write_reg(dsp, reg, value & registers_mask[reg & 63]);
}

static void emu_movec_ea(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, addr;
    uint32_t reg = w & 0x3F, space = space_bit6(w);
    int imm = emu_calc_ea(dsp, (w >> 8) & 0x3F, &addr);
    if (w & 0x8000)
        write_reg_masked(dsp, reg, imm ? addr : mem_read(dsp, space, addr));
    else
        mem_write(dsp, space, addr, read_reg_pop(dsp, reg));
}

static void emu_movec_aa(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    uint32_t reg = w & 0x3F, space = space_bit6(w), addr = addr_aa(w);
    if (w & 0x8000)
        write_reg_masked(dsp, reg, mem_read(dsp, space, addr));
    else
        mem_write(dsp, space, addr, read_reg_pop(dsp, reg));
}

static void emu_movec_reg(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    uint32_t ctrl = w & 0x3F, other = (w >> 8) & 0x3F;
    if (w & 0x8000) {
        write_reg_masked(dsp, ctrl, read_reg_pop(dsp, other));
        return;
    }
    // Into a general register: no SR, OMR or stack rules, but SSH and SSL
    // go on showing the entry under the pointer: SP moves them, and they
    // write that entry (slot 0 stays empty).
    uint32_t v = read_reg_pop(dsp, ctrl);
    uint32_t* r = dsp->registers;
    uint32_t p = r[DSP_REG_SP] & 0xF;
    switch (other) {
    case DSP_REG_A:
    case DSP_REG_B: acc_set24(dsp, other & 1, v); break;
    case DSP_REG_SSH: dsp->stack[0][p] = p ? v & 0xFFFF : 0; break;
    case DSP_REG_SSL: dsp->stack[1][p] = p ? v & 0xFFFF : 0; break;
    default: r[other] = v & registers_mask[other]; break;
    }
    if (other == DSP_REG_SP || other == DSP_REG_SSH || other == DSP_REG_SSL) stack_mirror(dsp);
}

static void emu_movec_imm(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    write_reg_masked(dsp, w & 0x3F, (w >> 8) & 0xFF);
}

static void movem(dsp_core_t* dsp, uint32_t addr, int imm)
{
    uint32_t w = dsp->cur_inst, reg = w & 0x3F;
    if (w & 0x8000)
        write_reg_masked(dsp, reg, imm ? addr : read_memory_p(dsp, addr));
    else
        write_memory_p(dsp, addr, read_reg_pop(dsp, reg));
    dsp->instr_cycle += 4;
}

static void emu_movem_ea(dsp_core_t* dsp)
{
    uint32_t addr;
    int imm = emu_calc_ea(dsp, (dsp->cur_inst >> 8) & 0x3F, &addr);
    movem(dsp, addr, imm);
}

static void emu_movem_aa(dsp_core_t* dsp) { movem(dsp, addr_aa(dsp->cur_inst), 0); }

static void emu_movep_23(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, addr;
    int imm = emu_calc_ea(dsp, (w >> 8) & 0x3F, &addr);
    uint32_t per = 0xFFFFC0 + (w & 0x3F), per_space = (w >> 16) & 1, space = space_bit6(w);
    if (w & 0x8000)
        mem_write(dsp, per_space, per, imm ? addr : mem_read(dsp, space, addr));
    else
        mem_write(dsp, space, addr, mem_read(dsp, per_space, per));
    dsp->instr_cycle += 2;
}

static void emu_movep_x_qq(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, addr;
    int imm = emu_calc_ea(dsp, (w >> 8) & 0x3F, &addr);
    uint32_t per = 0xFFFF80 + (w & 0x3F), space = space_bit6(w);
    if (w & 0x8000)
        dsp->write_peripheral(dsp, per, (imm ? addr : mem_read(dsp, space, addr)) & kMask24);
    else
        mem_write(dsp, space, addr, dsp->read_peripheral(dsp, per));
    dsp->instr_cycle += 2;
}

static void emu_movep_1(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst, addr;
    int imm = emu_calc_ea(dsp, (w >> 8) & 0x3F, &addr);
    uint32_t per = 0xFFFFC0 + (w & 0x3F), per_space = (w >> 16) & 1;
    if (w & 0x8000)
        mem_write(dsp, per_space, per, imm ? addr : read_memory_p(dsp, addr));
    else
        write_memory_p(dsp, addr, mem_read(dsp, per_space, per));
    dsp->instr_cycle += 4;
}

static void emu_movep_0(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    uint32_t per = 0xFFFFC0 + (w & 0x3F), per_space = (w >> 16) & 1, reg = (w >> 8) & 0x3F;
    if (w & 0x8000)
        mem_write(dsp, per_space, per, read_reg_pop(dsp, reg));
    else
        write_reg_masked(dsp, reg, mem_read(dsp, per_space, per));
    dsp->instr_cycle += 2;
}
