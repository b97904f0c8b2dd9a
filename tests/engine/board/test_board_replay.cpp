// .ai replay: the time stamps set the pace (a jump is capped), a missing
// file or an undefined port is an error, a stop ends it inside a pause, a
// cut file sends its complete packets; and a recording made by board_sim
// replays into a headless instance with its original timing.
#include <string.h>

#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "ai_replay.h"
#include "board_decoder.h"
#include "video_decoder.h"
#include "board_host.h"
#include "board_wire.h"

namespace {

std::string write_ai(const std::string& dir, const std::vector<uint32_t>& stamps, size_t cut = 0) {
  std::vector<uint8_t> all;
  for (uint32_t t : stamps) {
    board_wire::Packet k;
    k.width = 64;
    k.height = 32;
    k.time_ms = t;
    std::vector<uint8_t> b = board_wire::build(k);
    all.insert(all.end(), b.begin(), b.end());
  }
  if (cut) all.resize(all.size() - cut);
  std::string path = dir + "/t.ai";
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(all.data(), 1, all.size(), f);
  fclose(f);
  return path;
}

// Arrival times (ms) of datagrams on `port` until `n` came or 10 s passed.
std::vector<int64_t> arrivals(UdpReceiver& rx, size_t n) {
  std::vector<int64_t> t;
  int64_t end = now_ms() + 10000;
  while (t.size() < n && now_ms() < end)
    if (!rx.recv().empty()) t.push_back(now_ms());
  return t;
}

TEST(AiReplay, TimeStampsSetThePaceAndAJumpIsCapped) {
  std::string dir = make_temp_dir("ai_replay");
  int port = free_udp_port();
  UdpReceiver rx(port);
  ASSERT_TRUE(rx.bound());
  // 40 ms forward, 10 back (sent at once), then a jump of about ten days.
  std::string path = write_ai(dir, {1000, 1040, 1030, 900000000u, 900000040u});
  int64_t t0 = now_ms();
  std::atomic<int> run{1};
  EXPECT_EQ(ai_playe_file(path, port, &run), 0);
  int64_t took = now_ms() - t0;
  std::vector<int64_t> t = arrivals(rx, 5);
  ASSERT_EQ(t.size(), 5u);
  EXPECT_GE(took, 40 + 1000 + 40 - 5);  // the jump waits the cap, no longer
  EXPECT_LT(took, 10000);
}

TEST(AiReplay, ErrorsAndStops) {
  std::string dir = make_temp_dir("ai_replay");
  ai_replay_t* r = nullptr;
  EXPECT_EQ(ai_file_replay_start((dir + "/missing.ai").c_str(), 5000, &r), -1);
  EXPECT_EQ(r, nullptr);
  std::atomic<int> run{1};
  EXPECT_EQ(ai_playe_file(dir + "/missing.ai", 5000, &run), -1);
  std::string path = write_ai(dir, {0, 5000, 10000});
  EXPECT_EQ(ai_playe_file(path, 0, &run), -3);  // no port: nowhere to send

  // A stop inside a long pause is prompt.
  int port = free_udp_port();
  UdpReceiver rx(port);
  ASSERT_EQ(ai_file_replay_start(path.c_str(), port, &r), 0);
  ASSERT_EQ(arrivals(rx, 1).size(), 1u);
  int64_t t0 = now_ms();
  ai_file_replay_stop(r);
  EXPECT_LT(now_ms() - t0, 900);

  // A file cut inside its last packet: the complete ones go out.
  std::string cut = write_ai(dir, {0, 1, 2}, 5);
  ASSERT_EQ(ai_file_replay_start(cut.c_str(), port, &r), 0);
  int result = -9;
  ASSERT_TRUE(wait_until([&] { return ai_file_replay_done(r, &result) == 1; }, 10000));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(arrivals(rx, 3).size(), 2u);
  ai_file_replay_stop(r);
}

TEST(AiReplay, RecordingReplaysWithItsTiming) {
  std::string dir = make_temp_dir("ai_replay");
  Proc sim({bin_dir() + "/board_sim", "--no-send", "--frames", "45", "--fps", "15", "--size", "320x180", "--ai",
            dir + "/rec.ai", "--dump", dir});
  ASSERT_TRUE(sim.wait_exit(60000));
  std::map<int, oracle::image> want = oracle::expected_frames(dir, 320, 180);
  const uint64_t last = oracle::fnv(want.rbegin()->second.data(), want.rbegin()->second.size());
  const uint64_t first = oracle::fnv(want.begin()->second.data(), want.begin()->second.size());

  Engine e;
  BoardFrames frames;
  int port = free_udp_port();
  start_board(e, &frames, port);
  ai_replay_t* r = nullptr;
  ASSERT_EQ(ai_file_replay_start((dir + "/rec.ai").c_str(), port, &r), 0);
  ASSERT_TRUE(wait_until([&] { return frames.seen(last); }, 20000));
  ai_file_replay_stop(r);
  e.stop_streaming();
  // 44 periods of 1/15 s lie between the first and the last packet.
  std::lock_guard<std::mutex> lk(frames.lock);
  int64_t t_first = -1, t_last = -1;
  for (size_t i = 0; i < frames.hashes.size(); ++i) {
    if (frames.hashes[i] == first && t_first < 0) t_first = frames.times_us[i];
    if (frames.hashes[i] == last && t_last < 0) t_last = frames.times_us[i];
  }
  ASSERT_GE(t_first, 0);
  EXPECT_GE(t_last - t_first, 44 * 66666 * 9 / 10);
  EXPECT_LT(t_last - t_first, 44 * 66666 * 3);
}

// As the player plays a board recording: the board input runs, then the
// playback bit hands the ".ai" file to the replay, which feeds that input;
// stopping playback ends the replay. A missing recording fails the start.
TEST(AiReplay, PlaybackOfARecordingFeedsTheBoardInput) {
  std::string dir = make_temp_dir("ai_replay");
  Proc sim({bin_dir() + "/board_sim", "--no-send", "--frames", "30", "--fps", "15", "--size", "320x180", "--ai",
            dir + "/rec.ai", "--dump", dir});
  ASSERT_TRUE(sim.wait_exit(60000));
  std::map<int, oracle::image> want = oracle::expected_frames(dir, 320, 180);
  const uint64_t last = oracle::fnv(want.rbegin()->second.data(), want.rbegin()->second.size());

  Engine e;
  BoardFrames frames;
  start_board(e, &frames, free_udp_port());
  playback_setup_t pb{};
  const std::string missing = dir + "/missing.ai";
  memcpy(pb.file_name, missing.c_str(), missing.size() + 1);
  e.api()->Corvano_set_playback_param(e.h(), pb);
  EXPECT_EQ(e.api()->Corvano_start(e.h(), 1 << PLAYBACK_BIT), -1);

  const std::string rec = dir + "/rec.ai";
  memcpy(pb.file_name, rec.c_str(), rec.size() + 1);
  e.api()->Corvano_set_playback_param(e.h(), pb);
  ASSERT_EQ(e.api()->Corvano_start(e.h(), 1 << PLAYBACK_BIT), 0);
  EXPECT_TRUE(wait_until([&] { return frames.seen(last); }, 30000));
  e.api()->Corvano_stop(e.h(), 1 << PLAYBACK_BIT);
  e.stop_streaming();
}

}  // namespace

