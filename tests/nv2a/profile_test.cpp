/*
 * Checks the flip and frame statistics by handing the profiler made-up microsecond times, so those
 * results do not depend on the host's speed. A flip call stamps the time from which a later
 * flip-stall call measures the frame; the stall call also moves the working counters into a
 * history ring, where the value getter reads the last closed frame. This state is global, so the
 * fixture clears it before and after its tests. The scope timers use global arrays of their own
 * and a real clock, and their test clears those arrays itself.
 */
#include <gtest/gtest.h>


#include "log_capture.h"
#include "nv2a/pgraph/profile.h"

namespace {

constexpr int64_t kStart = 5000000000;  // us: any time well after the clock's start

class Profile : public ::testing::Test {
protected:
    void SetUp() override { nv2a_profile_reset(); }
    void TearDown() override { nv2a_profile_reset(); }
};

TEST_F(Profile, HitchLineOnlyForGapsAboveFiftyMilliseconds)
{
    // The gap must be greater than 50000 us: 50001 logs a line, though the text shows whole
    // milliseconds only, 50001 / 1000 = 50.
    struct {
        int64_t gap_us;
        int lines;
        const char* text;
    } cases[] = {
        {60000, 1, "hitch: 60 ms between flips"},
        {50000, 0, "hitch:"},
        {50001, 1, "hitch: 50 ms between flips"},
        {16667, 0, "hitch:"},
        {1250000, 1, "hitch: 1250 ms between flips"},
    };
    for (const auto& c : cases) {
        // Without this, the case's first flip at kStart would be compared with the last flip of
        // the case before.
        nv2a_profile_reset();
        LogCapture log;
        nv2a_profile_increment_at(kStart);
        EXPECT_EQ(log.count("hitch:"), 0) << "the first flip has nothing to compare with";
        nv2a_profile_increment_at(kStart + c.gap_us);
        EXPECT_EQ(log.count(c.text), c.lines) << c.gap_us;
        EXPECT_EQ(log.count("hitch:"), c.lines) << c.gap_us;
    }
}

TEST_F(Profile, FlipRateSettlesAtSixtyAndIsRefreshedEveryQuarterSecond)
{
    int64_t now = kStart;
    for (int i = 0; i < 60; i++, now += 16667) nv2a_profile_increment_at(now);
    for (int round = 0; round < 8; round++) {
        // Zero marks the rate as not yet refreshed; the bound of 100 flips ends the loop if it
        // never is.
        g_nv2a_stats.increment_fps = 0;
        int flips = 0;
        while (g_nv2a_stats.increment_fps == 0 && flips < 100) {
            nv2a_profile_increment_at(now);
            now += 16667;
            flips++;
        }
        // 15 x 16667 us = 250005 us, the first multiple past the quarter second.
        EXPECT_LE(flips, 15) << "a window closes after 250 ms of flips";
        uint32_t fps = g_nv2a_stats.increment_fps;
        // 1000000 / 16667 is just under 60, so cutting gives 59 and rounding gives 60.
        EXPECT_TRUE(fps == 59 || fps == 60) << fps;
    }
}

TEST_F(Profile, FrameCloseMeasuresFromTheLastFlip)
{
    nv2a_profile_increment_at(kStart);
    nv2a_profile_inc_counter(NV2A_PROF_BEGIN_ENDS);
    nv2a_profile_inc_counter(NV2A_PROF_BEGIN_ENDS);
    nv2a_profile_inc_counter(NV2A_PROF_TEX_UPLOAD);
    nv2a_profile_flip_stall_at(kStart + 33999);
    EXPECT_EQ(g_nv2a_stats.frame_count, 1u);
    EXPECT_EQ(g_nv2a_stats.frame_history[0].mspf, 33);
    EXPECT_EQ(nv2a_profile_get_counter_value(NV2A_PROF_BEGIN_ENDS), 2);
    EXPECT_EQ(nv2a_profile_get_counter_value(NV2A_PROF_TEX_UPLOAD), 1);
    EXPECT_EQ(nv2a_profile_get_counter_value(NV2A_PROF_CLEAR), 0);
    EXPECT_EQ(g_nv2a_stats.frame_working.counters[NV2A_PROF_BEGIN_ENDS], 0) << "the working frame starts afresh";
    // A second close without a flip still measures from that same flip.
    nv2a_profile_flip_stall_at(kStart + 50000);
    EXPECT_EQ(g_nv2a_stats.frame_history[1].mspf, 50);
}

TEST_F(Profile, RingWrapsAndTheLastClosedFrameIsRead)
{
    // The ring has 300 slots. Close 299 fills the last one and takes frame_ptr back to 0, so the
    // getter must step back across the wrap to find that frame. Close 300 overwrites slot 0, while
    // frame_count goes on counting.
    for (int i = 0; i < 301; i++) {
        g_nv2a_stats.frame_working.counters[NV2A_PROF_DRAW_ARRAYS] = i + 1;
        nv2a_profile_flip_stall_at(kStart + i);
        EXPECT_EQ(nv2a_profile_get_counter_value(NV2A_PROF_DRAW_ARRAYS), i + 1) << "after close " << i;
        if (i == 299) {
            EXPECT_EQ(g_nv2a_stats.frame_ptr, 0u);
        }
    }
    EXPECT_EQ(g_nv2a_stats.frame_ptr, 1u);
    EXPECT_EQ(g_nv2a_stats.frame_count, 301u);
    EXPECT_EQ(g_nv2a_stats.frame_history[0].counters[NV2A_PROF_DRAW_ARRAYS], 301);
}

TEST_F(Profile, CounterNamesAndRange)
{
    EXPECT_STREQ(nv2a_profile_get_counter_name(NV2A_PROF_FINISH_VERTEX_BUFFER_DIRTY), "FINISH_VERTEX_BUFFER_DIRTY");
    EXPECT_STREQ(nv2a_profile_get_counter_name(NV2A_PROF_BEGIN_ENDS), "BEGIN_ENDS");
    EXPECT_STREQ(nv2a_profile_get_counter_name(NV2A_PROF_INLINE_ELEMENTS), "INLINE_ELEMENTS");
    EXPECT_STREQ(nv2a_profile_get_counter_name(NV2A_PROF_GEOM_BUFFER_UPDATE_1), "GEOM_BUFFER_UPDATE_1");
    EXPECT_STREQ(nv2a_profile_get_counter_name(NV2A_PROF_QUEUE_SUBMIT_5), "QUEUE_SUBMIT_5");
    EXPECT_EQ(NV2A_PROF_BEGIN_ENDS, 16);
    EXPECT_EQ(NV2A_PROF_INLINE_ELEMENTS, 20);
    EXPECT_EQ(NV2A_PROF_GEOM_BUFFER_UPDATE_1, 29);
    EXPECT_EQ(NV2A_PROF_QUEUE_SUBMIT_1, 40);
    EXPECT_EQ(NV2A_PROF__COUNT, 45);
    EXPECT_STREQ(nv2a_profile_get_counter_name(NV2A_PROF__COUNT), "");
    EXPECT_STREQ(nv2a_profile_get_counter_name(0xFFFFFFFFu), "");
    EXPECT_EQ(nv2a_profile_get_counter_value(NV2A_PROF__COUNT), 0);
    EXPECT_EQ(nv2a_profile_get_counter_value(0xFFFFFFFFu), 0);
}

TEST_F(Profile, TimeSinceFlipIsZeroBeforeTheFirst)
{
    // With no flip yet the answer is 0, not the distance from the clock's own zero, which would be
    // 5000000000 here.
    EXPECT_EQ(nv2a_us_since_flip_at(kStart), 0);
    EXPECT_EQ(nv2a_us_since_flip(), 0);
    nv2a_profile_increment_at(kStart);
    EXPECT_EQ(nv2a_us_since_flip_at(kStart + 1234), 1234);
}

TEST(ProfScope, RecordsOnlyWhenTimingWasOnAtItsStart)
{
    bool saved = g_ps_enabled;
    for (int i = 0; i < PS__COUNT; i++) g_ps_ticks[i] = g_ps_calls[i] = 0;

    g_ps_enabled = false;
    { ProfScope s(PS_PUSHER); }
    {
        ProfScope s(PS_SHADERS);
        g_ps_enabled = true;  // switched on inside: this scope still records nothing
    }
    EXPECT_EQ(g_ps_calls[PS_PUSHER], 0);
    EXPECT_EQ(g_ps_calls[PS_SHADERS], 0);
    EXPECT_EQ(g_ps_ticks[PS_SHADERS], 0);

    { ProfScope s(PS_PUSHER); }
    {
        ProfScope s(PS_PUSHER);
        // Spins until the clock has moved at least once inside the scope; two equal readings would
        // add 0 ticks and fail the check below.
        for (int64_t t0 = ps_now(); ps_now() == t0;) {
        }
    }
    EXPECT_EQ(g_ps_calls[PS_PUSHER], 2);
    EXPECT_GT(g_ps_ticks[PS_PUSHER], 0);
    EXPECT_STREQ(g_ps_names[PS_PUSHER], "PUSHER");
    EXPECT_STREQ(g_ps_names[PS_VERTEX_ATTRS], "vtx_attrs");
    EXPECT_STREQ(g_ps_names[PS_VK_PRESENT_WAIT], "vk_present_wait");

    g_ps_enabled = saved;
    for (int i = 0; i < PS__COUNT; i++) g_ps_ticks[i] = g_ps_calls[i] = 0;
}

}  // namespace
