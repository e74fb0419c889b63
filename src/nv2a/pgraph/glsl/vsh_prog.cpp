// Vertex-program translation: one group of GLSL statements per instruction
// slot, the MAC and ILU operations of a slot reading the registers as they
// were before it, and a prelude of functions with the NV2A's arithmetic.
#include "nv2a/pgraph/glsl/vsh.h"

#include "nv2a_vsh_cpu/nv2a_vsh_fields.h"

// Builds GLSL text for a vertex program in two parts. The prelude, with register globals and a
// macro and function per operation, goes to the header; one statement group per slot goes to the
// body, closed by a fixed epilogue. For a slot, pgraph_glsl_gen_vsh_prog turns operands into
// strings and hands every active unit's opcode, mask and inputs to decode_opcode, which fills a
// SlotText. Its deferred statements follow the immediate ones, so the ILU reads temps and A0
// before the MAC's new values land. The epilogue must come last, because it rewrites oPos, which
// R12 aliases.
static const char kVshProgPrelude[] =
    "int A0 = 0;\n"
    "vec4 R0 = vec4(0.0);\n"
    "vec4 R1 = vec4(0.0);\n"
    "vec4 R2 = vec4(0.0);\n"
    "vec4 R3 = vec4(0.0);\n"
    "vec4 R4 = vec4(0.0);\n"
    "vec4 R5 = vec4(0.0);\n"
    "vec4 R6 = vec4(0.0);\n"
    "vec4 R7 = vec4(0.0);\n"
    "vec4 R8 = vec4(0.0);\n"
    "vec4 R9 = vec4(0.0);\n"
    "vec4 R10 = vec4(0.0);\n"
    "vec4 R11 = vec4(0.0);\n"
    "#define R12 oPos\n"
    "vec4 _temp_vec;\n"
    "int _temp_addr;\n"
    "\n"
    "vec4 _in(float v) { return vec4(v); }\n"
    "vec4 _in(vec2 v) { return v.xyyy; }\n"
    "vec4 _in(vec3 v) { return v.xyzz; }\n"
    "vec4 _in(vec4 v) { return v; }\n"
    "\n"
    "#define INFINITY (1.0 / 0.0)\n"
    "\n"
    "#define MOV(dest, mask, src) dest.mask = _MOV(_in(src)).mask\n"
    "vec4 _MOV(vec4 src) {\n"
    "  return src;\n"
    "}\n"
    "\n"
    "#define MUL(dest, mask, src0, src1) dest.mask = _MUL(_in(src0), _in(src1)).mask\n"
    "vec4 _MUL(vec4 src0, vec4 src1) {\n"
    "  // A zero factor gives zero, even against infinity; NaN counts as one\n"
    "  // for the test.\n"
    "  bvec4 zero0 = equal(mix(src0, vec4(1.0), isnan(src0)), vec4(0.0));\n"
    "  bvec4 zero1 = equal(mix(src1, vec4(1.0), isnan(src1)), vec4(0.0));\n"
    "  return mix(src0 * src1, vec4(0.0), bvec4(ivec4(zero0) | ivec4(zero1)));\n"
    "}\n"
    "\n"
    "#define ADD(dest, mask, src0, src1) dest.mask = _ADD(_in(src0), _in(src1)).mask\n"
    "vec4 _ADD(vec4 src0, vec4 src1) {\n"
    "  return src0 + src1;\n"
    "}\n"
    "\n"
    "#define MAD(dest, mask, src0, src1, src2) dest.mask = _MAD(_in(src0), _in(src1), _in(src2)).mask\n"
    "vec4 _MAD(vec4 src0, vec4 src1, vec4 src2) {\n"
    "  return _MUL(src0, src1) + src2;\n"
    "}\n"
    "\n"
    "#define DP3(dest, mask, src0, src1) dest.mask = _DP3(_in(src0), _in(src1)).mask\n"
    "vec4 _DP3(vec4 src0, vec4 src1) {\n"
    "  return vec4(dot(src0.xyz, src1.xyz));\n"
    "}\n"
    "\n"
    "#define DPH(dest, mask, src0, src1) dest.mask = _DPH(_in(src0), _in(src1)).mask\n"
    "vec4 _DPH(vec4 src0, vec4 src1) {\n"
    "  return vec4(dot(vec4(src0.xyz, 1.0), src1));\n"
    "}\n"
    "\n"
    "#define DP4(dest, mask, src0, src1) dest.mask = _DP4(_in(src0), _in(src1)).mask\n"
    "vec4 _DP4(vec4 src0, vec4 src1) {\n"
    "  return vec4(dot(src0, src1));\n"
    "}\n"
    "\n"
    "#define DST(dest, mask, src0, src1) dest.mask = _DST(_in(src0), _in(src1)).mask\n"
    "vec4 _DST(vec4 src0, vec4 src1) {\n"
    "  return vec4(1.0, src0.y * src1.y, src0.z, src1.w);\n"
    "}\n"
    "\n"
    "#define MIN(dest, mask, src0, src1) dest.mask = _MIN(_in(src0), _in(src1)).mask\n"
    "vec4 _MIN(vec4 src0, vec4 src1) {\n"
    "  return min(src0, src1);\n"
    "}\n"
    "\n"
    "#define MAX(dest, mask, src0, src1) dest.mask = _MAX(_in(src0), _in(src1)).mask\n"
    "vec4 _MAX(vec4 src0, vec4 src1) {\n"
    "  return max(src0, src1);\n"
    "}\n"
    "\n"
    "#define SLT(dest, mask, src0, src1) dest.mask = _SLT(_in(src0), _in(src1)).mask\n"
    "vec4 _SLT(vec4 src0, vec4 src1) {\n"
    "  return vec4(lessThan(src0, src1));\n"
    "}\n"
    "\n"
    "#define SGE(dest, mask, src0, src1) dest.mask = _SGE(_in(src0), _in(src1)).mask\n"
    "vec4 _SGE(vec4 src0, vec4 src1) {\n"
    "  return vec4(greaterThanEqual(src0, src1));\n"
    "}\n"
    "\n"
    "#define ARL(dest, src) dest = _ARL(_in(src).x)\n"
    "int _ARL(float src) {\n"
    "  // The bias keeps values such as 16.999 from rounding down.\n"
    "  return int(floor(src + 0.001));\n"
    "}\n"
    "\n"
    "#define RCP(dest, mask, src) dest.mask = _RCP(_in(src).x).mask\n"
    "vec4 _RCP(float src) {\n"
    "  return vec4(1.0 / src);\n"
    "}\n"
    "\n"
    "#define RCC(dest, mask, src) dest.mask = _RCC(_in(src).x).mask\n"
    "vec4 _RCC(float src) {\n"
    "  return vec4(clampAwayZeroInf(1.0 / src));\n"
    "}\n"
    "\n"
    "#define RSQ(dest, mask, src) dest.mask = _RSQ(_in(src).x).mask\n"
    "vec4 _RSQ(float src) {\n"
    "  if (src == 0.0) return vec4(INFINITY);\n"
    "  if (isinf(src)) return vec4(0.0);\n"
    "  return vec4(inversesqrt(abs(src)));\n"
    "}\n"
    "\n"
    "#define EXP(dest, mask, src) dest.mask = _EXP(_in(src).x).mask\n"
    "vec4 _EXP(float src) {\n"
    "  float f = floor(src);\n"
    "  return vec4(exp2(f), src - f, exp2(src), 1.0);\n"
    "}\n"
    "\n"
    "#define LOG(dest, mask, src) dest.mask = _LOG(_in(src).x).mask\n"
    "vec4 _LOG(float src) {\n"
    "  float t = abs(src);\n"
    "  if (t == 0.0) return vec4(-INFINITY, 1.0, -INFINITY, 1.0);\n"
    "  float e = floor(log2(t));\n"
    "  return vec4(e, t / exp2(e), log2(t), 1.0);\n"
    "}\n"
    "\n"
    "#define LIT(dest, mask, src) dest.mask = _LIT(_in(src)).mask\n"
    "vec4 _LIT(vec4 src) {\n"
    "  float w = clamp(src.w, -(128.0 - 1.0 / 256.0), 128.0 - 1.0 / 256.0);\n"
    "  float x = max(src.x, 0.0);\n"
    "  float y = max(src.y, 0.0);\n"
    "  return vec4(1.0, x, x > 0.0 ? exp2(w * log2(y)) : 0.0, 1.0);\n"
    "}\n"
    "\n";

