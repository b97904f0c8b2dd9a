// The recorder's own API through the engine's core library: names of
// recordings started in the same second, the packets still queued at stop
// reaching the file, clocks that jump, a disk that stalls, and recordings
// with nothing in them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

#include "live_peers.h"
#include "media_judge.h"
#include "recorder.h"

namespace {

// An input context with one H.264 video stream, as a demuxer would give.
AVFormatContext* fake_input() {
  AVFormatContext* f = avformat_alloc_context();
  AVStream* st = avformat_new_stream(f, nullptr);
  st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  st->codecpar->codec_id = AV_CODEC_ID_H264;
  st->codecpar->width = 64;
  st->codecpar->height = 48;
  st->time_base = AVRational{1, 90000};
  return f;
}

// One access unit: delimiter and an IDR slice of filler bytes, `size`
// bytes in all; picture i of a 25 fps stream.
void fill(AVPacket* pkt, int i, int size = 18, bool key = true) {
  static const uint8_t au[] = {0, 0, 0, 1, 9, 0x10, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x43, 0x55, 0x66, 0x77};
  size = std::max<int>(size, sizeof(au));
  av_new_packet(pkt, size);
  memset(pkt->data, 0x5a, size);
  memcpy(pkt->data, au, sizeof(au));
  pkt->pts = pkt->dts = 90000 + (int64_t)i * 3600;
  pkt->duration = 3600;
  pkt->flags = key ? AV_PKT_FLAG_KEY : 0;
  pkt->stream_index = 0;
}

int put(record_handle_t r, int i, int size = 18, bool key = true, int64_t shift = 0) {
  AVPacket* pkt = av_packet_alloc();
  fill(pkt, i, size, key);
  pkt->pts += shift;
  pkt->dts += shift;
  int rc = record_puts(r, pkt);
  av_packet_free(&pkt);
  return rc;
}

// Decoding times of the video packets of a file, in seconds.
std::vector<double> video_dts(const std::string& ts) {
  std::string out = judge::run("ffprobe -v error -select_streams v -show_entries packet=dts_time -of csv=p=0 " +
                               judge::quote(ts));
  std::vector<double> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) v.push_back(atof(line.c_str()));
  return v;
}

TEST(Recorder, SameSecondRecordingsKeepTheirOwnFiles) {
  std::string dir = peers::make_temp_dir("recnames");
  AVFormatContext* in = fake_input();
  std::vector<record_handle_t> recs;
  for (int i = 0; i < 3; ++i) recs.push_back(record_open(dir.c_str(), nullptr, 0, in, 1, nullptr));
  std::set<std::string> names;
  for (auto r : recs) {
    ASSERT_NE(r, nullptr);
    names.insert(record_file_path(r));
    ASSERT_EQ(put(r, 0), 0);
  }
  EXPECT_EQ(names.size(), 3u);
  for (auto r : recs) record_close(r);
  EXPECT_EQ(peers::list_dir(dir, ".ts").size(), 3u);
  EXPECT_EQ(peers::list_dir(dir, ".sdx").size(), 3u);
  avformat_free_context(in);
}

TEST(Recorder, QueuedPacketsAreWrittenAtStop) {
  std::string dir = peers::make_temp_dir("recdrain");
  AVFormatContext* in = fake_input();
  record_handle_t r = record_open(dir.c_str(), "drain", 0, in, 0, nullptr);
  ASSERT_NE(r, nullptr);
  // The input context goes away at once, as a re-opened input's does.
  avformat_free_context(in);
  AVPacket* pkt = av_packet_alloc();
  constexpr int kPackets = 300;
  for (int i = 0; i < kPackets; ++i) {
    fill(pkt, i);
    ASSERT_EQ(record_puts(r, pkt), 0);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  record_close(r);
  std::string n = judge::run("ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets "
                             "-of csv=p=0 " + judge::quote(dir + "/drain.ts"));
  EXPECT_EQ(atoi(n.c_str()), kPackets);
}

TEST(Recorder, NoFolderNoRecording) {
  AVFormatContext* in = fake_input();
  EXPECT_EQ(record_open("", "x", 0, in, 1, nullptr), nullptr);
  EXPECT_EQ(record_open(nullptr, "x", 0, in, 1, nullptr), nullptr);
  EXPECT_EQ(record_open("/nonexistent-folder/sub", "x", 0, in, 1, nullptr), nullptr);
  avformat_free_context(in);
}

// A recording that ends before its first key frame keeps no file: neither
// when nothing came nor when only other pictures did.
TEST(Recorder, NoKeyFrameNoFile) {
  for (int non_key : {0, 40}) {
    std::string dir = peers::make_temp_dir("recempty");
    AVFormatContext* in = fake_input();
    record_handle_t r = record_open(dir.c_str(), "empty", 0, in, 1, nullptr);
    avformat_free_context(in);
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < non_key; ++i) ASSERT_EQ(put(r, i, 18, false), 0);
    record_close(r);
    for (const char* ext : {".ts", ".sdx", ".tmp"}) EXPECT_TRUE(peers::list_dir(dir, ext).empty()) << non_key << ext;
  }
}

