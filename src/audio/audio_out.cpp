// The host audio stream on WASAPI and the WAV dump. Without an output device
// the stream exists without a client: it reports -1 queued bytes, drops what
// is pushed, and the dump still receives everything.
#include "audio/audio_out.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "log.h"

#ifdef _WIN32
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

// Carries 16-bit stereo sound at 48 kHz from the code that pushes it to the device, with an
// optional copy to a WAV file. SDL_PutAudioStreamData appends to the dump first and then to the
// stream's ring; on Windows, render_thread drains the ring into the device buffer whenever the
// device signals room. The ring is shared by both sides under the stream's lock. A stream is
// opened first, starts playing at SDL_ResumeAudioDevice, and must have its thread ended before its
// device objects are released.
struct SDL_AudioStream {
    void* client;  // IAudioClient; null without a usable device
    void* render;  // IAudioRenderClient
    void* event;
    void* thread;
    // Stays 0 until a device has been set up completely.
    uint32_t buffer_frames;
    std::mutex lock;
    AudioRing ring;
    float gain = 1.0f;
    std::atomic<bool> running;
};

static const char* g_err = "";
// The stream that owns a device, if there is one. SDL_ResumeAudioDevice finds its stream here
// because it ignores the device id.
static SDL_AudioStream* g_stream;

// ---------------------------------------------------------------------------
// The pure pieces.

size_t audio_ring_put(AudioRing* r, const void* buf, size_t len)
{
    const uint8_t* src = (const uint8_t*)buf;
    const size_t size = r->ring.size();
    // Input beyond the free space is dropped from its end, so queued sound is never overwritten;
    // the return value tells how much was accepted. Fill is kept apart from head and tail because
    // these are equal both when the ring is empty and when it is full.
    size_t n = len < size - r->fill ? len : size - r->fill;
    for (size_t done = 0; done < n;) {
        // A copy stops at the end of the storage and goes on from the start. With size 8, head 6
        // and 4 bytes to store, 2 go to offset 6 and 2 to offset 0, leaving head at 2.
        size_t chunk = n - done < size - r->head ? n - done : size - r->head;
        memcpy(&r->ring[r->head], src + done, chunk);
        r->head = (r->head + chunk) % size;
        done += chunk;
    }
    r->fill += n;
    return n;
}

size_t audio_ring_take(AudioRing* r, void* dst, size_t want)
{
    uint8_t* out = (uint8_t*)dst;
    const size_t size = r->ring.size();
    size_t n = want < r->fill ? want : r->fill;
    for (size_t done = 0; done < n;) {
        size_t chunk = n - done < size - r->tail ? n - done : size - r->tail;
        memcpy(out + done, &r->ring[r->tail], chunk);
        r->tail = (r->tail + chunk) % size;
        done += chunk;
    }
    r->fill -= n;
    return n;
}

void audio_apply_gain(int16_t* s, size_t count, float gain)
{
    for (size_t i = 0; i < count; i++) {
        float v = (float)s[i] * gain;
        // Clamping comes before the cast because converting an out-of-range float to int16_t is
        // undefined: 20000 at gain 2 gives 32767, not a wrapped value.
        s[i] = v > 32767.0f ? 32767 : (v < -32768.0f ? -32768 : (int16_t)v);
    }
}

// Fills one device period completely. A frame is 4 bytes, two 16-bit channels, so 480 frames want
// 1920 bytes; whatever the ring can't supply becomes silence. The result counts only the bytes
// that came from the ring, and the caller must hold whatever lock guards it.
size_t audio_drain_period(AudioRing* r, float gain, uint8_t* dev, uint32_t frames)
{
    size_t want = (size_t)frames * 4;
    size_t n = audio_ring_take(r, dev, want);
    if (gain != 1.0f) audio_apply_gain((int16_t*)dev, n / 2, gain);
    if (n < want) memset(dev + n, 0, want - n);
    return n;
}

static void put_le(uint8_t* p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) p[i] = (uint8_t)(v >> (8 * i));
}

