// Audio decoding and output inside the engine: real MPEG-TS streams made by
// ffmpeg fed through the file-player contract, SDL's dummy device pulling
// the callback, and the samples leaving the callback checked for the tone
// that went in.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}
#include <SDL.h>

#include "audio.h"
#include "audio_media.h"
#include "instance.h"

using namespace audio_media;
using Clock = std::chrono::steady_clock;

namespace {

// The device-opening seam: records every attempt, refuses what the test
// says, and opens SDL's (dummy) device. A "quiet" device is a real device
// whose pulls never reach the engine: the test calls the engine's callback
// itself.
struct DeviceSeam {
  // Attempts are recorded on the thread that opens the device, often the decoder task, while the
  // test reads them. refuse and quiet are set by the tests before anything opens a device.
  std::mutex m;
  std::vector<std::pair<int, int>> attempts;  // (channels, rate)
  // Buffer length asked for at each attempt, in samples per channel, parallel to attempts.
  std::vector<int> samples;
  // Gets (channels, rate) and returns true to refuse. Left empty, it refuses nothing.
  std::function<bool(int, int)> refuse;
  bool quiet = false;

  // The seam is global, so a refusal or quiet flag left by one test would reach the next; SetUp
  // calls this before installing the hook.
  void reset() {
    std::lock_guard<std::mutex> lk(m);
    attempts.clear();
    samples.clear();
    refuse = nullptr;
    quiet = false;
  }
  // Returns a copy made under the lock, so a test can poll it while the decoder task is still
  // trying devices.
  std::vector<std::pair<int, int>> tried() {
    std::lock_guard<std::mutex> lk(m);
    return attempts;
  }
};
DeviceSeam g_seam;

// Stands in for the engine's callback on a quiet device. A null callback would not do: SDL would
// then switch the device to its queueing mode.
void play_silence(void*, Uint8* out, int len) { memset(out, 0, (size_t)len); }

// Has the signature of SDL_OpenAudioDevice because it takes that function's place in
// g_audio_device_open.
SDL_AudioDeviceID seam_open(const char* device, int iscapture, const SDL_AudioSpec* want, SDL_AudioSpec* got,
                            int allowed) {
  std::lock_guard<std::mutex> lk(g_seam.m);
  // Recorded before the refusal is decided, so the list shows refused attempts too.
  g_seam.attempts.emplace_back(want->channels, want->freq);
  g_seam.samples.push_back(want->samples);
  // Refused without SDL_SetError: SDL keeps its error text per thread and
  // never frees it on threads it did not create.
  if (g_seam.refuse && g_seam.refuse(want->channels, want->freq)) return 0;
  // want is the engine's and const; the swapped callback goes into a copy.
  SDL_AudioSpec spec = *want;
  if (g_seam.quiet) {
    spec.callback = play_silence;
    spec.userdata = nullptr;
  }
  SDL_AudioDeviceID dev = SDL_OpenAudioDevice(device, iscapture, &spec, got, allowed);
  if (dev && g_seam.quiet) {
    got->callback = want->callback;
    got->userdata = want->userdata;
  }
  return dev;
}

// What leaves the callback for one instance.
struct Capture {
  std::mutex m;
  // The instance whose output is kept; null matches no instance, so nothing is collected between
  // tests.
  playhandle_t* who = nullptr;
  std::vector<uint8_t> bytes;

