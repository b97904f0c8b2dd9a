// Audio latency: from a packet put into the audio slot's queue to its first
// samples leaving the SDL callback. Silence packets stream at their real
// rate; now and then one tone packet goes in instead and the output tap
// times its arrival. The reference run feeds ready PCM through a bare SDL
// device of the same format, so the ratio shows what decoding, the queue
// and the callback add to the device's own pull latency.
//
// usage: bench_audio [trials]   (SDL_AUDIODRIVER=dummy on machines without sound)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}
#include <SDL.h>

#include "audio.h"
#include "audio_media.h"
#include "instance.h"

using namespace audio_media;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrameSamples = 1152;  // one MP2 frame
constexpr int kToneFloor = 1000;     // a sample above this is the tone
constexpr auto kPacketPeriod = std::chrono::microseconds(1000000LL * kFrameSamples / kRate);
constexpr auto kTrialGap = std::chrono::milliseconds(150);
constexpr auto kTrialTimeout = std::chrono::milliseconds(1000);

// Times the first loud buffer after a tone packet was queued.
struct Probe {
  std::atomic<bool> armed{false};
  std::atomic<int64_t> put_ns{0};
  std::atomic<int64_t> seen_ns{0};

  void arm() {
    seen_ns = 0;
    put_ns = Clock::now().time_since_epoch().count();
    armed = true;
  }
  void check(const uint8_t* out, int len) {
    if (!armed) return;
    for (int i = 0; i + 1 < len; i += 2) {
      int16_t s;
      memcpy(&s, out + i, 2);
      if (std::abs((int)s) > kToneFloor) {
        seen_ns = Clock::now().time_since_epoch().count();
        armed = false;
        return;
      }
    }
  }
};
Probe g_probe;

void engine_tap(playhandle_t*, const uint8_t* out, int len) { g_probe.check(out, len); }

// Streams `silence` packets at their rate through `put`, with a tone packet
// in place of one every trial; latencies in ms.
std::vector<double> run_trials(int trials, const std::function<void(bool tone)>& put) {
  std::vector<double> ms;
  Clock::time_point next = Clock::now();
  auto stream_for = [&](Clock::duration d) {
    Clock::time_point end = Clock::now() + d;
    while (Clock::now() < end) {
      put(false);
      next += kPacketPeriod;
      std::this_thread::sleep_until(next);
    }
  };
  stream_for(std::chrono::milliseconds(500));  // the device settles
  for (int t = 0; t < trials; ++t) {
    g_probe.arm();
    put(true);
    next += kPacketPeriod;
    std::this_thread::sleep_until(next);
    Clock::time_point deadline = Clock::now() + kTrialTimeout;
    while (!g_probe.seen_ns && Clock::now() < deadline) {
      put(false);
      next += kPacketPeriod;
      std::this_thread::sleep_until(next);
    }
    if (g_probe.seen_ns) ms.push_back((double)(g_probe.seen_ns - g_probe.put_ns) / 1e6);
    g_probe.armed = false;
    stream_for(kTrialGap);
  }
  return ms;
}

struct Stats {
  double median = 0, p95 = 0;
  size_t n = 0;
};

Stats stats_of(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p95 = v[std::min(v.size() - 1, (size_t)std::ceil(0.95 * (double)v.size()) - 1)];
  return s;
}

// --- the engine: real MP2 packets through the decoder task and callback

Stats run_engine(int trials, const std::string& silence_ts, const std::string& tone_ts) {
  Demuxer silence(silence_ts), tone(tone_ts);
  if (!silence.get() || !tone.get()) return {};
  int si = silence.first_stream(AVMEDIA_TYPE_AUDIO), ti = tone.first_stream(AVMEDIA_TYPE_AUDIO);
  std::vector<AVPacket*> quiet = silence.packets_of(si), loud = tone.packets_of(ti);
  if (quiet.empty() || loud.size() < 3) return {};

  corvano_handle_t h = 0;
  corvano_setup_t setup{};
  corvano_open(setup, &h);
  playhandle_t* p = instance_of(h);
  g_audio_output_tap = engine_tap;
  p->avformat = silence.get();
  start_decode_slot(p, DECODE_STREAM_AUDIO, si, audio_task_decode, kPriorityAbove);

  size_t i = 0;
  const AVPacket* marker = loud[loud.size() / 2];
  std::vector<double> ms = run_trials(trials, [&](bool is_tone) {
    const AVPacket* pkt = is_tone ? marker : quiet[i++ % quiet.size()];
    block_t* b = block_Alloc(pkt->size);
    memcpy(b->p_buffer, pkt->data, (size_t)pkt->size);
    b->i_codec_type = CODEC_TYPE_AUDIO;
    block_FifoPut(p->task_decode[DECODE_STREAM_AUDIO].p_qdecode, b);
  });

  g_audio_output_tap = nullptr;
  corvano_close(h);
  free_packets(quiet);
  free_packets(loud);
  return stats_of(ms);
}

