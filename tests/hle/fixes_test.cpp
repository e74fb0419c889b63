// Title fixes: the UI script patcher as a table, the patched copies the
// kernel serves for DVD paths, and the cached visibility answers against a
// device laid out in memory as the title's.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "hle/hle.h"
#include "hle_fixture.h"
#include "main.h"

namespace {

using hle_test::LogLines;
using hle_test::read_host;
using hle_test::write_host;

TEST(ScriptPatch, OffsetsFollowTheAspect)
{
    struct {
        float aspect;
        int hud;
    } rows[] = {{16.0f / 9.0f, 133}, {4.0f / 3.0f, 0}, {1.6f, 80}, {21.0f / 9.0f, 300}};
    for (const auto& r : rows) EXPECT_EQ(hle_hud_offset(r.aspect), r.hud) << r.aspect;
    EXPECT_EQ(hle_radar_x(16.0f / 9.0f), 813.0f);
    EXPECT_EQ(hle_radar_x(4.0f / 3.0f), 680.0f);
}

TEST(ScriptPatch, Table)
{
    const FilePatch one = {"\\t.cs", {{"aa", "b", 1}}};
    const FilePatch two = {"\\t.cs", {{"aa", "b", 2}}};
    const FilePatch grow = {"\\t.cs", {{"x", "xx@", 2}}};
    const FilePatch chain = {"\\t.cs", {{"a", "b", 1}, {"b", "c", 2}}};
    struct {
        const char* what;
        const FilePatch* fp;
        const char* in;
        const char* out;  // null: left unpatched
    } rows[] = {
        {"overlapping matches count once", &one, "aaa", "ba"},
        {"two apart", &two, "aaaa", "bb"},
        {"fewer than expected", &two, "aa", nullptr},
        {"more than expected", &one, "aa aa", nullptr},
        {"the replacement holds the text found; the HUD offset goes in", &grow, "x-x", "xx7-xx7"},
        {"a later patch sees the earlier ones' output", &chain, "ab", "cc"},
        {"a later count that differs leaves the whole file", &chain, "abb", nullptr},
    };
    for (const auto& r : rows) {
        std::string text = r.in;
        bool ok = hle_patch_script(*r.fp, 7, &text);
        EXPECT_EQ(ok, r.out != nullptr) << r.what;
        EXPECT_EQ(text, r.out ? r.out : r.in) << r.what;
    }
}

TEST(ScriptPatch, ListedFilesAndTheirCounts)
{
    const auto& list = widescreen_script_patches();
    ASSERT_EQ(list.size(), 5u);
    std::string uilib = "x float WIDTH_RATIO = 1.0; y";
    ASSERT_TRUE(hle_patch_script(list[0], 133, &uilib));
    EXPECT_EQ(uilib, "x float WIDTH_RATIO = 1.0; int HUDL = -133; int HUDR = 133; y");

    // A uihud.cs whose first bar position occurs once instead of twice.
    const FilePatch& hud = list[1];
    std::string text;
    for (const TextPatch& p : hud.patches)
        for (int i = 0; i < p.count; i++) text += std::string(p.find) + "\n";
    std::string whole = text;
    EXPECT_TRUE(hle_patch_script(hud, 133, &whole));
    std::string broken = text;
    broken.erase(broken.find("Position(90, 65)"), strlen("Position(90, 65); Size(125, 6); AbsCoord();\n"));
    LogLines log;
    EXPECT_FALSE(hle_patch_script(hud, 133, &broken));
    EXPECT_EQ(log.count("script patch: \\script\\ui\\uihud.cs: 'Position(90, 65); Size(125, 6); AbsCoord();' found 1 "
                        "times, expected 2 - file left unpatched"),
              1);
}

// DVD files through hle_file_override, as the kernel's open calls it.
class Override : public ::testing::Test {
protected:
    VideoConfig saved = g_video;
    std::string dvd = hle_test::game() + "\\script\\ui";
    void SetUp() override
    {
        CreateDirectoryA((hle_test::game() + "\\script").c_str(), nullptr);
        CreateDirectoryA(dvd.c_str(), nullptr);
        write_host(dvd + "\\uiscroll.cs", "a g_scw = 840; b");
        write_host(dvd + "\\uilib.cs", "float WIDTH_RATIO = 1.0;float WIDTH_RATIO = 1.0;");
        write_host(dvd + "\\other.cs", "g_scw = 840;");
        DeleteFileA((hle_test::save() + "\\patched\\uiscroll.cs").c_str());
        g_video.aspect = 16.0f / 9.0f;
        g_video.stretch_ui = false;
    }
    void TearDown() override { g_video = saved; }
};

TEST_F(Override, PatchedCopiesComeFromTheSaveFolder)
{
    const std::string host = dvd + "\\uiscroll.cs", patched = hle_test::save() + "\\patched\\uiscroll.cs";
    LogLines log;
    EXPECT_EQ(hle_file_override("\\Device\\CdRom0\\Script\\UI\\UIScroll.cs", host), patched) << "mixed case";
    EXPECT_EQ(read_host(patched), "a g_scw = 792; b");
    EXPECT_EQ(read_host(host), "a g_scw = 840; b") << "the game folder stays as it is";
    EXPECT_EQ(log.count("script patch: \\script\\ui\\uiscroll.cs -> " + patched + " (1 patches)"), 1);

    struct {
        const char* what;
        const char* xbox;
        std::string host;
    } served_as_is[] = {
        {"unlisted", "\\device\\cdrom0\\script\\ui\\other.cs", dvd + "\\other.cs"},
        {"counts differ", "\\device\\cdrom0\\script\\ui\\uilib.cs", dvd + "\\uilib.cs"},
        {"listed but missing", "\\device\\cdrom0\\script\\ui\\ui2.cs", dvd + "\\ui2.cs"},
        {"the root alone", "\\device\\cdrom0", hle_test::game()},
    };
    for (const auto& c : served_as_is) EXPECT_EQ(hle_file_override(c.xbox, c.host), c.host) << c.what;
}

TEST_F(Override, NoPatchedCopiesWithoutWidescreen)
{
    const std::string host = dvd + "\\uiscroll.cs";
    g_video.aspect = 4.0f / 3.0f;
    EXPECT_EQ(hle_file_override("\\device\\cdrom0\\script\\ui\\uiscroll.cs", host), host);
    g_video.aspect = 16.0f / 9.0f;
    g_video.stretch_ui = true;
    EXPECT_EQ(hle_file_override("\\device\\cdrom0\\script\\ui\\uiscroll.cs", host), host);
    EXPECT_EQ(GetFileAttributesA((hle_test::save() + "\\patched\\uiscroll.cs").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(Override, TheKernelOpensThePatchedCopy)
{
    uint32_t h = hle_test::open_file("\\Device\\CdRom0\\script\\ui\\uiscroll.cs");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(hle_test::read_all(h), "a g_scw = 792; b");
    hle_test::close_file(h);
}

// The title's device: a pointer at 0x239198 to a record whose report blocks
// table sits at +0x7D4 and whose stamp of reports not yet kicked off is at +0x2C.
struct Device {
    uint32_t words[0x800] = {};
    uint32_t* table[8] = {};
    uint32_t blocks[8][256 * 4] = {};
    Device()
    {
        for (int b = 0; b < 8; b++) table[b] = blocks[b];
        words[0x7D4 / 4] = (uint32_t)(uintptr_t)table;
        words[0x2C / 4] = 0x55;
        *(uint32_t*)(uintptr_t)0x239198 = (uint32_t)(uintptr_t)words;
    }
    uint32_t* entry(uint32_t index) { return blocks[index >> 8] + 4 * (index & 0xFF); }
    void complete(uint32_t index, uint32_t result, uint32_t stamp = 0x1234)
    {
        uint32_t* e = entry(index);
        e[0] = stamp;
        e[1] = 0x99;
        e[2] = result;
        e[3] = 0;
    }
    void pending(uint32_t index, uint32_t stamp)
    {
        uint32_t* e = entry(index);
        e[0] = stamp;
        e[3] = 0xFFFFFFFF;
    }
};

// The title's kick-off routine at 0x22CE60: counts its calls and pops its argument.
volatile uint32_t g_kickoffs;
void place_kickoff()
{
    uint8_t* at = (uint8_t*)(uintptr_t)0x22CE60;
    uint32_t counter = (uint32_t)(uintptr_t)&g_kickoffs;
    const uint8_t code[] = {0xFF, 0x05, (uint8_t)counter, (uint8_t)(counter >> 8), (uint8_t)(counter >> 16),
                            (uint8_t)(counter >> 24), 0xC2, 0x04, 0x00};  // inc dword [g_kickoffs]; ret 4
    memcpy(at, code, sizeof code);
    FlushInstructionCache(GetCurrentProcess(), at, sizeof code);
}

std::string vis_stats()
{
    char buf[128];
    hle_vis_stats(buf, sizeof buf);
    return buf;
}

TEST(Visibility, CachedAnswersForPendingReports)
{
    static Device dev;
    place_kickoff();
    vis_stats();
    uint32_t result = 0xEEEE;
    uint64_t stamp = 1;
    const uint32_t kIncomplete = 0x88760828;

    // Never answered: pending reports are incomplete, kicked off while still unsent.
    dev.pending(5, 0x55);
    g_kickoffs = 0;
    EXPECT_EQ(hle_GetVisibilityTestResult(5, &result, &stamp), kIncomplete);
    EXPECT_EQ(g_kickoffs, 1u);
    dev.pending(5, 0x54);
    EXPECT_EQ(hle_GetVisibilityTestResult(5, &result, nullptr), kIncomplete);
    EXPECT_EQ(g_kickoffs, 1u) << "already sent: no second kick-off";

    // Complete: the real result and stamp, then the cache answers the next pending one.
    dev.complete(5, 0);
    EXPECT_EQ(hle_GetVisibilityTestResult(5, &result, &stamp), 0u);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(stamp, 0x0000009900001234ull);
    dev.pending(5, 0x55);
    result = 0xEEEE;
    EXPECT_EQ(hle_GetVisibilityTestResult(5, &result, &stamp), 0u);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(stamp, 0u);
    // The same slot for another index is no answer for it.
    dev.pending(5 + 1024, 0x54);
    EXPECT_EQ(hle_GetVisibilityTestResult(5 + 1024, &result, nullptr), kIncomplete);
    // The real answer differs from the served 0 in visibility: a mismatch.
    dev.complete(5, 42);
    EXPECT_EQ(hle_GetVisibilityTestResult(5, &result, nullptr), 0u);
    EXPECT_EQ(result, 42u);
    dev.complete(5, 7);
    EXPECT_EQ(hle_GetVisibilityTestResult(5, &result, nullptr), 0u) << "not served since: no mismatch";
    EXPECT_EQ(vis_stats(), "vis real 3 cached 1 mismatch 1 incomplete 3");
    EXPECT_EQ(vis_stats(), "vis real 0 cached 0 mismatch 0 incomplete 0");
}

// Two title threads ask at once for indices that share a cache slot (9 and
// 1033): a cached answer is always the one of the asker's own index.
TEST(Visibility, IndicesSharingASlotNeverGetEachOthersAnswers)
{
    static Device dev;  // large: not on the stack
    std::atomic<bool> mixed{false};
    auto ask = [&](uint32_t index, uint32_t* entry) {
        for (int i = 0; i < 100000 && !mixed; i++) {
            entry[2] = index;  // its real result is its own index
            entry[3] = (i & 1) ? 0xFFFFFFFF : 0;
            uint32_t result = 0;
            if (hle_GetVisibilityTestResult(index, &result, nullptr) == 0 && result != index) mixed = true;
        }
    };
    std::thread a(ask, 9u, dev.entry(9)), b(ask, 1033u, dev.entry(1033));
    a.join();
    b.join();
    EXPECT_FALSE(mixed);
    vis_stats();
}

}  // namespace
