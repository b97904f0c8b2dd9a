// The whole split path against the split sender: layouts of 1, 4 and 16
// slices (and odd offsets) reach the picture callback whole and in place,
// and damaged streams behave.
#include <gtest/gtest.h>

#include <set>

#include "split_fixture.h"
#include "split_wire.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace split_fixture;
using peers::wait_until;

namespace {

struct Layout {
  const char* name;
  int w, h, cols, rows;
  bool odd;
  // Hardware decoding asked for: slices decode on a device where one opens,
  // in software otherwise, and land the same either way.
  bool hw = false;
};

// Each region's mean colour against the sender's own picture: a slice pasted
// in the wrong place, or not at all, shows as a region of another colour.
void expect_regions_match(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int w, int h, int cols,
                          int rows, const char* what) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      int x0 = w * c / cols + 4, x1 = w * (c + 1) / cols - 4;
      int y0 = h * r / rows + 4, y1 = h * (r + 1) / rows - 4;
      double a[3], b[3];
      mean_rgb(got, w, x0, y0, x1, y1, a);
      mean_rgb(want, w, x0, y0, x1, y1, b);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 6.0) << what << " region " << c << "," << r << " ch " << k;
    }
}

// Pixels next to a rectangle edge (2 pixels either side) of an even grid.
std::vector<bool> seams(const Layout& l) {
  std::vector<bool> skip((size_t)l.w * l.h, false);
  auto near_edge = [](int v, int size, int parts) {
    for (int k = 1; k < parts; ++k) {
      int e = (size * k / parts) & ~1;
      if (v >= e - 2 && v < e + 2) return true;
    }
    return false;
  };
  for (int y = 0; y < l.h; ++y)
    for (int x = 0; x < l.w; ++x)
      skip[(size_t)y * l.w + x] = near_edge(x, l.w, l.cols) || near_edge(y, l.h, l.rows);
  return skip;
}

}  // namespace

// The decoders report damaged slices on purpose here; keep the log readable.
const int g_quiet = (av_log_set_level(AV_LOG_FATAL), 0);

class SplitPictures : public ::testing::TestWithParam<Layout> {};

