// The adapter's host side, for the native sanitizer build: the line is only
// recorded.
#include "net/nvnet.h"

static bool g_line;

void nvnet_host_set_irq(bool level) { g_line = level; }
bool nvnet_irq_line() { return g_line; }
