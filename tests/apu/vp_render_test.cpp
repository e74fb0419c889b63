// The pure pieces of voice rendering: sample conversions, IMA ADPCM, the
// low-pass filter, the HRTF, gains and the pitch ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "apu/apu.h"
#include "apu/vp/vp.h"

namespace {

// Calls the rendering functions directly, with no device or guest RAM, and compares them with
// values worked out by hand or with a second implementation written in the test. Sample
// conversion, gain and pitch ratio are plain functions of their arguments. The low-pass filter and
// the HRTF keep state in a struct that the test owns: it starts zeroed, and the filter test
// carries it from frame to frame to check that nothing is lost between blocks.
TEST(VpSamples, ContainerConversions)
{
    struct Case {
        unsigned size;
        uint32_t raw;
        double want;
    } cases[] = {
        {0, 0x80, 0.0},
        {0, 0x00, -1.0},
        {0, 0xFF, 127.0 / 128},
        {1, 0x8000, -1.0},
        {1, 0x7FFF, 32767.0 / 32768},
        {1, 0x00010001, 1.0 / 32768},          // only the low 16 bits
        {2, 0x00800000, -1.0},                 // the low 24 bits, sign from bit 23
        {2, 0xFF400000, 0.5},                  // the top byte is ignored
        {3, 0x80000000, -1.0},
        {3, 0x40000000, 0.5},
        {3, 0x00000001, 1.0 / 2147483648.0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vp_sample_to_float(c.size, c.raw), (float)c.want) << c.size << " " << std::hex << c.raw;
}

// An IMA ADPCM decoder of the test's own, from the published tables.
const int kSteps[89] = {7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
                        25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
                        88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
                        307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
                        1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
                        3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
                        12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Bit 3 of a code is the sign, so both halves are the same. Codes of small magnitude shrink the
// step by one index, and large ones grow it by up to eight.
const int kIndexAdjust[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

// Each channel has a 4-byte header: a little-endian predictor, the step index and one more byte.
// Eight groups follow, each with 4 bytes per channel in turn, which makes 36 bytes per channel.
std::vector<int> reference_decode(const std::vector<uint8_t>& block, int channels, int ch)
{
    int pred = (int16_t)(block[4 * ch] | block[4 * ch + 1] << 8);
    int idx = block[4 * ch + 2];
    std::vector<int> nibbles;
    for (int group = 0; group < 8; group++) {
        // For two channels, channel 1 and group 1 this is byte 8 + 8 + 4 = 20.
        const uint8_t* p = &block[4 * channels + group * 4 * channels + 4 * ch];
        for (int b = 0; b < 4; b++) {
            // The low nibble comes first in time.
            nibbles.push_back(p[b] & 15);
            nibbles.push_back(p[b] >> 4);
        }
    }
    std::vector<int> out{pred};
    // The predictor is the first output, so 63 of the 64 nibbles are used to make 64 samples.
    for (int i = 0; i < 63; i++) {
        // The step is read before idx moves: a code is scaled by the index that earlier codes left
        // behind.
        int n = nibbles[i], step = kSteps[idx];
        int diff = (step >> 3) + ((n & 4) ? step : 0) + ((n & 2) ? step >> 1 : 0) + ((n & 1) ? step >> 2 : 0);
        pred = std::clamp((n & 8) ? pred - diff : pred + diff, -32768, 32767);
        idx = std::clamp(idx + kIndexAdjust[n], 0, 88);
        out.push_back(pred);
    }
    return out;
}

TEST(VpAdpcm, MatchesAnIndependentDecoder)
{
    std::mt19937 rng(7);
    for (int channels : {1, 2, 6}) {
        for (int trial = 0; trial < 50; trial++) {
            std::vector<uint8_t> block(36 * channels);
            for (uint8_t& b : block) b = (uint8_t)rng();
            for (int ch = 0; ch < channels; ch++) {
                // Random bytes would often make an invalid header, which the decoder rejects. The
                // index stays within 0 to 88 and the fourth byte is zero.
                block[4 * ch + 2] = (uint8_t)(rng() % 89);
                block[4 * ch + 3] = 0;
            }
            // Code 7 is the largest positive difference and raises the index by 8 each time, so
            // the predictor soon reaches 32767 and the index 88.
            if (trial == 0) memset(&block[4 * channels], 0x77, 32 * channels);  // large steps: clamps
            for (int ch = 0; ch < channels; ch++) {
                int16_t got[64];
                ASSERT_TRUE(vp_adpcm_decode_channel(block.data(), channels, ch, got));
                std::vector<int> want = reference_decode(block, channels, ch);
                for (int i = 0; i < 64; i++) ASSERT_EQ(got[i], want[i]) << channels << " ch " << ch << " i " << i;
            }
        }
    }
    // One by hand: predictor 0, index 0, first code 7: 0 + 7 + 3 + 1.
    std::vector<uint8_t> b(36, 0);
    // The low nibble is the first code. Index 0 has step 7, whose eighth rounds down to 0 and adds
    // nothing.
    b[4] = 0x07;
    int16_t out[64];
    vp_adpcm_decode_channel(b.data(), 1, 0, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 11);
}

TEST(VpAdpcm, InvalidHeaderYieldsSilence)
{
    for (int bad : {0, 1}) {
        std::vector<uint8_t> b(36, 0x35);
        // Two separate reasons for rejection: an index one past the step table, and a valid index
        // with a non-zero fourth byte.
        b[2] = bad == 0 ? 89 : 3;
        b[3] = bad == 0 ? 0 : 1;
        int16_t out[64];
        // Filled with a non-zero pattern, so the zeros below must have been written by the
        // decoder.
        for (int16_t& s : out) s = 0x5555;
        EXPECT_FALSE(vp_adpcm_decode_channel(b.data(), 1, 0, out));
        for (int16_t s : out) EXPECT_EQ(s, 0);
    }
}

TEST(VpFilter, ImpulseResponseFollowsTheRecurrence)
{
    struct Case {
        float f, q, impulse;
    } cases[] = {{1.0f, 1.0f, 1.0f}, {0.05f, 0.079407f, 0.5f}, {0.0039059999f, 0.5f, 1.0f}, {0.3f, 0.1f, 3.0f}};
    for (const Case& c : cases) {
        sv_filter s = {};
        // The reference runs in double and lives outside the frame loop, like s, so frames 1 to 3
        // check that the ringing continues across blocks.
        double h = 0, b = 0, l = 0, qnrm = std::sqrt(c.q * 0.5 + 0.01);
        for (int frame = 0; frame < 4; frame++) {
            float x[64] = {};  // stereo-interleaved: only channel 0 is filtered
            if (frame == 0) x[0] = c.impulse;
            float other = 0.25f;
            x[1] = other;
            vp_svf_process(&s, c.f, c.q, x, 2);
            for (int i = 0; i < 32; i++) {
                double in = frame == 0 && i == 0 ? c.impulse : 0.0;
                // The order matters: the cubic damping acts on b before h is formed, and l then
                // uses the b just updated.
                b = b - 0.001 * b * b * b;
                h = in * qnrm - l - c.q * b;
                b = b + c.f * h;
                l = l + c.f * b;
                // The limit applies to the output alone; l goes on unclamped, and s.l is compared
                // with it below.
                double want = std::clamp(l, -1.0, 1.0);
                ASSERT_NEAR(x[2 * i], want, 1e-5) << c.f << " " << c.q << " frame " << frame << " i " << i;
            }
            EXPECT_EQ(x[1], other);
        }
        EXPECT_NEAR(s.l, l, 1e-5);
        EXPECT_NEAR(s.n, s.h + s.l, 1e-6);
        EXPECT_NEAR(s.p, s.l - s.h, 1e-6);
    }
}

TEST(VpHrtf, TargetTapsAreNormalisedPerEar)
{
    struct Case {
        float taps[3];
        float itd;
        float want[3];
        float want_itd;
    } cases[] = {
        {{0.5f, 0.25f, 0.25f}, 0, {0.5f, 0.25f, 0.25f}, 0},   // magnitudes sum to 1: unchanged
        {{1.0f, -0.5f, 0.5f}, 100, {0.5f, -0.25f, 0.25f}, 42},  // sum of magnitudes 2
        {{0, 0, 0}, -100, {0, 0, 0}, -42},
        {{-0.25f, 0, 0}, 3.5f, {-1.0f, 0, 0}, 3.5f},
    };
    for (const Case& c : cases) {
        HrtfFilter f = {};
        float hrir[2][kHrtfTaps] = {};
        for (int t = 0; t < 3; t++) {
            hrir[0][t] = c.taps[t];
            // Doubling gives the right ear a different sum. In the first case the left ear's
            // magnitudes add up to 1 and stay, while the right ear's add up to 2 and are halved.
            hrir[1][t] = c.taps[t] * 2;  // the ears are normalised separately
        }
        hrtf_filter_set_target_params(&f, hrir, c.itd);
        // The delay is limited to 42 samples either way, so 100 becomes 42 and 3.5 passes
        // unchanged.
        EXPECT_EQ(f.itd_tar, c.want_itd);
        for (int t = 0; t < 3; t++) {
            EXPECT_FLOAT_EQ(f.ch[0].hrir_coeff_tar[t], c.want[t]) << t;
            float s = std::fabs(c.taps[0] * 2) + std::fabs(c.taps[1] * 2) + std::fabs(c.taps[2] * 2);
            // A sum of 0 passes through, since silent taps would otherwise be divided by zero.
            float right = (s == 0 || s == 1) ? c.taps[t] * 2 : c.taps[t] * 2 / s;
            EXPECT_FLOAT_EQ(f.ch[1].hrir_coeff_tar[t], right) << t;
        }
    }
}

TEST(VpHrtf, InterauralDelayWithFractions)
{
    // A positive delay holds back the left ear and a negative one the right. A fraction blends two
    // neighbouring delays: at 2.5, sample 3 is half of 0.25 from the 2-sample delay plus half of
    // 0.75 from the 3-sample one, 0.5 in all.
    struct Case {
        float itd;
        // Channel 0's response to an impulse, from sample 0.
        std::vector<float> left, right;
    } cases[] = {
        {3.0f, {0, 0, 0, 0.75f, 0.25f}, {0.75f, 0.25f, 0}},
        {-2.0f, {0.75f, 0.25f, 0}, {0, 0, 0.75f, 0.25f}},
        {2.5f, {0, 0, 0.375f, 0.5f, 0.125f, 0}, {0.75f, 0.25f}},
    };
    for (const Case& c : cases) {
        HrtfFilter f = {};
        // The magnitudes add up to 1, so normalisation leaves the taps readable in the response.
        float hrir[2][kHrtfTaps] = {{0.75f, 0.25f}, {0.75f, 0.25f}};
        hrtf_filter_set_target_params(&f, hrir, c.itd);
        // Starts at the target, for taps and delay alike; otherwise the glide would blur the
        // impulse response.
        for (HrtfChannel& ch : f.ch) memcpy(ch.hrir_coeff_cur, ch.hrir_coeff_tar, sizeof ch.hrir_coeff_cur);
        f.itd_cur = f.itd_tar;
        float s[kFrameSamples][2] = {};
        s[0][0] = s[0][1] = 1.0f;
        hrtf_filter_process(&f, s);
        for (size_t i = 0; i < c.left.size(); i++) EXPECT_NEAR(s[i][0], c.left[i], 1e-6) << c.itd << " left " << i;
        for (size_t i = 0; i < c.right.size(); i++) EXPECT_NEAR(s[i][1], c.right[i], 1e-6) << c.itd << " right " << i;
        EXPECT_EQ(f.buf_pos, kFrameSamples);
    }
}

TEST(VpHrtf, TapsGlideOneHundredthPerSample)
{
    HrtfFilter f = {};
    float hrir[2][kHrtfTaps] = {{1.0f}, {1.0f}};
    hrtf_filter_set_target_params(&f, hrir, 0);
    float s[kFrameSamples][2] = {};
    for (auto& fr : s) fr[0] = fr[1] = 0;
    hrtf_filter_process(&f, s);
    // Each sample closes 1% of the remaining distance, even on silent input. From 0 towards 1 that
    // leaves 0.99^32 to go, so the tap stands at about 0.275.
    EXPECT_NEAR(f.ch[0].hrir_coeff_cur[0], 1.0 - std::pow(0.99, 32), 1e-5);
}

TEST(VpGain, VolumeStepsAreOneSixtyFourthOfADecibel)
{
    // By the scale 0xFFF would be about -64 dB, but it means exact silence.
    EXPECT_EQ(vp_volume_gain(0xFFF), 0.0f);
    EXPECT_EQ(vp_volume_gain(0), 1.0f);
    EXPECT_NEAR(vp_volume_gain(1280), 0.1f, 1e-6);
    EXPECT_NEAR(20 * std::log10(vp_volume_gain(64)), -1.0, 1e-4);
}

TEST(VpPitch, RatioIsLimitedToWhatTheResamplerTakes)
{
    // 4096 pitch units are one octave, and a positive pitch lowers the ratio. At ef 1 a scale step
    // counts as 32 units: 64 * 32 = 2048, half an octave, gives 0.7071. The last two cases would
    // pass 2^8 and 2^-8 and are held there.
    struct Case {
        int pitch, scale;
        float ef, want;
    } cases[] = {
        {0, 0, 0, 1.0f},        {-4096, 0, 0, 2.0f},       {4096, 0, 0, 0.5f},
        {0, 64, 1.0f, 0.70710678f}, {-32768, -128, 1.0f, 256}, {32767, 127, 1.0f, 1.0f / 256},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(vp_pitch_ratio(c.pitch, c.scale, c.ef), c.want) << c.pitch;
}

}  // namespace