void audio_wav_header(uint8_t out[kWavHeaderBytes], uint32_t data_bytes)
{
    memcpy(out, "RIFF", 4);
    // The RIFF size leaves out its own 8-byte preamble, hence the 44-byte header less 8, plus the
    // data.
    put_le(out + 4, data_bytes + 36, 4);
    memcpy(out + 8, "WAVEfmt ", 8);
    put_le(out + 16, 16, 4);
    put_le(out + 20, 1, 2);
    put_le(out + 22, 2, 2);
    put_le(out + 24, 48000, 4);
    // Bytes per second: 48000 frames of 4 bytes each. Rate, byte rate and block size must be
    // changed together.
    put_le(out + 28, 192000, 4);
    put_le(out + 32, 4, 2);
    put_le(out + 34, 16, 2);
    memcpy(out + 36, "data", 4);
    put_le(out + 40, data_bytes, 4);
}

// ---------------------------------------------------------------------------
// The WAV dump. Writes are positioned (never through a shared file pointer),
// and the header follows every append, so the file is complete whenever the
// process stops, killed or not.

#ifdef _WIN32
typedef HANDLE DumpFile;
static const DumpFile kNoDump = INVALID_HANDLE_VALUE;
static DumpFile dump_open(const char* path)
{
    return CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}
// The OVERLAPPED structure only carries the 64-bit file offset here; the handle is synchronous, so
// the call returns once the write is done. A short write counts as failure.
static bool dump_write_at(DumpFile f, uint64_t off, const void* p, uint32_t n)
{
    OVERLAPPED ov = {};
    ov.Offset = (DWORD)off;
    ov.OffsetHigh = (DWORD)(off >> 32);
    DWORD done = 0;
    return WriteFile(f, p, n, &done, &ov) && done == n;
}
#else
typedef int DumpFile;
static const DumpFile kNoDump = -1;
static DumpFile dump_open(const char* path) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644); }
static bool dump_write_at(DumpFile f, uint64_t off, const void* p, uint32_t n)
{
    return pwrite(f, p, n, (off_t)off) == (ssize_t)n;
}
#endif

static DumpFile g_dump = kNoDump;
static std::atomic<uint32_t> g_dump_bytes;
static bool g_dump_full;

// The largest data size a RIFF header can describe.
constexpr uint32_t kWavMaxData = 0xFFFFFFFFu - 36 - 1024;

void audio_set_dump(const char* path)
{
    DumpFile f = dump_open(path);
    if (f == kNoDump) return;
    uint8_t hdr[kWavHeaderBytes];
    audio_wav_header(hdr, 0);
    dump_write_at(f, 0, hdr, sizeof hdr);
    g_dump_bytes = 0;
    // Set last, since SDL_PutAudioStreamData starts appending as soon as this is a valid handle.
    // If the file can't be opened, the previous dump setting stays.
    g_dump = f;
}

static void dump_header(uint32_t bytes)
{
    uint8_t hdr[kWavHeaderBytes];
    audio_wav_header(hdr, bytes);
    dump_write_at(g_dump, 0, hdr, sizeof hdr);
}

// Called by the frame thread only.
static void dump_append(const void* buf, int len)
{
    uint32_t at = g_dump_bytes.load();
    // The length is subtracted from the limit rather than added to the position, so the 32-bit sum
    // can't wrap. Once full, the dump stays full: a later, shorter block that would still fit is
    // refused too, which avoids a gap in the sound.
    if (g_dump_full || at > kWavMaxData - (uint32_t)len) {
        if (!g_dump_full) logf("audio: WAV dump reached its size limit; later audio is not written");
        g_dump_full = true;
        return;
    }
    // Data goes first and the header after it, so the header never claims bytes that aren't there.
    // After a failed write the count stays put, and the next block is written over the same
    // position.
    if (!dump_write_at(g_dump, kWavHeaderBytes + (uint64_t)at, buf, (uint32_t)len)) return;
    g_dump_bytes = at + (uint32_t)len;
    dump_header(at + (uint32_t)len);
}

