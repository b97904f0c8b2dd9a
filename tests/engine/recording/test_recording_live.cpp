// Recordings of live streams made by the loaded engine, judged by ffmpeg
// and ffprobe: packets, times, length and the tag index; and the recorder's
// failures (missing folder, full disk, crash).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "live_peers.h"
#include "media_judge.h"

namespace {

using peers::ffmpeg_args;

constexpr int kSeconds = 10;

int64_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

class Recording : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    src_dir_ = new std::string(peers::make_temp_dir("recsrc"));
    src_ = new std::string(*src_dir_ + "/src.ts");
    fixture_ok_ = judge::make_fixture(*src_, kSeconds);
  }
  static void TearDownTestSuite() {
    delete src_;
    delete src_dir_;
  }
  void SetUp() override {
    ASSERT_NE(eng_.api(), nullptr);
    ASSERT_TRUE(fixture_ok_) << "ffmpeg could not make the fixture";
    dir_ = peers::make_temp_dir("rec");
    eng_.open();
  }
  void TearDown() override {
    eng_.close();
    peer_.stop();
  }
  const corvano_t* api() { return eng_.api(); }

  void start_recording(const streaming_setup_t& s, const std::string& folder, const char* name, int index) {
    record_setup_t r{};
    snprintf(r.directory_path, sizeof(r.directory_path), "%s", folder.c_str());
    r.file_name = name;
    r.is_trick_mode = index;
    api()->Corvano_set_record_param(eng_.h(), r);
    api()->Corvano_set_streaming_param(eng_.h(), s);
    ASSERT_EQ(api()->Corvano_start(eng_.h(), 1 << STREAMING_BIT | 1 << RECORD_BIT), 0);
  }
  streaming_setup_t udp_setup(int port) {
    streaming_setup_t s{};
    s.protocol = Protocol_UDPTS;
    s.port = port;
    s.src_app = STREAMING_APP;
    return s;
  }
  // Waits until the file stops growing after the sender ended, then stops.
  void finish(const std::string& ts) {
    ASSERT_TRUE(peer_.wait_exit(kSeconds * 1000 + 40000)) << "sender did not end";
    int64_t last = -2;
    peers::wait_until(
        [&] {
          int64_t s = size_of(ts);
          bool stable = s == last && s > 0;
          last = s;
          return stable;
        },
        15000, 700);
    api()->Corvano_stop(eng_.h(), 1 << STREAMING_BIT | 1 << RECORD_BIT);
  }
  int action() { return eng_.info().action_bit; }

  // The recording decodes cleanly, its packets are a contiguous slice of
  // the source's with the same time steps, and its index is sound.
  void judge_recording(const std::string& ts, bool with_index) {
    EXPECT_EQ(judge::decode_errors(ts), "");
    auto src = judge::framemd5(*src_);
    auto rec = judge::framemd5(ts);
    for (int stream : {0, 1}) {
      auto s = judge::of_stream(src, stream), r = judge::of_stream(rec, stream);
      ASSERT_GT(r.size(), s.size() / 3) << "stream " << stream << " mostly missing";
      int at = judge::find_slice(s, r);
      ASSERT_GE(at, 0) << "stream " << stream << " is not a contiguous slice of the source: " << r.size() << " of "
                       << s.size() << " packets, first " << r[0].hash << " / " << s[0].hash;
      for (size_t k = 1; k < r.size(); ++k) {
        ASSERT_EQ(r[k].pts - r[0].pts, s[at + k].pts - s[at].pts) << "stream " << stream << " packet " << k;
        ASSERT_EQ(r[k].dts - r[0].dts, s[at + k].dts - s[at].dts) << "stream " << stream << " packet " << k;
      }
    }
    if (!with_index) return;
    std::string sdx = ts.substr(0, ts.size() - 3) + ".sdx";
    judge::sdx_t x = judge::read_sdx(sdx);
    ASSERT_TRUE(x.ok) << sdx;
    EXPECT_EQ(x.entries, judge::video_key_frames(ts));
    EXPECT_NEAR(x.duration, judge::duration_s(ts), 2.5);  // newest key frame's second, one GOP apart at most
    ASSERT_FALSE(x.entry_secs.empty());
    EXPECT_EQ(x.entry_secs.back(), x.duration);
  }

  static std::string* src_;
  static std::string* src_dir_;
  static bool fixture_ok_;
  peers::Engine eng_;
  peers::Proc peer_;
  std::string dir_;
};
std::string* Recording::src_;
std::string* Recording::src_dir_;
bool Recording::fixture_ok_;