  // Changing the instance and clearing the bytes under one lock keeps output of an earlier
  // instance or stream out of the new capture.
  void watch(playhandle_t* p) {
    std::lock_guard<std::mutex> lk(m);
    who = p;
    bytes.clear();
  }
  // The swap empties the store, so the next take returns just what was played since this one.
  std::vector<uint8_t> take() {
    std::lock_guard<std::mutex> lk(m);
    std::vector<uint8_t> out;
    out.swap(bytes);
    return out;
  }
};
Capture g_capture;

// Runs on whichever thread runs the engine's callback, SDL's or the test's own, hence the lock.
void capture_tap(playhandle_t* p, const uint8_t* out, int len) {
  std::lock_guard<std::mutex> lk(g_capture.m);
  if (p == g_capture.who) g_capture.bytes.insert(g_capture.bytes.end(), out, out + len);
}

// Polls every 5 ms. The condition is tested before the deadline, so it gets at least one look even
// with a timeout of 0.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// An engine instance without a window.
struct Instance {
  corvano_handle_t h = 0;
  playhandle_t* p = nullptr;
  Instance() {
    corvano_setup_t s{};
    corvano_open(s, &h);
    p = instance_of(h);
  }
  ~Instance() {
    if (h) corvano_close(h);
  }
  task_decode_t& audio() { return p->task_decode[DECODE_STREAM_AUDIO]; }
  task_decode_t& video() { return p->task_decode[DECODE_STREAM_VIDEO]; }
  // Read atomically because start_audio polls it while the decoder task is running.
  int reset_state() { return __atomic_load_n(&p->audio_reset_state, __ATOMIC_ACQUIRE); }
  corvano_info_t info() {
    corvano_info_t i{};
    corvano_get_info(h, &i, 0);
    return i;
  }
};

struct FeedOptions {
  bool realtime = true;
  int corrupt_every = 0;  // every n-th audio packet gets a broken header
};

// Counts packets handed to the engine, not packets decoded; tests compare the engine's own counter
// against them.
struct FeedResult {
  int audio = 0, video = 0, corrupted = 0;
};

// Feeds a whole file through the file-player contract, paced like the file
// player at the packets' own time.
FeedResult feed_file(playhandle_t* p, Demuxer& d, const FeedOptions& o = {}) {
  FeedResult r;
  AVFormatContext* fmt = d.get();
  AVPacket* pkt = av_packet_alloc();
  Clock::time_point start = Clock::now();
  // Negative until the first timestamp is seen; after that it is the zero point for the pacing of
  // both streams.
  double first = -1;
  while (av_read_frame(fmt, pkt) >= 0) {
    AVStream* st = fmt->streams[pkt->stream_index];
    if (o.realtime && pkt->pts != AV_NOPTS_VALUE) {
      // pts counts in the stream's time base. MPEG-TS uses 1/90000 s, so a pts of 135000 is 1.5 s.
      double t = pkt->pts * av_q2d(st->time_base);
      if (first < 0) first = t;
      // Sleeps to an absolute time, so the time spent in set_new_packet does not add up over the
      // file. The max sends a packet stamped earlier than the first one at once.
      std::this_thread::sleep_until(start + std::chrono::duration<double>(std::max(0.0, t - first)));
    }
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      r.audio++;
      // The packet's data may be shared with the demuxer, so it is made writable before the
      // damage. If that fails, the packet goes in whole and is not counted as corrupted.
      if (o.corrupt_every && r.audio % o.corrupt_every == 0 && av_packet_make_writable(pkt) == 0) {
        // An MPEG audio frame opens with its sync word and header; zeroing up to eight bytes
        // removes both while the packet keeps its size.
        memset(pkt->data, 0, std::min(pkt->size, 8));
        r.corrupted++;
      }
    } else if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      r.video++;
    }
    // The packet is released right after this call and reused for the next read, so nothing later
    // may rely on its data still being there.
    set_new_packet(p, fmt, pkt, 1, 0, 0);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return r;
}

// Puts copies of packets straight into the audio slot's queue.
void queue_packets(playhandle_t* p, const std::vector<AVPacket*>& pkts, size_t from, size_t n,
                   bool corrupt_first = false) {
  // Stops at the end of pkts even if n asks for more, so a test may queue past its last packet
  // without harm.
  for (size_t i = from; i < from + n && i < pkts.size(); ++i) {
    // The queue gets its own copy, and pkts stays with the test, which releases it through
    // free_packets.
    block_t* b = block_Alloc(pkts[i]->size);
    memcpy(b->p_buffer, pkts[i]->data, (size_t)pkts[i]->size);
    if (corrupt_first && i == from) memset(b->p_buffer, 0, std::min(pkts[i]->size, 8));
    b->i_codec_type = CODEC_TYPE_AUDIO;
    block_FifoPut(p->task_decode[DECODE_STREAM_AUDIO].p_qdecode, b);
  }
}

// Reads the bytes as S16 samples of any channel; a trailing odd byte is ignored.
int peak_of(const uint8_t* bytes, size_t len) {
  int peak = 0;
  for (size_t i = 0; i + 1 < len; i += 2) {
    int16_t s;
    // memcpy avoids an unaligned read, and widening to int before abs keeps -32768 from
    // overflowing.
    memcpy(&s, bytes + i, 2);
    peak = std::max(peak, std::abs((int)s));
  }
  return peak;
}

class AudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No sound card needed: SDL's dummy device still pulls at the device rate.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // Each suite built on this fixture runs this once, so its tests share one folder and the
    // streams that ts() has already made in it.
    dir_ = new TempDir();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(dir_->path().empty());
    // The seam is reset before it is hooked in, so the first device opened in this test meets
    // clean settings.
    g_seam.reset();
    g_audio_device_open = seam_open;
    g_capture.watch(nullptr);
    g_audio_output_tap = capture_tap;
  }
  void TearDown() override {
    // Instances are locals of the test body and are already closed here, so no device of theirs
    // still uses the hooks.
    g_audio_output_tap = nullptr;
    g_audio_device_open = SDL_OpenAudioDevice;
  }

  // A TS file for the spec, made once per suite.
  static std::string ts(const AudioSpec& a, double seconds, bool with_video = false) {
    // The name carries the whole spec and the length in milliseconds, such as
    // mp2_32000_1_440_1500.ts, so equal requests share a file and different ones never do.
    std::string name = std::string(a.encoder) + "_" + std::to_string(a.rate) + "_" + std::to_string(a.channels) +
                       "_" + std::to_string(a.sine_hz) + "_" + std::to_string((int)(seconds * 1000)) +
                       (with_video ? "_v" : "") + ".ts";
    std::string path = dir_->file(name);
    if (!std::filesystem::exists(path)) {
      // EXPECT and not ASSERT, because ASSERT cannot return from a function that has a result.
      // After a failure the caller still gets the path.
      EXPECT_TRUE(make_ts(path, a, seconds, with_video)) << name;
    }
    return path;
  }

  // Starts the audio slot on a demuxed stream the way the first packet does.
  static void start_audio(Instance& in, Demuxer& d) {
    // No packet passes through set_new_packet in these tests, so the format context is put in
    // place by hand before the slot starts.
    in.p->avformat = d.get();
    ASSERT_EQ(0, start_decode_slot(in.p, DECODE_STREAM_AUDIO, d.first_stream(AVMEDIA_TYPE_AUDIO),
                                   audio_task_decode, kPriorityAbove));
    // The decoder is set up in the slot's own task. Tests call the callback directly afterwards,
    // so they first wait until that task reports state 1.
    ASSERT_TRUE(wait_until([&] { return in.reset_state() == 1; }, 5000));
  }

  static TempDir* dir_;
};
TempDir* AudioTest::dir_ = nullptr;

