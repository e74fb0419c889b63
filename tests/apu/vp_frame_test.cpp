// Whole VP frames: the list walk, the worker pool and the mixing bins.
#include <gtest/gtest.h>

#include <cmath>

#include "apu/apu.h"
#include "apu_fixture.h"

namespace {

// Runs whole frames through ApuTestDevice::frame() and checks the mixing bins, voice records and
// front-end registers that result. A test blanks a voice, gives it a looping buffer, routes its
// outputs to bins and links it into a list; blanking comes first because the later steps build on
// the record. Most level checks feed a constant 0.5 and read sample 31, the end of the last frame,
// so the expected value is simply 0.5 times the gain.
constexpr uint32_t kActive = 1u << 21;
constexpr uint32_t kS16 = (1u << 30) | (1u << 28);
// Bits of the format word 0x04. Bit 21 here is multipass, while the same bit of the state word
// 0x54 is the active flag.
constexpr uint32_t kLoop = 1u << 25, kStereo = 1u << 27, kMultipass = 1u << 21, kClearMix = 1u << 26;

typedef float Bins[kMixBins][kFrameSamples];

// A looping buffer of n s16 samples at pa for voice v.
void looping_buffer(ApuTestDevice& t, uint32_t v, uint32_t pa, int n, int16_t (*sample)(int))
{
    for (int i = 0; i < n; i++) {
        int16_t s = sample(i);
        memcpy(t.at(pa + 2 * i), &s, 2);
    }
    // Keeps the low 16 bits and clears everything above them, so stereo and the container count
    // must be ORed in after this call, as scene() does.
    t.set_rec(v, 0x04, (t.rec(v, 0x04) & 0x00FFFFFF & ~0x00FF0000u) | kS16 | kLoop);
    t.set_rec(v, 0x20, pa);
    // The end position is inclusive, hence n - 1.
    t.set_rec(v, 0x5C, (uint32_t)n - 1);
}

int16_t dc_half(int) { return 16384; }

// Runs frames until the resampler's start-up has passed.
void settle(ApuTestDevice& t, Bins b, int frames = 6)
{
    // The bins keep the last frame's output; the six default frames are 192 samples.
    for (int i = 0; i < frames; i++) t.frame(b);
}

TEST(VpFrame, VolumesHeadroomAndSilentOutputs)
{
    ApuTestDevice t;
    t.blank_voice(80);
    looping_buffer(t, 80, 0x20000, 64, dc_half);
    t.route(80, 0, 5, 0);
    // Volume is in 1/64 dB: 1280 / 64 = 20 dB, a gain of 0.1, which turns 0.5 into 0.05.
    t.route(80, 1, 6, 1280);    // -20 dB
    t.route(80, 2, 7, 0xFFF);   // silent
    t.route(80, 3, 8, 0);       // bin 8 has headroom 2
    t.route(80, 7, 10, 0);      // the reverb send (scale 1 by default)
    // Each headroom step halves the bin: 0.5 / 2^2 = 0.125.
    t.d->vp.submix_headroom[8] = 2;
    t.link(80, 0);
    Bins b;
    settle(t, b);
    EXPECT_NEAR(b[5][31], 0.5f, 2e-3);
    EXPECT_NEAR(b[6][31], 0.05f, 2e-4);
    EXPECT_EQ(b[7][31], 0.0f);
    EXPECT_NEAR(b[8][31], 0.125f, 5e-4);
    EXPECT_NEAR(b[10][31], 0.5f, 2e-3);
    // No route here names bin 0, so it must stay silent.
    EXPECT_EQ(b[0][31], 0.0f);
}

TEST(VpFrame, PausedVoiceIsSilentAndItsEnvelopeWaits)
{
    ApuTestDevice t;
    t.blank_voice(81);
    looping_buffer(t, 81, 0x20000, 64, dc_half);
    t.route(81, 0, 5, 0);
    t.link(81, 0);
    // ORed in, so that the bits already in the word survive. The counter of 5 and the position of
    // 0 must both be unchanged after three frames.
    t.set_rec(81, 0x54, t.rec(81, 0x54) | (1u << 18) | (1u << 28));  // paused, volume envelope in delay
    t.set_rec(81, 0x34, 5);
    Bins b;
    settle(t, b, 3);
    for (float s : b[5]) EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(t.rec(81, 0x34) & 0xFFFF, 5u);
    EXPECT_EQ(t.rec(81, 0x58) & 0xFFFFFF, 0u);
}

TEST(VpFrame, AVoiceMetTwiceIsRenderedOnce)
{
    ApuTestDevice t(4);
    t.blank_voice(82);
    looping_buffer(t, 82, 0x20000, 64, dc_half);
    t.route(82, 0, 5, 0);
    t.link(82, 0);
    t.link(82, 1);                               // in the 3D list too
    // The low half of word 0x7C is the next voice, so the walk comes back to 82 at once. Rendering
    // the voice twice would add up to 1.0 in bin 5 instead of 0.5.
    t.set_rec(82, 0x7C, (t.rec(82, 0x7C) & 0xFFFF0000) | 82);  // and a cycle onto itself
    Bins b;
    settle(t, b);
    EXPECT_NEAR(b[5][31], 0.5f, 2e-3);
}

TEST(VpFrame, IdleVoiceInAListTrapsTheFrontEnd)
{
    ApuTestDevice t;
    t.blank_voice(83);
    t.link(83, 2);
    t.set_rec(83, 0x54, 0);
    // Enables the trap. The front end then records 0x8000 as the method and the idle voice as its
    // parameter, and asks for an interrupt.
    t.d->regs[APU_FETFORCE1] = 0x8000;
    Bins b;
    t.frame(b);
    EXPECT_EQ(t.d->regs[APU_FEDECMETH], 0x8000u);
    EXPECT_EQ(t.d->regs[APU_FEDECPARAM], 83u);
    EXPECT_EQ(t.d->regs[APU_FECTL] & 0xFE0, 0xFE0u);
    EXPECT_TRUE(t.d->set_irq);
}

TEST(VpFrameDeath, IdleVoiceWithoutTheTrapEnabled)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The same list as above, but APU_FETFORCE1 is left as the fixture sets it up, and meeting the
    // idle voice ends the process.
    auto body = [&] {
        ApuTestDevice t;
        t.blank_voice(83);
        t.link(83, 2);
        t.set_rec(83, 0x54, 0);
        Bins b;
        t.frame(b);
        exit(0);
    };
    EXPECT_EXIT(body(), testing::ExitedWithCode(1), "SE2FE_IDLE_VOICE called but");
}