// The order matters. w is clamped first because the x test and the final multiply read it, and
// vtxPos keeps the screen position before oPos leaves screen space. The xy step maps
// 0..surfaceSize to -1..1: with a width of 640, x = 480 gives (960 - 640) / 640 = 0.5. The last
// multiply by w cancels the perspective divide that follows the vertex stage.
static const char kVshProgEpilogue[] =
    "  oPos.w = clampAwayZeroInf(oPos.w);\n"
    "  if (oPos.w == 1.0) oPos.x = 0.5 * surfaceSize.x + (oPos.x - 0.5 * surfaceSize.x) * uiSquash;\n"
    "  oPos.xy = roundScreenCoords(oPos.xy);\n"
    "  vec4 vtxPos = oPos;\n"
    "  oPos.xy = (2.0f * oPos.xy - surfaceSize) / surfaceSize;\n"
    "  oPos.z = oPos.z / clipRange.y;\n"
    "  oPos.xyz *= oPos.w;\n";

// ",x" .. ",xyzw": a comma and the components of a write mask (x = 8).
static void mask_str(char out[8], unsigned mask)
{
    // Bit 3 is x and bit 0 is w, so mask 10 (binary 1010) gives ",xz". The longest text, five
    // characters and the terminator, fits the eight bytes.
    int o = 0;
    out[o++] = ',';
    for (int i = 0; i < 4; i++)
        if (mask & (8u >> i)) out[o++] = "xyzw"[i];
    out[o] = 0;
}

