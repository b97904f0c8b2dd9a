// The functions through which the file player feeds the decoders, fed with
// packets of a real MPEG-TS file that ffmpeg writes for the test.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}
#include <gtest/gtest.h>

#include "engine_seams.h"

namespace {

using seams::Clock;
using seams::EngineInstance;
using seams::g_collectors;
using seams::now_us;
using seams::Received;

constexpr unsigned kSeekBit = 0x4000;

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

class FilePlayerContract : public EngineInstance {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/corvano_contract_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/av.ts";
    // 2 s of 25 fps H.264 at 320x240 with MP2 audio.
    std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -preset ultrafast -g 25 "
        "-c:a mp2 -f mpegts " + file_;
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    unlink(file_.c_str());
    rmdir(dir_.c_str());
  }

  void SetUp() override {
    EngineInstance::SetUp();
    AVFormatContext* f = nullptr;
    ASSERT_EQ(avformat_open_input(&f, file_.c_str(), nullptr, nullptr), 0);
    fmt_.reset(f);
    ASSERT_GE(avformat_find_stream_info(f, nullptr), 0);
    video_ = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    audio_ = av_find_best_stream(f, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    ASSERT_GE(video_, 0);
    ASSERT_GE(audio_, 0);
  }
  void TearDown() override {
    if (p_) term_player_sys(p_);
    EngineInstance::TearDown();
  }

  struct Sent {
    std::vector<std::vector<uint8_t>> video, audio;
  };

  // Hands every packet of the file to set_new_packet; video packets are
  // spaced by `video_gap_ms` when given.
  Sent feed(int audio_on, int video_gap_ms = 0, int max_video = 1 << 30) {
    Sent sent;
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    Clock::time_point t0 = Clock::now();
    while ((int)sent.video.size() < max_video && av_read_frame(fmt_.get(), pkt.get()) >= 0) {
      std::vector<uint8_t> bytes(pkt->data, pkt->data + pkt->size);
      // set_new_packet unreferences a packet it drops: read it first.
      bool is_video = pkt->stream_index == video_;
      bool is_audio = pkt->stream_index == audio_;
      if (is_video && video_gap_ms)
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(video_gap_ms * (int)sent.video.size()));
      int seek = sent.video.empty() && is_video ? (int)kSeekBit : 0;
      set_new_packet(p_, fmt_.get(), pkt.get(), audio_on, 0, seek);
      if (is_video) sent.video.push_back(std::move(bytes));
      if (is_audio && audio_on) sent.audio.push_back(std::move(bytes));
      av_packet_unref(pkt.get());
    }
    return sent;
  }

  static std::string dir_, file_;
  std::unique_ptr<AVFormatContext, FormatCloser> fmt_;
  int video_ = -1, audio_ = -1;
};

std::string FilePlayerContract::dir_;
std::string FilePlayerContract::file_;

TEST_F(FilePlayerContract, RoutesVideoAndAudioCopiesWithoutTimeStamps) {
  watch_slot(DECODE_STREAM_VIDEO, video_, PLAYBACK_APP);
  watch_slot(DECODE_STREAM_AUDIO, audio_, PLAYBACK_APP);
  Sent sent = feed(1);
  ASSERT_GE(sent.video.size(), 45u);
  ASSERT_GT(sent.audio.size(), 10u);
  std::vector<Received> video = g_collectors[0].wait_for(sent.video.size(), 3000);
  std::vector<Received> audio = g_collectors[1].wait_for(sent.audio.size(), 3000);
  ASSERT_EQ(video.size(), sent.video.size());
  ASSERT_EQ(audio.size(), sent.audio.size());
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_EQ(video[i].payload, sent.video[i]) << "video packet " << i;
    EXPECT_EQ(video[i].pts, 0u);
    EXPECT_EQ(video[i].src_app, (unsigned)PLAYBACK_APP);
    EXPECT_EQ(video[i].stream, (unsigned)video_);
    EXPECT_EQ(video[i].codec_type, CODEC_TYPE_VIDEO);
    EXPECT_EQ((video[i].flags & kSeekBit) != 0, i == 0) << "video packet " << i;
  }
  for (size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].payload, sent.audio[i]) << "audio packet " << i;
    EXPECT_EQ(audio[i].codec_type, CODEC_TYPE_AUDIO);
    EXPECT_EQ(audio[i].stream, (unsigned)audio_);
  }
  EXPECT_EQ(p_->avformat, fmt_.get());
}

