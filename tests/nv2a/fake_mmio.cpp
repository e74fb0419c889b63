// Stands in for the register-access trap: reserves the window as the trap does
// and records the registration.
#include <windows.h>

#include "cpu/mmio.h"
#include "fake_mmio.h"
#include "log.h"

FakeMmioRegion g_fake_mmio[8];
int g_fake_mmio_count;

extern "C" void mmio_register_c(uint32_t base, uint32_t size, mmio_read_fn rd, mmio_write_fn wr, void* opaque,
                                const char* name)
{
    void* at = VirtualAlloc((void*)(uintptr_t)base, size, MEM_RESERVE, PAGE_NOACCESS);
    if (at != (void*)(uintptr_t)base) fatal("fake mmio: cannot reserve %08x (%lu)", base, GetLastError());
    g_fake_mmio[g_fake_mmio_count++] = {base, size, rd, wr, opaque, name};
}

void* mmio_commit_memory(uint32_t base, uint32_t size)
{
    return VirtualAlloc((void*)(uintptr_t)base, size, MEM_COMMIT, PAGE_READWRITE);
}
