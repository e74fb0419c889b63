/*
 * Checks the runtime's settings, video encoder, display mode and PCI calls by calling them
 * directly and comparing their outputs with tables of expected values. Most output variables start
 * with a marker value, so a call that writes nothing, or too much, is noticed. The encoder and one
 * setting depend on the global g_video.aspect, which the first test changes and puts back.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/ktest.h"
#include "main.h"

// C linkage does not compare parameter types, so these declarations have to be kept in step with
// the definitions by hand.
extern "C" uint32_t __stdcall xk_ExQueryNonVolatileSetting(uint32_t, uint32_t*, uint8_t*, uint32_t, uint32_t*);
extern "C" void __stdcall xk_AvSendTVEncoderOption(uint32_t, uint32_t, uint32_t, uint32_t*);
extern "C" void __stdcall xk_HalReadWritePCISpace(uint32_t, uint32_t, uint32_t, uint8_t*, uint32_t, uint32_t);
extern "C" uint32_t __stdcall xk_AvGetSavedDataAddress();
extern "C" void __stdcall xk_AvSetSavedDataAddress(uint32_t);
void av_mode_size(uint32_t mode, int* width, int* height);

namespace {

// Reads a four-byte setting and checks status, type and length on the way, so callers compare only
// the value.
uint32_t setting(uint32_t index)
{
    uint32_t type = 0, v = 0xDEADBEEF, len = 0;
    EXPECT_EQ(xk_ExQueryNonVolatileSetting(index, &type, (uint8_t*)&v, 4, &len), 0u);
    EXPECT_EQ(type, 4u);
    EXPECT_EQ(len, 4u);
    return v;
}

TEST(Hal, SettingsAndEncoderFollowTheAspect)
{
    struct {
        float aspect;
        // An aspect of 1.5 gets the same values as 4:3, so only the wide picture switches them.
        uint32_t encoder6, setting8;
    } cases[] = {{16.0f / 9.0f, 0x004F0104, 0x000F0000}, {4.0f / 3.0f, 0x004E0104, 0x000E0000},
                 {1.5f, 0x004E0104, 0x000E0000}};
    float saved = g_video.aspect;
    for (auto& c : cases) {
        g_video.aspect = c.aspect;
        uint32_t r = 1;
        xk_AvSendTVEncoderOption(0, 6, 0, &r);
        EXPECT_EQ(r, c.encoder6) << c.aspect;
        xk_AvSendTVEncoderOption(0, 5, 0, &r);
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(setting(8), c.setting8) << c.aspect;
    }
    g_video.aspect = saved;
}

TEST(Hal, SettingTable)
{
    LogCapture log;
    struct {
        uint32_t index, value;
        // Indexes 2, 9 and 0x104 are known and silently zero; 3 and 0x200 also give 0 but must log
        // one line.
        bool logged;
    } cases[] = {{7, 1, false},    {0x103, 0x00400100, false}, {0x105, 1, false}, {2, 0, false},
                 {9, 0, false},    {0x104, 0, false},          {3, 0, true},      {0x200, 0, true}};
    for (auto& c : cases) {
        EXPECT_EQ(setting(c.index), c.value) << std::hex << c.index;
        char line[64];
        snprintf(line, sizeof line, "ExQueryNonVolatileSetting(%x) unknown -> 0", c.index);
        EXPECT_EQ(log.lines_with(line).size(), c.logged ? 1u : 0u) << line;
    }
}

TEST(Hal, ShortBuffersAndTheWholeBlock)
{
    uint32_t type = 0, len = 0;
    uint8_t buf[20];
    memset(buf, 0xA5, sizeof buf);
    // Two bytes cannot hold the four-byte value: the call reports the length needed and leaves the
    // buffer alone.
    xk_ExQueryNonVolatileSetting(7, &type, buf, 2, &len);
    EXPECT_EQ(len, 4u);
    for (uint8_t b : buf) EXPECT_EQ(b, 0xA5);
    // This index reads the block as a whole: 16 zero bytes, with the byte after them untouched.
    xk_ExQueryNonVolatileSetting(0xFFFF, &type, buf, 16, &len);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(len, 16u);
    for (int i = 0; i < 16; i++) EXPECT_EQ(buf[i], 0);
    EXPECT_EQ(buf[16], 0xA5);
    // Null outputs are allowed.
    EXPECT_EQ(xk_ExQueryNonVolatileSetting(8, nullptr, nullptr, 4, nullptr), 0u);
}

TEST(Hal, DisplayModeSizes)
{
    struct {
        uint32_t mode;
        int w, h;
    } cases[] = {{0x00000C01, 1920, 1080}, {0x00001101, 640, 480}, {0x00000A01, 1280, 720},
                 {0x00000601, 720, 576},   {0x00001001, 640, 576}, {0x00000001, 640, 480}};
    for (auto& c : cases) {
        int w = 0, h = 0;
        av_mode_size(c.mode, &w, &h);
        EXPECT_EQ(w, c.w) << std::hex << c.mode;
        EXPECT_EQ(h, c.h) << std::hex << c.mode;
    }
}

TEST(Hal, SavedDataAndPciSpace)
{
    xk_AvSetSavedDataAddress(0x80123000);
    EXPECT_EQ(xk_AvGetSavedDataAddress(), 0x80123000u);
    uint8_t pci[8];
    memset(pci, 0x77, sizeof pci);
    xk_HalReadWritePCISpace(0, 0, 0, pci, 6, 1);  // a write changes nothing
    EXPECT_EQ(pci[0], 0x77);
    // A read clears exactly the six bytes asked for.
    xk_HalReadWritePCISpace(0, 0, 0, pci, 6, 0);
    for (int i = 0; i < 6; i++) EXPECT_EQ(pci[i], 0);
    EXPECT_EQ(pci[6], 0x77);
}

}  // namespace
