// The window loop's pure decisions: letterboxing, mouse capture, the cursor's
// display count, and the screenshot file format.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "video/present.h"

namespace {

// The expected x and y are the shares of the window's width and height that the picture covers.
// 1600 x 900 is 1.78 wide for 1 high, so a 4:3 picture at full height takes 1.33 / 1.78 = 0.75 of
// the width.
TEST(Letterbox, BarsFollowTheWiderSide)
{
    struct Case {
        int w, h;
        float aspect, x, y;
    } cases[] = {
        {1600, 900, 4.0f / 3.0f, 0.75f, 1.0f},      // bars left and right
        {1000, 1000, 16.0f / 9.0f, 1.0f, 0.5625f},  // bars top and bottom
        {1280, 960, 16.0f / 9.0f, 1.0f, 0.75f},
        {1280, 960, 4.0f / 3.0f, 1.0f, 1.0f},       // exact fit
        {800, 600, 0.0f, 1.0f, 1.0f},               // no aspect: 4:3
        {800, 0, 16.0f / 9.0f, 1.0f, 0.5625f},      // no height: a square window
    };
    for (const Case& c : cases) {
        VideoScale s = video_letterbox_scale(c.w, c.h, c.aspect);
        EXPECT_FLOAT_EQ(s.x, c.x) << c.w << "x" << c.h;
        EXPECT_FLOAT_EQ(s.y, c.y) << c.w << "x" << c.h;
    }
}

// The first view is accepted, and every refused one differs from it in a single respect, so a
// failure names the condition that was missed. The last four numbers are the rectangle's left,
// top, right and bottom; an empty one has equal edges, such as top and bottom both 100.
TEST(MouseCapture, WantedOnlyForAVisibleForegroundWindowTheTitleAsksFor)
{
    const CaptureView ok = {false, true, false, true, 100, 100, 900, 700};
    EXPECT_TRUE(video_capture_wanted(ok));
    struct Case {
        const char* what;
        CaptureView v;
    } refused[] = {
        {"move or size loop", {true, true, false, true, 100, 100, 900, 700}},
        {"not foreground", {false, false, false, true, 100, 100, 900, 700}},
        {"minimised", {false, true, true, true, 100, 100, 900, 700}},
        {"title does not ask", {false, true, false, false, 100, 100, 900, 700}},
        {"zero height", {false, true, false, true, 100, 100, 900, 100}},
        {"zero width", {false, true, false, true, 100, 100, 100, 700}},
    };
    for (const Case& c : refused) EXPECT_FALSE(video_capture_wanted(c.v)) << c.what;
}

// An absolute packet is classed as such whatever its deltas are, even 0, 0. For a relative packet
// the deltas decide: one that moves nothing is ignored.
TEST(MouseCapture, RawPacketsAndTheFallbackTimer)
{
    EXPECT_EQ(video_raw_mouse_kind(true, 0, 0), RAW_MOUSE_ABSOLUTE) << "the first absolute packet falls back";
    EXPECT_EQ(video_raw_mouse_kind(true, 5, 5), RAW_MOUSE_ABSOLUTE);
    EXPECT_EQ(video_raw_mouse_kind(false, 0, -1), RAW_MOUSE_MOTION);
    EXPECT_EQ(video_raw_mouse_kind(false, 0, 0), RAW_MOUSE_IGNORED);

    // The fallback needs four things at once: capture active, no raw packet seen, a cursor that
    // moved, and 75 ms gone. Each row that is not due breaks exactly one of them.
    struct Case {
        bool active, seen, moved;
        uint32_t ms;
        bool due;
    } cases[] = {
        {true, false, true, 75, true},    // no packet, cursor moved, 75 ms
        {true, false, true, 74, false},   // not before the delay
        {true, false, false, 500, false}, // the cursor never moved
        {true, true, true, 500, false},   // a packet came
        {false, false, true, 500, false}, // already on the cursor
    };
    for (const Case& c : cases)
        EXPECT_EQ(video_raw_fallback_due(c.active, c.seen, c.moved, c.ms), c.due) << c.ms << " ms";
}

// A global, because the callback has the signature of ShowCursor and so no argument to carry a
// context.
int g_display_count;
// Like ShowCursor, it returns the display count after the change; the cursor is hidden while that
// count is below zero.
int __stdcall fake_show_cursor(int show) { return show ? ++g_display_count : --g_display_count; }

TEST(MouseCapture, TheCursorIsShownAsOftenAsItWasHidden)
{
    // From 2 it takes three hides to reach -1, and three shows bring back 2. From -1 the cursor is
    // hidden already, yet one call is still made, since the count is learnt by changing it; the
    // count goes to -2 and one show restores -1.
    for (int start : {0, 2, -1, 5}) {
        g_display_count = start;
        int calls = video_hide_cursor(fake_show_cursor);
        EXPECT_LT(g_display_count, 0) << start;
        EXPECT_EQ(calls, start < 0 ? 1 : start + 1) << start;
        video_show_cursor(calls, fake_show_cursor);
        EXPECT_EQ(g_display_count, start);
    }
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Reads four bytes, lowest first, with no bounds check: at + 3 must lie inside the buffer.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24; }

TEST(Screenshot, BmpHeaderAndRowPadding)
{
    // A row is three bytes a pixel, rounded up to a multiple of four: one pixel gives 3, hence 4.
    EXPECT_EQ(video_bmp_row_size(1600), 4800u);
    EXPECT_EQ(video_bmp_row_size(1599), 4800u) << "4797 rounded up";
    EXPECT_EQ(video_bmp_row_size(1), 4u);

    char dir[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    // The process id keeps test runs that go on at the same time from sharing a file.
    std::string path = std::string(dir) + "wm_bmp_test_" + std::to_string(GetCurrentProcessId()) + ".bmp";
    // 3 x 2 pixels: rows of 9 bytes padded to 12.
    const uint8_t rows[18] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    ASSERT_TRUE(video_write_bmp(path.c_str(), rows, 3, 2));
    std::vector<uint8_t> b = read_file(path);
    // Deleted before the checks, so that a failed assertion leaves no file behind.
    remove(path.c_str());
    // 54 is the 14-byte file header plus the 40-byte info header; 24 is two rows of 12.
    ASSERT_EQ(b.size(), 54u + 24u);
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(le32(b, 2), 78u) << "file size";
    EXPECT_EQ(le32(b, 10), 54u) << "pixel offset";
    EXPECT_EQ(le32(b, 14), 40u);
    EXPECT_EQ(le32(b, 18), 3u);
    EXPECT_EQ(le32(b, 22), 2u) << "positive height: bottom row first";
    EXPECT_EQ(b[26] | b[27] << 8, 1);
    EXPECT_EQ(b[28] | b[29] << 8, 24);
    EXPECT_EQ(le32(b, 30), 0u) << "no compression";
    EXPECT_EQ(le32(b, 34), 24u) << "image size";
    // The input rows are packed without gaps and keep their order; the three padding bytes after
    // each must be zero.
    const uint8_t pixels[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 54, b.end()), std::vector<uint8_t>(pixels, pixels + 24));
    // A file that cannot be created must be reported by the return value.
    EXPECT_FALSE(video_write_bmp("Z:\\no\\such\\folder\\x.bmp", rows, 3, 2));
}

}  // namespace