TEST_F(Recording, UdpWithBFramesAndAudio) {
  int port = peers::free_udp_port();
  start_recording(udp_setup(port), dir_, "", 1);
  ASSERT_TRUE(peer_.start(ffmpeg_args({"-re", "-i", *src_, "-c", "copy", "-f", "mpegts",
                                       "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"})));
  auto files = [&] { return peers::list_dir(dir_, ".ts"); };
  ASSERT_TRUE(peers::wait_until([&] { return files().size() == 1; }, 20000));
  std::string ts = files()[0];
  // Time-based name.
  EXPECT_EQ(ts.size(), dir_.size() + 1 + 20 + 3) << ts;
  EXPECT_EQ(ts[dir_.size() + 1], 'D');
  finish(ts);
  EXPECT_EQ(action() & (1 << RECORD_BIT), 0);
  judge_recording(ts, true);
}

TEST_F(Recording, RtmpKeepsItsLength) {
  int port = peers::free_tcp_port();
  ASSERT_TRUE(peer_.start(ffmpeg_args({"-re", "-i", *src_, "-c", "copy", "-f", "flv", "-listen", "1",
                                       "rtmp://127.0.0.1:" + std::to_string(port) + "/live/rec"})));
  streaming_setup_t s{};
  s.protocol = Protocol_RTMP;
  s.rtmp_url = "127.0.0.1";
  s.rtmp_port = port;
  s.rtmp_sdp = "rec";
  s.src_app = STREAMING_APP;
  std::string ts = dir_ + "/rtmp clip é.ts";
  // The server may not listen yet: the input retries by itself.
  start_recording(s, dir_, "rtmp clip é", 1);
  ASSERT_TRUE(peers::wait_until([&] { return size_of(ts) > 0; }, 30000)) << "nothing recorded";
  int64_t t0 = peers::now_ms();
  finish(ts);
  double wall = (peers::now_ms() - t0) / 1000.0;
  double dur = judge::duration_s(ts);
  // The stream ended before the wait for a stable size: at most that wait
  // lies between the end of the stream and the stop.
  EXPECT_GT(dur, 0.6 * (wall - 2.0)) << "recording " << dur << " s, wall " << wall << " s";
  EXPECT_LT(dur, wall + 1.0);
  EXPECT_EQ(judge::decode_errors(ts), "");
  EXPECT_TRUE(judge::read_sdx(dir_ + "/rtmp clip é.sdx").ok);
}

// A folder that does not exist: the record bit goes away at once and the
// live stream goes on; nothing is created.
TEST_F(Recording, MissingFolderClearsTheRecordBit) {
  int port = peers::free_udp_port();
  start_recording(udp_setup(port), dir_ + "/missing", "", 1);
  ASSERT_TRUE(peer_.start(ffmpeg_args({"-re", "-i", *src_, "-c", "copy", "-f", "mpegts",
                                       "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"})));
  ASSERT_TRUE(peers::wait_until([&] { return (action() & (1 << RECORD_BIT)) == 0; }, 20000));
  EXPECT_NE(action() & (1 << STREAMING_BIT), 0);
  struct stat st;
  EXPECT_NE(stat((dir_ + "/missing").c_str(), &st), 0);
}

