// The encoder-board path of the loaded engine, side by side with references:
//   (a) CPU: a headless instance receiving a 1080p30 board stream (an object
//       picture every frame, a background every second, 8 boxes) against
//       `ffmpeg -threads 1` decoding the same dumped H.265 streams to RGB24
//       with the same (bicubic) scaler;
//   (b) CPU of an idle started instance (no packets), in % of one core;
//   (c) jitter: standard deviation of the intervals between frames reaching
//       the overlay callback for a steady 30 fps sender, paced and unpaced.
// The stream is made once by board_sim (--no-send) and sent from here.
//
//   bench_board [--seconds N] [--keep]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "corvanoapi.h"
#include "live_peers.h"

using namespace peers;

namespace {

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct packet_t {
  uint32_t t_ms;
  std::vector<uint8_t> bytes;
};

std::vector<packet_t> read_ai(const std::string& path) {
  std::vector<packet_t> out;
  std::string all = read_file(path);
  size_t off = 0;
  while (off + 21 <= all.size()) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(all.data()) + off;
    uint32_t len = p[5] | p[6] << 8 | p[7] << 16 | (uint32_t)p[8] << 24;
    uint32_t ts = p[17] | p[18] << 8 | p[19] << 16 | (uint32_t)p[20] << 24;
    if (len < 21 || off + len > all.size()) break;
    out.push_back({ts, std::vector<uint8_t>(p, p + len)});
    off += len;
  }
  return out;
}

// Sends the packets at their time stamps, cut into 32768-byte datagrams.
void send_paced(const std::vector<packet_t>& pk, int port) {
  UdpSender tx;
  auto t0 = std::chrono::steady_clock::now();
  for (const packet_t& p : pk) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(p.t_ms - pk[0].t_ms));
    for (size_t off = 0; off < p.bytes.size(); off += 32768)
      tx.send(p.bytes.data() + off, std::min<size_t>(32768, p.bytes.size() - off), port);
  }
}

struct Times {
  std::mutex lock;
  std::vector<int64_t> us;
  static void on_picture(void* param, int32_t, uint32_t, int32_t, int32_t, int32_t, void*, void*) {
    Times* t = static_cast<Times*>(param);
    int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    std::lock_guard<std::mutex> lk(t->lock);
    t->us.push_back(now);
  }
};

void start(Engine& e, Times* t, int port, int paced) {
  e.open();
  e.api()->Corvano_register_user_overlay(e.h(), &Times::on_picture, t);
  streaming_setup_t s{};
  s.protocol = Protocol_RAW_H265;
  s.port = port;
  s.pid_controler_enable = paced;
  e.api()->Corvano_set_streaming_param(e.h(), s);
  e.api()->Corvano_start(e.h(), 1 << STREAMING_BIT);
  wait_until([port] { return !udp_port_free(port); }, 5000);
}

double stddev_ms(const std::vector<int64_t>& us, size_t skip) {
  std::vector<double> d;
  for (size_t i = skip + 1; i < us.size(); ++i) d.push_back((us[i] - us[i - 1]) / 1000.0);
  if (d.size() < 2) return 0;
  double m = 0, v = 0;
  for (double x : d) m += x;
  m /= d.size();
  for (double x : d) v += (x - m) * (x - m);
  return std::sqrt(v / (d.size() - 1));
}