TEST_F(FilePlayerContract, AudioSwitchedOffIsDropped) {
  watch_slot(DECODE_STREAM_VIDEO, video_, PLAYBACK_APP);
  watch_slot(DECODE_STREAM_AUDIO, audio_, PLAYBACK_APP);
  Sent sent = feed(0);
  EXPECT_EQ(g_collectors[0].wait_for(sent.video.size(), 3000).size(), sent.video.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(g_collectors[1].snapshot().empty());
}

TEST_F(FilePlayerContract, VideoPacketsFeedTheAnalysers) {
  watch_slot(DECODE_STREAM_VIDEO, video_, PLAYBACK_APP);
  corvano_info_t info{};
  corvano_get_info(h_, &info, 0);
  EXPECT_EQ(info.get_strm_info.inp_fps, 0);
  feed(0, 40, 32);
  corvano_get_info(h_, &info, 0);
  EXPECT_NEAR(info.get_strm_info.inp_fps, 25, 1);
  EXPECT_GT(info.get_strm_info.imp_bitrate, 0);
}

TEST_F(FilePlayerContract, StartsMissingSlotsAndTermStopsThem) {
  feed(1, 0, 5);
  EXPECT_NE(p_->task_decode[DECODE_STREAM_VIDEO].p_qdecode, nullptr);
  EXPECT_NE(p_->task_decode[DECODE_STREAM_VIDEO].h_task_decode, nullptr);
  EXPECT_EQ(p_->task_decode[DECODE_STREAM_VIDEO].i_stream, video_);
  EXPECT_EQ(term_player_sys(p_), 0);
  for (int i = 0; i < kDecodeSlots; ++i) {
    EXPECT_EQ(p_->task_decode[i].active_task_decode.load(), 0) << i;
    EXPECT_EQ(p_->task_decode[i].p_qdecode, nullptr) << i;
    EXPECT_EQ(p_->task_decode[i].h_task_decode, nullptr) << i;
  }
  EXPECT_EQ(init_player_sys(p_), 0);
}

TEST_F(FilePlayerContract, FlushWaitsOnlyWhileTheInputRuns) {
  Flash_Vid_Decoder(nullptr);
  // Without a video queue: the display count restarts at once.
  p_->display_count = 9;
  int64_t t0 = now_us();
  Flash_Vid_Decoder(p_);
  EXPECT_EQ(p_->display_count.load(), 0);
  EXPECT_LT(now_us() - t0, 25000);
  // A queue that nobody drains: with the input stopped only the 30 ms pause.
  ASSERT_EQ(start_decode_slot(p_, DECODE_STREAM_VIDEO, 0,
                              [](void* param) -> void* {
                                playhandle_t* p = static_cast<playhandle_t*>(param);
                                while (p->task_decode[0].active_task_decode.load()) OS_MSleep(5);
                                return nullptr;
                              },
                              kPriorityNormal),
            0);
  block_FifoPut(p_->task_decode[0].p_qdecode, block_Alloc(10));
  t0 = now_us();
  Flash_Vid_Decoder(p_);
  int64_t took = now_us() - t0;
  EXPECT_GE(took, 29000);
  EXPECT_LT(took, 500000);
  // With the input running it waits until the queue is empty.
  p_->active_task_video_rx = 1;
  std::thread drain([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    block_Release(block_FifoGetTimeout(p_->task_decode[0].p_qdecode, 100));
  });
  t0 = now_us();
  Flash_Vid_Decoder(p_);
  took = now_us() - t0;
  drain.join();
  p_->active_task_video_rx = 0;
  EXPECT_GE(took, 150000);
  EXPECT_LT(took, 1000000);
}

// The file player reports on its own task while the host polls, resets and
// stops: every record read is one whole report.
TEST_F(FilePlayerContract, StatusReportedWhileTheHostPolls) {
  std::atomic<bool> run{true};
  std::thread player([this, &run] {
    for (int i = 1; run.load(); ++i) set_status(p_, PLAYRE_STATUS_PLAYING, i, 0, PLAYER_SPD_NORMAL, i, 0);
  });
  int torn = 0, seen = 0;
  int64_t end = now_us() + 300000;
  for (int i = 0; now_us() < end; ++i) {
    corvano_info_t info{};
    corvano_get_info(h_, &info, i % 7 == 0);
    player_sdx_status st{};
    corvano_get_plbck_status(h_, &st);
    torn += info.player_info.second != info.player_info.total_second;
    torn += st.second != st.total_second;
    seen += st.second > 0;
    if (i % 500 == 0) corvano_stop(h_, 1);
    if (i % 16 == 0) std::this_thread::yield();
  }
  run = false;
  player.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(seen, 0);
}

// A live input beside the file player: each keeps its own demuxer context;
// the decoders serve the shown source, and when the file ends they come
// back to the live input's context, never to the file's.
TEST_F(FilePlayerContract, EachSourceKeepsItsOwnContext) {
  AVFormatContext* live_raw = nullptr;
  ASSERT_EQ(avformat_open_input(&live_raw, file_.c_str(), nullptr, nullptr), 0);
  std::unique_ptr<AVFormatContext, FormatCloser> live(live_raw);
  ASSERT_GE(avformat_find_stream_info(live_raw, nullptr), 0);
  publish_source_format(p_, STREAMING_APP, live_raw);
  p_->active_app = STREAMING_APP;
  watch_slot(DECODE_STREAM_VIDEO, video_, STREAMING_APP);
  EXPECT_EQ(p_->avformat, live_raw);

  // The file shown: its packets take the decoders over, the live ones are refused.
  p_->active_app = PLAYBACK_APP;
  feed(1, 0, 5);
  EXPECT_EQ(p_->decode_src.load(), (int)PLAYBACK_APP);
  EXPECT_EQ(p_->avformat, fmt_.get());
  EXPECT_EQ(p_->live_avformat, live_raw);
  EXPECT_EQ(start_decode_slot(p_, DECODE_STREAM_VIDEO, video_, seams::collect_task_for(0), kPriorityNormal), -1);
  // The live input's teardown leaves the file's decoders alone.
  stop_decode_slot(p_, DECODE_STREAM_VIDEO, STREAMING_APP);
  EXPECT_NE(p_->task_decode[DECODE_STREAM_VIDEO].h_task_decode, nullptr);

  // The file ends: nothing of it stays, and the live input decodes again
  // with its own context.
  EXPECT_EQ(term_player_sys(p_), 0);
  EXPECT_EQ(p_->pb_avformat, nullptr);
  EXPECT_NE(p_->avformat, fmt_.get());
  EXPECT_NE(p_->codec_sem, nullptr);
  watch_slot(DECODE_STREAM_VIDEO, video_, STREAMING_APP);
  EXPECT_EQ(p_->avformat, live_raw);
  put(90000);
  EXPECT_EQ(g_collectors[0].wait_for(1, 3000).size(), 1u);

  stop_decode_slot(p_, DECODE_STREAM_VIDEO);
  publish_source_format(p_, STREAMING_APP, nullptr);
}

}  // namespace
