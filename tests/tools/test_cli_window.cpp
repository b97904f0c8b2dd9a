// corvano-cli --window: the engine renders into a plain X11 window of the
// CLI's own while a real sender streams to it.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_peers.h"

namespace {

// The path comes from the shared test helper, so both the fixture tests and run_cli start the same
// binary.
std::string cli() { return peers::bin_dir() + "/corvano-cli"; }

struct CliRun {
  int exit_code = -1;
  std::string output;  // standard output and error together
};

// Runs the CLI to its own end and returns what it wrote to `log`. exit_code stays -1 when the
// process cannot be started, outlives `timeout_ms` or dies from a signal. In the last two cases
// the output is still read, so a failing check can print it.
CliRun run_cli(const std::vector<std::string>& args, const std::string& log, int timeout_ms) {
  peers::Proc p;
  CliRun r;
  std::vector<std::string> argv = {cli()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!p.start(argv, log)) return r;
  int status = 0;
  if (p.wait_exit(timeout_ms, &status) && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.output = peers::read_file(log);
  return r;
}

class CliWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can rely on DISPLAY being
    // set and on dir_ naming a directory.
    if (!getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: --window needs an X server (xvfb-run)";
    dir_ = peers::make_temp_dir("cli-window");
  }
  std::string dir_;
};

// The most pictures shown in the window that a statistics line reported.
int shown_so_far(const std::string& output) {
  // Static because the function is called again on each poll of a growing log, and building a
  // regex is costly.
  static const std::regex counts("decoded=(\\d+) shown=(\\d+)");
  // Text without a statistics line gives 0. With "shown=3" and later "shown=28" the result is 28.
  int shown = 0;
  for (std::sregex_iterator it(output.begin(), output.end(), counts), end; it != end; ++it)
    shown = std::max(shown, std::stoi((*it)[2]));
  return shown;
}

TEST_F(CliWindow, ShowsTheStreamInItsOwnWindow) {
  const int port = peers::free_udp_port();
  peers::Proc sender(peers::concat(peers::concat(peers::ffmpeg_args({}), peers::live_video_args("320x240", 30)),
                                   {"-f", "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"}),
                     dir_ + "/sender.out");
  // Runs until a second's worth of pictures was shown in the window (a
  // loaded machine may need a while to get there), then Ctrl-C.
  const std::string log = dir_ + "/cli.out";
  // The run limit of 120 is longer than the 90000 ms wait below, so it is the interrupt that ends
  // the run and the "interrupted" line can be expected.
  peers::Proc cli_proc({cli(), "-p", "udpts", "-P", std::to_string(port), "--window", "400x300", "-s", "120"}, log);
  // The result is kept rather than asserted here, so that the CLI is interrupted and waited for
  // even when too few pictures came.
  const bool shown = peers::wait_until([&] { return shown_so_far(peers::read_file(log)) > 25; }, 90000, 200);
  kill(cli_proc.pid(), SIGINT);
  int status = 0;
  // Fatal on failure, because `status` says nothing until the process has ended.
  ASSERT_TRUE(cli_proc.wait_exit(30000, &status)) << peers::read_file(log);
  const std::string output = peers::read_file(log);
  EXPECT_TRUE(shown) << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("interrupted: stopping"), std::string::npos) << output;
}

TEST_F(CliWindow, ShowsTheStreamThroughAStabiliser) {
  const int port = peers::free_udp_port();
  peers::Proc sender(peers::concat(peers::concat(peers::ffmpeg_args({}), peers::live_video_args("320x240", 30)),
                                   {"-f", "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"}),
                     dir_ + "/sender.out");
  CliRun r = run_cli({"-p", "udpts", "-P", std::to_string(port), "--window", "400x300", "--stabilizer", "2", "-s", "5"},
                     dir_ + "/stab.out", 30000);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("stabilizer 2 of 2"), std::string::npos) << r.output;
  const std::regex counts("decoded=(\\d+) shown=(\\d+)");
  std::smatch m;
  std::string last;
  // Keeps the final statistics match only. It stays empty when there was none, and the assertion
  // below then stops the test before m[2] is converted.
  for (std::sregex_iterator it(r.output.begin(), r.output.end(), counts), end; it != end; ++it) last = it->str();
  ASSERT_TRUE(std::regex_search(last, m, counts)) << r.output;
  EXPECT_GT(std::stoi(m[2]), 25) << r.output;
}

TEST_F(CliWindow, BadSizeOrNoDisplayFailWithOneLine) {
  for (const char* size : {"--window=10x10", "--window=640x", "--window=9000x100", "--window=640x480junk"}) {
    CliRun r = run_cli({"-p", "udpts", "-P", "47051", size}, dir_ + "/bad.out", 30000);
    EXPECT_EQ(r.exit_code, 2) << size << ": " << r.output;
    // rfind with position 0 matches at the very start only, so nothing may be printed before the
    // error.
    EXPECT_EQ(r.output.rfind("corvano-cli: --window needs a size", 0), 0u) << r.output;
    // Removing the log keeps one case's output from being taken for that of the next.
    unlink((dir_ + "/bad.out").c_str());
  }
  // The size as the next argument, and no size at all.
  for (std::vector<std::string> args : {std::vector<std::string>{"--window", "320x200"},
                                        std::vector<std::string>{"--window"}}) {
    // Added after --window on purpose: in the second case "-p" follows it directly and must be
    // read as the next option, not as a size.
    args.insert(args.end(), {"-p", "udpts", "-P", "47052", "-s", "1"});
    CliRun r = run_cli(args, dir_ + "/ok.out", 60000);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    unlink((dir_ + "/ok.out").c_str());
  }
  // Copied into a string, because the pointer from getenv may not outlive the unsetenv below.
  const std::string display = getenv("DISPLAY");
  unsetenv("DISPLAY");
  CliRun r = run_cli({"-p", "udpts", "-P", "47053", "--window"}, dir_ + "/nodisplay.out", 30000);
  // Put back before the checks, since the environment is shared by all tests in this process.
  setenv("DISPLAY", display.c_str(), 1);
  // A missing display gives 1, whereas a malformed size above gives 2.
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("corvano-cli: --window: no X display"), std::string::npos) << r.output;
}

}  // namespace
