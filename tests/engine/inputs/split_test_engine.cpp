// Split mode through the engine's table, as a host drives it: protocol 6
// start and stop, get_info, the picture callback, the window, re-encoding
// to MPEG-TS over UDP (checked with ffprobe) and the raw route relay.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <regex>
#include <string>
#include <vector>

#include "live_peers.h"
#include "split_wire.h"
#include "x11_test_window.h"

using peers::wait_until;

namespace {

std::vector<std::string> sender(int port, std::vector<std::string> extra) {
  std::vector<std::string> a = {peers::bin_dir() + "/split_sender", "--port", std::to_string(port)};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

void start_split(peers::Engine& e, int port, int dst_port = 0) {
  streaming_setup_t s{};
  s.port = port;
  s.protocol = Protocol_Split;
  s.dst_port = dst_port;
  s.dst_ip = dst_port ? 0x7F000001 : 0;
  s.src_app = STREAMING_APP;
  e.api()->Corvano_set_streaming_param(e.h(), s);
  ASSERT_EQ(e.api()->Corvano_start(e.h(), 1 << STREAMING_BIT), 0);
}

}  // namespace

TEST(SplitEngine, ProtocolSixStartsStopsAndReports) {
  peers::Engine e;
  ASSERT_TRUE(e.api());
  e.open();
  peers::Pictures pics;
  e.api()->Corvano_register_user_overlay(e.h(), peers::Pictures::on_picture, &pics);
  int port = peers::free_udp_port();
  start_split(e, port);
  std::string dir = peers::make_temp_dir("split_eng");
  peers::Proc snd(sender(port, {"--size", "640x480", "--grid", "4x4", "--frames", "250"}), dir + "/sender.log");
  ASSERT_TRUE(wait_until([&] { return pics.count >= 30; }, 30000)) << pics.count;
  EXPECT_EQ(pics.width, 640);
  EXPECT_EQ(pics.height, 480);
  EXPECT_EQ(pics.stride, 640 * 4);
  EXPECT_EQ(pics.fmt, 26u);
  corvano_info_t i = e.info();
  EXPECT_EQ(i.get_strm_info.protocol, Protocol_Split);
  EXPECT_EQ(i.inp_width, 640);
  EXPECT_EQ(i.inp_height, 480);
  EXPECT_GT(i.get_strm_info.inp_dec_frame, 0);
  EXPECT_TRUE(i.action_bit & (1 << STREAMING_BIT));
  // The rate averages the latest frames; the start-up (decoders opening
  // while frames queue) comes in a burst, so it settles after a while.
  EXPECT_TRUE(wait_until(
      [&] {
        int fps = e.info().get_strm_info.inp_fps;
        return fps >= 18 && fps <= 32;
      },
      15000, 100))
      << e.info().get_strm_info.inp_fps;

  e.stop_streaming();
  EXPECT_FALSE(e.info().action_bit & (1 << STREAMING_BIT));
  int after = pics.count;
  // Stopped means stopped: the sender goes on, the callback stays quiet.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(pics.count, after);
  // And it starts again on the same instance.
  start_split(e, port);
  EXPECT_TRUE(wait_until([&] { return pics.count >= after + 10; }, 30000));
}

TEST(SplitEngine, WindowShowsTheCombinedPicture) {
  x11test::Connection conn(xcb_connect(nullptr, nullptr));
  ASSERT_FALSE(xcb_connection_has_error(conn.get()));
  x11test::Window win(conn.get(), 640, 480, 0x000000);
  peers::Engine e;
  ASSERT_TRUE(e.api());
  corvano_setup_t s{};
  s.hwnd = win.id();
  corvano_handle_t h = 0;
  e.api()->Corvano_open(s, &h);
  ASSERT_TRUE(h);
  e.api()->Corvano_windows_draw_mode(h, 1, 0);  // full mode: the picture's own size
  streaming_setup_t ss{};
  int port = peers::free_udp_port();
  ss.port = port;
  ss.protocol = Protocol_Split;
  ss.src_app = STREAMING_APP;
  e.api()->Corvano_set_streaming_param(h, ss);
  ASSERT_EQ(e.api()->Corvano_start(h, 1 << STREAMING_BIT), 0);
  std::string dir = peers::make_temp_dir("split_win");
  std::string pic = dir + "/picture.rgba";
  peers::Proc snd(sender(port, {"--size", "640x480", "--grid", "2x2", "--frames", "250", "--picture-out", pic}),
                  dir + "/sender.log");
  ASSERT_TRUE(wait_until([&] { return !peers::read_file(pic).empty(); }, 10000));
  std::string want_rgba = peers::read_file(pic);
  std::vector<uint8_t> want((size_t)640 * 480 * 3);
  for (size_t i = 0; i < (size_t)640 * 480; ++i)
    for (int k = 0; k < 3; ++k) want[i * 3 + k] = (uint8_t)want_rgba[i * 4 + k];
  double diff = 1e9;
  EXPECT_TRUE(wait_until(
      [&] {
        x11test::Shot shot = win.shot(0, 0, 640, 480);
        if (shot.rgb.size() != want.size()) return false;
        diff = x11test::mean_abs_diff(shot.rgb, want);
        return diff < 12.0;
      },
      30000, 100))
      << "mean difference " << diff;
  corvano_info_t i{};
  e.api()->Corvano_get_info(h, &i, 0);
  EXPECT_GT(i.get_strm_info.inp_disp_frames, 0);
  e.api()->Corvano_close(h);
}

// The destination port switches re-encoding on; ffprobe finds the full
// picture size and the frame rate in the MPEG-TS that arrives.
TEST(SplitEngine, ReencodedStreamPlaysInFfmpeg) {
  peers::Engine e;
  ASSERT_TRUE(e.api());
  e.open();
  int port = peers::free_udp_port();
  int out_port = peers::free_udp_port();
  start_split(e, port, out_port);
  std::string dir = peers::make_temp_dir("split_ts");
  // 100 pictures measure the rate before the encoder starts: 4 s at 25 fps.
  peers::Proc snd(sender(port, {"--size", "640x480", "--grid", "2x2", "--frames", "500"}), dir + "/sender.log");
  std::string out = dir + "/probe.txt";
  peers::Proc probe({"sh", "-c",
                     "ffprobe -v error -analyzeduration 3000000 -select_streams v:0 -show_entries "
                     "stream=codec_name,width,height,r_frame_rate -of default=noprint_wrappers=1 "
                     "'udp://127.0.0.1:" +
                         std::to_string(out_port) + "?timeout=20000000' > " + out});
  ASSERT_TRUE(probe.wait_exit(40000));
  std::string r = peers::read_file(out);
  EXPECT_NE(r.find("codec_name=h264"), std::string::npos) << r;
  EXPECT_NE(r.find("width=640"), std::string::npos) << r;
  EXPECT_NE(r.find("height=480"), std::string::npos) << r;
  // The engine measures the rate at which pictures come out of it; on a
  // loaded machine (or under the sanitizers) that may be a frame or two off
  // the sender's 25.
  int num = 0, den = 0;
  size_t at = r.find("r_frame_rate=");
  ASSERT_NE(at, std::string::npos) << r;
  ASSERT_EQ(sscanf(r.c_str() + at, "r_frame_rate=%d/%d", &num, &den), 2) << r;
  ASSERT_GT(den, 0);
  EXPECT_NEAR((double)num / den, 25.0, 4.0) << r;
  EXPECT_GT(e.info().get_strm_info.transcode_tx_frames, 0);
}

// What ffprobe finds in a recording: codec, size and the frames it reads.
std::string probe_recording(const std::string& file) {
  std::string out = file + ".probe";
  peers::Proc probe({"sh", "-c",
                     "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                     "stream=codec_name,width,height,nb_read_frames -of default=noprint_wrappers=1 '" + file +
                         "' > '" + out + "'"});
  probe.wait_exit(30000);
  return peers::read_file(out);
}

int read_frames(const std::string& probe) {
  int frames = 0;
  size_t at = probe.find("nb_read_frames=");
  if (at != std::string::npos) sscanf(probe.c_str() + at, "nb_read_frames=%d", &frames);
  return frames;
}

// The record bit records the combined picture, re-encoded, as an MPEG-TS
// file that ffmpeg reads. A sender that comes back with another picture
// size goes on in a second file, the first one kept; clearing the bit
// closes the file.
TEST(SplitEngine, RecordsTheCombinedPictureAsTs) {
  peers::Engine e;
  ASSERT_TRUE(e.api());
  e.open();
  std::string dir = peers::make_temp_dir("split_rec");
  record_setup_t rs{};
  snprintf(rs.directory_path, sizeof(rs.directory_path), "%s", dir.c_str());
  rs.file_name = "combined";
  e.api()->Corvano_set_record_param(e.h(), rs);
  int port = peers::free_udp_port();
  streaming_setup_t s{};
  s.port = port;
  s.protocol = Protocol_Split;
  s.src_app = STREAMING_APP;
  e.api()->Corvano_set_streaming_param(e.h(), s);
  ASSERT_EQ(e.api()->Corvano_start(e.h(), (1 << STREAMING_BIT) | (1 << RECORD_BIT)), 0);
  const std::string first = dir + "/combined.ts", second = dir + "/combined_1.ts";
  // Four seconds of 640x480, then the sender's layout changes to 320x240.
  peers::Proc snd(sender(port, {"--size", "640x480", "--grid", "2x2", "--frames", "500", "--moving", "--reconfig-at",
                                "100", "--size2", "320x240"}),
                  dir + "/sender.log");
  ASSERT_TRUE(wait_until([&] { return peers::read_file(second).size() > 20000; }, 40000))
      << "no second part; first " << peers::read_file(first).size() << " bytes";
  e.api()->Corvano_stop(e.h(), 1 << RECORD_BIT);
  // Closed: the file no longer grows while the stream goes on.
  size_t closed = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        size_t now = peers::read_file(second).size();
        bool same = now == closed;
        closed = now;
        return same;
      },
      10000, 500));
  struct Part {
    const std::string& file;
    const char* width;
    const char* height;
  } parts[] = {{first, "width=640", "height=480"}, {second, "width=320", "height=240"}};
  for (const Part& p : parts) {
    std::string r = probe_recording(p.file);
    EXPECT_NE(r.find("codec_name=h264"), std::string::npos) << p.file << ": " << r;
    EXPECT_NE(r.find(p.width), std::string::npos) << p.file << ": " << r;
    EXPECT_NE(r.find(p.height), std::string::npos) << p.file << ": " << r;
    EXPECT_GT(read_frames(r), 10) << p.file << ": " << r;
  }
}

