// Helpers shared by the kernel tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/kernel.h"

enum CallForm { FORM_STD, FORM_FAST, FORM_CDECL };

struct ProbeResult {
    uint64_t ret;       // EDX:EAX after the call
    int32_t left;       // bytes of arguments still on the stack after the call
    void* return_addr;  // the address the routine returned to
};

// Calls fn like title code would: the words of `args` pushed right to left
// (the first two in ECX and EDX for FORM_FAST), and measures what the routine
// left on the stack.
ProbeResult call_probe(void* fn, CallForm form, const std::vector<uint32_t>& args);

// Whether another thread can take the lock now (it gives it back at once).
bool free_for_others(CRITICAL_SECTION* cs);

// The table row of an ordinal, or null.
const KernelExport* find_export(uint16_t ordinal);

// Sends the log to a fresh file of its own for the duration of a test.
class LogCapture {
public:
    LogCapture();
    // Everything logged since the capture started (or since the last take()).
    std::string take();
    // The lines logged since the last take() that contain `needle`.
    std::vector<std::string> lines_with(const std::string& needle);

private:
    std::string path_;
    size_t seen_ = 0;
};
