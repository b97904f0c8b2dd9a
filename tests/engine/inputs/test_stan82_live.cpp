// Protocol 11 through the loaded engine against ffmpeg's sap muxer: the
// pictures a host sees have the sender's size and colours, unicast and
// multicast, and follow the sender when its announcement changes.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <mutex>
#include <thread>

#include "live_fixture.h"

namespace {

using namespace peers;

// Announcements go to the well-known SAP port: tests that use it hold a
// resource lock (see the fragment).
constexpr int kSap = 9875;

std::vector<std::string> sap_sender(const std::string& size, const std::string& video, const std::string& announce,
                                    int announce_port = kSap, int seconds = 60) {
  return ffmpeg_args({"-re", "-f", "lavfi", "-i", "smptebars=size=" + size + ":rate=25", "-t", std::to_string(seconds),
                      "-pix_fmt", "uyvy422", "-c:v", "rawvideo", "-f", "sap",
                      "sap://" + video + "?announce_addr=" + announce + "&announce_port=" + std::to_string(announce_port) +
                          "&same_port=1&ttl=1"});
}

// ffmpeg's own RGBA picture of the same pattern, through the same 4:2:2 step.
std::vector<uint8_t> reference_rgba(int w, int h) {
  std::string dir = make_temp_dir("stan82ref");
  std::string out = dir + "/ref.rgba";
  Proc p(ffmpeg_args({"-f", "lavfi", "-i", "smptebars=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25",
                      "-frames:v", "1", "-vf", "format=uyvy422", "-pix_fmt", "rgba", "-f", "rawvideo", "-y", out}));
  p.wait_exit(30000);
  std::string s = read_file(out);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Keeps the last picture the host was shown.
struct LastPicture {
  std::mutex lock;
  std::vector<uint8_t> rgba;
  int w = 0, h = 0, stride = 0;
  std::atomic<int> count{0};
  static void on_picture(void* param, int32_t, uint32_t fmt, int32_t w, int32_t h, int32_t stride, void* pixels,
                         void*) {
    auto* self = static_cast<LastPicture*>(param);
    if (fmt != 26) return;
    std::lock_guard<std::mutex> lk(self->lock);
    const uint8_t* p = static_cast<const uint8_t*>(pixels);
    self->rgba.assign(p, p + (size_t)stride * h);
    self->w = w;
    self->h = h;
    self->stride = stride;
    self->count++;
  }
};

class Stan82Live : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(eng_.api(), nullptr);
  }
  void TearDown() override {
    peer_.stop();
    eng_.close();
  }
  const corvano_t* api() { return eng_.api(); }
  void start(Engine& e, LastPicture* pics, uint32_t announce_group = 0) {
    e.open();
    e.api()->Corvano_register_user_overlay(e.h(), LastPicture::on_picture, pics);
    streaming_setup_t s{};
    s.protocol = Protocol_Stan82;
    s.multicast_addr = announce_group;
    s.src_app = STREAMING_APP;
    e.api()->Corvano_set_streaming_param(e.h(), s);
    ASSERT_EQ(e.api()->Corvano_start(e.h(), 1 << STREAMING_BIT), 0);
  }
  bool wait_size(LastPicture& p, int w, int h, int timeout_ms = 20000) {
    return wait_until(
        [&] {
          std::lock_guard<std::mutex> lk(p.lock);
          return p.w == w && p.h == h && p.count > 0;
        },
        timeout_ms);
  }
  // Mean absolute difference per channel against ffmpeg's own picture, over
  // the top `rows` lines.
  void expect_colours(LastPicture& p, int w, int h, int rows) {
    std::vector<uint8_t> ref = reference_rgba(w, h);
    ASSERT_EQ(ref.size(), (size_t)w * h * 4) << "reference picture";
    int before = p.count;
    ASSERT_TRUE(wait_until([&] { return p.count >= before + 3; }, 10000));
    std::lock_guard<std::mutex> lk(p.lock);
    ASSERT_EQ(p.w, w);
    ASSERT_EQ(p.h, h);
    double sum = 0;
    int far = 0;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
          int d = std::abs((int)p.rgba[(size_t)y * p.stride + x * 4 + c] - (int)ref[((size_t)y * w + x) * 4 + c]);
          sum += d;
          far += d > 40;
        }
    double mean = sum / ((double)w * rows * 3);
    EXPECT_LT(mean, 3.0) << "mean difference from ffmpeg's picture, " << w << "x" << h;
    // Only the edges between bars may differ much (chroma filtering).
    EXPECT_LT(far, w * rows * 3 / 50) << w << "x" << h;
  }

  // The pictures outlive the instances that call back into them.
  LastPicture pics_, other_pics_;
  Engine eng_;
  Proc peer_;
};

