// Sample fetch from buffers and stream segments in fabricated guest RAM.
#include <gtest/gtest.h>

#include <cmath>

#include "apu/apu.h"
#include "apu_fixture.h"

namespace {

// Pulls 32-frame blocks straight from voice_resample_callback, with no mixer or list walk around
// it. Each test writes samples into guest RAM, has Fetch::voice() fill the voice's record, then
// lets Fetch::call() fetch a block as left/right float pairs. Position and active flag live in the
// guest record, so repeated calls continue where the last one stopped, and the checks read them
// back with the notifier bytes and interrupt status.
constexpr uint32_t kActive = 1u << 21;
constexpr uint32_t kBuf = 0x10000;  // the buffer, through the identity table
constexpr uint32_t kS16 = (1u << 30) | (1u << 28);
constexpr uint32_t kAdpcm = 2u << 30;
constexpr uint32_t kStereo = 1u << 27, kLoop = 1u << 25, kStream = 1u << 24, kPersist = 1u << 23;

struct Fetch {
    ApuTestDevice& t;
    uint32_t v;
    float out[64];
    // ebo is the last frame played, not one past it, and lbo is the frame a looping voice returns
    // to after it. Calling this again also rewinds a voice that has already played.
    void voice(uint32_t fmt, uint32_t cbo, uint32_t ebo, uint32_t lbo = 0)
    {
        t.blank_voice(v);
        t.set_rec(v, 0x04, fmt);
        t.set_rec(v, 0x20, kBuf);
        t.set_rec(v, 0x24, lbo);
        t.set_rec(v, 0x58, cbo);
        t.set_rec(v, 0x5C, ebo);
        t.set_rec(v, 0x54, kActive);
    }
    void call()
    {
        MCPXAPUVoiceFilter* f = &t.d->vp.filters[v];
        // The callback receives just the filter, so the filter must name its voice first. It has
        // to report 32 frames even when the voice ends inside the block.
        f->voice = (uint16_t)v;
        float* data = nullptr;
        EXPECT_EQ(voice_resample_callback(f, &data), 32);
        EXPECT_EQ(data, f->resample_buf);
        memcpy(out, data, sizeof out);
    }
    bool active() { return t.rec(v, 0x54) & kActive; }
    uint32_t cbo() { return t.rec(v, 0x58) & 0xFFFFFF; }
};

void put16(ApuTestDevice& t, uint32_t pa, int16_t s) { memcpy(t.at(pa), &s, 2); }

// With ebo 9, ten frames play and the other 22 are zero. The buffer holds 16 non-zero samples, so
// reading past ebo would show up in the output.
TEST(VpFetch, OneShotBufferEndsAndPadsWithSilence)
{
    ApuTestDevice t;
    for (int i = 0; i < 16; i++) put16(t, kBuf + 2 * i, (int16_t)(1000 * (i + 1)));
    Fetch f{t, 70};
    f.voice(kS16, 0, 9);
    f.call();
    for (int i = 0; i < 32; i++) {
        float want = i <= 9 ? 1000.0f * (i + 1) / 32768.0f : 0.0f;
        EXPECT_EQ(f.out[2 * i], want) << i;
        EXPECT_EQ(f.out[2 * i + 1], want) << i;  // mono: right = left
    }
    EXPECT_FALSE(f.active());
    EXPECT_EQ(f.cbo(), 9u);
    // Notifiers are 16 bytes each, four per voice, after two leading ones: voice 70 starts at
    // entry 282.
    EXPECT_EQ(t.at(kNotifiers + 16 * (2 + 4 * 70))[14], 1);
}

TEST(VpFetch, LoopContinuesAtTheLoopStartAcrossCalls)
{
    ApuTestDevice t;
    for (int i = 0; i < 10; i++) put16(t, kBuf + 2 * i, (int16_t)i);
    Fetch f{t, 71};
    f.voice(kS16 | kLoop, 0, 9, 4);
    std::vector<int> got;
    // Three calls give 96 frames: 0 to 9 once, then 4 to 9 over and over. The first block ends on
    // sample 7, so the second must open with 8.
    for (int call = 0; call < 3; call++) {
        f.call();
        for (int i = 0; i < 32; i++) got.push_back((int)std::lround(f.out[2 * i] * 32768));
    }
    std::vector<int> want;
    for (int i = 0; i <= 9; i++) want.push_back(i);
    while (want.size() < got.size())
        for (int i = 4; i <= 9 && want.size() < got.size(); i++) want.push_back(i);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(f.active());
}

TEST(VpFetch, LoopStartPastTheEndDoesNotSpin)
{
    ApuTestDevice t;
    Fetch f{t, 72};
    f.voice(kS16 | kLoop, 0, 3, 10);
    // The check is mainly that this call returns.
    f.call();
    EXPECT_TRUE(f.active());
}

TEST(VpFetch, StereoContainersAndWidths)
{
    ApuTestDevice t;
    struct Case {
        uint32_t fmt;
        uint32_t left, right;
        unsigned bytes;
        float want_l, want_r;
    } cases[] = {
        {(0u << 30) | (0u << 28), 0xC0, 0x40, 1, 0.5f, -0.5f},
        {kS16, 0x4000, 0xC000, 2, 0.5f, -0.5f},
        {(3u << 30) | (2u << 28), 0x00200000, 0xFFE00000, 4, 0.25f, -0.25f},
        {(3u << 30) | (3u << 28), 0x20000000, 0xE0000000, 4, 0.25f, -0.25f},
    };
    for (const Case& c : cases) {
        // Copies the low bytes of each value, the right container directly after the left. In the
        // third case a 24-bit sample sits in 4 bytes: 0x200000 / 2^23 = 0.25.
        memcpy(t.at(kBuf), &c.left, c.bytes);
        memcpy(t.at(kBuf + c.bytes), &c.right, c.bytes);
        Fetch f{t, 73};
        f.voice(c.fmt | kStereo | (1u << 16), 0, 0);  // two containers per frame
        f.call();
        EXPECT_EQ(f.out[0], c.want_l) << std::hex << c.fmt;
        EXPECT_EQ(f.out[1], c.want_r) << std::hex << c.fmt;
    }
}

TEST(VpFetch, AdpcmPositionSelectsItsBlock)
{
    ApuTestDevice t;
    uint8_t* b = t.at(kBuf);
    memset(b, 0, 72);
    // A mono block is 36 bytes for 64 samples, so position 64 is the first sample of the block at
    // byte 36. That sample is the predictor itself, 0x04D2 = 1234.
    b[36] = 0xD2;  // block 1: predictor 1234, index 0
    b[37] = 0x04;
    Fetch f{t, 74};
    f.voice(kAdpcm, 64, 127);
    f.call();
    EXPECT_EQ(f.out[0], 1234.0f / 32768.0f);
    EXPECT_EQ(f.cbo(), 96u);

    b[36 + 2] = 200;  // an invalid step index: the block plays as silence
    f.voice(kAdpcm, 64, 127);
    f.out[0] = 1;
    f.call();
    for (float s : f.out) EXPECT_EQ(s, 0.0f);
}

void segment(ApuTestDevice& t, uint32_t index, uint32_t start, uint32_t len)
{
    t.w32(kSslTable + 8 * index, start);
    t.w32(kSslTable + 8 * index + 4, len | (1u << 16));  // s16, mono
}

TEST(VpFetch, StreamPlaysListAThenListBWithNotifiers)
{
    ApuTestDevice t;
    for (uint32_t s = 0; s < 4; s++) {
        for (int i = 0; i < 10; i++) put16(t, 0x20000 + 0x100 * s + 2 * i, (int16_t)(100 * (s + 1)));
        segment(t, s, 0x20000 + 0x100 * s, 10);
    }
    Fetch f{t, 75};
    f.voice(kS16 | kStream | kPersist, 0, 0);
    // List A is segments 0 to 2 and list B is segment 3. Of the 32 frames, 30 use up list A and
    // two come from segment 3, hence list index 1 and position 2.
    t.d->vp.ssl[75] = {{0, 3}, {3, 1}, 0, 0};
    f.call();
    for (int i = 0; i < 32; i++) EXPECT_EQ(f.out[2 * i], 100.0f * (i / 10 + 1) / 32768.0f) << i;
    EXPECT_EQ(t.d->vp.ssl[75].ssl_index, 1);
    EXPECT_EQ(t.at(kNotifiers + 16 * (2 + 4 * 75 + 0))[15], 1);
    EXPECT_EQ(t.at(kNotifiers + 16 * (2 + 4 * 75 + 1))[15], 0);
    EXPECT_EQ(t.d->regs[APU_ISTS] & 0x60, 0x60u);
    EXPECT_EQ(f.cbo(), 2u);
}

TEST(VpFetch, PersistentStreamWithEmptyListsStaysOnAndNotifies)
{
    ApuTestDevice t;
    Fetch f{t, 76};
    f.voice(kS16 | kStream | kPersist, 5, 0);
    t.d->vp.ssl[76] = {};
    for (int call = 0; call < 2; call++) {
        uint8_t* n = t.at(kNotifiers + 16 * (2 + 4 * 76));
        // Cleared in each round, so the second call has to notify again by itself.
        n[14] = n[15] = 0;
        t.d->regs[APU_ISTS] = 0;
        f.call();
        for (float s : f.out) EXPECT_EQ(s, 0.0f);
        EXPECT_TRUE(f.active());
        EXPECT_EQ(n[14], 1);
        EXPECT_EQ(t.d->regs[APU_ISTS] & 0x60, 0x60u);
        EXPECT_EQ(f.cbo(), 0u);
    }
    // Without persist an empty list ends the stream.
    f.voice(kS16 | kStream, 0, 0);
    // Written after voice(), which sets this word to the active bit alone.
    t.set_rec(76, 0x54, kActive | (6u << 28));  // in release
    f.call();
    EXPECT_FALSE(f.active());
}

TEST(VpFetchDeath, SegmentThatDisagreesWithTheVoice)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test again in a new process, so the device is built in the
    // body. Reaching exit(0) fails the test, which expects code 1.
    auto body = [&] {
        ApuTestDevice t;
        t.w32(kSslTable, 0x20000);
        t.w32(kSslTable + 4, 10 | (1u << 16) | (1u << 23));  // stereo segment
        Fetch f{t, 77};
        f.voice(kS16 | kStream | kPersist, 0, 0);
        t.d->vp.ssl[77] = {{0, 0}, {1, 0}, 0, 0};
        f.call();
        exit(0);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(1), "seg_s == stereo");
}

}  // namespace
