// The live paths with a host that does what the player does: poll the
// statistics while streams play, switch audio tracks, and start, stop and
// close while pictures flow. Built with ThreadSanitizer, this is where a
// race between the host's thread and the engine's tasks shows; in every
// build it checks that the paths keep working through the cycles.
#include <atomic>
#include <thread>

#include "live_fixture.h"
#include "x11_test_window.h"

namespace {

using peers::ffmpeg_args;
using peers::LiveTest;

constexpr int kSeconds = 120;  // upper bound of every sender's run

// A host thread that reads everything a poll reads, as fast as it can
// (with a reset now and then, as the statistics window does).
class Poller {
 public:
  Poller(const corvano_t* api, corvano_handle_t h) : api_(api), h_(h) {
    thread_ = std::thread([this] {
      for (int n = 0; !stop_.load(); ++n) {
        corvano_info_t i{};
        api_->Corvano_get_info(h_, &i, n % 50 == 49);
        player_sdx_status st{};
        api_->Corvano_get_plbck_status(h_, &st);
        if (api_->Corvano_get_audio_ch_count(h_) > 1) api_->Corvano_set_active_audio_ch(h_, n % 2);
        api_->Corvano_get_active_audio_ch(h_);
        polls_++;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~Poller() {
    stop_ = true;
    thread_.join();
  }
  int polls() const { return polls_.load(); }

 private:
  const corvano_t* api_;
  corvano_handle_t h_;
  std::atomic<bool> stop_{false};
  std::atomic<int> polls_{0};
  std::thread thread_;
};

std::vector<std::string> ts_sender_two_tracks(const std::string& url) {
  auto a = peers::concat(ffmpeg_args({}), peers::live_video_input("320x240"));
  a = peers::concat(a, {"-f", "lavfi", "-i", "sine=frequency=440", "-f", "lavfi", "-i", "sine=frequency=880"});
  a = peers::concat(a, {"-map", "0:v", "-map", "1:a", "-map", "2:a"});
  a = peers::concat(a, peers::live_video_codec(kSeconds));
  return peers::concat(a, {"-c:a", "mp2", "-f", "mpegts", url});
}

streaming_setup_t setup_for(int protocol, int port) {
  streaming_setup_t s{};
  s.protocol = protocol;
  s.port = port;
  s.src_app = STREAMING_APP;
  s.rtp_payload_type = RTP_P_TYPE_H264;
  return s;
}

// Start, play, stop, several times over, with the poller running; pictures
// must come in every round.
void play_rounds(LiveTest& t, const corvano_t* api, corvano_handle_t h, peers::Pictures& pics, int rounds) {
  Poller poller(api, h);
  for (int r = 0; r < rounds; ++r) {
    ASSERT_EQ(api->Corvano_start(h, 1 << STREAMING_BIT), 0) << "round " << r;
    const int target = pics.count.load() + 10;
    EXPECT_TRUE(peers::wait_until([&] { return pics.count.load() >= target; }, 60000)) << "round " << r;
    api->Corvano_stop(h, 1 << STREAMING_BIT);
  }
  EXPECT_GT(poller.polls(), 0);
  (void)t;
}

class LiveRaces : public LiveTest {};

TEST_F(LiveRaces, UdpWithTwoAudioTracksWhileTheHostPolls) {
  const int port = peers::free_udp_port();
  const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316";
  ASSERT_TRUE(peer_.start(ts_sender_two_tracks(url), dir_ + "/sender.out"));
  eng_.open();
  api()->Corvano_register_user_overlay(eng_.h(), peers::Pictures::on_picture, &pics_);
  api()->Corvano_set_streaming_param(eng_.h(), setup_for(Protocol_UDPTS, port));
  play_rounds(*this, api(), eng_.h(), pics_, 3);
}

TEST_F(LiveRaces, RtpWhileTheHostPolls) {
  const int port = peers::free_rtp_port();
  ASSERT_GT(port, 0);
  auto sender = peers::concat(peers::concat(ffmpeg_args({}), peers::live_video_args("320x240", kSeconds)),
                              {"-an", "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(peer_.start(sender, dir_ + "/sender.out"));
  eng_.open();
  api()->Corvano_register_user_overlay(eng_.h(), peers::Pictures::on_picture, &pics_);
  api()->Corvano_set_streaming_param(eng_.h(), setup_for(Protocol_RTPUDP, port));
  play_rounds(*this, api(), eng_.h(), pics_, 2);
}

TEST_F(LiveRaces, WindowDisplayWhileTheHostPollsAndClosesMidStream) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X server";
  x11test::Connection c(xcb_connect(nullptr, nullptr));
  ASSERT_FALSE(xcb_connection_has_error(c.get()));
  x11test::Window win(c.get(), 320, 240, 0x202020);
  const int port = peers::free_udp_port();
  const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316";
  ASSERT_TRUE(peer_.start(ts_sender_two_tracks(url), dir_ + "/sender.out"));
  for (int round = 0; round < 2; ++round) {
    corvano_setup_t s{};
    s.hwnd = win.id();
    corvano_handle_t h = 0;
    ASSERT_EQ(api()->Corvano_open(s, &h), 0);
    api()->Corvano_register_user_overlay(h, peers::Pictures::on_picture, &pics_);
    api()->Corvano_set_streaming_param(h, setup_for(Protocol_UDPTS, port));
    {
      Poller poller(api(), h);
      ASSERT_EQ(api()->Corvano_start(h, 1 << STREAMING_BIT), 0);
      // Counted on the overlay callback: the poller's resets clear the
      // statistics' own picture count.
      const int target = pics_.count.load() + 10;
      EXPECT_TRUE(peers::wait_until([&] { return pics_.count.load() >= target; }, 60000)) << "round " << round;
    }
    // Closed with the stream still running: close stops everything itself.
    api()->Corvano_close(h);
  }
}

}  // namespace
