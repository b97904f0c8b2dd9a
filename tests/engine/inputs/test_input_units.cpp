// The live input's own formats and rules: SDP texts, the announcement
// datagram, the SDP read callback, password masking in log lines, the
// re-open rule, audio numbering, the watchdog, the data channel store, and
// where a picture starts in an MPEG-TS payload.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "data_channel.h"
#include "demux_input.h"
#include "instance.h"
#include "live_peers.h"
#include "sdp.h"

namespace {

rtp_info_t ann(uint8_t type, uint16_t ids, uint32_t rate = 0, uint8_t ch = 0, uint16_t port = 0) {
  rtp_info_t i{};
  i.codec_type = type;
  i.codec_id = ids;
  i.a_sample_rate = rate;
  i.a_channles = ch;
  i.port = port;
  return i;
}

const std::string kSdpHead = "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=No Name\nc=IN IP4 127.0.0.1\nt=0 0\n";

// --- generateSDP

TEST(GenerateSdp, VideoAndG711AudioGiveTheExactLines) {
  EXPECT_EQ(generateSDP(ann(3, 0x0011, 8000, 1, 6000)),
            kSdpHead +
                "m=video 6000 RTP/AVP 96\n"
                "a=tool:libavformat 54.62.100\n"
                "a=rtpmap:96 H264/90000\n"
                "a=fmtp:96 packetization-mode=1\n"
                "m=audio 6002 RTP/AVP 97\n"
                "a=rtpmap:97 PCMA/8000\n");
}

struct SdpCase {
  const char* name;
  rtp_info_t in;
  std::string media;  // the text after the session lines
};

class GenerateSdpCases : public ::testing::TestWithParam<SdpCase> {};

TEST_P(GenerateSdpCases, MediaLines) { EXPECT_EQ(generateSDP(GetParam().in), kSdpHead + GetParam().media); }

INSTANTIATE_TEST_SUITE_P(
    Codecs, GenerateSdpCases,
    ::testing::Values(
        SdpCase{"H264WinsOverH265", ann(1, 0x0009, 0, 0, 5000),
                "m=video 5000 RTP/AVP 96\na=tool:libavformat 54.62.100\na=rtpmap:96 H264/90000\n"
                "a=fmtp:96 packetization-mode=1\n"},
        SdpCase{"H265", ann(1, 0x0008, 0, 0, 5000),
                "m=video 5000 RTP/AVP 96\na=rtpmap:96 H265/90000\na=fmtp:96 packetization-mode=1\n"},
        SdpCase{"Mp4BeforeJpeg", ann(1, 0x0006, 0, 0, 7000), "m=video 7000 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000\n"},
        SdpCase{"Jpeg", ann(1, 0x0004, 0, 0, 7000), "m=video 7000 RTP/AVP 96\na=rtpmap:96 JPEG/90000\n"},
        SdpCase{"VideoWithoutKnownCodec", ann(1, 0x1000, 0, 0, 7000), "m=video 7000 RTP/AVP 96\n"},
        SdpCase{"OpusHasChannelsAndFmtp", ann(2, 1 << 6, 48000, 2, 4000),
                "m=audio 4002 RTP/AVP 97\na=rtpmap:97 OPUS/48000/2\na=fmtp:97 packetization-mode=1\n"},
        SdpCase{"G726", ann(2, 1 << 5, 8000, 1, 4000), "m=audio 4002 RTP/AVP 97\na=rtpmap:97 G726-32/8000\n"},
        SdpCase{"Mp2", ann(2, 1 << 7, 48000, 2, 4000), "m=audio 4002 RTP/AVP 97\na=rtpmap:97 MP2/48000\n"},
        SdpCase{"Mp3", ann(2, 1 << 8, 44100, 2, 4000), "m=audio 4002 RTP/AVP 97\na=rtpmap:97 MP3/44100\n"},
        SdpCase{"Pcmu", ann(2, 1 << 9, 8000, 1, 4000), "m=audio 4002 RTP/AVP 97\na=rtpmap:97 PCMU/8000/1\n"},
        SdpCase{"Aac", ann(2, 1 << 10, 48000, 2, 4000),
                "m=audio 4002 RTP/AVP 97\na=rtpmap:97 MPEG4-GENERIC/48000/2\n"},
        SdpCase{"G722", ann(2, 1 << 11, 16000, 1, 4000), "m=audio 4002 RTP/AVP 97\na=rtpmap:97 G722/16000/1\n"},
        SdpCase{"KlvDataHasNoPort", ann(4, 1 << 12, 0, 0, 4000), "m=application RTP/AVP 98\na=rtpmap:98 X-DATA/90000\n"},
        SdpCase{"NothingAnnounced", ann(0, 0xFFFF, 0, 0, 4000), ""}),
    [](const ::testing::TestParamInfo<SdpCase>& i) { return std::string(i.param.name); });

// --- the announcement datagram

TEST(Announcement, FullDatagramIsLittleEndian) {
  const uint8_t d[kAnnounceSize] = {0x07, 0x11, 0x10, 0x40, 0x1F, 0x00, 0x00,
                                    0x80, 0xBB, 0x00, 0x00, 0x02, 0x70, 0x17};
  rtp_info_t i{};
  ASSERT_TRUE(rtp_info_from_datagram(d, sizeof(d), &i));
  EXPECT_EQ(i.codec_type, 7);
  EXPECT_EQ(i.codec_id, 0x1011);
  EXPECT_EQ(i.a_bitrate, 8000u);
  EXPECT_EQ(i.a_sample_rate, 48000u);
  EXPECT_EQ(i.a_channles, 2);
  EXPECT_EQ(i.port, 6000);
}

TEST(Announcement, ShortDatagramLeavesTheRestZero) {
  const uint8_t d[3] = {0x01, 0x01, 0x00};
  rtp_info_t i = ann(9, 9, 9, 9, 9);
  ASSERT_TRUE(rtp_info_from_datagram(d, sizeof(d), &i));
  EXPECT_EQ(i.codec_type, 1);
  EXPECT_EQ(i.codec_id, 1);
  EXPECT_EQ(i.a_sample_rate, 0u);
  EXPECT_EQ(i.port, 0);
}

TEST(Announcement, EmptyOrOversizedIsNoAnnouncement) {
  uint8_t d[kAnnounceSize + 1] = {1};
  rtp_info_t i{};
  EXPECT_FALSE(rtp_info_from_datagram(d, 0, &i));
  EXPECT_FALSE(rtp_info_from_datagram(d, -1, &i));
  EXPECT_FALSE(rtp_info_from_datagram(d, kAnnounceSize + 1, &i));
  EXPECT_FALSE(rtp_info_from_datagram(nullptr, 5, &i));
}

// Ports from the ephemeral range, where senders usually sit, are above
// 32767: they must come out as themselves, not as negative numbers.
TEST(Announcement, PortsAbove32767StayPorts) {
  uint8_t d[kAnnounceSize] = {3, 0x11, 0x00};
  d[12] = 0x40;
  d[13] = 0x9C;
  rtp_info_t i{};
  ASSERT_TRUE(rtp_info_from_datagram(d, sizeof(d), &i));
  EXPECT_EQ(i.port, 40000);
  std::string sdp = generateSDP(i);
  EXPECT_NE(sdp.find("m=video 40000 RTP/AVP 96\n"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("m=audio 40002 RTP/AVP 97\n"), std::string::npos) << sdp;
}

// get_rtp_info on the real announcement port: what is not an announcement is
// ignored and the first announcement makes the SDP.
TEST(Announcement, WaitsOnPort5004AndIgnoresEmptyAndOversized) {
  playhandle_t p{};
  p.active_task_video_rx = 1;
  std::string sdp;
  std::thread waiter([&] { sdp = get_rtp_info(&p); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peers::UdpSender s;
  std::vector<uint8_t> big(100, 0x07);
  s.send(big.data(), 0, kAnnouncePort);
  s.send(big.data(), big.size(), kAnnouncePort);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint8_t good[kAnnounceSize] = {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x70, 0x17};
  s.send(good, sizeof(good), kAnnouncePort);
  bool done = peers::wait_until([&] { return !sdp.empty(); }, 3000);
  if (!done) p.active_task_video_rx = 0;
  waiter.join();
  EXPECT_EQ(sdp, generateSDP(ann(1, 1, 0, 0, 6000)));
}

TEST(Announcement, StopsWaitingWhenTheInputStops) {
  playhandle_t p{};
  p.active_task_video_rx = 1;
  std::atomic<bool> returned{false};
  std::string sdp = "x";
  std::thread waiter([&] {
    sdp = get_rtp_info(&p);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  p.active_task_video_rx = 0;
  EXPECT_TRUE(peers::wait_until([&] { return returned.load(); }, 2500));
  waiter.join();
  EXPECT_TRUE(sdp.empty());
}

// --- read_sdp

TEST(ReadSdp, TemplateForH264AndH265) {
  playhandle_t p{};
  p.rx_port = 5006;
  p.rtp_pt = 96;
  p.rtp_payload_type = RTP_P_TYPE_H264;
  p.read_sdp_flag = 1;
  std::vector<uint8_t> buf(8192, 0xAA);
  int n = read_sdp(&p, buf.data(), (int)buf.size());
  const std::string want =
      "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=No Name\nc=IN IP4  127.0.0.1\nt=0 0\na=tool:libavformat 54.62.100\n"
      "m=video 5006 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n";
  ASSERT_EQ(n, (int)want.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), (size_t)n), want);
  EXPECT_EQ(buf[(size_t)n], 0);
  // The whole text went out in one read: the next one is the end.
  EXPECT_LT(read_sdp(&p, buf.data(), (int)buf.size()), 0);

  p.h265_rtp_flag = 1;
  p.rtp_payload_type = RTP_P_TYPE_H265;
  p.read_sdp_flag = 1;
  n = read_sdp(&p, buf.data(), (int)buf.size());
  std::string h265 = want;
  h265.replace(h265.find("H264"), 4, "H265");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), (size_t)n), h265);
}

TEST(ReadSdp, AnnouncedTextIsCutToTheBuffer) {
  playhandle_t p{};
  p.rtp_payload_type = RTP_P_TYPE_STAN82;
  std::string sdp = generateSDP(ann(3, 0x0011, 8000, 1, 6000));
  p.sdp_string = strdup(sdp.c_str());
  p.read_sdp_flag = 1;
  std::vector<uint8_t> buf(40, 0xAA);
  // A guard behind the buffer shows any write past it.
  std::vector<uint8_t> room(buf.size() + 16, 0xAA);
  int n = read_sdp(&p, room.data(), (int)buf.size());
  EXPECT_EQ(n, (int)buf.size() - 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(room.data()), (size_t)n), sdp.substr(0, buf.size() - 1));
  EXPECT_EQ(room[buf.size() - 1], 0);
  for (size_t i = buf.size(); i < room.size(); ++i) EXPECT_EQ(room[i], 0xAA);
  free(p.sdp_string);
}

