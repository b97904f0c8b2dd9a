// Shared pieces of the live-input tests: real peers as child processes,
// free ports, the engine loaded by name, and a picture counter on the
// overlay callback.
#ifndef TESTS_ENGINE_LIVE_PEERS_H
#define TESTS_ENGINE_LIVE_PEERS_H

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvanoapi.h"

extern char** environ;

namespace peers {

inline std::string bin_dir() {
  const char* d = getenv("CORVANO_BIN_DIR");
  return d ? d : ".";
}
inline std::string source_dir() {
  const char* d = getenv("CORVANO_SOURCE_DIR");
  return d ? d : "..";
}

inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Polls until pred() holds or the time-out passes; the result of pred().
inline bool wait_until(const std::function<bool()>& pred, int timeout_ms, int step_ms = 20) {
  int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return pred();
}

inline std::string make_temp_dir(const char* tag) {
  std::string t = std::string("/tmp/corvano-") + tag + "-XXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back('\0');
  const char* d = mkdtemp(buf.data());
  return d ? d : "/tmp";
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::vector<std::string> list_dir(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  return out;
}

// A child process (a real peer), stopped by its pid when the object goes.
class Proc {
 public:
  Proc() = default;
  explicit Proc(const std::vector<std::string>& argv, const std::string& log = "/dev/null") { start(argv, log); }
  ~Proc() { stop(); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  bool start(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
    stop();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int r = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0) pid_ = -1;
    return pid_ > 0;
  }

  bool alive() {
    if (pid_ <= 0) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // SIGTERM, then SIGKILL after a bounded wait.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    for (int i = 0; i < 150; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  // Waits (bounded) for the process to end by itself; true when it did.
  bool wait_exit(int timeout_ms, int* status = nullptr) {
    int64_t end = now_ms() + timeout_ms;
    while (pid_ > 0 && now_ms() < end) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        if (status) *status = st;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid_ <= 0;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A port nobody uses right now (the kernel's pick), for UDP or TCP.
inline int free_port(int type) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  if (bind(s, (sockaddr*)&a, sizeof(a)) == 0) {
    socklen_t len = sizeof(a);
    getsockname(s, (sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
  }
  close(s);
  return port;
}
inline int free_udp_port() { return free_port(SOCK_DGRAM); }
inline int free_tcp_port() { return free_port(SOCK_STREAM); }

inline bool udp_port_free(int port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons((uint16_t)port);
  bool ok = bind(s, (sockaddr*)&a, sizeof(a)) == 0;
  close(s);
  return ok;
}

// An even UDP port whose neighbour is free too (RTP and RTCP).
inline int free_rtp_port() {
  for (int i = 0; i < 50; ++i) {
    int p = free_udp_port() & ~1;
    if (p > 1024 && udp_port_free(p) && udp_port_free(p + 1)) return p;
  }
  return 0;
}

inline bool tcp_listening(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  bool ok = connect(s, (sockaddr*)&a, sizeof(a)) == 0;
  close(s);
  return ok;
}

// Sends datagrams to 127.0.0.1 (or the given host-order address).
class UdpSender {
 public:
  UdpSender() : s_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~UdpSender() { close(s_); }
  void send(const void* data, size_t n, int port, uint32_t ip = INADDR_LOOPBACK) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons((uint16_t)port);
    sendto(s_, data, n, 0, (sockaddr*)&a, sizeof(a));
  }

 private:
  int s_;
};

// Receives datagrams on a port of 127.0.0.1.
class UdpReceiver {
 public:
  explicit UdpReceiver(int port) : s_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    bound_ = bind(s_, (sockaddr*)&a, sizeof(a)) == 0;
    int size = 4 << 20;
    setsockopt(s_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    timeval tv{0, 200000};
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~UdpReceiver() { close(s_); }
  bool bound() const { return bound_; }
  // One datagram, or an empty vector after 200 ms.
  std::vector<uint8_t> recv() const {
    std::vector<uint8_t> b(70000);
    ssize_t n = ::recv(s_, b.data(), b.size(), 0);
    b.resize(n > 0 ? (size_t)n : 0);
    return b;
  }

 private:
  int s_;
  bool bound_ = false;
};

// The engine, loaded by name like a host loads it.
class Engine {
 public:
  Engine() {
    std::string path = bin_dir() + "/libcorvano64.so";
    lib_ = dlopen(path.c_str(), RTLD_NOW);
    if (!lib_) return;
    auto get = reinterpret_cast<corvano_get_handle_fn>(dlsym(lib_, "corvano_get_handle"));
    api_ = get ? get() : nullptr;
  }
  ~Engine() {
    if (h_ && api_) api_->Corvano_close(h_);
    // The library stays loaded: engine threads of other tests in this
    // process may still be winding down inside it.
  }
  const corvano_t* api() const { return api_; }
  corvano_handle_t open(int hw_acc = 0, int flags = 0, int w = 0, int h = 0) {
    corvano_setup_t s{};
    s.hw_acc = hw_acc;
    s.flags = flags;
    s.width = w;
    s.height = h;
    api_->Corvano_open(s, &h_);
    return h_;
  }
  void close() {
    if (h_) api_->Corvano_close(h_);
    h_ = 0;
  }
  corvano_handle_t h() const { return h_; }
  corvano_info_t info(int reset = 0) const {
    corvano_info_t i{};
    api_->Corvano_get_info(h_, &i, reset);
    return i;
  }
  // Stops streaming; the milliseconds the call took.
  int64_t stop_streaming() {
    int64_t t0 = now_ms();
    api_->Corvano_stop(h_, 1 << STREAMING_BIT);
    return now_ms() - t0;
  }

 private:
  void* lib_ = nullptr;
  const corvano_t* api_ = nullptr;
  corvano_handle_t h_ = 0;
};

// What the overlay callback saw.
struct Pictures {
  std::atomic<int> count{0};
  std::atomic<int> width{0}, height{0}, stride{0};
  std::atomic<uint32_t> fmt{0};
  std::atomic<int> bad_args{0};
  std::atomic<int> delay_ms{0};  // a slow host

  static void on_picture(void* param, int32_t reserved, uint32_t pix_fmt, int32_t w, int32_t h, int32_t stride,
                         void* pixels, void* unused) {
    Pictures* p = static_cast<Pictures*>(param);
    if (reserved != 0 || unused != nullptr || !pixels || w <= 0 || h <= 0) p->bad_args++;
    // Touch the first and last byte: the pixels must be readable for the call.
    volatile uint8_t first = static_cast<uint8_t*>(pixels)[0];
    volatile uint8_t last = static_cast<uint8_t*>(pixels)[(size_t)stride * h - 1];
    (void)first;
    (void)last;
    p->width = w;
    p->height = h;
    p->stride = stride;
    p->fmt = pix_fmt;
    p->count++;
    if (int d = p->delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  }
};

// ffmpeg with the flags every sender here shares.
inline std::vector<std::string> ffmpeg_args(std::initializer_list<std::string> rest) {
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
  a.insert(a.end(), rest);
  return a;
}

// Live test pattern: 25 fps H.264, constant bit rate, one key frame a second.
constexpr int kSenderKbps = 300;
inline std::vector<std::string> live_video_input(const std::string& size) {
  return {"-re", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25"};
}
inline std::vector<std::string> live_video_codec(int seconds) {
  const std::string rate = std::to_string(kSenderKbps) + "k";
  return {"-t",       std::to_string(seconds),
          "-c:v",     "libx264",
          "-preset",  "ultrafast",
          "-tune",    "zerolatency",
          "-g",       "25",
          "-pix_fmt", "yuv420p",
          "-b:v",     rate,
          "-minrate", rate,
          "-maxrate", rate,
          "-bufsize", std::to_string(kSenderKbps / 2) + "k",
          "-x264-params", "nal-hrd=cbr"};
}
inline std::vector<std::string> live_video_args(const std::string& size, int seconds) {
  std::vector<std::string> a = live_video_input(size);
  for (auto& x : live_video_codec(seconds)) a.push_back(x);
  return a;
}

inline std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A group address of the administratively scoped range, different per run.
inline uint32_t test_group() {
  uint32_t r = (uint32_t)(getpid() ^ now_ms());
  return (239u << 24) | (255u << 16) | ((r >> 8) & 0xFF) << 8 | ((r & 0xFE) + 1);
}

inline std::string addr_text(uint32_t ip) {
  char t[16];
  snprintf(t, sizeof(t), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return t;
}

// Whether this machine delivers multicast sent on it to a local member
// (the loopback device carries multicast after scripts/net_setup.sh).
inline bool multicast_works(uint32_t group, int port) {
  int r = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(r, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(group);
  a.sin_port = htons((uint16_t)port);
  bool ok = bind(r, (sockaddr*)&a, sizeof(a)) == 0;
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(INADDR_ANY);
  ok = ok && setsockopt(r, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0;
  timeval tv{0, 300000};
  setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (ok) {
    UdpSender s;
    const char ping[] = "ping";
    s.send(ping, sizeof(ping), port, group);
    char buf[16];
    ok = recv(r, buf, sizeof(buf), 0) == (ssize_t)sizeof(ping);
  }
  close(r);
  return ok;
}

}  // namespace peers

#endif