// Rewrites the header and, on Windows, forces the data to disk. The file stays open, so appending
// can go on afterwards.
void audio_dump_finalize(void)
{
    if (g_dump == kNoDump) return;
    dump_header(g_dump_bytes.load());
#ifdef _WIN32
    FlushFileBuffers(g_dump);
#endif
}

uint32_t audio_dump_bytes(void) { return g_dump_bytes.load(); }

// ---------------------------------------------------------------------------
// The stream.

bool SDL_Init(uint32_t) { return true; }
const char* SDL_GetError(void) { return g_err; }

// Milliseconds from the steady clock's own starting point, so only differences between two calls
// mean anything.
uint64_t SDL_GetTicks(void)
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int SDL_GetNumLogicalCPUCores(void)
{
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; callers get at least 1.
    return n ? (int)n : 1;
}

SDL_AudioDeviceID SDL_GetAudioStreamDevice(SDL_AudioStream*) { return 1; }

// Reports the fixed format that open_device asks for, not the device's own mix format. Without a
// device the period is given as 960 frames, which is 20 ms.
bool SDL_GetAudioDeviceFormat(SDL_AudioDeviceID, SDL_AudioSpec* spec, int* frames)
{
    spec->format = SDL_AUDIO_S16LE;
    spec->channels = 2;
    spec->freq = 48000;
    *frames = g_stream && g_stream->buffer_frames ? (int)g_stream->buffer_frames : 960;
    return true;
}

bool SDL_PutAudioStreamData(SDL_AudioStream* s, const void* buf, int len)
{
    if (len <= 0) return true;
    // Dumping precedes the client check so that a silent stream is still recorded, and it stays
    // outside the lock so that file writes don't hold up the render thread.
    if (g_dump != kNoDump) dump_append(buf, len);
    if (!s->client) return true;
    std::lock_guard<std::mutex> l(s->lock);
    // The accepted count is ignored: when the ring is full the excess is lost and the call still
    // reports success. Callers pace themselves by SDL_GetAudioStreamQueued.
    audio_ring_put(&s->ring, buf, (size_t)len);
    return true;
}

int SDL_GetAudioStreamQueued(SDL_AudioStream* s)
{
    if (!s->client) return -1;
    std::lock_guard<std::mutex> l(s->lock);
    // Counts bytes waiting in the ring; sound already handed to the device buffer isn't included.
    return (int)s->ring.fill;
}

bool SDL_SetAudioStreamGain(SDL_AudioStream* s, float gain)
{
    s->gain = gain;
    return true;
}

#ifdef _WIN32

static IAudioClient* client_of(SDL_AudioStream* s) { return (IAudioClient*)s->client; }

static DWORD WINAPI render_thread(void* arg)
{
    SDL_AudioStream* s = (SDL_AudioStream*)arg;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    IAudioRenderClient* render = (IAudioRenderClient*)s->render;
    while (s->running) {
        // The timeout lets the loop notice a cleared running flag even if the device stops
        // signalling.
        WaitForSingleObject((HANDLE)s->event, 100);
        UINT32 padding = 0;
        if (FAILED(client_of(s)->GetCurrentPadding(&padding))) continue;
        // Padding is what the device has yet to play, so the rest of the buffer is free. With 960
        // frames and a padding of 480, 480 frames are filled.
        UINT32 avail = s->buffer_frames - padding;
        BYTE* data = nullptr;
        if (avail == 0 || FAILED(render->GetBuffer(avail, &data))) continue;
        {
            std::lock_guard<std::mutex> l(s->lock);
            audio_drain_period(&s->ring, s->gain, data, avail);
        }
        // Exactly the frames obtained must be released. No silence flag is needed, as
        // audio_drain_period has already zeroed any shortfall.
        render->ReleaseBuffer(avail, 0);
    }
    return 0;
}

