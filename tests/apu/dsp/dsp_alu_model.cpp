/*
 * Computes the effect of one ALU opcode byte on a State, using exact signed arithmetic in 64 bits.
 * run decodes the byte and hands the operands to helpers that form the exact result, derive C and
 * V, and wrap the result to 56 bits. status then sets E, U, N and Z from the wrapped pattern and
 * keeps the other bits. The scaling bits of the status register steer both those flags and the
 * rounding.
 */
#include "dsp_alu_model.h"

namespace alumodel {
namespace {

// Accumulators hold values from -2^55 to 2^55 - 1. The eight spare bits of int64_t let a sum or a
// doubled value be formed exactly, so overflow becomes a simple range test.
constexpr int64_t kTwo55 = int64_t(1) << 55;
constexpr uint64_t kMask = (uint64_t(1) << 56) - 1;

// Bit positions in the status register. L is sticky: operations here set it but never clear it.
enum : uint32_t { C = 1, V = 2, Z = 4, N = 8, U = 16, E = 32, L = 64 };

int64_t value(uint64_t pattern)
{
    pattern &= kMask;
    return (pattern & (uint64_t(1) << 55)) ? (int64_t)pattern - (int64_t(1) << 56) : (int64_t)pattern;
}

uint64_t pattern(int64_t v) { return (uint64_t)v & kMask; }

// Aligns a 24-bit register with D1, bits 24 to 47: 0x800000 becomes -2^47.
int64_t from24(uint32_t r)
{
    int64_t v = r & 0xFFFFFF;
    if (v & 0x800000) v -= 0x1000000;
    return v * (int64_t(1) << 24);
}

bool out_of_range(int64_t exact) { return exact < -kTwo55 || exact >= kTwo55; }

bool bit(uint64_t p, int n) { return (p >> n) & 1; }

int scaling(uint32_t sr) { return (sr >> 10) & 3; }

// E, U, N and Z as the scaling mode defines them.
uint32_t status(uint32_t sr, uint64_t p)
{
    sr &= ~(E | U | N | Z);
    int mode = scaling(sr);
    // Departure: the reserved scaling mode leaves all four clear.
    if (mode == 3) return sr;
    int64_t v = value(p);
    int int_bit = mode == 0 ? 47 : mode == 1 ? 48 : 46;  // lowest bit of the integer portion
    int64_t limit = int64_t(1) << int_bit;
    // E is set once bits 55 down to int_bit are not all equal. Unscaled, 2^47 sets it and -2^47
    // does not.
    if (v < -limit || v >= limit) sr |= E;
    // Equal bits here mean an unnormalised value: unscaled, 2^45 sets U and 2^46 clears it.
    if (bit(p, int_bit) == bit(p, int_bit - 1)) sr |= U;
    if (bit(p, 55)) sr |= N;
    if (p == 0) sr |= Z;
    return sr;
}

uint32_t set_cv(uint32_t sr, bool c, bool v)
{
    sr &= ~(C | V);
    if (c) sr |= C;
    if (v) sr |= V | L;
    return sr;
}

// Convergent rounding: below half truncates, above half rounds up, exactly
// half rounds to the even neighbour.
uint64_t round_convergent(uint64_t p, uint32_t sr)
{
    int keep;  // lowest bit kept
    switch (scaling(sr)) {
    case 0: keep = 24; break;
    case 2: keep = 23; break;
    default: keep = 25; break;  // scale down (and, as a departure, the reserved mode)
    }
    uint64_t unit = uint64_t(1) << keep;
    uint64_t dropped = p & (unit - 1);
    uint64_t base = p - dropped;
    uint64_t half = unit >> 1;
    // Unscaled, the unit is 2^24 and half is 0x800000. 0x1800000 lies halfway above an odd
    // multiple and goes up to 0x2000000; 0x2800000 lies above an even one and drops to 0x2000000.
    if (dropped > half || (dropped == half && (base & unit))) base += unit;
    return base & kMask;
}

uint32_t reg24(const State& s, uint32_t jjj)
{
    switch (jjj) {
    case 4: return s.x0;
    case 5: return s.y0;
    case 6: return s.x1;
    default: return s.y1;
    }
}

int64_t source(const State& s, uint32_t jjj, int d)
{
    switch (jjj) {
    case 0:
    case 1: return value(d ? s.a : s.b);
    // The low word has no sign of its own: x1 and x0 both 0xFFFFFF give -2^24 + 0xFFFFFF = -1.
    case 2: return from24(s.x1) + (s.x0 & 0xFFFFFF);
    case 3: return from24(s.y1) + (s.y0 & 0xFFFFFF);
    default: return from24(reg24(s, jjj));
    }
}

// C comes from the unsigned patterns, V from the exact signed sum. 2^55 - 1 plus 1 sets V and L
// without C and stores -2^55; -1 plus 1 sets C without V and stores 0.
void add_to(State& s, int d, int64_t src, bool store)
{
    uint64_t& dst = d ? s.b : s.a;
    int64_t exact = value(dst) + src;
    bool carry = (dst & kMask) + pattern(src) > kMask;
    uint32_t sr = set_cv(s.sr, carry, out_of_range(exact));
    s.sr = status(sr, pattern(exact));
    if (store) dst = pattern(exact);
}

// C is the borrow: 0 - 1 sets it. With store false only the flags change, which is how the
// compares are done.
void sub_from(State& s, int d, int64_t src, bool store)
{
    uint64_t& dst = d ? s.b : s.a;
    int64_t exact = value(dst) - src;
    bool borrow = (dst & kMask) < pattern(src);
    uint32_t sr = set_cv(s.sr, borrow, out_of_range(exact));
    s.sr = status(sr, pattern(exact));
    if (store) dst = pattern(exact);
}

// Departure: ADC and SBC add the carry as a second step, and C and V report
// either step (a difference only when the first step overflows).
void add_with_carry(State& s, int d, int64_t src, bool subtract)
{
    uint64_t& dst = d ? s.b : s.a;
    int64_t cin = s.sr & C;
    int64_t step1 = subtract ? value(dst) - src : value(dst) + src;
    bool c1 = subtract ? (dst & kMask) < pattern(src) : (dst & kMask) + pattern(src) > kMask;
    bool v1 = out_of_range(step1);
    uint64_t p1 = pattern(step1);
    int64_t step2 = subtract ? value(p1) - cin : value(p1) + cin;
    bool c2 = subtract ? p1 < (uint64_t)cin : p1 + cin > kMask;
    bool v2 = out_of_range(step2);
    // With D at -2^55, a source of -1 and C set, ADC overflows down to 2^55 - 1 and back up again,
    // so V is set though the total, -2^55, fits.
    s.sr = status(set_cv(s.sr, c1 || c2, v1 || v2), pattern(step2));
    dst = pattern(step2);
}

// D1-only logic: N and Z from the 24-bit result, V cleared, E and U kept.
void set_d1(State& s, int d, uint32_t d1, uint32_t sr)
{
    // Bits of D outside 24 to 47 stay as they are. The caller passes sr so that a shift can put
    // its carry in first.
    uint64_t& dst = d ? s.b : s.a;
    d1 &= 0xFFFFFF;
    dst = (dst & ~(uint64_t(0xFFFFFF) << 24)) | (uint64_t)d1 << 24;
    sr &= ~(N | Z | V);
    if (d1 & 0x800000) sr |= N;
    if (d1 == 0) sr |= Z;
    s.sr = sr;
}

uint32_t d1_of(const State& s, int d) { return (uint32_t)((d ? s.b : s.a) >> 24) & 0xFFFFFF; }

void multiply(State& s, uint32_t op)
{
    static const uint8_t first[8] = {4, 5, 6, 7, 4, 5, 6, 7};   // x0 y0 x1 y1 ...
    static const uint8_t second[8] = {4, 5, 4, 5, 7, 4, 5, 6};  // ... paired with
    // Bits 4 to 6 pick the register pair, 3 the destination; 2 negates, 1 accumulates and 0
    // rounds. C is left alone.
    uint32_t qqq = (op >> 4) & 7;
    int d = (op >> 3) & 1;
    bool negate = op & 4;
    auto f24 = [&](uint32_t code) {
        int64_t v = reg24(s, code) & 0xFFFFFF;
        return v & 0x800000 ? v - 0x1000000 : v;
    };
    // Two 1.23 fractions give a 2.46 product, aligned to the 1.47 of D1:D0.
    int64_t product = 2 * f24(first[qqq]) * f24(second[qqq]);
    // The largest magnitude is 2^47, from 0x800000 times itself, so a plain multiply cannot
    // overflow and just clears V.
    if (negate) product = -product;
    uint64_t& dst = d ? s.b : s.a;
    uint32_t sr = s.sr;
    int64_t exact;
    if (op & 2) {
        exact = value(dst) + product;
        sr &= ~V;
        // Departure: MACR reports the overflow of the sum, before rounding.
        if (out_of_range(exact)) sr |= V | L;
    } else {
        exact = product;
        sr &= ~V;
    }
    uint64_t p = pattern(exact);
    if (op & 1) p = round_convergent(p, sr);
    dst = p;
    s.sr = status(sr, p);
}

}  // namespace

// run does not refuse these four: 0x08 returns like a move and 0x15 acts as 0x1D does. A caller
// has to ask here first.
bool defined(uint32_t op) { return !(op == 0x04 || op == 0x08 || op == 0x0C || op == 0x15); }

void run(State& s, uint32_t op)
{
    op &= 0xFF;
    int d = (op >> 3) & 1;
    uint64_t& dst = d ? s.b : s.a;
    uint64_t other = d ? s.a : s.b;
    uint32_t jjj = (op >> 4) & 7;
    if (op >= 0x80) {
        multiply(s, op);
        return;
    }
    if (op >= 0x40) {
        switch (op & 7) {
        case 0: add_to(s, d, source(s, jjj, d), true); return;
        // A transfer leaves every flag alone.
        case 1: dst = pattern(source(s, jjj, d)); return;
        case 2: set_d1(s, d, d1_of(s, d) | reg24(s, jjj), s.sr); return;
        case 3: set_d1(s, d, d1_of(s, d) ^ reg24(s, jjj), s.sr); return;
        case 4: sub_from(s, d, source(s, jjj, d), true); return;
        case 5: sub_from(s, d, source(s, jjj, d), false); return;
        case 6: set_d1(s, d, d1_of(s, d) & reg24(s, jjj), s.sr); return;
        default: {
            int64_t md = value(dst) < 0 ? -value(dst) : value(dst);
            int64_t ms = source(s, jjj, d) < 0 ? -source(s, jjj, d) : source(s, jjj, d);
            // Magnitudes are compared on a copy, so just the flags reach s. t.a is the left
            // operand whichever accumulator D is.
            State t = s;
            t.a = pattern(md);
            sub_from(t, 0, value(pattern(ms)), false);
            s.sr = t.sr;
            return;
        }
        }
    }
    if (op >= 0x20) {
        // Bit 4 has two uses in this range: it picks X or Y as the source for the sums, and right
        // or left for shifts and rotations, or ABS or NEG in case 6.
        bool right = op < 0x30;
        switch (op & 7) {
        case 0: add_to(s, d, source(s, jjj, d), true); return;
        case 1: add_with_carry(s, d, source(s, jjj, d), false); return;
        case 4: sub_from(s, d, source(s, jjj, d), true); return;
        case 5: add_with_carry(s, d, source(s, jjj, d), true); return;
        case 2: {
            uint64_t p = dst & kMask;
            uint32_t sr;
            if (right) {
                sr = set_cv(s.sr, bit(p, 0), false);
                dst = pattern(value(p) >> 1);
            } else {
                bool out = bit(p, 55);
                // A left shift overflows when the sign changes: 2^54 doubled has bit 55 set.
                sr = set_cv(s.sr, out, bit(p, 55) != bit(p, 54));
                // Departure: a 1 shifted out of bit 55 also sets L.
                if (out) sr |= L;
                dst = (p << 1) & kMask;
            }
            s.sr = status(sr, dst);
            return;
        }
        case 3: {
            uint32_t d1 = d1_of(s, d);
            uint32_t sr = s.sr & ~C;
            if (right) {
                if (d1 & 1) sr |= C;
                set_d1(s, d, d1 >> 1, sr);
            } else {
                if (d1 & 0x800000) sr |= C;
                set_d1(s, d, d1 << 1, sr);
            }
            return;
        }
        case 6: {
            int64_t v = value(dst);
            // -2^55 is the one value whose negation does not fit; it wraps to itself and sets V
            // and L.
            bool ov = v == -kTwo55;
            int64_t r = right ? (v < 0 ? -v : v) : -v;
            uint32_t sr = s.sr & ~V;
            if (ov) sr |= V | L;
            dst = pattern(r);
            s.sr = status(sr, dst);
            return;
        }
        default: {
            // Rotations run through C.
            uint32_t d1 = d1_of(s, d);
            // Saved before C is replaced. C is bit 0, so cin is 0 or 1 and enters at bit 23 going
            // right, bit 0 going left.
            uint32_t cin = s.sr & C;
            uint32_t sr = s.sr & ~C;
            if (right) {
                if (d1 & 1) sr |= C;
                set_d1(s, d, (d1 >> 1) | (cin << 23), sr);
            } else {
                if (d1 & 0x800000) sr |= C;
                set_d1(s, d, (d1 << 1) | cin, sr);
            }
            return;
        }
        }
    }
    if (op >= 0x10) {
        switch (op & 7) {
        case 0: add_to(s, d, value(other), true); return;
        case 1: dst = round_convergent(dst, s.sr); s.sr = status(s.sr, dst); return;
        case 4: sub_from(s, d, value(other), true); return;
        case 3:
            // The flags are written out because status would leave U and Z clear in the reserved
            // scaling mode.
            dst = 0;
            s.sr = (s.sr & ~(E | N | V)) | U | Z;
            return;
        case 5: {
            // MAX A,B: B takes A when B - A <= 0.
            bool take = value(s.b) - value(s.a) <= 0;
            if (take) s.b = s.a;
            s.sr = take ? s.sr | C : s.sr & ~C;
            return;
        }
        case 7: set_d1(s, d, ~d1_of(s, d), s.sr); return;
        default: {
            // ADDL / SUBL: 2D + S and 2D - S.
            bool subtract = (op & 7) == 6;
            uint64_t p = dst & kMask;
            int64_t twice = value(p) * 2;
            int64_t exact = subtract ? twice - value(other) : twice + value(other);
            uint64_t shifted = (p << 1) & kMask;
            // For ADDL p << 1 is not masked, so one test catches both the bit shifted out and the
            // carry of the sum.
            bool c = subtract ? (bit(p, 55) || shifted < (other & kMask))
                              : (p << 1) + (other & kMask) > kMask;
            // The doubling can overflow even when the result fits: with D at 2^54 and S at -1,
            // ADDL gives 2^55 - 1, yet V is set.
            bool v = out_of_range(exact) || bit(p, 55) != bit(p, 54);
            uint32_t sr = set_cv(s.sr, c, v);
            // Departure: a 1 shifted out of bit 55 also sets L (and, for SUBL, C).
            if (bit(p, 55)) sr |= L;
            dst = pattern(exact);
            s.sr = status(sr, dst);
            return;
        }
        }
    }
    switch (op & 7) {
    case 0: return;  // move only
    case 1: dst = other & kMask; return;
    case 2:
    case 6: {
        // ADDR / SUBR: D/2 + S and D/2 - S.
        bool subtract = (op & 7) == 6;
        int64_t half = value(dst) >> 1;
        int64_t exact = subtract ? half - value(other) : half + value(other);
        bool c = subtract ? pattern(half) < (other & kMask) : pattern(half) + (other & kMask) > kMask;
        // Departure: the bit shifted out of D also sets C.
        c = c || bit(dst, 0);
        s.sr = status(set_cv(s.sr, c, out_of_range(exact)), pattern(exact));
        // dst is replaced only now, after C has been taken from its lowest bit.
        dst = pattern(exact);
        return;
    }
    case 3:
        // TST keeps C.
        s.sr = status(s.sr & ~V, dst);
        return;
    case 5: sub_from(s, d, value(other), false); return;
    default: {
        int64_t md = value(dst) < 0 ? -value(dst) : value(dst);
        int64_t mo = value(other) < 0 ? -value(other) : value(other);
        State t = s;
        t.a = pattern(md);
        // The magnitude of -2^55 does not fit in 56 bits, so both operands are wrapped and it
        // enters the compare as -2^55 again.
        sub_from(t, 0, value(pattern(mo)), false);
        s.sr = t.sr;
        return;
    }
    }
}

}  // namespace alumodel