namespace {

// A board instance recording into `dir` under `name` (null: the time).
int start_recording_board(Engine& e, BoardFrames* frames, int port, const std::string& dir, const char* name) {
  start_board(e, frames, port);
  record_setup_t rs{};
  memcpy(rs.directory_path, dir.c_str(), dir.size() + 1);
  rs.file_name = name;
  e.api()->Corvano_set_record_param(e.h(), rs);
  return e.api()->Corvano_start(e.h(), 1 << RECORD_BIT);
}

// The board input records what it receives as a ".ai" file, named as the
// recorder names its files; the file player plays that file again with
// the pictures of the original stream.
TEST(BoardRecording, RecordedStreamPlaysBackWithItsPictures) {
  std::string dir = make_temp_dir("board_rec");
  Engine e;
  BoardFrames frames;
  int port = free_udp_port();
  ASSERT_EQ(start_recording_board(e, &frames, port, dir, "clip"), 0);
  Proc sim(sim_args(port, dir, {"--frames", "30", "--size", "320x180", "--ai", dir + "/sent.ai"}), dir + "/sim.log");
  ASSERT_TRUE(sim.wait_exit(60000));
  std::map<int, oracle::image> want = oracle::expected_frames(dir, 320, 180);
  const uint64_t last = oracle::fnv(want.rbegin()->second.data(), want.rbegin()->second.size());
  ASSERT_TRUE(wait_until([&] { return frames.seen(last); }, 20000));
  e.stop_streaming();
  // Exactly the packets as they came.
  const std::string rec = dir + "/clip.ai";
  const std::string sent = read_file(dir + "/sent.ai");
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(read_file(rec) == sent) << read_file(rec).size() << " bytes recorded of " << sent.size();

  // Played through the file player into another board instance.
  Engine player;
  BoardFrames shown;
  start_board(player, &shown, free_udp_port());
  playback_setup_t pb{};
  memcpy(pb.file_name, rec.c_str(), rec.size() + 1);
  player.api()->Corvano_set_playback_param(player.h(), pb);
  ASSERT_EQ(player.api()->Corvano_start(player.h(), 1 << PLAYBACK_BIT), 0);
  EXPECT_TRUE(wait_until([&] { return shown.seen(last); }, 30000));
  player.api()->Corvano_stop(player.h(), 1 << PLAYBACK_BIT);
  player.stop_streaming();
  std::lock_guard<std::mutex> lk(shown.lock);
  std::map<uint64_t, int> by_hash;
  for (auto& kv : want) by_hash[oracle::fnv(kv.second.data(), kv.second.size())] = kv.first;
  for (uint64_t h : shown.hashes) EXPECT_TRUE(by_hash.count(h)) << "a replayed frame matches no packet";
}

// Without a name the recording takes the local time, as the TS files do.
TEST(BoardRecording, UnnamedRecordingTakesTheTime) {
  std::string dir = make_temp_dir("board_rec");
  Engine e;
  BoardFrames frames;
  int port = free_udp_port();
  ASSERT_EQ(start_recording_board(e, &frames, port, dir, nullptr), 0);
  Proc sim(sim_args(port, dir, {"--frames", "5", "--size", "160x96"}), dir + "/sim.log");
  ASSERT_TRUE(sim.wait_exit(60000));
  ASSERT_TRUE(wait_until([&] { return frames.count() >= 1; }, 20000));
  e.stop_streaming();
  std::vector<std::string> files = list_dir(dir, ".ai");
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].substr(dir.size() + 1);
  EXPECT_EQ(name.size(), strlen("D2027_01_02T10_00_00.ai")) << name;
  EXPECT_EQ(name[0], 'D') << name;
  EXPECT_FALSE(read_file(files[0]).empty());
}

}  // namespace

