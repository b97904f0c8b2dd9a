// board_sim's board mode: the command port (streaming state, encode
// parameters, save still, streaming operation), the announcements to the
// player's discovery port and the TCP port a reachability check connects
// to. Every request received is logged, one line each, for tests to read.
#ifndef TOOLS_BOARD_CONTROL_H
#define TOOLS_BOARD_CONTROL_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

struct board_control_options_t {
  std::string bind = "127.0.0.1";  // the board's own address
  int cmd_port = 3100;
  std::string announce_addr = "127.0.0.1";
  int announce_port = 30003;       // 0: no announcements
  int announce_ms = 1000;
  int tcp_port = 80;               // 0: nothing listens
  std::string reply = "good";      // good, loose, bad-checksum, short, long, wrong-id, refuse, none, late, dup
  int late_ms = 6500;
  bool streaming = true;
  bool refuse_stills = false;
  int mux = 0;
  std::string model = "board-sim";
  std::string request_log;
};

// Parses one board-mode option of board_sim; false when `name` is none.
bool board_control_option(board_control_options_t& o, const std::string& name, const char* value);
extern const char* const kBoardControlUsage;

class board_control_t {
 public:
  explicit board_control_t(const board_control_options_t& o);
  ~board_control_t();
  // Opens the sockets and starts the threads; one clear line and false on failure.
  bool start();
  void stop();
  // True once per acknowledged save-still command: the next packet carries a still.
  bool take_still_request() { return still_wanted_.exchange(false); }

 private:
  void command_loop();
  void tcp_loop();
  void announce_loop();
  void log_request(const std::string& line);
  void answer(const std::vector<unsigned char>& req, const void* to, unsigned to_len);

  board_control_options_t o_;
  int cmd_sock_ = -1, tcp_sock_ = -1, announce_sock_ = -1;
  std::atomic<bool> run_{false};
  std::atomic<bool> still_wanted_{false};
  std::vector<std::thread> threads_;
};

#endif
