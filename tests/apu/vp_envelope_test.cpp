// The volume and filter envelopes, one step per frame.
#include <gtest/gtest.h>

#include <cmath>

#include "apu/apu.h"
#include "apu_fixture.h"

namespace {

constexpr uint32_t kActive = 1u << 21;

struct Env {
    ApuTestDevice& t;
    uint32_t v;
    uint32_t state() { return t.rec(v, 0x54) >> 28; }
    uint32_t counter() { return t.rec(v, 0x34) & 0xFFFF; }
    uint32_t level() { return t.rec(v, 0x58) >> 24; }
    void set(uint32_t s, uint32_t n)
    {
        t.set_rec(v, 0x54, (t.rec(v, 0x54) & 0x0FFFFFFF) | (s << 28));
        t.set_rec(v, 0x34, (t.rec(v, 0x34) & 0xFFFF0000) | n);
    }
    float step()
    {
        return voice_step_envelope(t.d, (uint16_t)v, 0x08, 0x0C, 0x6C, 0xFFF, 0x58, 0xFF000000, 0x0000FFFF,
                                   0xF0000000);
    }
};

TEST(VpEnvelope, StatesStepOncePerFrame)
{
    ApuTestDevice t;
    t.blank_voice(1);
    t.set_rec(1, 0x54, kActive);
    Env e{t, 1};

    // Delay of 2 counts: two frames of silence, then attack.
    e.set(1, 2);
    EXPECT_EQ(e.step(), 0.0f);
    EXPECT_EQ(e.step(), 0.0f);
    EXPECT_EQ(e.state(), 1u);
    EXPECT_EQ(e.step(), 0.0f);
    EXPECT_EQ(e.state(), 2u);

    // Attack rate 1: 16 frames rising by N * 255 / 16, then hold with its counter.
    t.set_rec(1, 0x08, 1);
    t.set_rec(1, 0x0C, (0x80u << 24) | (2u << 12) | 0xFFF);  // sustain 0x80, hold 2, slowest decay
    e.set(2, 0);
    for (uint32_t n = 0; n <= 16; n++) {
        float want = (float)(n * 255 / 16) / 255.0f;
        EXPECT_FLOAT_EQ(e.step(), want) << n;
        EXPECT_EQ(e.level(), n * 255 / 16);
    }
    EXPECT_EQ(e.state(), 3u);
    EXPECT_EQ(e.counter(), 32u);

    // Hold keeps full level until its counter runs out, then decay starts at 16 counts per rate step.
    for (int i = 0; i < 32; i++) EXPECT_EQ(e.step(), 1.0f);
    EXPECT_EQ(e.step(), 1.0f);
    EXPECT_EQ(e.state(), 4u);
    EXPECT_EQ(e.counter(), 0xFFF0u);

    // Decay falls exponentially until it reaches the sustain level.
    float last = 1.0f;
    int frames = 0;
    while (e.state() == 4 && frames < 100000) {
        float val = e.step();
        EXPECT_LE(val, last + 1e-6f);
        last = val;
        frames++;
    }
    EXPECT_EQ(e.state(), 5u);
    EXPECT_NEAR(last * 255.0f, 128.2f, 0.05f);
    EXPECT_GT(frames, 6000);
    EXPECT_FLOAT_EQ(e.step(), 128.0f / 255.0f);
    EXPECT_EQ(e.level(), 0x80u);
}

TEST(VpEnvelope, RateZeroShortcuts)
{
    ApuTestDevice t;
    t.blank_voice(1);
    Env e{t, 1};
    t.set_rec(1, 0x54, kActive);
    t.set_rec(1, 0x08, 0);
    t.set_rec(1, 0x0C, 0x40u << 24);
    e.set(2, 0);  // attack rate 0: hold in one step at full level
    EXPECT_EQ(e.step(), 1.0f);
    EXPECT_EQ(e.state(), 3u);
    e.set(4, 5);  // decay rate 0: sustain in one step, silent for that frame
    EXPECT_EQ(e.step(), 0.0f);
    EXPECT_EQ(e.state(), 5u);
    e.set(6, 5);  // release rate 0: ended, and the voice is off in the same frame
    t.set_rec(1, 0x6C, 0);
    EXPECT_EQ(e.step(), 0.0f);
    EXPECT_EQ(e.state(), 7u);
    EXPECT_FALSE(t.rec(1, 0x54) & kActive);
}

TEST(VpEnvelope, ReleaseFallsSixtyDecibelsFromTheHeldLevel)
{
    ApuTestDevice t;
    t.blank_voice(1);
    t.set_rec(1, 0x54, kActive);
    t.set_rec(1, 0x58, 200u << 24);
    t.set_rec(1, 0x6C, 2);  // 32 frames
    Env e{t, 1};
    e.set(6, 32);
    EXPECT_NEAR(e.step(), 200.0f / 255.0f, 1e-6);
    float v = 0;
    for (int i = 1; i < 32; i++) v = e.step();
    EXPECT_NEAR(v, 200.0f / 255.0f * std::exp(-6.91 * 31.0 / 32.0), 1e-6);
    EXPECT_EQ(e.level(), 200u);  // the level byte is not touched
    EXPECT_EQ(e.step(), 0.0f);
    EXPECT_EQ(e.state(), 7u);
}

TEST(VpEnvelope, FilterEnvelopeUsesItsOwnFieldsAndNeverEndsTheVoice)
{
    ApuTestDevice t;
    t.blank_voice(1);
    t.set_rec(1, 0x54, kActive | (7u << 24));
    EXPECT_EQ(voice_step_envelope(t.d, 1, 0x10, 0x14, 0x18, 0xFFF, 0x5C, 0xFF000000, 0xFFFF0000, 0x0F000000), 0.0f);
    EXPECT_TRUE(t.rec(1, 0x54) & kActive);
    t.set_rec(1, 0x54, kActive | (5u << 24));
    t.set_rec(1, 0x14, 0x33u << 24);
    voice_step_envelope(t.d, 1, 0x10, 0x14, 0x18, 0xFFF, 0x5C, 0xFF000000, 0xFFFF0000, 0x0F000000);
    EXPECT_EQ(t.rec(1, 0x5C) >> 24, 0x33u);
    EXPECT_EQ(t.rec(1, 0x58) >> 24, 0u);
}

TEST(VpEnvelopeDeath, UnknownState)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [&] {
        ApuTestDevice t;
        t.blank_voice(1);
        t.set_rec(1, 0x54, 8u << 28);
        Env e{t, 1};
        e.step();
        exit(0);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(1), "Unknown envelope state 0x8");
}

}  // namespace
