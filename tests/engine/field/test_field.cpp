// The field harness: real-world sender behaviour against a running engine.
// Every case starts its sender first and joins it mid-group, as a user
// opens a camera that is already running; then the sender does what
// equipment in the field does (restarts, pauses, loses a burst, changes its
// picture size or PIDs, wraps its time stamps, comes back with another
// SSRC), and pictures of the right size must come back within a bound.
// The join itself is sampled at a few points for each input, codec and
// group length; bench_join_sweep runs the full sweep.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>  // the codec numbers the engine reports
}

#include "field_peers.h"

namespace {

using field::clip_t;
using field::input_t;

// Allowed beyond the picture group for start-up on a loaded machine.
constexpr int kSlackMs = 4000;

const clip_t kCam360{"h264", 640, 360, 1, 300, 8};
const clip_t kCam360Hevc{"hevc", 640, 360, 1, 300, 8};
const clip_t kLongGop{"h264", 640, 360, 10, 300, 20};
const clip_t kLongGopHevc{"hevc", 640, 360, 10, 300, 20};
const clip_t kHd720{"h264", 1280, 720, 1, 2000, 4};
const clip_t kHd1080{"h264", 1920, 1080, 1, 4000, 4};

int bound_ms(const clip_t& c) { return (int)(c.gop_s * 1000) + kSlackMs; }

class Field : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new std::string(peers::make_temp_dir("field")); }
  static void TearDownTestSuite() {
    std::string cmd = "rm -rf '" + *dir_ + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
    delete dir_;
  }
  static std::string clip(const clip_t& c) {
    std::string f = field::make_clip(c, *dir_);
    EXPECT_FALSE(f.empty()) << "could not encode " << c.name();
    return f;
  }
  static std::string log() { return *dir_ + "/peers.out"; }

  static std::string* dir_;
};
std::string* Field::dir_ = nullptr;

// --- joining at any point of the group ---

struct JoinCase {
  input_t in;
  clip_t clip;
  std::vector<double> phases;  // fractions of the group
};

const JoinCase kJoins[] = {
    {input_t::ts, kCam360, {0.1, 0.5, 0.9}},
    {input_t::rtp, kCam360, {0.3, 0.7}},
    {input_t::ts, kCam360Hevc, {0.3, 0.7}},
    {input_t::rtp, kCam360Hevc, {0.5}},
    {input_t::ts, kLongGop, {0.6}},
    {input_t::rtp, kLongGop, {0.8}},
    {input_t::ts, kLongGopHevc, {0.7}},
};

TEST_F(Field, JoinMidGroup) {
  for (const JoinCase& j : kJoins) {
    const std::string file = clip(j.clip);
    ASSERT_FALSE(file.empty());
    for (double f : j.phases) {
      SCOPED_TRACE(std::string(field::input_name(j.in)) + " " + j.clip.name() + " at " + std::to_string(f));
      field::join_result_t r = field::join_once(j.in, j.clip, file, f * j.clip.gop_s, bound_ms(j.clip), log());
      EXPECT_GE(r.first_ms, 0) << "no picture of the clip's size; last seen " << r.width << "x" << r.height;
    }
  }
}

// --- what the sender does once the picture is there ---

enum class event_t {
  restart,       // the sender starts again: time stamps from zero, for RTP a new SSRC, sequence and time stamp
  new_pids,      // back with other PIDs in its PAT/PMT
  new_codec,     // back on other PIDs with H.265 instead of H.264
  seq_jump,      // RTP: the same SSRC, the sequence number far ahead
  pause_5s,      // nothing for five seconds, then the live point again
  loss_200ms,    // a burst of lost datagrams
  size_change,   // 720p, then 1080p, then 720p again in one stream
  pts_wrap,      // the 33-bit time stamps wrap a few seconds in
};

struct EventCase {
  const char* name;
  input_t in;
  clip_t clip;
  event_t event;
};

const EventCase kEvents[] = {
    {"ts_restart", input_t::ts, kCam360, event_t::restart},
    {"ts_hevc_restart", input_t::ts, kCam360Hevc, event_t::restart},
    {"ts_new_pids", input_t::ts, kCam360, event_t::new_pids},
    {"ts_new_codec", input_t::ts, kCam360, event_t::new_codec},
    {"ts_pause", input_t::ts, kCam360, event_t::pause_5s},
    {"ts_loss", input_t::ts, kCam360, event_t::loss_200ms},
    {"ts_size_change", input_t::ts, kHd720, event_t::size_change},
    {"ts_pts_wrap", input_t::ts, kCam360, event_t::pts_wrap},
    {"rtp_restart_new_ssrc", input_t::rtp, kCam360, event_t::restart},
    {"rtp_seq_jump", input_t::rtp, kCam360, event_t::seq_jump},
    {"rtp_pause", input_t::rtp, kCam360, event_t::pause_5s},
    {"rtp_loss", input_t::rtp, kCam360, event_t::loss_200ms},
};