// --- log lines never show a password

TEST(MaskUrl, PasswordIsReplaced) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"rtsp://bob:s3cret@127.0.0.1:8554/mux1.sdp", "rtsp://bob:***@127.0.0.1:8554/mux1.sdp"},
      {"rtsp://bob@127.0.0.1:8554/mux1.sdp", "rtsp://bob@127.0.0.1:8554/mux1.sdp"},
      {"rtsp://127.0.0.1:8554/mux1.sdp", "rtsp://127.0.0.1:8554/mux1.sdp"},
      {"http://u:p@host/s.ts?a=b@c", "http://u:***@host/s.ts?a=b@c"},
      {"rtmp://u:pa:ss@host:1935/live/x", "rtmp://u:***@host:1935/live/x"},
      {"rtsp://u:pa/ss@host:554/p", "rtsp://u:***@host:554/p"},
      {"rtsp://u:p@ss@host:554/p", "rtsp://u:***@host:554/p"},
      {"rtsp://:secret@host/p", "rtsp://:***@host/p"},
      {"", ""},
      {"no-scheme:secret@host", "no-scheme:***@host"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_url_password(c.in), c.out) << c.in;
  EXPECT_EQ(mask_url_password(nullptr), "");
}

// --- re-open rule

TEST(ReadErrors, NineteenThenAPacketDoNotReopenTwentyDo) {
  read_error_count_t e;
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(e.on_error()) << i;
  e.on_packet();
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(e.on_error()) << i;
  EXPECT_TRUE(e.on_error());
  // Every further error re-opens again until a packet arrives.
  EXPECT_TRUE(e.on_error());
  e.on_packet();
  EXPECT_FALSE(e.on_error());
}