TEST_P(SplitPictures, SlicesLandInPlace) {
  const Layout l = GetParam();
  Seen seen;
  Receiver rx(&seen, 0, true, l.hw);
  std::string dir = peers::make_temp_dir("split_pic");
  std::string pic = dir + "/picture.rgba";
  std::vector<std::string> args = {"--size", std::to_string(l.w) + "x" + std::to_string(l.h), "--grid",
                                   std::to_string(l.cols) + "x" + std::to_string(l.rows), "--frames", "50",
                                   "--picture-out", pic};
  if (l.odd) args.push_back("--odd");
  peers::Proc snd(sender(rx.port(), args), dir + "/sender.log");
  ASSERT_TRUE(wait_until([&] { return seen.clean() >= 10; }, 30000)) << "clean frames: " << seen.clean();
  std::lock_guard<std::mutex> lk(seen.m);
  ASSERT_EQ(seen.w, l.w);
  ASSERT_EQ(seen.h, l.h);
  std::vector<uint8_t> want = read_bytes(pic);
  ASSERT_EQ(want.size(), seen.last_clean.size());
  // With odd offsets the chroma samples of a slice straddle its rectangle's
  // edge, so the one-pixel seams carry the neighbour's colour: the
  // comparison leaves a 2-pixel band around every rectangle out.
  EXPECT_GE(psnr_rgb(seen.last_clean, want, l.odd ? seams(l) : std::vector<bool>()), 35.0) << l.name;
  expect_regions_match(seen.last_clean, want, l.w, l.h, l.cols, l.rows, l.name);
  ASSERT_FALSE(seen.sizes_reported.empty());
  EXPECT_EQ(seen.sizes_reported[0], std::make_pair(l.w, l.h));
  EXPECT_EQ(seen.sizes_reported.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SplitPictures,
                         ::testing::Values(Layout{"1 slice", 320, 240, 1, 1, false},
                                           Layout{"4 slices odd offsets", 640, 480, 2, 2, true},
                                           Layout{"16 slices", 640, 480, 4, 4, false},
                                           Layout{"16 slices odd offsets", 640, 480, 4, 4, true},
                                           Layout{"4 slices hardware asked", 640, 480, 2, 2, false, true}),
                         [](const auto& i) { return std::to_string(i.index); });

// Damaged streams: what the picture callback sees for each fault.
struct Damage {
  const char* name;
  std::vector<std::string> args;
  bool whole_picture;  // the last clean picture still matches the sender's
};

class SplitDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(SplitDamage, FramesAndMaskBehave) {
  const Damage d = GetParam();
  Seen seen;
  Receiver rx(&seen);
  std::string dir = peers::make_temp_dir("split_dmg");
  std::string pic = dir + "/picture.rgba";
  std::vector<std::string> args = {"--size", "320x240", "--grid", "2x2", "--frames", "60", "--picture-out", pic};
  args.insert(args.end(), d.args.begin(), d.args.end());
  peers::Proc snd(sender(rx.port(), args), dir + "/sender.log");
  ASSERT_TRUE(snd.wait_exit(60000));
  // The last frame is emitted once a later one starts; allow the queue to drain.
  wait_until([&] { return seen.count() >= 58; }, 5000);
  std::lock_guard<std::mutex> lk(seen.m);
  EXPECT_GT(seen.frames, 0) << d.name;
  // Never more frames than were sent, whatever was repeated.
  EXPECT_LE(seen.frames, 60) << d.name;
  // Each frame's metadata is its own: never one frame's text twice.
  std::set<std::string> metas;
  for (const auto& m : seen.meta) {
    if (m.empty()) continue;
    EXPECT_TRUE(metas.insert(m).second) << d.name << " repeated metadata " << m;
  }
  for (uint32_t m : seen.masks) EXPECT_EQ(m & ~0xFu, 0u) << d.name;
  if (d.whole_picture) {
    EXPECT_GE(seen.clean_frames, 40) << d.name;
    EXPECT_GE(psnr_rgb(seen.last_clean, read_bytes(pic)), 35.0) << d.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SplitDamage,
    ::testing::Values(Damage{"duplicated", {"--dup"}, true}, Damage{"shuffled", {"--shuffle", "--frag-size", "300"}, true},
                      Damage{"last first", {"--last-first", "--frag-size", "300"}, true},
                      Damage{"lost fragments", {"--lose-every", "13", "--frag-size", "300"}, false},
                      Damage{"bad checksums", {"--bad-crc-every", "9"}, false},
                      Damage{"lost frame", {"--drop-frame", "30"}, true}),
    [](const auto& i) { return std::to_string(i.index); });

// A frame that never arrives is not emitted, and the frames around it carry
// their own metadata.
TEST(SplitDamage, LostFrameIsNotEmitted) {
  Seen seen;
  Receiver rx(&seen);
  std::string dir = peers::make_temp_dir("split_lost");
  peers::Proc snd(sender(rx.port(), {"--size", "320x240", "--grid", "2x2", "--frames", "40", "--drop-frame", "20",
                                     "--drop-frame", "21"}),
                  dir + "/sender.log");
  ASSERT_TRUE(snd.wait_exit(60000));
  wait_until([&] { return seen.count() >= 38; }, 5000);
  std::lock_guard<std::mutex> lk(seen.m);
  // 40 sent, 2 lost: the frame after the gap is not held back, and neither
  // lost frame comes out of an old pool picture.
  EXPECT_EQ(seen.frames, 38);
  std::set<std::string> metas(seen.meta.begin(), seen.meta.end());
  EXPECT_EQ(metas.count("frame=20"), 0u);
  EXPECT_EQ(metas.count("frame=21"), 0u);
  EXPECT_EQ(metas.count("frame=22"), 1u);
}

// Before any configuration nothing is decoded; a layout change mid-stream
// rebuilds the pipeline and reports the new size once.
TEST(SplitDamage, NoConfigurationNoPictures) {
  Seen seen;
  Receiver rx(&seen);
  std::string dir = peers::make_temp_dir("split_nocfg");
  peers::Proc snd(sender(rx.port(), {"--size", "320x240", "--frames", "25", "--no-config"}), dir + "/sender.log");
  ASSERT_TRUE(snd.wait_exit(60000));
  EXPECT_EQ(seen.count(), 0);
}

TEST(SplitDamage, ConfigurationChangeMidStream) {
  Seen seen;
  Receiver rx(&seen);
  std::string dir = peers::make_temp_dir("split_recfg");
  peers::Proc snd(sender(rx.port(), {"--size", "320x240", "--grid", "2x2", "--frames", "80", "--reconfig-at", "30",
                                     "--size2", "160x128", "--grid2", "1x1"}),
                  dir + "/sender.log");
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> lk(seen.m);
        return seen.w == 160 && seen.clean_frames >= 30;
      },
      30000));
  std::lock_guard<std::mutex> lk(seen.m);
  ASSERT_EQ(seen.sizes_reported.size(), 2u);
  EXPECT_EQ(seen.sizes_reported[1], std::make_pair(160, 128));
  // The single slice of the new layout has the first palette colour.
  double m[3];
  mean_rgb(seen.last_clean, 160, 8, 8, 152, 120, m);
  EXPECT_NEAR(m[0], 200 + 11, 8);
  EXPECT_NEAR(m[1], 40 + 11, 8);
  EXPECT_NEAR(m[2], 40 + 11, 8);
}