// A disk that fills up: the recording stops once, the bit goes away, and
// what was written decodes.
TEST_F(Recording, FullDiskStopsTheRecordingReadably) {
  std::string mnt = dir_ + "/small";
  mkdir(mnt.c_str(), 0755);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=160k") != 0) GTEST_SKIP() << "cannot mount a small tmpfs here";
  int port = peers::free_udp_port();
  start_recording(udp_setup(port), mnt, "full", 1);
  ASSERT_TRUE(peer_.start(ffmpeg_args({"-re", "-i", *src_, "-c", "copy", "-f", "mpegts",
                                       "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"})));
  bool cleared = peers::wait_until([&] { return (action() & (1 << RECORD_BIT)) == 0; }, 30000);
  EXPECT_TRUE(cleared);
  EXPECT_NE(action() & (1 << STREAMING_BIT), 0);
  std::string ts = mnt + "/full.ts";
  EXPECT_GT(size_of(ts), 50000);
  // What reached the disk decodes; only the cut-off end may be incomplete.
  std::string errors = judge::decode_errors(ts);
  EXPECT_LT(std::count(errors.begin(), errors.end(), '\n'), 4) << errors;
  api()->Corvano_stop(eng_.h(), 1 << STREAMING_BIT);
  umount2(mnt.c_str(), MNT_DETACH);
}

// kill -9 of a recording program: the file is readable to within the last
// second, and the index saved on the way is valid.
TEST_F(Recording, KilledRecorderLeavesAReadableFile) {
  int port = peers::free_udp_port();
  peers::Proc cli({peers::bin_dir() + "/corvano-cli", "-p", "udpts", "-P", std::to_string(port), "-r", dir_,
                   "--record-name", "crash", "--record-index"},
                  dir_ + "/cli.out");
  ASSERT_TRUE(peer_.start(ffmpeg_args({"-re", "-i", *src_, "-c", "copy", "-f", "mpegts",
                                       "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"})));
  std::string ts = dir_ + "/crash.ts";
  ASSERT_TRUE(peers::wait_until([&] { return size_of(ts) > 0; }, 20000)) << peers::read_file(dir_ + "/cli.out");
  int64_t t0 = peers::now_ms();
  // Past the first saves of the index.
  ASSERT_TRUE(peers::wait_until([&] { return size_of(dir_ + "/crash.sdx") > 0 && peers::now_ms() - t0 > 6000; },
                                20000));
  int64_t recorded_ms = peers::now_ms() - t0;
  kill(cli.pid(), SIGKILL);
  cli.wait_exit(5000);
  double dur = judge::duration_s(ts);
  EXPECT_GT(dur, recorded_ms / 1000.0 - 1.0 - 0.5) << "recorded for " << recorded_ms << " ms";
  std::string errors = judge::decode_errors(ts);
  EXPECT_LT(std::count(errors.begin(), errors.end(), '\n'), 4) << errors;
  EXPECT_TRUE(judge::read_sdx(dir_ + "/crash.sdx").ok);
}

// A sender restarts on the same port, its clock from the start again (an
// encoder that reboots): the recording goes on in the same file through
// both runs, its times rising, and plays through.
TEST_F(Recording, SenderRestartKeepsRecording) {
  int port = peers::free_udp_port();
  start_recording(udp_setup(port), dir_, "restart", 1);
  auto send = [&] {
    return peer_.start(ffmpeg_args({"-re", "-i", *src_, "-c", "copy", "-t", "5", "-f", "mpegts",
                                    "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"}));
  };
  std::string ts = dir_ + "/restart.ts";
  ASSERT_TRUE(send());
  ASSERT_TRUE(peers::wait_until([&] { return size_of(ts) > 0; }, 20000)) << "nothing recorded";
  ASSERT_TRUE(peer_.wait_exit(40000));
  const int64_t first_run = size_of(ts);
  ASSERT_TRUE(send());
  // The second run reaches the file.
  ASSERT_TRUE(peers::wait_until([&] { return size_of(ts) > first_run * 3 / 2; }, 30000))
      << "the recording stopped growing at " << size_of(ts) << " bytes";
  finish(ts);
  auto rec = judge::of_stream(judge::framemd5(ts), 0);
  // Both runs: close to twice the pictures of one (5 s at 25 fps).
  EXPECT_GT(rec.size(), 2 * 125 * 8 / 10) << "pictures recorded";
  for (size_t k = 1; k < rec.size(); ++k) ASSERT_GT(rec[k].dts, rec[k - 1].dts) << "packet " << k;
  EXPECT_GT(judge::duration_s(ts), 8.0);
  std::string errors = judge::decode_errors(ts);
  EXPECT_LT(std::count(errors.begin(), errors.end(), '\n'), 6) << errors;
  judge::sdx_t x = judge::read_sdx(dir_ + "/restart.sdx");
  ASSERT_TRUE(x.ok);
  for (size_t k = 1; k < x.entry_secs.size(); ++k) EXPECT_GE(x.entry_secs[k], x.entry_secs[k - 1]);
}

