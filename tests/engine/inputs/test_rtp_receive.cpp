// The engine's own RTP receiver through the loaded library: H.264 and
// H.265 from ffmpeg and GStreamer senders, and crafted datagrams for what
// real senders seldom do on cue: pictures sent one at a time (each must
// reach the host before the next is sent), reordering and loss, markers on
// every NAL unit, a sender restart and an SSRC change. Recording and the
// route stream get their stream description from this receiver too.
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <thread>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "live_fixture.h"
#include "rtp_packets.h"
#include "sdp.h"

namespace {

using namespace rtp_craft;
using peers::LiveTest;

// The parser channel, and the RTP input's, missing-packet and order channels.
constexpr unsigned kRtpLogBits = peers::kParserLogBits | 1u << 4 | 1u << 5 | 1u << 6;

streaming_setup_t rtp_setup(int port, bool h265) {
  streaming_setup_t s{};
  s.protocol = Protocol_RTPUDP;
  s.port = port;
  s.rtp_payload_type = h265 ? RTP_P_TYPE_H265 : RTP_P_TYPE_H264;
  s.src_app = STREAMING_APP;
  return s;
}

bool has_program(const std::string& name) {
  return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool gst_has(const std::string& element) {
  return system(("gst-inspect-1.0 " + element + " >/dev/null 2>&1").c_str()) == 0;
}

// An access unit: its NAL units without start codes.
using access_unit = std::vector<bytes>;

// Splits an Annex B stream whose access units each begin with a delimiter.
std::vector<access_unit> split_access_units(const bytes& s, bool h265) {
  std::vector<size_t> starts;  // first byte of each NAL unit
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<access_unit> aus;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;  // the next start code's leading zero
    bytes unit(s.begin() + (long)starts[k], s.begin() + (long)end);
    if (unit.empty()) continue;
    const int type = h265 ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
    if (type == (h265 ? 35 : 9) || aus.empty()) aus.emplace_back();
    aus.back().push_back(unit);
  }
  return aus;
}

// One access unit as RTP payloads: small units aggregated, large ones
// fragmented, the rest single.
std::vector<bytes> packetize(const access_unit& au, bool h265, size_t mtu = 1200) {
  std::vector<bytes> out;
  std::vector<bytes> small;
  auto flush_small = [&] {
    if (small.size() == 1) out.push_back(small[0]);
    if (small.size() > 1) out.push_back(aggregate(h265, small));
    small.clear();
  };
  for (const auto& n : au) {
    if (n.size() < 100) {
      small.push_back(n);
      continue;
    }
    flush_small();
    if (n.size() <= mtu) {
      out.push_back(n);
    } else {
      for (auto& f : fragments(h265, n, mtu)) out.push_back(f);
    }
  }
  flush_small();
  return out;
}

struct Datagram {
  bytes data;
  int picture;
};

// RTP datagrams of a clip: 90 kHz time stamps 3600 apart (25 Hz), marker on
// the last packet of each picture, or on the last packet of each NAL unit
// when per_nal.
std::vector<Datagram> datagrams(const std::vector<access_unit>& aus, bool h265, uint32_t ssrc, uint16_t seq0,
                                uint32_t ts0, bool per_nal = false) {
  std::vector<Datagram> out;
  uint16_t seq = seq0;
  for (size_t k = 0; k < aus.size(); ++k) {
    std::vector<bytes> payloads;
    std::vector<bool> marks;
    if (per_nal) {
      for (const auto& n : aus[k]) {
        auto p = packetize({n}, h265);
        for (size_t i = 0; i < p.size(); ++i) {
          payloads.push_back(p[i]);
          marks.push_back(i + 1 == p.size());
        }
      }
    } else {
      payloads = packetize(aus[k], h265);
      marks.assign(payloads.size(), false);
      marks.back() = true;
    }
    for (size_t i = 0; i < payloads.size(); ++i) {
      header_opts o;
      o.seq = seq++;
      o.ts = ts0 + (uint32_t)(k * 3600);
      o.ssrc = ssrc;
      o.marker = marks[i];
      out.push_back({datagram(o, payloads[i]), (int)k});
    }
  }
  return out;
}

class RtpReceiveTest : public LiveTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool h265() const { return GetParam(); }

