// Throughput of the texture helpers and of a state program run on the
// processor: swizzling a 1024x1024 texture of 4-byte texels both ways (with a
// plain copy of the same bytes beside it as the memory's own speed), S3TC
// decoding, and vertex-program instructions per second the way the launch
// method runs them (parse from the start slot, execute once over the
// constants, free).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nv2a/pgraph/s3tc.h"
#include "nv2a/pgraph/swizzle.h"
#include "nv2a_vsh_cpu/nv2a_vsh_emulator.h"
#include "nv2a_vsh_cpu/nv2a_vsh_fields.h"

static double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best of a few rounds of `reps` calls, in seconds per call.
template <class F>
static double best_per_call(int reps, F f)
{
    double best = 1e30;
    for (int round = 0; round < 5; round++) {
        double t0 = now_s();
        for (int i = 0; i < reps; i++) f();
        double t = (now_s() - t0) / reps;
        if (t < best) best = t;
    }
    return best;
}

static void set_field(uint32_t* slot, VshFieldName f, uint32_t v)
{
    const VshFieldMapping& m = field_mapping[f];
    slot[m.word] |= v << m.bit;
}

// A transform-like state program: per slot a MAC operation on a temp and a
// constant, every third slot paired with an ILU operation, every fourth
// writing a constant; the last slot is final.
static std::vector<uint32_t> state_program(int slots)
{
    static const VshMAC kMac[] = {MAC_DP4, MAC_MAD, MAC_MUL, MAC_ADD, MAC_DP3, MAC_MAX};
    static const VshILU kIlu[] = {ILU_RSQ, ILU_RCP, ILU_LOG, ILU_EXP};
    std::vector<uint32_t> w(4 * slots, 0);
    for (int s = 0; s < slots; s++) {
        uint32_t* t = &w[4 * s];
        set_field(t, FLD_MAC, kMac[s % 6]);
        set_field(t, FLD_A_MUX, PARAM_R);
        set_field(t, FLD_A_R, s % 8);
        set_field(t, FLD_B_MUX, PARAM_C);
        set_field(t, FLD_CONST, (s * 7) % 96);
        set_field(t, FLD_C_MUX, PARAM_V);
        for (VshFieldName f : {FLD_A_SWZ_Y, FLD_B_SWZ_Y, FLD_C_SWZ_Y}) set_field(t, f, 1);
        for (VshFieldName f : {FLD_A_SWZ_Z, FLD_B_SWZ_Z, FLD_C_SWZ_Z}) set_field(t, f, 2);
        for (VshFieldName f : {FLD_A_SWZ_W, FLD_B_SWZ_W, FLD_C_SWZ_W}) set_field(t, f, 3);
        set_field(t, FLD_OUT_R, (s + 1) % 8);
        set_field(t, FLD_OUT_MAC_MASK, 0xF);
        if (s % 3 == 0) {
            set_field(t, FLD_ILU, kIlu[(s / 3) % 4]);
            set_field(t, FLD_OUT_ILU_MASK, 0x8);
        }
        if (s % 4 == 0) {
            set_field(t, FLD_OUT_O_MASK, 0xF);
            set_field(t, FLD_OUT_ADDRESS, 96 + (s % 96));
        }
    }
    set_field(&w[4 * (slots - 1)], FLD_FINAL, 1);
    return w;
}

int main()
{
    const unsigned w = 1024, h = 1024, bpp = 4;
    const size_t bytes = (size_t)w * h * bpp;
    std::vector<uint8_t> linear(bytes), swizzled(bytes), back(bytes);
    for (size_t i = 0; i < bytes; i++) linear[i] = (uint8_t)(i * 2654435761u >> 24);

    double t_copy = best_per_call(20, [&] { memcpy(back.data(), linear.data(), bytes); });
    double t_swz =
        best_per_call(20, [&] { swizzle_box(linear.data(), w, h, 1, swizzled.data(), w * bpp, bytes, bpp); });
    double t_unswz =
        best_per_call(20, [&] { unswizzle_box(swizzled.data(), w, h, 1, back.data(), w * bpp, bytes, bpp); });
    if (memcmp(back.data(), linear.data(), bytes) != 0) {
        printf("swizzle round trip differs\n");
        return 1;
    }
    printf("memcpy 1024x1024x4:            %6.2f GB/s\n", bytes / t_copy / 1e9);
    printf("swizzle_box 1024x1024x4:       %6.2f GB/s\n", bytes / t_swz / 1e9);
    printf("unswizzle_box 1024x1024x4:     %6.2f GB/s\n", bytes / t_unswz / 1e9);

    struct {
        const char* name;
        S3TC_DECOMPRESS_FORMAT format;
    } kinds[] = {{"DXT1", S3TC_DECOMPRESS_FORMAT_DXT1},
                 {"DXT3", S3TC_DECOMPRESS_FORMAT_DXT3},
                 {"DXT5", S3TC_DECOMPRESS_FORMAT_DXT5}};
    for (const auto& k : kinds) {
        double t = best_per_call(5, [&] { free(s3tc_decompress_2d(k.format, linear.data(), w, h)); });
        printf("s3tc_decompress_2d %s 1024x1024: %6.1f Mpixel/s\n", k.name, (double)w * h / t / 1e6);
    }

    // The launch: the program sits at the end of program memory, so that
    // parsing stops where it would on the device.
    float constants[192][4] = {};
    bool dirty[192];
    for (int i = 0; i < 192; i++)
        for (int c = 0; c < 4; c++) constants[i][c] = 0.5f + (float)((i * 4 + c) % 13) / 8.0f;
    for (int slots : {16, 64, 136}) {
        std::vector<uint32_t> memory(4 * kVshMaxSlots, 0);
        std::vector<uint32_t> prog = state_program(slots);
        int start = kVshMaxSlots - slots;
        memcpy(&memory[4 * start], prog.data(), prog.size() * 4);
        const float v0[4] = {1.0f, 2.0f, 3.0f, 1.0f};
        int launches = 200000 / slots;
        double t = best_per_call(launches, [&] {
            Nv2aVshProgram p;
            if (nv2a_vsh_parse_program(&p, &memory[4 * start], kVshMaxSlots - start) != NV2AVPR_SUCCESS) abort();
            Nv2aVshCPUXVSSExecutionState xss;
            Nv2aVshExecutionState st;
            nv2a_vsh_emu_initialize_xss_execution_state(&st, &xss, &constants[0][0]);
            memcpy(xss.input_regs, v0, sizeof v0);
            nv2a_vsh_emu_execute_track_context_writes(&st, &p, dirty);
            nv2a_vsh_program_destroy(&p);
        });
        printf("state program of %3d slots:    %6.1f M instructions/s (%.2f us per launch)\n", slots,
               slots / t / 1e6, t * 1e6);
    }
    return 0;
}
