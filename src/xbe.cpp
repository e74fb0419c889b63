/*
 * Checks an XBE file held in memory, then lays it out at fixed addresses inside this process's own
 * image. xbe_load runs xbe_validate on the raw bytes first and relies on those checks while
 * copying. The image's first page ends up shared: the title's headers take its start and the
 * program's PE headers move to its end. Results go to g_xbe, which xbe_resolve_kernel_imports
 * reads, so that call has to follow a successful load.
 */
#include "xbe.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/kernel.h"
#include "log.h"

// The title region, first in .axbe at 0x11000 (the linker script asserts it).
// A PE section cannot begin with uninitialised space, so the zeros are stored.
extern "C" {
__attribute__((section(".axbe"), used, aligned(4096))) unsigned char xbe_region[kXbeRegionEnd - kXbeRegionStart];
}

// Filled by xbe_load. Its addresses are those of the loaded image, and sections points into the
// header page rather than at a copy.
XbeInfo g_xbe;

namespace {

enum : uint32_t {
    XBE_MAGIC = 0x000,
    XBE_BASE = 0x104,
    XBE_SIZE_HEADERS = 0x108,
    XBE_SIZE_IMAGE = 0x10C,
    XBE_CERT = 0x118,
    XBE_NSECTIONS = 0x11C,
    XBE_SECTIONS = 0x120,
    XBE_ENTRY = 0x128,
    XBE_TLS = 0x12C,
    XBE_THUNK = 0x158,
    XBE_MIN_HEADER = 0x15C,  // through the thunk field
};
constexpr uint32_t kXbeMagic = 0x48454258;  // "XBEH"

// Does no bounds check, so the length has to be tested first; memcpy lets off be unaligned.
uint32_t rd32(const uint8_t* p, uint32_t off)
{
    uint32_t v;
    memcpy(&v, p + off, 4);
    return v;
}

// An empty file counts as read, and xbe_validate then refuses it as too short. A failed ftell
// gives -1, which is caught before the resize.
bool read_file(const char* path, std::vector<uint8_t>* out)
{
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    bool ok = fseek(f, 0, SEEK_END) == 0;
    long size = ok ? ftell(f) : -1;
    ok = ok && size >= 0 && fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        out->resize((size_t)size);
        ok = size == 0 || fread(out->data(), 1, (size_t)size, f) == (size_t)size;
    }
    fclose(f);
    return ok;
}

}  // namespace

void xbe_decode_addrs(uint32_t enc_entry, uint32_t enc_thunk, uint32_t image_size,
                      uint32_t* entry, uint32_t* thunk, bool* debug)
{
    // The entry keys differ in their top byte, so for an image ending by 0x4B0000 an entry encoded
    // with one cannot pass for the other. 0xA8FD47AB gives 0x11000 here; the debug form of that
    // address, 0x94848D4B, gives 0x3C78DAE0 and so selects the debug pair.
    uint32_t e = enc_entry ^ kXbeEntryRetail;
    uint64_t end = (uint64_t)kXbeBase + image_size;
    *debug = e < kXbeBase || e >= end;
    if (*debug) {
        *entry = enc_entry ^ kXbeEntryDebug;
        *thunk = enc_thunk ^ kXbeThunkDebug;
    } else {
        *entry = e;
        *thunk = enc_thunk ^ kXbeThunkRetail;
    }
}

