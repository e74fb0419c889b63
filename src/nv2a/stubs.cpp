/*
 * Gives six register blocks a read and a write handler each, with no state behind them, so a value
 * written is not seen by a later read. The handlers ignore their arguments, a null opaque pointer
 * included, and need no lock, set-up or order of calls.
 */
#include "nv2a/nv2a_int.h"

// Blocks that only answer: every offset reads 0 and every write is dropped.

uint64_t prma_read(void* opaque, hwaddr addr, unsigned size) { return 0; }
void prma_write(void* opaque, hwaddr addr, uint64_t val, unsigned size) {}

uint64_t pcounter_read(void* opaque, hwaddr addr, unsigned size) { return 0; }
void pcounter_write(void* opaque, hwaddr addr, uint64_t val, unsigned size) {}

uint64_t pvpe_read(void* opaque, hwaddr addr, unsigned size) { return 0; }
void pvpe_write(void* opaque, hwaddr addr, uint64_t val, unsigned size) {}

uint64_t ptv_read(void* opaque, hwaddr addr, unsigned size) { return 0; }
void ptv_write(void* opaque, hwaddr addr, uint64_t val, unsigned size) {}

uint64_t prmfb_read(void* opaque, hwaddr addr, unsigned size) { return 0; }
void prmfb_write(void* opaque, hwaddr addr, uint64_t val, unsigned size) {}

uint64_t pstraps_read(void* opaque, hwaddr addr, unsigned size) { return 0; }
void pstraps_write(void* opaque, hwaddr addr, uint64_t val, unsigned size) {}