TEST(VpFrame, MonoHrtfVoiceSendsEachEarToItsOutputs)
{
    ApuTestDevice t;
    t.blank_voice(2);
    looping_buffer(t, 2, 0x20000, 64, dc_half);
    for (int i = 0; i < 4; i++) t.route(2, i, 0, 0);
    // Entries 0 and 2 take the left ear, 1 and 3 the right.
    t.d->vp.hrtf_submix[0] = 12;
    t.d->vp.hrtf_submix[1] = 13;
    t.d->vp.hrtf_submix[2] = 14;
    t.d->vp.hrtf_submix[3] = 15;
    t.method(0x160, 1);  // entry 1: the left ear silent, the right ear unit
    // The lowest byte is the left ear's tap 0 and the next the right ear's. 0x7F is 127/128, which
    // normalisation brings to 1.
    t.method(0x400, 0x00007F00);
    t.method(0x2F8, 2);
    // Handing over the handle loads the entry into the filter of the selected voice, so the entry
    // must be filled and the voice selected before it.
    t.method(0x31C, 1);
    HrtfFilter& h = t.d->vp.filters[2].hrtf;
    // Skips the glide of 1% per sample. After 192 samples the taps would still be about 15% short
    // of their target, far outside the tolerance.
    for (HrtfChannel& c : h.ch) memcpy(c.hrir_coeff_cur, c.hrir_coeff_tar, sizeof c.hrir_coeff_cur);
    t.link(2, 1);
    Bins b;
    settle(t, b);
    EXPECT_EQ(b[12][31], 0.0f);
    EXPECT_EQ(b[14][31], 0.0f);
    EXPECT_NEAR(b[13][31], 0.5f, 3e-3);
    EXPECT_NEAR(b[15][31], 0.5f, 3e-3);
}

TEST(VpFrame, MonitoredVpMixReachesThePeriodAndTheGpGetsSilence)
{
    ApuTestDevice t;
    t.d->monitor.point = MCPX_APU_DEBUG_MON_VP;
    t.blank_voice(84);
    looping_buffer(t, 84, 0x20000, 64, dc_half);
    t.route(84, 0, 5, 0);
    t.link(84, 0);
    Bins b;
    for (int i = 0; i < 6; i++) {
        // Selects the 32-sample slot of the monitor buffer: frame 5 fills 160 to 191, and sample
        // 192 stays zero.
        t.d->ep_frame_div = i;
        t.frame(b);
        for (int s = 0; s < kMixBins; s++) ASSERT_EQ(b[s][0], 0.0f);
    }
    EXPECT_NEAR(t.d->monitor.frame_buf[5 * 32 + 31][0], 16384, 60);
    EXPECT_NEAR(t.d->monitor.frame_buf[5 * 32 + 31][1], 16384, 60);
    EXPECT_EQ(t.d->monitor.frame_buf[6 * 32][0], 0);
}

