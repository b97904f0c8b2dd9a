// The recorder's own API through the engine's core library: names of
// recordings started in the same second, and the packets still queued at
// stop reaching the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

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

// One access unit: delimiter and an IDR slice of filler bytes.
void fill(AVPacket* pkt, int i) {
  static const uint8_t au[] = {0, 0, 0, 1, 9, 0x10, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x43, 0x55, 0x66, 0x77};
  av_new_packet(pkt, sizeof(au));
  memcpy(pkt->data, au, sizeof(au));
  pkt->pts = pkt->dts = 90000 + (int64_t)i * 3600;
  pkt->duration = 3600;
  pkt->flags = AV_PKT_FLAG_KEY;
  pkt->stream_index = 0;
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

}  // namespace
