#include <windows.h>

#include <cstdio>
#include <cstring>

#include "kernel/kernel.h"
#include "log.h"

extern "C" {
uint32_t xv_KeTickCount = 0;
uint32_t xv_HalDiskCachePartitionCount = 3;
uint32_t xv_HalBootSMCVideoMode = 1;
uint32_t xv_XboxHardwareInfo[2] = {0x00000020, 0x0000D4A2};
uint16_t xv_XboxKrnlVersion[4] = {1, 0, 5838, 1};
X_ANSI_STRING xv_XeImageFileName = {26, 27, 0};
uint32_t xv_HalDiskModelNumber = 0;
uint32_t xv_HalDiskSerialNumber = 0;
uint8_t xv_ExEventObjectType[64];
uint8_t xv_IoFileObjectType[64];
uint32_t xv_LaunchDataPage = 0;
uint8_t xv_XboxHDKey[16];
uint8_t xv_XboxSignatureKey[16];
uint8_t xv_XboxAlternateSignatureKeys[256];
uint8_t xv_XboxLANKey[16];
uint8_t xv_XePublicKeyData[284];
uint8_t xv_IdexChannelObject[256];
}

static const char kImageFileName[] = "\\Device\\CdRom0\\default.xbe";
static const char kDiskModel[] = "Windlemarsh Virtual HDD";
static const char kDiskSerial[] = "0000000000000001";
static X_ANSI_STRING s_disk_model = {23, 24, 0};
static X_ANSI_STRING s_disk_serial = {16, 17, 0};

void misc_init()
{
    xv_XeImageFileName.Buffer = (uint32_t)(uintptr_t)kImageFileName;
    s_disk_model.Buffer = (uint32_t)(uintptr_t)kDiskModel;
    s_disk_serial.Buffer = (uint32_t)(uintptr_t)kDiskSerial;
    xv_HalDiskModelNumber = (uint32_t)(uintptr_t)&s_disk_model;
    xv_HalDiskSerialNumber = (uint32_t)(uintptr_t)&s_disk_serial;
}

void* misc_ntdll_forward(const char* name)
{
    for (const char* const* n = g_kernel_host_names; *n; n++) {
        if (strcmp(*n, name) == 0) {
            HMODULE nt = GetModuleHandleA("ntdll.dll");
            return nt ? (void*)GetProcAddress(nt, name) : nullptr;
        }
    }
    return nullptr;
}

void kstub_log(int ordinal, const char* name, int nargs, const uint32_t* args, void* ret)
{
    char buf[512];
    char tail[32];
    int tail_len = snprintf(tail, sizeof tail, ") ret=%p", ret);
    // The head and the arguments may only use what leaves room for the tail, so
    // the line always ends with it, however long the name or the argument list.
    const size_t room = sizeof buf - 1 - (size_t)tail_len;
    int head = snprintf(buf, room + 1, "UNIMPLEMENTED kernel #%d %s(", ordinal, name);
    size_t n = head < 0 ? 0 : (size_t)head > room ? room : (size_t)head;
    for (int i = 0; i < nargs && n < 496; i++) {
        char arg[16];
        int m = snprintf(arg, sizeof arg, "%s%08x", i ? ", " : "", args[i]);
        if (n + (size_t)m > room) break;
        memcpy(buf + n, arg, (size_t)m);
        n += (size_t)m;
    }
    memcpy(buf + n, tail, (size_t)tail_len + 1);
    logf("%s", buf);
}