// --- audio numbering

TEST(MapAudioStream, NumbersAudioStreamsInOrder) {
  AVFormatContext* fmt = avformat_alloc_context();
  AVMediaType types[] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_DATA, AVMEDIA_TYPE_AUDIO};
  for (AVMediaType t : types) avformat_new_stream(fmt, nullptr)->codecpar->codec_type = t;
  std::vector<int> map = {7, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(map_audio_stream(fmt, &map), 2);
  EXPECT_EQ(map, (std::vector<int>{-1, 0, -1, 1}));
  avformat_free_context(fmt);
}

// --- interrupt callbacks

TEST(Monitors, RunFlagAndWatchdog) {
  playhandle_t p{};
  p.active_task_video_rx = 1;
  p.monitor_time_out_ms = 1000;
  p.monitor_start_timeout_ms = OS_GetKHClock();
  EXPECT_EQ(mpegts_monitor(&p), 0);
  EXPECT_EQ(rtp_monitor(&p), 0);
  p.monitor_start_timeout_ms = OS_GetKHClock() - 1500;
  EXPECT_EQ(mpegts_monitor(&p), 0);
  EXPECT_EQ(rtp_monitor(&p), 1);
  p.monitor_start_timeout_ms = OS_GetKHClock();
  p.active_task_video_rx = 0;
  EXPECT_EQ(mpegts_monitor(&p), 1);
  EXPECT_EQ(rtp_monitor(&p), 1);
}