namespace {

// The object stream of an encoder at libx265's defaults, fed straight into a
// board decoder: no packet is lost to the decoder's reordering, neither the
// first (a key picture the decoder would hold) nor the ones after it (which
// need that key picture as their reference).
TEST(BoardDefaultCoding, ObjectStreamLosesNoPacket) {
  std::string dir = make_temp_dir("board_x265_obj");
  Proc sim({bin_dir() + "/board_sim", "--no-send", "--coding", "default", "--flat", "--boxes", "2", "--frames", "60", "--size",
            "160x96", "--bg-every", "1000", "--ai", dir + "/s.ai", "--dump", dir});
  ASSERT_TRUE(sim.wait_exit(60000));
  std::vector<oracle::packet_t> pk = oracle::read_packets(dir + "/packets.txt");
  ASSERT_EQ(pk.size(), 60u);
  ASSERT_LT(pk.back().obj, 59) << "the encoder held nothing back: not a reordering stream";
  ASSERT_GE(pk.back().obj, 10) << "too few object pictures";

  block_fifo_t* q = block_FifoNew();
  ai_decode_params_t ap;
  ap.rx_port = free_udp_port();
  ap.m_display_q = q;
  ai_decode_t* d = ai_decode_open(&ap);
  ASSERT_EQ(d->start(d), 0);
  ASSERT_TRUE(wait_until([&] { return !udp_port_free(ap.rx_port); }, 5000));
  std::atomic<int> run{1};
  auto sent = std::async(std::launch::async, [&] { return ai_playe_file(dir + "/s.ai", ap.rx_port, &run); });
  // Flat colours only: the background, black and the patches. A picture
  // decoded against a reference the decoder no longer had comes out grey.
  int grey_frames = 0, looked = 0;
  auto look = [&] {
    while (block_t* b = block_FifoGetTimeout(q, 0)) {
      const AVFrame* f = reinterpret_cast<const AVFrame*>(b->p_buffer);
      // A few blended edge pixels may come near grey; a broken picture
      // turns whole boxes grey.
      int n = 0;
      for (int y = 0; y < f->height; ++y)
        for (int x = 0; x < f->width; ++x) {
          const uint8_t* px = f->data[0] + (size_t)y * f->linesize[0] + x * 3;
          n += std::abs(px[0] - 128) < 24 && std::abs(px[1] - 128) < 24 && std::abs(px[2] - 128) < 24;
        }
      const bool grey = n * 100 > f->width * f->height;
      grey_frames += grey;
      looked++;
      display_block_free(b);
    }
  };
  ai_decode_stats_t st{};
  EXPECT_TRUE(wait_until([&] { look(); ai_decode_get_stats(d, &st); return st.frames + st.dropped >= 60; }, 10000));
  EXPECT_EQ(sent.get(), 0);
  d->stop(d);
  look();
  block_FifoRelease(q);
  EXPECT_GE(looked, 10);
  EXPECT_EQ(grey_frames, 0) << "of " << looked;
  EXPECT_EQ(st.packets, 60);
  EXPECT_EQ(st.dropped, 0);
  EXPECT_EQ(st.frames, 60);
}

}  // namespace
