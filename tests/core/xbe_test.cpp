// Loader tests: this executable has the runtime's image layout, so xbe_load
// really fills the title region and swaps the header page.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "log.h"
#include "xbe.h"

namespace {

std::string fixture(const char* name) { return std::string(WM_TITLES_DIR) + "/" + name + ".xbe"; }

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
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(xbe_load(fixture(c.name).c_str()));
        EXPECT_EQ(*(uint16_t*)0x10000, 0x5A4D);  // "MZ"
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
    memset((void*)(uintptr_t)(s->VirtualAddress + s->RawSize), 0xCC, s->VirtualSize - s->RawSize);
    ASSERT_TRUE(xbe_load(fixture("fx_grow_virtual").c_str()));
    ASSERT_GT(s->VirtualSize, s->RawSize);
    const uint8_t* tail = (const uint8_t*)(uintptr_t)(s->VirtualAddress + s->RawSize);
    for (uint32_t i = 0; i < s->VirtualSize - s->RawSize; i++) ASSERT_EQ(tail[i], 0) << i;
}

TEST(XbeLoad, RefusalsLeaveTheRegionAlone)
{
    const char* bad[] = {"fx_end_plus1", "fx_short", "fx_magic", "fx_raw_past_end", "fx_virt_outside",
                         "fx_base", "no_such_file"};
    ASSERT_TRUE(xbe_load(fixture("hello").c_str()));
    uint32_t entry = g_xbe.entry;
    uint8_t first = *(uint8_t*)(uintptr_t)entry;
    for (const char* name : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(xbe_load(fixture(name).c_str()));
        EXPECT_EQ(*(uint8_t*)(uintptr_t)entry, first);
    }
}

TEST(XbeLoad, EmptyThunkTableBindsNothing)
{
    ASSERT_TRUE(xbe_load(fixture("hello").c_str()));
    uint32_t* t = (uint32_t*)(uintptr_t)g_xbe.kernel_thunk;
    ASSERT_EQ(t[0], 0u);
    xbe_resolve_kernel_imports();
    EXPECT_EQ(t[0], 0u);
}

TEST(XbeDecode, RetailKeyWinsWhenItsEntryIsInside)
{
    uint32_t e, t;
    bool dbg;
    xbe_decode_addrs(0x11000 ^ kXbeEntryRetail, 0x12000 ^ kXbeThunkRetail, 0x10000, &e, &t, &dbg);
    EXPECT_FALSE(dbg);
    EXPECT_EQ(e, 0x11000u);
    EXPECT_EQ(t, 0x12000u);
    // Just past the image: retail is rejected, debug keys apply.
    xbe_decode_addrs(0x20000 ^ kXbeEntryDebug, 0x12000 ^ kXbeThunkDebug, 0x10000, &e, &t, &dbg);
    EXPECT_TRUE(dbg);
    EXPECT_EQ(e, 0x20000u);
    EXPECT_EQ(t, 0x12000u);
    // Below the base with retail: debug.
    xbe_decode_addrs(0xFFFF ^ kXbeEntryRetail, 0, 0x10000, &e, &t, &dbg);
    EXPECT_TRUE(dbg);
}

}  // namespace
