// corvano-cli on aravis's fake camera: the GigE stream shown in the CLI's own
// X11 window and recorded raw, the way a user runs it; and a stream sent to
// a multicast group (tools/gvsp_sender) shown and recorded by a member.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <vector>

#include "gige_camera.h"
#include "live_peers.h"

namespace {

// The last statistics line of corvano-cli's output matching `line`.
bool last_line(const std::string& out, const std::regex& line, std::smatch* m, std::string* last) {
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) *last = it->str();
  return std::regex_search(*last, *m, line);
}

// The last statistics line: streaming and recording, the camera's size,
// pictures shown, raw video. `context` goes with a failure.
void expect_recording_status(const std::string& out, int w, int h, const std::string& context) {
  std::smatch m;
  std::string last;
  ASSERT_TRUE(last_line(out, std::regex("actions=(\\S+) size=(\\d+)x(\\d+) .*shown=(\\d+) .*video=(\\S+)"), &m, &last))
      << out << context;
  EXPECT_EQ(m[1].str(), "stream+record") << last;
  EXPECT_EQ(std::stoi(m[2]), w) << last;
  EXPECT_EQ(std::stoi(m[3]), h) << last;
  EXPECT_GT(std::stoi(m[4]), 10) << last;
  EXPECT_EQ(m[5].str(), "raw") << last;
}

TEST(GigeCli, ShowsAndRecordsTheCamera) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: --window needs an X server";
  const std::string dir = peers::make_temp_dir("gige-cli");
  const int port = peers::free_udp_port();
  const int w = 320, h = 240;
  const long picture = (long)w * h * 3 / 2;
  peers::Proc cli({peers::bin_dir() + "/corvano-cli", "-p", "gige", "-P", std::to_string(port), "--window", "400x300",
                   "--record", dir, "-s", "20"},
                  dir + "/cli.out");
  gige_peer::FakeCamera cam;
  ASSERT_TRUE(cam.start(dir, port, "Mono8", w, h, 25));
  ASSERT_TRUE(cam.wait_streaming(30000)) << peers::read_file(cam.log);
  int status = 0;
  ASSERT_TRUE(cli.wait_exit(60000, &status));
  const std::string out = peers::read_file(dir + "/cli.out");
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;

  expect_recording_status(out, w, h, "");

  auto files = peers::list_dir(dir, ".yuv");
  ASSERT_EQ(files.size(), 1u);
  const std::string raw = peers::read_file(files[0]);
  EXPECT_EQ((long)raw.size() % picture, 0) << raw.size();
  EXPECT_GE((long)raw.size() / picture, 10) << raw.size();
  std::vector<uint8_t> ref = cam.reference_bytes();
  EXPECT_TRUE(gige_peer::match_reference(reinterpret_cast<const uint8_t*>(raw.data()), w, 1, ref, 1, w, h, false).ok);
}

// The engine joins the group given with -g and shows what a sender sends to
// it: the sender's moving ramp (each line one step on from the line above,
// each byte one step on from its left neighbour) whole in the raw file.
TEST(GigeCli, ShowsAndRecordsAMulticastGroup) {
  const uint32_t group = 0xEFFF4D13;  // 239.255.77.19
  const std::string group_text = "239.255.77.19";
  const int port = peers::free_udp_port();
  if (!peers::multicast_works(group, port)) GTEST_SKIP() << "this machine loops no multicast back to local members";
  const std::string dir = peers::make_temp_dir("gige-multicast");
  const int w = 320, h = 240;
  const long picture = (long)w * h * 3 / 2;
  peers::Proc cli({peers::bin_dir() + "/corvano-cli", "-p", "gige", "-P", std::to_string(port), "-g", group_text,
                   "--record", dir, "-s", "12"},
                  dir + "/cli.out");
  peers::Proc tx({peers::bin_dir() + "/gvsp_sender", "-H", group_text, "-p", std::to_string(port), "-W",
                  std::to_string(w), "-E", std::to_string(h), "-f", "25", "-s", "60"},
                 dir + "/sender.out");
  int status = 0;
  ASSERT_TRUE(cli.wait_exit(60000, &status));
  tx.stop();
  const std::string out = peers::read_file(dir + "/cli.out");
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;

  expect_recording_status(out, w, h, peers::read_file(dir + "/sender.out"));

  auto files = peers::list_dir(dir, ".yuv");
  ASSERT_EQ(files.size(), 1u);
  const std::string raw = peers::read_file(files[0]);
  ASSERT_GE((long)raw.size() / picture, 10) << raw.size();
  EXPECT_EQ((long)raw.size() % picture, 0) << raw.size();
  const uint8_t* y = reinterpret_cast<const uint8_t*>(raw.data());
  for (int r = 0; r < h; ++r) {
    if (r > 0) {
      ASSERT_EQ(y[r * w], (y[(r - 1) * w] + 1) % 255) << "line " << r;
    }
    for (int x = 1; x < w; ++x) ASSERT_EQ(y[r * w + x], (y[r * w] + x) % 255) << "line " << r << " byte " << x;
  }
  for (long i = (long)w * h; i < picture; ++i) ASSERT_EQ(y[i], 0x80) << i;
}

}  // namespace
