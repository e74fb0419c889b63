// The NV2A vertex-program instruction slot: four 32-bit words (word 0 carries
// nothing used), one multiply-add (MAC) and one inverse/log (ILU) operation
// issued together. This one table of fields, opcodes, operand kinds and
// register names is read by the processor interpreter and by the GLSL
// translator alike, so the two always decode the same bits.
#pragma once
#include <cstdint>

enum VshFieldName {
    FLD_ILU = 0,
    FLD_MAC,
    FLD_CONST,
    FLD_V,
    // Operand A.
    FLD_A_NEG,
    FLD_A_SWZ_X,
    FLD_A_SWZ_Y,
    FLD_A_SWZ_Z,
    FLD_A_SWZ_W,
    FLD_A_R,
    FLD_A_MUX,
    // Operand B.
    FLD_B_NEG,
    FLD_B_SWZ_X,
    FLD_B_SWZ_Y,
    FLD_B_SWZ_Z,
    FLD_B_SWZ_W,
    FLD_B_R,
    FLD_B_MUX,
    // Operand C; its temp register straddles words 2 and 3.
    FLD_C_NEG,
    FLD_C_SWZ_X,
    FLD_C_SWZ_Y,
    FLD_C_SWZ_Z,
    FLD_C_SWZ_W,
    FLD_C_R_HIGH,
    FLD_C_R_LOW,
    FLD_C_MUX,
    // Destinations.
    FLD_OUT_MAC_MASK,
    FLD_OUT_R,
    FLD_OUT_ILU_MASK,
    FLD_OUT_O_MASK,
    FLD_OUT_ORB,
    FLD_OUT_ADDRESS,
    FLD_OUT_MUX,
    FLD_A0X,
    FLD_FINAL,
    FLD_COUNT
};

struct VshFieldMapping {
    uint8_t word;
    uint8_t bit;  // lowest bit
    uint8_t width;
};

// Indexed by VshFieldName.
inline constexpr VshFieldMapping field_mapping[FLD_COUNT] = {
    {1, 25, 3},  // FLD_ILU
    {1, 21, 4},  // FLD_MAC
    {1, 13, 8},  // FLD_CONST
    {1, 9, 4},   // FLD_V
    {1, 8, 1},   // FLD_A_NEG
    {1, 6, 2},   // FLD_A_SWZ_X
    {1, 4, 2},   // FLD_A_SWZ_Y
    {1, 2, 2},   // FLD_A_SWZ_Z
    {1, 0, 2},   // FLD_A_SWZ_W
    {2, 28, 4},  // FLD_A_R
    {2, 26, 2},  // FLD_A_MUX
    {2, 25, 1},  // FLD_B_NEG
    {2, 23, 2},  // FLD_B_SWZ_X
    {2, 21, 2},  // FLD_B_SWZ_Y
    {2, 19, 2},  // FLD_B_SWZ_Z
    {2, 17, 2},  // FLD_B_SWZ_W
    {2, 13, 4},  // FLD_B_R
    {2, 11, 2},  // FLD_B_MUX
    {2, 10, 1},  // FLD_C_NEG
    {2, 8, 2},   // FLD_C_SWZ_X
    {2, 6, 2},   // FLD_C_SWZ_Y
    {2, 4, 2},   // FLD_C_SWZ_Z
    {2, 2, 2},   // FLD_C_SWZ_W
    {2, 0, 2},   // FLD_C_R_HIGH
    {3, 30, 2},  // FLD_C_R_LOW
    {3, 28, 2},  // FLD_C_MUX
    {3, 24, 4},  // FLD_OUT_MAC_MASK
    {3, 20, 4},  // FLD_OUT_R
    {3, 16, 4},  // FLD_OUT_ILU_MASK
    {3, 12, 4},  // FLD_OUT_O_MASK
    {3, 11, 1},  // FLD_OUT_ORB
    {3, 3, 8},   // FLD_OUT_ADDRESS
    {3, 2, 1},   // FLD_OUT_MUX
    {3, 1, 1},   // FLD_A0X
    {3, 0, 1},   // FLD_FINAL
};

// `token` is the slot's four words.
static inline uint32_t vsh_get_field(const uint32_t* token, VshFieldName field)
{
    const VshFieldMapping& m = field_mapping[field];
    return (token[m.word] >> m.bit) & ((1u << m.width) - 1);
}

constexpr int kVshSlotWords = 4;
constexpr int kVshMaxSlots = 136;
constexpr int kVshTempRegs = 12;  // R0-R11
// Reading R12 reads the output position (oPos).
constexpr int kVshPositionAliasReg = 12;
constexpr int kVshInputRegs = 16;
constexpr int kVshOutputRegs = 13;
constexpr int kVshConstRegs = 192;

// Source kind of an operand (FLD_x_MUX).
enum VshParameterType {
    PARAM_UNKNOWN = 0,
    PARAM_R = 1,  // temp register, FLD_x_R
    PARAM_V = 2,  // input attribute, FLD_V
    PARAM_C = 3,  // constant, FLD_CONST, relative to A0 when FLD_A0X is set
};

// The unit that writes the output register or constant (FLD_OUT_MUX).
enum VshOutputMux {
    OMUX_MAC = 0,
    OMUX_ILU = 1,
};

// FLD_OUT_ORB: what FLD_OUT_ADDRESS names.
enum VshOutputType {
    OUTPUT_C = 0,  // a constant register
    OUTPUT_O = 1,  // an output register
};