int run_child(const std::vector<std::string>& argv) {
  Proc p(argv);
  int st = -1;
  p.wait_exit(600000, &st);
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--keep")) {
      keep = true;
    } else if (!strcmp(argv[i], "--help")) {
      printf("Usage: bench_board [--seconds N] [--keep]\n");
      return 0;
    } else {
      fprintf(stderr, "bench_board: unknown argument '%s' (see --help)\n", argv[i]);
      return 2;
    }
  }
  if (seconds < 2 || seconds > 600) {
    fprintf(stderr, "bench_board: --seconds must be 2..600\n");
    return 2;
  }
  // Run by hand: the tools sit beside this program.
  if (!getenv("CORVANO_BIN_DIR")) {
    std::string self = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    setenv("CORVANO_BIN_DIR", self.c_str(), 1);
  }
  std::string dir = make_temp_dir("bench_board");
  const int frames = seconds * 30;
  printf("making a 1080p30 board stream of %d s (8 boxes, a background every second)...\n", seconds);
  fflush(stdout);
  run_child({bin_dir() + "/board_sim", "--no-send", "--size", "1920x1080", "--fps", "30", "--frames",
             std::to_string(frames), "--boxes", "8", "--bg-every", "30", "--ai", dir + "/big.ai", "--dump", dir});
  std::vector<packet_t> big = read_ai(dir + "/big.ai");
  if (big.empty()) {
    fprintf(stderr, "bench_board: board_sim made no stream (is it built beside this program?)\n");
    return 1;
  }

  // (a) the board path against ffmpeg on the same streams.
  double engine_cpu = 0;
  size_t engine_frames = 0;
  {
    Engine e;
    Times t;
    int port = free_udp_port();
    start(e, &t, port, 0);
    double c0 = cpu_seconds(RUSAGE_SELF);
    send_paced(big, port);
    wait_until([&] { std::lock_guard<std::mutex> lk(t.lock); return t.us.size() >= big.size(); }, 3000);
    engine_cpu = cpu_seconds(RUSAGE_SELF) - c0;
    engine_frames = t.us.size();
    e.stop_streaming();
  }
  double c0 = cpu_seconds(RUSAGE_CHILDREN);
  for (const char* s : {"obj.hevc", "bg.hevc"})
    run_child({"ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "1", "-i", dir + "/" + s, "-sws_flags",
               "bicubic", "-pix_fmt", "rgb24", "-f", "rawvideo", "-y", "/dev/null"});
  double ffmpeg_cpu = cpu_seconds(RUSAGE_CHILDREN) - c0;
  printf("(a) CPU  engine board path %.2f s (%zu frames shown, incl. RGBA for the callback and the sender)\n"
         "         ffmpeg -threads 1   %.2f s   ratio %.2fx (goal <= 1.2x)\n",
         engine_cpu, engine_frames, ffmpeg_cpu, ffmpeg_cpu > 0 ? engine_cpu / ffmpeg_cpu : 0.0);

  // (b) an idle started instance.
  {
    Engine e;
    Times t;
    start(e, &t, free_udp_port(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double i0 = cpu_seconds(RUSAGE_SELF);
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    printf("(b) idle instance: %.3f %% of a core (goal < 1 %%)\n", 100.0 * (cpu_seconds(RUSAGE_SELF) - i0) / wall);
    e.stop_streaming();
  }

  // (c) jitter at a steady 30 fps, paced and unpaced.
  run_child({bin_dir() + "/board_sim", "--no-send", "--size", "640x360", "--fps", "30", "--frames",
             std::to_string(frames), "--boxes", "8", "--ai", dir + "/small.ai"});
  std::vector<packet_t> small = read_ai(dir + "/small.ai");
  if (small.empty()) return 1;
  double sd[2] = {0, 0};
  for (int paced : {0, 1}) {
    Engine e;
    Times t;
    int port = free_udp_port();
    start(e, &t, port, paced);
    send_paced(small, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(paced ? 300 : 50));
    e.stop_streaming();
    std::lock_guard<std::mutex> lk(t.lock);
    // Paced output after the prefill; the unpaced run's repeats at the end are
    // left out by stopping right after the last packet.
    sd[paced] = stddev_ms(t.us, paced ? 5 : 5);
  }
  printf("(c) jitter at 30 fps: paced %.2f ms (goal <= 2 ms), unpaced %.2f ms\n", sd[1], sd[0]);
  if (!keep) std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
