// Live audio over UDP: ffmpeg sends an MPEG-TS stream with two audio
// tracks, the engine's live input picks the active one, and the samples
// leaving the audio callback carry that track's tone only.
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio.h"
#include "audio_media.h"
#include "corvanoapi.h"
#include "instance.h"

using namespace audio_media;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by the audio callback, which appends, and the test, which sets the instance and reads the
// bytes; m guards both fields.
struct Capture {
  std::mutex m;
  playhandle_t* who = nullptr;
  std::vector<uint8_t> bytes;
};
Capture g_capture;

// Output of any instance other than the one under test is dropped, so the captured bytes hold a
// single stream in callback order.
void capture_tap(playhandle_t* p, const uint8_t* out, int len) {
  std::lock_guard<std::mutex> lk(g_capture.m);
  if (p == g_capture.who) g_capture.bytes.insert(g_capture.bytes.end(), out, out + len);
}

// What leaves the callback during the next `ms` milliseconds.
std::vector<uint8_t> listen(int ms) {
  {
    // The inner scope gives the lock back before the sleep; held any longer, it would block the
    // tap and nothing would be captured.
    std::lock_guard<std::mutex> lk(g_capture.m);
    g_capture.bytes.clear();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  std::lock_guard<std::mutex> lk(g_capture.m);
  // The copy is made before lk is released, so the callback cannot grow the vector meanwhile.
  return g_capture.bytes;
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct LiveCase {
  AudioSpec spec;           // sine_hz is the first track's tone
  int second_hz;            // the second track's tone
  // Divides the sample rate to give packets per second: 48000 / 1152 is about 41.7.
  int samples_per_packet;   // one coded frame
};

class LiveAudioTest : public ::testing::TestWithParam<LiveCase> {
 protected:
  // SDL reads this variable when its audio starts, so it has to be set before an engine opens the
  // device; no sound hardware is needed then.
  static void SetUpTestSuite() { setenv("SDL_AUDIODRIVER", "dummy", 1); }
  void SetUp() override { g_audio_output_tap = capture_tap; }
  void TearDown() override { g_audio_output_tap = nullptr; }
};

TEST_P(LiveAudioTest, PlaysOnlyTheActiveTrack) {
  const LiveCase& c = GetParam();
  int port = peers::free_port(SOCK_DGRAM);
  ASSERT_GT(port, 0);

  const corvano_t* t = corvano_get_handle();
  corvano_handle_t h = 0;
  corvano_setup_t setup{};
  ASSERT_EQ(0, t->Corvano_open(setup, &h));
  playhandle_t* p = instance_of(h);
  {
    std::lock_guard<std::mutex> lk(g_capture.m);
    // Set before the start, so the tap recognises the instance from its first samples on.
    g_capture.who = p;
  }
  streaming_setup_t s{};
  s.port = port;
  s.multicast_addr = 0x7F000001;  // 127.0.0.1: unicast
  s.protocol = Protocol_UDPTS;
  ASSERT_EQ(0, t->Corvano_set_streaming_param(h, s));
  ASSERT_EQ(0, t->Corvano_start(h, 1 << STREAMING_BIT));

  std::string rate = std::to_string(c.spec.rate);
  std::vector<std::string> args = ffmpeg_head();
  // Input order fixes track order: the first tone becomes track 0. -re sends in real time, which
  // the packet counts per 2 s below rely on.
  for (int hz : {c.spec.sine_hz, c.second_hz})
    args.insert(args.end(), {"-re", "-f", "lavfi", "-i", "sine=frequency=" + std::to_string(hz) + ":sample_rate=" + rate});
  // Without the two -map options ffmpeg would pick just one of the audio inputs.
  args.insert(args.end(), {"-map", "0:a", "-map", "1:a", "-c:a", c.spec.encoder, "-ar", rate, "-ac",
                           std::to_string(c.spec.channels), "-t", "20", "-f", "mpegts",
                           "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"});
  peers::Proc sender(args);
  ASSERT_TRUE(sender.alive());

  EXPECT_TRUE(wait_until([&] { return t->Corvano_get_audio_ch_count(h) == 2; }, 10000));
  EXPECT_EQ(0, t->Corvano_get_active_audio_ch(h));
  ASSERT_TRUE(wait_until([&] { return p->aud_device != 0; }, 10000)) << "the audio device opens";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The tone is measured in the format of the opened device, which need not be the source's, so
  // these are read only once the device exists.
  const int channels = p->audio_params.channels, freq = p->audio_params.freq;
  // a_bitrate serves as a running count here: only the difference between two readings is used.
  auto decoded = [&] {
    corvano_info_t info{};
    t->Corvano_get_info(h, &info, 0);
    return info.get_strm_info.a_bitrate;
  };
  const double packets_per_sec = (double)c.spec.rate / c.samples_per_packet;

  int before = decoded();
  ToneEstimate first = estimate_tone(first_channel(listen(2000), channels), freq);
  int per_2s = decoded() - before;
  // For 440 Hz the 2 % margin accepts 431.2 to 448.8, far from the other track's 880.
  EXPECT_NEAR(c.spec.sine_hz, first.hz, c.spec.sine_hz * 0.02);
  EXPECT_GT(first.seconds, 0.5);
  // One track's packets reach the decoder, not both.
  EXPECT_GT(per_2s, 2 * packets_per_sec * 0.6);
  // For mp2, 2 s make about 83 packets, so 50 to 108 pass; both tracks together would give about
  // 167.
  EXPECT_LT(per_2s, 2 * packets_per_sec * 1.3);

  t->Corvano_set_active_audio_ch(h, 1);
  EXPECT_EQ(1, t->Corvano_get_active_audio_ch(h));
  // Leftovers of the old tone can play out here; listen() then clears them from the capture.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  before = decoded();
  ToneEstimate second = estimate_tone(first_channel(listen(2000), channels), freq);
  per_2s = decoded() - before;
  EXPECT_NEAR(c.second_hz, second.hz, c.second_hz * 0.02);
  EXPECT_GT(second.seconds, 0.5);
  EXPECT_GT(per_2s, 2 * packets_per_sec * 0.6);
  EXPECT_LT(per_2s, 2 * packets_per_sec * 1.3);

  t->Corvano_set_active_audio_ch(h, 2);
  EXPECT_EQ(1, t->Corvano_get_active_audio_ch(h)) << "there is no third track";

  t->Corvano_stop(h, 1 << STREAMING_BIT);
  // Checked without waiting: the device has to be closed by the time the stop returns.
  EXPECT_EQ(0u, p->aud_device) << "the device closes with the input";
  t->Corvano_close(h);
}

// The encoder name becomes the test name, so it must be unique and alphanumeric. Each second tone
// is twice the first.
INSTANTIATE_TEST_SUITE_P(Codecs, LiveAudioTest,
                         ::testing::Values(LiveCase{{"mp2", 48000, 2, 440}, 880, 1152},
                                           LiveCase{{"aac", 44100, 1, 600}, 1200, 1024},
                                           LiveCase{{"libopus", 48000, 2, 500}, 1000, 960}),
                         [](const auto& info) { return std::string(info.param.spec.encoder); });

}  // namespace
