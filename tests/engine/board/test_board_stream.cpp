// The board stream over time: pacing, repeats when the sender stops, stop
// without a stream, and a table of broken inputs from board_sim's fault
// switches, each of which must leave the instance showing the right frames.
#include <gtest/gtest.h>

#include <algorithm>

#include "board_host.h"

namespace {

constexpr int kW = 320, kH = 180;

std::vector<std::string> base_args(int frames) {
  return {"--frames", std::to_string(frames), "--size", std::to_string(kW) + "x" + std::to_string(kH)};
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

uint64_t hash_of(const oracle::image& i) { return oracle::fnv(i.data(), i.size()); }

// The clock of BoardFrames' time stamps.
int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(BoardStream, PacedFirstFrameWaitsForTheQueueThenComesOutEven) {
  std::string dir = make_temp_dir("board_pace");
  Engine e;
  BoardFrames frames;
  int port = free_udp_port();
  start_board(e, &frames, port, nullptr, 1);
  // Bursts of 10 packets, 3 per second on average 30 packets a second.
  const int64_t t0 = steady_us();
  Proc sim(sim_args(port, dir, plus(base_args(120), {"--burst", "10"})), dir + "/sim.log");
  ASSERT_TRUE(wait_until([&] { return frames.count() >= 1; }, 20000));
  ASSERT_TRUE(sim.wait_exit(60000));
  std::vector<oracle::packet_t> pk = oracle::read_packets(dir + "/packets.txt");
  ASSERT_EQ(pk.size(), 120u);
  ASSERT_TRUE(wait_until([&] { return frames.count() >= 80; }, 20000)) << frames.count();
  e.stop_streaming();
  std::lock_guard<std::mutex> lk(frames.lock);
  // Nothing shows until about Q_target (30) frames are queued: at least the
  // time the simulator needed to send packet 25.
  EXPECT_GE(frames.times_us[0] - t0, pk[25].t_us) << "first frame too early";
  // Evenness: the sender's bursts put 9 of every 10 packets back to back;
  // paced, hardly any two frames leave that close together.
  int bunched = 0, n = 0;
  for (size_t i = 1; i < frames.times_us.size() && i < 80; ++i, ++n)
    if (frames.times_us[i] - frames.times_us[i - 1] < 4000) ++bunched;
  EXPECT_LT(bunched * 4, n) << bunched << " of " << n << " intervals under 4 ms";
}

// A board far slower than the rate the controller assumes at the start: the
// queue it waits for would take tens of seconds to fill, the prefill's time
// bound lets the first picture out within about a second and a half.
TEST(BoardStream, PacedSlowBoardShowsItsFirstPictureSoon) {
  std::string dir = make_temp_dir("board_pace_slow");
  Engine e;
  BoardFrames frames;
  int port = free_udp_port();
  start_board(e, &frames, port, nullptr, 1);
  const int64_t t0 = steady_us();
  Proc sim(sim_args(port, dir, plus(base_args(6), {"--fps", "1"})), dir + "/sim.log");
  ASSERT_TRUE(wait_until([&] { return frames.count() >= 1; }, 10000)) << "nothing shown";
  ASSERT_TRUE(sim.wait_exit(60000));
  e.stop_streaming();
  std::vector<oracle::packet_t> pk = oracle::read_packets(dir + "/packets.txt");
  ASSERT_FALSE(pk.empty());
  std::lock_guard<std::mutex> lk(frames.lock);
  // From the first packet, with room for a loaded machine; far below the
  // thirty packets the target queue would take.
  EXPECT_LT(frames.times_us[0] - t0 - pk[0].t_us, 4000000);
}

TEST(BoardStream, StopWithoutAStreamIsPrompt) {
  for (int paced : {0, 1}) {
    Engine e;
    BoardFrames frames;
    start_board(e, &frames, free_udp_port(), nullptr, paced);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the tasks reach their waits
    EXPECT_LT(e.stop_streaming(), 2000) << "paced " << paced;
    e.close();
  }
}

TEST(BoardStream, RepeatsTurnIntoTheCleanBackgroundWhenPacketsStop) {
  std::string dir = make_temp_dir("board_clean");
  Engine e;
  BoardFrames frames;
  int port = free_udp_port();
  start_board(e, &frames, port);
  Proc sim(sim_args(port, dir, plus(base_args(20), {"--boxes", "3", "--bg-every", "15"})), dir + "/sim.log");
  ASSERT_TRUE(sim.wait_exit(60000));
  std::map<int, oracle::image> want = oracle::expected_frames(dir, kW, kH);
  const uint64_t last = hash_of(want.rbegin()->second);
  const uint64_t clean = hash_of(want.at(15));  // the frame of the last background
  ASSERT_NE(last, clean);
  ASSERT_TRUE(wait_until([&] { return frames.seen(last); }, 15000));
  // Then the clean background, again and again at about the frame rate.
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> lk(frames.lock);
        return std::count(frames.hashes.begin(), frames.hashes.end(), clean) >= 5 && frames.hashes.back() == clean;
      },
      15000));
  e.stop_streaming();
}

