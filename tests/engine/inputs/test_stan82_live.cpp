// Protocol 11 through the loaded engine against ffmpeg's sap muxer: the
// pictures a host sees have the sender's size and colours, unicast and
// multicast, and follow the sender when its announcement changes.
#include <gtest/gtest.h>

#include <dirent.h>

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

// The encoder that puts a pixel format on the wire as RFC 4175 lays it
// out: 10-bit 4:2:2 needs ffmpeg's "bitpacked" (its "rawvideo" sends the
// planar 16-bit samples unchanged under a 10-bit description).
std::string wire_codec(const std::string& pix_fmt) { return pix_fmt == "yuv422p10" ? "bitpacked" : "rawvideo"; }

std::vector<std::string> sap_sender(const std::string& size, const std::string& video, const std::string& announce,
                                    int announce_port = kSap, int seconds = 60, const std::string& pix_fmt = "uyvy422") {
  return ffmpeg_args({"-re", "-f", "lavfi", "-i", "smptebars=size=" + size + ":rate=25", "-t", std::to_string(seconds),
                      "-pix_fmt", pix_fmt, "-c:v", wire_codec(pix_fmt), "-f", "sap",
                      "sap://" + video + "?announce_addr=" + announce + "&announce_port=" + std::to_string(announce_port) +
                          "&same_port=1&ttl=1"});
}

