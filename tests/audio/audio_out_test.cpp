// The host stream's ring, its drain into a device buffer, and the WAV dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio_out.h"

namespace {

TEST(AudioRing, WrapsAndDropsWhatDoesNotFit)
{
    AudioRing r;
    // The different fill values show in the output which put each byte came from.
    std::vector<uint8_t> a(kAudioRingBytes - 100, 1), b(1000, 2), out(kAudioRingBytes);
    EXPECT_EQ(audio_ring_put(&r, a.data(), a.size()), a.size());
    EXPECT_EQ(audio_ring_take(&r, out.data(), 1000), 1000u);
    EXPECT_EQ(audio_ring_put(&r, b.data(), 300), 300u);  // across the end
    // The ring now holds kAudioRingBytes - 1100 ones and 300 twos, which leaves 800 bytes free, so
    // a put of 1000 stores 800 and returns that count.
    EXPECT_EQ(audio_ring_put(&r, b.data(), 1000), 800u);      // full: the rest is dropped
    EXPECT_EQ(r.fill, kAudioRingBytes);
    EXPECT_EQ(audio_ring_take(&r, out.data(), kAudioRingBytes + 5), kAudioRingBytes);
    // The first take left kAudioRingBytes - 1100 ones, so the last of them is at index
    // kAudioRingBytes - 1101 and the 1100 twos follow.
    EXPECT_EQ(out[kAudioRingBytes - 1101], 1);
    EXPECT_EQ(out[kAudioRingBytes - 1100], 2);
    EXPECT_EQ(out[kAudioRingBytes - 1], 2);
    EXPECT_EQ(r.fill, 0u);
}

TEST(AudioRing, DrainAppliesTheGainAndFillsUnderrunsWithZeros)
{
    AudioRing r;
    int16_t s[6] = {30000, -30000, 1001, -1001, 100, 7};
    audio_ring_put(&r, s, sizeof s);
    // 0x5555 is none of the expected values, so a sample the drain left unwritten would fail the
    // comparison.
    std::vector<int16_t> dev(8, 0x5555);  // four frames of device buffer
    // The result counts the 12 bytes taken from the ring, not the 16 written to the device.
    EXPECT_EQ(audio_drain_period(&r, 1.5f, (uint8_t*)dev.data(), 4), sizeof s);
    // 30000 * 1.5 is 45000 and is clamped to 32767; 1501.5, -1501.5 and 10.5 lose their fraction
    // towards zero.
    std::vector<int16_t> want = {32767, -32768, 1501, -1501, 150, 10, 0, 0};
    EXPECT_EQ(dev, want);

    audio_ring_put(&r, s, 4);
    EXPECT_EQ(audio_drain_period(&r, 1.0f, (uint8_t*)dev.data(), 1), 4u);
    EXPECT_EQ(dev[0], 30000);
    EXPECT_EQ(dev[1], -30000);
}

// A file that cannot be opened yields an empty vector, which the callers' size checks catch.
std::vector<uint8_t> slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Needs at + 4 bytes in b. The top byte is cast first because it would not fit a signed int after
// the shift.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24; }

TEST(AudioDump, HeaderDescribesTheFileAfterEveryPush)
{
    std::string path = testing::TempDir() + "wm_audio_dump_test.wav";
    audio_set_dump(path.c_str());
    SDL_AudioSpec spec = {SDL_AUDIO_S16LE, 2, 48000};
    SDL_AudioStream* s = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
    std::vector<uint8_t> data(70000);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7);
    SDL_PutAudioStreamData(s, data.data(), 1024);
    std::vector<uint8_t> f = slurp(path);
    ASSERT_EQ(f.size(), 44u + 1024);
    EXPECT_EQ(le32(f, 40), 1024u);
    // The total passes 65535, so the length field needs more than its low 16 bits.
    SDL_PutAudioStreamData(s, data.data() + 1024, 70000 - 1024);
    f = slurp(path);
    ASSERT_EQ(f.size(), 44u + 70000);
    uint8_t want[44];
    audio_wav_header(want, 70000);
    EXPECT_EQ(memcmp(f.data(), want, 44), 0);
    // The file's 70044 bytes less the first 8, which are the RIFF tag and this field.
    EXPECT_EQ(le32(f, 4), 70036u);
    EXPECT_EQ(memcmp(f.data() + 44, data.data(), data.size()), 0);
    EXPECT_EQ(std::string((const char*)f.data(), 4), "RIFF");
    EXPECT_EQ(std::string((const char*)f.data() + 8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(f, 24), 48000u);
    // 48000 frames a second of 4 bytes each.
    EXPECT_EQ(le32(f, 28), 192000u);
    EXPECT_EQ(f[22], 2);
    EXPECT_EQ(f[32], 4);
    EXPECT_EQ(f[34], 16);
    audio_dump_finalize();
    SDL_DestroyAudioStream(s);
    remove(path.c_str());
}

#ifndef _WIN32  // the test prefix may have an output device
TEST(AudioStream, WithoutADeviceNothingIsQueued)
{
    SDL_AudioSpec spec = {SDL_AUDIO_S16LE, 2, 48000};
    SDL_AudioStream* s = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
    int16_t x[4] = {};
    SDL_PutAudioStreamData(s, x, sizeof x);
    EXPECT_EQ(SDL_GetAudioStreamQueued(s), -1);
    SDL_DestroyAudioStream(s);
}
#endif

}  // namespace