// The clock of the stream jumps half way: back to zero (a sender that
// restarted), an hour ahead (a camera that set its clock), a little back.
// Every packet is recorded, the times rise, and the recording plays on
// across the jump with one picture's step.
TEST(Recorder, ClockJumpsAreBridged) {
  struct jump_case {
    const char* what;
    int64_t shift;  // added to the second half's times (90 kHz)
    int bridges;
  } cases[] = {
      {"restart at zero", -90000 - 100 * 3600, 1},
      {"an hour ahead", 3600LL * 90000, 1},
      {"a frame back", -2 * 3600, 0},
  };
  for (const jump_case& c : cases) {
    std::string dir = peers::make_temp_dir("recjump");
    AVFormatContext* in = fake_input();
    record_handle_t r = record_open(dir.c_str(), "jump", 0, in, 0, nullptr);
    avformat_free_context(in);
    ASSERT_NE(r, nullptr);
    constexpr int kHalf = 100;
    for (int i = 0; i < kHalf; ++i) ASSERT_EQ(put(r, i), 0);
    for (int i = kHalf; i < 2 * kHalf; ++i) ASSERT_EQ(put(r, i, 18, true, c.shift), 0);
    record_stats_t st;
    ASSERT_TRUE(peers::wait_until([&] {
      record_get_stats(r, &st);
      return st.written + st.refused == 2 * kHalf;
    }, 20000));
    record_close(r);
    EXPECT_EQ(st.written, 2 * kHalf) << c.what;
    EXPECT_EQ(st.refused, 0) << c.what;
    EXPECT_EQ(st.bridges, c.bridges) << c.what;
    std::vector<double> dts = video_dts(dir + "/jump.ts");
    ASSERT_EQ(dts.size(), (size_t)(2 * kHalf)) << c.what;
    for (size_t k = 1; k < dts.size(); ++k) {
      ASSERT_GT(dts[k], dts[k - 1]) << c.what << " packet " << k;
      ASSERT_LT(dts[k] - dts[k - 1], 0.5) << c.what << " packet " << k;
    }
  }
}

// A disk that stops taking data (a pipe nobody reads): packets that do not
// fit the bounded queue are dropped and counted while the input goes on
// unhindered; once the disk reads again the recording goes on at a key
// frame. A close while the disk is held up returns at once, and what was
// queued still reaches the disk afterwards.
class StalledDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = peers::make_temp_dir("recstall");
    ASSERT_EQ(mkfifo((dir_ + "/stall.ts").c_str(), 0644), 0);
    rd_ = open((dir_ + "/stall.ts").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd_, 0);
    AVFormatContext* in = fake_input();
    r_ = record_open(dir_.c_str(), "stall", 0, in, 0, nullptr);
    avformat_free_context(in);
    ASSERT_NE(r_, nullptr);
  }
  void TearDown() override {
    stop_draining();
    if (rd_ >= 0) close(rd_);
  }
  // Reads the pipe on a thread until the writer closes it.
  void start_draining() {
    drainer_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = read(rd_, buf, sizeof buf);
        if (n > 0) {
          drained_ += n;
        } else if (n == 0 && closed_ok_) {
          eof_ = true;
          return;
        } else {
          if (stop_) return;
          usleep(2000);
        }
      }
    });
  }
  void stop_draining() {
    stop_ = true;
    if (drainer_.joinable()) drainer_.join();
  }
  record_stats_t stats() {
    record_stats_t st;
    record_get_stats(r_, &st);
    return st;
  }
  static constexpr int kPacket = 64 * 1024;
  static constexpr int kGop = 25;
  std::string dir_;
  int rd_ = -1;
  record_handle_t r_ = nullptr;
  std::thread drainer_;
  std::atomic<bool> stop_{false}, eof_{false}, closed_ok_{false};
  std::atomic<int64_t> drained_{0};
};

TEST_F(StalledDisk, DropsWhatDoesNotFitAndGoesOnWhenTheDiskCatchesUp) {
  int i = 0;
  int64_t t0 = peers::now_ms();
  // Until the queue is full: far more than its bound, never blocking.
  for (; stats().dropped == 0 && i < 4000; ++i) ASSERT_EQ(put(r_, i, kPacket, i % kGop == 0), 0);
  const int64_t fill_ms = peers::now_ms() - t0;
  ASSERT_GT(stats().dropped, 0);
  EXPECT_LE(stats().queued_bytes, kRecordQueueCap);
  EXPECT_LT(fill_ms, 20000) << "puts were held up by the disk";
  const int64_t accepted_before = stats().queued;
  start_draining();
  // Packets keep coming at a steady pace; the recording resumes.
  auto pace = [&] {
    put(r_, i, kPacket, i % kGop == 0);
    ++i;
  };
  ASSERT_TRUE(peers::wait_until([&] {
    pace();
    return stats().queued > accepted_before;
  }, 60000, 5));
  // And keeps up: nothing more is dropped.
  const int64_t dropped = stats().dropped;
  for (int k = 0; k < 4 * kGop; ++k) pace(), usleep(5000);
  record_stats_t st = stats();
  EXPECT_EQ(st.dropped, dropped);
  EXPECT_EQ(st.queued + st.dropped, i);
  closed_ok_ = true;
  record_close(r_);
  ASSERT_TRUE(peers::wait_until([&] { return eof_.load(); }, 20000));
  EXPECT_EQ(st.refused, 0);
}

TEST_F(StalledDisk, CloseReturnsPromptlyAndTheQueueStillReachesTheDisk) {
  int i = 0;
  for (; stats().dropped == 0 && i < 4000; ++i) ASSERT_EQ(put(r_, i, kPacket, i % kGop == 0), 0);
  const int64_t queued = stats().queued;
  int64_t t0 = peers::now_ms();
  closed_ok_ = true;
  record_close(r_);
  const int64_t close_ms = peers::now_ms() - t0;
  EXPECT_LT(close_ms, kRecordCloseWaitMs + 4000) << "close waited for the disk";
  start_draining();
  ASSERT_TRUE(peers::wait_until([&] { return eof_.load(); }, 30000)) << "the writer never finished";
  // Everything accepted into the queue went out: the payloads are in the
  // transport stream (with its packet headers on top).
  EXPECT_GE(drained_.load(), queued * kPacket);
}

}  // namespace
