// Random DSP programs and core states, for the fuzz run and the
// differential test of the fast forms.
#pragma once

#include <cstdint>
#include <random>

#include "apu/dsp/interp/dsp_cpu.h"

namespace dsp_test {

// The bits each register may hold.
inline const uint32_t kWidth[64] = {
    0, 0, 0, 0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFF, 0xFF,
    0xFFFFFF, 0xFFFFFF, 0, 0,  // a and b are views of the three words
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
    0, 0, 0, 0, 0, 0, 0, 0,
    0xFFFFFF,  // LC save slot: REP may park a 24-bit memory count in LC
    0, 0, 0, 0, 0, 0, 0, 0,
    0xFFFF, 0xFF, 0x3F, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFFFF,
};

inline uint32_t random_word(std::mt19937& rng)
{
    switch (rng() % 4) {
    case 0: return rng() & 0x0FFFFF;  // non-parallel
    case 1: return rng() & 0x00FFFF;  // the dense low rows
    default: return rng() & 0xFFFFFF;
    }
}

inline void randomise(dsp_core_t* dsp, std::mt19937& rng)
{
    dsp56k_reset_cpu(dsp);
    for (uint32_t a = 0; a < kDspPramSize; a++) dsp56k_write_memory(dsp, DSP_SPACE_P, a, random_word(rng));
    for (uint32_t a = 0; a < kDspXramSize; a++) dsp->xram[a] = rng() & 0xFFFFFF;
    for (uint32_t a = 0; a < kDspYramSize; a++) dsp->yram[a] = rng() & 0xFFFFFF;
    for (uint32_t a = 0; a < kDspMixbufferSize; a++) dsp->mixbuffer[a] = rng() & 0xFFFFFF;
    for (uint32_t a = 0; a < kDspPeriphSize; a++) dsp->periph[a] = rng() & 0xFFFFFF;
    for (int r = 4; r < 14; r++) dsp->registers[r] = rng() & kWidth[r];
    for (int r = DSP_REG_R0; r < DSP_REG_R0 + 16; r++) dsp->registers[r] = rng() & 0xFFF;
    // Mostly linear addressing, some modulo and bit-reversed.
    for (int r = DSP_REG_M0; r < DSP_REG_M0 + 8; r++) {
        uint32_t pick = rng() % 8;
        dsp->registers[r] = pick < 5 ? 0xFFFF : pick == 5 ? 0 : pick == 6 ? rng() & 0x3F : rng() & 0xFFFF;
    }
    dsp->registers[DSP_REG_SR] = rng() & 0xAF7F & ~0x8000u;
    dsp->pc = rng() % kDspPramSize;
    // Sometimes inside a DO loop of its own, with whatever the stack holds.
    if (rng() % 4 == 0) {
        for (int i = 1; i < 16; i++) {
            dsp->stack[0][i] = rng() % kDspPramSize;
            dsp->stack[1][i] = rng() & 0xFFFF;
        }
        // Shallow stacks, short loops and few iterations, so that loop ends
        // (and their underflows) come often.
        dsp->registers[DSP_REG_SP] = rng() % 4;
        dsp->registers[DSP_REG_SSH] = dsp->stack[0][dsp->registers[DSP_REG_SP]];
        dsp->registers[DSP_REG_SSL] = dsp->stack[1][dsp->registers[DSP_REG_SP]];
        dsp->registers[DSP_REG_LA] = (dsp->pc + rng() % 8) % kDspPramSize;
        dsp->registers[DSP_REG_LC] = 1 + rng() % 3;
        dsp->registers[DSP_REG_SR] |= 0x8000;
    }
    // Sometimes interrupt levels other than the reset's, some sources off.
    if (rng() % 4 == 0)
        for (int i = 0; i < DSP_INTER_COUNT; i++) dsp->interrupt_ipl[i] = (int16_t)(rng() % 5) - 1;
}

// One thing the device layer might do between runs, drawn once and done to
// each of the n cores.
inline void random_event(std::mt19937& rng, dsp_core_t* const* cores, int n)
{
    uint32_t kind = rng() % 16, a = rng(), b = random_word(rng), c = rng();
    for (int i = 0; i < n; i++) {
        dsp_core_t* dsp = cores[i];
        switch (kind) {
        case 0: dsp56k_add_interrupt(dsp, a % DSP_INTER_COUNT); break;
        case 1: dsp56k_write_memory(dsp, DSP_SPACE_P, a % (kDspPramSize + 8), b); break;
        case 2: dsp56k_write_memory(dsp, a % 2, c & 0xFFFFFF, b); break;
        case 3: (void)dsp56k_read_memory(dsp, a % 3, c & 0xFFFFFF); break;
        default: break;
        }
    }
}

}  // namespace dsp_test