// The sender's own options for the case, before and after the event.
std::vector<std::string> sender_options(const EventCase& c, bool after) {
  switch (c.event) {
    case event_t::new_pids:
    case event_t::new_codec:
      if (after) return {"-mpegts_pmt_start_pid", "0x1200", "-mpegts_start_pid", "0x300", "-mpegts_service_id", "7"};
      return {};
    case event_t::seq_jump:
      return {"-ssrc", "305419896", "-seq", after ? "40000" : "100"};
    case event_t::pts_wrap:
      // 2^33 ticks of 90 kHz are 95443.7 s: the wrap comes about 4 s in.
      return {"-output_ts_offset", "95440"};
    default:
      return {};
  }
}

class FieldEvents : public Field, public ::testing::WithParamInterface<EventCase> {};

TEST_P(FieldEvents, PicturesComeBackWithTheRightSize) {
  const EventCase& c = GetParam();
  const std::string file = clip(c.clip);
  ASSERT_FALSE(file.empty());
  const int port = c.in == input_t::ts ? peers::free_udp_port() : peers::free_rtp_port();
  const bool relayed = c.event == event_t::pause_5s || c.event == event_t::loss_200ms;
  std::unique_ptr<field::relay_t> relay;
  if (relayed) relay.reset(new field::relay_t(port));
  const int send_port = relayed ? relay->port() : port;

  peers::Proc sender;
  std::string list;
  if (c.event == event_t::size_change) {
    // One stream, no restart: the concat demuxer joins the clips with
    // continuous time stamps, as an encoder told a new size would.
    const std::string big = clip(kHd1080);
    list = *dir_ + "/sizes.txt";
    std::ofstream(list) << "file '" << file << "'\nfile '" << big << "'\nfile '" << file << "'\n";
    ASSERT_TRUE(sender.start(peers::ffmpeg_args({"-re", "-f", "concat", "-safe", "0", "-i", list, "-c", "copy", "-f",
                                                 "mpegts", "udp://127.0.0.1:" + std::to_string(send_port) +
                                                               "?pkt_size=" + std::to_string(field::kTsDatagram)}),
                             log()));
  } else {
    ASSERT_TRUE(sender.start(field::sender(c.in, file, send_port, sender_options(c, false)), log()));
  }
  // Joined mid-group.
  std::this_thread::sleep_for(std::chrono::milliseconds((int)(c.clip.gop_s * 1300)));
  field::receiver_t rx;
  ASSERT_TRUE(rx.start(c.in, c.clip.codec, port));
  ASSERT_GE(rx.wait_pictures(10, bound_ms(c.clip), c.clip.width, c.clip.height), 0)
      << "no pictures after the join; seen " << rx.width() << "x" << rx.height();

  int want_w = c.clip.width, want_h = c.clip.height;
  switch (c.event) {
    case event_t::restart:
    case event_t::new_pids:
    case event_t::new_codec:
    case event_t::seq_jump: {
      const std::string next = c.event == event_t::new_codec ? clip(kCam360Hevc) : file;
      sender.stop();
      ASSERT_TRUE(rx.wait_quiet(600, 5000)) << "pictures must stop with the sender";
      ASSERT_TRUE(sender.start(field::sender(c.in, next, send_port, sender_options(c, true)), log()));
      break;
    }
    case event_t::pause_5s:
      relay->drop_for(5000);
      EXPECT_TRUE(rx.wait_quiet(600, 5000)) << "pictures must stop in the pause";
      break;
    case event_t::loss_200ms:
      relay->drop_for(200);
      break;
    case event_t::size_change:
      want_w = kHd1080.width;
      want_h = kHd1080.height;
      break;
    case event_t::pts_wrap:
      break;
  }
  // A pause of 5 s lasts 5 s: its bound starts when it ends.
  const int extra = c.event == event_t::pause_5s ? 5000 : 0;
  const int64_t back = rx.wait_pictures(25, bound_ms(c.clip) + extra, want_w, want_h);
  EXPECT_GE(back, 0) << "pictures of " << want_w << "x" << want_h << " must come back; seen " << rx.width() << "x"
                     << rx.height();
  if (c.event == event_t::size_change) {
    EXPECT_GE(rx.wait_pictures(25, bound_ms(c.clip) + 4000, c.clip.width, c.clip.height), 0) << "and back to 720p";
    want_w = c.clip.width;
    want_h = c.clip.height;
  }
  if (c.event == event_t::pts_wrap) {
    // Past the wrap (about 4 s after the sender started) and well beyond.
    EXPECT_GE(rx.wait_pictures(150, 12000, want_w, want_h), 0) << "pictures must go on across the wrap";
  }
  corvano_info_t i = rx.info();
  EXPECT_EQ(i.inp_width, want_w);
  EXPECT_EQ(i.inp_height, want_h);
  if (c.event == event_t::new_codec) EXPECT_EQ(i.get_strm_info.v_codec, AV_CODEC_ID_HEVC);
  rx.stop();
}

