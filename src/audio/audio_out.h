// The host audio stream: a small interface in the shape of an SDL-like API,
// implemented directly on WASAPI (shared mode, event-driven, 48 kHz 16-bit
// stereo), with a byte ring between the frame thread and the render thread,
// and the WAV dump of everything pushed. Free of <windows.h>.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

typedef uint32_t SDL_AudioDeviceID;
typedef uint16_t SDL_AudioFormat;
constexpr SDL_AudioFormat SDL_AUDIO_S16LE = 0x8010;
constexpr uint32_t SDL_INIT_AUDIO = 0x10;
constexpr SDL_AudioDeviceID SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK = 0xFFFFFFFF;

struct SDL_AudioSpec {
    SDL_AudioFormat format;
    int channels;
    int freq;
};

struct SDL_AudioStream;

bool SDL_Init(uint32_t flags);
const char* SDL_GetError(void);
uint64_t SDL_GetTicks(void);
int SDL_GetNumLogicalCPUCores(void);
// Always returns a stream; one without an output device is silent.
SDL_AudioStream* SDL_OpenAudioDeviceStream(SDL_AudioDeviceID devid, const SDL_AudioSpec* spec, void* cb, void* ud);
SDL_AudioDeviceID SDL_GetAudioStreamDevice(SDL_AudioStream* s);
bool SDL_GetAudioDeviceFormat(SDL_AudioDeviceID devid, SDL_AudioSpec* spec, int* frames);
bool SDL_ResumeAudioDevice(SDL_AudioDeviceID devid);
bool SDL_PutAudioStreamData(SDL_AudioStream* s, const void* buf, int len);
// Bytes queued, or -1 for a stream without a device.
int SDL_GetAudioStreamQueued(SDL_AudioStream* s);
bool SDL_SetAudioStreamGain(SDL_AudioStream* s, float gain);
void SDL_DestroyAudioStream(SDL_AudioStream* s);

// Opens the WAV dump; every period pushed is also appended there.
void audio_set_dump(const char* path);
// Brings the dump's header up to date; safe from any thread and on the
// process's way out.
void audio_dump_finalize(void);
uint32_t audio_dump_bytes(void);

// The pure pieces, exposed for their tests.

constexpr size_t kAudioRingBytes = 96000;  // 500 ms
constexpr uint32_t kWavHeaderBytes = 44;

struct AudioRing {
    std::vector<uint8_t> ring = std::vector<uint8_t>(kAudioRingBytes);
    size_t head = 0, tail = 0, fill = 0;
};
// Copies what fits; returns the bytes queued (the rest is dropped).
size_t audio_ring_put(AudioRing* r, const void* buf, size_t len);
// Moves up to `want` bytes into dst; returns how many.
size_t audio_ring_take(AudioRing* r, void* dst, size_t want);
// Scales 16-bit samples with saturation; values in range truncate toward zero.
void audio_apply_gain(int16_t* s, size_t count, float gain);
// One device period: the ring's bytes with the gain applied, zeros after an
// underrun. Returns the bytes taken from the ring.
size_t audio_drain_period(AudioRing* r, float gain, uint8_t* dev, uint32_t frames);
// The 44-byte header of a 48 kHz 16-bit stereo PCM file holding data_bytes.
void audio_wav_header(uint8_t out[kWavHeaderBytes], uint32_t data_bytes);
