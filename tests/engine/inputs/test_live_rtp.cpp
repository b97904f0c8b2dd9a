// RTP over UDP from a real ffmpeg sender, described by the fixed H.264
// template or by the stream announcement on port 5004, through the loaded
// library; garbage on the RTP port and on the announcement port.
#include <random>

#include "live_fixture.h"
#include "sdp.h"

namespace {

using peers::ffmpeg_args;
using peers::LiveTest;

constexpr int kSeconds = 60;

streaming_setup_t rtp_setup(int port, int payload_type) {
  streaming_setup_t s{};
  s.protocol = Protocol_RTPUDP;
  s.port = port;
  s.rtp_payload_type = payload_type;
  s.src_app = STREAMING_APP;
  return s;
}

std::vector<std::string> rtp_sender(int port) {
  auto a = peers::concat(ffmpeg_args({}), peers::live_video_args("320x240", kSeconds));
  return peers::concat(a, {"-an", "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port)});
}

TEST_F(LiveTest, RtpWithTheH264Template) {
  const int port = peers::free_rtp_port();
  ASSERT_GT(port, 0);
  start(rtp_setup(port, RTP_P_TYPE_H264));
  ASSERT_TRUE(peer_.start(rtp_sender(port), dir_ + "/sender.out"));
  expect_stream(320, 240, 25, peers::kSenderKbps);
  // A silent second trips the watchdog; twenty errors re-open the source.
  expect_comes_back([&] { peer_.start(rtp_sender(port), dir_ + "/sender.out"); }, 20000, 2000);
  expect_quick_stop();
  EXPECT_GE(count_lines("read bad packet"), 20);
}

TEST_F(LiveTest, RtpDescribedByTheAnnouncement) {
  const int port = peers::free_rtp_port();
  ASSERT_GT(port, 0);
  start(rtp_setup(port, RTP_P_TYPE_STAN82));
  ASSERT_TRUE(peer_.start(rtp_sender(port), dir_ + "/sender.out"));

  // Not announcements: an empty datagram and one longer than 14 bytes.
  peers::UdpSender s;
  std::vector<uint8_t> junk(64, 0x01);
  uint8_t ann[kAnnounceSize] = {RTP_INFO_HAS_VIDEO, 1 << e_VIDEO_CODEC_H264, 0};
  ann[12] = (uint8_t)(port & 0xFF);
  ann[13] = (uint8_t)(port >> 8);
  // The input may not listen yet: announce until pictures come.
  bool shown = peers::wait_until(
      [&] {
        s.send(junk.data(), 0, kAnnouncePort);
        s.send(junk.data(), junk.size(), kAnnouncePort);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s.send(ann, sizeof(ann), kAnnouncePort);
        return pics_.count > 0;
      },
      20000, 500);
  ASSERT_TRUE(shown);
  expect_stream(320, 240, 25, peers::kSenderKbps);
  // The announced description is kept for the re-open.
  expect_comes_back([&] { peer_.start(rtp_sender(port), dir_ + "/sender.out"); }, 20000, 2000);
  EXPECT_GE(count_lines("read bad packet"), 20);
  expect_quick_stop();
}

TEST_F(LiveTest, GarbageOnTheRtpPortDoesNotStopThePictures) {
  const int port = peers::free_rtp_port();
  ASSERT_GT(port, 0);
  start(rtp_setup(port, RTP_P_TYPE_H264));
  ASSERT_TRUE(peer_.start(rtp_sender(port), dir_ + "/sender.out"));
  ASSERT_TRUE(wait_pictures(25, 20000));
  std::mt19937 rng(3);
  peers::UdpSender s;
  std::vector<uint8_t> d(1400);
  for (int i = 0; i < 400; ++i) {
    for (auto& b : d) b = (uint8_t)rng();
    // Half of them carry an RTP version 2 header with our payload type.
    if (i % 2) {
      d[0] = 0x80;
      d[1] = 96;
    }
    s.send(d.data(), rng() % d.size(), port);
    s.send(d.data(), rng() % 40, port + 1);
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(wait_pictures(50, 10000)) << "pictures must go on after the garbage";
  expect_quick_stop();
}

TEST_F(LiveTest, StopWhileWaitingForTheAnnouncement) {
  start(rtp_setup(peers::free_rtp_port(), RTP_P_TYPE_STAN82));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  expect_quick_stop();
}

}  // namespace