// --- data channel

class DataChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    corvano_setup_t s{};
    ASSERT_EQ(corvano_open(s, &h_), 0);
    p_ = instance_of(h_);
    dir_ = peers::make_temp_dir("data");
  }
  void TearDown() override {
    stop_decode_slot(p_, DECODE_STREAM_DATA1);
    corvano_close(h_);
  }
  void set(int eth, int file, int port, const std::string& name) {
    data_setup_t d{};
    d.is_send_by_eth = eth;
    d.is_save_by_file = file;
    d.ip = INADDR_LOOPBACK;
    d.port = port;
    d.file_name = name.c_str();
    corvano_set_data_param(h_, d);
  }
  int read(std::vector<uint8_t>* buf, int64_t* t) {
    buf->assign(kDataStoreSize + 64, 0xEE);
    return corvano_read_data(h_, buf->data(), t);
  }

  corvano_handle_t h_ = 0;
  playhandle_t* p_ = nullptr;
  std::string dir_;
};

TEST_F(DataChannel, ReadBeforeAnyPacketLeavesBufferAndTime) {
  std::vector<uint8_t> buf;
  int64_t t = 1234;
  EXPECT_EQ(read(&buf, &t), 0);
  EXPECT_EQ(t, 1234);
  EXPECT_EQ(buf[0], 0xEE);
}

