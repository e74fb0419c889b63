// Xbox kernel: what the rest of the runtime sees of it.
#pragma once
#include <cstdint>

struct KernelExport {
    uint16_t ordinal;
    const char* name;
    void* addr;
};

// Terminated by a row with a null name.
extern const KernelExport g_kernel_exports[];

// The host ntdll routine for the eleven run-time library exports served by the
// host, else null.
void* misc_ntdll_forward(const char* name);
