// Shared set-up for the DSP core tests: one core with storage-only
// peripherals, program loading from encoded instructions, and accessors.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "apu/dsp/interp/dsp_cpu.h"
#include "dsp_asm.h"

// Runs a test body inside a fresh working directory, for the trace files.
class ScopedWorkDir {
public:
    ScopedWorkDir()
    {
        // The clock reading separates successive objects, and the low 24 bits of this object's
        // address separate two that read the same tick.
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = std::filesystem::temp_directory_path() /
               ("wm_dsp_" + std::to_string(stamp) + "_" + std::to_string((uintptr_t)this & 0xFFFFFF));
        std::filesystem::create_directories(dir_);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    ~ScopedWorkDir()
    {
        // The error_code overloads keep failures from throwing, since an exception leaving a
        // destructor would end the whole test run.
        std::error_code ec;
        // Leave the directory before deleting it, because some platforms refuse to remove the
        // current one.
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path dir_, old_;
};

// Peripheral writes in order, as address and value. Reads leave no entry.
struct PeriphLog {
    std::vector<std::pair<uint32_t, uint32_t>> writes;
};

inline uint32_t test_read_peripheral(dsp_core_t* dsp, uint32_t address)
{
    // The registers start at 0xFFFF80, so 0xFFFF90 reads periph[0x10]. Addresses below that base
    // must not get here.
    return dsp->periph[address - 0xFFFF80];
}

inline void test_write_peripheral(dsp_core_t* dsp, uint32_t address, uint32_t value)
{
    dsp->periph[address - 0xFFFF80] = value;
    static_cast<PeriphLog*>(dsp->opaque)->writes.push_back({address, value});
}

class DspTest : public ::testing::Test {
public:
    dsp_core_t* dsp = nullptr;
    PeriphLog periph;

    void SetUp() override { dsp = new_core(true); }
    // Frees only the fixture's own core. A test that calls new_core again must free that one
    // itself.
    void TearDown() override { free(dsp); }

    dsp_core_t* new_core(bool gp)
    {
        // calloc: the trace ring is large and stays untouched.
        auto* core = static_cast<dsp_core_t*>(calloc(1, sizeof(dsp_core_t)));
        core->is_gp = gp;
        core->opaque = &periph;
        core->read_peripheral = test_read_peripheral;
        core->write_peripheral = test_write_peripheral;
        // Zeroed memory is not yet the reset state: OMR must be 2 and the M registers 0xFFFF.
        dsp56k_reset_cpu(core);
        return core;
    }

    // Back to a freshly reset core with zeroed memories.
    void reset_all()
    {
        memset(dsp->xram, 0, sizeof dsp->xram);
        memset(dsp->yram, 0, sizeof dsp->yram);
        memset(dsp->pram, 0, sizeof dsp->pram);
        memset(dsp->mixbuffer, 0, sizeof dsp->mixbuffer);
        // The memset on pram bypasses dsp56k_write_memory, so decodings cached for the old words
        // have to be dropped here.
        memset(dsp->pram_opcache, 0, sizeof dsp->pram_opcache);
        dsp56k_reset_cpu(dsp);
        periph.writes.clear();
    }

    // Loads instructions from `addr`; returns the address after them.
    uint32_t load(uint32_t addr, const std::vector<dspasm::Insn>& prog)
    {
        // Writing through the memory routine discards the cached decoding of each address. A
        // two-word instruction takes two addresses.
        for (const auto& insn : prog)
            for (uint32_t w : insn.words) dsp56k_write_memory(dsp, DSP_SPACE_P, addr++, w);
        return addr;
    }

    void step(int n = 1)
    {
        // Each pass of a repeated instruction counts as a step, so REP #3 with its target takes
        // four.
        for (int i = 0; i < n; i++) dsp56k_execute_instruction(dsp);
    }

    // Runs until the PC reaches `pc`; fails the test after `limit` steps.
    void run_to(uint32_t pc, uint32_t limit = 1000000)
    {
        // The PC is tested before each step, so nothing runs if it is already there.
        for (uint32_t i = 0; i < limit; i++) {
            if (dsp->pc == pc) return;
            dsp56k_execute_instruction(dsp);
        }
        // This failure is not fatal: the caller's remaining lines still run.
        ADD_FAILURE() << "pc never reached " << std::hex << pc << ", at " << dsp->pc;
    }

    // Direct access, without the rules instructions obey: MOVEC of 0xFF to OMR leaves 0xC7, while
    // a write here stays 0xFF.
    uint32_t& reg(uint32_t n) { return dsp->registers[n]; }
    uint32_t sr() const { return dsp->registers[DSP_REG_SR]; }
    bool flag(int bit) const { return (dsp->registers[DSP_REG_SR] >> bit) & 1; }

    // d is 0 for A and 1 for B. The 56-bit result is not sign-extended: -3 in A1 reads as
    // 0xFFFFFFFD000000.
    uint64_t acc(int d) const
    {
        const uint32_t* r = dsp->registers;
        return (uint64_t)r[DSP_REG_A2 + d] << 48 | (uint64_t)r[DSP_REG_A1 + d] << 24 | r[DSP_REG_A0 + d];
    }
    void set_acc(int d, uint64_t v)
    {
        uint32_t* r = dsp->registers;
        r[DSP_REG_A0 + d] = v & 0xFFFFFF;
        r[DSP_REG_A1 + d] = (v >> 24) & 0xFFFFFF;
        r[DSP_REG_A2 + d] = (v >> 48) & 0xFF;
    }

    // Goes through the memory map, so x(0x1405) reads mixbuffer[5] and not xram.
    uint32_t x(uint32_t a) { return dsp56k_read_memory(dsp, DSP_SPACE_X, a); }
    uint32_t y(uint32_t a) { return dsp56k_read_memory(dsp, DSP_SPACE_Y, a); }
    uint32_t p(uint32_t a) { return dsp56k_read_memory(dsp, DSP_SPACE_P, a); }
    void set_x(uint32_t a, uint32_t v) { dsp56k_write_memory(dsp, DSP_SPACE_X, a, v); }
    void set_y(uint32_t a, uint32_t v) { dsp56k_write_memory(dsp, DSP_SPACE_Y, a, v); }
};

inline dspasm::Insn raw_word(uint32_t w) { return {{w}, nullptr}; }

// Builds a 56-bit accumulator value from its three words.
constexpr uint64_t acc56(uint32_t a2, uint32_t a1, uint32_t a0)
{
    // Widening comes before the shifts, as shifting a 32-bit value by 48 is undefined. The masks
    // stop an oversized word spilling into its neighbour.
    return (uint64_t)(a2 & 0xFF) << 48 | (uint64_t)(a1 & 0xFFFFFF) << 24 | (a0 & 0xFFFFFF);
}
