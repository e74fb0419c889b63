// Loader tests: this executable has the runtime's image layout, so xbe_load
// really fills the title region and swaps the header page.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "log.h"
#include "log_file.h"
#include "xbe.h"

namespace {

std::string fixture(const char* name) { return std::string(WM_TITLES_DIR) + "/" + name + ".xbe"; }

// The other tests read and write through fixed addresses, so they depend on this layout. The
// region runs from 0x11000 for 0x49F000 bytes and ends at 0x4B0000, the highest image end the
// loader accepts.
TEST(XbeImage, RegionIsFirstInTheImage)
{
    EXPECT_EQ((uintptr_t)GetModuleHandleA(nullptr), 0x10000u);
    EXPECT_EQ((uintptr_t)xbe_region, 0x11000u);
    EXPECT_EQ(sizeof xbe_region, 0x49F000u);
}

TEST(XbeLoad, AcceptedLayouts)
{
    struct Case {
        const char* name;
        uint32_t image_size;
    } cases[] = {
        {"hello", 0},
        {"fx_end_exact", 0x4A0000},   // base + size exactly 0x4B0000
        {"fx_headers_c00", 0},        // size of headers exactly 0xC00
        {"fx_debug_keys", 0},
    };
    // The loads follow one another in one process, so each also shows that a title can replace the
    // one before it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(xbe_load(fixture(c.name).c_str()));
        EXPECT_EQ(*(uint16_t*)0x10000, 0x5A4D);  // "MZ"
        // The header page now belongs to the title, but its field at 0x3C must still lead Windows
        // to the host's PE header: 0x10000 + 0xC00 = 0x10C00. The module lookups below check that
        // this still works.
        EXPECT_EQ(*(uint32_t*)0x1003C, 0xC00u);
        EXPECT_EQ(*(uint32_t*)(0x10C00), 0x4550u);  // the host's PE header, moved
        EXPECT_EQ(GetModuleHandleA(nullptr), (HMODULE)0x10000);
        EXPECT_NE(GetProcAddress(GetModuleHandleA("kernel32.dll"), "Sleep"), nullptr);
        EXPECT_EQ(g_xbe.base, 0x10000u);
        EXPECT_EQ(g_xbe.title_id, 0x57440001u);
        EXPECT_GE(g_xbe.entry, 0x11000u);
        EXPECT_LT(g_xbe.entry, 0x10000u + g_xbe.image_size);
        if (c.image_size) {
            EXPECT_EQ(g_xbe.image_size, c.image_size);
        }
        ASSERT_GE(g_xbe.nsections, 1u);
        EXPECT_STREQ(xbe_section_name(&g_xbe.sections[0]), ".text");
        // The title's code is in place at its native address.
        const XbeSectionHeader* s = &g_xbe.sections[0];
        EXPECT_NE(*(uint8_t*)(uintptr_t)s->VirtualAddress, 0);
    }
}

TEST(XbeLoad, VirtualTailStaysZero)
{
    ASSERT_TRUE(xbe_load(fixture("fx_grow_virtual").c_str()));
    const XbeSectionHeader* s = &g_xbe.sections[g_xbe.nsections - 1];
    // Dirty the bytes beyond the section's file data, so that the second load has to clear them
    // itself. Memory that merely started out as zero would otherwise pass.
    memset((void*)(uintptr_t)(s->VirtualAddress + s->RawSize), 0xCC, s->VirtualSize - s->RawSize);
    ASSERT_TRUE(xbe_load(fixture("fx_grow_virtual").c_str()));
    ASSERT_GT(s->VirtualSize, s->RawSize);
    const uint8_t* tail = (const uint8_t*)(uintptr_t)(s->VirtualAddress + s->RawSize);
    for (uint32_t i = 0; i < s->VirtualSize - s->RawSize; i++) ASSERT_EQ(tail[i], 0) << i;
}

