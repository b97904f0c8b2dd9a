// corvano-cli on aravis's fake camera: the GigE stream shown in the CLI's own
// X11 window and recorded raw, the way a user runs it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <vector>

#include "gige_camera.h"
#include "live_peers.h"

namespace {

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

  // The last statistics line: the camera's size, raw video, pictures shown.
  const std::regex line("actions=(\\S+) size=(\\d+)x(\\d+) .*shown=(\\d+) .*video=(\\S+)");
  std::string last;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) last = it->str();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(last, m, line)) << out;
  EXPECT_EQ(m[1].str(), "stream+record") << last;
  EXPECT_EQ(std::stoi(m[2]), w) << last;
  EXPECT_EQ(std::stoi(m[3]), h) << last;
  EXPECT_GT(std::stoi(m[4]), 10) << last;
  EXPECT_EQ(m[5].str(), "raw") << last;

  auto files = peers::list_dir(dir, ".yuv");
  ASSERT_EQ(files.size(), 1u);
  const std::string raw = peers::read_file(files[0]);
  EXPECT_EQ((long)raw.size() % picture, 0) << raw.size();
  EXPECT_GE((long)raw.size() / picture, 10) << raw.size();
  std::vector<uint8_t> ref = cam.reference_bytes();
  EXPECT_TRUE(gige_peer::match_reference(reinterpret_cast<const uint8_t*>(raw.data()), w, 1, ref, 1, w, h, false).ok);
}

}  // namespace