// oFog holds one value in x: a mask writes as many leading components as
// it has bits.
static void fog_mask_str(char out[8], unsigned mask)
{
    // Only the number of set bits counts, not their places: mask 1 (w alone) gives ",x" and mask 6
    // (y and z) gives ",xy".
    int n = __builtin_popcount(mask & 15);
    out[0] = ',';
    for (int i = 0; i < n; i++) out[1 + i] = "xyzw"[i];
    out[1 + n] = 0;
}

// One operand as GLSL: sign, register, shortened swizzle.
static MString* decode_opcode_input(const uint32_t* token, VshOperand which, bool force_scalar)
{
    // The caller owns the returned string and must unref it. An operand that cannot be named
    // becomes vec4(0.0), so the generated shader still compiles. The minus sign goes in front of
    // the register because a GLSL swizzle binds tighter: "-R3.x" negates the selected component.
    VshDecodedOperand op = vsh_decode_operand(token, which);
    MString* s = mstring_new();
    if (op.negate) mstring_append(s, "-");
    switch (op.kind) {
    case PARAM_R:
        // The prelude declares R0 to R11 and maps R12 to the position output, so the alias is the
        // last temp that may be named.
        if (op.index <= (unsigned)kVshPositionAliasReg) {
            mstring_append_fmt(s, "R%u", op.index);
        } else {
            GLSL_LOG_ONCE("nv2a: vertex program reads temp register %u, which does not exist; zero read", op.index);
            mstring_append(s, "vec4(0.0)");
        }
        break;
    case PARAM_V:
        mstring_append_fmt(s, "v%u", op.index);
        break;
    case PARAM_C:
        // A relative index depends on A0, which is known only when the shader runs; the bound is
        // therefore tested here for fixed indices alone.
        if (op.relative) {
            mstring_append_fmt(s, "c[A0+%u]", op.index);
        } else if (op.index < (unsigned)kVshConstRegs) {
            mstring_append_fmt(s, "c[%u]", op.index);
        } else {
            GLSL_LOG_ONCE("nv2a: vertex program reads constant %u, beyond the 192; zero read", op.index);
            mstring_append(s, "vec4(0.0)");
        }
        break;
    default:
        GLSL_LOG_ONCE("nv2a: vertex program operand of source kind 0x%x; zero read", (unsigned)op.kind);
        mstring_append(s, "vec4(0.0)");
        break;
    }

    uint8_t* sw = op.swizzle;
    // An operation that takes one value reads the first selected component. A swizzle of y, z, w,
    // x becomes y four times, and is then shortened to ".y".
    if (force_scalar) sw[1] = sw[2] = sw[3] = sw[0];
    if (sw[0] == 0 && sw[1] == 1 && sw[2] == 2 && sw[3] == 3) return s;
    int n;
    // A repeated tail is left off because the prelude's _in overloads put it back: x, y, y, y is
    // written ".xy" and widened by v.xyyy, and x, y, z, z is written ".xyz" and widened by v.xyzz.
    // The tests run from the shortest form to the longest, so the first match wins.
    if (sw[0] == sw[1] && sw[1] == sw[2] && sw[2] == sw[3])
        n = 1;
    else if (sw[1] == sw[2] && sw[2] == sw[3])
        n = 2;
    else if (sw[2] == sw[3])
        n = 3;
    else
        n = 4;
    mstring_append(s, ".");
    for (int i = 0; i < n; i++) mstring_append_fmt(s, "%c", "xyzw"[sw[i]]);
    return s;
}

