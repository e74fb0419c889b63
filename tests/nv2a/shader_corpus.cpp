/*
 * Builds a fixed, named list of shader states that exercises the GLSL generators, and turns a
 * state into its shader texts. Each group starts from corpus_base_state, changes a few fields per
 * entry and appends a copy through add. Vertex programs are described as slot specs, packed into
 * token words by vsh_encode_slot and placed in the state by program_state; combiner words are
 * packed by cin, cin4 and cout. Loop counters are reused through remainders and bit tests, so a
 * short loop covers many combinations in a repeatable order. corpus_program_texts then runs the
 * generators on one state.
 */
#include "shader_corpus.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "nv2a_vsh_cpu/nv2a_vsh_fields.h"

// Replaces one bit field and keeps the rest of the word. For a field 4 bits wide at bit 8 the mask
// is 0xF00, so v = 0x12 stores 0x200: bits beyond the width are dropped, not spilled into the next
// field. Some entries rely on that by passing oversized indices.
static void set_field(uint32_t* token, VshFieldName f, uint32_t v)
{
    const VshFieldMapping& m = field_mapping[f];
    uint32_t mask = ((1u << m.width) - 1) << m.bit;
    token[m.word] = (token[m.word] & ~mask) | ((v << m.bit) & mask);
}

static void encode_operand(uint32_t* t, const VshOperandSpec& op, VshOperand which)
{
    static const VshFieldName kNeg[3] = {FLD_A_NEG, FLD_B_NEG, FLD_C_NEG};
    static const VshFieldName kMux[3] = {FLD_A_MUX, FLD_B_MUX, FLD_C_MUX};
    set_field(t, kNeg[which], op.negate);
    set_field(t, kMux[which], op.kind);
    // A short swizzle repeats its last letter: "yx" encodes as y, x, x, x and "x" as x four times.
    // It therefore needs at least one letter. The four component fields must directly follow the
    // operand's negate field in VshFieldName.
    for (int i = 0; i < 4; i++) {
        const char* p = strchr("xyzw", op.swizzle[i < (int)strlen(op.swizzle) ? i : strlen(op.swizzle) - 1]);
        set_field(t, (VshFieldName)(kNeg[which] + 1 + i), (uint32_t)(p - "xyzw"));
    }
    if (op.kind == PARAM_R) {
        if (which == VSH_OPERAND_A) set_field(t, FLD_A_R, op.index);
        if (which == VSH_OPERAND_B) set_field(t, FLD_B_R, op.index);
        if (which == VSH_OPERAND_C) {
            // Operand C's register number is split over two fields: index 6 is stored as high 1
            // and low 2.
            set_field(t, FLD_C_R_HIGH, op.index >> 2);
            set_field(t, FLD_C_R_LOW, op.index & 3);
        }
    } else if (op.kind == PARAM_V) {
        // There is one input index and one constant index per slot, not one per operand, so two
        // operands of the same kind overwrite each other here.
        set_field(t, FLD_V, op.index);
    } else if (op.kind == PARAM_C) {
        set_field(t, FLD_CONST, op.index);
    }
}

void vsh_encode_slot(const VshSlotSpec& s, uint32_t out[4])
{
    // set_field keeps the bits around its field, so the slot must start from zero or old contents
    // would remain.
    memset(out, 0, 16);
    set_field(out, FLD_MAC, s.mac);
    set_field(out, FLD_ILU, s.ilu);
    // Operands are encoded in reverse so that a shared field (the input
    // index, the constant index) ends up holding operand A's.
    encode_operand(out, s.c, VSH_OPERAND_C);
    encode_operand(out, s.b, VSH_OPERAND_B);
    encode_operand(out, s.a, VSH_OPERAND_A);
    set_field(out, FLD_OUT_MAC_MASK, s.mac_mask);
    set_field(out, FLD_OUT_ILU_MASK, s.ilu_mask);
    set_field(out, FLD_OUT_R, s.out_r);
    set_field(out, FLD_OUT_O_MASK, s.o_mask);
    set_field(out, FLD_OUT_ORB, s.orb);
    set_field(out, FLD_OUT_ADDRESS, s.address);
    set_field(out, FLD_OUT_MUX, s.out_ilu);
    set_field(out, FLD_A0X, s.a0x);
    set_field(out, FLD_FINAL, s.final_);
}

