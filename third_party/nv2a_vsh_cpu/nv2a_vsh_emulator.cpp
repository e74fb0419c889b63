/*
 * Decodes vertex program slots into steps and runs those steps on register files in memory. A slot
 * holds up to two operations, one for the MAC unit and one for the ILU, which the parser turns
 * into opcodes, inputs and at most two outputs each. Running a step gathers the operands of both,
 * computes through a function table and stores the results under their write masks. The execution
 * state only points to its registers, so an initialiser must set it up first and the storage must
 * outlive it. A parsed program owns its steps until it is destroyed.
 */
#include "nv2a_vsh_cpu/nv2a_vsh_emulator.h"

#include <cstdlib>
#include <cstring>

#include "nv2a_vsh_cpu/nv2a_vsh_cpu.h"
#include "nv2a_vsh_cpu/nv2a_vsh_fields.h"

// Indexed by the raw opcode field, so the order must follow the MAC_ constants; the ILU table
// below has the same rule.
static const Nv2aVshOpcode kMACOpcodeToGeneric[MAC_COUNT] = {
    NV2AOP_NOP, NV2AOP_MOV, NV2AOP_MUL, NV2AOP_ADD, NV2AOP_MAD, NV2AOP_DP3, NV2AOP_DPH,
    NV2AOP_DP4, NV2AOP_DST, NV2AOP_MIN, NV2AOP_MAX, NV2AOP_SLT, NV2AOP_SGE, NV2AOP_ARL,
};
static const Nv2aVshOpcode kILUOpcodeToGeneric[ILU_COUNT] = {
    NV2AOP_NOP, NV2AOP_MOV, NV2AOP_RCP, NV2AOP_RCC, NV2AOP_RSQ, NV2AOP_EXP, NV2AOP_LOG, NV2AOP_LIT,
};
// By source kind; kind 0 names no register and reads as zero.
static const Nv2aVshRegisterType kInputTypeToGeneric[4] = {
    NV2ART_NONE, NV2ART_TEMPORARY, NV2ART_INPUT, NV2ART_CONTEXT,
};

typedef void (*Nv2aVshCpuFunc)(float* out, const float* inputs);
// Indexed by the generic opcode. NV2AOP_NOP has no function, so callers must skip it.
static const Nv2aVshCpuFunc kDispatchTable[NV2AOP_COUNT] = {
    nullptr,          nv2a_vsh_cpu_mov, nv2a_vsh_cpu_mul, nv2a_vsh_cpu_add, nv2a_vsh_cpu_mad,
    nv2a_vsh_cpu_dp3, nv2a_vsh_cpu_dph, nv2a_vsh_cpu_dp4, nv2a_vsh_cpu_dst, nv2a_vsh_cpu_min,
    nv2a_vsh_cpu_max, nv2a_vsh_cpu_slt, nv2a_vsh_cpu_sge, nv2a_vsh_cpu_arl, nv2a_vsh_cpu_rcp,
    nv2a_vsh_cpu_rcc, nv2a_vsh_cpu_rsq, nv2a_vsh_cpu_exp, nv2a_vsh_cpu_log, nv2a_vsh_cpu_lit,
};

static inline __attribute__((always_inline)) Nv2aVshInput input_of(const uint32_t* token, VshOperand which)
{
    VshDecodedOperand op = vsh_decode_operand(token, which);
    Nv2aVshInput in = {};
    in.type = kInputTypeToGeneric[op.kind];
    in.index = op.index;
    memcpy(in.swizzle, op.swizzle, sizeof in.swizzle);
    in.is_negated = op.negate;
    in.is_relative = op.relative;
    return in;
}

// Takes the first output unless it is in use, then the second. Two are enough: ARL, which adds an
// address write, is refused if the MAC operation already has an output.
static void add_output(Nv2aVshOperation* op, Nv2aVshRegisterType type, uint32_t index, uint32_t mask)
{
    Nv2aVshOutput* o = op->outputs[0].type == NV2ART_NONE ? &op->outputs[0] : &op->outputs[1];
    o->type = type;
    o->index = index;
    o->writemask = (Nv2aVshWritemask)mask;
}

