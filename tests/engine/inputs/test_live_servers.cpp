// Inputs that pull from a server: RTMP and HTTP from ffmpeg listening, RTSP
// over UDP and TCP from GStreamer's RTSP server (also with credentials),
// through the loaded library; servers that refuse, vanish and come back,
// and wrong credentials.
#include "live_fixture.h"

namespace {

using peers::ffmpeg_args;
using peers::LiveTest;

constexpr int kSeconds = 90;
constexpr const char* kUser = "bob";
constexpr const char* kPassword = "s3cret-Pw";

std::vector<std::string> rtmp_server(int port) {
  auto a = peers::concat(ffmpeg_args({}), peers::live_video_args("320x240", kSeconds));
  return peers::concat(a, {"-an", "-f", "flv", "-listen", "1", "rtmp://127.0.0.1:" + std::to_string(port) + "/live/mux1"});
}

std::vector<std::string> http_server(int port) {
  auto a = peers::concat(ffmpeg_args({}), peers::live_video_args("320x240", kSeconds));
  return peers::concat(a, {"-an", "-f", "mpegts", "-listen", "1", "http://127.0.0.1:" + std::to_string(port) + "/s.ts"});
}

std::vector<std::string> rtsp_server(int port, bool auth) {
  std::vector<std::string> a = {"/usr/bin/python3", peers::source_dir() + "/tests/engine/rtsp_server.py",
                                std::to_string(port), "--size", "320x240", "--kbps",
                                std::to_string(peers::kSenderKbps)};
  if (auth) a = peers::concat(a, {"--user", kUser, "--password", kPassword});
  return a;
}

class Servers : public LiveTest {
 protected:
  bool start_server(const std::vector<std::string>& argv, int tcp_port, bool wait_listen) {
    if (!peer_.start(argv, dir_ + "/server.out")) return false;
    return !wait_listen || peers::wait_until([&] { return peers::tcp_listening(tcp_port); }, 15000, 50);
  }
};

TEST_F(Servers, Rtmp) {
  const int port = peers::free_tcp_port();
  // ffmpeg's RTMP server takes one client per run: no probing connection.
  ASSERT_TRUE(start_server(rtmp_server(port), port, false));
  streaming_setup_t s{};
  s.protocol = Protocol_RTMP;
  s.rtmp_url = "127.0.0.1";
  s.rtmp_port = port;
  s.rtmp_sdp = "mux1";
  start(s);
  expect_stream(320, 240, 25, peers::kSenderKbps);
  expect_comes_back([&] { start_server(rtmp_server(port), port, false); }, 20000);
  expect_quick_stop();
  EXPECT_GE(count_lines("rtmp(rtmp://127.0.0.1:" + std::to_string(port) + "/live/mux1)"), 2);
}

TEST_F(Servers, Http) {
  const int port = peers::free_tcp_port();
  ASSERT_TRUE(start_server(http_server(port), port, false));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/s.ts";
  streaming_setup_t s{};
  s.protocol = Protocol_HTTP;
  s.rtsp_url = url.c_str();
  start(s);
  expect_stream(320, 240, 25, peers::kSenderKbps);
  // A vanished server leaves the demuxer at end of stream: the input opens
  // the source again until the server is back.
  expect_comes_back([&] { start_server(http_server(port), port, false); }, 20000);
  expect_quick_stop();
}

struct RtspCase {
  const char* name;
  int protocol;
  bool auth;
  int restart_ms;  // UDP notices a silent server only by its 10 s watchdog
};

class Rtsp : public Servers, public ::testing::WithParamInterface<RtspCase> {};

TEST_P(Rtsp, PicturesStatisticsRestartAndNoPasswordInTheLog) {
  const RtspCase& c = GetParam();
  const int port = peers::free_tcp_port();
  ASSERT_TRUE(start_server(rtsp_server(port, c.auth), port, true));
  const std::string host = c.auth ? std::string(kUser) + ":" + kPassword + "@127.0.0.1" : "127.0.0.1";
  streaming_setup_t s{};
  s.protocol = c.protocol;
  s.rtsp_url = host.c_str();
  s.rtsp_port = port;
  s.rtsp_sdp = "mux1.sdp";
  start(s);
  expect_stream(320, 240, 25, peers::kSenderKbps);
  expect_comes_back([&] { start_server(rtsp_server(port, c.auth), port, true); }, c.restart_ms);
  expect_quick_stop();

  const std::string kind = c.protocol == Protocol_RTSPUDP ? "rtsp udp(" : "rtsp tcp(";
  const std::string shown = c.auth ? std::string(kUser) + ":***@127.0.0.1" : "127.0.0.1";
  EXPECT_GE(count_lines(kind + "rtsp://" + shown + ":" + std::to_string(port) + "/mux1.sdp)"), 2);
  EXPECT_EQ(count_lines(kPassword), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, Rtsp,
                         ::testing::Values(RtspCase{"Udp", Protocol_RTSPUDP, false, 30000},
                                           RtspCase{"Tcp", Protocol_RTSPTCP, false, 20000},
                                           RtspCase{"UdpWithCredentials", Protocol_RTSPUDP, true, 30000},
                                           RtspCase{"TcpWithCredentials", Protocol_RTSPTCP, true, 20000}),
                         [](const ::testing::TestParamInfo<RtspCase>& i) { return std::string(i.param.name); });

TEST_F(Servers, WrongCredentialsAreRetriedAndNeverLogged) {
  const int port = peers::free_tcp_port();
  ASSERT_TRUE(start_server(rtsp_server(port, true), port, true));
  const std::string host = std::string(kUser) + ":wrong-Pw-42@127.0.0.1";
  streaming_setup_t s{};
  s.protocol = Protocol_RTSPTCP;
  s.rtsp_url = host.c_str();
  s.rtsp_port = port;
  s.rtsp_sdp = "mux1.sdp";
  start(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(pics_.count, 0);
  EXPECT_TRUE(peer_.alive());
  expect_quick_stop();
  EXPECT_GE(count_lines("rtsp tcp(rtsp://bob:***@127.0.0.1:"), 3) << "the refused open is retried";
  EXPECT_EQ(count_lines("wrong-Pw-42"), 0);
}

struct RefusedCase {
  const char* name;
  int protocol;
  const char* line;
};

class Refused : public Servers, public ::testing::WithParamInterface<RefusedCase> {};

// Nobody listens: the input retries every 200 ms and stops promptly.
TEST_P(Refused, RetriedUntilStopped) {
  const RefusedCase& c = GetParam();
  const int port = peers::free_tcp_port();
  const std::string http = "http://127.0.0.1:" + std::to_string(port) + "/s.ts";
  streaming_setup_t s{};
  s.protocol = c.protocol;
  s.rtsp_url = c.protocol == Protocol_HTTP ? http.c_str() : "127.0.0.1";
  s.rtsp_port = port;
  s.rtsp_sdp = "mux1.sdp";
  s.rtmp_url = "127.0.0.1";
  s.rtmp_port = port;
  s.rtmp_sdp = "mux1";
  start(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  expect_quick_stop();
  EXPECT_GE(count_lines(c.line), 4) << "about five attempts in two seconds";
  EXPECT_EQ(pics_.count, 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, Refused,
                         ::testing::Values(RefusedCase{"RtspUdp", Protocol_RTSPUDP, "rtsp udp("},
                                           RefusedCase{"RtspTcp", Protocol_RTSPTCP, "rtsp tcp("},
                                           RefusedCase{"Rtmp", Protocol_RTMP, "rtmp("},
                                           RefusedCase{"Http", Protocol_HTTP, "http("}),
                         [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

}  // namespace