TEST_F(DataChannel, LargePacketWholeToFileAndUdpCutInTheStore) {
  int port = peers::free_udp_port();
  peers::UdpReceiver rx(port);
  ASSERT_TRUE(rx.bound());
  const std::string file = dir_ + "/data.bin";
  set(1, 1, port, file);
  std::vector<uint8_t> pkt(20000);
  for (size_t i = 0; i < pkt.size(); ++i) pkt[i] = (uint8_t)(i * 7 + 3);
  data_route_packet(p_, pkt.data(), (int)pkt.size(), 1);

  EXPECT_EQ(rx.recv(), pkt);
  EXPECT_EQ(peers::read_file(file), std::string(pkt.begin(), pkt.end()));
  ASSERT_TRUE(peers::wait_until([&] { return p_->cur_info.get_strm_info.d_packets == 1; }, 2000));
  std::vector<uint8_t> buf;
  int64_t t = 0;
  ASSERT_EQ(read(&buf, &t), kDataStoreSize);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + kDataStoreSize, pkt.begin()));
  EXPECT_EQ(buf[kDataStoreSize], 0xEE) << "the reader's buffer holds 10240 bytes";
  EXPECT_GT(t, 0);
  EXPECT_EQ(p_->cur_info.get_strm_info.d_bitrate, 20000);
  EXPECT_EQ(p_->cur_info.get_strm_info.d_codec, 0);

  // The same packet again until a newer one arrives.
  std::vector<uint8_t> again;
  int64_t t2 = 0;
  EXPECT_EQ(read(&again, &t2), kDataStoreSize);
  EXPECT_EQ(again, buf);
  EXPECT_EQ(t2, t);
}

TEST_F(DataChannel, FileKeepsEveryPacketQueueNeverHoldsMoreThanOne) {
  const std::string file = dir_ + "/burst.bin";
  set(0, 1, 0, file);
  std::string all;
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> pkt(100 + i, (uint8_t)i);
    all.append(pkt.begin(), pkt.end());
    data_route_packet(p_, pkt.data(), (int)pkt.size(), 2);
    ASSERT_LE(block_FifoCount(p_->task_decode[DECODE_STREAM_DATA1].p_qdecode), 1);
  }
  EXPECT_EQ(peers::read_file(file), all);
  ASSERT_TRUE(peers::wait_until([&] { return p_->cur_info.get_strm_info.d_packets >= 1; }, 2000));
  EXPECT_LE(p_->cur_info.get_strm_info.d_packets, 200);
}

TEST_F(DataChannel, FileThatCannotBeOpenedIsTriedAgain) {
  const std::string sub = dir_ + "/later";
  set(0, 1, 0, sub + "/d.bin");
  uint8_t a[3] = {1, 2, 3};
  data_route_packet(p_, a, 3, 0);
  mkdir(sub.c_str(), 0755);
  uint8_t b[2] = {4, 5};
  data_route_packet(p_, b, 2, 0);
  EXPECT_EQ(peers::read_file(sub + "/d.bin"), std::string("\x04\x05"));
}

TEST_F(DataChannel, RateWindowRestartsAfterASecond) {
  data_rate_window_t w;
  w.start_ms = OS_GetKHClock();
  uint8_t d[500] = {};
  data_store_packet(p_, d, 500, &w);
  data_store_packet(p_, d, 300, &w);
  EXPECT_EQ(p_->cur_info.get_strm_info.d_bitrate, 800);
  w.start_ms = OS_GetKHClock() - 1500;
  data_store_packet(p_, d, 200, &w);
  EXPECT_EQ(p_->cur_info.get_strm_info.d_bitrate, 200);
  EXPECT_EQ(p_->cur_info.get_strm_info.d_packets, 3);
  data_store_free(p_);
}

// The store is freed when the data task ends while the host may be reading.
TEST_F(DataChannel, ReadingWhileTheDataTaskComesAndGoes) {
  set(0, 0, 0, "");
  std::atomic<bool> run{true};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    std::vector<uint8_t> buf(kDataStoreSize);
    int64_t t;
    while (run) {
      int n = corvano_read_data(h_, buf.data(), &t);
      EXPECT_GE(n, 0);
      EXPECT_LE(n, kDataStoreSize);
      reads++;
    }
  });
  std::vector<uint8_t> pkt(kDataStoreSize + 10, 0x5A);
  for (int round = 0; round < 30; ++round) {
    data_route_packet(p_, pkt.data(), (int)pkt.size(), 0);
    peers::wait_until([&] { return p_->p_data != nullptr; }, 500, 1);
    stop_decode_slot(p_, DECODE_STREAM_DATA1);
  }
  run = false;
  reader.join();
  EXPECT_GT(reads.load(), 0);
}


