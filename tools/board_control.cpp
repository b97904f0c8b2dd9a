/*
 * Plays the board's side of a UDP command protocol, with replies that can be spoiled on request to
 * try out the player. Options are parsed first; start() then opens the sockets and only after that
 * the threads: one answers commands, and optional ones accept TCP connections and send
 * announcements. The threads share the options and the run_ flag, which stop() clears before it
 * joins them and closes the sockets. A received request is checked, logged and matched by id, and
 * its reply passes through the chosen reply kind before it is sent.
 */
#include "board_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <mutex>

namespace {

// The board's own wire code, kept apart from the player's.
constexpr unsigned char kSync = 0xA5;
// A message is sync, id, checksum and length, then the payload; the length counts only the bytes
// after these four.
constexpr unsigned char kIdExt = 3, kIdOperation = 43, kIdMuxState = 59, kIdAck = 0xFF;
// Sent as two bytes, low one first, at offset 4: 267 travels as 0x0B 0x01.
constexpr unsigned kSubParams = 267, kSubStills = 281;

// Adds up all bytes except the checksum's own place at index 2, modulo 256. A5 3B 00 00 gives E0.
unsigned char sum_of(const std::vector<unsigned char>& m) {
  unsigned s = 0;
  for (size_t i = 0; i < m.size(); i++)
    if (i != 2) s += m[i];
  return (unsigned char)s;
}

// Works on a copy of at least three bytes. Any later change to the message needs sealing again.
std::vector<unsigned char> seal(std::vector<unsigned char> m) {
  m[2] = sum_of(m);
  return m;
}

// Low byte first: 4000000 in four bytes becomes 00 09 3D 00. The vector must already reach at + n.
void put_le(std::vector<unsigned char>& m, size_t at, unsigned v, int n) {
  for (int i = 0; i < n; i++) m[at + i] = (unsigned char)(v >> (8 * i));
}

// Returns the socket, or -1 with nothing left open. Port 0 lets the system choose.
int udp_bound(const std::string& ip, int port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  if (s < 0 || inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 || bind(s, (sockaddr*)&a, sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

// Keeps appended lines whole, also between several boards in one process.
std::mutex g_log_mutex;

}  // namespace

const char* const kBoardControlUsage =
    "Board mode (answers the player's commands):\n"
    "      --board IP         the board's own address; commands, announcements and\n"
    "                         the reachability port are bound to it\n"
    "      --cmd-port N       command port (3100)\n"
    "      --announce IP:N    where to announce the board (127.0.0.1:30003); N 0: never\n"
    "      --announce-ms N    announcement interval (1000)\n"
    "      --tcp-port N       reachability port (80); 0: none\n"
    "      --reply KIND       how to answer: good, loose, bad-checksum, short, long,\n"
    "                         wrong-id, refuse, none, late, dup (good); loose: the\n"
    "                         parameter record without its sub-command, an ack\n"
    "                         naming no id with a trailing byte outside its sum\n"
    "      --late-ms N        delay of a late reply (6500)\n"
    "      --not-streaming    report the mux as not streaming\n"
    "      --refuse-stills    refuse the save-still command only\n"
    "      --mux N            the active mux in the parameters, 0..255 (0)\n"
    "      --request-log FILE one line per received request\n";

// False means the name is not one of these, so the caller can try it elsewhere; a bad value ends
// the program with status 2.
bool board_control_option(board_control_options_t& o, const std::string& name, const char* value) {
  // Reads value at the moment of the call. Base 0 also takes hex, so 0x50 is 80, and 010 is 8;
  // empty text and trailing characters are refused.
  auto num = [&](long lo, long hi) {
    char* end = nullptr;
    long v = strtol(value, &end, 0);
    if (!value[0] || *end || v < lo || v > hi) {
      fprintf(stderr, "board_sim: --%s must be %ld..%ld, not '%s' (see --help)\n", name.c_str(), lo, hi, value);
      exit(2);
    }
    return (int)v;
  };
  if (name == "board") {
    o.bind = value;
  } else if (name == "cmd-port") {
    o.cmd_port = num(1, 65535);
  } else if (name == "announce") {
    std::string s = value;
    size_t c = s.rfind(':');
    if (c == std::string::npos) {
      fprintf(stderr, "board_sim: --announce needs IP:PORT, not '%s' (see --help)\n", value);
      exit(2);
    }
    o.announce_addr = s.substr(0, c);
    std::string port = s.substr(c + 1);
    const char* keep = value;
    // num() looks at value through its reference, so value points at the port part for one call
    // and is put back before that string goes away.
    value = port.c_str();
    o.announce_port = num(0, 65535);
    value = keep;
  } else if (name == "announce-ms") {
    o.announce_ms = num(10, 600000);
  } else if (name == "tcp-port") {
    o.tcp_port = num(0, 65535);
  } else if (name == "reply") {
    // Except for "good", each kind has its branch in command_loop(); one added only here would be
    // answered like "good".
    static const char* kinds[] = {"good", "loose", "bad-checksum", "short", "long", "wrong-id", "refuse", "none", "late", "dup"};
    bool ok = false;
    for (const char* k : kinds) ok |= std::string(value) == k;
    if (!ok) {
      fprintf(stderr, "board_sim: unknown --reply '%s' (see --help)\n", value);
      exit(2);
    }
    o.reply = value;
  } else if (name == "late-ms") {
    o.late_ms = num(0, 600000);
  } else if (name == "not-streaming") {
    o.streaming = false;
  } else if (name == "refuse-stills") {
    o.refuse_stills = true;
  } else if (name == "mux") {
    o.mux = num(0, 255);
  } else if (name == "request-log") {
    o.request_log = value;
  } else {
    return false;
  }
  return true;
}

board_control_t::board_control_t(const board_control_options_t& o) : o_(o) {}

board_control_t::~board_control_t() { stop(); }

// On failure the sockets opened so far stay in their members, and stop() or the destructor closes
// them.
bool board_control_t::start() {
  cmd_sock_ = udp_bound(o_.bind, o_.cmd_port);
  if (cmd_sock_ < 0) {
    fprintf(stderr, "board_sim: cannot bind the command port %s:%d\n", o_.bind.c_str(), o_.cmd_port);
    return false;
  }
  if (o_.tcp_port) {
    tcp_sock_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Allows a quick restart while connections of an earlier run still linger in TIME_WAIT.
    setsockopt(tcp_sock_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)o_.tcp_port);
    inet_pton(AF_INET, o_.bind.c_str(), &a.sin_addr);
    if (bind(tcp_sock_, (sockaddr*)&a, sizeof a) != 0 || listen(tcp_sock_, 8) != 0) {
      fprintf(stderr, "board_sim: cannot listen on %s:%d\n", o_.bind.c_str(), o_.tcp_port);
      return false;
    }
  }
  if (o_.announce_port) {
    announce_sock_ = udp_bound(o_.bind, 0);
    if (announce_sock_ < 0) {
      fprintf(stderr, "board_sim: cannot bind an announcement socket to %s\n", o_.bind.c_str());
      return false;
    }
  }
  if (!o_.request_log.empty()) {
    // Empties an old log and finds an unwritable path before any thread runs; log_request() only
    // appends.
    FILE* f = fopen(o_.request_log.c_str(), "w");
    if (!f) {
      fprintf(stderr, "board_sim: cannot write %s\n", o_.request_log.c_str());
      return false;
    }
    fclose(f);
  }
  // Set before the threads start, or their loops would end at once.
  run_ = true;
  threads_.emplace_back(&board_control_t::command_loop, this);
  if (tcp_sock_ >= 0) threads_.emplace_back(&board_control_t::tcp_loop, this);
  if (announce_sock_ >= 0) threads_.emplace_back(&board_control_t::announce_loop, this);
  fprintf(stderr, "board_sim: board %s answers on port %d\n", o_.bind.c_str(), o_.cmd_port);
  return true;
}

void board_control_t::stop() {
  run_ = false;
  // Joined before the sockets close, so no thread polls a closed descriptor. The loops wake at
  // least every 100 ms or so. Cleared threads and -1 sockets make a second call harmless.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  for (int* s : {&cmd_sock_, &tcp_sock_, &announce_sock_}) {
    if (*s >= 0) close(*s);
    *s = -1;
  }
}

void board_control_t::log_request(const std::string& line) {
  fprintf(stderr, "board_sim: request %s\n", line.c_str());
  if (o_.request_log.empty()) return;
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (FILE* f = fopen(o_.request_log.c_str(), "a")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

void board_control_t::tcp_loop() {
  while (run_) {
    pollfd p{tcp_sock_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int c = accept(tcp_sock_, nullptr, nullptr);
    // The completed connection is the whole answer; no data is exchanged.
    if (c >= 0) close(c);
  }
}

void board_control_t::announce_loop() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)o_.announce_port);
  inet_pton(AF_INET, o_.announce_addr.c_str(), &to.sin_addr);
  auto next = std::chrono::steady_clock::now();
  while (run_) {
    if (std::chrono::steady_clock::now() >= next) {
      static const char kHello[] = "board_sim";
      sendto(announce_sock_, kHello, sizeof kHello - 1, 0, (sockaddr*)&to, sizeof to);
      // Advances from the planned time, not from now, so small delays do not add up.
      next += std::chrono::milliseconds(o_.announce_ms);
    }
    usleep(20000);
  }
}

void board_control_t::command_loop() {
  struct pending_t {
    std::chrono::steady_clock::time_point due;
    std::vector<unsigned char> bytes;
    sockaddr_in to;
  };
  std::vector<pending_t> late;
  while (run_) {
    auto now = std::chrono::steady_clock::now();
    // After an erase the next entry moves into place i, so i advances only when nothing was
    // removed.
    for (size_t i = 0; i < late.size();) {
      if (late[i].due <= now) {
        sendto(cmd_sock_, late[i].bytes.data(), late[i].bytes.size(), 0, (sockaddr*)&late[i].to, sizeof late[i].to);
        late.erase(late.begin() + (long)i);
      } else {
        i++;
      }
    }
    pollfd p{cmd_sock_, POLLIN, 0};
    // The short timeout also paces the late replies, which must go out even when no request
    // arrives.
    if (poll(&p, 1, 20) <= 0) continue;
    unsigned char buf[4096];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(cmd_sock_, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
    if (n <= 0) continue;
    std::vector<unsigned char> req(buf, buf + n);
    // Room for a path of up to 512 bytes plus the text around it.
    char line[700];
    // The board checks every request: sync, length byte, checksum.
    if (req.size() < 4 || req[0] != kSync || req[3] != ((req.size() - 4) & 0xFF) || sum_of(req) != req[2]) {
      snprintf(line, sizeof line, "malformed len=%zu", req.size());
      log_request(line);
      continue;
    }
    std::vector<unsigned char> reply;
    bool still_ok = false;
    unsigned char id = req[1];
    unsigned sub = req.size() >= 6 ? (unsigned)(req[4] | req[5] << 8) : 0;
    if (id == kIdMuxState && req.size() == 4) {
      log_request("state len=4");
      reply.assign(12, 0);
      reply[0] = kSync, reply[1] = kIdMuxState, reply[3] = 8;
      // The payload has one byte for each of eight muxes: mux 2 sets byte 6. From 8 up there is no
      // place and all stay 0.
      if (o_.mux < 8) reply[4 + o_.mux] = o_.streaming ? 1 : 0;
    } else if (id == kIdExt && sub == kSubParams && req.size() == 6) {
      log_request("params len=6");
      reply.assign(79, 0);
      reply[0] = kSync, reply[1] = kIdExt, reply[3] = 75;
      put_le(reply, 4, kSubParams, 2);
      reply[6] = 80, reply[7] = 1, reply[8] = 70, reply[9] = 30, reply[10] = 1;
      put_le(reply, 11, 4000000, 4);
      put_le(reply, 15, 1000000, 4);
      reply[19] = (unsigned char)o_.mux;
      reply[21] = 30;
      put_le(reply, 23, 10, 2);
      // The name fills bytes 49 to 78, the end of the record; a name of 30 bytes therefore has no
      // terminator.
      memcpy(&reply[49], o_.model.data(), std::min<size_t>(o_.model.size(), 30));
    } else if (id == kIdExt && sub == kSubStills && req.size() == 523) {
      // The top byte is cast first, as shifting it as an int could reach the sign bit.
      unsigned avg = (unsigned)(req[7] | req[8] << 8 | req[9] << 16 | (unsigned)req[10] << 24);
      bool terminated = req[522] == 0;
      // The path field is 512 bytes from offset 11, hence the length of 523. strnlen() stays
      // inside it even when no zero ends it.
      std::string path((const char*)&req[11], strnlen((const char*)&req[11], 512));
      snprintf(line, sizeof line, "still len=523 mode=%d avg=%u path=%s%s", req[6], avg, path.c_str(),
               terminated ? "" : " unterminated");
      log_request(line);
      still_ok = terminated && o_.reply != "refuse" && !o_.refuse_stills;
      // 0xBB accepts and 0xCC refuses; byte 5 names the id being answered.
      reply = {kSync, kIdAck, 0, 3, (unsigned char)(still_ok ? 0xBB : 0xCC), kIdExt, 0};
    } else if (id == kIdOperation && req.size() == 6) {
      snprintf(line, sizeof line, "operation len=6 mux=%d op=%d", req[4], req[5]);
      log_request(line);
      continue;  // no reply awaited
    } else {
      snprintf(line, sizeof line, "unknown id=%d sub=%u len=%zu", id, sub, req.size());
      log_request(line);
      reply = {kSync, kIdAck, 0, 3, 0xCC, id, 0};
    }
    // From here on, kinds that should stay valid seal again after their change, while
    // bad-checksum, short and long deliberately do not.
    reply = seal(reply);
    const std::string& k = o_.reply;
    if (k == "refuse" && !still_ok) reply = seal({kSync, kIdAck, 0, 3, 0xCC, id, 0});
    if (k == "loose") {
      // Forms a board may use: no sub-command in the parameter record; an
      // ack naming no id, its trailing byte outside the six-byte checksum.
      if (reply[1] == kIdExt && reply.size() == 79) {
        reply[4] = reply[5] = 0;
        reply = seal(reply);
      } else if (reply[1] == kIdAck && reply.size() == 7) {
        reply[5] = 0;
        reply.resize(6);
        reply = seal(reply);
        reply.push_back(0x5C);
      }
    }
    if (k == "bad-checksum") reply[2] ^= 0x5A;
    // The length byte is left as it was, so it no longer matches the size.
    if (k == "short") reply.resize(reply.size() - 2);
    if (k == "long") reply.insert(reply.end(), {0x11, 0x22, 0x33});
    if (k == "wrong-id") {
      // An ack gets the id 0x42, others the next id, so 59 becomes 60. Sealing again leaves the id
      // as the only thing wrong.
      reply[1] = (unsigned char)(reply[1] == kIdAck ? 0x42 : reply[1] + 1);
      if (reply.size() > 5) reply[5] = 0x42;
      reply = seal(reply);
    }
    // Set before the ack goes out, and also when that ack is spoiled or late; with "none" the
    // still is not taken.
    if (still_ok && k != "none") still_wanted_ = true;
    if (k == "none") continue;
    if (k == "late") {
      late.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(o_.late_ms), reply, from});
      continue;
    }
    sendto(cmd_sock_, reply.data(), reply.size(), 0, (sockaddr*)&from, sizeof from);
    if (k == "dup") sendto(cmd_sock_, reply.data(), reply.size(), 0, (sockaddr*)&from, sizeof from);
  }
}
