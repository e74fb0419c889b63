// DSP interpreter speed: instructions per second on a MAC loop with parallel
// XY moves and on a branchy control loop, and whether steady-state decoding
// ever leaves the per-address cache.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "apu/dsp/interp/dsp_cpu.h"
#include "dsp_asm.h"

using namespace dspasm;

namespace {

uint32_t bench_read_peripheral(dsp_core_t* dsp, uint32_t address) { return dsp->periph[address & 0x7F]; }
void bench_write_peripheral(dsp_core_t* dsp, uint32_t address, uint32_t value) { dsp->periph[address & 0x7F] = value; }

dsp_core_t* make_core(const std::vector<Insn>& prog)
{
    auto* dsp = static_cast<dsp_core_t*>(calloc(1, sizeof(dsp_core_t)));
    dsp->is_gp = true;
    dsp->read_peripheral = bench_read_peripheral;
    dsp->write_peripheral = bench_write_peripheral;
    dsp56k_reset_cpu(dsp);
    uint32_t a = 0;
    for (const Insn& i : prog)
        for (uint32_t w : i.words) dsp56k_write_memory(dsp, DSP_SPACE_P, a++, w);
    for (uint32_t i = 0; i < 0x800; i++) {
        dsp->xram[i] = (i * 0x9E3779u) & 0xFFFFFF;
        dsp->yram[i] = (i * 0x7F4A7Cu) & 0xFFFFFF;
    }
    return dsp;
}

struct Result {
    double mips;
    bool cache_only;
};

// A 32-bit count, so that on a 32-bit host the loop around the core costs
// as little as a device layer's would.
void run(dsp_core_t* dsp, uint64_t count)
{
    while (count) {
        uint32_t n = count > 0x40000000 ? 0x40000000 : (uint32_t)count;
        count -= n;
        for (uint32_t i = n; i != 0; i--) dsp56k_execute_instruction(dsp);
    }
}

Result measure(dsp_core_t* dsp, uint64_t count)
{
    for (int i = 0; i < 200000; i++) dsp56k_execute_instruction(dsp);  // past the first loop exit
    dsp_decode_stats_t before = dsp56k_decode_stats();
    double best = 0;
    for (int rep = 0; rep < 3; rep++) {
        auto t0 = std::chrono::steady_clock::now();
        run(dsp, count);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double mips = count / s / 1e6;
        if (mips > best) best = mips;
    }
    dsp_decode_stats_t after = dsp56k_decode_stats();
    return {best, after.hash_hits == before.hash_hits && after.scans == before.scans &&
                      after.parallel == before.parallel};
}

}  // namespace

// An optional argument sets the instructions per timed run.
int main(int argc, char** argv)
{
    const uint64_t kCount = argc > 1 ? strtoull(argv[1], nullptr, 0) : 100000000;
    const uint32_t kMacX0Y0 = mul(MAC, 5, 0);

    // FIR-shaped: two MACs per DO iteration over modulo buffers.
    std::vector<Insn> mac_loop = {
        movec_imm(0xFF, M(0)), movec_imm(0xFF, M(4)), pm_imm(0x00, R(0), kMove), pm_imm(0x00, R(4), kMove),
        do_imm(0, 7),                                      // 4, 5
        pm_xy(3, 0, true, 0, 3, 0, true, 0, kMacX0Y0),     // 6: mac x0,y0,a x:(r0)+,x0 y:(r4)+,y0
        pm_xy(3, 0, true, 1, 3, 0, true, 1, kMacX0Y0),     // 7: mac x0,y0,a x:(r0)+,x1 y:(r4)+,y1
        jmp(4),
    };
    // The same over buffers of 200 words, a modulus that is not a power of two.
    std::vector<Insn> mac_mod200 = mac_loop;
    mac_mod200[0] = movec_imm(199, M(0));
    mac_mod200[1] = movec_imm(199, M(4));
    // Linear addressing, the pointers reset every 512 MACs.
    std::vector<Insn> mac_linear = {
        pm_imm(0x00, R(0), kMove), pm_imm(0x00, R(4), kMove),
        do_imm(256, 5),                                    // 2, 3
        pm_xy(3, 0, true, 0, 3, 0, true, 0, kMacX0Y0),     // 4
        pm_xy(3, 0, true, 1, 3, 0, true, 1, kMacX0Y0),     // 5
        jmp(0),
    };
    // Loads by (R0)+N0 under modulo 2 with N0 = $7FFF, far beyond the modulus.
    std::vector<Insn> modulo_far = {
        pm_mem(X, X0, true, ea::post_inc_n(0), kMove),
        pm_mem(X, X1, true, ea::post_inc_n(0), kMove),
        jmp(0),
    };
    // Branches, calls, bit tests and returns, all non-parallel.
    std::vector<Insn> control_loop = {
        inc(1),                 // 0
        btst_reg(0, B0),        // 1
        jcc(CS, 5),             // 2
        bsr_short(5),           // 3 -> 8
        bra_short(-4),          // 4 -> 0
        jclr_reg(1, B0, 0),     // 5, 6
        jmp(0),                 // 7
        inc(0),                 // 8
        rts(),                  // 9
    };

    struct Loop {
        const char* name;
        const std::vector<Insn>* prog;
        void (*setup)(dsp_core_t*);
    };
    const Loop loops[] = {
        {"MAC loop, XY moves, modulo buffers", &mac_loop, nullptr},
        {"MAC loop, XY moves, linear        ", &mac_linear, nullptr},
        {"branchy control loop              ", &control_loop, nullptr},
        {"MAC loop, XY moves, modulo 200    ", &mac_mod200, nullptr},
        {"moves by N = $7FFF under modulo 2 ", &modulo_far,
         [](dsp_core_t* dsp) {
             dsp->registers[DSP_REG_M0] = 1;
             dsp->registers[DSP_REG_N0] = 0x7FFF;
         }},
    };
    constexpr int kLoops = sizeof loops / sizeof loops[0];
    // A second argument runs one loop only.
    int only = argc > 2 ? atoi(argv[2]) : -1;
    bool hits = true;
    for (int i = 0; i < kLoops; i++) {
        if (only >= 0 && only != i) continue;
        dsp_core_t* dsp = make_core(*loops[i].prog);
        if (loops[i].setup) loops[i].setup(dsp);
        Result r = measure(dsp, kCount);
        printf("dsp_bench: %s %7.1f M instructions/s\n", loops[i].name, r.mips);
        hits = hits && r.cache_only;
        free(dsp);
    }
    printf("dsp_bench: steady-state decode %s the per-address cache\n",
           hits ? "always hits" : "MISSES");
    return hits ? 0 : 1;
}