INSTANTIATE_TEST_SUITE_P(Senders, FieldEvents, ::testing::ValuesIn(kEvents),
                         [](const ::testing::TestParamInfo<EventCase>& i) { return std::string(i.param.name); });

// --- servers that stop and come back ---

// ffmpeg's RTMP server in listen mode, sending a clip of an encoder at its
// defaults from where it happens to be: the engine joins mid-group, the
// server goes away and comes back with its time stamps from zero. (The RTSP
// server that stops and comes back is GStreamer's, in the live-input tests.)
TEST_F(Field, RtmpServerStopsAndComesBack) {
  const std::string file = clip(kCam360);
  ASSERT_FALSE(file.empty());
  const int port = peers::free_tcp_port();
  auto server = [&] {
    return peers::ffmpeg_args({"-re", "-stream_loop", "-1", "-ss", "0.5", "-i", file, "-map", "0:v", "-c", "copy",
                               "-f", "flv", "-listen", "1",
                               "rtmp://127.0.0.1:" + std::to_string(port) + "/live/mux1"});
  };
  peers::Proc srv(server(), log());
  streaming_setup_t s{};
  s.protocol = Protocol_RTMP;
  s.rtmp_url = "127.0.0.1";
  s.rtmp_port = port;
  s.rtmp_sdp = "mux1";
  field::receiver_t rx;
  ASSERT_TRUE(rx.start(s));
  ASSERT_GE(rx.wait_pictures(10, 15000, kCam360.width, kCam360.height), 0) << "seen " << rx.width() << "x" << rx.height();
  srv.stop();
  ASSERT_TRUE(rx.wait_quiet(600, 5000)) << "pictures must stop with the server";
  srv.start(server(), log());
  // The input notices the silence by its 10 s watchdog, then opens again
  // every 200 ms until the server answers.
  EXPECT_GE(rx.wait_pictures(25, 25000, kCam360.width, kCam360.height), 0) << "pictures must come back";
  rx.stop();
}

// --- a port another program holds ---

TEST(FieldPorts, ATakenUnicastPortIsReportedAndAHeldOneIsNotShared) {
  struct Case {
    int protocol;
    int held_offset;  // which of the input's ports the other program holds
  };
  const Case cases[] = {{Protocol_UDPTS, 0},  {Protocol_RAW_H264, 0}, {Protocol_RTPUDP, 0}, {Protocol_RTPUDP, 1},
                        {Protocol_Split, 0},  {Protocol_RAW_H265, 0}, {Protocol_Gige, 0}};
  peers::Engine eng;
  ASSERT_NE(eng.api(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE("protocol " + std::to_string(c.protocol) + ", port +" + std::to_string(c.held_offset));
    const int port = peers::free_rtp_port();
    // Another program on the port (bound to one address, without reuse).
    peers::UdpReceiver other(port + c.held_offset);
    ASSERT_TRUE(other.bound());
    eng.open();
    streaming_setup_t s{};
    s.port = port;
    s.protocol = c.protocol;
    eng.api()->Corvano_set_streaming_param(eng.h(), s);
    EXPECT_EQ(eng.api()->Corvano_start(eng.h(), 1 << STREAMING_BIT), CORVANO_ERR_PORT_IN_USE);
    EXPECT_EQ(eng.info().action_bit & (1 << STREAMING_BIT), 0) << "no stream is reported as running";
    eng.close();
  }

  // The engine on a unicast port has it alone: a second receiver cannot
  // bind, so it cannot take part of the stream away.
  const int port = peers::free_udp_port();
  eng.open();
  streaming_setup_t s{};
  s.port = port;
  s.protocol = Protocol_UDPTS;
  eng.api()->Corvano_set_streaming_param(eng.h(), s);
  ASSERT_EQ(eng.api()->Corvano_start(eng.h(), 1 << STREAMING_BIT), 0);
  EXPECT_TRUE(peers::wait_until([&] { return !peers::udp_port_free(port); }, 5000)) << "the engine binds its port";
  {
    int second = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(second, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(second, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    EXPECT_NE(bind(second, (sockaddr*)&a, sizeof(a)), 0) << "a second receiver took the engine's port";
    close(second);
  }
  eng.close();
}

TEST(FieldPorts, TheCommandLineHostSaysThePortIsInUse) {
  const int port = peers::free_udp_port();
  peers::UdpReceiver other(port);
  ASSERT_TRUE(other.bound());
  const std::string out = peers::make_temp_dir("field-cli") + "/cli.out";
  peers::Proc cli({peers::bin_dir() + "/corvano-cli", "-p", "udpts", "-P", std::to_string(port), "-s", "5"}, out);
  int st = -1;
  ASSERT_TRUE(cli.wait_exit(15000, &st));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0);
  EXPECT_NE(peers::read_file(out).find("UDP port " + std::to_string(port) + " is in use by another program"),
            std::string::npos)
      << peers::read_file(out);
}

}  // namespace