// A scene with every kind of voice: filtered tones at several pitches, stereo
// voices, HRTF voices and a multipass chain.
void scene(ApuTestDevice& t)
{
    auto tone = [](int i) { return (int16_t)(12000 * std::sin(i * 2 * M_PI / 48)); };
    auto saw = [](int i) { return (int16_t)((i * 1000) % 30000 - 15000); };
    for (uint32_t v = 0; v < 40; v++) {
        // Voices 0 to 5 lie in the range below 64 that has HRTF filters; the others become 70 to
        // 103.
        uint32_t voice = v < 6 ? v : 64 + v;
        t.blank_voice(voice);
        looping_buffer(t, voice, 0x20000 + 0x1000 * v, 96, v % 2 ? tone : saw);
        if (v % 3 == 0) t.set_rec(voice, 0x04, t.rec(voice, 0x04) | kStereo | (1u << 16));
        // Pitches run from -2000 to 1783, so some voices speed up and others slow down. The cast
        // to int16_t recovers the sign that unsigned arithmetic loses, and the low half keeps the
        // list link.
        t.set_rec(voice, 0x7C, (t.rec(voice, 0x7C) & 0xFFFF) | ((uint32_t)(int16_t)(v * 97 - 2000) << 16));
        t.set_rec(voice, 0x18, (v % 2) << 16);  // filter mode
        t.set_rec(voice, 0x74, (uint32_t)(-3000 + 100 * (int)v) & 0xFFFF) ;
        t.set_rec(voice, 0x74, t.rec(voice, 0x74) | (0x4000u << 16));
        t.set_rec(voice, 0x78, 0x2000F000);
        // The modulo keeps these sends in bins 0 to 29, leaving bin 31 to the multipass chain.
        for (int i = 0; i < 8; i++) t.route(voice, i, (v + 3 * i) % 30, (v * 37 + i * 11) % 900);
        if (voice < 6) {
            t.method(0x160, voice);
            // Fifteen words fill taps 0 to 29; the word at 0x43C holds tap 30 and the interaural
            // delay, at most 3500 / 512 = 6.8 samples.
            for (uint32_t k = 0; k < 15; k++) t.method(0x400 + 4 * k, 0x10203040 + k * 0x01010101 + voice);
            t.method(0x43C, (uint32_t)(voice * 700) << 16 | 0x2030);
            t.method(0x2F8, voice);
            t.method(0x31C, voice);
        }
        t.link(voice, v % 2);
    }
    // Multipass: three voices feed bin 31, voice 200 reads and clears it.
    t.blank_voice(200);
    // This voice gets no buffer: its input is the bin named from bit 16 up.
    t.set_rec(200, 0x04, kMultipass | kClearMix | (31u << 16));
    t.route(200, 0, 2, 0);
    t.route(200, 1, 3, 100);
    t.link(200, 2);
    for (uint32_t v = 201; v < 204; v++) {
        t.blank_voice(v);
        looping_buffer(t, v, 0x60000 + 0x1000 * (v - 200), 64, v == 202 ? tone : saw);
        t.route(v, 0, 31, 0);
        t.link(v, 2);
    }
    t.d->vp.hrtf_submix[0] = 20;
    t.d->vp.hrtf_submix[1] = 21;
    t.d->vp.hrtf_submix[2] = 22;
    t.d->vp.hrtf_submix[3] = 23;
}

TEST(VpFrame, BinsAreBitIdenticalWithOneAndSixteenWorkers)
{
    ApuTestDevice one(1);
    scene(one);
    static Bins a[8];
    // Each device builds its own copy of the scene, because rendering changes the voice records
    // and filters.
    for (Bins& b : a) one.frame(b);
    ApuTestDevice many(16);
    scene(many);
    double energy = 0;
    for (int f = 0; f < 8; f++) {
        Bins b;
        many.frame(b);
        // Float addition depends on order, so equal bits mean that the mix does not follow the
        // order in which workers finish. The energy check below rules out two silent runs
        // comparing equal.
        ASSERT_EQ(memcmp(a[f], b, sizeof b), 0) << "frame " << f;
        for (auto& bin : b)
            for (float s : bin) energy += s * s;
    }
    EXPECT_GT(energy, 1.0);
    // The multipass voice's output reached its bins.
    bool mp = false;
    for (float s : a[7][3]) mp |= s != 0.0f;
    EXPECT_TRUE(mp);
}

}  // namespace
