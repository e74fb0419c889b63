// What the generators' uniform values and the texture format table's unit
// need from the device host, for the native build. The shader code never
// maps DMA objects.
#include <cstdlib>

#include "nv2a/nv2a_int.h"

float g_nv2a_ui_squash = 1.0f;

void* nv_dma_map(NV2AState*, hwaddr, hwaddr*) { abort(); }
