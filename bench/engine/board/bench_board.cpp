// The encoder-board path of the loaded engine, side by side with references:
//   (a) CPU, like for like: a headless instance receiving a board stream (an
//       object picture every frame, a background every second, 8 boxes), the
//       CPU of the board's own threads (receive, decode, compose) against
//       `ffmpeg -threads 1` decoding the same H.265 streams to RGB24 with the
//       same (bicubic) scaler; at 1920x1080 and at 640x360, and at 1920x1080
//       from an encoder at libx265's defaults. The sender runs
//       in this process and its CPU is taken off; the display's conversion
//       for the overlay callback is shown apart;
//   (b) CPU of an idle started instance (no packets), paced and unpaced, in
//       % of one core;
//   (c) jitter: standard deviation of the intervals between frames reaching
//       the overlay callback for a steady 30 fps sender, paced and unpaced.
// The streams are made by board_sim (--no-send) and sent from here.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// CPU seconds of this process's threads whose name starts with `prefix`.
double threads_cpu(const char* prefix) {
  double total = 0;
  const double tick = (double)sysconf(_SC_CLK_TCK);
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string base = std::string("/proc/self/task/") + e->d_name;
      std::string comm = read_file(base + "/comm");
      if (comm.compare(0, strlen(prefix), prefix) != 0) continue;
      std::string st = read_file(base + "/stat");
      size_t close = st.rfind(')');
      if (close == std::string::npos) continue;
      // After the name: state, then fields 4..; utime and stime are 14, 15.
      std::istringstream in(st.substr(close + 2));
      std::string f;
      double ut = 0, stime = 0;
      for (int i = 3; i <= 15 && in >> f; ++i) {
        if (i == 14) ut = atof(f.c_str());
        if (i == 15) stime = atof(f.c_str());
      }
      total += (ut + stime) / tick;
    }
    closedir(d);
  }
  return total;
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

void usage(FILE* out) {
  fprintf(out,
          "Usage: bench_board [--seconds N] [--keep]\n"
          "The encoder-board path of the engine beside it against references:\n"
          "  (a) CPU of the board's threads (receive, decode, compose) for a board\n"
          "      stream at 1920x1080 and 640x360 (zero-latency coding) and at\n"
          "      1920x1080 (libx265 defaults) against ffmpeg -threads 1 decoding\n"
          "      the same H.265 streams to RGB24; the sender's CPU taken off,\n"
          "  (b) CPU of an idle instance, paced and unpaced,\n"
          "  (c) frame interval jitter at 30 fps, paced and unpaced.\n"
          "board_sim and libcorvano64.so are taken from this program's folder.\n"
          "\n"
          "  --seconds N   length of each stream, 2..600 (10)\n"
          "  --keep        keep the streams made in the temporary folder\n"
          "  --help        this text\n");
}

// One size of (a): the engine's board threads and the whole process beside
// ffmpeg on the same streams.
void cpu_case(const std::string& dir, int w, int h, int seconds, const char* coding) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string tag = size + ", " + coding + " coding";
  const std::string sub = dir + "/" + size + "_" + coding;
  std::filesystem::create_directories(sub);
  run_child({bin_dir() + "/board_sim", "--no-send", "--size", size, "--fps", "30", "--frames",
             std::to_string(seconds * 30), "--boxes", "8", "--bg-every", "30", "--coding", coding, "--ai",
             sub + "/s.ai", "--dump", sub});
  std::vector<packet_t> pk = read_ai(sub + "/s.ai");
  if (pk.empty()) {
    fprintf(stderr, "bench_board: board_sim made no stream (is it built beside this program?)\n");
    exit(1);
  }
  double board_cpu = 0, other_cpu = 0, sender_cpu = 0;
  size_t shown = 0;
  {
    Engine e;
    Times t;
    int port = free_udp_port();
    start(e, &t, port, 0);
    const double b0 = threads_cpu("board_"), p0 = cpu_seconds(RUSAGE_SELF), s0 = cpu_seconds(RUSAGE_THREAD);
    send_paced(pk, port);
    sender_cpu = cpu_seconds(RUSAGE_THREAD) - s0;
    wait_until([&] { std::lock_guard<std::mutex> lk(t.lock); return t.us.size() >= pk.size(); }, 3000);
    board_cpu = threads_cpu("board_") - b0;
    other_cpu = cpu_seconds(RUSAGE_SELF) - p0 - sender_cpu - board_cpu;
    shown = t.us.size();
    e.stop_streaming();
  }
  // ffmpeg's own start-up (one picture of each stream) is taken off: the
  // engine's decoders were open before the first packet.
  auto ffmpeg_run = [&](bool one_picture) {
    double c0 = cpu_seconds(RUSAGE_CHILDREN);
    for (const char* s : {"obj.hevc", "bg.hevc"}) {
      std::vector<std::string> a = {"ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "1", "-i", sub + "/" + s,
                                    "-sws_flags", "bicubic", "-pix_fmt", "rgb24"};
      if (one_picture) a.insert(a.end(), {"-frames:v", "1"});
      a.insert(a.end(), {"-f", "rawvideo", "-y", "/dev/null"});
      run_child(a);
    }
    return cpu_seconds(RUSAGE_CHILDREN) - c0;
  };
  const double ffmpeg_start = ffmpeg_run(true);
  const double ffmpeg_cpu = std::max(0.0, ffmpeg_run(false) - ffmpeg_start);
  printf("(a) %s, %zu packets, %zu frames shown\n"
         "    engine board threads (receive, decode, compose)  %6.2f s\n"
         "    ffmpeg -threads 1, both streams to RGB24          %6.2f s   ratio %.2fx (goal <= 1.2x)\n"
         "    beside them: display and callback %.2f s, sender %.2f s, ffmpeg start-up %.2f s (all taken off)\n",
         tag.c_str(), pk.size(), shown, board_cpu, ffmpeg_cpu, ffmpeg_cpu > 0 ? board_cpu / ffmpeg_cpu : 0.0,
         other_cpu, sender_cpu, ffmpeg_start);
  fflush(stdout);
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
    } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      usage(stdout);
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
  printf("board streams of %d s at 30 fps (8 boxes, a background every second)\n", seconds);
  fflush(stdout);
  cpu_case(dir, 1920, 1080, seconds, "zerolatency");
  cpu_case(dir, 640, 360, seconds, "zerolatency");
  // A board's encoder at its defaults: B pictures, look-ahead (slow to make).
  cpu_case(dir, 1920, 1080, seconds, "default");

  // (b) an idle started instance.
  for (int paced : {0, 1}) {
    Engine e;
    Times t;
    start(e, &t, free_udp_port(), paced);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double i0 = cpu_seconds(RUSAGE_SELF);
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    printf("(b) idle instance, %s: %.3f %% of a core (goal < 1 %%)\n", paced ? "paced" : "unpaced",
           100.0 * (cpu_seconds(RUSAGE_SELF) - i0) / wall);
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