// --- the whole path: file-player packets, decoder task, SDL device, callback

struct CodecCase {
  AudioSpec spec;
  AVCodecID codec;
  AVCodecID codec_also = AV_CODEC_ID_NONE;  // what the demuxer may call it as well
};

class AudioCodecTest : public AudioTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(AudioCodecTest, PlaysTheToneThatWasSent) {
  const CodecCase& c = GetParam();
  Demuxer d(ts(c.spec, 1.5));
  ASSERT_TRUE(d.get());
  Instance in;
  // Watching starts before the first packet, so the beginning of the sound is captured too.
  g_capture.watch(in.p);

  FeedResult fed = feed_file(in.p, d);
  // The decoder task opens the device on its first frame: on a loaded
  // machine that may come well after the feed returned.
  for (int waited = 0; g_seam.tried().empty() && waited < 10000; waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The device plays in real time, so the last packets fed still need a moment to come out of the
  // callback.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<uint8_t> out = g_capture.take();
  // Information and parameters are read before the slot stops, since stopping closes the decoder
  // and the device.
  corvano_info_t info = in.info();
  audio_params_t params = in.p->audio_params;
  stop_decode_slot(in.p, DECODE_STREAM_AUDIO);

  ASSERT_GT(fed.audio, 10);
  std::vector<std::pair<int, int>> tried = g_seam.tried();
  // One attempt means that the stream's own channels and rate were asked for first and accepted,
  // with no fallback.
  ASSERT_EQ(1u, tried.size());
  EXPECT_EQ(std::make_pair(c.spec.channels, c.spec.rate), tried[0]);
  EXPECT_EQ(c.spec.rate, params.freq);
  EXPECT_EQ(c.spec.channels, params.channels);
  // Two bytes for each S16 sample: 2 for mono, 4 for stereo.
  EXPECT_EQ(2 * c.spec.channels, params.frame_size);

  // Interleaved output is reduced to one channel first, or the tone estimate would see each stereo
  // sample twice.
  ToneEstimate tone = estimate_tone(first_channel(out, params.channels), params.freq);
  EXPECT_GT(tone.seconds, 0.5) << "longest stretch of sound";
  // The tolerance is 2 percent, 8.8 Hz at 440 Hz.
  EXPECT_NEAR(c.spec.sine_hz, tone.hz, c.spec.sine_hz * 0.02);
  // The bounds rule out near silence as well as output close to the S16 limit of 32767, where the
  // sine would be clipped.
  EXPECT_GT(tone.peak, 1000);
  EXPECT_LT(tone.peak, 20000);

  EXPECT_TRUE(info.get_strm_info.a_codec == c.codec || info.get_strm_info.a_codec == c.codec_also)
      << info.get_strm_info.a_codec;
  EXPECT_EQ(c.spec.rate, info.get_strm_info.a_sample_rate);
  EXPECT_EQ(c.spec.channels, info.get_strm_info.a_channles);
  EXPECT_EQ(16, info.get_strm_info.a_bits_per_ch);
  // The packet counter: most packets are decoded (a few may be cut).
  EXPECT_GT(info.get_strm_info.a_bitrate, fed.audio / 2);
  EXPECT_LE(info.get_strm_info.a_bitrate, fed.audio);
}

// The encoder name becomes the test name. GoogleTest wants these unique and made of letters,
// digits and underscores, so a second case with the same encoder needs another naming rule.
INSTANTIATE_TEST_SUITE_P(Codecs, AudioCodecTest,
                         ::testing::Values(// MPEG-TS names MPEG audio layers by one stream type: the probe
                         // may leave it as MP3, whose decoder plays layer II as well.
                         CodecCase{{"mp2", 32000, 1, 440}, AV_CODEC_ID_MP2, AV_CODEC_ID_MP3},
                                           CodecCase{{"aac", 44100, 2, 1000}, AV_CODEC_ID_AAC},
                                           CodecCase{{"libopus", 48000, 2, 750}, AV_CODEC_ID_OPUS}),
                         [](const auto& info) { return std::string(info.param.spec.encoder); });

// --- device opening

// A bare instance for calling the device opening directly.
struct BareInstance {
  // The parentheses zero the plain members, so the destructor's test of aud_device holds even when
  // no device was opened.
  playhandle_t* p = new playhandle_t();
  BareInstance() {
    // convert_audio_samples writes its output here, so the buffer exists before any conversion and
    // is freed by this struct.
    p->aud_buff = static_cast<uint8_t*>(malloc(kAudioBuffSize));
    SDL_InitSubSystem(SDL_INIT_AUDIO);
  }
  ~BareInstance() {
    // The device goes first: closing it ends its callbacks, which hold p as their userdata. After
    // that the engine's audio state, the buffer and p itself can be freed.
    if (p->aud_device) SDL_CloseAudioDevice(p->aud_device);
    audio_instance_free(p);
    free(p->aud_buff);
    delete p;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
};

struct BufferCase {
  int rate, channels, samples;
};

class AudioBufferTest : public AudioTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(AudioBufferTest, AsksForAboutAThirtiethOfASecond) {
  const BufferCase& c = GetParam();
  BareInstance b;
  // The 0 stands where other tests pass a channel layout, so the opening has just the channel
  // count to go by.
  int size = sdl_audio_open(b.p, 0, c.channels, c.rate, AV_SAMPLE_FMT_S16);
  ASSERT_EQ(1u, g_seam.samples.size());
  EXPECT_EQ(c.samples, g_seam.samples[0]);
  // The result counts bytes over all channels: 2048 samples of stereo S16 give 2048 * 2 * 2 =
  // 8192.
  EXPECT_EQ(c.samples * c.channels * 2, size) << "device buffer in bytes";
  EXPECT_NE(0u, b.p->aud_device);
  // Dividing by the bytes of one frame gives the rate back: 192000 / 4 = 48000 for stereo.
  EXPECT_EQ(c.rate, b.p->audio_params.bytes_per_sec / (2 * c.channels));
  EXPECT_TRUE(b.p->swr);
}

// The length is twice the highest power of two within rate / 30, at least 512. For 16000 Hz, 533
// holds 512, giving 1024; for 44100 Hz, 1470 holds 1024, giving 2048.
INSTANTIATE_TEST_SUITE_P(Rates, AudioBufferTest,
                         ::testing::Values(BufferCase{8000, 1, 512}, BufferCase{11025, 1, 512},
                                           BufferCase{16000, 1, 1024}, BufferCase{44100, 2, 2048},
                                           BufferCase{48000, 2, 2048}, BufferCase{96000, 2, 4096}));

struct FallbackCase {
  const char* name;
  int rate, channels;
  std::function<bool(int, int)> refuse;
  // The exact order of (channels, rate) attempts, refused ones included; one attempt too many
  // fails the case as well.
  std::vector<std::pair<int, int>> attempts;
  int opened_channels;  // 0: nothing opens
  int opened_rate;
};

class AudioFallbackTest : public AudioTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(AudioFallbackTest, WalksChannelsThenRates) {
  const FallbackCase& c = GetParam();
  // Set before the opening, which runs on this thread and asks the seam at each attempt.
  g_seam.refuse = c.refuse;
  BareInstance b;
  int size = sdl_audio_open(b.p, 0, c.channels, c.rate, AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(c.attempts, g_seam.tried());
  if (!c.opened_channels) {
    EXPECT_EQ(-1, size);
    EXPECT_EQ(0u, b.p->aud_device);
    return;
  }
  // The buffer keeps the length asked for the stream's own rate.
  int samples = std::max(512, 2 << av_log2((unsigned)c.rate / 30));
  // With 48000 Hz asked for and 44100 Hz opened, the length stays at 2048 samples, so six channels
  // take 2048 * 6 * 2 = 24576 bytes.
  EXPECT_EQ(samples * c.opened_channels * 2, size);
  EXPECT_EQ(c.opened_channels, b.p->audio_params.channels);
  EXPECT_EQ(c.opened_rate, b.p->audio_params.freq);
  AVChannelLayout want{};
  av_channel_layout_default(&want, c.opened_channels);
  // The expected layout is the default one for the opened channel count, not the stream's, with
  // the stereo downmix bits masked out.
  EXPECT_EQ((int64_t)(want.u.mask & ~(uint64_t)AV_CH_LAYOUT_STEREO_DOWNMIX), b.p->audio_params.channel_layout);
}

const auto refuse_all = [](int, int) { return true; };

// At one rate the channels step down, 8, 6, 4, 2, 1, starting from the stream's count. Then the
// next lower rate of 48000 and 44100 starts over with the full count. At 8000 Hz there is no lower
// rate to try, so mono gets a single attempt.
INSTANTIATE_TEST_SUITE_P(
    Devices, AudioFallbackTest,
    ::testing::Values(
        FallbackCase{"NothingWorks", 48000, 6, refuse_all,
                     {{6, 48000}, {4, 48000}, {2, 48000}, {1, 48000}, {6, 44100}, {4, 44100}, {2, 44100}, {1, 44100}},
                     0, 0},
        FallbackCase{"StereoOnly", 48000, 6, [](int ch, int) { return ch > 2; }, {{6, 48000}, {4, 48000}, {2, 48000}},
                     2, 48000},
        FallbackCase{"OtherRate", 48000, 6, [](int, int rate) { return rate == 48000; },
                     {{6, 48000}, {4, 48000}, {2, 48000}, {1, 48000}, {6, 44100}}, 6, 44100},
        FallbackCase{"HighRate", 96000, 2, refuse_all,
                     {{2, 96000}, {1, 96000}, {2, 48000}, {1, 48000}, {2, 44100}, {1, 44100}}, 0, 0},
        FallbackCase{"EightChannels", 22050, 8, [](int ch, int) { return ch > 2; },
                     {{8, 22050}, {6, 22050}, {4, 22050}, {2, 22050}}, 2, 22050},
        FallbackCase{"LowRateMono", 8000, 1, refuse_all, {{1, 8000}}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioTest, InvalidFormatOpensNoDevice) {
  BareInstance b;
  EXPECT_EQ(-1, sdl_audio_open(b.p, 0, 2, 0, AV_SAMPLE_FMT_S16));
  EXPECT_EQ(-1, sdl_audio_open(b.p, 0, 0, 48000, AV_SAMPLE_FMT_S16));
  EXPECT_EQ(-1, sdl_audio_open(b.p, 0, -3, 48000, AV_SAMPLE_FMT_S16));
  // The format is turned down before the seam is reached, so not even a refused attempt is
  // recorded.
  EXPECT_TRUE(g_seam.tried().empty());
}

// --- conversion

// A planar float frame of a sine.
AVFrame* sine_frame(int rate, int channels, int hz, int samples) {
  AVFrame* f = av_frame_alloc();
  // av_frame_get_buffer works out the plane sizes from format, sample count and layout, so all of
  // them are set before it.
  f->format = AV_SAMPLE_FMT_FLTP;
  f->sample_rate = rate;
  f->nb_samples = samples;
  av_channel_layout_default(&f->ch_layout, channels);
  // av_frame_free also nulls f, so on failure the loop is skipped and the caller gets null.
  if (av_frame_get_buffer(f, 0) < 0) av_frame_free(&f);
  for (int ch = 0; f && ch < channels; ++ch) {
    float* d = reinterpret_cast<float*>(f->extended_data[ch]);
    // Planar data has one plane per channel, each given the same sine at a quarter of full scale,
    // which leaves headroom when channels are mixed down.
    for (int i = 0; i < samples; ++i) d[i] = 0.25f * (float)sin(2 * M_PI * hz * i / (double)rate);
  }
  return f;
}

TEST_F(AudioTest, ConvertsToTheDeviceRateAndFollowsAFormatChange) {
  g_seam.quiet = true;
  BareInstance b;
  ASSERT_GT(sdl_audio_open(b.p, AV_CH_LAYOUT_STEREO, 2, 44100, AV_SAMPLE_FMT_FLTP), 0);
  // The device keeps 44100 here; make the conversion change rate as well.
  b.p->audio_params.freq = 48000;
  // Kept in step with the changed rate: 48000 frames of 4 bytes a second.
  b.p->audio_params.bytes_per_sec = 48000 * 4;

  // All steps run on the same instance, so each change of rate or channel count has to replace the
  // conversion set up for the step before.
  struct Step {
    int rate, channels, hz;
  } steps[] = {{44100, 2, 1000}, {22050, 1, 500}, {48000, 6, 300}};
  for (const Step& s : steps) {
    AVFrame* f = sine_frame(s.rate, s.channels, s.hz, s.rate / 3);
    ASSERT_TRUE(f);
    uint8_t* out = nullptr;
    int n = convert_audio_samples(b.p, f, &out);
    av_frame_free(&f);
    // The result lies in the instance's own buffer, which the next conversion overwrites; hence
    // the copy into bytes before the tone is measured.
    ASSERT_EQ(b.p->aud_buff, out);
    // A third of a second at the device rate, less the resampler's delay.
    EXPECT_NEAR(48000 / 3 * 4, n, 48000 / 3 * 4 / 10) << s.rate;
    std::vector<uint8_t> bytes(out, out + n);
    ToneEstimate tone = estimate_tone(first_channel(bytes, 2), 48000);
    EXPECT_NEAR(s.hz, tone.hz, s.hz * 0.01) << s.rate << " Hz, " << s.channels << " channels";
  }
}

TEST_F(AudioTest, ConvertWithoutSamplesGivesNothing) {
  g_seam.quiet = true;
  BareInstance b;
  ASSERT_GT(sdl_audio_open(b.p, AV_CH_LAYOUT_STEREO, 2, 48000, AV_SAMPLE_FMT_FLTP), 0);
  AVFrame* f = av_frame_alloc();
  uint8_t* out = nullptr;
  // The frame is empty, with no format, rate or samples. The expected result is 0 bytes, not an
  // error.
  EXPECT_EQ(0, convert_audio_samples(b.p, f, &out));
  av_frame_free(&f);
}

// --- the callback, called directly on a decoder the task opened

TEST_F(AudioTest, TenQueuedPacketsGiveOneSilentCallback) {
  // Without the quiet device SDL's thread would pull as well, and the queue counts below would
  // depend on timing.
  g_seam.quiet = true;
  Demuxer d(ts({"mp2", 48000, 2, 440}, 1.0));
  std::vector<AVPacket*> pkts = d.packets_of(d.first_stream(AVMEDIA_TYPE_AUDIO));
  ASSERT_GE(pkts.size(), 20u);
  Instance in;
  start_audio(in, d);
  // Filled with a nonzero pattern so that a byte the callback leaves untouched shows up as 0x55.
  // The 8192 bytes are 2048 stereo frames, about 43 ms at 48000 Hz.
  std::vector<uint8_t> out(8192, 0x55);

  queue_packets(in.p, pkts, 0, 10);
  audio_callback(in.p, out.data(), (int)out.size());
  EXPECT_EQ(0, peak_of(out.data(), out.size()));
  EXPECT_EQ(std::vector<uint8_t>(out.size(), 0), out) << "every byte written";
  // The backlog was dropped as a whole: the one call emptied the queue of all ten packets.
  EXPECT_EQ(0, block_FifoCount(in.audio().p_qdecode));
  EXPECT_EQ(0, in.info().get_strm_info.a_bitrate) << "dropped packets are not counted";

  // Four waiting behind the one taken is no lag yet: they play.
  queue_packets(in.p, pkts, 10, 5);
  audio_callback(in.p, out.data(), (int)out.size());
  EXPECT_GT(peak_of(out.data(), out.size()), 1000);
  EXPECT_GT(in.info().get_strm_info.a_bitrate, 0);
  free_packets(pkts);
}

// Count of 10 ms pieces of S16 stereo output without any sound.
int silent_pieces(const std::vector<uint8_t>& bytes) {
  // 480 frames of 4 bytes are 10 ms at 48000 Hz. A shorter piece left at the end is not counted.
  const size_t piece = 480 * 4;
  int silent = 0;
  for (size_t i = 0; i + piece <= bytes.size(); i += piece)
    if (peak_of(bytes.data() + i, piece) < 300) silent++;
  return silent;
}

TEST_F(AudioTest, BurstWhilePlayingInStepIsHeard) {
  g_seam.quiet = true;
  Demuxer d(ts({"mp2", 48000, 2, 440}, 1.0));
  std::vector<AVPacket*> pkts = d.packets_of(d.first_stream(AVMEDIA_TYPE_AUDIO));
  ASSERT_GE(pkts.size(), 20u);
  Instance in;
  start_audio(in, d);
  std::vector<uint8_t> out(8192);
  queue_packets(in.p, pkts, 0, 2);
  // This first call puts the output in step. Two packets hold 2 * 4608 = 9216 bytes, so 1024
  // remain for the next call. Its own sound is left out of heard, so the decoder's start does not
  // count as a gap.
  audio_callback(in.p, out.data(), (int)out.size());

  // Thirteen frames in one go, as senders that pack a PES full deliver them.
  queue_packets(in.p, pkts, 2, 13);
  std::vector<uint8_t> heard;
  // Eight calls in all take 65536 bytes. Fifteen packets of 4608 bytes hold 69120 and fourteen
  // hold 64512, so the last packet is needed and the queue ends empty without a gap.
  for (int i = 0; i < 7; ++i) {
    audio_callback(in.p, out.data(), (int)out.size());
    heard.insert(heard.end(), out.begin(), out.end());
  }
  EXPECT_EQ(0, block_FifoCount(in.audio().p_qdecode));
  EXPECT_EQ(15, in.info().get_strm_info.a_bitrate) << "every packet decoded";
  EXPECT_EQ(0, silent_pieces(heard));
  free_packets(pkts);
}

TEST_F(AudioTest, QueueThatStaysDeepIsCut) {
  g_seam.quiet = true;
  Demuxer d(ts({"mp2", 48000, 2, 440}, 3.0));
  std::vector<AVPacket*> pkts = d.packets_of(d.first_stream(AVMEDIA_TYPE_AUDIO));
  ASSERT_GE(pkts.size(), 100u);
  Instance in;
  start_audio(in, d);
  std::vector<uint8_t> out(8192);
  size_t next = 0;
  // As in the burst test, the output first gets in step, so the backlog that follows is measured
  // from normal playing.
  queue_packets(in.p, pkts, next, 2), next += 2;
  audio_callback(in.p, out.data(), (int)out.size());
  // The output falls 12 packets behind and stays there: every callback
  // takes about as much as arrives meanwhile.
  queue_packets(in.p, pkts, next, 12), next += 12;
  auto start = Clock::now();
  bool cut = false;
  while (!cut && Clock::now() - start < std::chrono::milliseconds(2500)) {
    // Taken before the call, because the cut is recognised by the drop across it.
    int before = block_FifoCount(in.audio().p_qdecode);
    audio_callback(in.p, out.data(), (int)out.size());
    // A playing call needs at most two packets, 8192 / 4608 = 1.8, so a fall from more than four
    // to zero can only be the cut.
    cut = block_FifoCount(in.audio().p_qdecode) == 0 && before > 4;
    if (!cut) {
      // If the backlog drained by itself, the test would no longer cover a lasting one, so it ends
      // here.
      ASSERT_GT(before, 4);
      // Two packets bring 9216 bytes against the 8192 a call takes, so the backlog holds or grows
      // slowly.
      queue_packets(in.p, pkts, next, 2), next += 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  auto lasted = Clock::now() - start;
  EXPECT_TRUE(cut) << "a lasting backlog is dropped";
  // 100 ms of slack is left below the full second.
  EXPECT_GE(lasted, std::chrono::milliseconds(900)) << "not before it lasted a second";
  // Samples carried over from the last frame come first, then silence.
  const size_t frame_bytes = 1152 * 4;
  EXPECT_EQ(std::vector<uint8_t>(out.size() - frame_bytes, 0), std::vector<uint8_t>(out.begin() + frame_bytes, out.end()))
      << "the call that cuts plays nothing new";
  free_packets(pkts);
}

TEST_F(AudioTest, SmallCallbacksGiveTheSameSamplesAsOneLargeOne) {
  g_seam.quiet = true;
  Demuxer d(ts({"mp2", 48000, 2, 440}, 1.0));
  std::vector<AVPacket*> pkts = d.packets_of(d.first_stream(AVMEDIA_TYPE_AUDIO));
  ASSERT_GE(pkts.size(), 5u);
  const int total = 4 * 1152 * 4;  // four MP2 frames of stereo S16

  std::vector<uint8_t> large(total);
  {
    // Each half has its own instance in its own scope, so both runs begin with a fresh decoder and
    // nothing carried over.
    Instance in;
    start_audio(in, d);
    queue_packets(in.p, pkts, 0, 4);
    audio_callback(in.p, large.data(), total);
  }
  std::vector<uint8_t> small;
  {
    Instance in;
    start_audio(in, d);
    queue_packets(in.p, pkts, 0, 4);
    // 1000 bytes do not divide a frame of 4608, so calls end in the middle of frames and the rest
    // has to be carried over. Nineteen calls give 19000 bytes; the resize cuts them to the 18432
    // compared.
    std::vector<uint8_t> piece(1000);
    while ((int)small.size() < total) {
      audio_callback(in.p, piece.data(), (int)piece.size());
      small.insert(small.end(), piece.begin(), piece.end());
    }
  }
  small.resize(total);
  EXPECT_GT(peak_of(large.data(), large.size()), 1000);
  EXPECT_TRUE(large == small) << "carried-over samples come out in order, none lost";
  free_packets(pkts);
}

TEST_F(AudioTest, DecodeErrorSilencesTheRestOfThatBuffer) {
  g_seam.quiet = true;
  Demuxer d(ts({"mp2", 48000, 2, 440}, 1.0));
  std::vector<AVPacket*> pkts = d.packets_of(d.first_stream(AVMEDIA_TYPE_AUDIO));
  ASSERT_GE(pkts.size(), 10u);
  Instance in;
  start_audio(in, d);
  std::vector<uint8_t> out(8192, 0x55);

  queue_packets(in.p, pkts, 0, 3, /*corrupt_first=*/true);
  audio_callback(in.p, out.data(), (int)out.size());
  EXPECT_EQ(std::vector<uint8_t>(out.size(), 0), out);
  // The error ends the call at once: one packet was taken, and the two good ones were not used to
  // fill the silent buffer.
  EXPECT_EQ(2, block_FifoCount(in.audio().p_qdecode)) << "the good packets wait for the next buffer";

  audio_callback(in.p, out.data(), (int)out.size());
  EXPECT_GT(peak_of(out.data(), out.size()), 1000) << "the decoder goes on after the broken packet";
  free_packets(pkts);
}

TEST_F(AudioTest, StoppedSlotGivesSilenceNotStaleBytes) {
  g_seam.quiet = true;
  Demuxer d(ts({"mp2", 48000, 2, 440}, 1.0));
  Instance in;
  start_audio(in, d);
  // Stopping takes the decoder away while the callback can still be called, so the callback has to
  // manage without one.
  stop_decode_slot(in.p, DECODE_STREAM_AUDIO);
  std::vector<uint8_t> out(4096, 0x55);
  audio_callback(in.p, out.data(), (int)out.size());
  EXPECT_EQ(std::vector<uint8_t>(out.size(), 0), out);
}

// --- bad input through the whole path

TEST_F(AudioTest, CorruptAudioPacketsLeaveAudioAndVideoRunning) {
  Demuxer d(ts({"mp2", 48000, 2, 440}, 2.0, /*with_video=*/true));
  ASSERT_TRUE(d.get());
  Instance in;
  g_capture.watch(in.p);
  FeedOptions o;
  o.corrupt_every = 10;
  FeedResult fed = feed_file(in.p, d, o);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<uint8_t> out = g_capture.take();

  // Two seconds of 24 ms frames make about 83 packets, so about eight are broken.
  ASSERT_GT(fed.corrupted, 3);
  ASSERT_GT(fed.video, 20);
  // The slots must still be active after the feed: a broken audio packet may end neither its own
  // decoder nor the video's.
  EXPECT_TRUE(in.video().active_task_decode.load());
  EXPECT_TRUE(wait_until([&] { return block_FifoCount(in.video().p_qdecode) == 0; }, 2000))
      << "the video decoder takes its packets";
  EXPECT_TRUE(in.audio().active_task_decode.load());
  ToneEstimate tone = estimate_tone(first_channel(out, 2), 48000);
  // The bound is low because it measures the longest unbroken stretch, and a broken packet comes
  // about every 240 ms.
  EXPECT_GT(tone.seconds, 0.1);
  EXPECT_NEAR(440, tone.hz, 440 * 0.02);
  EXPECT_GT(in.info().get_strm_info.a_bitrate, fed.audio / 2);
}

TEST_F(AudioTest, CodecChangeGetsAFreshDecoderAndDevice) {
  AudioSpec first{"mp2", 48000, 2, 440}, second{"aac", 44100, 1, 1000};
  Demuxer a(ts(first, 1.2)), b(ts(second, 1.2));
  ASSERT_TRUE(a.get() && b.get());
  Instance in;

  g_capture.watch(in.p);
  feed_file(in.p, a);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Taken before the second stream starts, as watch clears the bytes and the two streams differ in
  // rate and channels.
  std::vector<uint8_t> out_a = g_capture.take();
  // What the live input does when the audio codec id changes.
  stop_decode_slot(in.p, DECODE_STREAM_AUDIO);
  EXPECT_EQ(0u, in.p->aud_device) << "the device closes with the task";
  EXPECT_EQ(nullptr, in.audio().p_context);

  g_capture.watch(in.p);
  // The same instance is fed again, and its first audio packet starts the stopped slot anew.
  feed_file(in.p, b);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<uint8_t> out_b = g_capture.take();
  corvano_info_t info = in.info();
  audio_params_t params = in.p->audio_params;
  stop_decode_slot(in.p, DECODE_STREAM_AUDIO);

  std::vector<std::pair<int, int>> expected{{2, 48000}, {1, 44100}};
  // Two attempts over both streams: each opened a device once, in its own format, and the second
  // did not reuse the first's.
  EXPECT_EQ(expected, g_seam.tried());
  EXPECT_EQ(AV_CODEC_ID_AAC, info.get_strm_info.a_codec);
  EXPECT_EQ(44100, params.freq);
  EXPECT_EQ(1, params.channels);
  ToneEstimate ta = estimate_tone(first_channel(out_a, 2), 48000);
  ToneEstimate tb = estimate_tone(first_channel(out_b, 1), 44100);
  EXPECT_NEAR(440, ta.hz, 440 * 0.02);
  EXPECT_NEAR(1000, tb.hz, 1000 * 0.02) << "the kept resampler follows the new format";
  EXPECT_GT(tb.seconds, 0.5);
}

// A format context with one audio stream whose parameters are as given.
struct HandMadeStream {
  AVFormatContext* fmt = avformat_alloc_context();
  HandMadeStream(AVCodecID id) {
    // The stream belongs to fmt and is freed with it. Rate and channels are left unset, which the
    // tests below rely on.
    AVStream* st = avformat_new_stream(fmt, nullptr);
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = id;
  }
  ~HandMadeStream() { avformat_free_context(fmt); }
  void feed(playhandle_t* p, int n) {
    // The bytes are filler, not coded audio: an MPEG audio frame would have to begin with 0xFF.
    std::vector<uint8_t> payload(400, 0xAB);
    AVPacket* pkt = av_packet_alloc();
    for (int i = 0; i < n; ++i) {
      // Each round allocates anew because the unref at its end gave the last buffer up.
      av_new_packet(pkt, (int)payload.size());
      memcpy(pkt->data, payload.data(), payload.size());
      pkt->stream_index = 0;
      set_new_packet(p, fmt, pkt, 1, 0, 0);
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
};

TEST_F(AudioTest, StreamWithoutParametersIsDropped) {
  HandMadeStream unknown(AV_CODEC_ID_NONE);  // outlives the instance, as the file player's does
  Instance in;
  unknown.feed(in.p, 20);
  // There is no event to wait for when nothing should happen, so the packets get a fixed time to
  // arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(nullptr, in.audio().p_qdecode) << "no decoder is started";
  EXPECT_TRUE(g_seam.tried().empty());
}

TEST_F(AudioTest, StreamWithoutFormatPlaysNothingAndDropsItsPackets) {
  // A codec but neither rate nor channels: the decoder opens, no device can.
  HandMadeStream no_format(AV_CODEC_ID_MP2);
  Instance in;
  no_format.feed(in.p, 50);
  // The queue exists only once the slot has started, so this wait comes before the queue is
  // counted.
  ASSERT_TRUE(wait_until([&] { return in.audio().p_qdecode != nullptr; }, 1000));
  EXPECT_TRUE(wait_until([&] { return block_FifoCount(in.audio().p_qdecode) == 0; }, 2000))
      << "the queue does not grow while nothing plays";
  EXPECT_TRUE(g_seam.tried().empty());
  EXPECT_EQ(0u, in.p->aud_device);
  // A second batch shows that draining goes on after the decoder found no usable format, not just
  // once at the start.
  no_format.feed(in.p, 50);
  EXPECT_TRUE(wait_until([&] { return block_FifoCount(in.audio().p_qdecode) == 0; }, 2000));
}

TEST_F(AudioTest, NoDeviceAtAllStillTakesThePackets) {
  g_seam.refuse = refuse_all;
  Demuxer d(ts({"mp2", 48000, 2, 440}, 1.0));
  Instance in;
  FeedOptions o;
  // Nothing will play, so the packets can go in at full speed, which also tests draining under a
  // sudden load.
  o.realtime = false;
  FeedResult fed = feed_file(in.p, d, o);
  ASSERT_GT(fed.audio, 20);
  ASSERT_TRUE(wait_until([&] { return g_seam.tried().size() == 4; }, 2000)) << "stereo and mono at 48000 and 44100 Hz";
  // Both queues must empty: the dispatcher's, which the packets pass first, and the audio slot's
  // behind it. Otherwise a machine without sound would pile up packets.
  EXPECT_TRUE(wait_until(
      [&] { return block_FifoCount(in.p->q_dispacher) == 0 && block_FifoCount(in.audio().p_qdecode) == 0; }, 2000));
  EXPECT_EQ(0u, in.p->aud_device);
  // A missing device must not end the task, which is what keeps taking the packets.
  EXPECT_TRUE(in.audio().active_task_decode.load());
}

}  // namespace
