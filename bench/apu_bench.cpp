// Voice processor cost: one frame (32 samples, 667 us of audio) with 64 and
// 256 looping s16 voices with resampling and the low-pass filter, 64 HRTF
// voices, and the worker dispatch round trip with one voice that renders
// nothing. Prints microseconds per frame, per voice, and the real-time factor.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "apu_fixture.h"

namespace {

constexpr double kFrameUs = 1e6 * kFrameSamples / 48000.0;

void voices(ApuTestDevice& t, int count, bool hrtf)
{
    static int16_t tone[480];
    for (int i = 0; i < 480; i++) tone[i] = (int16_t)(12000 * std::sin(i * 2 * M_PI / 48));
    for (int k = 0; k < count; k++) {
        uint32_t v = hrtf ? (uint32_t)k : (uint32_t)(k < 192 ? 64 + k : k - 192);
        t.blank_voice(v);
        uint32_t pa = 0x200000 + 0x1000 * (uint32_t)k;
        memcpy(t.at(pa), tone, sizeof tone);
        t.set_rec(v, 0x04, (1u << 30) | (1u << 28) | (1u << 25));
        t.set_rec(v, 0x20, pa);
        t.set_rec(v, 0x5C, 479);
        t.set_rec(v, 0x7C, (t.rec(v, 0x7C) & 0xFFFF) | ((uint32_t)(int16_t)(-300 + 7 * k) << 16));  // resampled
        t.set_rec(v, 0x18, 1u << 16);  // low-pass
        t.set_rec(v, 0x74, 0x4000F000);
        t.route(v, 0, (uint32_t)k % 30, 0);
        t.route(v, 1, (uint32_t)(k + 1) % 30, 64);
        if (hrtf) {
            t.method(0x160, (uint32_t)k);
            for (uint32_t i = 0; i < 15; i++) t.method(0x400 + 4 * i, 0x08101820 + i);
            t.method(0x2F8, v);
            t.method(0x31C, (uint32_t)k);
        }
        t.link(v, k % 2);
    }
}

double frame_us(ApuTestDevice& t, int frames)
{
    float bins[kMixBins][kFrameSamples];
    for (int i = 0; i < 50; i++) t.frame(bins);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; i++) t.frame(bins);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / frames;
}

void run(const char* what, int count, int workers, bool hrtf)
{
    ApuTestDevice t(workers);
    voices(t, count, hrtf);
    double us = frame_us(t, 1500);
    printf("%-34s %3d voices %2d workers: %7.1f us per frame (%5.2f us per voice), %6.1fx real time\n", what, count,
           workers, us, us * workers / count, kFrameUs / us);
}

}  // namespace

int main()
{
    run("PCM, resampled, low-pass", 64, 1, false);
    run("PCM, resampled, low-pass", 64, 4, false);
    run("PCM, resampled, low-pass", 256, 4, false);
    run("PCM, resampled, low-pass", 256, 16, false);
    run("PCM, resampled, low-pass, HRTF", 64, 1, true);
    run("PCM, resampled, low-pass, HRTF", 64, 4, true);

    ApuTestDevice t(4);
    t.blank_voice(100);
    t.link(100, 0);
    t.set_rec(100, 0x54, t.rec(100, 0x54) | (1u << 18));  // paused: queued, renders nothing
    printf("worker dispatch round trip (1 paused voice, 4 workers): %.1f us per frame\n", frame_us(t, 3000));
    return 0;
}
