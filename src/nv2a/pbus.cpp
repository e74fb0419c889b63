/*
 * Answers reads of three PCI configuration words; only the command and status word can change, and
 * it holds the last value written until pbus_init resets it.
 */
#include "nv2a/nv2a_int.h"

// The PCI configuration mirror.
enum {
    NV_PBUS_PCI_NV_0 = 0x800,  // device and vendor
    NV_PBUS_PCI_NV_1 = 0x804,  // command and status
    NV_PBUS_PCI_NV_2 = 0x808,  // class code and revision
};

// The vendor is the low half, 0x10DE, and the device the high half, 0x02A0.
constexpr uint32_t kPciDeviceVendor = 0x02A010DE;
constexpr uint32_t kPciCommandPowerOn = 0x02B00007;
constexpr uint32_t kPciClassRevision = 0x030000A1;

static uint32_t pci_command = kPciCommandPowerOn;

void pbus_init() { pci_command = kPciCommandPowerOn; }

uint64_t pbus_read(void* opaque, hwaddr addr, unsigned size)
{
    switch (addr) {
    case NV_PBUS_PCI_NV_0:
        return kPciDeviceVendor;
    case NV_PBUS_PCI_NV_1:
        return pci_command;
    case NV_PBUS_PCI_NV_2:
        return kPciClassRevision;
    default:
        return 0;
    }
}

void pbus_write(void* opaque, hwaddr addr, uint64_t val, unsigned size)
{
    switch (addr) {
    case NV_PBUS_PCI_NV_1:
        pci_command = (uint32_t)val;
        break;
    // Writes to the two constant words also land here and are dropped, so their reads never
    // change.
    default:
        break;
    }
}