TEST_F(Stan82Live, UnicastPatternHasTheSendersSizeAndColours) {
  LastPicture& pics = pics_;
  start(eng_, &pics);
  // 322 pixels: 644-byte lines split across 1472-byte datagrams; 321: an
  // odd width whose lines end in half a pixel group.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{322, 240}, {321, 241}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    int port = free_rtp_port();
    peer_.start(sap_sender(std::to_string(w) + "x" + std::to_string(h), "127.0.0.1:" + std::to_string(port),
                           "127.0.0.1"));
    ASSERT_TRUE(wait_size(pics, w, h)) << "shown: " << pics.w << "x" << pics.h;
    // ffmpeg's sender reads an odd-width picture with lines of width × 2
    // bytes while its own frame has lines padded to whole pixel groups:
    // every line after the first arrives one pixel further along. Only the
    // first line is the same picture on both sides.
    expect_colours(pics, w, h, w % 2 ? 1 : h);
    corvano_info_t i = eng_.info();
    EXPECT_EQ(i.inp_width, w);
    EXPECT_EQ(i.inp_height, h);
    EXPECT_EQ(i.get_strm_info.protocol, Protocol_Stan82);
    EXPECT_EQ(i.get_strm_info.v_codec, 13);
    EXPECT_GT(i.get_strm_info.inp_disp_frames, 0);
    EXPECT_EQ(i.action_bit & (1 << STREAMING_BIT), 1 << STREAMING_BIT);
    // The next size comes on another port: the receiver must move too.
    peer_.stop();
  }
  int64_t took = eng_.stop_streaming();
  EXPECT_LT(took, 1500);
}

TEST_F(Stan82Live, TwoInstancesShareTheReceiver) {
  LastPicture& a = pics_;
  LastPicture& b = other_pics_;
  Engine other;
  start(eng_, &a);
  start(other, &b);
  int port = free_rtp_port();
  peer_.start(sap_sender("160x120", "127.0.0.1:" + std::to_string(port), "127.0.0.1"));
  ASSERT_TRUE(wait_size(a, 160, 120));
  ASSERT_TRUE(wait_size(b, 160, 120));
  // One instance's stop must leave the other's pictures coming.
  other.stop_streaming();
  int before = a.count;
  EXPECT_TRUE(wait_until([&] { return a.count >= before + 10; }, 10000)) << "pictures stopped with the other instance";
  other.close();
}

TEST_F(Stan82Live, MulticastVideoAndAnnouncements) {
  uint32_t video = test_group();
  uint32_t announce = video ^ 0x100;
  int port = free_rtp_port();
  if (!multicast_works(video, port)) GTEST_SKIP() << "this machine's loopback carries no multicast";
  LastPicture& pics = pics_;
  start(eng_, &pics, announce);
  // ffmpeg sends its announcements from a connected socket, and some
  // kernels (sandboxes among them) do not loop a connected socket's
  // multicast back to this host. The announcements therefore come to a
  // local port and are passed on unchanged to the group by plain sendto,
  // the way the probe above found working.
  int relay_port = free_udp_port();
  UdpReceiver relay_in(relay_port);
  ASSERT_TRUE(relay_in.bound());
  std::atomic<bool> relaying{true};
  std::thread relay([&] {
    UdpSender out;
    while (relaying.load()) {
      std::vector<uint8_t> d = relay_in.recv();
      if (!d.empty()) out.send(d.data(), d.size(), kSap, announce);
    }
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Join() {
      flag = false;
      t.join();
    }
  } join{relaying, relay};
  peer_.start(sap_sender("322x240", addr_text(video) + ":" + std::to_string(port), "127.0.0.1", relay_port));
  ASSERT_TRUE(wait_size(pics, 322, 240));
  expect_colours(pics, 322, 240, 240);
}

TEST_F(Stan82Live, CommandLineHostShowsTheStream) {
  int port = free_rtp_port();
  peer_.start(sap_sender("322x240", "127.0.0.1:" + std::to_string(port), "127.0.0.1"));
  std::string log = make_temp_dir("stan82cli") + "/cli.out";
  Proc cli({bin_dir() + "/corvano-cli", "-p", "stan82", "-s", "30"}, log);
  EXPECT_TRUE(wait_until(
      [&] {
        std::string out = read_file(log);
        return out.find("size=322x240") != std::string::npos && out.find("video=raw") != std::string::npos;
      },
      25000))
      << read_file(log);
}

TEST_F(Stan82Live, NoAnnouncementNoPicturesAndStopStillEnds) {
  LastPicture& pics = pics_;
  start(eng_, &pics);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(pics.count, 0);
  int64_t took = eng_.stop_streaming();
  EXPECT_LT(took, 1500);
}

}  // namespace
