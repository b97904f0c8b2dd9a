// The command client against board_sim's board mode on loopback: each of
// the simulator's reply switches against the client's results, and the
// simulator's request log as the record of what the client sent.
#include <gtest/gtest.h>

#include <string>

#include "board/ai_encoder_api.h"
#include "live_peers.h"
#include "socket.h"

namespace {

// Starts board_sim as a child process on a loopback address, sends it commands through
// Ai_encoder_api, and checks both the returned codes and the text the simulator logged. SimBoard
// builds its file paths from dir, so dir has to stay declared before them. Its constructor
// launches the process without waiting: a test calls ready(), which polls the log for up to 20
// seconds, before it sends a command.
struct SimBoard {
  std::string dir = peers::make_temp_dir("board_ctl");
  std::string log = dir + "/sim.log";
  std::string requests = dir + "/requests.log";
  std::string ip;
  int port = peers::free_udp_port();
  peers::Proc proc;

  SimBoard(const std::string& board_ip, std::vector<std::string> extra) : ip(board_ip) {
    std::vector<std::string> a = {peers::bin_dir() + "/board_sim", "--no-send", "-n", "1", "-s", "64x64",
                                  "--board", ip, "--cmd-port", std::to_string(port), "--tcp-port", "0",
                                  "--announce", "127.0.0.1:0", "--request-log", requests};
    a.insert(a.end(), extra.begin(), extra.end());
    proc.start(a, log);
  }
  bool ready() {
    return peers::wait_until([&] { return peers::read_file(log).find("answers on port") != std::string::npos; },
                             20000);
  }
  std::string requests_text() { return peers::read_file(requests); }
};

struct Row {
  const char* reply;
  // Expected results of get_streaming_state, get_ai_encode_params and save_still, in that order;
  // the test calls get_ai_encode_params first.
  int state, params, still;
};

TEST(BoardSimControl, ReplySwitches) {
  const Row rows[] = {
      {"good", 1, 0, 0},        {"loose", 1, 0, 0},           {"bad-checksum", -1, -1, -1}, {"short", -1, -1, 523}, {"long", 1, 0, 0},
      {"wrong-id", 4, -1, 523}, {"refuse", 4, -1, 523},       {"none", 4, -1, 523},   {"late", 4, -1, 523},
      {"dup", 1, 0, 0},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    SimBoard sim("127.0.0." + std::to_string(40 + n++), {"--reply", row.reply, "--late-ms", "2000", "--mux", "3"});
    ASSERT_TRUE(sim.ready()) << peers::read_file(sim.log);
    Ai_encoder_api api;
    api.sys()->eth_port = sim.port;
    api.sys()->attempts = 3;
    // Three tries of 500 ms with 20 ms pauses end after about 1.5 seconds, before the 2000 ms
    // given to --late-ms.
    api.sys()->attempt_ms = 500;
    api.sys()->pause_ms = 20;
    api.setBoard_ip(Socket_Str2Addr(sim.ip.c_str()));
    ai_enc_params p{};
    // Differs from the simulator's mux of 3: still 99 after a failed call, it shows the struct was
    // left alone.
    p.mux = 99;
    EXPECT_EQ(api.get_ai_encode_params(&p), row.params);
    EXPECT_EQ(p.mux, row.params == 0 ? 3 : 99);
    if (row.params == 0) {
      EXPECT_EQ(ai_enc_model_name(p), "board-sim");
    }
    EXPECT_EQ(api.get_streaming_state(3), row.state);
    EXPECT_EQ(api.save_still(1, "/tmp/stills dir", 100), row.still);
    std::string req = sim.requests_text();
    // The three lines must be adjacent, so the state command may be logged only once, even in the
    // rows that get no usable reply.
    EXPECT_NE(req.find("params len=6\nstate len=4\nstill len=523 mode=1 avg=100 path=/tmp/stills dir\n"),
              std::string::npos)
        << req;
  }
}

TEST(BoardSimControl, NotStreamingAndOtherMux) {
  SimBoard sim("127.0.0.60", {"--not-streaming", "--mux", "2"});
  ASSERT_TRUE(sim.ready()) << peers::read_file(sim.log);
  Ai_encoder_api api;
  api.sys()->eth_port = sim.port;
  api.setBoard_ip(Socket_Str2Addr(sim.ip.c_str()));
  EXPECT_EQ(api.get_streaming_state(2), 0);
  // A board at another address does not answer for this one.
  api.setBoard_ip(Socket_Str2Addr("127.0.0.61"));
  api.sys()->attempts = 2;
  api.sys()->attempt_ms = 100;
  EXPECT_EQ(api.get_streaming_state(2), 4);
}

}  // namespace
