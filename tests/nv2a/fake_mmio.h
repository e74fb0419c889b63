/*
 * Lets tests look up registered windows, stored in registration order.
 */
#pragma once
#include "cpu/mmio.h"

typedef MmioRegion FakeMmioRegion;
extern FakeMmioRegion g_fake_mmio[8];
extern int g_fake_mmio_count;
