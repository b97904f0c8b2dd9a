// Real-world sender behaviour played against a running engine: clips
// encoded once by ffmpeg at an encoder's defaults (B-frames on), ffmpeg
// senders that join, restart, pause, change size or PIDs, a relay that
// loses a burst of datagrams, and an engine instance whose pictures are
// timed on the overlay callback. Shared by the field tests and the join
// sweep.
#ifndef TESTS_ENGINE_FIELD_FIELD_PEERS_H
#define TESTS_ENGINE_FIELD_FIELD_PEERS_H

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "live_peers.h"

namespace field {

constexpr int kFps = 25;
constexpr int kTsDatagram = 7 * 188;

enum class input_t { ts, rtp };

inline const char* input_name(input_t in) { return in == input_t::ts ? "ts" : "rtp"; }

// A clip as a camera would send it.
struct clip_t {
  const char* codec;  // "h264" or "hevc"
  int width, height;
  double gop_s;       // seconds between key pictures
  int kbps;
  int seconds;        // clip length; senders loop it

  std::string name() const {
    return std::string(codec) + "_" + std::to_string(width) + "x" + std::to_string(height) + "_g" +
           std::to_string((int)(gop_s * kFps)) + "_" + std::to_string(kbps) + "k_" + std::to_string(seconds) + "s.ts";
  }
};

// Encodes the clip into dir once (an existing file is reused); "" on failure.
inline std::string make_clip(const clip_t& c, const std::string& dir) {
  const std::string out = dir + "/" + c.name();
  struct stat st;
  if (stat(out.c_str(), &st) == 0 && st.st_size > 0) return out;
  const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
  const std::string gop = std::to_string((int)(c.gop_s * kFps));
  const std::string rate = std::to_string(c.kbps) + "k";
  std::vector<std::string> a = peers::ffmpeg_args(
      {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + std::to_string(kFps), "-t", std::to_string(c.seconds),
       "-pix_fmt", "yuv420p", "-b:v", rate, "-maxrate", rate, "-bufsize", std::to_string(c.kbps) + "k"});
  if (std::string(c.codec) == "hevc") {
    a = peers::concat(a, {"-c:v", "libx265", "-preset", "veryfast", "-x265-params",
                          "keyint=" + gop + ":min-keyint=" + gop + ":scenecut=0:log-level=none"});
  } else {
    a = peers::concat(a, {"-c:v", "libx264", "-preset", "veryfast", "-g", gop, "-keyint_min", gop, "-sc_threshold", "0"});
  }
  const std::string tmp = out + ".part.ts";
  a = peers::concat(a, {"-f", "mpegts", "-y", tmp});
  peers::Proc enc(a);
  int status = -1;
  if (!enc.wait_exit(180000, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  if (rename(tmp.c_str(), out.c_str()) != 0) return "";
  return out;
}

// ffmpeg sending the clip in real time, looped, as MPEG-TS or RTP.
inline std::vector<std::string> sender(input_t in, const std::string& file, int port,
                                       const std::vector<std::string>& extra = {}) {
  std::vector<std::string> a = peers::ffmpeg_args({"-re", "-stream_loop", "-1", "-i", file, "-map", "0:v", "-c", "copy"});
  a = peers::concat(a, extra);
  if (in == input_t::ts)
    return peers::concat(a, {"-f", "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=" +
                                                std::to_string(kTsDatagram)});
  return peers::concat(a, {"-f", "rtp", "rtp://127.0.0.1:" + std::to_string(port)});
}

// Forwards datagrams from its own port to the engine's, and drops them while
// told to: a loss burst, or a sender that pauses and comes back at the live
// point.
class relay_t {
 public:
  explicit relay_t(int to_port) : to_(to_port) {
    in_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 8 << 20;
    setsockopt(in_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    bind(in_, (sockaddr*)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(in_, (sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100000};
    setsockopt(in_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    thread_ = std::thread([this] { run(); });
  }
  ~relay_t() {
    run_ = false;
    thread_.join();
    close(in_);
  }
  int port() const { return port_; }
  // Drops everything for the next ms milliseconds.
  void drop_for(int ms) { drop_until_ = peers::now_ms() + ms; }
  int64_t forwarded() const { return forwarded_; }

 private:
  void run() {
    std::vector<uint8_t> b(65536);
    while (run_) {
      ssize_t n = recv(in_, b.data(), b.size(), 0);
      if (n <= 0 || peers::now_ms() < drop_until_.load()) continue;
      out_.send(b.data(), (size_t)n, to_);
      forwarded_++;
    }
  }
  int in_ = -1, port_ = 0, to_;
  peers::UdpSender out_;
  std::atomic<bool> run_{true};
  std::atomic<int64_t> drop_until_{0};
  std::atomic<int64_t> forwarded_{0};
  std::thread thread_;
};

// One headless engine instance on a UDP input, its pictures counted.
class receiver_t {
 public:
  bool start(const streaming_setup_t& s) {
    if (!eng_.api()) return false;
    eng_.open();
    eng_.api()->Corvano_register_user_overlay(eng_.h(), peers::Pictures::on_picture, &pics_);
    eng_.api()->Corvano_set_streaming_param(eng_.h(), s);
    started_ms_ = peers::now_ms();
    return eng_.api()->Corvano_start(eng_.h(), 1 << STREAMING_BIT) == 0;
  }
  bool start(input_t in, const char* codec, int port) { return start(udp_setup(in, codec, port)); }

  static streaming_setup_t udp_setup(input_t in, const char* codec, int port) {
    streaming_setup_t s{};
    s.port = port;
    if (in == input_t::ts) {
      s.protocol = Protocol_UDPTS;
    } else {
      s.protocol = Protocol_RTPUDP;
      s.rtp_payload_type = std::string(codec) == "hevc" ? RTP_P_TYPE_H265 : RTP_P_TYPE_H264;
    }
    return s;
  }
  void stop() { eng_.close(); }

  int count() const { return pics_.count; }
  int width() const { return pics_.width; }
  int height() const { return pics_.height; }
  corvano_info_t info() const { return eng_.info(); }
  int64_t started_ms() const { return started_ms_; }

  // Waits for `more` pictures (of the given size, when given) beyond those
  // seen so far; the milliseconds it took, or -1.
  int64_t wait_pictures(int more, int timeout_ms, int w = 0, int h = 0) {
    const int64_t t0 = peers::now_ms();
    int base = -1;
    bool ok = peers::wait_until(
        [&] {
          const bool size_ok = (w == 0 || pics_.width == w) && (h == 0 || pics_.height == h);
          if (!size_ok) return false;
          if (base < 0) base = pics_.count;
          return pics_.count >= base + more;
        },
        timeout_ms, 5);
    return ok ? peers::now_ms() - t0 : -1;
  }
  // True once no picture came for quiet_ms.
  bool wait_quiet(int quiet_ms, int timeout_ms) {
    return peers::wait_until(
        [&] {
          int c = pics_.count;
          std::this_thread::sleep_for(std::chrono::milliseconds(quiet_ms));
          return pics_.count == c;
        },
        timeout_ms);
  }

 private:
  peers::Engine eng_;
  peers::Pictures pics_;
  int64_t started_ms_ = 0;
};

// The join case: the sender runs, the engine starts `phase_s` into a
// picture group; the milliseconds from the start to the first picture of
// the clip's size, or -1 within the bound.
struct join_result_t {
  int64_t first_ms = -1;
  int width = 0, height = 0;
};

inline join_result_t join_once(input_t in, const clip_t& c, const std::string& file, double phase_s, int bound_ms,
                               const std::string& log) {
  join_result_t r;
  const int port = in == input_t::ts ? peers::free_udp_port() : peers::free_rtp_port();
  peers::Proc send(sender(in, file, port), log);
  // The sender's first key picture leaves when it starts: a group later
  // (a phase into the first group for long groups) the stream is "running".
  const double lead_s = c.gop_s <= 2 ? c.gop_s : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds((int)((lead_s + phase_s) * 1000)));
  receiver_t rx;
  if (!rx.start(in, c.codec, port)) return r;
  r.first_ms = rx.wait_pictures(1, bound_ms, c.width, c.height);
  r.width = rx.width();
  r.height = rx.height();
  rx.stop();
  return r;
}

}  // namespace field

#endif