const char* xbe_validate(const uint8_t* d, size_t size, char* why, size_t why_size)
{
    // The first three checks are the loader's fixed refusals; the rest keep a
    // malformed file from making the loader read or write outside its buffers.
    if (size < XBE_MIN_HEADER) {
        snprintf(why, why_size, "too short for an XBE header (%u bytes)", (unsigned)size);
        return why;
    }
    if (rd32(d, XBE_MAGIC) != kXbeMagic) return "not an XBE";
    uint32_t base = rd32(d, XBE_BASE), image = rd32(d, XBE_SIZE_IMAGE);
    if (base != kXbeBase || (uint64_t)base + image > kXbeRegionEnd) {
        snprintf(why, why_size, "unexpected XBE layout base=%08x size=%08x", base, image);
        return why;
    }
    uint32_t hdr = rd32(d, XBE_SIZE_HEADERS);
    if (hdr < XBE_MIN_HEADER || hdr > size) {
        snprintf(why, why_size, "size of headers %x outside the file (%u bytes)", hdr, (unsigned)size);
        return why;
    }
    // The loaded page has room for kXbeMaxHeaders bytes of header, so the section table must end
    // within them even when the file declares more.
    uint32_t hdr_used = hdr < kXbeMaxHeaders ? hdr : kXbeMaxHeaders;
    uint32_t n = rd32(d, XBE_NSECTIONS), sh = rd32(d, XBE_SECTIONS);
    uint64_t sh_end = (uint64_t)sh + (uint64_t)n * sizeof(XbeSectionHeader);
    if (n && (sh < base || sh_end > (uint64_t)base + hdr_used)) {
        snprintf(why, why_size, "section headers %08x (%u) outside the header", sh, n);
        return why;
    }
    uint64_t end = (uint64_t)base + image;
    for (uint32_t i = 0; i < n; i++) {
        XbeSectionHeader s;
        memcpy(&s, d + (sh - base) + i * sizeof s, sizeof s);
        // Summed in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 and pass.
        if ((uint64_t)s.RawAddress + s.RawSize > size) {
            snprintf(why, why_size, "section %u raw range %08x+%x runs past the end of the file", i,
                     s.RawAddress, s.RawSize);
            return why;
        }
        // xbe_load copies RawSize bytes whatever VirtualSize says, so the larger of the two must
        // fit. The lower bound keeps sections out of the header page, whose section table is still
        // being read during the copy.
        uint64_t span = s.VirtualSize > s.RawSize ? s.VirtualSize : s.RawSize;
        if (s.VirtualAddress < kXbeRegionStart || s.VirtualAddress + span > end) {
            snprintf(why, why_size, "section %u virtual range %08x+%x outside %08x-%08x", i,
                     s.VirtualAddress, (unsigned)span, kXbeRegionStart, (unsigned)end);
            return why;
        }
    }
    uint32_t entry, thunk;
    bool debug;
    xbe_decode_addrs(rd32(d, XBE_ENTRY), rd32(d, XBE_THUNK), image, &entry, &thunk, &debug);
    // Outside under both keys: calling it would only fault.
    if (entry < kXbeRegionStart || entry >= end) {
        snprintf(why, why_size, "entry point %08x outside the image", entry);
        return why;
    }
    // Room for one entry is enough, because the walk in xbe_resolve_kernel_imports stops at the
    // image's end by itself.
    if (thunk < kXbeRegionStart || (uint64_t)thunk + 4 > end || (thunk & 3)) {
        snprintf(why, why_size, "kernel thunk table %08x outside the image", thunk);
        return why;
    }
    return nullptr;
}

