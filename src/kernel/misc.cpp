#include "kernel/kernel.h"

#include <windows.h>

#include <cstring>

static const char* const kNtdllForwards[] = {
    "RtlAnsiStringToUnicodeString", "RtlCompareMemoryUlong", "RtlCompareString",
    "RtlEqualString", "RtlInitAnsiString", "RtlNtStatusToDosError", "RtlRaiseException",
    "RtlTimeFieldsToTime", "RtlTimeToTimeFields", "RtlUnicodeStringToAnsiString", "RtlUnwind",
};

void* misc_ntdll_forward(const char* name)
{
    for (const char* n : kNtdllForwards) {
        if (strcmp(n, name) == 0) {
            HMODULE nt = GetModuleHandleA("ntdll.dll");
            return nt ? (void*)GetProcAddress(nt, name) : nullptr;
        }
    }
    return nullptr;
}