TEST(XbeLoad, RefusalsLogOneLineAndLeaveTheRegionAlone)
{
    struct Case {
        const char* name;
        const char* line;
    } cases[] = {
        {"fx_end_plus1", "unexpected XBE layout base=00010000 size=004a0001$"},
        {"fx_base", "unexpected XBE layout base=00020000 size="},
        {"fx_short", "fx_short.xbe: too short for an XBE header \\(256 bytes\\)$"},
        {"fx_magic", "fx_magic.xbe is not an XBE$"},
        {"fx_raw_past_end", "section 0 raw range [0-9a-f]+\\+[0-9a-f]+ runs past the end of the file$"},
        {"fx_virt_outside", "section 0 virtual range 00010800\\+[0-9a-f]+ outside 00011000-[0-9a-f]{8}$"},
        {"fx_entry_outside", "fx_entry_outside.xbe: entry point 00001000 outside the image$"},
        {"fx_thunk_outside", "kernel thunk table 004b0000 outside the image$"},
        {"fx_headers_past_file", "size of headers 100000 outside the file \\([0-9]+ bytes\\)$"},
        {"fx_sections_outside", "section headers 00010f00 \\([0-9]+\\) outside the header$"},
        {"no_such_file", "cannot open .*no_such_file.xbe$"},
    };
    // A good load comes first to give the region known contents. Its entry byte is then compared
    // after each refusal.
    ASSERT_TRUE(xbe_load(fixture("hello").c_str()));
    uint32_t entry = g_xbe.entry;
    uint8_t first = *(uint8_t*)(uintptr_t)entry;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a fresh log file, so the counts below cover one load only.
        LogFile log;
        EXPECT_FALSE(xbe_load(fixture(c.name).c_str()));
        EXPECT_EQ(log.count(c.line), 1) << c.line;
        // The pattern matches any line that is not empty. Together with the check above, it proves
        // that the expected message is the whole log.
        EXPECT_EQ(log.count("."), 1) << "one line only";
        EXPECT_EQ(*(uint8_t*)(uintptr_t)entry, first);
    }
}

// Fields the loader only reads through checks: a bad one loads with a safe value.
TEST(XbeLoad, OutOfPlaceCertificateAndSectionNameAreReadSafely)
{
    {
        LogFile log;
        ASSERT_TRUE(xbe_load(fixture("fx_cert_outside").c_str()));
        // A certificate outside the image gives title id 0 instead of failing the load.
        EXPECT_EQ(g_xbe.title_id, 0u);
        EXPECT_EQ(log.count("XBE loaded: entry=[0-9a-f]{8} thunk=[0-9a-f]{8} title=00000000$"), 1);
    }
    {
        LogFile log;
        ASSERT_TRUE(xbe_load(fixture("fx_name_outside").c_str()));
        EXPECT_STREQ(xbe_section_name(&g_xbe.sections[0]), "?");
        // The section line pads the name to a fixed width, so the spaces after the question mark
        // are part of what is checked.
        EXPECT_EQ(log.count("section \\?          00011000-"), 1);
        EXPECT_EQ(g_xbe.title_id, 0x57440001u);
    }
}

TEST(XbeLoad, EmptyThunkTableBindsNothing)
{
    ASSERT_TRUE(xbe_load(fixture("hello").c_str()));
    uint32_t* t = (uint32_t*)(uintptr_t)g_xbe.kernel_thunk;
    // The thunk table ends at a zero entry, so a zero in first place means there is nothing to
    // bind, and the call must not write over it.
    ASSERT_EQ(t[0], 0u);
    xbe_resolve_kernel_imports();
    EXPECT_EQ(t[0], 0u);
}

TEST(XbeDecode, RetailKeyWinsWhenItsEntryIsInside)
{
    // The two keys differ in bits 26-29, so only an image far larger than the
    // region can hold both decodings: there the retail one must still win.
    const uint32_t both_inside = 0x11000 ^ kXbeEntryRetail ^ kXbeEntryDebug;
    // The end is exclusive: base 0x10000 plus size 0x10000 puts 0x20000 outside. The second row
    // still expects 0x20000 from the debug key, so that key is the fallback and its result is not
    // range checked. In the third row the retail key gives 0xFFFF, one below the base. The thunk
    // always follows the key chosen for the entry, so an encoded thunk of 0 decodes to the debug
    // thunk key itself.
    struct Case {
        const char* what;
        uint32_t enc_entry, enc_thunk, image_size;
        bool debug;
        uint32_t entry, thunk;
    } cases[] = {
        {"retail inside", 0x11000 ^ kXbeEntryRetail, 0x12000 ^ kXbeThunkRetail, 0x10000, false, 0x11000, 0x12000},
        {"retail just past the end: debug", 0x20000 ^ kXbeEntryDebug, 0x12000 ^ kXbeThunkDebug, 0x10000, true,
         0x20000, 0x12000},
        {"retail below the base: debug", 0xFFFF ^ kXbeEntryRetail, 0, 0x10000, true, 0xFFFF ^ kXbeEntryRetail ^
         kXbeEntryDebug, kXbeThunkDebug},
        {"both inside: retail", 0x11000 ^ kXbeEntryRetail, 0x12000 ^ kXbeThunkRetail, both_inside, false, 0x11000,
         0x12000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t e = 0, t = 0;
        // Starts as the opposite of the expected answer, so a decoder that never sets it fails.
        bool dbg = !c.debug;
        xbe_decode_addrs(c.enc_entry, c.enc_thunk, c.image_size, &e, &t, &dbg);
        EXPECT_EQ(dbg, c.debug);
        EXPECT_EQ(e, c.entry);
        EXPECT_EQ(t, c.thunk);
    }
}

}  // namespace