TEST(BoardStream, NoRepeatsBetweenLivePackets) {
  // At 10 packets a second each packet is shown once; a repeat tick running
  // beside the live stream would put a duplicate between most of them.
  std::string dir = make_temp_dir("board_live");
  Engine e;
  BoardFrames frames;
  int port = free_udp_port();
  start_board(e, &frames, port);
  Proc sim(sim_args(port, dir, plus(base_args(40), {"--boxes", "3", "--fps", "10"})), dir + "/sim.log");
  ASSERT_TRUE(sim.wait_exit(60000));
  std::map<int, oracle::image> want = oracle::expected_frames(dir, kW, kH);
  const uint64_t last = hash_of(want.rbegin()->second);
  ASSERT_TRUE(wait_until([&] { return frames.seen(last); }, 15000));
  e.stop_streaming();
  std::lock_guard<std::mutex> lk(frames.lock);
  int dup = 0, n = 0;
  for (size_t i = 1; i < frames.hashes.size() && frames.hashes[i - 1] != last; ++i, ++n)
    if (frames.hashes[i] == frames.hashes[i - 1]) ++dup;
  EXPECT_GE(n, 30);
  EXPECT_LE(dup * 5, n) << dup << " repeats among " << n << " live frames";
}

struct fault_case {
  const char* name;
  std::vector<std::string> faults;
  // Whether packet 11, the one broken, is shown as it would be whole:
  // a packet dropped whole is not; one whose damage lies outside it (stray
  // bytes before it, a second copy, boxes only used by the next packet) is.
  bool shown;
};

class BoardFaults : public ::testing::TestWithParam<fault_case> {};

// Every broken packet is dropped or clipped, and the instance recovers: by
// the end it shows exactly the frame the last packet predicts.
TEST_P(BoardFaults, BrokenPacketHasItsOwnEffectAndTheInstanceRecovers) {
  const fault_case& c = GetParam();
  std::string dir = make_temp_dir("board_fault");
  Engine e;
  BoardFrames frames;
  int port = free_udp_port();
  start_board(e, &frames, port);
  std::vector<std::string> args = plus(base_args(30), {"--boxes", "3", "--keyint", "10", "--bg-every", "10"});
  for (const std::string& f : c.faults) args = plus(args, {"--fault", f});
  Proc sim(sim_args(port, dir, args), dir + "/sim.log");
  ASSERT_TRUE(sim.wait_exit(60000)) << c.name;
  std::map<int, oracle::image> want = oracle::expected_frames(dir, kW, kH);
  std::map<int, oracle::image> whole = oracle::expected_frames(dir, kW, kH, {}, true);
  const uint64_t last = hash_of(want.rbegin()->second);
  EXPECT_TRUE(wait_until([&] { return frames.seen(last); }, 15000)) << c.name << ": last frame not right";
  // Packets before the fault are shown as predicted (a display that falls
  // behind may skip some, so not every one).
  int before = 0;
  for (int i = 0; i <= 10; ++i) before += want.count(i) && frames.seen(hash_of(want.at(i)));
  EXPECT_GE(before, 1) << c.name;
  e.stop_streaming();
  ASSERT_TRUE(whole.count(11));
  EXPECT_EQ(frames.seen(hash_of(whole.at(11))), c.shown) << c.name << ": packet 11 " << (c.shown ? "not " : "")
                                                        << "shown whole";
}

INSTANTIATE_TEST_SUITE_P(
    Table, BoardFaults,
    ::testing::Values(fault_case{"flipped_header_crc", {"header-crc@11"}, false},
                      fault_case{"flipped_data_crc", {"data-crc@11"}, false},
                      fault_case{"flipped_picture_crc", {"pic-crc@11"}, false},
                      fault_case{"length_0", {"length=0@11"}, false}, fault_case{"length_20", {"length=20@11"}, false},
                      fault_case{"length_21", {"length=21@11"}, false},
                      fault_case{"length_over_8MiB", {"length=8388609@11"}, false},
                      fault_case{"length_4GiB", {"length=0xffffffff@11"}, false},
                      fault_case{"width_1921", {"width=1921@11"}, false},
                      fault_case{"width_minus_1", {"width=-1@11"}, false},
                      fault_case{"height_0", {"height=0@11"}, false},
                      fault_case{"huge_box_count", {"box-count=0x7fffffff@11"}, false},
                      fault_case{"data_size_too_large", {"data-size=0x7ffffff0@11"}, false},
                      fault_case{"data_size_negative", {"data-size=-1@11"}, false},
                      fault_case{"boxes_off_frame", {"box-off-frame@11"}, true},
                      fault_case{"stray_bytes", {"stray@11", "stray@12"}, true},
                      fault_case{"dropped", {"drop@11"}, false}, fault_case{"duplicated", {"dup@11"}, true},
                      fault_case{"reordered", {"reorder@11"}, false}),
    [](const ::testing::TestParamInfo<fault_case>& i) { return std::string(i.param.name); });

}  // namespace