Nv2aVshParseResult nv2a_vsh_parse_step(Nv2aVshStep* out, const uint32_t* token)
{
    // add_output and write_outputs rely on cleared outputs counting as NV2ART_NONE. Inputs that
    // are never filled stay cleared too.
    memset(out, 0, sizeof *out);
    uint32_t mac = vsh_get_field(token, FLD_MAC);
    uint32_t ilu = vsh_get_field(token, FLD_ILU);
    // Checked before the opcodes index the tables.
    if (mac >= MAC_COUNT) return NV2AVPR_BAD_MAC_OPCODE;
    if (ilu >= ILU_COUNT) return NV2AVPR_BAD_ILU_OPCODE;
    out->mac.opcode = kMACOpcodeToGeneric[mac];
    out->ilu.opcode = kILUOpcodeToGeneric[ilu];
    out->is_final = vsh_get_field(token, FLD_FINAL) != 0;
    bool mac_active = mac != MAC_NOP, ilu_active = ilu != ILU_NOP;
    // The final flag is already set, so an empty slot can still end a program; its write masks are
    // ignored.
    if (!mac_active && !ilu_active) return NV2AVPR_SUCCESS;

    uint32_t out_r = vsh_get_field(token, FLD_OUT_R);
    uint32_t mac_mask = vsh_get_field(token, FLD_OUT_MAC_MASK);
    uint32_t ilu_mask = vsh_get_field(token, FLD_OUT_ILU_MASK);
    if (mac_mask) add_output(&out->mac, NV2ART_TEMPORARY, out_r, mac_mask);
    // Paired with a MAC operation, the ILU's temp result always lands in R1.
    if (ilu_mask) add_output(&out->ilu, NV2ART_TEMPORARY, mac_active ? 1 : out_r, ilu_mask);
    uint32_t o_mask = vsh_get_field(token, FLD_OUT_O_MASK);
    if (o_mask) {
        // One unit feeds the output or constant write. If that unit is idle, its operation is
        // never run and nothing is written.
        Nv2aVshOperation* unit = vsh_get_field(token, FLD_OUT_MUX) == OMUX_ILU ? &out->ilu : &out->mac;
        uint32_t address = vsh_get_field(token, FLD_OUT_ADDRESS);
        // A constant keeps its whole address; the range is checked when it is stored.
        if (vsh_get_field(token, FLD_OUT_ORB) == OUTPUT_O)
            add_output(unit, NV2ART_OUTPUT, address & 0xF, o_mask);  // output registers by the low four bits
        else
            add_output(unit, NV2ART_CONTEXT, address, o_mask);
    }
    if (mac == MAC_ARL) {
        // An output here came from the temporary mask or from the output mask routed to the MAC.
        if (out->mac.outputs[0].type != NV2ART_NONE) return NV2AVPR_ARL_CONFLICT;
        add_output(&out->mac, NV2ART_ADDRESS, 0, NV2AWM_X);
    }

    if (mac_active) {
        // Spelled out, so that each operand's fields are known at compile time.
        int n = 0;
        // Operands are packed without gaps: an operation taking A and C finds C at inputs[1],
        // where the arithmetic functions read their second operand.
        uint8_t takes = mac_opcode_params[mac];
        if (takes & kVshTakesA) out->mac.inputs[n++] = input_of(token, VSH_OPERAND_A);
        if (takes & kVshTakesB) out->mac.inputs[n++] = input_of(token, VSH_OPERAND_B);
        if (takes & kVshTakesC) out->mac.inputs[n++] = input_of(token, VSH_OPERAND_C);
    }
    if (ilu_active) {
        Nv2aVshInput c = input_of(token, VSH_OPERAND_C);
        // Copies the first selector to all four, so y, x, z, w becomes y, y, y, y.
        if (ilu_force_scalar[ilu]) memset(c.swizzle, c.swizzle[0], sizeof c.swizzle);
        out->ilu.inputs[0] = c;
    }
    return NV2AVPR_SUCCESS;
}