enum VshMAC {
    MAC_NOP = 0,
    MAC_MOV,
    MAC_MUL,
    MAC_ADD,
    MAC_MAD,
    MAC_DP3,
    MAC_DPH,
    MAC_DP4,
    MAC_DST,
    MAC_MIN,
    MAC_MAX,
    MAC_SLT,
    MAC_SGE,
    MAC_ARL,
    MAC_COUNT  // the four-bit field's values 14 and 15 are not opcodes
};

enum VshILU {
    ILU_NOP = 0,
    ILU_MOV,
    ILU_RCP,
    ILU_RCC,
    ILU_RSQ,
    ILU_EXP,
    ILU_LOG,
    ILU_LIT,
    ILU_COUNT
};

// Mnemonics; the ARL writes A0.x.
inline constexpr const char* mac_opcode[MAC_COUNT] = {
    "NOP", "MOV", "MUL", "ADD", "MAD", "DP3", "DPH", "DP4", "DST", "MIN", "MAX", "SLT", "SGE", "ARL",
};
inline constexpr const char* ilu_opcode[ILU_COUNT] = {
    "NOP", "MOV", "RCP", "RCC", "RSQ", "EXP", "LOG", "LIT",
};

// The operands a MAC opcode reads, as bits; they are always taken in the
// order A, B, C. The ILU reads C only.
enum VshOperand {
    VSH_OPERAND_A = 0,
    VSH_OPERAND_B = 1,
    VSH_OPERAND_C = 2,
};
constexpr uint8_t kVshTakesA = 1u << VSH_OPERAND_A;
constexpr uint8_t kVshTakesB = 1u << VSH_OPERAND_B;
constexpr uint8_t kVshTakesC = 1u << VSH_OPERAND_C;
inline constexpr uint8_t mac_opcode_params[MAC_COUNT] = {
    0,                                     // NOP
    kVshTakesA,                            // MOV
    kVshTakesA | kVshTakesB,               // MUL
    kVshTakesA | kVshTakesC,               // ADD
    kVshTakesA | kVshTakesB | kVshTakesC,  // MAD
    kVshTakesA | kVshTakesB,               // DP3
    kVshTakesA | kVshTakesB,               // DPH
    kVshTakesA | kVshTakesB,               // DP4
    kVshTakesA | kVshTakesB,               // DST
    kVshTakesA | kVshTakesB,               // MIN
    kVshTakesA | kVshTakesB,               // MAX
    kVshTakesA | kVshTakesB,               // SLT
    kVshTakesA | kVshTakesB,               // SGE
    kVshTakesA,                            // ARL
};

// ILU operations that read one component: operand C's x selector stands in
// all four positions.
inline constexpr bool ilu_force_scalar[ILU_COUNT] = {
    false, false, true, true, true, true, true, false,
};

// Output registers by the low four bits of FLD_OUT_ADDRESS.
inline constexpr const char* out_reg_name[16] = {
    "oPos", "???", "???", "oD0", "oD1", "oFog", "oPts", "oB0",
    "oB1",  "oT0", "oT1", "oT2", "oT3", "???",  "???",  "A0.x",
};

// Write masks: four bits, x the highest.
constexpr uint32_t kVshMaskX = 8;
constexpr uint32_t kVshMaskY = 4;
constexpr uint32_t kVshMaskZ = 2;
constexpr uint32_t kVshMaskW = 1;

static_assert(FLD_A_SWZ_W == FLD_A_NEG + 4 && FLD_B_SWZ_W == FLD_B_NEG + 4 && FLD_C_SWZ_W == FLD_C_NEG + 4,
              "each operand's four selectors follow its negation field");

// One operand of a slot, decoded.
struct VshDecodedOperand {
    VshParameterType kind;
    unsigned index;       // temp register, input attribute or constant by kind
    uint8_t swizzle[4];   // 0-3 select x-w
    bool negate;
    bool relative;        // constant index + A0.x
};

static inline __attribute__((always_inline)) unsigned vsh_operand_temp_reg(const uint32_t* token, VshOperand which)
{
    switch (which) {
    case VSH_OPERAND_A: return vsh_get_field(token, FLD_A_R);
    case VSH_OPERAND_B: return vsh_get_field(token, FLD_B_R);
    default: return (vsh_get_field(token, FLD_C_R_HIGH) << 2) | vsh_get_field(token, FLD_C_R_LOW);
    }
}

static inline __attribute__((always_inline)) VshDecodedOperand vsh_decode_operand(const uint32_t* token,
                                                                              VshOperand which)
{
    // The NEG, SWZ_X..W and MUX fields of A, B and C are laid out alike.
    static constexpr VshFieldName kNeg[3] = {FLD_A_NEG, FLD_B_NEG, FLD_C_NEG};
    static constexpr VshFieldName kMux[3] = {FLD_A_MUX, FLD_B_MUX, FLD_C_MUX};
    VshDecodedOperand op = {};
    op.kind = (VshParameterType)vsh_get_field(token, kMux[which]);
    op.negate = vsh_get_field(token, kNeg[which]) != 0;
    for (int i = 0; i < 4; i++) op.swizzle[i] = (uint8_t)vsh_get_field(token, (VshFieldName)(kNeg[which] + 1 + i));
    switch (op.kind) {
    case PARAM_R: op.index = vsh_operand_temp_reg(token, which); break;
    case PARAM_V: op.index = vsh_get_field(token, FLD_V); break;
    case PARAM_C:
        op.index = vsh_get_field(token, FLD_CONST);
        op.relative = vsh_get_field(token, FLD_A0X) != 0;
        break;
    default: break;
    }
    return op;
}
