// The AC97 audio controller interface: registers only, so that the title's
// probe and set-up succeed. No samples move here.
#pragma once
#include <cstdint>

constexpr uint32_t kAciBase = 0xFEC00000;
constexpr uint32_t kAciSize = 0x10000;

void aci_init(void);
// The power-on register values (also the registration's first step).
void aci_reset(void);
uint32_t aci_read(void* opaque, uint32_t off, unsigned size);
void aci_write(void* opaque, uint32_t off, uint32_t val, unsigned size);