// Text gathered for one slot. pgraph_glsl_gen_vsh_prog creates and releases both strings, and
// decode_opcode only appends. The deferred string also takes the A0 write of an ARL that shares
// its slot with an ILU operation.
struct SlotText {
    MString* now;       // statements in order
    MString* deferred;  // the MAC's temp write when both units run
};

// Writes the statements of one unit. The inputs text already starts with a comma, as does the mask
// text, so the pieces join to "MUL(R2,xyz, v0, c[4])". One operation can give two statements, one
// for an output register and one for a temp, each with its own mask.
static void decode_opcode(const uint32_t* token, VshOutputMux unit, unsigned mask, const char* opcode,
                          const char* inputs, bool both_active, bool is_arl, SlotText* out)
{
    // Output register.
    unsigned o_mask = vsh_get_field(token, FLD_OUT_O_MASK);
    // The slot has a single output write, and the mux field names the unit that feeds it. ARL
    // yields an integer for A0, so it is kept away from the outputs.
    if (!is_arl && vsh_get_field(token, FLD_OUT_MUX) == (uint32_t)unit && o_mask != 0) {
        unsigned address = vsh_get_field(token, FLD_OUT_ADDRESS);
        if (vsh_get_field(token, FLD_OUT_ORB) == OUTPUT_C) {
            GLSL_LOG_ONCE("nv2a: vertex program writes constant c%u, which programs cannot; write dropped", address);
        } else {
            const char* reg = out_reg_name[address & 0xF];
            // A table name that does not begin with 'o' has no GLSL output behind it, so a
            // statement assigning to it would not compile.
            if (reg[0] != 'o') {
                GLSL_LOG_ONCE("nv2a: vertex program writes output %s (address %u); write dropped", reg, address);
            } else {
                char m[8];
                if ((address & 0xF) == 5)
                    fog_mask_str(m, o_mask);
                else
                    mask_str(m, o_mask);
                mstring_append_fmt(out->now, "  %s(%s%s%s);\n", opcode, reg, m, inputs);
            }
        }
    }

    // Temp register (or A0).
    unsigned reg = vsh_get_field(token, FLD_OUT_R);
    // In a paired slot the register field belongs to the MAC, and the ILU's temp write goes to R1
    // whatever the field says.
    if (both_active && unit == OMUX_ILU) reg = 1;
    if (is_arl) {
        // The ILU statement of the same slot comes later in the text and may index c[A0+n]. It
        // must still see the old A0, so the new value waits in _temp_addr.
        if (both_active) {
            mstring_append_fmt(out->now, "  ARL(_temp_addr%s);\n", inputs);
            mstring_append(out->deferred, "  A0 = _temp_addr;\n");
        } else {
            mstring_append_fmt(out->now, "  ARL(A0%s);\n", inputs);
        }
        return;
    }
    if (mask == 0) return;
    if (both_active && unit == OMUX_MAC && reg == 1) return;  // the ILU's write to R1 wins
    if (reg > (unsigned)kVshPositionAliasReg) {
        GLSL_LOG_ONCE("nv2a: vertex program writes temp register %u, which does not exist; write dropped", reg);
        return;
    }
    char m[8];
    mask_str(m, mask);
    // The MAC's text stands before the ILU's, so a direct write would change what the ILU reads.
    // With a MAC writing R2 and an ILU reading it, the result goes to _temp_vec, the ILU reads the
    // old R2, and the deferred "R2.xyz = _temp_vec.xyz" ends the slot. m + 1 skips the mask's
    // comma.
    if (both_active && unit == OMUX_MAC) {
        mstring_append_fmt(out->now, "  %s(_temp_vec%s%s);\n", opcode, m, inputs);
        mstring_append_fmt(out->deferred, "  R%u.%s = _temp_vec.%s;\n", reg, m + 1, m + 1);
    } else {
        // A unit alone in its slot can write at once, and so can the paired ILU, since no later
        // statement of the slot computes from the registers.
        mstring_append_fmt(out->now, "  %s(R%u%s%s);\n", opcode, reg, m, inputs);
    }
}