  // A short clip of the test pattern as Annex B with access unit
  // delimiters; `slices` NAL units per picture.
  std::vector<access_unit> clip(int frames, int slices = 1, const std::string& size = "320x240") {
    const std::string path = dir_ + (h265() ? "/clip.h265" : "/clip.h264");
    std::vector<std::string> a = peers::ffmpeg_args({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25",
                                                     "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p"});
    if (h265()) {
      a = peers::concat(a, {"-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-x265-params",
                            "aud=1:keyint=25:log-level=error:slices=" + std::to_string(slices), "-f", "hevc"});
    } else {
      // One thread: with sliced threads x264 cuts as many slices as it has
      // threads, whatever was asked, so the count would follow the machine.
      a = peers::concat(a, {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-threads", "1", "-g",
                            "25", "-slices", std::to_string(slices), "-bsf:v", "h264_metadata=aud=insert", "-f",
                            "h264"});
    }
    a.push_back("-y");
    a.push_back(path);
    peers::Proc enc(a, dir_ + "/encoder.out");
    EXPECT_TRUE(enc.wait_exit(60000));
    auto aus = split_access_units(bytes_of(peers::read_file(path)), h265());
    EXPECT_EQ((int)aus.size(), frames);
    return aus;
  }
  static bytes bytes_of(const std::string& s) { return bytes(s.begin(), s.end()); }

