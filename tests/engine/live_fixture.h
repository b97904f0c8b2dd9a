// Fixture of the live-input tests through the loaded library: one headless
// instance whose pictures are counted on the overlay callback, its log
// files in a directory of its own, and the checks every input shares.
#ifndef TESTS_ENGINE_LIVE_FIXTURE_H
#define TESTS_ENGINE_LIVE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live_peers.h"

namespace peers {

// Parser-channel log lines (channel 2).
constexpr unsigned kParserLogBits = 1u << 2;

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(eng_.api(), nullptr) << "libcorvano64.so not loadable from " << bin_dir();
    dir_ = make_temp_dir("live");
    // The engine writes its log files into the current directory.
    char cwd[4096];
    old_cwd_ = getcwd(cwd, sizeof(cwd)) ? cwd : "/tmp";
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }

  void TearDown() override {
    eng_.close();
    peer_.stop();
    if (chdir(old_cwd_.c_str()) != 0) perror("chdir");
  }

  const corvano_t* api() const { return eng_.api(); }

  void start(const streaming_setup_t& s, int hw_acc = 0) {
    eng_.open(hw_acc);
    api()->Corvano_register_user_overlay(eng_.h(), Pictures::on_picture, &pics_);
    api()->Corvano_set_log_bits(eng_.h(), kParserLogBits);
    api()->Corvano_set_streaming_param(eng_.h(), s);
    ASSERT_EQ(api()->Corvano_start(eng_.h(), 1 << STREAMING_BIT), 0);
  }

  bool wait_pictures(int more, int timeout_ms) {
    int target = pics_.count + more;
    return wait_until([&] { return pics_.count >= target; }, timeout_ms);
  }

  // Pictures of the right size reach the host, and get_info agrees with the
  // sender on size, frame rate and bit rate.
  void expect_stream(int w, int h, int fps, int kbps) {
    ASSERT_TRUE(wait_pictures(40, 25000)) << "pictures so far: " << pics_.count;
    EXPECT_EQ(pics_.width, w);
    EXPECT_EQ(pics_.height, h);
    EXPECT_EQ(pics_.stride, w * 4);
    EXPECT_EQ(pics_.fmt, 26u);
    EXPECT_EQ(pics_.bad_args, 0);
    // The bit-rate average spans two seconds of packets.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    corvano_info_t i = eng_.info();
    EXPECT_EQ(i.inp_width, w);
    EXPECT_EQ(i.inp_height, h);
    // A loaded machine delivers the stream in bursts (the sender and the
    // reader both run late, then catch up), which moves both averages; the
    // bounds still tell the right units and scale (frames per second, not
    // per frame time; kbit/s, not bytes or bits).
    EXPECT_NEAR(i.get_strm_info.inp_fps, fps, fps / 4 + 1);
    if (kbps > 0) {
      EXPECT_GT(i.get_strm_info.imp_bitrate, kbps * 4 / 10) << "sender sends " << kbps << " kbit/s";
      EXPECT_LT(i.get_strm_info.imp_bitrate, kbps * 25 / 10) << "sender sends " << kbps << " kbit/s";
    }
    EXPECT_GE(i.get_strm_info.inp_dec_frame, i.get_strm_info.inp_disp_frames);
    EXPECT_GE(i.get_strm_info.inp_disp_frames, 40);
    EXPECT_EQ(i.action_bit & (1 << STREAMING_BIT), 1 << STREAMING_BIT);
  }

  // The peer goes away: pictures stop. After `silence_ms` it comes back:
  // pictures come back.
  void expect_comes_back(const std::function<void()>& restart_peer, int timeout_ms, int silence_ms = 0) {
    peer_.stop();
    EXPECT_TRUE(wait_until(
        [&] {
          int c = pics_.count;
          std::this_thread::sleep_for(std::chrono::milliseconds(600));
          return pics_.count == c;
        },
        5000))
        << "pictures must stop with the peer";
    std::this_thread::sleep_for(std::chrono::milliseconds(silence_ms));
    restart_peer();
    EXPECT_TRUE(wait_pictures(25, timeout_ms)) << "pictures must come back with the peer";
  }

  // Stop ends the input within a second and a half, whatever it was doing.
  void expect_quick_stop() {
    int64_t took = eng_.stop_streaming();
    EXPECT_LT(took, 1500) << "stop took " << took << " ms";
    EXPECT_EQ(eng_.info().action_bit & (1 << STREAMING_BIT), 0);
  }

  // Every line of the engine's log files written so far (the writer ends at
  // stop); peers write their output to *.out files beside them.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    for (const auto& f : list_dir(dir_, ".log")) {
      std::stringstream s(read_file(f));
      std::string l;
      while (std::getline(s, l)) lines.push_back(l);
    }
    return lines;
  }
  int count_lines(const std::string& needle) {
    int n = 0;
    for (const auto& l : log_lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  Engine eng_;
  Pictures pics_;
  Proc peer_;
  std::string dir_;
  std::string old_cwd_;
};

}  // namespace peers

#endif