// Record pressed again at once after Stop, with no packet in between: a new
// file each time. Starts and stops faster than a key frame comes leave no
// empty files: every file kept holds a key frame.
TEST_F(Recording, FastStopAndStartMakeNewFilesAndNoEmptyOnes) {
  int port = peers::free_udp_port();
  start_recording(udp_setup(port), dir_, "", 1);
  ASSERT_TRUE(peer_.start(ffmpeg_args({"-re", "-stream_loop", "-1", "-i", *src_, "-c", "copy", "-t", "30", "-f",
                                       "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"})));
  auto files = [&] { return peers::list_dir(dir_, ".ts"); };
  auto restart_record = [&] {
    api()->Corvano_stop(eng_.h(), 1 << RECORD_BIT);
    ASSERT_EQ(api()->Corvano_start(eng_.h(), 1 << RECORD_BIT), 0);
  };
  // Two stop-and-starts back to back, each once the current file has data.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(peers::wait_until([&] {
      auto f = files();
      return f.size() == n && std::all_of(f.begin(), f.end(), [](const std::string& x) { return size_of(x) > 100000; });
    }, 30000)) << files().size() << " files";
    if (n < 3) restart_record();
  }
  // Then faster than the key frames (two seconds apart).
  for (int k = 0; k < 6; ++k) {
    restart_record();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  api()->Corvano_stop(eng_.h(), 1 << STREAMING_BIT | 1 << RECORD_BIT);
  auto kept = files();
  EXPECT_GE(kept.size(), 3u);
  for (const std::string& f : kept) {
    EXPECT_GT(size_of(f), 0) << f;
    EXPECT_GE(judge::video_key_frames(f), 1) << f;
  }
  EXPECT_TRUE(peers::list_dir(dir_, ".tmp").empty());
}

// Inputs that write no recording refuse the record bit, and it is never
// reported for them; those that record take it.
TEST_F(Recording, RecordBitOnlyForInputsThatRecord) {
  struct protocol_case {
    int protocol;
    int result;
  } cases[] = {{Protocol_UDPTS, 0}, {Protocol_RTSPTCP, 0}, {Protocol_Split, 0},
               {Protocol_RAW_H265, 0}, {Protocol_Stan82, 0}, {Protocol_PRIVATE, -1}};
  record_setup_t r{};
  snprintf(r.directory_path, sizeof(r.directory_path), "%s", dir_.c_str());
  api()->Corvano_set_record_param(eng_.h(), r);
  for (const protocol_case& c : cases) {
    streaming_setup_t s = udp_setup(peers::free_udp_port());
    s.protocol = c.protocol;
    api()->Corvano_set_streaming_param(eng_.h(), s);
    EXPECT_EQ(api()->Corvano_start(eng_.h(), 1 << RECORD_BIT), c.result) << "protocol " << c.protocol;
    EXPECT_EQ((action() & (1 << RECORD_BIT)) != 0, c.result == 0) << "protocol " << c.protocol;
    api()->Corvano_stop(eng_.h(), 1 << RECORD_BIT);
  }
}

