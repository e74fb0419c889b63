// A corpus of shader states spanning what the generators can be asked for:
// fixed-function variants, vertex programs over every opcode, combiner
// set-ups, every texture mode on every stage in each dimensionality, every
// primitive in every polygon and shade mode, and states a title could write
// that have no hardware meaning (which must still give valid programs).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "nv2a/pgraph/glsl/shaders.h"

struct CorpusEntry {
    std::string name;
    ShaderState state;
};

// A state that draws a smooth triangle with the fixed-function pipeline and
// a final combiner passing the diffuse colour.
ShaderState corpus_base_state();

std::vector<CorpusEntry> shader_corpus();

// Vertex-program slot encoding, for tests that build programs.
struct VshOperandSpec {
    unsigned kind = 1;  // 1 temp, 2 input, 3 constant
    unsigned index = 0;
    const char* swizzle = "xyzw";
    bool negate = false;
};

struct VshSlotSpec {
    unsigned mac = 0, ilu = 0;
    VshOperandSpec a, b, c;
    unsigned mac_mask = 0, ilu_mask = 0, out_r = 0;
    unsigned o_mask = 0, address = 0;
    bool orb = true;  // output register, not constant
    bool out_ilu = false;
    bool a0x = false;
    bool final_ = false;
};

void vsh_encode_slot(const VshSlotSpec& spec, uint32_t out[4]);

// printf into a std::string (short texts such as case names).
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The three stage texts of a state as the renderer would compile them (the
// geometry text is empty when no geometry stage is needed).
struct ProgramTexts {
    std::string vsh, geom, psh;
};
ProgramTexts corpus_program_texts(const ShaderState& state);
