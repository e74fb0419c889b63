// The monitor tap: the stage the monitor point selects leaves one 256-frame
// stereo period in frame_buf; the last frame of each period pushes it to the
// host stream with the volume limit applied.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "apu/apu.h"
#include "audio/audio_out.h"
#include "nv2a/compat/strdup_printf.h"

static void set_error(Error** errp, char* msg)
{
    if (!errp) {
        free(msg);
        return;
    }
    Error* e = (Error*)malloc(sizeof(Error));
    if (!e) abort();
    e->msg = msg;
    *errp = e;
}

void mcpx_apu_monitor_init(MCPXAPUState* d, Error** errp)
{
    d->monitor.stream = nullptr;
    if (!SDL_Init(SDL_INIT_AUDIO)) {
        set_error(errp, g_strdup_printf("SDL_Init failed: %s", SDL_GetError()));
        return;
    }
    SDL_AudioSpec spec = {SDL_AUDIO_S16LE, 2, 48000};
    SDL_AudioStream* s = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
    if (!s) {
        set_error(errp, g_strdup_printf("SDL_OpenAudioDeviceStream failed: %s", SDL_GetError()));
        return;
    }
    d->monitor.stream = s;
    SDL_AudioSpec dev;
    int frames = 0;
    SDL_GetAudioDeviceFormat(SDL_GetAudioStreamDevice(s), &dev, &frames);
    // One device buffer of our format, measured in the device's rate.
    int low = spec.channels * frames * spec.freq * 2 / dev.freq;
    d->monitor.queued_bytes_low = low < 1024 ? 1024 : low;
    d->monitor.queued_bytes_high = 3 * d->monitor.queued_bytes_low;
    SDL_ResumeAudioDevice(SDL_GetAudioStreamDevice(s));
}

void mcpx_apu_monitor_frame(MCPXAPUState* d)
{
    if (d->ep_frame_div % kPeriodFrames != kPeriodFrames - 1) return;
    if (d->monitor.stream) {
        float limit = g_config.audio.volume_limit;
        limit = limit < 0 ? 0 : (limit > 1 ? 1 : limit);
        SDL_SetAudioStreamGain(d->monitor.stream, (float)pow(limit, 2.718281828459045));
        SDL_PutAudioStreamData(d->monitor.stream, d->monitor.frame_buf, sizeof d->monitor.frame_buf);
    }
    memset(d->monitor.frame_buf, 0, sizeof d->monitor.frame_buf);
}

void mcpx_apu_monitor_finalize(MCPXAPUState* d)
{
    if (d->monitor.stream) SDL_DestroyAudioStream(d->monitor.stream);
    d->monitor.stream = nullptr;
}