// Two split instances side by side keep their own reassembly and pictures.
TEST(SplitInstances, TwoReceiversShareNothing) {
  Seen a, b;
  Receiver ra(&a), rb(&b);
  std::string dir = peers::make_temp_dir("split_two");
  peers::Proc sa(sender(ra.port(), {"--size", "320x240", "--grid", "4x4", "--frames", "60", "--picture-out",
                                    dir + "/a.rgba"}),
                 dir + "/a.log");
  peers::Proc sb(sender(rb.port(), {"--size", "256x192", "--grid", "2x2", "--frames", "60", "--picture-out",
                                    dir + "/b.rgba"}),
                 dir + "/b.log");
  ASSERT_TRUE(wait_until([&] { return a.clean() >= 10 && b.clean() >= 10; }, 30000));
  std::lock_guard<std::mutex> la(a.m), lb(b.m);
  EXPECT_EQ(a.w, 320);
  EXPECT_EQ(b.w, 256);
  EXPECT_GE(psnr_rgb(a.last_clean, read_bytes(dir + "/a.rgba")), 35.0);
  EXPECT_GE(psnr_rgb(b.last_clean, read_bytes(dir + "/b.rgba")), 35.0);
}

// In re-encode mode the pool is planar 4:2:0; a picture callback still gets
// the whole picture, converted to RGBA, not planes taken for pixels.
TEST(SplitInstances, ReencodeModePoolReachesTheCallbackAsRgba) {
  Seen seen;
  Receiver rx(&seen, peers::free_udp_port());
  std::string dir = peers::make_temp_dir("split_yuv");
  std::string pic = dir + "/picture.rgba";
  peers::Proc snd(sender(rx.port(), {"--size", "640x480", "--grid", "4x4", "--frames", "60", "--picture-out", pic}),
                  dir + "/sender.log");
  ASSERT_TRUE(wait_until([&] { return seen.clean() >= 10; }, 30000));
  std::lock_guard<std::mutex> lk(seen.m);
  EXPECT_GE(psnr_rgb(seen.last_clean, read_bytes(pic)), 35.0);
}

// Datagrams that come before any configuration wait in a bounded queue:
// a sender without configurations cannot fill the memory. When the
// configuration comes after them, the backlog is old: only the newest few
// frames of it are decoded, the rest is dropped rather than shown late.
TEST(SplitInstances, QueueBeforeTheConfigurationIsBounded) {
  Seen seen;
  Receiver rx(&seen);
  peers::UdpSender tx;
  // The socket binds on the receiver's own task: wait until it answers.
  ASSERT_TRUE(wait_until([&] { return !peers::udp_port_free(rx.port()); }, 5000));
  const int kSent = 5000;
  for (int n = 0; n < kSent; ++n) {
    split_wire::Hdr h;
    h.frame = (uint8_t)n;
    auto d = split_wire::datagram(h, {0x42, 0x42, 0x42});  // one complete (undecodable) slice
    tx.send(d.data(), d.size(), rx.port());
  }
  auto cfg = split_wire::config(64, 32, 1, {split_wire::Box{0, 0, 64, 32, 0, 0, 64, 32}});
  split_wire::Hdr ch;
  ch.type = 0;
  auto cd = split_wire::datagram(ch, cfg);
  tx.send(cd.data(), cd.size(), rx.port());
  // Each kept slice becomes one frame (with its error bit set).
  int last = -1;
  wait_until(
      [&] {
        int now = seen.count();
        bool settled = now > 0 && now == last;
        last = now;
        return settled;
      },
      20000, 500);
  EXPECT_GT(seen.count(), 0);
  EXPECT_LE(seen.count(), 64);
}
