/*
 * Keeps a list of boards from the senders of UDP datagrams. A thread waits on the socket, records
 * senders and drops silent ones, while boards() hands a copy of the list to other threads. mutex_
 * guards the list and its changed flag together, so a caller sees both in step.
 */
#include "board/board_discovery.h"

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "socket.h"

bool board_list_t::heard(uint32_t ip, int64_t now_ms) {
  for (entry_t& e : boards_) {
    if (e.ip == ip) {
      // A repeat only renews the time; the set of addresses stays the same, so it counts as no
      // change.
      e.last_ms = now_ms;
      return false;
    }
  }
  if (boards_.size() >= kMaxBoards) return false;
  boards_.push_back({ip, now_ms});
  return true;
}

bool board_list_t::purge(int64_t now_ms) {
  size_t before = boards_.size();
  // A board silent for exactly 60000 ms stays; at 60001 it goes.
  boards_.erase(std::remove_if(boards_.begin(), boards_.end(),
                               [&](const entry_t& e) { return now_ms - e.last_ms > kForgetMs; }),
                boards_.end());
  return boards_.size() != before;
}

std::vector<uint32_t> board_list_t::addresses() const {
  std::vector<uint32_t> v;
  for (const entry_t& e : boards_) v.push_back(e.ip);
  return v;
}

std::string board_addr_text(uint32_t ip) {
  char t[20];
  snprintf(t, sizeof t, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
  return t;
}

bool board_discovery_t::start(unsigned short port) {
  stop();
  // The socket layer reports a failed bind as 0: that descriptor is the
  // process's standard input, never ours to poll or close.
  const int s = Socket_UDPServer(port);
  if (s <= 0) return false;
  // The socket and run_ are set before the thread starts, since run() reads both at once.
  sock_ = s;
  run_ = true;
  thread_ = std::thread(&board_discovery_t::run, this);
  return true;
}

void board_discovery_t::stop() {
  run_ = false;
  // The thread is joined before the socket is closed, so it never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (sock_ >= 0) Socket_Close(sock_);
  sock_ = -1;
}

std::vector<uint32_t> board_discovery_t::boards(bool* changed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (changed) {
    *changed = changed_;
    changed_ = false;
  }
  return list_.addresses();
}

void board_discovery_t::run() {
  auto now = [] {
    return (int64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  uint8_t buf[4096];
  while (run_) {
    // Short waits so stop() never waits long for the thread.
    if (Socket_IsRxPacketMS(sock_, 200) > 0) {
      unsigned ip = 0;
      unsigned short port = 0;
      if (Socket_ReceiveFrom(sock_, buf, sizeof buf, &ip, &port) >= 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_ |= list_.heard(ip, now());
      }
    }
    // Runs on quiet passes too, or a vanished board would stay listed until another one sent
    // something.
    std::lock_guard<std::mutex> lock(mutex_);
    changed_ |= list_.purge(now());
  }
}
