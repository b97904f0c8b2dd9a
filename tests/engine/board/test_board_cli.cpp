// corvano-cli on the encoder-board protocol, fed by board_sim, paced or not.
#include <gtest/gtest.h>

#include <regex>

#include "live_peers.h"

using namespace peers;

namespace {

// Runs the player and the simulator as separate processes and judges the result from the player's
// log, once with pacing and once without.
TEST(BoardCli, ShowsTheSimulatorsStream) {
  for (bool paced : {false, true}) {
    std::string dir = make_temp_dir("board_cli");
    int port = free_udp_port();
    std::vector<std::string> cli = {bin_dir() + "/corvano-cli", "-p", "board", "-P", std::to_string(port),
                                    "--seconds", "6"};
    if (paced) cli.push_back("--pace");
    Proc host(cli, dir + "/cli.log");
    // The port stops being free once the player has bound it. UDP packets sent earlier would be
    // lost, so the simulator starts only after this.
    ASSERT_TRUE(wait_until([port] { return !udp_port_free(port); }, 10000));
    Proc sim({bin_dir() + "/board_sim", "-p", std::to_string(port), "-n", "90", "-s", "320x180"}, dir + "/sim.log");
    // The player ends by itself after its 6 seconds; the longer limit only bounds a hang.
    ASSERT_TRUE(host.wait_exit(30000));
    std::string out = read_file(dir + "/cli.log");
    EXPECT_NE(out.find("size=320x180"), std::string::npos) << out;
    const std::regex shown_re("shown=([0-9]+)");
    // The log may hold several counts, so the highest one is kept. Requiring 30 of the 90 frames
    // sent leaves room for skipped ones.
    int shown = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), shown_re), end; it != end; ++it)
      shown = std::max(shown, std::stoi((*it)[1]));
    EXPECT_GE(shown, 30) << out;
  }
}

// An option lacking its value and an unknown fault kind must both end with status 2, while asking
// for help is a success with status 0.
TEST(BoardCli, BadArgumentsGiveOneLine) {
  std::string dir = make_temp_dir("board_cli");
  Proc cli({bin_dir() + "/corvano-cli", "-p", "board", "-P", "5000", "--background"}, dir + "/cli.log");
  int status = 0;
  ASSERT_TRUE(cli.wait_exit(10000, &status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  Proc sim({bin_dir() + "/board_sim", "--fault", "nonsense@1", "-p", "5000"}, dir + "/sim.log");
  ASSERT_TRUE(sim.wait_exit(10000, &status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  Proc help({bin_dir() + "/board_sim", "--help"}, dir + "/help.log");
  ASSERT_TRUE(help.wait_exit(10000, &status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(read_file(dir + "/help.log").find("--fault KIND@N"), std::string::npos);
}

}  // namespace
