// What the APU units need from the Windows-only parts, for the native build:
// threads on the C++ library, a register trap that only records, an interrupt
// line that is only remembered.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "apu/apu.h"
#include "cpu/mmio.h"
#include "log.h"

void os_thread_create(OsThread* t, const char*, void* (*fn)(void*), void* arg, int)
{
    t->handle = new std::thread(fn, arg);
}

void* os_thread_join(OsThread* t)
{
    std::thread* th = (std::thread*)t->handle;
    th->join();
    delete th;
    return nullptr;
}

void mmio_init() {}
void mmio_register(uint32_t, uint32_t, mmio_read_fn, mmio_write_fn, void*, const char*) {}
extern "C" void mmio_register_c(uint32_t, uint32_t, mmio_read_fn, mmio_write_fn, void*, const char*) {}

static bool g_irq_level;
void mcpx_apu_host_set_irq(bool level) { g_irq_level = level; }
bool mcpx_apu_host_irq_level() { return g_irq_level; }

void memory_region_set_dirty(MemoryRegion*, hwaddr, hwaddr) {}
