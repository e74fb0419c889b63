// Register-access trap: device register windows whose accesses fault and are
// emulated, and the rewriting of hot access sites into direct calls.
#pragma once
#include <cstdint>

typedef uint32_t (*mmio_read_fn)(void* opaque, uint32_t offset, unsigned size);
typedef void (*mmio_write_fn)(void* opaque, uint32_t offset, uint32_t value, unsigned size);

struct MmioRegion {
    uint32_t base;
    uint32_t size;
    mmio_read_fn rd;
    mmio_write_fn wr;
    void* opaque;
    const char* name;
};

void mmio_init();
void mmio_register(uint32_t base, uint32_t size, mmio_read_fn rd, mmio_write_fn wr, void* opaque,
                   const char* name);
extern "C" void mmio_register_c(uint32_t base, uint32_t size, mmio_read_fn rd, mmio_write_fn wr, void* opaque,
                                const char* name);
