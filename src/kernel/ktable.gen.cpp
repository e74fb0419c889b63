// Kernel export table. Rows are added as the kernel's exports are built.
#include "kernel/kernel.h"

const KernelExport g_kernel_exports[] = {
    {0, nullptr, nullptr},
};