// The disk stalls (the recording goes into a pipe nobody reads): the live
// picture goes on, memory stays bounded, and Stop returns at once; what was
// queued reaches the disk once it reads again.
TEST_F(Recording, StalledDiskFreezesNothing) {
  const std::string pipe_path = dir_ + "/stall.ts";
  ASSERT_EQ(mkfifo(pipe_path.c_str(), 0644), 0);
  int rd = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  int port = peers::free_udp_port();
  start_recording(udp_setup(port), dir_, "stall", 0);
  ASSERT_TRUE(peer_.start(ffmpeg_args({"-re", "-stream_loop", "-1", "-i", *src_, "-c", "copy", "-t", "40", "-f",
                                       "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"})));
  auto decoded = [&] { return eng_.info().get_strm_info.inp_dec_frame; };
  auto rss_kb = [] {
    std::string st = peers::read_file("/proc/self/status");
    return atol(st.c_str() + st.find("VmRSS:") + 6);
  };
  ASSERT_TRUE(peers::wait_until([&] { return decoded() > 25; }, 20000));
  const long rss0 = rss_kb();
  // Well past what the pipe, the muxer's buffer and the bounded queue hold
  // at this rate (about 60 kB/s): pictures keep being decoded throughout.
  for (int k = 0; k < 10; ++k) {
    const int before = decoded();
    ASSERT_TRUE(peers::wait_until([&] { return decoded() >= before + 25; }, 10000))
        << "the live picture froze while the disk stalled";
  }
  EXPECT_LT(rss_kb() - rss0, 32 * 1024) << "memory grew with the stalled queue";
  EXPECT_NE(action() & (1 << RECORD_BIT), 0);
  int64_t t0 = peers::now_ms();
  api()->Corvano_stop(eng_.h(), 1 << STREAMING_BIT | 1 << RECORD_BIT);
  EXPECT_LT(peers::now_ms() - t0, 6000) << "stop waited for the disk";
  // The disk reads again: the writer finishes and closes the file.
  int64_t got = 0;
  char buf[65536];
  bool eof = peers::wait_until([&] {
    for (;;) {
      ssize_t n = read(rd, buf, sizeof buf);
      if (n > 0) {
        got += n;
        continue;
      }
      return n == 0;
    }
  }, 20000, 5);
  close(rd);
  EXPECT_TRUE(eof) << "the writer never finished";
  EXPECT_GT(got, 300 * 1024);
}

// The second sender on the port uses other stream numbers (the same
// codecs) or another video codec: the first goes on in the same file, the
// second in a new one beside it. Nothing of either run is lost.
TEST_F(Recording, NewStreamsAfterARestartAreMappedOrCut) {
  struct change_case {
    const char* what;
    std::vector<std::string> second;  // the second sender's encoding options
    size_t files;
  } cases[] = {
      {"other stream numbers", {"-c", "copy", "-mpegts_start_pid", "0x300", "-mpegts_pmt_start_pid", "0x1300"}, 1},
      {"another codec",
       {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-c:a", "copy",
        "-mpegts_start_pid", "0x400", "-mpegts_pmt_start_pid", "0x1400"},
       2},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = peers::make_temp_dir("recchange");
    int port = peers::free_udp_port();
    start_recording(udp_setup(port), dir, "change", 0);
    const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316";
    ASSERT_TRUE(peer_.start(ffmpeg_args({"-re", "-i", *src_, "-c", "copy", "-t", "4", "-f", "mpegts", url})));
    ASSERT_TRUE(peer_.wait_exit(40000));
    std::vector<std::string> second = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", *src_,
                                       "-t", "4"};
    second.insert(second.end(), c.second.begin(), c.second.end());
    second.insert(second.end(), {"-f", "mpegts", url});
    ASSERT_TRUE(peer_.start(second));
    auto files = [&] { return peers::list_dir(dir, ".ts"); };
    ASSERT_TRUE(peers::wait_until([&] { return files().size() == c.files; }, 20000)) << files().size() << " files";
    ASSERT_TRUE(peer_.wait_exit(40000));
    // Until the last file stops growing.
    int64_t last = -2;
    peers::wait_until([&] {
      int64_t sz = 0;
      for (const auto& f : files()) sz += size_of(f);
      bool stable = sz == last;
      last = sz;
      return stable;
    }, 15000, 700);
    api()->Corvano_stop(eng_.h(), 1 << STREAMING_BIT | 1 << RECORD_BIT);
    size_t pictures = 0;
    for (const auto& f : files()) {
      std::string out = judge::run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " +
                                   judge::quote(f));
      pictures += std::count(out.begin(), out.end(), '\n');
    }
    // Two runs of 4 s at 25 fps, less the wait for each file's first key frame.
    EXPECT_GT(pictures, 2u * 100u * 8u / 10u);
    if (c.files == 1) EXPECT_GT(judge::duration_s(dir + "/change.ts"), 6.5);
  }
}

}  // namespace