// On success the caller owns the steps and releases them with nv2a_vsh_program_destroy. After a
// failure the output is empty, which can be destroyed as well.
Nv2aVshParseResult nv2a_vsh_parse_program(Nv2aVshProgram* out, const uint32_t* program, int program_slots)
{
    if (!out) return NV2AVPR_BAD_OUTPUT;
    out->steps = nullptr;
    out->num_steps = 0;
    if (program_slots < 1 || program_slots > kVshMaxSlots) return NV2AVPR_BAD_PROGRAM_SIZE;
    if (!program) return NV2AVPR_BAD_PROGRAM;
    // Slots after the final one are never run, and program memory there
    // may hold anything, so they are not parsed.
    int slots = 0;
    while (slots < program_slots) {
        // The count goes up before the flag is tested, so the final slot is included: a flag in
        // slot 2 gives three slots. Without a flag, all the given slots are parsed.
        const uint32_t* token = program + kVshSlotWords * slots++;
        if (vsh_get_field(token, FLD_FINAL)) break;
    }
    Nv2aVshStep* steps = (Nv2aVshStep*)malloc(sizeof(Nv2aVshStep) * slots);
    if (!steps) abort();
    for (int i = 0; i < slots; i++) {
        Nv2aVshParseResult r = nv2a_vsh_parse_step(&steps[i], program + kVshSlotWords * i);
        // One bad slot rejects the whole program.
        if (r != NV2AVPR_SUCCESS) {
            free(steps);
            return r;
        }
    }
    out->steps = steps;
    out->num_steps = slots;
    return NV2AVPR_SUCCESS;
}

// Frees the steps but not the program structure. The cleared pointer makes a second call harmless.
void nv2a_vsh_program_destroy(Nv2aVshProgram* program)
{
    if (!program) return;
    free(program->steps);
    program->steps = nullptr;
    program->num_steps = 0;
}

// Clears the storage and points the state into it. The counts are the bounds for every later
// register access.
void nv2a_vsh_emu_initialize_full_execution_state(Nv2aVshExecutionState* state, Nv2aVshCPUFullExecutionState* full)
{
    memset(full, 0, sizeof *full);
    *state = {};
    state->input_regs = full->input_regs;
    state->output_regs = full->output_regs;
    state->temp_regs = full->temp_regs;
    state->context_regs = full->context_regs;
    state->address_reg = full->address_reg;
    state->input_count = kVshInputRegs;
    state->output_count = kVshOutputRegs;
    state->temp_count = kVshTempRegs;
    state->context_count = kVshConstRegs;
}

// The constants stay the caller's and are not cleared. No output registers are set, so writes to
// them are dropped and reads through the position alias give zero.
void nv2a_vsh_emu_initialize_xss_execution_state(Nv2aVshExecutionState* state, Nv2aVshCPUXVSSExecutionState* xss,
                                                 float* context_regs)
{
    memset(xss, 0, sizeof *xss);
    *state = {};
    state->input_regs = xss->input_regs;
    state->temp_regs = xss->temp_regs;
    state->context_regs = context_regs;
    state->address_reg = xss->address_reg;
    state->input_count = 1;
    state->temp_count = 11;
    state->context_count = kVshConstRegs;
}

// Registers go through memcpy: the constants are the caller's storage, which
// it may well keep as words.
static inline void load_reg(float* v, const float* file, int count, int64_t index)
{
    // A register that is missing or out of range reads as zero. The index is signed and 64 bits
    // wide, so a negative relative address fails the test and does not wrap round.
    if (file && index >= 0 && index < count)
        memcpy(v, file + 4 * index, 4 * sizeof(float));
    else
        v[0] = v[1] = v[2] = v[3] = 0.0f;
}

static int64_t address_offset(const Nv2aVshExecutionState* s)
{
    float a0;
    memcpy(&a0, s->address_reg, sizeof a0);
    // Any value beyond this lands outside every register file; a NaN too.
    if (!(a0 > -65536.0f && a0 < 65536.0f)) return INT64_MIN / 2;
    // With -1 in the address register, constant 5 becomes constant 4.
    return (int64_t)a0;
}

