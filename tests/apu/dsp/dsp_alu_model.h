// Reference model of the DSP56300 data ALU operations (the low byte of a
// parallel instruction), written from the architecture's definitions with
// signed arithmetic on whole values rather than word-by-word carries.
#pragma once

#include <cstdint>

namespace alumodel {

struct State {
    uint64_t a, b;  // 56-bit patterns
    uint32_t x0, x1, y0, y1;
    uint32_t sr;
};

// False for the four ALU bytes that have no operation.
bool defined(uint32_t op);

void run(State& s, uint32_t op);

}  // namespace alumodel
