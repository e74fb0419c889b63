// The fast forms against the general rules: the same random programs run
// on a core that decodes to its fast forms and on one that decodes to the
// general routines only, and the two must agree after every instruction.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>

#include "dsp_fixture.h"
#include "dsp_random.h"

namespace {

uint32_t diff_read_peripheral(dsp_core_t* dsp, uint32_t address) { return dsp->periph[address - 0xFFFF80]; }

void diff_write_peripheral(dsp_core_t* dsp, uint32_t address, uint32_t value)
{
    dsp->periph[address - 0xFFFF80] = value;
}

// The state a program can observe. Not compared: the decode caches, the
// current word and length (which the fast forms leave alone), and the
// diagnostics.
struct Field {
    const char* name;
    size_t offset, size;
    bool memory;  // compared once per slice
};
#define DSP_FIELD(f, memory) {#f, offsetof(dsp_core_t, f), sizeof(dsp_core_t::f), memory}
const Field kFields[] = {
    DSP_FIELD(pc, false),
    DSP_FIELD(registers, false),
    DSP_FIELD(stack, false),
    DSP_FIELD(instr_cycle, false),
    DSP_FIELD(num_inst, false),
    DSP_FIELD(loop_rep, false),
    DSP_FIELD(pc_on_rep, false),
    DSP_FIELD(interrupt_state, false),
    DSP_FIELD(interrupt_instr_fetch, false),
    DSP_FIELD(interrupt_save_pc, false),
    DSP_FIELD(interrupt_counter, false),
    DSP_FIELD(interrupt_ipl_to_raise, false),
    DSP_FIELD(interrupt_pipeline_count, false),
    DSP_FIELD(interrupt_is_pending, false),
    DSP_FIELD(xram, true),
    DSP_FIELD(yram, true),
    DSP_FIELD(pram, true),
    DSP_FIELD(mixbuffer, true),
    DSP_FIELD(periph, true),
};
#undef DSP_FIELD

const char* first_difference(const dsp_core_t* a, const dsp_core_t* b, bool memories)
{
    for (const Field& f : kFields) {
        if (f.memory && !memories) continue;
        if (memcmp((const char*)a + f.offset, (const char*)b + f.offset, f.size) != 0) return f.name;
    }
    return nullptr;
}

dsp_core_t* new_core()
{
    auto* dsp = static_cast<dsp_core_t*>(calloc(1, sizeof(dsp_core_t)));
    dsp->is_gp = true;
    dsp->read_peripheral = diff_read_peripheral;
    dsp->write_peripheral = diff_write_peripheral;
    dsp56k_reset_cpu(dsp);
    return dsp;
}

}  // namespace

TEST(DspDifferential, FastFormsFollowTheGeneralRules)
{
    ScopedWorkDir wd;  // for the trace files of unimplemented words
    constexpr uint64_t kStepsPerSeed = 1000000;
    dsp_core_t* fast = new_core();
    dsp_core_t* general = new_core();
    dsp_core_t* both[2] = {fast, general};
    for (uint32_t seed = 1; seed <= 3; seed++) {
        std::mt19937 rng(seed);
        uint64_t steps = 0;
        uint32_t stuck = 0;
        while (steps < kStepsPerSeed) {
            dsp_test::randomise(fast, rng);
            memcpy(general, fast, sizeof *fast);
            dsp56k_set_general_only(general, true);
            memset(fast->pram_opcache, 0, sizeof fast->pram_opcache);
            for (int slice = 0; slice < 64; slice++) {
                for (int i = 0; i < 256; i++, steps++) {
                    uint32_t pc = fast->pc;
                    uint32_t word = pc < kDspPramSize ? fast->pram[pc] : 0;
                    dsp56k_execute_instruction(fast);
                    dsp56k_execute_instruction(general);
                    const char* diff = first_difference(fast, general, i == 255);
                    ASSERT_EQ(diff, nullptr) << "seed " << seed << " step " << steps << ": " << diff
                                             << " differs after " << std::hex << word << " at pc " << pc;
                    // Long repeats would leave the fast end of an instruction
                    // unused, and words that never advance would pin the cores:
                    // cut the one, move the other on.
                    if (fast->loop_rep && fast->registers[DSP_REG_LC] > 8)
                        fast->registers[DSP_REG_LC] = general->registers[DSP_REG_LC] =
                            1 + fast->registers[DSP_REG_LC] % 8;
                    stuck = fast->pc == pc ? stuck + 1 : 0;
                    if (stuck > 4 || fast->pc >= kDspPramSize + 16) {
                        fast->pc = general->pc = rng() % kDspPramSize;
                        stuck = 0;
                    }
                }
                dsp_test::random_event(rng, both, 2);
            }
        }
    }
    free(fast);
    free(general);
}
