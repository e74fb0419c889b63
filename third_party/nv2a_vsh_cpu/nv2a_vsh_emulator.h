// NV2A vertex programs run on the processor: a parser of the instruction
// slots into steps and an interpreter over a set of register files. PGRAPH
// uses the constant-writing mode, in which a program runs once and stores
// its results into the vertex constants.
#pragma once
#include <cstdint>

enum Nv2aVshOpcode {
    NV2AOP_NOP = 0,
    NV2AOP_MOV,
    NV2AOP_MUL,
    NV2AOP_ADD,
    NV2AOP_MAD,
    NV2AOP_DP3,
    NV2AOP_DPH,
    NV2AOP_DP4,
    NV2AOP_DST,
    NV2AOP_MIN,
    NV2AOP_MAX,
    NV2AOP_SLT,
    NV2AOP_SGE,
    NV2AOP_ARL,
    NV2AOP_RCP,
    NV2AOP_RCC,
    NV2AOP_RSQ,
    NV2AOP_EXP,
    NV2AOP_LOG,
    NV2AOP_LIT,
    NV2AOP_COUNT
};

enum Nv2aVshRegisterType {
    NV2ART_NONE = 0,
    NV2ART_TEMPORARY = 1,
    NV2ART_INPUT = 2,
    NV2ART_OUTPUT = 3,
    NV2ART_CONTEXT = 4,
    NV2ART_ADDRESS = 5,
};

enum Nv2aVshWritemask {
    NV2AWM_W = 1,
    NV2AWM_Z = 2,
    NV2AWM_ZW = 3,
    NV2AWM_Y = 4,
    NV2AWM_YW = 5,
    NV2AWM_YZ = 6,
    NV2AWM_YZW = 7,
    NV2AWM_X = 8,
    NV2AWM_XW = 9,
    NV2AWM_XZ = 10,
    NV2AWM_XZW = 11,
    NV2AWM_XY = 12,
    NV2AWM_XYW = 13,
    NV2AWM_XYZ = 14,
    NV2AWM_XYZW = 15,
};

enum Nv2aVshParseResult {
    NV2AVPR_SUCCESS = 0,
    NV2AVPR_BAD_OUTPUT = 1,
    NV2AVPR_BAD_PROGRAM = 2,
    NV2AVPR_BAD_PROGRAM_SIZE = 3,
    NV2AVPR_ARL_CONFLICT = 4,
    NV2AVPR_BAD_MAC_OPCODE = 5,
    NV2AVPR_BAD_ILU_OPCODE = 6,
};

struct Nv2aVshOutput {
    Nv2aVshRegisterType type;
    uint32_t index;
    Nv2aVshWritemask writemask;
};

struct Nv2aVshInput {
    Nv2aVshRegisterType type;
    uint32_t index;
    uint8_t swizzle[4];  // 0-3 select x-w
    bool is_negated;
    bool is_relative;  // constant index + A0.x
};

struct Nv2aVshOperation {
    Nv2aVshOpcode opcode;
    Nv2aVshOutput outputs[2];  // the first of type none ends the list
    Nv2aVshInput inputs[3];    // in the order the operation reads them
};

struct Nv2aVshStep {
    Nv2aVshOperation mac;
    Nv2aVshOperation ilu;
    bool is_final;
};

struct Nv2aVshProgram {
    Nv2aVshStep* steps;  // heap-owned
    int num_steps;
};

// Register files, four floats per register. A register outside a file's
// count reads as zero and is not written.
struct Nv2aVshExecutionState {
    float* input_regs;
    float* output_regs;
    float* temp_regs;
    float* context_regs;
    float* address_reg;
    bool* context_dirty;  // null: written constants are not tracked
    int input_count;
    int output_count;
    int temp_count;
    int context_count;
};

struct Nv2aVshCPUFullExecutionState {
    float input_regs[16 * 4];
    float output_regs[13 * 4];
    float temp_regs[12 * 4];
    float context_regs[192 * 4];
    float address_reg[4];
};

// The constant-writing mode: v0 only, no output registers, R0-R10, and the
// caller's 192 constants.
struct Nv2aVshCPUXVSSExecutionState {
    float input_regs[1 * 4];
    float temp_regs[11 * 4];
    float address_reg[4];
};

// Parses up to and including the first slot marked final (or all
// `program_slots` slots when none is). On an error nothing stays allocated.
Nv2aVshParseResult nv2a_vsh_parse_program(Nv2aVshProgram* out, const uint32_t* program, int program_slots);
// One slot of four words.
Nv2aVshParseResult nv2a_vsh_parse_step(Nv2aVshStep* out, const uint32_t* token);
void nv2a_vsh_program_destroy(Nv2aVshProgram* program);

void nv2a_vsh_emu_initialize_full_execution_state(Nv2aVshExecutionState* state, Nv2aVshCPUFullExecutionState* full);
// `context_regs` are the caller's 192 constants, left as they are; the rest
// is zeroed.
void nv2a_vsh_emu_initialize_xss_execution_state(Nv2aVshExecutionState* state, Nv2aVshCPUXVSSExecutionState* xss,
                                                 float* context_regs);

// Runs the steps from the first up to one marked final, or to the end of the
// program.
void nv2a_vsh_emu_execute(Nv2aVshExecutionState* state, const Nv2aVshProgram* program);
// The same, setting context_dirty[i] for every constant i that is written.
void nv2a_vsh_emu_execute_track_context_writes(Nv2aVshExecutionState* state, const Nv2aVshProgram* program,
                                               bool* context_dirty);
// One step: both units read their operands before either writes.
void nv2a_vsh_emu_apply(Nv2aVshExecutionState* state, const Nv2aVshStep* step);
