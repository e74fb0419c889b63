// Random programs on both cores in turn, for the sanitizer build: the core
// must never touch memory outside its record and must keep its invariants
// (24-bit words, registers within their widths).
//
//   dsp_fuzz [seed] [max_steps] [max_seconds]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "apu/dsp/interp/dsp_cpu.h"
#include "dsp_random.h"

namespace fs = std::filesystem;

namespace {

// Serves the core from its own periph array, whose 128 words start at 0xFFFF80, so 0xFFFFC3 reads
// index 0x43. It aborts outside that window, before the subtraction can produce an index beyond
// the array.
uint32_t fuzz_read_peripheral(dsp_core_t* dsp, uint32_t address)
{
    if (address < 0xFFFF80 || address > 0xFFFFFF) {
        fprintf(stderr, "peripheral read outside the range: %x\n", address);
        abort();
    }
    return dsp->periph[address - 0xFFFF80];
}

// Applies the read callback's bounds and also rejects values above 24 bits, so a bad word stops
// the run at the instruction that produced it.
void fuzz_write_peripheral(dsp_core_t* dsp, uint32_t address, uint32_t value)
{
    if (address < 0xFFFF80 || address > 0xFFFFFF || value > 0xFFFFFF) {
        fprintf(stderr, "bad peripheral write: %x = %x\n", address, value);
        abort();
    }
    dsp->periph[address - 0xFFFF80] = value;
}

bool check(const dsp_core_t* dsp, const char* who, uint64_t step)
{
    bool ok = true;
    for (int r = 0; r < 64; r++) {
        if (r == DSP_REG_A || r == DSP_REG_B) continue;
        // Masking with the inverted width keeps just the bits the register cannot hold: under a
        // 16-bit mask, 0x12345 leaves 0x10000 and fails.
        if (dsp->registers[r] & ~dsp_test::kWidth[r]) {
            fprintf(stderr, "%s step %llu: register %d = %x beyond its width\n", who,
                    (unsigned long long)step, r, dsp->registers[r]);
            ok = false;
        }
    }
    // The pc is held to 24 bits here, not to the size of program memory, because the main loop
    // lets it run a little past the end.
    if (dsp->pc > 0xFFFFFF) {
        fprintf(stderr, "%s step %llu: pc %x\n", who, (unsigned long long)step, dsp->pc);
        ok = false;
    }
    for (int row = 0; row < 2; row++)
        for (int i = 0; i < 16; i++)
            if (dsp->stack[row][i] > 0xFFFF) ok = false;
    auto words = [&](const uint32_t* m, uint32_t n) {
        for (uint32_t i = 0; i < n; i++)
            if (m[i] > 0xFFFFFF) return false;
        return true;
    };
    if (!words(dsp->xram, kDspXramSize) || !words(dsp->yram, kDspYramSize) ||
        !words(dsp->pram, kDspPramSize) || !words(dsp->mixbuffer, kDspMixbufferSize)) {
        fprintf(stderr, "%s step %llu: a memory word above 24 bits\n", who, (unsigned long long)step);
        ok = false;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    uint32_t seed = argc > 1 ? (uint32_t)strtoul(argv[1], nullptr, 0) : 1;
    // The limit counts instructions of both cores and is tested between rounds of 64 * 2 * 256 =
    // 32768, so even a limit of 1 runs a whole round.
    uint64_t max_steps = argc > 2 ? strtoull(argv[2], nullptr, 0) : 20000000;
    double max_seconds = argc > 3 ? atof(argv[3]) : 20.0;

    // Trace dumps land in the working directory: use a private one.
    fs::path dir = fs::temp_directory_path() / ("wm_dsp_fuzz_" + std::to_string(seed) + "_" +
                                                std::to_string(std::chrono::steady_clock::now()
                                                                   .time_since_epoch()
                                                                   .count()));
    fs::create_directories(dir);
    // The old directory is saved before the switch, because the private one can be removed only
    // after the process has left it.
    fs::path old = fs::current_path();
    fs::current_path(dir);

    // One generator feeds the initial state, the restarts and the events, so a seed repeats the
    // same sequence; the time limit only decides where it ends.
    std::mt19937 rng(seed);
    dsp_core_t* cores[2];
    for (int i = 0; i < 2; i++) {
        // Zeroed memory gives the fields a defined value before the callbacks are set and the
        // state is randomised.
        cores[i] = static_cast<dsp_core_t*>(calloc(1, sizeof(dsp_core_t)));
        cores[i]->is_gp = i == 0;
        cores[i]->read_peripheral = fuzz_read_peripheral;
        cores[i]->write_peripheral = fuzz_write_peripheral;
        dsp_test::randomise(cores[i], rng);
    }

    auto start = std::chrono::steady_clock::now();
    uint64_t steps = 0;
    uint32_t rounds = 0, stuck[2] = {0, 0};
    bool ok = true;
    while (ok && steps < max_steps) {
        rounds++;
        for (int slice = 0; slice < 64 && ok; slice++) {
            for (int c = 0; c < 2; c++) {
                dsp_core_t* dsp = cores[c];
                for (int i = 0; i < 256; i++) {
                    uint32_t pc = dsp->pc;
                    dsp56k_execute_instruction(dsp);
                    steps++;
                    // Words that never advance would pin the core: move it on.
                    stuck[c] = dsp->pc == pc ? stuck[c] + 1 : 0;
                    // The fifth step in a row without movement forces a jump, as shorter stalls
                    // can be legitimate repeats. The margin of 16 words tolerates a small overrun
                    // of program memory.
                    if (stuck[c] > 4 || dsp->pc >= kDspPramSize + 16) {
                        dsp->pc = rng() % kDspPramSize;
                        stuck[c] = 0;
                    }
                }
                dsp_test::random_event(rng, &dsp, 1);
                ok = check(dsp, c ? "EP" : "GP", steps);
            }
        }
        if (rng() % 4 == 0) dsp_test::randomise(cores[rng() % 2], rng);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > max_seconds) break;
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("dsp_fuzz: seed %u, %llu steps in %u rounds, %.1f s, %s\n", seed,
           (unsigned long long)steps, rounds, elapsed, ok ? "clean" : "FAILED");

    for (dsp_core_t* c : cores) free(c);
    std::error_code ec;
    // The error_code overloads keep a failed cleanup from throwing and replacing the exit status.
    fs::current_path(old, ec);
    fs::remove_all(dir, ec);
    return ok ? 0 : 1;
}
