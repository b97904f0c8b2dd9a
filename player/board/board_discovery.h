// Boards announce themselves by sending any datagram to the player's
// discovery port; the sender's address is the announcement. The list keeps
// the boards heard in the last minute, in the order first heard.
#ifndef PLAYER_BOARD_DISCOVERY_H
#define PLAYER_BOARD_DISCOVERY_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

constexpr unsigned short kDiscoveryPort = 30003;

// The list itself, with the clock handed in: no socket, no thread.
class board_list_t {
 public:
  static constexpr size_t kMaxBoards = 64;
  static constexpr int64_t kForgetMs = 60000;

  // A datagram from `ip` at now_ms; true when the list changed. A new
  // sender is not taken while the list is full: the boards already
  // listed keep their places under a flood of senders.
  bool heard(uint32_t ip, int64_t now_ms);
  // Drops boards not heard for more than a minute; true when any went.
  bool purge(int64_t now_ms);
  std::vector<uint32_t> addresses() const;

 private:
  struct entry_t {
    uint32_t ip;
    int64_t last_ms;
  };
  std::vector<entry_t> boards_;
};

// The discovery thread: listens on the port, feeds the list, purges it.
class board_discovery_t {
 public:
  board_discovery_t() = default;
  ~board_discovery_t() { stop(); }
  board_discovery_t(const board_discovery_t&) = delete;
  board_discovery_t& operator=(const board_discovery_t&) = delete;

  // Binds the port and starts the thread; false when the port can't be bound.
  bool start(unsigned short port = kDiscoveryPort);
  void stop();
  // The current list; `changed` (when given) gets whether it changed since
  // the last call that asked, and the flag is cleared.
  std::vector<uint32_t> boards(bool* changed = nullptr);

 private:
  void run();

  int sock_ = -1;
  std::atomic<bool> run_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  board_list_t list_;
  bool changed_ = false;
};

std::string board_addr_text(uint32_t ip);

#endif