void pgraph_glsl_gen_vsh_prog(uint16_t version, const uint32_t* tokens, unsigned length, MString* header,
                              MString* body)
{
    (void)version;
    mstring_append(header, kVshProgPrelude);

    // The loop ends at a slot marked final or at the given length, whichever comes first. A length
    // of zero leaves just the epilogue in the body.
    for (unsigned slot = 0;; slot++) {
        if (slot == length) {
            // No FINAL slot: the program ends after its last one.
            GLSL_LOG_ONCE("nv2a: vertex program of %u slots without a final one, ended after the last", length);
            break;
        }
        const uint32_t* token = tokens + kVshSlotWords * slot;
        unsigned mac = vsh_get_field(token, FLD_MAC);
        unsigned ilu = vsh_get_field(token, FLD_ILU);
        if (mac >= MAC_COUNT) mac = MAC_NOP;  // the field's values 14 and 15 do nothing
        bool both_active = mac != MAC_NOP && ilu != ILU_NOP;

        SlotText st = {mstring_new(), mstring_new()};
        if (mac != MAC_NOP || ilu != ILU_NOP) {
            // Both units may read operand C, so it is decoded once. The MAC loop takes an extra
            // reference to it, which lets the loop unref each operand in the same way.
            MString* c = decode_opcode_input(token, VSH_OPERAND_C, ilu_force_scalar[ilu]);
            if (mac != MAC_NOP) {
                MString* inputs = mstring_new();
                for (int k = 0; k < 3; k++) {
                    // Bit k says that the operation uses operand k; a mask of 5 takes operands 0
                    // and 2. Unused operands must be left out, or the argument count would not
                    // match the macro.
                    if (!(mac_opcode_params[mac] & (1u << k))) continue;
                    MString* in = k == VSH_OPERAND_C ? mstring_ref(c) : decode_opcode_input(token, (VshOperand)k, false);
                    mstring_append_fmt(inputs, ", %s", mstring_get_str(in));
                    mstring_unref(in);
                }
                decode_opcode(token, OMUX_MAC, vsh_get_field(token, FLD_OUT_MAC_MASK), mac_opcode[mac],
                              mstring_get_str(inputs), both_active, mac == MAC_ARL, &st);
                mstring_unref(inputs);
            }
            // The ILU has to be decoded after the MAC, because the temporaries in decode_opcode
            // rely on that order of text.
            if (ilu != ILU_NOP) {
                MString* inputs = mstring_from_fmt(", %s", mstring_get_str(c));
                decode_opcode(token, OMUX_ILU, vsh_get_field(token, FLD_OUT_ILU_MASK), ilu_opcode[ilu],
                              mstring_get_str(inputs), both_active, false, &st);
                mstring_unref(inputs);
            }
            mstring_unref(c);
        }
        mstring_append_mstring(st.now, st.deferred);
        // The slot's raw words go into a GLSL comment, so a generated shader can be matched with
        // the program it came from. A slot with no operation leaves just this comment.
        mstring_append_fmt(body, "  /* Slot %u: 0x%08X 0x%08X 0x%08X 0x%08X */\n  %s\n", slot, token[0], token[1],
                           token[2], token[3], mstring_get_str(st.now));
        mstring_unref(st.now);
        mstring_unref(st.deferred);
        // Tested after the slot is written, so the final slot's own operations are part of the
        // program.
        if (vsh_get_field(token, FLD_FINAL)) break;
    }
    mstring_append(body, kVshProgEpilogue);
}