// Combiner input byte: register, alpha channel, mapping (0-7).
static uint32_t cin(unsigned reg, bool alpha = false, unsigned map = 0)
{
    // For example register 4 with alpha and mapping 1 gives 0x4 | 0x10 | 0x20 = 0x34.
    return (reg & 0xF) | (alpha ? 0x10u : 0) | ((map & 7) << 5);
}
// The first input goes to the top byte, the last to the bottom one.
static uint32_t cin4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
// Combiner output word: destinations, then the flag bits above bit 12.
static uint32_t cout(unsigned ab, unsigned cd, unsigned sum, unsigned flags = 0)
{
    // cout(1, 2, 3, 4) gives 0x4312: CD in the lowest digit, then AB, then the sum. The flags are
    // not masked, so eight bits of them reach up to bit 19.
    return (cd & 0xF) | (ab & 0xF) << 4 | (sum & 0xF) << 8 | flags << 12;
}

// The common starting point: smooth-shaded triangles through the fixed-function path, with the
// final combiner showing the vertex colour. Everything not set here is zero, so an entry differs
// from the base only in what its group assigns.
ShaderState corpus_base_state()
{
    ShaderState s;
    memset(&s, 0, sizeof s);
    s.vsh.surface_scale_factor = 1;
    s.vsh.smooth_shading = true;
    s.vsh.is_fixed_function = true;
    s.vsh.specular_enable = true;
    s.vsh.ignore_specular_alpha = true;
    s.geom.primitive_mode = PRIM_TYPE_TRIANGLES;
    s.geom.smooth_shading = true;
    s.psh.smooth_shading = true;
    s.psh.depth_clipping = true;
    // rgb = D = v0, alpha = G = v0.a
    s.psh.final_inputs_0 = cin4(0, 0, 0, cin(PS_REGISTER_V0));
    // The shift by 8 puts the input in the third byte, where cin4 would place its c argument.
    s.psh.final_inputs_1 = cin(PS_REGISTER_V0, true) << 8;
    s.psh.surface_zeta_format = 2;
    return s;
}