// ffmpeg's own RGBA picture of the same pattern, through the same 4:2:2 step.
std::vector<uint8_t> reference_rgba(int w, int h, const std::string& pix_fmt = "uyvy422") {
  std::string dir = make_temp_dir("stan82ref");
  std::string out = dir + "/ref.rgba";
  Proc p(ffmpeg_args({"-f", "lavfi", "-i", "smptebars=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25",
                      "-frames:v", "1", "-vf", "format=" + pix_fmt, "-pix_fmt", "rgba", "-f", "rawvideo", "-y", out}));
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
  std::atomic<int> size_changes{0};  // pictures of another size than the one before
  static void on_picture(void* param, int32_t, uint32_t fmt, int32_t w, int32_t h, int32_t stride, void* pixels,
                         void*) {
    auto* self = static_cast<LastPicture*>(param);
    if (fmt != 26) return;
    std::lock_guard<std::mutex> lk(self->lock);
    const uint8_t* p = static_cast<const uint8_t*>(pixels);
    self->rgba.assign(p, p + (size_t)stride * h);
    if (self->count > 0 && (w != self->w || h != self->h)) self->size_changes++;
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
  void expect_colours(LastPicture& p, int w, int h, int rows, const std::string& pix_fmt = "uyvy422") {
    std::vector<uint8_t> ref = reference_rgba(w, h, pix_fmt);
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
  // odd width whose lines end in half a pixel group; 10 bits: five bytes
  // to two pixels, the usual professional format.
  struct Case {
    int w, h;
    const char* pix_fmt;
  } cases[] = {{322, 240, "uyvy422"}, {321, 241, "uyvy422"}, {322, 240, "yuv422p10"}};
  for (const Case& c : cases) {
    const int w = c.w, h = c.h;
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + c.pix_fmt);
    int port = free_rtp_port();
    peer_.start(sap_sender(std::to_string(w) + "x" + std::to_string(h), "127.0.0.1:" + std::to_string(port),
                           "127.0.0.1", kSap, 60, c.pix_fmt));
    ASSERT_TRUE(wait_size(pics, w, h)) << "shown: " << pics.w << "x" << pics.h;
    // ffmpeg's sender reads an odd-width picture with lines of width × 2
    // bytes while its own frame has lines padded to whole pixel groups:
    // every line after the first arrives one pixel further along. Only the
    // first line is the same picture on both sides.
    expect_colours(pics, w, h, w % 2 ? 1 : h, c.pix_fmt);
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

// Datagrams far above the usual 1472 bytes: ffmpeg's RTP muxer with a
// packet size of 16,000 (its sap muxer keeps the UDP default), announced by
// the test with the description ffmpeg writes for it.
TEST_F(Stan82Live, LargeDatagramsIn8And10Bits) {
  LastPicture& pics = pics_;
  start(eng_, &pics);
  struct Case {
    int w, h;
    const char* pix_fmt;
    const char* depth;
  } cases[] = {{320, 240, "uyvy422", "8"}, {322, 240, "yuv422p10", "10"}};
  uint16_t hash = 0x4100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pix_fmt);
    const int port = free_rtp_port();
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    peer_.start(ffmpeg_args({"-re", "-f", "lavfi", "-i", "smptebars=size=" + size + ":rate=25", "-t", "60",
                             "-pix_fmt", c.pix_fmt, "-c:v", wire_codec(c.pix_fmt), "-f", "rtp",
                             "rtp://127.0.0.1:" + std::to_string(port) + "?pkt_size=16000"}));
    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=video " + std::to_string(port) + " RTP/AVP 96\r\na=rtpmap:96 raw/90000\r\n"
                            "a=fmtp:96 sampling=YCbCr-4:2:2; width=" + std::to_string(c.w) + "; height=" +
                            std::to_string(c.h) + "; depth=" + c.depth + "\r\n";
    // A new session each time (its own hash), as a new sender would be.
    ++hash;
    std::vector<uint8_t> ann = {0x20, 0, (uint8_t)(hash >> 8), (uint8_t)hash, 127, 0, 0, 1};
    const std::string type = "application/sdp";
    ann.insert(ann.end(), type.begin(), type.end());
    ann.push_back(0);
    ann.insert(ann.end(), sdp.begin(), sdp.end());
    UdpSender out;
    ASSERT_TRUE(wait_until(
        [&] {
          out.send(ann.data(), ann.size(), kSap);
          std::lock_guard<std::mutex> lk(pics.lock);
          return pics.w == c.w && pics.h == c.h && pics.count > 0;
        },
        20000, 200))
        << "shown: " << pics.w << "x" << pics.h;
    expect_colours(pics, c.w, c.h, c.h, c.pix_fmt);
    // The session ends as a sender ends it.
    ann[0] |= 0x04;
    out.send(ann.data(), ann.size(), kSap);
    peer_.stop();
  }
}

// Two senders announce on one group: the pictures stay with the first
// one heard, and go over to the other only when the first deletes its
// session.
TEST_F(Stan82Live, TwoSessionsOnOneGroupFollowOne) {
  LastPicture& pics = pics_;
  start(eng_, &pics);
  const int port_a = free_rtp_port(), port_b = free_rtp_port();
  peer_.start(sap_sender("160x120", "127.0.0.1:" + std::to_string(port_a), "127.0.0.1"));
  ASSERT_TRUE(wait_size(pics, 160, 120));
  Proc b(sap_sender("322x240", "127.0.0.1:" + std::to_string(port_b), "127.0.0.1"));
  // ffmpeg announces at its start and every few seconds after.
  const int before = pics.count;
  ASSERT_TRUE(wait_until([&] { return pics.count >= before + 100; }, 30000));
  EXPECT_EQ(pics.size_changes, 0);
  {
    std::lock_guard<std::mutex> lk(pics.lock);
    EXPECT_EQ(pics.w, 160);
  }
  // The first sender ends and says so: the second one is shown.
  peer_.stop();
  EXPECT_TRUE(wait_size(pics, 322, 240));
  EXPECT_EQ(pics.size_changes, 1);
  b.stop();
}

// The record bit writes the pictures raw, as they travel, one after the
// other; clearing it closes the file.
TEST_F(Stan82Live, RecordsRawPictures) {
  LastPicture& pics = pics_;
  eng_.open();
  std::string dir = make_temp_dir("stan82rec");
  record_setup_t rs{};
  snprintf(rs.directory_path, sizeof(rs.directory_path), "%s", dir.c_str());
  api()->Corvano_set_record_param(eng_.h(), rs);
  api()->Corvano_register_user_overlay(eng_.h(), LastPicture::on_picture, &pics);
  streaming_setup_t s{};
  s.protocol = Protocol_Stan82;
  s.src_app = STREAMING_APP;
  api()->Corvano_set_streaming_param(eng_.h(), s);
  ASSERT_EQ(api()->Corvano_start(eng_.h(), (1 << STREAMING_BIT) | (1 << RECORD_BIT)), 0);
  const int port = free_rtp_port();
  peer_.start(sap_sender("160x120", "127.0.0.1:" + std::to_string(port), "127.0.0.1", kSap, 60, "yuv422p10"));
  ASSERT_TRUE(wait_size(pics, 160, 120));
  // 10 bits: 80 groups of 5 bytes a line.
  const size_t picture = 160 / 2 * 5 * 120;
  std::string file;
  ASSERT_TRUE(wait_until(
      [&] {
        if (DIR* d = opendir(dir.c_str())) {
          while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".yuv") == 0) file = dir + "/" + n;
          }
          closedir(d);
        }
        return !file.empty() && read_file(file).size() >= 10 * picture;
      },
      20000))
      << "nothing recorded in " << dir;
  api()->Corvano_stop(eng_.h(), 1 << RECORD_BIT);
  size_t closed = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        size_t now = read_file(file).size();
        bool same = now == closed;
        closed = now;
        return same;
      },
      10000, 500));
  EXPECT_EQ(closed % picture, 0u);
  // The live picture goes on without the recording.
  const int before = pics.count;
  EXPECT_TRUE(wait_until([&] { return pics.count >= before + 10; }, 10000));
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
