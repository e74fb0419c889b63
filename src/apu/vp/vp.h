// The voice processor: methods and voice lists, the per-frame walk and the
// worker pool, sample fetch from guest memory and voice rendering into the
// mixing bins. Free of <windows.h>.
#pragma once
#include <cstdint>

#include "apu/apu.h"

extern const MemoryRegionOps vp_ops;
uint64_t vp_read(void* opaque, hwaddr addr, unsigned size);
void vp_write(void* opaque, hwaddr addr, uint64_t val, unsigned size);

void mcpx_apu_vp_init(MCPXAPUState* d);
void mcpx_apu_vp_reset(MCPXAPUState* d);
void mcpx_apu_vp_finalize(MCPXAPUState* d);
void mcpx_apu_vp_frame(MCPXAPUState* d, float mixbins[kMixBins][kFrameSamples]);

void voice_lock(MCPXAPUState* d, uint16_t v, bool lock);
bool is_voice_locked(MCPXAPUState* d, uint16_t v);
void voice_off(MCPXAPUState* d, uint16_t v);
void voice_reset_filters(MCPXAPUState* d, uint16_t v);

float voice_step_envelope(MCPXAPUState* d, uint16_t v, uint32_t reg_0, uint32_t reg_a, uint32_t rr_reg,
                          uint32_t rr_mask, uint32_t lvl_reg, uint32_t lvl_mask, uint32_t count_mask,
                          uint32_t cur_mask);
void hrtf_filter_set_target_params(HrtfFilter* f, float hrir_coeff[2][kHrtfTaps], float itd);
long voice_resample_callback(void* cb_data, float** data);
void* voice_worker_thread(void* arg);

// The pure pieces of rendering, exposed for their tests.

// One container's value as a float sample (sample_size 0-3 of the format word).
float vp_sample_to_float(unsigned sample_size, uint32_t container);
// Decodes one channel of an IMA ADPCM block of `channels` interleaved
// channels into 64 samples. False (and 64 zeros) for an invalid header.
bool vp_adpcm_decode_channel(const uint8_t* block, unsigned channels, unsigned ch, int16_t out[64]);
// The state-variable low-pass over 32 samples of one channel, in place.
void vp_svf_process(sv_filter* s, float f, float q, float* x, int stride);
// The HRTF over 32 stereo frames, in place.
void hrtf_filter_process(HrtfFilter* f, float samples[kFrameSamples][2]);
// A voice's output volume in linear gain (0 for the silent value 0xFFF).
float vp_volume_gain(uint32_t vol);
// The playback-rate ratio (output over input) for a pitch and its modulation,
// limited to what the resampler accepts.
float vp_pitch_ratio(int pitch, int mod_scale, float ef);
