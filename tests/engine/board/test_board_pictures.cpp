// The composed board frames, pixel for pixel: board_sim sends to a headless
// instance, the overlay callback reads every frame back, and each must be
// the frame the simulator's dump predicts for one of the packets.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "board_host.h"

namespace {

struct picture_case {
  const char* name;
  std::vector<std::string> args;
};

class BoardPictures : public ::testing::TestWithParam<picture_case> {};

TEST_P(BoardPictures, EveryShownFrameIsAPredictedOne) {
  const picture_case& c = GetParam();
  const int w = 640, h = 360;
  std::string dir = make_temp_dir("board_pic");
  Engine e;
  ASSERT_TRUE(e.api());
  BoardFrames frames;
  int port = free_udp_port();
  start_board(e, &frames, port);
  std::vector<std::string> extra = {"--frames", "40", "--size", "640x360"};
  extra.insert(extra.end(), c.args.begin(), c.args.end());
  Proc sim(sim_args(port, dir, extra), dir + "/sim.log");
  int status = -1;
  ASSERT_TRUE(sim.wait_exit(60000, &status)) << read_file(dir + "/sim.log");
  ASSERT_EQ(status, 0) << read_file(dir + "/sim.log");

  std::map<int, oracle::image> want = oracle::expected_frames(dir, w, h);
  ASSERT_FALSE(want.empty());
  std::map<uint64_t, int> by_hash;
  for (auto& kv : want) by_hash[oracle::fnv(kv.second.data(), kv.second.size())] = kv.first;
  const uint64_t last = oracle::fnv(want.rbegin()->second.data(), want.rbegin()->second.size());
  EXPECT_TRUE(wait_until([&] { return frames.seen(last); }, 15000)) << c.name << ": last packet's frame never shown";
  e.stop_streaming();

  std::lock_guard<std::mutex> lk(frames.lock);
  std::set<int> shown;
  for (uint64_t x : frames.hashes) {
    auto it = by_hash.find(x);
    EXPECT_NE(it, by_hash.end()) << c.name << ": a shown frame matches no packet";
    if (it != by_hash.end()) shown.insert(it->second);
  }
  // A display that falls behind (a busy machine, the sanitizers) skips
  // frames by design, but most get through.
  EXPECT_GE(shown.size() * 2, by_hash.size()) << c.name;
  EXPECT_EQ(frames.w, w);
  EXPECT_EQ(frames.h, h);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, BoardPictures,
    ::testing::Values(picture_case{"background only", {"--boxes", "0", "--bg-every", "10"}},
                      picture_case{"boxes and object", {"--boxes", "3"}},
                      picture_case{"boxes only", {"--boxes", "2", "--boxes-only-at", "12", "--boxes-only-at", "13"}},
                      picture_case{"delete_last_fg", {"--boxes", "2", "--delete-fg-at", "15", "--delete-fg-at", "22"}},
                      picture_case{"without use_prev_bg", {"--boxes", "2", "--no-prev-bg"}},
                      picture_case{"flat lossless", {"--boxes", "4", "--flat", "--lossless"}},
                      picture_case{"background and still bits", {"--boxes", "2", "--bg-still-at", "12", "--still-at", "17"}},
                      picture_case{"start without a key picture", {"--boxes", "2", "--skip", "5", "--keyint", "10"}}),
    [](const ::testing::TestParamInfo<picture_case>& i) {
      std::string n = i.param.name;
      for (char& ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
      return n;
    });

// The start background: shown before any packet, 16-bit files at 8 bits, and
// a PNG of another size than the stream's never read as the frame's size.
TEST(BoardPng, StartBackgroundIsShownFirst) {
  std::string dir = make_temp_dir("board_png");
  struct png_case {
    const char* name;
    int depth, channels, w, h;
  } cases[] = {{"rgb8", CV_8U, 3, 320, 180}, {"rgba16", CV_16U, 4, 320, 180}, {"gray8", CV_8U, 1, 200, 100}};
  for (const png_case& c : cases) {
    cv::Mat m(c.h, c.w, CV_MAKETYPE(c.depth, c.channels));
    cv::randu(m, 0, c.depth == CV_16U ? 65535 : 255);
    std::string path = dir + "/" + c.name + ".PNG";
    ASSERT_TRUE(cv::imwrite(path, m));
    // Expected RGB: BGR(A) order swapped, 16 bits scaled to 8.
    cv::Mat m8;
    m.convertTo(m8, CV_8U, c.depth == CV_16U ? 1.0 / 257.0 : 1.0);
    oracle::image want((size_t)c.w * c.h * 3);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        for (int k = 0; k < 3; ++k) {
          int ch = c.channels == 1 ? 0 : 2 - k;
          want[((size_t)y * c.w + x) * 3 + k] = m8.ptr<uint8_t>(y)[x * c.channels + ch];
        }
    Engine e;
    BoardFrames frames;
    int port = free_udp_port();
    start_board(e, &frames, port, path.c_str());
    ASSERT_TRUE(wait_until([&] { return frames.count() >= 1; }, 10000)) << c.name;
    {
      std::lock_guard<std::mutex> lk(frames.lock);
      EXPECT_EQ(frames.w, c.w) << c.name;
      EXPECT_EQ(frames.hashes[0], oracle::fnv(want.data(), want.size())) << c.name;
    }
    // Shown again and again until the board's first packet: a window mapped
    // late or resized still gets it.
    EXPECT_TRUE(wait_until([&] { return frames.count() >= 5; }, 10000)) << c.name << ": " << frames.count();
    {
      std::lock_guard<std::mutex> lk(frames.lock);
      EXPECT_EQ(frames.hashes.back(), frames.hashes[0]) << c.name;
    }
    // A stream of another size on top: frames of the stream's size, the
    // PNG scaled to it where the stream asks for the previous background.
    Proc sim(sim_args(port, dir, {"--frames", "10", "--size", "640x360", "--bg-every", "1000", "--skip", "1",
                                  "--keyint", "1"}),
             dir + "/sim.log");
    ASSERT_TRUE(sim.wait_exit(60000));
    EXPECT_TRUE(wait_until(
        [&] {
          std::lock_guard<std::mutex> lk(frames.lock);
          return frames.sizes.count({640, 360}) > 0;
        },
        10000))
        << c.name;
    e.stop_streaming();
  }
}

}  // namespace

// A board whose encoder runs at libx265's default settings (look-ahead, B
// pictures): its streams mark pictures for reordering, so a decoder gives a
// picture out only after a later one went in unless it is emptied.
namespace {

// The flat colour board_sim paints for scene number n.
int flat_tint(int n) { return 40 + (n * 13) % 120; }

struct StillsLog {
  std::mutex lock;
  std::vector<int> results;
  static void on_still(void* p, int success) {
    StillsLog* l = static_cast<StillsLog*>(p);
    std::lock_guard<std::mutex> lk(l->lock);
    l->results.push_back(success);
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(lock);
    return results.size();
  }
};

TEST(BoardDefaultCoding, EachStillIsThePictureOfItsOwnPacket) {
  std::string dir = make_temp_dir("board_x265_stills");
  std::string out = dir + "/stills";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  Engine e;
  BoardFrames frames;
  StillsLog log;
  int port = free_udp_port();
  start_board(e, &frames, port);
  e.api()->Corvano_set_ai_enc_stills_param(e.h(), &StillsLog::on_still, &log, ai_enc_stills_info_t{1, out.c_str()});
  Proc sim(sim_args(port, dir, {"--coding", "default", "--flat", "--boxes", "0", "--size", "160x96", "--frames", "14",
                                "--bg-every", "1000", "--still-at", "5", "--still-at", "10"}),
           dir + "/sim.log");
  ASSERT_TRUE(sim.wait_exit(60000)) << read_file(dir + "/sim.log");
  const bool both = wait_until([&] { return log.count() >= 2; }, 15000);
  e.stop_streaming();
  // The stills settings are the process's: no callback into this test's
  // log once it is gone.
  e.api()->Corvano_set_ai_enc_stills_param(e.h(), nullptr, nullptr, ai_enc_stills_info_t{1, nullptr});
  ASSERT_TRUE(both) << log.count();
  EXPECT_EQ(log.results, (std::vector<int>{1, 1}));
  std::vector<std::string> files = list_dir(out, ".png");
  ASSERT_EQ(files.size(), 2u);
  // Each file's colour is its own still's, whichever was written first.
  std::set<int> want = {flat_tint(1005), flat_tint(1010)}, got;
  for (const std::string& f : files) {
    cv::Mat m = cv::imread(f, cv::IMREAD_COLOR);
    ASSERT_FALSE(m.empty()) << f;
    const int red = (int)cv::mean(m)[2];
    for (int t : want)
      if (std::abs(red - t) <= 6) got.insert(t);
  }
  EXPECT_EQ(got, want);
}

TEST(BoardDefaultCoding, BackgroundsShowWithTheirOwnPacket) {
  std::string dir = make_temp_dir("board_x265_bg");
  Engine e;
  BoardFrames frames;
  int port = free_udp_port();
  start_board(e, &frames, port);
  // Two packets, each with a background: nothing comes after the second.
  Proc sim(sim_args(port, dir, {"--coding", "default", "--flat", "--boxes", "0", "--size", "160x96", "--frames", "2",
                                "--bg-every", "1"}),
           dir + "/sim.log");
  ASSERT_TRUE(sim.wait_exit(60000)) << read_file(dir + "/sim.log");
  auto red_of_last = [&] {
    std::lock_guard<std::mutex> lk(frames.lock);
    return frames.last.empty() ? -1 : (int)frames.last[((size_t)48 * 160 + 80) * 3];
  };
  EXPECT_TRUE(wait_until([&] { return std::abs(red_of_last() - flat_tint(1)) <= 6; }, 15000))
      << "last frame red " << red_of_last() << ", second background " << flat_tint(1);
  e.stop_streaming();
  // The first background was shown too, before the second came.
  std::lock_guard<std::mutex> lk(frames.lock);
  EXPECT_GE(frames.hashes.size(), 2u);
}

}  // namespace