static void prepare_input(const Nv2aVshExecutionState* s, const Nv2aVshInput* in, float* out)
{
    float v[4];
    switch (in->type) {
    case NV2ART_TEMPORARY:
        // This temporary number stands for output register 0, so a program can read back what it
        // wrote there.
        if (in->index == (uint32_t)kVshPositionAliasReg)
            load_reg(v, s->output_regs, s->output_count, 0);
        else
            load_reg(v, s->temp_regs, s->temp_count, in->index);
        break;
    case NV2ART_INPUT: load_reg(v, s->input_regs, s->input_count, in->index); break;
    case NV2ART_CONTEXT:
        load_reg(v, s->context_regs, s->context_count, (int64_t)in->index + (in->is_relative ? address_offset(s) : 0));
        break;
    default: v[0] = v[1] = v[2] = v[3] = 0.0f; break;
    }
    // Negation comes after the swizzle and applies to all four components.
    for (int i = 0; i < 4; i++) out[i] = in->is_negated ? -v[in->swizzle[i]] : v[in->swizzle[i]];
}

static void prepare_inputs(const Nv2aVshExecutionState* s, const Nv2aVshOperation* op, float* inputs)
{
    // Unused operands are filled with zeros too, so the function never sees uninitialised values.
    for (int i = 0; i < 3; i++) prepare_input(s, &op->inputs[i], inputs + 4 * i);
}

static inline void store_masked(float* file, int count, uint32_t index, uint32_t mask, const float* v)
{
    if (!file || index >= (uint32_t)count) return;
    // The highest mask bit is x and the lowest w: mask 0xA stores x and z and leaves y and w
    // alone.
    for (int c = 0; c < 4; c++)
        if (mask & (8u >> c)) memcpy(file + 4 * index + c, &v[c], sizeof(float));
}

static void write_outputs(Nv2aVshExecutionState* s, const Nv2aVshOperation* op, const float* result)
{
    for (const Nv2aVshOutput& o : op->outputs) {
        switch (o.type) {
        case NV2ART_TEMPORARY: store_masked(s->temp_regs, s->temp_count, o.index, o.writemask, result); break;
        case NV2ART_OUTPUT: store_masked(s->output_regs, s->output_count, o.index, o.writemask, result); break;
        case NV2ART_CONTEXT:
            store_masked(s->context_regs, s->context_count, o.index, o.writemask, result);
            // Flags are set but never cleared here; the array needs an entry for each constant
            // register.
            if (s->context_dirty && o.index < (uint32_t)s->context_count) s->context_dirty[o.index] = true;
            break;
        case NV2ART_ADDRESS: store_masked(s->address_reg, 1, 0, o.writemask, result); break;
        default: return;  // none ends the list; inputs are never written
        }
    }
}

void nv2a_vsh_emu_apply(Nv2aVshExecutionState* state, const Nv2aVshStep* step)
{
    float mac_in[12], ilu_in[12], result[4];
    bool mac = step->mac.opcode != NV2AOP_NOP, ilu = step->ilu.opcode != NV2AOP_NOP;
    // Both operand sets are read before anything is stored. If the MAC writes R1 while the ILU
    // reads it, the ILU still gets the old value.
    if (mac) prepare_inputs(state, &step->mac, mac_in);
    if (ilu) prepare_inputs(state, &step->ilu, ilu_in);
    if (mac && step->mac.opcode < NV2AOP_COUNT) {
        kDispatchTable[step->mac.opcode](result, mac_in);
        write_outputs(state, &step->mac, result);
    }
    if (ilu && step->ilu.opcode < NV2AOP_COUNT) {
        // The ILU stores last, so where both write the same component its result stays.
        kDispatchTable[step->ilu.opcode](result, ilu_in);
        write_outputs(state, &step->ilu, result);
    }
}

void nv2a_vsh_emu_execute(Nv2aVshExecutionState* state, const Nv2aVshProgram* program)
{
    for (int i = 0; i < program->num_steps; i++) {
        nv2a_vsh_emu_apply(state, &program->steps[i]);
        // The final step itself is run; steps after it are not.
        if (program->steps[i].is_final) break;
    }
}

void nv2a_vsh_emu_execute_track_context_writes(Nv2aVshExecutionState* state, const Nv2aVshProgram* program,
                                               bool* context_dirty)
{
    // The earlier pointer is put back afterwards, so tracking lasts for this run alone.
    bool* saved = state->context_dirty;
    state->context_dirty = context_dirty;
    nv2a_vsh_emu_execute(state, program);
    state->context_dirty = saved;
}