// --- the reference: ready PCM through a bare device of the same format

struct PcmQueue {
  std::mutex m;
  std::deque<std::vector<int16_t>> frames;
  std::vector<int16_t> carry;
};

void reference_callback(void* opaque, uint8_t* out, int len) {
  PcmQueue* q = static_cast<PcmQueue*>(opaque);
  int16_t* dst = reinterpret_cast<int16_t*>(out);
  size_t want = (size_t)len / 2, done = 0;
  {
    std::lock_guard<std::mutex> lk(q->m);
    while (done < want) {
      if (q->carry.empty()) {
        if (q->frames.empty()) break;
        q->carry = std::move(q->frames.front());
        q->frames.pop_front();
      }
      size_t n = std::min(want - done, q->carry.size());
      memcpy(dst + done, q->carry.data(), n * 2);
      q->carry.erase(q->carry.begin(), q->carry.begin() + (long)n);
      done += n;
    }
  }
  memset(dst + done, 0, (want - done) * 2);
  g_probe.check(out, len);
}

Stats run_reference(int trials) {
  PcmQueue q;
  SDL_AudioSpec want{}, got{};
  want.freq = kRate;
  want.channels = kChannels;
  want.format = AUDIO_S16SYS;
  want.samples = (Uint16)std::max(512, 2 << av_log2(kRate / 30));  // as the engine asks
  want.callback = reference_callback;
  want.userdata = &q;
  SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, &got, 0);
  if (!dev) return {};
  SDL_PauseAudioDevice(dev, 0);

  std::vector<int16_t> quiet(kFrameSamples * kChannels, 0), loud(kFrameSamples * kChannels);
  for (int i = 0; i < kFrameSamples; ++i)
    for (int c = 0; c < kChannels; ++c)
      loud[(size_t)i * kChannels + c] = (int16_t)(4096 * std::sin(2 * M_PI * 440.0 * i / kRate));
  std::vector<double> ms = run_trials(trials, [&](bool is_tone) {
    std::lock_guard<std::mutex> lk(q.m);
    // Same latency cut as the engine, so both keep the same depth.
    if (q.frames.size() > 4) q.frames.clear();
    q.frames.push_back(is_tone ? loud : quiet);
  });
  SDL_CloseAudioDevice(dev);
  return stats_of(ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && !strcmp(argv[1], "--help")) {
    printf("usage: bench_audio [trials]   (SDL_AUDIODRIVER=dummy on machines without sound)\n");
    return 0;
  }
  int trials = argc > 1 ? atoi(argv[1]) : 60;
  if (trials <= 0) {
    fprintf(stderr, "usage: bench_audio [trials]\n");
    return 2;
  }
  TempDir dir;
  std::string silence = dir.file("silence.ts"), tone = dir.file("tone.ts");
  std::vector<std::string> make_silence = ffmpeg_head();
  make_silence.insert(make_silence.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "2", "-c:a",
                                           "mp2", "-f", "mpegts", silence});
  if (run_tool(make_silence) != 0 || !make_ts(tone, {"mp2", kRate, kChannels, 440}, 1.0)) {
    fprintf(stderr, "bench_audio: cannot make the test streams with ffmpeg\n");
    return 1;
  }
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    fprintf(stderr, "bench_audio: no audio output: %s\n", SDL_GetError());
    return 1;
  }

  Stats engine = run_engine(trials, silence, tone);
  Stats ref = run_reference(trials);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);

  printf("audio latency, packet queued -> its samples leave the callback (%d trials, %d Hz, %d ch)\n", trials, kRate,
         kChannels);
  printf("%-10s %8s %10s %8s\n", "", "seen", "median ms", "p95 ms");
  printf("%-10s %8zu %10.1f %8.1f\n", "engine", engine.n, engine.median, engine.p95);
  printf("%-10s %8zu %10.1f %8.1f\n", "reference", ref.n, ref.median, ref.p95);
  if (ref.median > 0 && ref.p95 > 0)
    printf("%-10s %8s %10.2f %8.2f\n", "ratio", "", engine.median / ref.median, engine.p95 / ref.p95);
  return engine.n && ref.n ? 0 : 1;
}
