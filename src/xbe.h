// XBE loader: copies the title's image into the reserved region at its native
// addresses and binds its kernel imports.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t kXbeBase = 0x10000;
constexpr uint32_t kXbeRegionStart = 0x11000;
constexpr uint32_t kXbeRegionEnd = 0x4B0000;
constexpr uint32_t kXbeMaxHeaders = 0xC00;

// Title code is told from the runtime's own by its address: the title region.
// The traps, interrupt delivery and the diagnostics all use this one test.
inline bool xbe_title_code(uint32_t eip) { return eip >= kXbeRegionStart && eip < kXbeRegionEnd; }

constexpr uint32_t kXbeEntryRetail = 0xA8FC57AB;
constexpr uint32_t kXbeThunkRetail = 0x5B6D40B6;
constexpr uint32_t kXbeEntryDebug = 0x94859D4B;
constexpr uint32_t kXbeThunkDebug = 0xEFB1F152;

// The XBE format's section record, read in place in the loaded header page.
struct XbeSectionHeader {
    uint32_t Flags;
    uint32_t VirtualAddress;
    uint32_t VirtualSize;
    uint32_t RawAddress;
    uint32_t RawSize;
    uint32_t SectionName;
    uint32_t SectionReferenceCount;
    uint32_t HeadSharedPageReferenceCount;
    uint32_t TailSharedPageReferenceCount;
    uint8_t ShaDigest[20];
};
static_assert(sizeof(XbeSectionHeader) == 56);

struct XbeInfo {
    uint32_t base;
    uint32_t entry;
    uint32_t kernel_thunk;
    uint32_t tls_dir;
    uint32_t image_size;
    uint32_t cert;
    uint32_t title_id;
    uint32_t nsections;
    XbeSectionHeader* sections;
};

extern XbeInfo g_xbe;
// The title region: 0x11000 up to 0x4B0000, first in the executable's .axbe section.
extern "C" unsigned char xbe_region[kXbeRegionEnd - kXbeRegionStart];

bool xbe_load(const char* path);
void xbe_resolve_kernel_imports();
const char* xbe_section_name(const XbeSectionHeader* sh);

// Decodes the XOR-encoded entry point and thunk address: retail keys first,
// the debug keys when the retail entry falls outside [base, base + image_size).
void xbe_decode_addrs(uint32_t enc_entry, uint32_t enc_thunk, uint32_t image_size,
                      uint32_t* entry, uint32_t* thunk, bool* debug);

// Checks a whole XBE file in memory against the loader's rules without touching
// the region. Returns nullptr when usable, else the reason (the log line's text
// is formed by the caller). Exposed for tests.
const char* xbe_validate(const uint8_t* data, size_t size, char* why, size_t why_size);