bool xbe_load(const char* path)
{
    std::vector<uint8_t> file;
    if (!read_file(path, &file)) {
        logf("cannot open %s", path);
        return false;
    }
    const uint8_t* d = file.data();
    char why[256];
    if (const char* bad = xbe_validate(d, file.size(), why, sizeof why)) {
        // The log line is chosen by the reason's text, so rewording these messages in xbe_validate
        // changes what is logged.
        if (strcmp(bad, "not an XBE") == 0)
            logf("%s is not an XBE", path);
        else if (strncmp(bad, "unexpected", 10) == 0)
            logf("%s", bad);
        else
            logf("%s: %s", path, bad);
        return false;
    }

    DWORD old;
    if (!VirtualProtect((void*)(uintptr_t)kXbeBase, kXbeRegionEnd - kXbeBase, PAGE_EXECUTE_READWRITE, &old))
        fatal("VirtualProtect(xbe region) failed: %lu", GetLastError());

    uint8_t* page = (uint8_t*)(uintptr_t)kXbeBase;
    uint32_t lfanew = *(uint32_t*)(page + 0x3C);
    const uint8_t* nt = page + lfanew;
    uint16_t nsec = *(const uint16_t*)(nt + 6);
    uint16_t opt = *(const uint16_t*)(nt + 20);
    // Signature and file header take 24 bytes, each section header 40. With a 224-byte optional
    // header and 10 sections that is 24 + 224 + 400 = 648, within the 0x400 available.
    uint32_t nt_size = 24 + opt + 40u * nsec;
    uint32_t xbe_hdr = rd32(d, XBE_SIZE_HEADERS);
    if (xbe_hdr > kXbeMaxHeaders || nt_size > 0x400)
        fatal("header page overflow (xbe %x, nt %x)", xbe_hdr, nt_size);
    uint8_t saved_nt[0x400];
    memcpy(saved_nt, nt, nt_size);

    // The PE headers must be saved by now, as the page is wiped too. Clearing first leaves zeros
    // wherever a section's VirtualSize exceeds its RawSize.
    memset(xbe_region, 0, sizeof xbe_region);
    memset(page, 0, 0x1000);
    memcpy(page, d, xbe_hdr);
    memcpy(page + 0xC00, saved_nt, nt_size);
    // Windows finds a module's PE headers through the MZ mark and the offset at 0x3C, so both are
    // put back over the title's header bytes.
    page[0] = 'M';
    page[1] = 'Z';
    *(uint32_t*)(page + 0x3C) = 0xC00;

    g_xbe.base = kXbeBase;
    g_xbe.image_size = rd32(d, XBE_SIZE_IMAGE);
    g_xbe.cert = rd32(d, XBE_CERT);
    g_xbe.nsections = rd32(d, XBE_NSECTIONS);
    g_xbe.sections = (XbeSectionHeader*)(uintptr_t)rd32(d, XBE_SECTIONS);
    g_xbe.tls_dir = rd32(d, XBE_TLS);
    bool debug;
    xbe_decode_addrs(rd32(d, XBE_ENTRY), rd32(d, XBE_THUNK), g_xbe.image_size, &g_xbe.entry,
                     &g_xbe.kernel_thunk, &debug);
    // The certificate is read from the copied header; one that lies outside it gives id 0.
    g_xbe.title_id = 0;
    if (g_xbe.cert >= kXbeBase && (uint64_t)g_xbe.cert + 12 <= (uint64_t)kXbeBase + xbe_hdr)
        g_xbe.title_id = *(uint32_t*)(uintptr_t)(g_xbe.cert + 8);

    for (uint32_t i = 0; i < g_xbe.nsections; i++) {
        const XbeSectionHeader* s = &g_xbe.sections[i];
        memcpy((void*)(uintptr_t)s->VirtualAddress, d + s->RawAddress, s->RawSize);
        logf("section %-10s %08x-%08x raw %06x", xbe_section_name(s), s->VirtualAddress,
             s->VirtualAddress + s->VirtualSize, s->RawSize);
    }
    FlushInstructionCache(GetCurrentProcess(), (void*)(uintptr_t)kXbeBase, kXbeRegionEnd - kXbeBase);
    logf("XBE loaded: entry=%08x thunk=%08x title=%08x", g_xbe.entry, g_xbe.kernel_thunk, g_xbe.title_id);
    return true;
}

const char* xbe_section_name(const XbeSectionHeader* sh)
{
    // Names must lie in the header page; anything else would be a wild read.
    uint32_t p = sh->SectionName;
    if (p < kXbeBase || p >= kXbeBase + kXbeMaxHeaders) return "?";
    const char* s = (const char*)(uintptr_t)p;
    // A name with no terminator before the limit is refused too, since logging it would read on
    // into the PE headers.
    if (!memchr(s, 0, kXbeBase + kXbeMaxHeaders - p)) return "?";
    return s;
}

// Overwrites each ordinal in the table with a host address, up to a zero entry or the image's end.
// Run it once per load: a second pass would take the addresses for ordinals.
void xbe_resolve_kernel_imports()
{
    uint32_t* t = (uint32_t*)(uintptr_t)g_xbe.kernel_thunk;
    uint32_t* end = (uint32_t*)(uintptr_t)(g_xbe.base + g_xbe.image_size);
    int bound = 0;
    for (; t < end && *t; t++) {
        // The top bit marks an import by ordinal: 0x80000001 asks for export 1.
        uint32_t ordinal = *t & 0x7FFFFFFF;
        const KernelExport* e = g_kernel_exports;
        while (e->name && e->ordinal != ordinal) e++;
        if (!e->name) fatal("kernel import %u not in export table", ordinal);
        void* host = misc_ntdll_forward(e->name);
        *t = (uint32_t)(uintptr_t)(host ? host : e->addr);
        bound++;
    }
    LOG_K("kernel imports bound: %d", bound);
}
