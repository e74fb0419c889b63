// Included by dsp_cpu.cpp: effective addresses, parallel moves and the data ALU.

// Address-register updates

// Reverse-carry addition of 2^k, k the lowest set bit of Nn (16 when Nn is
// 0): the carry runs from bit k down towards bit 0, so the ones from bit k
// down to the highest zero at or below it clear and that zero is set.
static void emu_update_rn_bitreverse(dsp_core_t* dsp, uint32_t n)
{
    uint32_t* r = dsp->registers;
    uint32_t nn = r[DSP_REG_N0 + n] & 0xFFFF;
    uint32_t k = nn ? __builtin_ctz(nn) : 16;
    uint32_t field = (2u << k) - 1;
    uint32_t v = r[DSP_REG_R0 + n];
    uint32_t zeros = ~v & field;
    if (zeros) {
        uint32_t p = 31 - __builtin_clz(zeros);
        v = (v & ~(field & ~((2u << p) - 1))) | (1u << p);
    } else {
        v &= ~field;
    }
    r[DSP_REG_R0 + n] = v & 0xFFFF;
}

constexpr uint16_t kBufMask[16] = {0x1, 0x3, 0x7, 0xF, 0x1F, 0x3F, 0x7F, 0xFF,
                                   0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

// Modulo M + 1 (M from 1 to $7FFF) within a buffer aligned to the next power
// of two: Rn moves by the modifier, then at most one correction by the
// modulus brings it back between the bounds taken from Rn before the move.
// A modifier of exactly the modulus is not corrected. Stepping whole buffers
// first and the rest after, as the rule is often put, moves Rn by the same
// sum, so that is the addition itself.
static inline __attribute__((always_inline)) void emu_update_rn_modulo(dsp_core_t* dsp, uint32_t n, int32_t modifier)
{
    uint32_t* r = dsp->registers;
    uint32_t rn = r[DSP_REG_R0 + n] & 0xFFFF;
    uint32_t m = r[DSP_REG_M0 + n] & 0xFFFF;
    int32_t modulo = (int32_t)m + 1;
    int32_t lobound = (int32_t)(rn & ~(uint32_t)kBufMask[31 - __builtin_clz(m)]);
    int32_t value = (int16_t)rn + modifier;
    if (modifier != modulo) {
        if (value > lobound + (int32_t)m)
            value -= modulo;
        else if (value < lobound)
            value += modulo;
    }
    r[DSP_REG_R0 + n] = (uint32_t)value & 0xFFFF;
}

__attribute__((noinline)) static void emu_update_rn_nonlinear(dsp_core_t* dsp, uint32_t n, int32_t modifier)
{
    uint32_t m = dsp->registers[DSP_REG_M0 + n] & 0xFFFF;
    if (m == 0)
        emu_update_rn_bitreverse(dsp, n);
    else if (m <= 0x7FFF)
        emu_update_rn_modulo(dsp, n, modifier);
    // 0x8000-0xFFFE would be multiple wrap-around, which is not modelled: Rn stays.
}

// Linear addressing inline; the other modes out of line.
static inline __attribute__((always_inline)) void emu_update_rn(dsp_core_t* dsp, uint32_t n, int32_t modifier)
{
    uint32_t* r = dsp->registers;
    if (DSP_LIKELY((uint16_t)r[DSP_REG_M0 + n] == 0xFFFF))
        r[DSP_REG_R0 + n] = (r[DSP_REG_R0 + n] + (uint32_t)modifier) & 0xFFFF;
    else
        emu_update_rn_nonlinear(dsp, n, modifier);
}

static inline int32_t offset_reg(const dsp_core_t* dsp, uint32_t n)
{
    return (int16_t)(dsp->registers[DSP_REG_N0 + n] & 0xFFFF);
}

// MMMRRR: returns 1 when the field names immediate data (the "address" is
// then the data word itself). Inlined into the parallel moves.
static inline __attribute__((always_inline)) int emu_calc_ea_inline(dsp_core_t* dsp, uint32_t ea_mode,
                                                                   uint32_t* address)
{
    uint32_t n = ea_mode & 7;
    uint32_t* r = dsp->registers;
    switch ((ea_mode >> 3) & 7) {
    case 0:
        *address = r[DSP_REG_R0 + n];
        emu_update_rn(dsp, n, -offset_reg(dsp, n));
        return 0;
    case 1:
        *address = r[DSP_REG_R0 + n];
        emu_update_rn(dsp, n, offset_reg(dsp, n));
        return 0;
    case 2:
        *address = r[DSP_REG_R0 + n];
        emu_update_rn(dsp, n, -1);
        return 0;
    case 3:
        *address = r[DSP_REG_R0 + n];
        emu_update_rn(dsp, n, 1);
        return 0;
    case 4: *address = r[DSP_REG_R0 + n]; return 0;
    case 5: {
        uint32_t saved = r[DSP_REG_R0 + n];
        emu_update_rn(dsp, n, offset_reg(dsp, n));
        *address = r[DSP_REG_R0 + n];
        r[DSP_REG_R0 + n] = saved;
        dsp->instr_cycle += 2;
        return 0;
    }
    case 6:
        *address = read_memory_p(dsp, dsp->pc + 1);
        dsp->cur_inst_len++;
        dsp->instr_cycle += 2;
        return n != 0;
    default:
        emu_update_rn(dsp, n, -1);
        *address = r[DSP_REG_R0 + n];
        dsp->instr_cycle += 2;
        return 0;
    }
}

static int emu_calc_ea(dsp_core_t* dsp, uint32_t ea_mode, uint32_t* address)
{
    return emu_calc_ea_inline(dsp, ea_mode, address);
}

// Absolute addresses allowed, immediate data not.
static bool match_MMMRRR_mem(uint32_t op)
{
    return !(((op >> 11) & 7) == 6 && ((op >> 8) & 7) != 0);
}

// Absolute addresses and immediate data allowed.
static bool match_MMMRRR(uint32_t op)
{
    return !(((op >> 11) & 7) == 6 && ((op >> 8) & 3) != 0);
}

// Data ALU

typedef void (*dsp_alu_func_t)(dsp_core_t* dsp);

#define DSP_INLINE inline __attribute__((always_inline))

namespace {

// A 56-bit accumulator value as two machine words: `hi` holds bits 24-55
// (D2:D1, exactly 32 bits), `lo` bits 0-23 (D0). All hot arithmetic works on
// these, so a 32-bit host never needs 64-bit operations for it.
struct Acc {
    uint32_t hi, lo;
};

DSP_INLINE Acc acc_load(const dsp_core_t* dsp, unsigned d)
{
    const uint32_t* r = dsp->registers;
    return {(r[DSP_REG_A2 + d] << 24) | r[DSP_REG_A1 + d], r[DSP_REG_A0 + d]};
}

DSP_INLINE void acc_store(dsp_core_t* dsp, unsigned d, Acc v)
{
    uint32_t* r = dsp->registers;
    r[DSP_REG_A0 + d] = v.lo;
    r[DSP_REG_A1 + d] = v.hi & kMask24;
    r[DSP_REG_A2 + d] = v.hi >> 24;
}

DSP_INLINE Acc acc_from64(uint64_t v) { return {(uint32_t)(v >> 24), (uint32_t)v & kMask24}; }
DSP_INLINE uint64_t acc_to64(Acc v) { return ((uint64_t)v.hi << 24) | v.lo; }

// A 24-bit register as sign:reg:000000.
DSP_INLINE Acc acc_from24(uint32_t v) { return {sext24_u(v), 0}; }

DSP_INLINE uint32_t sign_bit(uint32_t v) { return v >> 31; }

// D + S with carry into the low word; C is the carry out of bit 55.
DSP_INLINE Acc dsp_add56(Acc d, Acc s, uint32_t* c, uint32_t* v)
{
    Acc r;
    r.lo = d.lo + s.lo;
    r.hi = d.hi + s.hi + (r.lo >> 24);
    r.lo &= kMask24;
    *c = sign_bit((d.hi & s.hi) | ((d.hi | s.hi) & ~r.hi));
    *v = sign_bit((r.hi ^ d.hi) & (r.hi ^ s.hi));
    return r;
}

// D - S; C is the borrow out of bit 55.
DSP_INLINE Acc dsp_sub56(Acc d, Acc s, uint32_t* c, uint32_t* v)
{
    Acc r;
    r.lo = d.lo - s.lo;
    r.hi = d.hi - s.hi - (r.lo >> 31);
    r.lo &= kMask24;
    *c = sign_bit((~d.hi & s.hi) | (~(d.hi ^ s.hi) & r.hi));
    *v = sign_bit((d.hi ^ s.hi) & (d.hi ^ r.hi));
    return r;
}

DSP_INLINE Acc dsp_neg56(Acc d) { return {0 - d.hi - (d.lo != 0), (0 - d.lo) & kMask24}; }

DSP_INLINE Acc dsp_abs56(Acc d) { return (int32_t)d.hi < 0 ? dsp_neg56(d) : d; }

DSP_INLINE Acc dsp_asr56(Acc d) { return {(uint32_t)((int32_t)d.hi >> 1), (d.lo >> 1) | ((d.hi & 1) << 23)}; }

DSP_INLINE Acc dsp_asl56(Acc d) { return {(d.hi << 1) | (d.lo >> 23), (d.lo << 1) & kMask24}; }

// E, U, N and Z of the result v by the scaling mode. The integer portion
// starts at bit 47 (no scaling), 48 (scale down) or 46 (scale up), bit 23, 24
// or 22 of hi: E when the bits from there up are not all equal, U when that
// bit equals the one below it. The reserved mode leaves all four clear.
constexpr uint32_t kIntBit[4] = {1u << 23, 1u << 24, 1u << 22, 1u << 23};
constexpr uint32_t kStatusKeep[4] = {SR_E | SR_U | SR_N | SR_Z, SR_E | SR_U | SR_N | SR_Z,
                                     SR_E | SR_U | SR_N | SR_Z, 0};

constexpr uint32_t eunz_of(uint32_t mode, Acc v)
{
    uint32_t ib = kIntBit[mode];
    uint32_t f = (uint32_t)(v.hi + ib >= (ib << 1)) << DSP_SR_E;
    f |= (uint32_t)(((v.hi ^ (v.hi << 1)) & ib) == 0) << DSP_SR_U;
    f |= (v.hi >> 31) << DSP_SR_N;
    f |= (uint32_t)((v.hi | v.lo) == 0) << DSP_SR_Z;
    return f & kStatusKeep[mode];
}

// E, U and N depend on bits 21-31 of hi alone, so they come from a table by
// mode and those bits; only Z needs the whole value, and a zero result is rare.
struct EunTable {
    uint8_t f[4 << 11];
    constexpr EunTable() : f{}
    {
        for (uint32_t mode = 0; mode < 4; mode++)
            for (uint32_t top = 0; top < 2048; top++) f[mode << 11 | top] = (uint8_t)eunz_of(mode, {top << 21, 1});
    }
};
constexpr EunTable kEun;
constexpr uint8_t kZeroFlag[4] = {SR_Z, SR_Z, SR_Z, 0};
static_assert(DSP_SR_S0 == 10 && DSP_SR_S1 == 11, "the table index takes the mode from SR bits 10-11");

DSP_INLINE uint32_t emu_ccr_update_e_u_n_z(uint32_t sr, Acc v)
{
    uint32_t mode = sr & (SR_S0 | SR_S1);
    uint32_t f = kEun.f[(mode << 1) | (v.hi >> 21)];
    if (DSP_UNLIKELY((v.hi | v.lo) == 0)) f |= kZeroFlag[mode >> DSP_SR_S0];
    return (sr & ~(SR_E | SR_U | SR_N | SR_Z)) | f;
}

// Convergent rounding at bit 24 (scale down, and the reserved mode), 23 (no
// scaling) or 22 (scale up).
DSP_INLINE Acc dsp_rnd56(Acc v, uint32_t sr)
{
    if (sr & SR_S0) {
        v.hi += 1;
        if (!(v.hi & 1) && v.lo == 0) v.hi &= ~2u;
        v.hi &= ~1u;
        v.lo = 0;
    } else if (sr & SR_S1) {
        v.lo += 0x400000;
        v.hi += v.lo >> 24;
        v.lo &= kMask24;
        if ((v.lo & 0x7FFFFF) == 0) v.lo = 0;
        v.lo &= 0x800000;
    } else {
        v.lo += 0x800000;
        v.hi += v.lo >> 24;
        if ((v.lo & kMask24) == 0) v.hi &= ~1u;
        v.lo = 0;
    }
    return v;
}

// Sets C and V (V also sets L).
DSP_INLINE uint32_t with_cv(uint32_t sr, uint32_t c, uint32_t v)
{
    return (sr & ~(SR_C | SR_V)) | c | (v << DSP_SR_V) | (v << DSP_SR_L);
}

// Sets V (and L with it), C unchanged.
DSP_INLINE uint32_t with_v(uint32_t sr, uint32_t v)
{
    return (sr & ~SR_V) | (v << DSP_SR_V) | (v << DSP_SR_L);
}

DSP_INLINE void store_acc_flags(dsp_core_t* dsp, unsigned d, Acc r, uint32_t sr)
{
    acc_store(dsp, d, r);
    dsp->registers[DSP_REG_SR] = emu_ccr_update_e_u_n_z(sr, r);
}

// 64-bit forms for the less frequent non-parallel instructions.
inline uint64_t dsp_asr56(uint64_t v) { return (v >> 1) | (v & kBit55); }

inline uint32_t bit_of(uint64_t v, unsigned b) { return (uint32_t)(v >> b) & 1; }

inline uint64_t dsp_add56(uint64_t d, uint64_t s, uint32_t* c, uint32_t* v)
{
    return acc_to64(dsp_add56(acc_from64(d), acc_from64(s), c, v));
}

inline uint64_t dsp_sub56(uint64_t d, uint64_t s, uint32_t* c, uint32_t* v)
{
    return acc_to64(dsp_sub56(acc_from64(d), acc_from64(s), c, v));
}

// Fractional multiply: two 1.23 fractions give a 2.46 product, placed as the
// 1.47 value of D1:D0 (so -1 x -1 is +1 with nothing limited). The operands
// are multiplied shifted up by 8 bits each, which sign-extends them for free:
// the 64-bit result is then 2^15 times the aligned product, and k negates it
// before it is split.
DSP_INLINE Acc dsp_mul56(uint32_t s1, uint32_t s2, bool negate = false)
{
    int64_t p = (int64_t)(int32_t)(s1 << 8) * (int32_t)(s2 << 8);
    if (negate) p = -p;
    return {(uint32_t)(int32_t)(p >> 39), (uint32_t)(p >> 15) & kMask24};
}

inline void store_flags(dsp_core_t* dsp, unsigned d, uint64_t r, uint32_t sr)
{
    store_acc_flags(dsp, d, acc_from64(r), sr);
}

// JJJ source codes: 0/1 the other accumulator, 2 X1:X0, 3 Y1:Y0, 4 X0, 5 Y0,
// 6 X1, 7 Y1.
template <unsigned J>
constexpr unsigned alu_reg24()
{
    return J == 4 ? DSP_REG_X0 : J == 5 ? DSP_REG_Y0 : J == 6 ? DSP_REG_X1 : DSP_REG_Y1;
}

template <unsigned J, unsigned D>
DSP_INLINE Acc alu_src(const dsp_core_t* dsp)
{
    const uint32_t* r = dsp->registers;
    if constexpr (J <= 1) {
        return acc_load(dsp, D ^ 1);
    } else if constexpr (J == 2) {
        return {sext24_u(r[DSP_REG_X1]), r[DSP_REG_X0]};
    } else if constexpr (J == 3) {
        return {sext24_u(r[DSP_REG_Y1]), r[DSP_REG_Y0]};
    } else {
        return acc_from24(r[alu_reg24<J>()]);
    }
}

DSP_INLINE void emu_move(dsp_core_t*) {}

template <unsigned J, unsigned D>
DSP_INLINE void emu_tfr(dsp_core_t* dsp)
{
    acc_store(dsp, D, alu_src<J, D>(dsp));
}

template <unsigned J, unsigned D>
DSP_INLINE void emu_add(dsp_core_t* dsp)
{
    uint32_t c, v;
    Acc r = dsp_add56(acc_load(dsp, D), alu_src<J, D>(dsp), &c, &v);
    store_acc_flags(dsp, D, r, with_cv(dsp->registers[DSP_REG_SR], c, v));
}

template <unsigned J, unsigned D>
DSP_INLINE void emu_sub(dsp_core_t* dsp)
{
    uint32_t c, v;
    Acc r = dsp_sub56(acc_load(dsp, D), alu_src<J, D>(dsp), &c, &v);
    store_acc_flags(dsp, D, r, with_cv(dsp->registers[DSP_REG_SR], c, v));
}

// ADC and SBC apply the old C as a second step; C and V report either step.
template <unsigned J, unsigned D>
DSP_INLINE void emu_adc(dsp_core_t* dsp)
{
    uint32_t sr = dsp->registers[DSP_REG_SR];
    uint32_t c1, v1, c2, v2;
    Acc r = dsp_add56(acc_load(dsp, D), alu_src<J, D>(dsp), &c1, &v1);
    r = dsp_add56(r, {0, sr & SR_C}, &c2, &v2);
    store_acc_flags(dsp, D, r, with_cv(sr, c1 | c2, v1 | v2));
}

template <unsigned J, unsigned D>
DSP_INLINE void emu_sbc(dsp_core_t* dsp)
{
    uint32_t sr = dsp->registers[DSP_REG_SR];
    uint32_t c1, v1, c2, v2;
    Acc r = dsp_sub56(acc_load(dsp, D), alu_src<J, D>(dsp), &c1, &v1);
    r = dsp_sub56(r, {0, sr & SR_C}, &c2, &v2);
    store_acc_flags(dsp, D, r, with_cv(sr, c1 | c2, v1 | v2));
}

template <unsigned J, unsigned D>
DSP_INLINE void emu_cmp(dsp_core_t* dsp)
{
    uint32_t c, v;
    Acc r = dsp_sub56(acc_load(dsp, D), alu_src<J, D>(dsp), &c, &v);
    dsp->registers[DSP_REG_SR] = emu_ccr_update_e_u_n_z(with_cv(dsp->registers[DSP_REG_SR], c, v), r);
}

template <unsigned J, unsigned D>
DSP_INLINE void emu_cmpm(dsp_core_t* dsp)
{
    uint32_t c, v;
    Acc r = dsp_sub56(dsp_abs56(acc_load(dsp, D)), dsp_abs56(alu_src<J, D>(dsp)), &c, &v);
    dsp->registers[DSP_REG_SR] = emu_ccr_update_e_u_n_z(with_cv(dsp->registers[DSP_REG_SR], c, v), r);
}

template <unsigned D>
DSP_INLINE void emu_tst(dsp_core_t* dsp)
{
    dsp->registers[DSP_REG_SR] = emu_ccr_update_e_u_n_z(dsp->registers[DSP_REG_SR] & ~SR_V, acc_load(dsp, D));
}

template <unsigned D>
DSP_INLINE void emu_addr(dsp_core_t* dsp)
{
    Acc d = acc_load(dsp, D);
    uint32_t c, v;
    Acc r = dsp_add56(dsp_asr56(d), acc_load(dsp, D ^ 1), &c, &v);
    store_acc_flags(dsp, D, r, with_cv(dsp->registers[DSP_REG_SR], c | (d.lo & 1), v));
}

template <unsigned D>
DSP_INLINE void emu_subr(dsp_core_t* dsp)
{
    Acc d = acc_load(dsp, D);
    uint32_t c, v;
    Acc r = dsp_sub56(dsp_asr56(d), acc_load(dsp, D ^ 1), &c, &v);
    store_acc_flags(dsp, D, r, with_cv(dsp->registers[DSP_REG_SR], c | (d.lo & 1), v));
}

// ADDL and SUBL: a 1 shifted out of bit 55 also sets C and L.
template <unsigned D>
DSP_INLINE void emu_addl(dsp_core_t* dsp)
{
    Acc d = acc_load(dsp, D);
    uint32_t c, v, out = sign_bit(d.hi), shift_ov = sign_bit(d.hi ^ (d.hi << 1));
    Acc r = dsp_add56(dsp_asl56(d), acc_load(dsp, D ^ 1), &c, &v);
    uint32_t sr = with_cv(dsp->registers[DSP_REG_SR], c | out, v | shift_ov);
    store_acc_flags(dsp, D, r, sr | (out << DSP_SR_L));
}

template <unsigned D>
DSP_INLINE void emu_subl(dsp_core_t* dsp)
{
    Acc d = acc_load(dsp, D);
    uint32_t c, v, out = sign_bit(d.hi), shift_ov = sign_bit(d.hi ^ (d.hi << 1));
    Acc r = dsp_sub56(dsp_asl56(d), acc_load(dsp, D ^ 1), &c, &v);
    uint32_t sr = with_cv(dsp->registers[DSP_REG_SR], c | out, v | shift_ov);
    store_acc_flags(dsp, D, r, sr | (out << DSP_SR_L));
}

template <unsigned D>
DSP_INLINE void emu_asr(dsp_core_t* dsp)
{
    Acc d = acc_load(dsp, D);
    store_acc_flags(dsp, D, dsp_asr56(d), with_cv(dsp->registers[DSP_REG_SR], d.lo & 1, 0));
}

template <unsigned D>
DSP_INLINE void emu_asl(dsp_core_t* dsp)
{
    Acc d = acc_load(dsp, D);
    uint32_t out = sign_bit(d.hi);
    uint32_t sr = with_cv(dsp->registers[DSP_REG_SR], out, sign_bit(d.hi ^ (d.hi << 1)));
    store_acc_flags(dsp, D, dsp_asl56(d), sr | (out << DSP_SR_L));
}

// ABS and NEG of the most negative value overflow.
template <unsigned D>
DSP_INLINE void emu_abs(dsp_core_t* dsp)
{
    Acc d = acc_load(dsp, D);
    uint32_t v = d.hi == 0x80000000u && d.lo == 0;
    store_acc_flags(dsp, D, dsp_abs56(d), with_v(dsp->registers[DSP_REG_SR], v));
}

template <unsigned D>
DSP_INLINE void emu_neg(dsp_core_t* dsp)
{
    Acc d = acc_load(dsp, D);
    uint32_t v = d.hi == 0x80000000u && d.lo == 0;
    store_acc_flags(dsp, D, dsp_neg56(d), with_v(dsp->registers[DSP_REG_SR], v));
}

template <unsigned D>
DSP_INLINE void emu_clr(dsp_core_t* dsp)
{
    acc_store(dsp, D, {0, 0});
    uint32_t sr = dsp->registers[DSP_REG_SR] & ~(SR_E | SR_N | SR_V);
    dsp->registers[DSP_REG_SR] = sr | SR_Z | SR_U;
}

template <unsigned D>
DSP_INLINE void emu_rnd(dsp_core_t* dsp)
{
    uint32_t sr = dsp->registers[DSP_REG_SR];
    store_acc_flags(dsp, D, dsp_rnd56(acc_load(dsp, D), sr), sr);
}

// The D1-only operations keep D2, D0, E and U.
DSP_INLINE void store_d1(dsp_core_t* dsp, unsigned d, uint32_t d1, uint32_t sr)
{
    d1 &= kMask24;
    dsp->registers[DSP_REG_A1 + d] = d1;
    sr &= ~(SR_N | SR_Z | SR_V);
    sr |= ((d1 >> 23) & 1) << DSP_SR_N;
    if (d1 == 0) sr |= SR_Z;
    dsp->registers[DSP_REG_SR] = sr;
}

template <unsigned D>
DSP_INLINE void emu_lsr(dsp_core_t* dsp)
{
    uint32_t d1 = dsp->registers[DSP_REG_A1 + D];
    store_d1(dsp, D, d1 >> 1, (dsp->registers[DSP_REG_SR] & ~SR_C) | (d1 & 1));
}

template <unsigned D>
DSP_INLINE void emu_lsl(dsp_core_t* dsp)
{
    uint32_t d1 = dsp->registers[DSP_REG_A1 + D];
    store_d1(dsp, D, d1 << 1, (dsp->registers[DSP_REG_SR] & ~SR_C) | ((d1 >> 23) & 1));
}

// ROR and ROL rotate through C.
template <unsigned D>
DSP_INLINE void emu_ror(dsp_core_t* dsp)
{
    uint32_t sr = dsp->registers[DSP_REG_SR];
    uint32_t d1 = dsp->registers[DSP_REG_A1 + D];
    store_d1(dsp, D, (d1 >> 1) | ((sr & SR_C) << 23), (sr & ~SR_C) | (d1 & 1));
}

template <unsigned D>
DSP_INLINE void emu_rol(dsp_core_t* dsp)
{
    uint32_t sr = dsp->registers[DSP_REG_SR];
    uint32_t d1 = dsp->registers[DSP_REG_A1 + D];
    store_d1(dsp, D, (d1 << 1) | (sr & SR_C), (sr & ~SR_C) | ((d1 >> 23) & 1));
}

template <unsigned D>
DSP_INLINE void emu_not(dsp_core_t* dsp)
{
    store_d1(dsp, D, ~dsp->registers[DSP_REG_A1 + D], dsp->registers[DSP_REG_SR]);
}

template <unsigned J, unsigned D>
DSP_INLINE void emu_and(dsp_core_t* dsp)
{
    store_d1(dsp, D, dsp->registers[DSP_REG_A1 + D] & dsp->registers[alu_reg24<J>()],
             dsp->registers[DSP_REG_SR]);
}

template <unsigned J, unsigned D>
DSP_INLINE void emu_or(dsp_core_t* dsp)
{
    store_d1(dsp, D, dsp->registers[DSP_REG_A1 + D] | dsp->registers[alu_reg24<J>()],
             dsp->registers[DSP_REG_SR]);
}

template <unsigned J, unsigned D>
DSP_INLINE void emu_eor(dsp_core_t* dsp)
{
    store_d1(dsp, D, dsp->registers[DSP_REG_A1 + D] ^ dsp->registers[alu_reg24<J>()],
             dsp->registers[DSP_REG_SR]);
}

// MAX A,B keeps the larger value in B: the transfer happens when B - A <= 0.
DSP_INLINE void emu_max(dsp_core_t* dsp)
{
    Acc a = acc_load(dsp, 0), b = acc_load(dsp, 1);
    bool take = (int32_t)b.hi < (int32_t)a.hi || (b.hi == a.hi && b.lo <= a.lo);
    uint32_t sr = dsp->registers[DSP_REG_SR] & ~SR_C;
    if (take) {
        acc_store(dsp, 1, a);
        sr |= SR_C;
    }
    dsp->registers[DSP_REG_SR] = sr;
}

// Multiply family: 1QQQdkoo, QQQ the source pair, d the destination, k the
// sign, oo mpy/mpyr/mac/macr.
constexpr unsigned kMulS1[8] = {DSP_REG_X0, DSP_REG_Y0, DSP_REG_X1, DSP_REG_Y1,
                                DSP_REG_X0, DSP_REG_Y0, DSP_REG_X1, DSP_REG_Y1};
constexpr unsigned kMulS2[8] = {DSP_REG_X0, DSP_REG_Y0, DSP_REG_X0, DSP_REG_Y0,
                                DSP_REG_Y1, DSP_REG_X0, DSP_REG_Y0, DSP_REG_X1};

template <unsigned B>
DSP_INLINE void emu_mul(dsp_core_t* dsp)
{
    constexpr unsigned qqq = (B >> 4) & 7, d = (B >> 3) & 1, k = (B >> 2) & 1, op = B & 3;
    uint32_t* r = dsp->registers;
    Acc p = dsp_mul56(r[kMulS1[qqq]], r[kMulS2[qqq]], k);
    uint32_t sr = r[DSP_REG_SR];
    Acc res;
    if constexpr (op >= 2) {
        // The high words hold bits 24-55 exactly, so the 56-bit sum overflows
        // when their signed sum with the low words' carry does; the product's
        // high word plus that carry cannot overflow itself.
        Acc a = acc_load(dsp, d);
        res.lo = a.lo + p.lo;
        int32_t hi;
        bool v = __builtin_add_overflow((int32_t)a.hi, (int32_t)(p.hi + (res.lo >> 24)), &hi);
        res.hi = (uint32_t)hi;
        res.lo &= kMask24;
        sr = with_v(sr, v);
    } else {
        res = p;
        sr &= ~SR_V;
    }
    if constexpr (op & 1) res = dsp_rnd56(res, sr);
    store_acc_flags(dsp, d, res, sr);
}

template <unsigned B>
constexpr bool alu_defined()
{
    constexpr unsigned low = B & 7, d = (B >> 3) & 1;
    return !(B < 0x10 && ((low == 0 && d) || low == 4)) && B != 0x15;
}

// The data ALU operation of byte B, operands fixed at compile time; inlined
// into the parallel forms that run it.
template <unsigned B>
DSP_INLINE void alu_op(dsp_core_t* dsp)
{
    constexpr unsigned d = (B >> 3) & 1;
    constexpr unsigned jjj = (B >> 4) & 7;
    constexpr unsigned low = B & 7;
    if constexpr (!alu_defined<B>()) {
        emu_undefined(dsp);
    } else if constexpr (B >= 0x80) {
        emu_mul<B>(dsp);
    } else if constexpr (B >= 0x40) {
        if constexpr (low == 0) emu_add<jjj, d>(dsp);
        else if constexpr (low == 1) emu_tfr<jjj, d>(dsp);
        else if constexpr (low == 2) emu_or<jjj, d>(dsp);
        else if constexpr (low == 3) emu_eor<jjj, d>(dsp);
        else if constexpr (low == 4) emu_sub<jjj, d>(dsp);
        else if constexpr (low == 5) emu_cmp<jjj, d>(dsp);
        else if constexpr (low == 6) emu_and<jjj, d>(dsp);
        else emu_cmpm<jjj, d>(dsp);
    } else if constexpr (B >= 0x20) {
        constexpr bool x = B < 0x30;
        if constexpr (low == 0) emu_add<jjj, d>(dsp);
        else if constexpr (low == 1) emu_adc<jjj, d>(dsp);
        else if constexpr (low == 2) x ? emu_asr<d>(dsp) : emu_asl<d>(dsp);
        else if constexpr (low == 3) x ? emu_lsr<d>(dsp) : emu_lsl<d>(dsp);
        else if constexpr (low == 4) emu_sub<jjj, d>(dsp);
        else if constexpr (low == 5) emu_sbc<jjj, d>(dsp);
        else if constexpr (low == 6) x ? emu_abs<d>(dsp) : emu_neg<d>(dsp);
        else x ? emu_ror<d>(dsp) : emu_rol<d>(dsp);
    } else if constexpr (B >= 0x10) {
        if constexpr (low == 0) emu_add<1, d>(dsp);
        else if constexpr (low == 1) emu_rnd<d>(dsp);
        else if constexpr (low == 2) emu_addl<d>(dsp);
        else if constexpr (low == 3) emu_clr<d>(dsp);
        else if constexpr (low == 4) emu_sub<1, d>(dsp);
        else if constexpr (low == 5) emu_max(dsp);
        else if constexpr (low == 6) emu_subl<d>(dsp);
        else emu_not<d>(dsp);
    } else {
        if constexpr (low == 0) emu_move(dsp);
        else if constexpr (low == 1) emu_tfr<0, d>(dsp);
        else if constexpr (low == 2) emu_addr<d>(dsp);
        else if constexpr (low == 3) emu_tst<d>(dsp);
        else if constexpr (low == 5) emu_cmp<0, d>(dsp);
        else if constexpr (low == 6) emu_subr<d>(dsp);
        else emu_cmpm<0, d>(dsp);
    }
}

// One handler per ALU byte.
template <unsigned B>
void alu_entry(dsp_core_t* dsp)
{
    alu_op<B>(dsp);
}

template <unsigned... I>
constexpr auto make_alu_table(std::integer_sequence<unsigned, I...>)
{
    return std::array<dsp_alu_func_t, sizeof...(I)>{(alu_defined<I>() ? alu_entry<I> : emu_undefined)...};
}

}  // namespace

static const std::array<dsp_alu_func_t, 256> opcodes_alu =
    make_alu_table(std::make_integer_sequence<unsigned, 256>{});

// Names of the ALU bytes, for diagnostics.
namespace {

struct AluNames {
    char text[256][24];
    constexpr AluNames() : text{}
    {
        const char* src_names[8] = {"b", "b", "x", "y", "x0", "y0", "x1", "y1"};
        const char* pair_names[8] = {"x0,x0", "y0,y0", "x1,x0", "y1,y0",
                                     "x0,y1", "y0,x0", "x1,y0", "y1,x1"};
        const char* mul_ops[4] = {"mpy", "mpyr", "mac", "macr"};
        const char* row40[8] = {"add", "tfr", "or", "eor", "sub", "cmp", "and", "cmpm"};
        const char* row20[8] = {"add", "adc", "asr", "lsr", "sub", "sbc", "abs", "ror"};
        const char* row30[8] = {"add", "adc", "asl", "lsl", "sub", "sbc", "neg", "rol"};
        const char* row10[8] = {"add", "rnd", "addl", "clr", "sub", "", "subl", "not"};
        const char* row00[8] = {"tfr", "tfr", "addr", "tst", "", "cmp", "subr", "cmpm"};
        for (unsigned b = 0; b < 256; b++) {
            unsigned d = (b >> 3) & 1, jjj = (b >> 4) & 7, low = b & 7;
            const char* dst = d ? "b" : "a";
            const char* other = d ? "a" : "b";
            const char* parts[6] = {};
            if (b >= 0x80) {
                parts[0] = mul_ops[b & 3];
                parts[1] = (b & 4) ? " -" : " +";
                parts[2] = pair_names[jjj];
                parts[3] = ",";
                parts[4] = dst;
            } else {
                const char* op;
                bool unary = false;
                const char* src = jjj <= 1 ? other : src_names[jjj];
                if (b >= 0x40) {
                    op = row40[low];
                } else if (b >= 0x30) {
                    op = row30[low];
                    unary = low == 2 || low == 3 || low == 6 || low == 7;
                } else if (b >= 0x20) {
                    op = row20[low];
                    unary = low == 2 || low == 3 || low == 6 || low == 7;
                } else if (b >= 0x10) {
                    op = row10[low];
                    unary = low == 1 || low == 3 || low == 7;
                    if (low == 5) op = d ? "max" : "";
                } else {
                    op = row00[low];
                    unary = low == 3;
                    if (low == 0) op = d ? "" : "move";
                    if (low == 4) op = "";
                }
                if (op[0] == 0) {
                    parts[0] = "undefined";
                } else if (b == 0x00) {
                    parts[0] = "move";
                } else if (b == 0x1D) {
                    parts[0] = "max a,b";
                } else {
                    parts[0] = op;
                    parts[1] = " ";
                    if (!unary) {
                        parts[2] = src;
                        parts[3] = ",";
                    }
                    parts[4] = dst;
                }
            }
            unsigned n = 0;
            for (const char* p : parts)
                for (; p && *p && n < 23; p++) text[b][n++] = *p;
            text[b][n] = 0;
        }
    }
};

constexpr AluNames kAluNames;

}  // namespace

static const char* alu_name(uint32_t b) { return kAluNames.text[b & 0xFF]; }

// Parallel moves. Order: effective addresses (with their updates), source
// reads, the ALU operation, destination writes.

// A register written by a parallel move: A/B take a 24-bit value, others are
// masked to their width (no SR, OMR or stack rules: fields reach 0-31 only).
static inline __attribute__((always_inline)) void pm_write_reg(dsp_core_t* dsp, uint32_t numreg, uint32_t value)
{
    if (numreg == DSP_REG_A || numreg == DSP_REG_B)
        acc_set24(dsp, numreg & 1, value);
    else
        dsp->registers[numreg] = value & registers_mask[numreg];
}

static inline void run_alu(dsp_core_t* dsp) { opcodes_alu[dsp->cur_inst & 0xFF](dsp); }

// X:R and R:Y class I.
static void emu_pm_1(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    uint32_t addr;
    int imm = emu_calc_ea_inline(dsp, (w >> 8) & 0x3F, &addr);
    bool to_reg = w & 0x8000;
    if (!(w & 0x4000)) {
        static const uint8_t d1s[4] = {DSP_REG_X0, DSP_REG_X1, DSP_REG_A, DSP_REG_B};
        uint32_t d1 = d1s[(w >> 18) & 3];
        uint32_t acc = (w & 0x20000) ? DSP_REG_B : DSP_REG_A;
        uint32_t d2 = (w & 0x10000) ? DSP_REG_Y1 : DSP_REG_Y0;
        uint32_t v1 = to_reg ? (imm ? addr & kMask24 : read_x(dsp, addr)) : read_reg(dsp, d1);
        uint32_t v2 = emu_pm_read_accu24(dsp, acc);
        run_alu(dsp);
        if (to_reg)
            pm_write_reg(dsp, d1, v1);
        else
            write_x(dsp, addr, v1);
        dsp->registers[d2] = v2;
    } else {
        static const uint8_t d1s[4] = {DSP_REG_Y0, DSP_REG_Y1, DSP_REG_A, DSP_REG_B};
        uint32_t d1 = d1s[(w >> 16) & 3];
        uint32_t acc = (w & 0x80000) ? DSP_REG_B : DSP_REG_A;
        uint32_t d2 = (w & 0x40000) ? DSP_REG_X1 : DSP_REG_X0;
        uint32_t v1 = to_reg ? (imm ? addr & kMask24 : read_y(dsp, addr)) : read_reg(dsp, d1);
        uint32_t v2 = emu_pm_read_accu24(dsp, acc);
        run_alu(dsp);
        if (to_reg)
            pm_write_reg(dsp, d1, v1);
        else
            write_y(dsp, addr, v1);
        dsp->registers[d2] = v2;
    }
}

// No move, address-register update, register to register, or a short
// immediate to a data ALU register.
static void emu_pm_2(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    if ((w & 0xFFFF00) == 0x200000) {
        run_alu(dsp);
        return;
    }
    if ((w & 0xFFE000) == 0x204000) {
        uint32_t addr;
        emu_calc_ea_inline(dsp, (w >> 8) & 0x1F, &addr);
        run_alu(dsp);
        return;
    }
    if (((w >> 18) & 0x3F) == 0x08) {
        uint32_t value = read_reg(dsp, (w >> 13) & 0x1F);
        run_alu(dsp);
        pm_write_reg(dsp, (w >> 8) & 0x1F, value);
        return;
    }
    run_alu(dsp);
    uint32_t reg = (w >> 16) & 0x1F;
    uint32_t imm = (w >> 8) & 0xFF;
    switch (reg) {
    case DSP_REG_X0:
    case DSP_REG_X1:
    case DSP_REG_Y0:
    case DSP_REG_Y1:
    case DSP_REG_A:
    case DSP_REG_B: pm_write_reg(dsp, reg, imm << 16); break;
    default: pm_write_reg(dsp, reg, imm); break;
    }
}

// Short immediate to R0-R7 and N0-N7.
static void emu_pm_3(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    run_alu(dsp);
    pm_write_reg(dsp, (w >> 16) & 0x1F, (w >> 8) & 0xFF);
}

// L: long moves of X and Y word pairs (the X: and Y: forms of 0100 are
// decoded to exec_move).
static void emu_pm_4(dsp_core_t* dsp)
{
    uint32_t w = dsp->cur_inst;
    uint32_t addr;
    if (w & 0x4000)
        emu_calc_ea_inline(dsp, (w >> 8) & 0x3F, &addr);
    else
        addr = (w >> 8) & 0x3F;
    uint32_t lll = ((w >> 17) & 4) | ((w >> 16) & 3);
    uint32_t* r = dsp->registers;
    if (w & 0x8000) {
        uint32_t xv = read_x(dsp, addr);
        uint32_t yv = read_y(dsp, addr);
        run_alu(dsp);
        switch (lll) {
        case 0: r[DSP_REG_A1] = xv; r[DSP_REG_A0] = yv; break;
        case 1: r[DSP_REG_B1] = xv; r[DSP_REG_B0] = yv; break;
        case 2: r[DSP_REG_X1] = xv; r[DSP_REG_X0] = yv; break;
        case 3: r[DSP_REG_Y1] = xv; r[DSP_REG_Y0] = yv; break;
        case 4:
        case 5: {
            unsigned d = lll & 1;
            r[DSP_REG_A1 + d] = xv;
            r[DSP_REG_A0 + d] = yv;
            r[DSP_REG_A2 + d] = (xv & 0x800000) ? 0xFF : 0;
            break;
        }
        case 6: acc_set24(dsp, 0, xv); acc_set24(dsp, 1, yv); break;
        default: acc_set24(dsp, 1, xv); acc_set24(dsp, 0, yv); break;
        }
        return;
    }
    uint32_t xv, yv;
    switch (lll) {
    case 0: xv = r[DSP_REG_A1]; yv = r[DSP_REG_A0]; break;
    case 1: xv = r[DSP_REG_B1]; yv = r[DSP_REG_B0]; break;
    case 2: xv = r[DSP_REG_X1]; yv = r[DSP_REG_X0]; break;
    case 3: xv = r[DSP_REG_Y1]; yv = r[DSP_REG_Y0]; break;
    case 4:
    case 5: {
        // The limiter's decision, the pair limited with it; Y is A0 unscaled.
        unsigned d = lll & 1;
        bool limited;
        xv = accu24_scaled(dsp, d, &limited);
        yv = r[DSP_REG_A0 + d];
        if (limited) {
            yv = xv == 0x800000 ? 0 : 0xFFFFFF;
            r[DSP_REG_SR] |= SR_L;
        }
        break;
    }
    case 6: xv = emu_pm_read_accu24(dsp, DSP_REG_A); yv = emu_pm_read_accu24(dsp, DSP_REG_B); break;
    default: xv = emu_pm_read_accu24(dsp, DSP_REG_B); yv = emu_pm_read_accu24(dsp, DSP_REG_A); break;
    }
    run_alu(dsp);
    write_x(dsp, addr, xv);
    write_y(dsp, addr, yv);
}

// Decoded parallel forms. The per-address cache keeps for each parallel word
// a routine for its whole instruction with the move's operand fields taken
// from the word once, and for the common forms the ALU operation inlined.

// The forms without a decoding of their own: X:R and R:Y, the 0010 and 0011
// moves, and L: moves.
template <dsp_emu_func_t F>
DSP_EXEC_ATTR void exec_parmove(dsp_core_t* dsp, const dsp_decoded_t*)
{
    begin_instruction(dsp);
    F(dsp);
    end_instruction(dsp);
}

// No move: the ALU operation alone.
template <unsigned B>
DSP_EXEC_ATTR void exec_alu(dsp_core_t* dsp, const dsp_decoded_t*)
{
    if constexpr (alu_defined<B>()) {
        uint32_t pc = begin_fixed(dsp);
        alu_op<B>(dsp);
        end_instruction(dsp, pc, 1, 2);
    } else {
        begin_instruction(dsp);
        alu_op<B>(dsp);
        end_instruction(dsp);  // the undefined-instruction handling keeps the PC
    }
}

// XY fields: for each side the address register, its step (+1 or -1), its
// mode bits and the data register (X0/X1 or Y0/Y1 by number, or the
// accumulator 0/1 with kXyAcc).
enum { XY_XR, XY_YR, XY_XSTEP, XY_YSTEP, XY_XMODE, XY_YMODE, XY_D1, XY_D2 };
enum : uint8_t { kXyUpdate = 1, kXyByN = 2, kXyToReg = 4, kXyAcc = 8 };

// Rn (whose value is `addr`) stepped by mod under Mn, as emu_update_rn
// does, with linear addressing and modulo steps inline.
// Unit: mod is +1 or -1, so within the modulus whatever Mn is.
// InlineModulo false: only linear addressing and power-of-two moduli inline,
// for the load shapes.
template <bool Unit = false, bool InlineModulo = true>
static inline __attribute__((always_inline)) void xy_step(dsp_core_t* dsp, uint32_t n, uint32_t addr, int32_t mod)
{
    uint32_t m = (uint16_t)dsp->registers[DSP_REG_M0 + n];
    if (DSP_LIKELY(m == 0xFFFF)) {
        dsp->registers[DSP_REG_R0 + n] = (addr + (uint32_t)mod) & 0xFFFF;
    } else if (DSP_LIKELY(m - 1 < 0x7FFF)) {
        uint32_t rn = addr & 0xFFFF;
        // A power-of-two modulus wraps a step within the modulus by masking
        // (not above $7FFF, where the signed comparison of the rule adds the
        // modulus regardless).
        if ((m & (m + 1)) == 0 && rn < 0x8000 && (Unit || (uint32_t)(mod + (int32_t)m) <= 2 * m)) {
            dsp->registers[DSP_REG_R0 + n] = (rn & ~m) | ((rn + (uint32_t)mod) & m);
            return;
        }
        if constexpr (InlineModulo)
            emu_update_rn_modulo(dsp, n, mod);
        else
            emu_update_rn_nonlinear(dsp, n, mod);
    } else {
        emu_update_rn_nonlinear(dsp, n, mod);
    }
}

// The address of one side, with the register's update (by the general
// rule alone when General).
template <bool General>
static inline __attribute__((always_inline)) uint32_t xy_address(dsp_core_t* dsp, uint32_t n, uint32_t mode,
                                                                uint8_t step)
{
    uint32_t addr = dsp->registers[DSP_REG_R0 + n];
    if (mode & kXyUpdate) {
        int32_t mod = (mode & kXyByN) ? (int16_t)dsp->registers[DSP_REG_N0 + n] : (int8_t)step;
        if (General)
            emu_update_rn(dsp, n, mod);
        else
            xy_step(dsp, n, addr, mod);
    }
    return addr;
}

static inline __attribute__((always_inline)) uint32_t xy_source(dsp_core_t* dsp, uint32_t mode, uint32_t d)
{
    return (mode & kXyAcc) ? emu_pm_read_accu24(dsp, DSP_REG_A + d) : dsp->registers[d];
}

static inline __attribute__((always_inline)) void xy_dest(dsp_core_t* dsp, uint32_t mode, uint32_t d,
                                                         uint32_t value)
{
    if (mode & kXyAcc)
        acc_set24(dsp, d, value);
    else
        dsp->registers[d] = value;
}

template <bool XW, bool YW, bool General = false>
DSP_EXEC_ATTR void exec_xy(dsp_core_t* dsp, const dsp_decoded_t* d);

// The usual shape in filter loops: both sides read memory into X0/X1 and
// Y0/Y1 with (Rn)+ or (Rn)-. Reads of X RAM below the mix buffer windows and
// of Y memory have no side effects, so there the ALU operation runs first
// (it reads X0-Y1 before the moves replace them) and nothing is held across
// it; other X addresses take the general routine.
template <unsigned B>
DSP_EXEC_ATTR void exec_xy_load(dsp_core_t* dsp, const dsp_decoded_t* d)
{
    begin_fixed(dsp);
    if (DSP_UNLIKELY(dsp->registers[DSP_REG_R0 + d->field[XY_XR]] >= 0x0C00)) {
        exec_xy<true, true>(dsp, d);
        return;
    }
    alu_op<B>(dsp);
    {
        uint32_t n = d->field[XY_XR];
        uint32_t a = dsp->registers[DSP_REG_R0 + n];
        dsp->registers[d->field[XY_D1]] = dsp->xram[a];
        xy_step<true, false>(dsp, n, a, (int8_t)d->field[XY_XSTEP]);
    }
    {
        uint32_t n = d->field[XY_YR];
        uint32_t a = dsp->registers[DSP_REG_R0 + n];
        dsp->registers[d->field[XY_D2]] = read_y(dsp, a);
        xy_step<true, false>(dsp, n, a, (int8_t)d->field[XY_YSTEP]);
    }
    end_instruction(dsp, dsp->pc, 1, 2);
}

// Any XY shape, by the directions XW and YW.
template <bool XW, bool YW, bool General>
DSP_EXEC_ATTR void exec_xy(dsp_core_t* dsp, const dsp_decoded_t* d)
{
    begin_instruction(dsp);
    const uint8_t* f = d->field;
    uint32_t xaddr = xy_address<General>(dsp, f[XY_XR], f[XY_XMODE], f[XY_XSTEP]);
    uint32_t yaddr = xy_address<General>(dsp, f[XY_YR], f[XY_YMODE], f[XY_YSTEP]);
    uint32_t xv = XW ? read_x(dsp, xaddr) : xy_source(dsp, f[XY_XMODE], f[XY_D1]);
    uint32_t yv = YW ? read_y(dsp, yaddr) : xy_source(dsp, f[XY_YMODE], f[XY_D2]);
    d->alu(dsp);
    if (XW)
        xy_dest(dsp, f[XY_XMODE], f[XY_D1], xv);
    else
        write_x(dsp, xaddr, xv);
    if (YW)
        xy_dest(dsp, f[XY_YMODE], f[XY_D2], yv);
    else
        write_y(dsp, yaddr, yv);
    end_instruction(dsp);
}

// X: or Y: move with one register. Fields: the register, Y space, to the
// register, the MMMRRR field (kMoveShort: the 6-bit absolute address instead)
// and that address; for the load shape also Rn and its step.
enum { MV_REG, MV_Y, MV_W, MV_EA, MV_AA, MV_N, MV_STEP };
constexpr uint8_t kMoveShort = 0xFF;

DSP_EXEC_ATTR static void exec_move(dsp_core_t* dsp, const dsp_decoded_t* d)
{
    begin_instruction(dsp);
    const uint8_t* f = d->field;
    uint32_t reg = f[MV_REG], ea = f[MV_EA];
    bool y = f[MV_Y], to_reg = f[MV_W];
    uint32_t addr;
    int imm = 0;
    if (ea != kMoveShort)
        imm = emu_calc_ea_inline(dsp, ea, &addr);
    else
        addr = f[MV_AA];
    if (to_reg) {
        uint32_t value = imm ? addr & kMask24 : (y ? read_y(dsp, addr) : read_x(dsp, addr));
        d->alu(dsp);
        pm_write_reg(dsp, reg, value);
    } else {
        uint32_t value = read_reg(dsp, reg);
        d->alu(dsp);
        if (y)
            write_y(dsp, addr, value);
        else
            write_x(dsp, addr, value);
    }
    end_instruction(dsp);
}

// The usual shape: memory by (Rn)+ or (Rn)- into X0, X1, Y0 or Y1.
template <unsigned B>
DSP_EXEC_ATTR void exec_move_load(dsp_core_t* dsp, const dsp_decoded_t* d)
{
    uint32_t pc = begin_fixed(dsp);
    const uint8_t* f = d->field;
    uint32_t n = f[MV_N];
    uint32_t addr = dsp->registers[DSP_REG_R0 + n];
    xy_step<true>(dsp, n, addr, (int8_t)f[MV_STEP]);
    uint32_t value = f[MV_Y] ? read_y(dsp, addr) : read_x(dsp, addr);
    alu_op<B>(dsp);
    dsp->registers[f[MV_REG]] = value & kMask24;
    end_instruction(dsp, pc, 1, 2);
}

namespace {

template <template <unsigned> class F, unsigned... I>
constexpr auto make_exec_table(std::integer_sequence<unsigned, I...>)
{
    return std::array<dsp_exec_func_t, sizeof...(I)>{F<I>::fn...};
}

template <unsigned B> struct AluExec { static constexpr dsp_exec_func_t fn = exec_alu<B>; };
template <unsigned B> struct XyExec { static constexpr dsp_exec_func_t fn = exec_xy_load<B>; };
template <unsigned B> struct MoveExec { static constexpr dsp_exec_func_t fn = exec_move_load<B>; };

constexpr auto kAluExec = make_exec_table<AluExec>(std::make_integer_sequence<unsigned, 256>{});
constexpr auto kXyExec = make_exec_table<XyExec>(std::make_integer_sequence<unsigned, 256>{});
constexpr auto kMoveExec = make_exec_table<MoveExec>(std::make_integer_sequence<unsigned, 256>{});

}  // namespace

// One side of an XY move: register n with mode mm (0 (Rn), 1 (Rn)+Nn,
// 2 (Rn)-, 3 (Rn)+), direction w (1: memory to register) and data register
// code 0-3 (the first two are `first` and the one after it, then A and B).
static void xy_side(uint8_t* f, unsigned side, uint32_t n, uint32_t mm, uint32_t w, uint32_t code,
                    uint32_t first)
{
    uint8_t mode = (mm ? kXyUpdate : 0) | (mm == 1 ? kXyByN : 0) | (w ? kXyToReg : 0) |
                   (code >= 2 ? kXyAcc : 0);
    f[XY_XR + side] = (uint8_t)n;
    f[XY_XSTEP + side] = (uint8_t)(mm == 2 ? -1 : 1);
    f[XY_XMODE + side] = mode;
    f[XY_D1 + side] = (uint8_t)(code >= 2 ? code & 1 : first + code);
}

// For words above $0FFFFF only. With `general` only the general routines.
static void decode_parallel(uint32_t op, dsp_decoded_t* d, bool general)
{
    uint32_t b = op & 0xFF;
    uint8_t* f = d->field;
    memset(f, 0, sizeof d->field);
    d->alu = opcodes_alu[b];
    bool fast = d->alu != emu_undefined && !general;
    switch (op >> 20) {
    case 1: d->exec = exec_parmove<emu_pm_1>; break;
    case 2:
        d->exec = ((op >> 8) & 0xFFFF) == 0x2000 && !general ? kAluExec[b] : exec_parmove<emu_pm_2>;
        break;
    case 3: d->exec = exec_parmove<emu_pm_3>; break;
    case 4:
        if ((op & 0xF40000) == 0x400000) {
            d->exec = exec_parmove<emu_pm_4>;
            break;
        }
        [[fallthrough]];
    case 5:
    case 6:
    case 7:
        f[MV_REG] = (uint8_t)(((op >> 17) & 0x18) | ((op >> 16) & 7));
        f[MV_Y] = (op >> 19) & 1;
        f[MV_W] = (op >> 15) & 1;
        f[MV_EA] = (op & 0x4000) ? (uint8_t)((op >> 8) & 0x3F) : kMoveShort;
        f[MV_AA] = (uint8_t)((op >> 8) & 0x3F);
        f[MV_N] = (op >> 8) & 7;
        f[MV_STEP] = (uint8_t)(((op >> 11) & 7) == 2 ? -1 : 1);
        {
            uint32_t mmm = (op >> 11) & 7;
            bool load_shape = (op & 0xC000) == 0xC000 && (mmm == 2 || mmm == 3) &&
                              f[MV_REG] >= DSP_REG_X0 && f[MV_REG] <= DSP_REG_Y1;
            d->exec = (load_shape && fast) ? kMoveExec[b] : exec_move;
        }
        break;
    default:
        xy_side(f, 0, (op >> 8) & 7, (op >> 11) & 3, (op >> 15) & 1, (op >> 18) & 3, DSP_REG_X0);
        xy_side(f, 1, ((op >> 13) & 3) | (~(op >> 8) & 4), (op >> 20) & 3, (op >> 22) & 1,
                (op >> 16) & 3, DSP_REG_Y0);
        static const dsp_exec_func_t xy_shapes[2][4] = {
            {exec_xy<false, false>, exec_xy<false, true>, exec_xy<true, false>, exec_xy<true, true>},
            {exec_xy<false, false, true>, exec_xy<false, true, true>, exec_xy<true, false, true>,
             exec_xy<true, true, true>},
        };
        bool xw = op & 0x8000, yw = op & 0x400000;
        constexpr uint8_t kPlain = kXyUpdate | kXyToReg;
        bool load_shape = f[XY_XMODE] == kPlain && f[XY_YMODE] == kPlain;
        d->exec = (load_shape && fast) ? kXyExec[b] : xy_shapes[general][xw * 2 + yw];
        break;
    }
}
