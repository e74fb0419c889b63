// A small DSP56300 instruction encoder for the tests, built from the published
// instruction formats field by field (not from the interpreter's tables), so
// a decoding mistake and an encoding mistake cannot cancel out.
#pragma once

#include <cstdint>
#include <vector>

namespace dspasm {

// 6-bit register codes (DDDDDD / eeeeee fields).
enum Reg6 : uint32_t {
    // Codes up to 0x1F also fit the 5-bit register fields of the parallel moves; M0 and the
    // control registers need all six bits.
    X0 = 0x04, X1 = 0x05, Y0 = 0x06, Y1 = 0x07,
    A0 = 0x08, B0 = 0x09, A2 = 0x0A, B2 = 0x0B, A1 = 0x0C, B1 = 0x0D, A = 0x0E, B = 0x0F,
    R0 = 0x10, N0 = 0x18, M0 = 0x20,
    SR = 0x39, OMR = 0x3A, SP = 0x3B, SSH = 0x3C, SSL = 0x3D, LA = 0x3E, LC = 0x3F,
};
// n must be 0 to 7 here and in N and M, as nothing masks it: R(3) is 0x13, but R(8) would equal
// N0.
inline uint32_t R(int n) { return R0 + n; }
inline uint32_t N(int n) { return N0 + n; }
inline uint32_t M(int n) { return M0 + n; }

// The value is shifted into the instruction's space bit, which is bit 6 in many forms but bit 5,
// 16 or 19 in others.
enum Space : uint32_t { X = 0, Y = 1 };

// Condition codes.
enum Cc : uint32_t {
    // Opposite conditions differ only in bit 3, as with NE = 2 and EQ = 10. LC_ has its underscore
    // because LC already names the loop counter register in this namespace.
    CC = 0, GE, NE, PL, NN, EC, LC_, GT, CS, LT, EQ, MI, NR, ES, LS, LE,
};

// MMMRRR effective addresses.
namespace ea {
// In this group the addressing mode sits in bits 3 to 5 and the register number in bits 0 to 2, so
// r must be 0 to 7. Modes 0 to 3 fit in five bits and serve the ea5 parameters too.
inline uint32_t post_dec_n(int r) { return (0u << 3) | r; }  // (Rn)-Nn
inline uint32_t post_inc_n(int r) { return (1u << 3) | r; }  // (Rn)+Nn
inline uint32_t post_dec(int r) { return (2u << 3) | r; }    // (Rn)-
inline uint32_t post_inc(int r) { return (3u << 3) | r; }    // (Rn)+
inline uint32_t ind(int r) { return (4u << 3) | r; }         // (Rn)
inline uint32_t indexed(int r) { return (5u << 3) | r; }     // (Rn+Nn)
// Mode 6 uses its register bits to tell absolute (0) from immediate (4). Both need a second
// instruction word, so pair them with a builder that emits one, such as pm_mem_ext.
constexpr uint32_t kAbs = 0x30;                              // absolute, next word
constexpr uint32_t kImm = 0x34;                              // immediate, next word
inline uint32_t pre_dec(int r) { return (7u << 3) | r; }     // -(Rn)
}  // namespace ea

// One assembled instruction of one or two words. The row pointer is not owned; the builders here
// give it string literals, or null for parallel instructions.
struct Insn {
    std::vector<uint32_t> words;
    const char* row;  // expected name of the decoded row (non-parallel words)
};

inline Insn one(uint32_t w, const char* row) { return {{w}, row}; }
// Masking to 24 bits turns a negative displacement into its two's complement word: -2 becomes
// 0xFFFFFE.
inline Insn two(uint32_t w, uint32_t ext, const char* row) { return {{w, ext & 0xFFFFFF}, row}; }

// 9-bit displacement split as aaaa0aaaaa.
inline uint32_t disp9(int32_t d)
{
    // Holds -256 to 255; anything wider is silently cut. Bit 5 of the result stays clear because
    // it belongs to the opcode: -1 gives 0x1FF, which splits into 0x3C0 and 0x1F, or 0x3DF.
    uint32_t u = (uint32_t)d & 0x1FF;
    return ((u >> 5) << 6) | (u & 0x1F);
}

// ---- program control --------------------------------------------------
inline Insn nop() { return one(0x000000, "nop"); }
// The long and register forms carry the condition in bits 0 to 3, while the short form moves it to
// bits 12 to 15 to make room for the displacement. So bcc_short(EQ, 2) is 0x05A402.
inline Insn bcc(uint32_t cc, int32_t disp) { return two(0x0D1040 | cc, (uint32_t)disp, "bcc xxxx"); }
inline Insn bcc_short(uint32_t cc, int32_t disp) { return one(0x050400 | cc << 12 | disp9(disp), "bcc xxx"); }
inline Insn bcc_rn(uint32_t cc, int r) { return one(0x0D1840 | r << 8 | cc, "bcc Rn"); }
inline Insn bra(int32_t disp) { return two(0x0D10C0, (uint32_t)disp, "bra xxxx"); }
inline Insn bra_short(int32_t disp) { return one(0x050C00 | disp9(disp), "bra xxx"); }
inline Insn bra_rn(int r) { return one(0x0D18C0 | r << 8, "bra Rn"); }
// The subroutine forms are the branch words with one bit cleared: bit 6 in the long and register
// forms, bit 10 in the short ones.
inline Insn bscc(uint32_t cc, int32_t disp) { return two(0x0D1000 | cc, (uint32_t)disp, "bscc xxxx"); }
inline Insn bscc_short(uint32_t cc, int32_t disp) { return one(0x050000 | cc << 12 | disp9(disp), "bscc xxx"); }
inline Insn bscc_rn(uint32_t cc, int r) { return one(0x0D1800 | r << 8 | cc, "bscc Rn"); }
inline Insn bsr(int32_t disp) { return two(0x0D1080, (uint32_t)disp, "bsr xxxx"); }
inline Insn bsr_short(int32_t disp) { return one(0x050800 | disp9(disp), "bsr xxx"); }
inline Insn bsr_rn(int r) { return one(0x0D1880 | r << 8, "bsr Rn"); }
// Throughout the bit-test builders, bit 5 selects "set" over "clear", and the tested bit number
// goes in bits 0 to 4. pp and qq are the raw 6-bit field, not the full peripheral address, and are
// not masked.
inline Insn brclr_pp(int bit, Space s, int pp, int32_t disp) { return two(0x0CC000 | pp << 8 | s << 6 | bit, (uint32_t)disp, "brclr #n, [X or Y]:pp, xxxx"); }
inline Insn brclr_qq(int bit, Space s, int qq, int32_t disp) { return two(0x048000 | qq << 8 | s << 6 | bit, (uint32_t)disp, "brclr #n, [X or Y]:qq, xxxx"); }
inline Insn brclr_reg(int bit, uint32_t reg, int32_t disp) { return two(0x0CC080 | reg << 8 | bit, (uint32_t)disp, "brclr #n, S, xxxx"); }
inline Insn brset_pp(int bit, Space s, int pp, int32_t disp) { return two(0x0CC020 | pp << 8 | s << 6 | bit, (uint32_t)disp, "brset #n, [X or Y]:pp, xxxx"); }
inline Insn brset_reg(int bit, uint32_t reg, int32_t disp) { return two(0x0CC0A0 | reg << 8 | bit, (uint32_t)disp, "brset #n, S, xxxx"); }
inline Insn bsclr_qq(int bit, Space s, int qq, int32_t disp) { return two(0x048080 | qq << 8 | s << 6 | bit, (uint32_t)disp, "bsclr #n, [X or Y]:qq, xxxx"); }
inline Insn bsset_qq(int bit, Space s, int qq, int32_t disp) { return two(0x0480A0 | qq << 8 | s << 6 | bit, (uint32_t)disp, "bsset #n, [X or Y]:qq, xxxx"); }
inline Insn brkcc(uint32_t cc) { return one(0x000210 | cc, "brkcc"); }
// The 12-bit count is split, with its low byte in bits 8 to 15 and its top four bits in bits 0 to
// 3. A count of 0x123 gives 0x062381, and 0x1000 wraps to a field of zero.
inline Insn do_imm(uint32_t count, uint32_t last) { return two(0x060080 | (count & 0xFF) << 8 | ((count >> 8) & 0xF), last, "do #xxx, expr"); }
inline Insn do_reg(uint32_t reg, uint32_t last) { return two(0x06C000 | reg << 8, last, "do S, expr"); }
// Bits 14 and 15 choose where the count comes from: both clear for a short address, bit 14 alone
// for an effective address, both set for a register.
inline Insn do_aa(Space s, int aa, uint32_t last) { return two(0x060000 | aa << 8 | s << 6, last, "do [X or Y]:aa, expr"); }
inline Insn do_ea(Space s, uint32_t e, uint32_t last) { return two(0x064000 | e << 8 | s << 6, last, "do [X or Y]:ea, expr"); }
// dor is do with bit 4 set, and its second word is a relative displacement instead of an address.
inline Insn dor_imm(uint32_t count, int32_t disp) { return two(0x060090 | (count & 0xFF) << 8 | ((count >> 8) & 0xF), (uint32_t)disp, "dor #xxx, label"); }
inline Insn dor_reg(uint32_t reg, int32_t disp) { return two(0x06C010 | reg << 8, (uint32_t)disp, "dor S, label"); }
inline Insn enddo() { return one(0x00008C, "enddo"); }
inline Insn ill() { return one(0x000005, "ill"); }
// The target has 12 bits and is not masked, so an address above 0xFFF would spill into the
// condition field. Use jcc_ea for other targets.
inline Insn jcc(uint32_t cc, uint32_t addr) { return one(0x0E0000 | cc << 12 | addr, "jcc xxx"); }
inline Insn jcc_ea(uint32_t cc, uint32_t e) { return one(0x0AC0A0 | e << 8 | cc, "jcc ea"); }
inline Insn jmp(uint32_t addr) { return one(0x0C0000 | addr, "jmp xxx"); }
inline Insn jmp_ea(uint32_t e) { return one(0x0AC080 | e << 8, "jmp ea"); }
// Setting bit 16 turns a jump into its subroutine call; the same holds for jmp and jsr, and for
// the register forms of jclr and jsclr, jset and jsset.
inline Insn jscc(uint32_t cc, uint32_t addr) { return one(0x0F0000 | cc << 12 | addr, "jscc xxx"); }
inline Insn jscc_ea(uint32_t cc, uint32_t e) { return one(0x0BC0A0 | e << 8 | cc, "jscc ea"); }
inline Insn jsr(uint32_t addr) { return one(0x0D0000 | addr, "jsr xxx"); }
inline Insn jsr_ea(uint32_t e) { return one(0x0BC080 | e << 8, "jsr ea"); }
// Bits 14 and 15 pick the operand: 01 effective address, 00 short address, 10 pp, 11 register. The
// qq form has its own opcode base. Unlike the brclr family, the second word is an absolute target.
inline Insn jclr_ea(int bit, Space s, uint32_t e, uint32_t target) { return two(0x0A4080 | e << 8 | s << 6 | bit, target, "jclr #n, [X or Y]:ea, xxxx"); }
inline Insn jclr_aa(int bit, Space s, int aa, uint32_t target) { return two(0x0A0080 | aa << 8 | s << 6 | bit, target, "jclr #n, [X or Y]:aa, xxxx"); }
inline Insn jclr_pp(int bit, Space s, int pp, uint32_t target) { return two(0x0A8080 | pp << 8 | s << 6 | bit, target, "jclr #n, [X or Y]:pp, xxxx"); }
inline Insn jclr_qq(int bit, Space s, int qq, uint32_t target) { return two(0x018080 | qq << 8 | s << 6 | bit, target, "jclr #n, [X or Y]:qq, xxxx"); }
inline Insn jclr_reg(int bit, uint32_t reg, uint32_t target) { return two(0x0AC000 | reg << 8 | bit, target, "jclr #n, S, xxxx"); }
inline Insn jset_ea(int bit, Space s, uint32_t e, uint32_t target) { return two(0x0A40A0 | e << 8 | s << 6 | bit, target, "jset #n, [X or Y]:ea, xxxx"); }
inline Insn jset_reg(int bit, uint32_t reg, uint32_t target) { return two(0x0AC020 | reg << 8 | bit, target, "jset #n, S, xxxx"); }
inline Insn jsclr_reg(int bit, uint32_t reg, uint32_t target) { return two(0x0BC000 | reg << 8 | bit, target, "jsclr #n, S, xxxx"); }
inline Insn jsset_reg(int bit, uint32_t reg, uint32_t target) { return two(0x0BC020 | reg << 8 | bit, target, "jsset #n, S, xxxx"); }
inline Insn jsset_qq(int bit, Space s, int qq, uint32_t target) { return two(0x01C0A0 | qq << 8 | s << 6 | bit, target, "jsset #n, [X or Y]:qq, xxxx"); }
// rep uses the do layouts with bit 5 set, including the split 12-bit count, but has no second word
// because no loop end is needed.
inline Insn rep_imm(uint32_t count) { return one(0x0600A0 | (count & 0xFF) << 8 | ((count >> 8) & 0xF), "rep #xxx"); }
inline Insn rep_reg(uint32_t reg) { return one(0x06C020 | reg << 8, "rep S"); }
inline Insn rep_aa(Space s, int aa) { return one(0x060020 | aa << 8 | s << 6, "rep [X or Y]:aa"); }
inline Insn rep_ea(Space s, uint32_t e) { return one(0x064020 | e << 8 | s << 6, "rep [X or Y]:ea"); }
inline Insn rti() { return one(0x000004, "rti"); }
inline Insn rts() { return one(0x00000C, "rts"); }
inline Insn reset() { return one(0x000084, "reset"); }
inline Insn stop() { return one(0x000087, "stop"); }
inline Insn wait() { return one(0x000086, "wait"); }
inline Insn trap() { return one(0x000006, "trap"); }
inline Insn debug() { return one(0x000200, "debug"); }

// ---- arithmetic, logic and bit operations -----------------------------
// Immediate forms share 0000000101iiiiii1000dOOO / 00000001010000001100dOOO.
enum ImmOp : uint32_t { IADD = 0, IOR = 2, IEOR = 3, ISUB = 4, ICMP = 5, IAND = 6 };
// Indexed by ImmOp, so op must be 0 to 6; entry 1 is blank because no ImmOp has that value. The
// tables are static, so the returned pointer stays valid inside an Insn.
inline const char* imm_row(uint32_t op, bool long_form)
{
    static const char* s[7] = {"add #xx, D", "", "or #xx, D", "eor #xx, D", "sub #xx, D", "cmp #xx, S2", "and #xx, D"};
    static const char* l[7] = {"add #xxxx, D", "", "or #xxxx, D", "eor #xxxx, D", "sub #xxxx, D", "cmp #xxxx, S2", "and #xxxx, D"};
    return long_form ? l[op] : s[op];
}
// The immediate must fit six bits, as a larger one would run into the opcode. Comparing B with 5,
// imm_short(ICMP, 5, 1), gives 0x01458D.
inline Insn imm_short(uint32_t op, uint32_t imm6, int d) { return one(0x014080 | imm6 << 8 | d << 3 | op, imm_row(op, false)); }
// Bit 6 marks the long form, whose operand is the whole second word instead of bits 8 to 13.
inline Insn imm_long(uint32_t op, uint32_t value, int d) { return two(0x0140C0 | d << 3 | op, value, imm_row(op, true)); }
enum CtrlEE : uint32_t { EE_MR = 0, EE_CCR = 1, EE_OMR = 2 };
// andi and ori differ only in bit 6. The 8-bit mask goes in bits 8 to 15, and ee names the control
// register byte to change.
inline Insn andi(uint32_t imm, uint32_t ee) { return one(0x0000B8 | imm << 8 | ee, "andi #xx, D"); }
inline Insn ori(uint32_t imm, uint32_t ee) { return one(0x0000F8 | imm << 8 | ee, "ori #xx, D"); }
// The shift count occupies bits 1 to 6, just below the source bit, so it must be 0 to 63.
// asl_imm(4, 0, 1) is 0x0C1D09, and clearing bit 8 gives the right shift.
inline Insn asl_imm(int n, int s, int d) { return one(0x0C1D00 | s << 7 | n << 1 | d, "asl #ii, S2, D"); }
inline Insn asr_imm(int n, int s, int d) { return one(0x0C1C00 | s << 7 | n << 1 | d, "asr #ii, S2, D"); }
// sss: 2 A1, 3 B1, 4 X0, 5 Y0, 6 X1, 7 Y1.
inline Insn asl_reg(int sss, int s, int d) { return one(0x0C1E40 | s << 4 | sss << 1 | d, "asl S1, S2, D"); }
inline Insn asr_reg(int sss, int s, int d) { return one(0x0C1E60 | s << 4 | sss << 1 | d, "asr S1, S2, D"); }
// Only five bits are free for the count here, since bit 6 separates lsl from lsr; n must be below
// 32.
inline Insn lsl_imm(int n, int d) { return one(0x0C1E80 | n << 1 | d, "lsl #ii, D"); }
inline Insn lsr_imm(int n, int d) { return one(0x0C1EC0 | n << 1 | d, "lsr #ii, D"); }
inline Insn lsl_reg(int sss, int d) { return one(0x0C1E10 | sss << 1 | d, "lsl S, D"); }
inline Insn lsr_reg(int sss, int d) { return one(0x0C1E30 | sss << 1 | d, "lsr S, D"); }
// For memory operands other than qq, bit 16 separates bchg and btst from bclr and bset, and bit 5
// picks the second of each pair. The qq forms use bit 14 in place of bit 16.
inline Insn bchg_ea(int bit, Space s, uint32_t e) { return one(0x0B4000 | e << 8 | s << 6 | bit, "bchg #n, [X or Y]:ea"); }
inline Insn bchg_aa(int bit, Space s, int aa) { return one(0x0B0000 | aa << 8 | s << 6 | bit, "bchg #n, [X or Y]:aa"); }
inline Insn bchg_qq(int bit, Space s, int qq) { return one(0x014000 | qq << 8 | s << 6 | bit, "bchg #n, [X or Y]:qq"); }
// In the register forms bit 6 is part of the opcode, not a space bit. The comma after the mnemonic
// belongs to the expected row name, here and in bset_reg.
inline Insn bchg_reg(int bit, uint32_t reg) { return one(0x0BC040 | reg << 8 | bit, "bchg, #n, D"); }
inline Insn bclr_aa(int bit, Space s, int aa) { return one(0x0A0000 | aa << 8 | s << 6 | bit, "bclr #n, [X or Y]:aa"); }
inline Insn bclr_pp(int bit, Space s, int pp) { return one(0x0A8000 | pp << 8 | s << 6 | bit, "bclr #n, [X or Y]:pp"); }
inline Insn bclr_reg(int bit, uint32_t reg) { return one(0x0AC040 | reg << 8 | bit, "bclr #n, D"); }
inline Insn bset_ea(int bit, Space s, uint32_t e) { return one(0x0A4020 | e << 8 | s << 6 | bit, "bset #n, [X or Y]:ea"); }
inline Insn bset_qq(int bit, Space s, int qq) { return one(0x010020 | qq << 8 | s << 6 | bit, "bset #n, [X or Y]:qq"); }
inline Insn bset_reg(int bit, uint32_t reg) { return one(0x0AC060 | reg << 8 | bit, "bset, #n, D"); }
inline Insn btst_aa(int bit, Space s, int aa) { return one(0x0B0020 | aa << 8 | s << 6 | bit, "btst #n, [X or Y]:aa"); }
inline Insn btst_qq(int bit, Space s, int qq) { return one(0x014020 | qq << 8 | s << 6 | bit, "btst #n, [X or Y]:qq"); }
inline Insn btst_reg(int bit, uint32_t reg) { return one(0x0BC060 | reg << 8 | bit, "btst #n, D"); }
inline Insn clb(int s, int d) { return one(0x0C1E00 | s << 1 | d, "clb S, D"); }
// ggg: 0 the other accumulator, 4 X0, 5 Y0, 6 X1, 7 Y1.
inline Insn cmpu(int ggg, int d) { return one(0x0C1FF0 | ggg << 1 | d, "cmpu S1, S2"); }
inline Insn inc(int d) { return one(0x000008 | d, "inc D"); }
inline Insn dec(int d) { return one(0x00000A | d, "dec D"); }
// JJ / qq: 0 X0, 1 Y0, 2 X1, 3 Y1.
inline Insn div_step(int jj, int d) { return one(0x018040 | jj << 4 | d << 3, "div S, D"); }
inline Insn extract_reg(int sss, int s, int d) { return one(0x0C1A00 | s << 4 | sss << 1 | d, "extract S1, S2, D"); }
// ctrl is the packed width and offset made by field(), sent as the second word. Setting bit 7
// gives the unsigned variant, extractu.
inline Insn extract_imm(uint32_t ctrl, int s, int d) { return two(0x0C1800 | s << 4 | d, ctrl, "extract #CO, S2, D"); }
inline Insn extractu_reg(int sss, int s, int d) { return one(0x0C1A80 | s << 4 | sss << 1 | d, "extractu S1, S2, D"); }
inline Insn extractu_imm(uint32_t ctrl, int s, int d) { return two(0x0C1880 | s << 4 | d, ctrl, "extractu #CO, S2, D"); }
// qqq: 2 A0, 3 B0, 4 X0, 5 Y0, 6 X1, 7 Y1.
inline Insn insert_reg(int qqq, int sss, int d) { return one(0x0C1B00 | qqq << 4 | sss << 1 | d, "insert S1, S2, D"); }
inline Insn insert_imm(uint32_t ctrl, int qqq, int d) { return two(0x0C1900 | qqq << 4 | d, ctrl, "insert #CO, S2, D"); }
// Puts the width at bit 12 and the offset at bit 0: 8 bits starting at bit 16 is field(8, 16), or
// 0x8010.
inline uint32_t field(int width, int offset) { return (uint32_t)width << 12 | (uint32_t)offset; }
inline Insn merge(int sss, int d) { return one(0x0C1B80 | sss << 1 | d, "merge S, D"); }
// k = 1 negates the product, in the same bit position that mul() uses for its negative flag.
inline Insn mpyi(int qq, int d, int k, uint32_t value) { return two(0x0141C0 | qq << 4 | d << 3 | k << 2, value, "mpyi #xxxx, S, D"); }
inline Insn norm(int r, int d) { return one(0x01D815 | r << 8 | d << 3, "norm Rn, D"); }
inline Insn normf(int sss, int d) { return one(0x0C1E20 | sss << 1 | d, "normf S, D"); }
// ea5: mode 0-3 and register, as MMRRR.
inline Insn lua(uint32_t ea5, uint32_t dst) { return one(0x044000 | ea5 << 8 | dst, "lua ea, D"); }
inline Insn lua_rel(int r, int32_t disp, uint32_t dst)
{
    // Seven-bit displacement, -64 to 63, with its top three bits at 11 to 13 and the rest at 4 to
    // 7; -1 sets 0x38F0. dst has only four bits, so the Reg6 constant R0 (0x10) would corrupt the
    // displacement.
    uint32_t d = (uint32_t)disp & 0x7F;
    return one(0x040000 | (d >> 4) << 11 | r << 8 | (d & 0xF) << 4 | dst, "lua (Rn + aa), D");
}
// JJJd codes of Tcc.
inline Insn tcc(uint32_t cc, uint32_t jjjd) { return one(0x020000 | cc << 12 | jjjd << 3, "tcc S1, D1"); }
// Setting bit 16 adds a second transfer between address registers, rs to rd, under the same
// condition. tcc_r encodes that transfer alone and marks it with bit 11.
inline Insn tcc2(uint32_t cc, uint32_t jjjd, int rs, int rd) { return one(0x030000 | cc << 12 | rs << 8 | jjjd << 3 | rd, "tcc S1,D2 S2,D2"); }
inline Insn tcc_r(uint32_t cc, int rs, int rd) { return one(0x020800 | cc << 12 | rs << 8 | rd, "tcc S2, D2"); }

// ---- moves ------------------------------------------------------------
inline Insn move_x_long(int r, bool to_reg, uint32_t reg, uint32_t disp) { return two(0x0A7080 | r << 8 | to_reg << 6 | reg, disp, "move X:(Rn + xxxx) <-> R"); }
// Differs from the X form only in bit 16. The displacement fills the second word, and to_reg makes
// the move a load.
inline Insn move_y_long(int r, bool to_reg, uint32_t reg, uint32_t disp) { return two(0x0B7080 | r << 8 | to_reg << 6 | reg, disp, "move Y:(Rn + xxxx) <-> R"); }
inline Insn move_short(Space s, int r, int32_t disp, bool to_reg, uint32_t reg)
{
    // The displacement covers -64 to 63, with its top six bits from bit 11 up and its lowest bit
    // at bit 6. A value of 5 gives 0x1000 and 0x40. That pushes the space bit to 5 and leaves four
    // bits for reg, so only codes up to B fit.
    uint32_t d = (uint32_t)disp & 0x7F;
    return one(0x020080 | (d >> 1) << 11 | r << 8 | (d & 1) << 6 | s << 5 | to_reg << 4 | reg,
               s == Y ? "move Y:(Rn + xxx) <-> R" : "move X:(Rn + xxx) <-> R");
}
// The base word leaves bit 5 clear, so ctrl must supply it: pass a control code such as SR (0x39)
// or M(n), all 0x20 or above.
inline Insn movec_ea(bool to_ctrl, Space s, uint32_t e, uint32_t ctrl) { return one(0x054000 | to_ctrl << 15 | e << 8 | s << 6 | ctrl, "movec [X or Y]:ea <-> R"); }
// Same word as movec_ea with the absolute mode filled in, plus the address word that mode
// requires.
inline Insn movec_abs(bool to_ctrl, Space s, uint32_t addr, uint32_t ctrl) { return two(0x054000 | to_ctrl << 15 | ea::kAbs << 8 | s << 6 | ctrl, addr, "movec [X or Y]:ea <-> R"); }
inline Insn movec_aa(bool to_ctrl, Space s, int aa, uint32_t ctrl) { return one(0x050000 | to_ctrl << 15 | aa << 8 | s << 6 | ctrl, "movec [X or Y]:aa <-> R"); }
inline Insn movec_reg(bool to_ctrl, uint32_t reg, uint32_t ctrl) { return one(0x044080 | to_ctrl << 15 | reg << 8 | ctrl, "movec R1, R2"); }
inline Insn movec_imm(uint32_t imm, uint32_t ctrl) { return one(0x050080 | imm << 8 | ctrl, "movec #xx, D1"); }
inline Insn movem_ea(bool to_reg, uint32_t e, uint32_t reg) { return one(0x074080 | to_reg << 15 | e << 8 | reg, "movem P:ea <-> R"); }
// Clearing bit 14 selects the short address; the expected row name is still the one used for the
// ea form.
inline Insn movem_aa(bool to_reg, int aa, uint32_t reg) { return one(0x070000 | to_reg << 15 | aa << 8 | reg, "movem P:ea <-> R"); }
// Two spaces are encoded: per, at bit 16, for the peripheral side and s, at bit 6, for the memory
// side. The qq form has no per argument, as its peripheral side is X only.
inline Insn movep_pp_ea(bool to_per, Space per, int pp, Space s, uint32_t e) { return one(0x084080 | per << 16 | to_per << 15 | e << 8 | s << 6 | pp, "movep [X or Y]:ea <-> [X or Y]:pp"); }
inline Insn movep_qq_ea(bool to_per, int qq, Space s, uint32_t e) { return one(0x074000 | to_per << 15 | e << 8 | s << 6 | qq, "movep [X or Y]:ea <-> X:qq"); }
inline Insn movep_pp_p(bool to_per, Space per, int pp, uint32_t e) { return one(0x084040 | per << 16 | to_per << 15 | e << 8 | pp, "movep [X or Y]:pp <-> P:ea"); }
inline Insn movep_pp_reg(bool to_per, Space per, int pp, uint32_t reg) { return one(0x084000 | per << 16 | to_per << 15 | reg << 8 | pp, "movep [X or Y]:pp <-> R"); }

// ---- parallel instructions: the data ALU byte ---------------------------
// JJJ source codes of the published ALU formats.
enum AluSrc : uint32_t { S_OTHER = 1, S_X = 2, S_Y = 3, S_X0 = 4, S_Y0 = 5, S_X1 = 6, S_Y1 = 7 };
// Lays out the byte as JJJ in bits 4 to 6, the destination accumulator in bit 3 and the operation
// in bits 0 to 2. Bit 7 stays clear, which keeps these apart from the multiplies.
inline uint32_t alu(uint32_t jjj, int d, uint32_t low) { return jjj << 4 | d << 3 | low; }
inline uint32_t add(uint32_t src, int d) { return alu(src, d, 0); }
inline uint32_t sub(uint32_t src, int d) { return alu(src, d, 4); }
// The other accumulator is coded 0 here, not 1, because JJJ = 1 with operation 1 is the byte rnd()
// builds: tfr(S_OTHER, 0) is 0x01, while 0x11 is rnd.
inline uint32_t tfr(uint32_t src, int d) { return src == S_OTHER ? alu(0, d, 1) : alu(src, d, 1); }
// The same exception applies, since code 1 with destination B would give 0x1D, the max operation.
inline uint32_t cmp(uint32_t src, int d) { return src == S_OTHER ? alu(0, d, 5) : alu(src, d, 5); }
inline uint32_t clr(int d) { return alu(1, d, 3); }
inline uint32_t tst(int d) { return alu(0, d, 3); }
inline uint32_t rnd(int d) { return alu(1, d, 1); }
inline uint32_t asl(int d) { return alu(3, d, 2); }
inline uint32_t asr(int d) { return alu(2, d, 2); }
inline uint32_t neg(int d) { return alu(3, d, 6); }
inline uint32_t abs_(int d) { return alu(2, d, 6); }
// Multiply pairs QQQ: 0 x0,x0 1 y0,y0 2 x1,x0 3 y1,y0 4 x0,y1 5 y0,x0 6 x1,y0 7 y1,x1.
enum MulOp : uint32_t { MPY = 0, MPYR = 1, MAC = 2, MACR = 3 };
inline uint32_t mul(uint32_t op, uint32_t qqq, int d, bool negative = false)
{
    // Bit 7 marks a multiply and bit 2 negates the product: mul(MAC, 2, 1, true) is 0x80 + 0x20 +
    // 8 + 4 + 2, or 0xAE.
    return 0x80 | qqq << 4 | d << 3 | (negative ? 4 : 0) | op;
}
constexpr uint32_t kMove = 0x00;

// An ALU operation with no data move beside it. Parallel words carry no row name, so row is null
// here and in the builders below.
inline Insn pm_none(uint32_t alu_byte) { return one(0x200000 | alu_byte, nullptr); }
// #xx to a register (5-bit code).
inline Insn pm_imm(uint32_t imm8, uint32_t reg, uint32_t alu_byte) { return one(0x200000 | reg << 16 | imm8 << 8 | alu_byte, nullptr); }
// Source and destination are 5-bit codes at bits 13 and 8; moving X0 to A with no ALU operation is
// 0x208E00.
inline Insn pm_reg(uint32_t src, uint32_t dst, uint32_t alu_byte) { return one(0x200000 | src << 13 | dst << 8 | alu_byte, nullptr); }
// Only the four updating modes fit, because a mode of 4 or more would set bit 13, outside the
// field.
inline Insn pm_update(uint32_t ea5, uint32_t alu_byte) { return one(0x204000 | ea5 << 8 | alu_byte, nullptr); }
// X:ea or Y:ea with one register: 01dd sddd W1MMMRRR.
inline uint32_t pm_mem_word(Space s, uint32_t reg, bool to_reg, uint32_t e, bool absolute_short, uint32_t alu_byte)
{
    // The register code is split around the space bit: its top two bits go to 20 and 21, its low
    // three to 16 to 18. Loading B from Y:(R0) gives 0x5FE000. Codes must be 4 to 0x1F, because 0
    // to 3 would produce the L: words of pm_long.
    return 0x400000 | (reg >> 3) << 20 | s << 19 | (reg & 7) << 16 | to_reg << 15 |
           (absolute_short ? 0 : 0x4000) | e << 8 | alu_byte;
}
inline Insn pm_mem(Space s, uint32_t reg, bool to_reg, uint32_t e, uint32_t alu_byte) { return one(pm_mem_word(s, reg, to_reg, e, false, alu_byte), nullptr); }
// For the kAbs and kImm modes, with ext as the address or the immediate value.
inline Insn pm_mem_ext(Space s, uint32_t reg, bool to_reg, uint32_t e, uint32_t ext, uint32_t alu_byte) { return two(pm_mem_word(s, reg, to_reg, e, false, alu_byte), ext, nullptr); }
inline Insn pm_mem_aa(Space s, uint32_t reg, bool to_reg, uint32_t aa, uint32_t alu_byte) { return one(pm_mem_word(s, reg, to_reg, aa, true, alu_byte), nullptr); }
// L: moves, LLL: 0 A10 1 B10 2 X 3 Y 4 A 5 B 6 AB 7 BA.
inline Insn pm_long(uint32_t lll, bool to_reg, uint32_t e, uint32_t alu_byte)
{
    // LLL is split around bit 18, which stays clear to keep this apart from single-register moves.
    // AB (6) contributes 0x080000 and 0x020000, giving 0x4A4000 before the address and direction.
    return one(0x404000 | (lll >> 2) << 19 | (lll & 3) << 16 | to_reg << 15 | e << 8 | alu_byte, nullptr);
}
// XY: X side MM RRR (MM: 0 (Rn), 1 (Rn)+Nn, 2 (Rn)-, 3 (Rn)+) with D1 (0 X0 1 X1 2 A 3 B),
// Y side mm rr (register from the other bank) with D2 (0 Y0 1 Y1 2 A 3 B).
inline Insn pm_xy(uint32_t xmm, int xr, bool x_to_reg, uint32_t d1, uint32_t ymm, int yr,
                  bool y_to_reg, uint32_t d2, uint32_t alu_byte)
{
    // Only two bits of yr are stored, since its bank is implied to be the opposite of xr's. With
    // xr = 1, a yr of 5 or 1 encodes the same word and means R5, so callers must choose registers
    // from different banks.
    return one(0x800000 | y_to_reg << 22 | ymm << 20 | d1 << 18 | d2 << 16 | x_to_reg << 15 |
                   (yr & 3) << 13 | xmm << 11 | xr << 8 | alu_byte,
               nullptr);
}
// X:R class I: X:ea <-> D1 (0 X0 1 X1 2 A 3 B), accumulator (0 A 1 B) -> Y0/Y1.
inline Insn pm_xr(uint32_t e, bool to_reg, uint32_t d1, int acc, int y1, uint32_t alu_byte)
{
    // Bit 14 stays clear here and is set in pm_ry, which is what tells the two classes apart.
    return one(0x100000 | d1 << 18 | acc << 17 | y1 << 16 | to_reg << 15 | e << 8 | alu_byte, nullptr);
}
// R:Y class I: Y:ea <-> D1 (0 Y0 1 Y1 2 A 3 B), accumulator (0 A 1 B) -> X0/X1.
inline Insn pm_ry(uint32_t e, bool to_reg, uint32_t d1, int acc, int x1, uint32_t alu_byte)
{
    // The register fields swap places compared with pm_xr: the accumulator move takes bits 18 and
    // 19, and D1 drops to bits 16 and 17.
    return one(0x104000 | acc << 19 | x1 << 18 | d1 << 16 | to_reg << 15 | e << 8 | alu_byte, nullptr);
}

}  // namespace dspasm
