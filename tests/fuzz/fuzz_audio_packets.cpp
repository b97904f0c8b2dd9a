// Arbitrary audio packets through the decoder and the output callback: the
// first byte picks the stream's codec (MP2, AAC, Opus), then packets follow
// as a 16-bit little-endian length and that many bytes. Whatever the
// decoder makes of them (other channel counts, rates, formats mid-stream)
// must come out as device samples or silence.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}
#include <SDL.h>

#include "audio.h"
#include "instance.h"

namespace {

constexpr AVCodecID kCodecs[] = {AV_CODEC_ID_MP2, AV_CODEC_ID_AAC, AV_CODEC_ID_OPUS};
constexpr int kMaxPackets = 64;
constexpr int kCallbackBytes = 4096;

void play_silence(void*, Uint8* out, int len) { memset(out, 0, (size_t)len); }

// A real (dummy) device that never calls the engine: the fuzzer does.
SDL_AudioDeviceID quiet_open(const char* device, int iscapture, const SDL_AudioSpec* want, SDL_AudioSpec* got,
                             int allowed) {
  SDL_AudioSpec spec = *want;
  spec.callback = play_silence;
  spec.userdata = nullptr;
  return SDL_OpenAudioDevice(device, iscapture, &spec, got, allowed);
}

// One instance per codec, with its decoder task started on a stream that
// has the usual parameters; kept for the whole run.
struct Player {
  AVFormatContext* fmt = nullptr;
  playhandle_t* p = nullptr;
};

Player* player_for(int which) {
  static Player players[3];
  Player& pl = players[which];
  if (pl.p) return &pl;
  pl.fmt = avformat_alloc_context();
  AVStream* st = avformat_new_stream(pl.fmt, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  st->codecpar->codec_id = kCodecs[which];
  st->codecpar->sample_rate = 48000;
  av_channel_layout_default(&st->codecpar->ch_layout, 2);
  corvano_handle_t h = 0;
  corvano_setup_t setup{};
  corvano_open(setup, &h);
  pl.p = instance_of(h);
  pl.p->avformat = pl.fmt;
  start_decode_slot(pl.p, DECODE_STREAM_AUDIO, 0, audio_task_decode, kPriorityAbove);
  for (int i = 0; i < 500 && __atomic_load_n(&pl.p->audio_reset_state, __ATOMIC_ACQUIRE) != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return &pl;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  g_audio_device_open = quiet_open;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Player* pl = player_for(data[0] % 3);
  block_fifo_t* q = pl->p->task_decode[DECODE_STREAM_AUDIO].p_qdecode;
  if (!q) return 0;
  size_t pos = 1;
  for (int n = 0; n < kMaxPackets && pos + 2 <= size; ++n) {
    size_t len = std::min<size_t>((size_t)data[pos] | (size_t)data[pos + 1] << 8, size - pos - 2);
    pos += 2;
    block_t* b = block_Alloc((int)len);
    if (!b) break;
    memcpy(b->p_buffer, data + pos, len);
    b->i_codec_type = CODEC_TYPE_AUDIO;
    block_FifoPut(q, b);
    pos += len;
  }
  std::vector<uint8_t> out(kCallbackBytes);
  for (int i = 0; i < kMaxPackets && block_FifoCount(q) > 0; ++i) audio_callback(pl->p, out.data(), (int)out.size());
  // Leave nothing for the next input but what the decoder itself keeps.
  block_FifoEmpty(q);
  return 0;
}