// Formats an entry name; text beyond 127 characters is cut.
std::string strf(const char* fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The state is copied, so a caller may go on changing s and add it again under another name.
static void add(std::vector<CorpusEntry>& out, std::string name, const ShaderState& s)
{
    out.push_back({std::move(name), s});
}

// Varies one fixed-function feature at a time: lights, material sources, fog, texture coordinate
// generation, skinning, specular, point size and attribute formats.
static void fixed_function(std::vector<CorpusEntry>& out)
{
    const ShaderState base = corpus_base_state();
    for (unsigned type = 1; type <= 3; type++)
        for (int eye = 0; eye < 2; eye++) {
            ShaderState s = base;
            s.vsh.fixed_function.lighting = true;
            // Types 1, 2 and 3 land on lights 1, 3 and 5, so the generated code must cope with
            // lights before them that are zero.
            s.vsh.fixed_function.light[type * 2 - 1] = (VshLight)type;
            s.vsh.fixed_function.local_eye = eye;
            add(out, "ff light type " + std::to_string(type) + " eye " + std::to_string(eye), s);
        }
    {
        ShaderState s = base;
        s.vsh.fixed_function.lighting = true;
        // The types run 0, 1, 2, 3, 0, 1, 2, 3, so each value appears twice and in both halves of
        // the light array.
        for (int i = 0; i < 8; i++) s.vsh.fixed_function.light[i] = (VshLight)(i % 4);
        add(out, "ff eight lights", s);
    }
    for (unsigned src = 0; src < 4; src++) {  // 3 is not a source
        ShaderState s = base;
        FixedFunctionVshState& ff = s.vsh.fixed_function;
        ff.lighting = true;
        ff.light[0] = LIGHT_LOCAL;
        ff.ambient_src = (MaterialColorSource)src;
        // The four sources are rotated: src 1 gives ambient 1, diffuse 2, specular 3 and emission
        // 0. Over the loop each material colour takes each value once.
        ff.diffuse_src = (MaterialColorSource)((src + 1) % 4);
        ff.specular_src = (MaterialColorSource)((src + 2) % 4);
        ff.emission_src = (MaterialColorSource)((src + 3) % 4);
        add(out, "ff material sources " + std::to_string(src), s);
    }
    for (unsigned mode = 0; mode < 8; mode++)
        for (unsigned gen = 0; gen < 8; gen++) {
            // Generator values above 4 are tried with fog mode 0 only, which leaves 8 * 5 + 3 = 43
            // entries instead of 64.
            if (gen > 4 && mode != 0) continue;
            ShaderState s = base;
            s.vsh.fog_enable = true;
            s.vsh.fog_mode = (VshFogMode)mode;
            s.vsh.fixed_function.foggen = (VshFoggen)gen;
            add(out, "ff fog mode " + std::to_string(mode) + " gen " + std::to_string(gen), s);
        }
    for (unsigned mode = 0; mode < 8; mode++)
        for (int comp = 0; comp < 4; comp++) {
            ShaderState s = base;
            // Moving the stage along with the component makes each mode touch all four stages:
            // mode 5 uses stages 1, 2, 3 and 0 for components 0 to 3.
            int stage = (int)(mode + comp) % 4;
            s.vsh.fixed_function.texgen[stage][comp] = (VshTexgen)mode;
            s.vsh.fixed_function.texture_matrix_enable[stage] = comp & 1;
            s.vsh.fixed_function.normalization = mode & 1;
            add(out, "ff texgen " + std::to_string(mode) + " component " + std::to_string(comp), s);
        }
    for (unsigned skin = 0; skin < 8; skin++) {
        ShaderState s = base;
        s.vsh.fixed_function.skinning = (VshSkinning)skin;
        // Lighting is on for odd skinning values, so skinning is generated both with and without
        // it.
        s.vsh.fixed_function.lighting = skin & 1;
        s.vsh.fixed_function.light[0] = LIGHT_INFINITE;
        add(out, "ff skinning " + std::to_string(skin), s);
    }
    for (unsigned flags = 0; flags < 16; flags++) {
        ShaderState s = base;
        // Each bit of flags drives one switch, which gives all 16 combinations.
        s.vsh.specular_enable = flags & 1;
        s.vsh.separate_specular = flags & 2;
        s.vsh.ignore_specular_alpha = flags & 4;
        s.vsh.fixed_function.lighting = flags & 8;
        add(out, "ff specular flags " + std::to_string(flags), s);
    }
    static const float kPointSizes[] = {0.0f, 0.5f, 3.0f, 1.0e9f};
    for (int p = 0; p < 8; p++) {
        ShaderState s = base;
        s.geom.primitive_mode = PRIM_TYPE_POINTS;
        s.vsh.point_params_enable = p & 1;
        // Each size is used twice, without and with point parameters. For p = 5 the size is 3.0,
        // the parameters are on and the surface scale is 6.
        s.vsh.point_size = kPointSizes[p / 2];
        s.vsh.surface_scale_factor = 1 + p;
        add(out, "ff point size " + std::to_string(p), s);
    }
    // Columns are the uniform, compressed and swizzled masks, with one bit per attribute: 0x0018
    // selects attributes 3 and 4.
    static const uint16_t kAttrs[][3] = {
        {0x0001, 0, 0}, {0, 0x0004, 0}, {0, 0, 0x0018}, {0x8000, 0x0004, 0x0008}, {0xFFFF, 0, 0},
        {0x0010, 0x0010, 0x0010},  // uniform and packed at once: not a real state
        {0, 0xFFFF, 0}, {0, 0, 0xFFFF},
    };
    for (auto& a : kAttrs) {
        ShaderState s = base;
        s.vsh.uniform_attrs = a[0];
        s.vsh.compressed_attrs = a[1];
        s.vsh.swizzle_attrs = a[2];
        add(out, "ff attributes " + std::to_string(a[0]) + "/" + std::to_string(a[1]) + "/" + std::to_string(a[2]),
            s);
    }
}

// Encodes the slots from index 0 and leaves the rest of program_data zero. The slots must fit in
// program_data.
static ShaderState program_state(const std::vector<VshSlotSpec>& slots)
{
    ShaderState s = corpus_base_state();
    s.vsh.is_fixed_function = false;
    for (size_t i = 0; i < slots.size(); i++) vsh_encode_slot(slots[i], s.vsh.programmable.program_data[i]);
    s.vsh.programmable.program_length = (int32_t)slots.size();
    return s;
}

// Position from v0 and colour from v3, ending the program.
static std::vector<VshSlotSpec> program_tail()
{
    VshSlotSpec pos;
    pos.mac = MAC_MOV;
    pos.a = {2, 0};
    pos.o_mask = 15;
    pos.address = 0;
    // The colour slot inherits the move and the full write mask from the position slot; only its
    // source, its output address and the final flag differ.
    VshSlotSpec col = pos;
    col.a = {2, 3};
    col.address = 3;
    col.final_ = true;
    return {pos, col};
}

// Each case puts the slots under test first and, except for the empty program, adds program_tail
// so that position and colour are still written.
static void vertex_programs(std::vector<CorpusEntry>& out)
{
    const char* swizzles[] = {"xyzw", "x", "yx", "zyx", "wzyx", "wwww", "xyy", "zw"};
    for (unsigned mac = 1; mac < 16; mac++)
        for (int to_output = 0; to_output < 2; to_output++) {
            VshSlotSpec s;
            s.mac = mac;
            // The operands use three different kinds, temp, constant and input, so none competes
            // for a shared index field. For mac 3 they are R3 "zyx" negated, c[21] "xyy" and v3
            // "xyzw" negated.
            s.a = {1, mac % 12, swizzles[mac % 8], (mac & 1) != 0};
            s.b = {3, mac * 7, swizzles[(mac + 3) % 8]};
            s.c = {2, mac % 16, swizzles[(mac + 5) % 8], (mac & 2) != 0};
            if (to_output) {
                // The mask stays between 8 and 15 and the address between 9 and 12, so at least
                // one component is written.
                s.o_mask = 15 - (mac % 8);
                s.address = 9 + mac % 4;
            } else {
                // Ranges from 1 to 15, never 0, so the temp write is not empty; the register stays
                // within R0 to R12.
                s.mac_mask = 1 + mac % 15;
                s.out_r = mac % 13;
            }
            std::vector<VshSlotSpec> p = {s};
            for (auto& t : program_tail()) p.push_back(t);
            add(out, "vp mac " + std::to_string(mac) + (to_output ? " output" : " temp"), program_state(p));
        }
    for (unsigned ilu = 1; ilu < 8; ilu++)
        for (unsigned mac = 0; mac < 14; mac += 13 - ilu) {
            // The step 13 - ilu gives each ILU operation a case without a MAC and one or two with:
            // ilu 1 pairs with 0 and 12, ilu 7 with 0, 6 and 12.
            VshSlotSpec s;
            s.mac = mac;
            s.ilu = ilu;
            s.a = {1, 2};
            s.b = {2, 1};
            s.c = {1, ilu, swizzles[ilu], ilu == 3};
            // Without a MAC operation there is no MAC result to store, so its mask is zero.
            s.mac_mask = mac ? 15 : 0;
            s.out_r = ilu % 2 ? 1 : 3;
            // Selects a single component: ilu 5 gives 8 >> 1 = 4.
            s.ilu_mask = 8 >> (ilu % 4);
            s.o_mask = 15;
            s.address = 5;  // fog
            // Odd ILU operations send their own result to the output, even ones the MAC result.
            s.out_ilu = ilu & 1;
            std::vector<VshSlotSpec> p = {s};
            for (auto& t : program_tail()) p.push_back(t);
            add(out, "vp ilu " + std::to_string(ilu) + " with mac " + std::to_string(mac), program_state(p));
        }
    // Address register and relative reads, alone and paired with an ILU.
    for (int paired = 0; paired < 2; paired++) {
        VshSlotSpec arl;
        arl.mac = MAC_ARL;
        arl.a = {3, 10, "x"};
        if (paired) {
            arl.ilu = ILU_RCP;
            arl.c = {1, 4, "w"};
            arl.ilu_mask = 15;
        }
        // Must come after the ARL slot, because a0x makes this constant read relative to the
        // address register loaded there.
        VshSlotSpec rel;
        rel.mac = MAC_MOV;
        rel.a = {3, 10, "xyzw"};
        rel.a0x = true;
        rel.o_mask = 15;
        rel.address = 4;
        std::vector<VshSlotSpec> p = {arl, rel};
        for (auto& t : program_tail()) p.push_back(t);
        add(out, std::string("vp relative addressing") + (paired ? " paired" : ""), program_state(p));
    }
    // Every output address, masks on oFog, constant writes, unknown source
    // kinds, temp registers past R12, constants past 191.
    for (unsigned address = 0; address < 16; address++) {
        VshSlotSpec s;
        s.mac = MAC_MOV;
        // The kind cycles through unknown, temp, input and constant. Address 15 asks for constant
        // 195; an index too wide for its field loses its upper bits in set_field.
        s.a = {address % 4, address * 13};
        s.o_mask = address;
        // Odd addresses also set bit 4, so the generator sees address values above 15.
        s.address = address | (address & 1 ? 0x10 : 0);
        // Only address 7 clears orb, which turns that output write into a constant write.
        s.orb = address != 7;
        s.mac_mask = address ? 0 : 15;
        s.out_r = 12 + address % 4;
        std::vector<VshSlotSpec> p = {s};
        for (auto& t : program_tail()) p.push_back(t);
        add(out, "vp output address " + std::to_string(address), program_state(p));
    }
    {
        auto p = program_tail();
        p.back().final_ = false;
        add(out, "vp without final", program_state(p));
        add(out, "vp empty", program_state({}));
        ShaderState full = program_state(p);
        // Only the first two slots hold instructions; the other 134 are zero, and no slot ends the
        // program early.
        full.vsh.programmable.program_length = 136;
        add(out, "vp of 136 slots without final", full);
    }
    {
        ShaderState s = program_state(program_tail());
        s.vsh.fog_enable = true;
        s.vsh.fog_mode = FOG_MODE_EXP2_ABS;
        s.vsh.point_params_enable = false;
        s.vsh.point_size = 2.5f;
        // The masks mark attributes 1, 2 and 3 in turn. The program reads v0 and v3, so one input
        // it uses is a swizzled one.
        s.vsh.uniform_attrs = 0x0002;
        s.vsh.compressed_attrs = 0x0004;
        s.vsh.swizzle_attrs = 0x0008;
        add(out, "vp with fog and packed attributes", s);
    }
}

// Covers the pixel side apart from texture modes: stage counts, input and output encodings, the
// final combiner, alpha test, clipping and depth.
static void combiners(std::vector<CorpusEntry>& out)
{
    const ShaderState base = corpus_base_state();
    // 1 to 8 stages, each reading the last one's result.
    for (unsigned n = 1; n <= 8; n++) {
        ShaderState s = base;
        // The low byte is the stage count and the flags start at bit 8. Odd counts set bits 12 and
        // 16, and counts with bit 1 set also set bit 8: n = 3 gives 0x11103.
        s.psh.combiner_control = n | (n & 1 ? 0x110u << 8 : 0) | (n & 2 ? 0x1u << 8 : 0);
        for (unsigned i = 0; i < n; i++) {
            s.psh.rgb_inputs[i] = cin4(cin(PS_REGISTER_V0), cin(PS_REGISTER_C0), cin(PS_REGISTER_R0), cin(PS_REGISTER_C1));
            s.psh.rgb_outputs[i] = cout(PS_REGISTER_R1, PS_REGISTER_R0, PS_REGISTER_R0, i % 2 ? 4 : 0);
            // Mapping 1 inverts its input, so the zero register reads as one and the alpha of V0
            // passes through unchanged.
            s.psh.alpha_inputs[i] = cin4(cin(PS_REGISTER_V0, true), cin(PS_REGISTER_ZERO, false, 1), 0, 0);
            s.psh.alpha_outputs[i] = cout(0, 0, PS_REGISTER_R0);
        }
        s.psh.final_inputs_0 = cin4(0, 0, 0, cin(PS_REGISTER_R0));
        s.psh.final_inputs_1 = cin(PS_REGISTER_R0, true) << 8;
        add(out, "combiner stages " + std::to_string(n), s);
    }
    // Every register in every input mapping, on the RGB and alpha sides.
    for (unsigned reg = 0; reg < 16; reg++)
        for (unsigned map = 0; map < 8; map++) {
            ShaderState s = base;
            s.psh.combiner_control = 2;
            bool alpha = (reg + map) & 1;
            // The offsets 3, 5 and 7 wrap at 16, so the four inputs always name different
            // registers. Register 14 with mapping 7 yields registers 14, 1, 3 and 5 with mappings
            // 7, 0, 1 and 7.
            s.psh.rgb_inputs[0] = cin4(cin(reg, alpha, map), cin((reg + 3) % 16, !alpha, (map + 1) % 8),
                                       cin((reg + 5) % 16, alpha, (map + 2) % 8), cin((reg + 7) % 16, false, map));
            s.psh.rgb_outputs[0] = cout(PS_REGISTER_T0 + reg % 4, PS_REGISTER_V1, PS_REGISTER_R0);
            // The same input word is read by the RGB side in stage 0 and by the alpha side in
            // stage 1, which is why the stage count is 2.
            s.psh.alpha_inputs[1] = s.psh.rgb_inputs[0];
            s.psh.alpha_outputs[1] = cout(PS_REGISTER_R1, 0, PS_REGISTER_R0);
            s.psh.final_inputs_0 = cin4(cin(reg, false, map & 1 ? 1 : 0), cin(PS_REGISTER_R0), cin(PS_REGISTER_R1),
                                        cin(PS_REGISTER_V1R0_SUM));
            // The lowest byte is not an input here but holds settings in its top three bits;
            // register 5 gives 0xA0. cin4 is therefore passed 0 for it.
            s.psh.final_inputs_1 = cin4(cin((reg + 1) % 16), cin((reg + 2) % 16), cin(reg, true), 0) | ((reg & 7) << 5);
            add(out, "combiner register " + std::to_string(reg) + " mapping " + std::to_string(map), s);
        }
    // Output flags: dot products, mux, mappings (40 and 56 undefined), blue
    // to alpha, and every destination register.
    for (unsigned flags = 0; flags < 256; flags += 3) {
        ShaderState s = base;
        s.psh.combiner_control = 1 | ((flags & 1) << 8);
        s.psh.rgb_inputs[0] = cin4(cin(PS_REGISTER_T0), cin(PS_REGISTER_V0), cin(PS_REGISTER_T1), cin(PS_REGISTER_V1));
        // Stepping by 3 shares no factor with 16, so the loop still reaches all 16 destination
        // values.
        unsigned dest = flags % 16;
        s.psh.rgb_outputs[0] = cout(dest, (dest + 1) % 16, (dest + 2) % 16, flags);
        // Sets the alpha bit of all four inputs at once, the same 0x10 that cin adds.
        s.psh.alpha_inputs[0] = s.psh.rgb_inputs[0] | 0x10101010u;
        // Keeps the mux and mapping bits and drops the dot product and blue-to-alpha bits, which
        // apply to the RGB side: flags 255 becomes 0x3C.
        s.psh.alpha_outputs[0] = cout(dest, 0, PS_REGISTER_R0, flags & 0x3C);
        // Stages 0 and 1 sample a 2D texture, so T0 and T1 hold texture results when the combiner
        // reads them.
        s.psh.shader_stage_program = PS_TEXTUREMODES_PROJECT2D | PS_TEXTUREMODES_PROJECT2D << 5;
        s.psh.dim_tex[0] = s.psh.dim_tex[1] = 2;
        add(out, "combiner output flags " + std::to_string(flags), s);
    }
    {
        ShaderState s = base;
        s.psh.final_inputs_0 = s.psh.final_inputs_1 = 0;
        add(out, "final combiner off", s);
        // s is reused, so this entry also has the final combiner off.
        s.psh.combiner_control = 0x20;  // more stages than there are
        add(out, "combiner count 32", s);
    }
    for (unsigned func = 0; func < 16; func++) {
        ShaderState s = base;
        s.psh.alpha_test = true;
        s.psh.alpha_func = (PshAlphaFunc)func;
        add(out, "alpha func " + std::to_string(func), s);
    }
    for (unsigned v = 0; v < 32; v++) {
        ShaderState s = base;
        s.psh.window_clip_exclusive = v & 1;
        s.psh.depth_clipping = v & 2;
        s.psh.z_perspective = v & 4;
        // Bits 3 and 4 form the depth format, and bit 4 is the shading mode as well: formats 2 and
        // 3 come with smooth shading, 0 and 1 with flat.
        s.psh.depth_format = (PshDepthFormat)(v >> 3);
        // One register bit feeds all three copies of the shading mode.
        s.vsh.smooth_shading = s.geom.smooth_shading = s.psh.smooth_shading = v & 16;
        add(out, "pixel clip and depth " + std::to_string(v), s);
    }
}

// The earlier stages a texture mode on `stage` reads from.
static void prerequisites(PshState& p, int stage, int mode)
{
    auto set_mode = [&](int st, int m) {
        // Skips the tested stage, so its bits remain as they were, and also stage -1, which DOT_ST
        // on stage 0 would ask for.
        if (st < 0 || st == stage) return;
        // Each stage has five bits in the word; the old mode is cleared first because a stage may
        // be set twice.
        p.shader_stage_program = (p.shader_stage_program & ~(0x1Fu << (5 * st))) | (uint32_t)m << (5 * st);
        p.dim_tex[st] = 2;
    };
    set_mode(0, PS_TEXTUREMODES_PROJECT2D);
    switch (mode) {
    case PS_TEXTUREMODES_DOT_ST:
        set_mode(stage - 1, PS_TEXTUREMODES_DOTPRODUCT);
        if (stage == 3) set_mode(1, PS_TEXTUREMODES_PROJECT2D);
        break;
    case PS_TEXTUREMODES_DOT_RFLCT_DIFF:
        set_mode(1, PS_TEXTUREMODES_DOTPRODUCT);
        set_mode(3, PS_TEXTUREMODES_DOT_RFLCT_SPEC);
        break;
    case PS_TEXTUREMODES_DOT_RFLCT_SPEC:
        set_mode(1, PS_TEXTUREMODES_DOTPRODUCT);
        set_mode(2, PS_TEXTUREMODES_DOT_RFLCT_DIFF);
        break;
    case PS_TEXTUREMODES_DOT_STR_3D:
    case PS_TEXTUREMODES_DOT_STR_CUBE:
        set_mode(1, PS_TEXTUREMODES_DOTPRODUCT);
        set_mode(2, PS_TEXTUREMODES_DOTPRODUCT);
        break;
    default:
        break;
    }
}

// First tries each mode from 0 to 19 on each stage and shape, then sampling options, clip planes,
// borders and stage inputs.
static void texture_stages(std::vector<CorpusEntry>& out)
{
    const ShaderState base = corpus_base_state();
    struct Shape {
        int dim;
        bool cube;
    } shapes[] = {{2, false}, {2, true}, {3, false}, {1, false}};
    for (int mode = 0; mode <= 19; mode++)
        for (int stage = 0; stage < 4; stage++)
            for (const Shape& sh : shapes) {
                // Leaves three shapes on four stages plus one extra, 13 entries per mode.
                if (sh.dim == 1 && stage != 1) continue;  // an undefined shape, once per mode
                ShaderState s = base;
                PshState& p = s.psh;
                prerequisites(p, stage, mode);
                p.shader_stage_program =
                    (p.shader_stage_program & ~(0x1Fu << (5 * stage))) | (uint32_t)mode << (5 * stage);
                p.dim_tex[stage] = sh.dim;
                p.tex_cubemap[stage] = sh.cube;
                p.other_stage_input = (1u << 20) | (0u << 16) | ((unsigned)mode % 8) << 4;
                p.combiner_control = 1;
                // Copies the tested stage's result into R0, which the final combiner shows, so the
                // texture value really reaches the output colour.
                p.rgb_inputs[0] = cin4(cin(PS_REGISTER_T0 + stage), cin(PS_REGISTER_ZERO, false, 1), 0, 0);
                p.rgb_outputs[0] = cout(0, 0, PS_REGISTER_R0);
                p.final_inputs_0 = cin4(0, 0, 0, cin(PS_REGISTER_R0));
                add(out,
                    "texture mode " + std::to_string(mode) + " stage " + std::to_string(stage) + " dim " +
                        std::to_string(sh.dim) + (sh.cube ? " cube" : ""),
                    s);
            }
    // Per-stage options on the sampling modes: linear textures, borders,
    // convolution, colour keys, alpha kill, clip-plane compares, shadow maps
    // with every depth function, point sprites, dot mappings.
    for (int v = 0; v < 64; v++) {
        ShaderState s = base;
        PshState& p = s.psh;
        // Each option is taken from different digits of v. For v = 37: stage 1, PROJECT3D,
        // dimension 2, rectangle on, no shadow map, depth function 5, convolution 2, colour key
        // mode 2, no alpha kill, point sprite on, with a border.
        int stage = v % 4;
        int mode = (v / 4) % 2 ? PS_TEXTUREMODES_PROJECT3D : PS_TEXTUREMODES_PROJECT2D;
        p.shader_stage_program = (uint32_t)mode << (5 * stage);
        p.dim_tex[stage] = 2 + (v / 8) % 2;
        p.rect_tex[stage] = v & 1;
        p.shadow_map[stage] = (v / 16) % 2;
        p.shadow_depth_func = (PshShadowDepthFunc)(v % 8);
        p.conv_tex[stage] = (ConvolutionFilter)((v / 2) % 4);
        p.colorkey_mode[stage] = v % 5;
        p.alphakill[stage] = v & 2;
        p.point_sprite = v & 4;
        if ((v / 32) % 2) {
            for (int k = 0; k < 3; k++) {
                // The real size is twice the logical one: v = 37 gives 1 << 7 = 128 and an inverse
                // of 1/256.
                p.border_logical_size[stage][k] = (float)(1 << (v % 10));
                p.border_inv_real_size[stage][k] = 1.0f / (float)(1 << (v % 10 + 1));
            }
        }
        add(out, "texture options " + std::to_string(v), s);
    }
    for (int v = 0; v < 16; v++) {
        ShaderState s = base;
        PshState& p = s.psh;
        p.shader_stage_program = PS_TEXTUREMODES_CLIPPLANE << 5 | PS_TEXTUREMODES_PROJECT2D;
        p.dim_tex[0] = 2;
        // The low four bits of v set the four compares of stage 1, the one in clip-plane mode, so
        // every combination occurs.
        for (int j = 0; j < 4; j++) p.compare_mode[1][j] = (v >> j) & 1;
        add(out, "clip plane compares " + std::to_string(v), s);
    }
    // Borders on every coordinate shape that takes them.
    static const int kBordered[] = {PS_TEXTUREMODES_DOT_ST, PS_TEXTUREMODES_DPNDNT_AR, PS_TEXTUREMODES_DPNDNT_GB,
                                    PS_TEXTUREMODES_DOT_STR_3D, PS_TEXTUREMODES_DOT_STR_CUBE,
                                    PS_TEXTUREMODES_DOT_RFLCT_SPEC, PS_TEXTUREMODES_PASSTHRU};
    for (int mode : kBordered) {
        ShaderState s = base;
        PshState& p = s.psh;
        int stage = 3;
        prerequisites(p, stage, mode);
        // A plain OR is enough because prerequisites leaves the bits of stage 3 untouched and the
        // base state has them zero.
        p.shader_stage_program |= (uint32_t)mode << (5 * stage);
        p.dim_tex[stage] = 2;
        p.rect_tex[stage] = mode == PS_TEXTUREMODES_DOT_ST;
        for (int k = 0; k < 3; k++) {
            p.border_logical_size[stage][k] = 64.0f;
            p.border_inv_real_size[stage][k] = 1.0f / 128.0f;
        }
        add(out, "border on mode " + std::to_string(mode), s);
    }
    for (unsigned input = 0; input < 16; input += 5)
        for (unsigned map = 0; map < 16; map += 3) {
            ShaderState s = base;
            PshState& p = s.psh;
            p.shader_stage_program = PS_TEXTUREMODES_PROJECT2D | PS_TEXTUREMODES_DOTPRODUCT << 5 |
                                     PS_TEXTUREMODES_DOT_ST << 10 | PS_TEXTUREMODES_BUMPENVMAP_LUM << 15;
            p.dim_tex[0] = p.dim_tex[2] = p.dim_tex[3] = 2;
            // Stage 2's input sits at bit 16 and stage 3's at bit 20, with one dot mapping per
            // stage below. Input 5 with map 3 gives 0x650333; for input 15 the next one wraps to
            // 0.
            p.other_stage_input = input << 16 | ((input + 1) % 16) << 20 | map | map << 4 | map << 8;
            add(out, "stage inputs " + std::to_string(input) + " dot map " + std::to_string(map), s);
        }
}

static void primitives(std::vector<CorpusEntry>& out)
{
    const ShaderState base = corpus_base_state();
    for (unsigned prim = 0; prim <= 11; prim++)
        for (unsigned mode = 0; mode < 4; mode++)
            for (unsigned flags = 0; flags < 8; flags++) {
                // Primitives 0, 1 and 11 are tried with mode 0 only; the others get all four
                // polygon modes.
                if (mode > 0 && (prim == 1 || prim == 0 || prim == 11)) continue;
                ShaderState s = base;
                GeomState& g = s.geom;
                g.primitive_mode = (ShaderPrimitiveMode)prim;
                g.polygon_front_mode = g.polygon_back_mode = (ShaderPolygonMode)mode;
                // The vertex, geometry and pixel states each hold a copy of this mode, and of
                // z_perspective below, so they must be set together or the stages would disagree.
                g.smooth_shading = s.vsh.smooth_shading = s.psh.smooth_shading = flags & 1;
                g.first_vertex_is_provoking = flags & 2;
                g.z_perspective = s.vsh.z_perspective = s.psh.z_perspective = flags & 4;
                // Keeps both rotations within 0 to 2 while letting them differ: flags 7 with mode
                // 2 gives 1 and 0.
                g.tri_rot0 = (int16_t)(flags % 3);
                g.tri_rot1 = (int16_t)((flags + mode) % 3);
                add(out, strf("primitive %u mode %u flags %u", prim, mode, flags), s);
            }
    ShaderState s = base;
    s.geom.primitive_mode = PRIM_TYPE_QUADS;
    s.geom.polygon_front_mode = POLY_MODE_LINE;
    s.geom.polygon_back_mode = POLY_MODE_FILL;
    add(out, "front and back modes differ", s);
}

// The groups are appended in a fixed order and use no random input, so repeated calls give the
// same entries at the same positions.
std::vector<CorpusEntry> shader_corpus()
{
    std::vector<CorpusEntry> out;
    fixed_function(out);
    vertex_programs(out);
    combiners(out);
    texture_stages(out);
    primitives(out);
    return out;
}

// Takes over the caller's reference: the text is copied before the string is released, so s must
// not be used afterwards. Null gives an empty string.
static std::string take(MString* s)
{
    if (!s) return {};
    std::string r = mstring_get_str(s);
    mstring_unref(s);
    return r;
}

ProgramTexts corpus_program_texts(const ShaderState& state)
{
    ProgramTexts t;
    // Decided first because the vertex shader depends on it: its outputs are prefixed when a
    // geometry shader sits between it and the pixel shader. Without one, t.geom stays empty.
    bool geom = pgraph_glsl_need_geom(&state.geom);
    if (geom) t.geom = take(pgraph_glsl_gen_geom(&state.geom, GenGeomGlslOptions{}));
    GenVshGlslOptions vo{};
    vo.prefix_outputs = geom;
    t.vsh = take(pgraph_glsl_gen_vsh(&state.vsh, vo));
    t.psh = take(pgraph_glsl_gen_psh(&state.psh, GenPshGlslOptions{}));
    return t;
}
