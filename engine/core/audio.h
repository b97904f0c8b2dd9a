// Audio output internals: the device opening, the pull callback and the
// sample conversion, reachable by the instance (close) and by tests.
#ifndef CORVANO_AUDIO_H
#define CORVANO_AUDIO_H

#include <stdint.h>

#include <atomic>

#include <SDL.h>

#include "instance.h"

struct AVFrame;

// The call that opens the default output device; SDL_OpenAudioDevice unless
// replaced (tests put a device here that refuses some formats).
using audio_device_open_t = SDL_AudioDeviceID (*)(const char* device, int iscapture, const SDL_AudioSpec* desired,
                                                  SDL_AudioSpec* obtained, int allowed_changes);
extern std::atomic<audio_device_open_t> g_audio_device_open;

// Sees every buffer as it leaves audio_callback (tests and benchmarks).
using audio_output_tap_t = void (*)(playhandle_t* p, const uint8_t* out, int len);
extern std::atomic<audio_output_tap_t> g_audio_output_tap;

// Opens the output device for the wanted format (falling back through fewer
// channels and other rates) and records the device format in audio_params.
// Returns the device buffer size in bytes, or -1.
int sdl_audio_open(playhandle_t* p, int64_t wanted_channel_layout, int wanted_nb_channels, int wanted_sample_rate,
                   int wanted_sample_fmt);

// SDL's pull callback: decodes queued packets of the audio slot into `out`.
void audio_callback(void* opaque, uint8_t* out, int len);

// Converts one decoded frame into aud_buff in the device format; byte count.
int convert_audio_samples(playhandle_t* p, AVFrame* frame, uint8_t** out);

// Releases what audio keeps per instance (the resampler); called at close.
void audio_instance_free(playhandle_t* p);

#endif