// --- picture starts in MPEG-TS payloads

struct PictureStartCase {
  const char* name;
  int codec;
  std::vector<uint8_t> bytes;
  bool starts;
};

class PictureStart : public ::testing::TestWithParam<PictureStartCase> {};

TEST_P(PictureStart, FirstNalUnitDecides) {
  const auto& c = GetParam();
  EXPECT_EQ(packet_starts_picture(c.codec, c.bytes.data(), c.bytes.size()), c.starts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PictureStart,
    ::testing::Values(
        PictureStartCase{"H264Aud", AV_CODEC_ID_H264, {0, 0, 0, 1, 0x09, 0xF0}, true},
        PictureStartCase{"H264SpsAfterZeroBytes", AV_CODEC_ID_H264, {0, 0, 0, 0, 1, 0x67, 0x64}, true},
        PictureStartCase{"H264Sei", AV_CODEC_ID_H264, {0, 0, 1, 0x06, 0x05}, true},
        PictureStartCase{"H264FirstSliceOfIdr", AV_CODEC_ID_H264, {0, 0, 1, 0x65, 0x88, 0x84}, true},
        PictureStartCase{"H264FirstSlice", AV_CODEC_ID_H264, {0, 0, 1, 0x41, 0x9A, 0x00}, true},
        PictureStartCase{"H264LaterSlice", AV_CODEC_ID_H264, {0, 0, 1, 0x41, 0x3A, 0x00}, false},
        PictureStartCase{"H264Filler", AV_CODEC_ID_H264, {0, 0, 1, 0x0C, 0xFF}, false},
        PictureStartCase{"H264HeaderOnly", AV_CODEC_ID_H264, {0, 0, 1, 0x65}, false},
        PictureStartCase{"H264NoStartCode", AV_CODEC_ID_H264, {0x65, 0x88, 0x84, 0x00}, false},
        PictureStartCase{"H264BytesBeforeStartCode", AV_CODEC_ID_H264, {0x12, 0, 0, 1, 0x09, 0xF0}, false},
        PictureStartCase{"H264Empty", AV_CODEC_ID_H264, {}, false},
        PictureStartCase{"H264ZerosOnly", AV_CODEC_ID_H264, {0, 0, 0, 0}, false},
        PictureStartCase{"HevcVps", AV_CODEC_ID_HEVC, {0, 0, 0, 1, 0x40, 0x01, 0x0C}, true},
        PictureStartCase{"HevcAud", AV_CODEC_ID_HEVC, {0, 0, 1, 0x46, 0x01, 0x50}, true},
        PictureStartCase{"HevcPrefixSei", AV_CODEC_ID_HEVC, {0, 0, 1, 0x4E, 0x01, 0x05}, true},
        PictureStartCase{"HevcFirstSegment", AV_CODEC_ID_HEVC, {0, 0, 1, 0x26, 0x01, 0xAF}, true},
        PictureStartCase{"HevcLaterSegment", AV_CODEC_ID_HEVC, {0, 0, 1, 0x02, 0x01, 0x2F}, false},
        PictureStartCase{"HevcSuffixSei", AV_CODEC_ID_HEVC, {0, 0, 1, 0x50, 0x01, 0x05}, false},
        PictureStartCase{"HevcShort", AV_CODEC_ID_HEVC, {0, 0, 1, 0x26, 0x01}, false},
        PictureStartCase{"Mpeg2IsNeverWhole", AV_CODEC_ID_MPEG2VIDEO, {0, 0, 1, 0xB3, 0x14}, false}),
    [](const ::testing::TestParamInfo<PictureStartCase>& i) { return std::string(i.param.name); });

}  // namespace