  // Sends the datagrams at 25 pictures a second; `mangle` may reorder or
  // drop within the datagrams of one picture and the one after it.
  void send(const std::vector<Datagram>& d, int port) {
    peers::UdpSender s;
    int picture = d.empty() ? 0 : d[0].picture;
    for (const auto& g : d) {
      if (g.picture != picture) {
        picture = g.picture;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      s.send(g.data.data(), g.data.size(), port);
    }
  }

  int rtp_errors() { return api()->Corvano_get_rtp_err(eng_.h()); }

  // The receiver has bound its port.
  static bool listening(int port) {
    return peers::wait_until([&] { return !peers::udp_port_free(port); }, 10000);
  }
};

TEST_P(RtpReceiveTest, EachPictureReachesTheHostBeforeTheNextIsSent) {
  const auto aus = clip(20);
  const int port = peers::free_rtp_port();
  api()->Corvano_reset_rtp_err(0);
  start(rtp_setup(port, h265()));
  peers::UdpSender s;
  uint16_t seq = 100;
  uint32_t ts = 5000;
  auto send_picture = [&](const access_unit& au) {
    for (const auto& g : datagrams({au}, h265(), 0x1234, seq, ts)) {
      s.send(g.data.data(), g.data.size(), port);
      ++seq;
    }
    ts += 3600;
  };
  // The receiver may not listen yet: the key picture goes again, as a
  // picture of its own each time, until one shows.
  ASSERT_TRUE(peers::wait_until(
      [&] {
        send_picture(aus[0]);
        return pics_.count > 0;
      },
      10000, 300));
  // From here on no picture is sent before the one before it was shown: a
  // receiver that ends a picture only when the next one starts never
  // shows one.
  for (int k = 1; k < (int)aus.size(); ++k) {
    const int before = pics_.count;
    send_picture(aus[(size_t)k]);
    ASSERT_TRUE(peers::wait_until([&] { return pics_.count > before; }, 5000, 2)) << "picture " << k;
  }
  EXPECT_EQ(pics_.width, 320);
  EXPECT_EQ(pics_.height, 240);
  EXPECT_EQ(rtp_errors(), 0);
  EXPECT_EQ(count_lines("rtp receiver"), 1) << "the engine's own receiver took the stream";
  expect_quick_stop();
}

TEST_P(RtpReceiveTest, ReorderingIsUndoneAndLossIsCounted) {
  const auto aus = clip(75);
  const int port = peers::free_rtp_port();
  api()->Corvano_reset_rtp_err(0);
  start(rtp_setup(port, h265()));
  api()->Corvano_set_log_bits(eng_.h(), kRtpLogBits);
  auto d = datagrams(aus, h265(), 0x5555, 65000, 0xFFFF0000u);  // both counters wrap
  // Swap neighbours of a picture now and then (the marked packet too), and
  // drop one datagram in each of pictures 40, 50 and 60.
  std::mt19937 rng(7);
  int swapped = 0;
  for (size_t i = 0; i + 1 < d.size(); ++i) {
    if (d[i].picture == d[i + 1].picture && rng() % 4 == 0) {
      std::swap(d[i].data, d[i + 1].data);
      ++i;
      ++swapped;
    }
  }
  ASSERT_GT(swapped, 20);
  int dropped = 0;
  for (int pic : {40, 50, 60}) {
    for (size_t i = 0; i < d.size(); ++i) {
      if (d[i].picture == pic) {
        d.erase(d.begin() + (long)i + (d[i + 1].picture == pic ? 1 : 0));
        ++dropped;
        break;
      }
    }
  }
  ASSERT_TRUE(listening(port));
  send(d, port);
  // Nearly every picture is shown: the reordered ones whole, the damaged
  // ones as the decoder could.
  EXPECT_TRUE(peers::wait_until([&] { return pics_.count >= 60; }, 5000)) << pics_.count;
  EXPECT_EQ(rtp_errors(), dropped);
  expect_quick_stop();
  EXPECT_GE(count_lines("rtp packets missing"), 1);
}

TEST_P(RtpReceiveTest, MarkersOnEveryNalUnitAreFoundOnceAndPicturesStillCome) {
  const auto aus = clip(50, 4);
  ASSERT_GE(aus[1].size(), 4u) << "several slices per picture";
  const int port = peers::free_rtp_port();
  start(rtp_setup(port, h265()));
  ASSERT_TRUE(listening(port));
  send(datagrams(aus, h265(), 0x7777, 1, 0, true), port);
  EXPECT_TRUE(peers::wait_until([&] { return pics_.count >= 45; }, 5000)) << pics_.count;
  EXPECT_EQ(pics_.height, 240);
  expect_quick_stop();
  EXPECT_EQ(count_lines("marker on every NAL unit"), 1);
}

TEST_P(RtpReceiveTest, ASenderThatRestartsOrChangesItsSourceIsFollowed) {
  const auto aus = clip(50);
  const int port = peers::free_rtp_port();
  start(rtp_setup(port, h265()));
  ASSERT_TRUE(listening(port));
  api()->Corvano_set_log_bits(eng_.h(), kRtpLogBits);
  const std::vector<access_unit> first(aus.begin(), aus.begin() + 25);
  send(datagrams(first, h265(), 0xAAAA, 30000, 900000), port);
  ASSERT_TRUE(peers::wait_until([&] { return pics_.count >= 20; }, 5000)) << pics_.count;
  // The same source starts over: sequence and time stamps from zero.
  int before = pics_.count;
  send(datagrams(aus, h265(), 0xAAAA, 0, 0), port);
  EXPECT_TRUE(peers::wait_until([&] { return pics_.count >= before + 40; }, 5000)) << pics_.count - before;
  // A new source, while stray datagrams of a third arrive.
  before = pics_.count;
  auto d = datagrams(aus, h265(), 0xBBBB, 777, 12345);
  peers::UdpSender stray;
  for (int i = 0; i < 5; ++i) {
    bytes x = seq_packet((uint16_t)(i * 1000), 1, true, 0xCCCC);
    stray.send(x.data(), x.size(), port);
  }
  send(d, port);
  EXPECT_TRUE(peers::wait_until([&] { return pics_.count >= before + 40; }, 5000)) << pics_.count - before;
  expect_quick_stop();
  EXPECT_GE(count_lines("new source"), 1);
  EXPECT_GE(count_lines("sequence restart"), 1);
}

// A port another program holds is refused at the start, so the host can
// say so; once it is free the same instance starts and receives.
TEST_P(RtpReceiveTest, APortTakenByAnotherProgramIsRefused) {
  const auto aus = clip(25);
  const int port = peers::free_rtp_port();
  auto blocker = std::make_unique<peers::UdpReceiver>(port);
  ASSERT_TRUE(blocker->bound());
  eng_.open();
  api()->Corvano_register_user_overlay(eng_.h(), peers::Pictures::on_picture, &pics_);
  api()->Corvano_set_streaming_param(eng_.h(), rtp_setup(port, h265()));
  EXPECT_EQ(api()->Corvano_start(eng_.h(), 1 << STREAMING_BIT), CORVANO_ERR_PORT_IN_USE);
  EXPECT_EQ(eng_.info().action_bit & (1 << STREAMING_BIT), 0);
  blocker.reset();
  ASSERT_EQ(api()->Corvano_start(eng_.h(), 1 << STREAMING_BIT), 0);
  ASSERT_TRUE(listening(port));
  send(datagrams(aus, h265(), 0x4242, 9, 0), port);
  EXPECT_TRUE(peers::wait_until([&] { return pics_.count >= 20; }, 5000)) << pics_.count;
  expect_quick_stop();
}

// The sender was running before the engine: the receiver starts in the
// middle of a picture group (and likely of a picture), from an encoder at
// its defaults, B-frames and lookahead on.
TEST_P(RtpReceiveTest, JoiningARunningStream) {
  const int port = peers::free_rtp_port();
  auto a = peers::concat(peers::ffmpeg_args({}), peers::live_video_input("320x240"));
  a = peers::concat(a, {"-t", "30", "-c:v", h265() ? "libx265" : "libx264", "-preset", "veryfast"});
  if (h265()) a = peers::concat(a, {"-x265-params", "log-level=error:keyint=25"});
  else a = peers::concat(a, {"-g", "25"});
  ASSERT_TRUE(peer_.start(peers::concat(a, {"-an", "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port)}),
                          dir_ + "/sender.out"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // the sender is mid-stream by now
  start(rtp_setup(port, h265()));
  expect_stream(320, 240, 25, 0);
  expect_quick_stop();
}

TEST_P(RtpReceiveTest, FfmpegSenderWithRecordingAndRouteStream) {
  const int port = peers::free_rtp_port();
  start(rtp_setup(port, h265()));
  record_setup_t r{};
  snprintf(r.directory_path, sizeof(r.directory_path), "%s", dir_.c_str());
  r.file_name = "rec";
  api()->Corvano_set_record_param(eng_.h(), r);
  std::atomic<int> routed{0};
  api()->Corvano_register_stream_callback(
      eng_.h(), [](void* p, uint8_t*, int32_t n) { *static_cast<std::atomic<int>*>(p) += n; }, &routed);
  ASSERT_EQ(api()->Corvano_start(eng_.h(), 1 << RECORD_BIT), 0);
  auto a = peers::concat(peers::ffmpeg_args({}), peers::live_video_input("320x240"));
  if (h265()) {
    a = peers::concat(a, {"-t", "20", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error:keyint=25"});
  } else {
    a = peers::concat(a, {"-t", "20", "-c:v", "libx264", "-preset", "veryfast", "-g", "25"});  // B-frames on
  }
  ASSERT_TRUE(peer_.start(peers::concat(a, {"-an", "-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port)}),
                          dir_ + "/sender.out"));
  expect_stream(320, 240, 25, 0);
  EXPECT_GT(routed.load(), 10000);
  api()->Corvano_register_stream_callback(eng_.h(), nullptr, nullptr);
  expect_quick_stop();
  // The recording is a stream a player reads back with its size.
  peers::Proc probe(peers::ffmpeg_args({"-i", dir_ + "/rec.ts", "-f", "null", "-"}), dir_ + "/probe.out");
  ASSERT_TRUE(probe.wait_exit(30000));
  peers::Proc info({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                    dir_ + "/rec.ts"},
                   dir_ + "/ffprobe.out");
  ASSERT_TRUE(info.wait_exit(30000));
  EXPECT_NE(peers::read_file(dir_ + "/ffprobe.out").find("320,240"), std::string::npos)
      << peers::read_file(dir_ + "/ffprobe.out");
}

TEST_P(RtpReceiveTest, GstreamerSender) {
  const std::string enc = h265() ? "x265enc" : "x264enc";
  const std::string pay = h265() ? "rtph265pay" : "rtph264pay";
  if (!has_program("gst-launch-1.0") || !gst_has(enc) || !gst_has(pay)) GTEST_SKIP() << "no GStreamer " << enc;
  const int port = peers::free_rtp_port();
  start(rtp_setup(port, h265()));
  const std::string pipeline = "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! " + enc +
                               (h265() ? " speed-preset=ultrafast tune=zerolatency key-int-max=25"
                                       : " speed-preset=ultrafast tune=zerolatency key-int-max=25") +
                               " ! " + pay + " config-interval=1 pt=96 mtu=1200 ! udpsink host=127.0.0.1 port=" +
                               std::to_string(port);
  std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
  std::stringstream ss(pipeline);
  std::string w;
  while (ss >> w) argv.push_back(w);
  ASSERT_TRUE(peer_.start(argv, dir_ + "/gst.out"));
  expect_stream(320, 240, 25, 0);
  expect_quick_stop();
}

// Video and G.711 audio announced together: the pictures and the audio
// decoder both run, from one SDP text, and both are recorded.
TEST_F(LiveTest, AnnouncedAudioBesideTheVideo) {
  const int port = peers::free_rtp_port();
  streaming_setup_t s = rtp_setup(port, false);
  s.rtp_payload_type = RTP_P_TYPE_STAN82;
  start(s);
  auto a = peers::concat(peers::ffmpeg_args({}), peers::live_video_input("320x240"));
  a = peers::concat(a, {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"});
  a = peers::concat(a, {"-t", "60", "-map", "0:v"});
  a = peers::concat(a, peers::live_video_codec(60));
  a = peers::concat(a, {"-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port), "-map", "1:a", "-c:a", "pcm_alaw",
                        "-ar", "8000", "-ac", "1", "-payload_type", "97", "-f", "rtp",
                        "rtp://127.0.0.1:" + std::to_string(port + 2)});
  ASSERT_TRUE(peer_.start(a, dir_ + "/sender.out"));
  // codec_type video and audio, H.264 and G.711 A-law, 8000 Hz, one channel.
  uint8_t ann[kAnnounceSize] = {RTP_INFO_HAS_VIDEO | RTP_INFO_HAS_AUDIO, 0x11, 0, 0, 0, 0, 0, 0x40, 0x1F, 0, 0, 1};
  ann[12] = (uint8_t)(port & 0xFF);
  ann[13] = (uint8_t)(port >> 8);
  peers::UdpSender u;
  ASSERT_TRUE(peers::wait_until(
      [&] {
        u.send(ann, sizeof(ann), kAnnouncePort);
        return pics_.count > 0;
      },
      20000, 500));
  record_setup_t r{};
  snprintf(r.directory_path, sizeof(r.directory_path), "%s", dir_.c_str());
  r.file_name = "rec";
  api()->Corvano_set_record_param(eng_.h(), r);
  ASSERT_EQ(api()->Corvano_start(eng_.h(), 1 << RECORD_BIT), 0);
  expect_stream(320, 240, 25, peers::kSenderKbps);
  EXPECT_TRUE(peers::wait_until([&] { return eng_.info().get_strm_info.a_sample_rate == 8000; }, 10000));
  EXPECT_EQ(eng_.info().get_strm_info.a_codec, (int)AV_CODEC_ID_PCM_ALAW);
  expect_quick_stop();
  EXPECT_EQ(count_lines("rtp receiver"), 1) << "the engine's own receiver took the video";
  // The recording holds both streams (MPEG-TS has no type for G.711: its
  // audio is a private stream there).
  peers::Proc info({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                    dir_ + "/rec.ts"},
                   dir_ + "/ffprobe.out");
  ASSERT_TRUE(info.wait_exit(30000));
  const std::string streams = peers::read_file(dir_ + "/ffprobe.out");
  EXPECT_NE(streams.find("video"), std::string::npos) << streams;
  EXPECT_TRUE(streams.find("audio") != std::string::npos || streams.find("data") != std::string::npos) << streams;
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtpReceiveTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "H265" : "H264"; });

}  // namespace