// Every datagram goes on to the route address as it came, damaged or not.
TEST(SplitEngine, RouteRelaysRawDatagrams) {
  peers::Engine e;
  ASSERT_TRUE(e.api());
  e.open();
  int port = peers::free_udp_port();
  int route_port = peers::free_udp_port();
  peers::UdpReceiver relay(route_port);
  ASSERT_TRUE(relay.bound());
  e.api()->Corvano_set_route_stream(e.h(), 1, 0x7F000001, route_port);
  start_split(e, port);
  std::vector<std::vector<uint8_t>> sent;
  split_wire::Hdr h;
  sent.push_back(split_wire::datagram(h, std::vector<uint8_t>(1400, 0x11)));
  h.type = 1;
  sent.push_back(split_wire::datagram(h, {'m', 'd'}));
  auto bad = split_wire::datagram(h, {1, 2, 3});
  bad[12] ^= 0xFF;
  sent.push_back(bad);
  sent.push_back({0x01, 0x02, 0x03});  // too short for a header
  sent.push_back(std::vector<uint8_t>(9000, 0x5A));
  peers::UdpSender tx;
  // The receiver's socket may take a moment to bind: send until the first
  // datagram comes back, then the rest.
  std::vector<uint8_t> first;
  ASSERT_TRUE(wait_until(
      [&] {
        tx.send(sent[0].data(), sent[0].size(), port);
        first = relay.recv();
        return !first.empty();
      },
      10000, 0));
  EXPECT_EQ(first, sent[0]);
  // Repeats of the first datagram may still be on their way: pass over them.
  for (size_t i = 1; i < sent.size(); ++i) {
    tx.send(sent[i].data(), sent[i].size(), port);
    std::vector<uint8_t> got;
    wait_until([&] { return !(got = relay.recv()).empty() && got != sent[0]; }, 5000, 0);
    EXPECT_EQ(got, sent[i]) << "datagram " << i;
  }
}

// corvano-cli shows a split stream: the size and decoded frames in its lines.
TEST(SplitEngine, CliShowsTheSplitStream) {
  int port = peers::free_udp_port();
  std::string dir = peers::make_temp_dir("split_cli");
  std::string log = dir + "/cli.log";
  peers::Proc cli({peers::bin_dir() + "/corvano-cli", "--protocol", "split", "--port", std::to_string(port),
                   "--seconds", "30"},
                  log);
  peers::Proc snd(sender(port, {"--size", "320x240", "--grid", "2x2", "--frames", "750"}), dir + "/sender.log");
  EXPECT_TRUE(wait_until(
      [&] {
        std::string t = peers::read_file(log);
        static const std::regex line("size=320x240 .*decoded=[1-9][0-9]* .*video=h264");
        return std::regex_search(t, line);
      },
      30000, 100))
      << peers::read_file(log);
}