static void open_device(SDL_AudioStream* s)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMMDeviceEnumerator* en = nullptr;
    IMMDevice* dev = nullptr;
    IAudioClient* client = nullptr;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  (void**)&en);
    if (SUCCEEDED(hr)) hr = en->GetDefaultAudioEndpoint(eRender, eConsole, &dev);
    if (SUCCEEDED(hr)) hr = dev->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, (void**)&client);
    // The activated client holds its own references, so the device and enumerator can go on
    // success and failure alike.
    if (dev) dev->Release();
    if (en) en->Release();
    if (FAILED(hr) || !client) {
        g_err = "no audio device";
        logf("audio: no output device; running silent");
        return;
    }
    WAVEFORMATEX wf = {};
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = 2;
    wf.nSamplesPerSec = 48000;
    wf.nAvgBytesPerSec = 192000;
    wf.nBlockAlign = 4;
    wf.wBitsPerSample = 16;
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0x88040000, 200000, 0, &wf, nullptr);
    if (FAILED(hr)) {
        logf("audio: IAudioClient::Initialize failed %08lx", (unsigned long)hr);
        client->Release();
        return;
    }
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    UINT32 frames = 0;
    IAudioRenderClient* render = nullptr;
    if (!ev || FAILED(client->SetEventHandle(ev)) || FAILED(client->GetBufferSize(&frames)) ||
        FAILED(client->GetService(__uuidof(IAudioRenderClient), (void**)&render))) {
        logf("audio: cannot set up the output client; running silent");
        if (ev) CloseHandle(ev);
        client->Release();
        return;
    }
    // The stream takes ownership only after every step has succeeded. Each earlier return leaves
    // client null, which the other functions treat as a silent stream.
    s->client = client;
    s->render = render;
    s->event = ev;
    s->buffer_frames = frames;
    logf("audio: WASAPI output 48kHz stereo, device buffer %u frames", frames);
    g_stream = s;
}

bool SDL_ResumeAudioDevice(SDL_AudioDeviceID)
{
    SDL_AudioStream* s = g_stream;
    if (!s || !s->client || s->running) return true;
    // Must be set before the thread starts, or its loop could end at once. It also makes a second
    // resume do nothing.
    s->running = true;
    s->thread = CreateThread(nullptr, 0, render_thread, s, 0, nullptr);
    client_of(s)->Start();
    return true;
}

void SDL_DestroyAudioStream(SDL_AudioStream* s)
{
    if (!s) return;
    s->running = false;
    // A silent stream has no thread and counts as ended. Otherwise the wait of one second leaves
    // ample time for the loop's 100 ms timeout.
    bool ended = !s->thread || WaitForSingleObject((HANDLE)s->thread, 1000) == WAIT_OBJECT_0;
    if (s->client) {
        client_of(s)->Stop();
        // Giving up here leaves the stream and its device objects allocated on purpose, since
        // freeing them under a live thread would be a use after free.
        if (!ended) return;  // the render thread may still touch the stream
        ((IAudioRenderClient*)s->render)->Release();
        client_of(s)->Release();
        CloseHandle((HANDLE)s->event);
    }
    if (s->thread) CloseHandle((HANDLE)s->thread);
    if (g_stream == s) g_stream = nullptr;
    delete s;
}

#else

static void open_device(SDL_AudioStream*)
{
    g_err = "no audio device";
    logf("audio: no output device; running silent");
}
bool SDL_ResumeAudioDevice(SDL_AudioDeviceID) { return true; }
void SDL_DestroyAudioStream(SDL_AudioStream* s) { delete s; }

#endif

// The device, format and callback arguments are ignored. The result is never null: when no device
// can be opened, the caller gets a silent stream. Nothing plays until SDL_ResumeAudioDevice.
SDL_AudioStream* SDL_OpenAudioDeviceStream(SDL_AudioDeviceID, const SDL_AudioSpec*, void*, void*)
{
    SDL_AudioStream* s = new SDL_AudioStream();
    s->gain = 1.0f;
    s->running = false;
    open_device(s);
    return s;
}
