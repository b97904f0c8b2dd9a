// Split-picture mode, 4x4 slices at 25 fps: the engine's headless split path
// (reassembly, 16 slice decoders, paste, picture callback) against ffmpeg
// decoding the same 16 slice streams and stacking them into one RGBA picture.
//   (a) CPU seconds of each, side by side, and their ratio;
//   (b) the time from the last datagram of a frame leaving this process (on
//       loopback: its arrival) to the engine's callback for that frame,
//       median and p95.
// split_sender prepares the slice streams once (--slices-out); this program
// then replays them in the wire format at 25 fps, so the sender's encoding
// costs nothing during the measurement.
//
// With --rate above what the machine decodes, the engine drops its oldest
// frames: the latency and the peak memory show whether they stay flat.
//
//   bench_split [--seconds N] [--size WxH] [--rate FPS] [--keep]
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvanoapi.h"
#include "live_peers.h"
#include "split_wire.h"

extern char** environ;

namespace {

constexpr int kFps = 25;
constexpr int kCols = 4, kRows = 4;
constexpr size_t kFragment = 1400;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double ru_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// Runs a command to its end; its CPU seconds (-1 on failure).
double run_cpu(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid;
  int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return -1;
  int st;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  return (WIFEXITED(st) && WEXITSTATUS(st) == 0) ? ru_seconds(ru) : -1;
}

// The access units of an Annex B stream: parameter sets and SEI go with the
// picture that follows them; every coded slice starts a new picture (one
// slice per picture, as the sender codes).
std::vector<std::vector<uint8_t>> access_units(const std::string& bytes) {
  const uint8_t* d = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < n; ++i)
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i > 0 && d[i - 1] == 0 ? i - 1 : i), i += 2;
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> cur;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t a = starts[k], b = k + 1 < starts.size() ? starts[k + 1] : n;
    size_t hdr = d[a + 2] == 1 ? a + 3 : a + 4;
    int type = hdr < n ? d[hdr] & 0x1F : 0;
    cur.insert(cur.end(), d + a, d + b);
    if (type == 1 || type == 5) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  return out;
}

struct Seen {
  std::mutex m;
  std::vector<int64_t> at_us;  // callback time per frame index (0: none)
  std::atomic<int> count{0};
};
Seen* g_seen = nullptr;

void on_picture(void* param, int32_t, uint32_t, int32_t, int32_t, int32_t, void*, void* md) {
  Seen* s = static_cast<Seen*>(param);
  int64_t t = now_us();
  s->count++;
  int n = -1;
  if (md && sscanf(static_cast<const char*>(md), "frame=%d", &n) == 1) {
    std::lock_guard<std::mutex> lk(s->m);
    if (n >= 0 && (size_t)n < s->at_us.size()) s->at_us[(size_t)n] = t;
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, width = 1280, height = 720, rate = kFps;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = atoi(argv[++i]);
    } else if (a == "--size" && i + 1 < argc) {
      if (sscanf(argv[++i], "%dx%d", &width, &height) != 2) width = 0;
    } else if (a == "--rate" && i + 1 < argc) {
      rate = atoi(argv[++i]);
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--help") {
      printf("usage: bench_split [--seconds N] [--size WxH] [--rate FPS] [--keep]\n"
             "  --rate FPS  replay rate of the engine's stream (default %d); above what the machine\n"
             "              decodes, frames are dropped and the latency should stay flat\n",
             kFps);
      return 0;
    } else {
      fprintf(stderr, "bench_split: bad argument '%s' (see --help)\n", a.c_str());
      return 2;
    }
  }
  if (seconds < 5 || width < 64 || height < 64 || (width & 1) || (height & 1) || rate < 1 || rate > 1000) {
    fprintf(stderr, "bench_split: --seconds needs 5 or more, --size an even size of 64x64 or more, --rate 1..1000\n");
    return 2;
  }
  // The tools and the engine sit beside this program.
  if (!getenv("CORVANO_BIN_DIR")) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    setenv("CORVANO_BIN_DIR", self.c_str(), 1);
  }
  const int frames = seconds * kFps;
  const std::string dir = peers::make_temp_dir("bench_split");
  const std::string size = std::to_string(width) + "x" + std::to_string(height);

  printf("preparing %d frames of %s in %dx%d slices with split_sender...\n", frames, size.c_str(), kCols, kRows);
  fflush(stdout);
  if (run_cpu({peers::bin_dir() + "/split_sender", "--port", "9", "--size", size, "--grid", "4x4", "--frames",
               std::to_string(frames), "--moving", "--no-meta", "--slices-out", dir},
              dir + "/sender.log") < 0) {
    fprintf(stderr, "bench_split: split_sender failed (%s/sender.log)\n", dir.c_str());
    return 1;
  }
  std::vector<split_wire::Box> boxes;
  {
    std::ifstream lf(dir + "/layout.txt");
    split_wire::Box b;
    while (lf >> b.x >> b.y >> b.w >> b.h >> b.vx >> b.vy >> b.vw >> b.vh) boxes.push_back(b);
  }
  std::vector<std::vector<std::vector<uint8_t>>> units;
  for (size_t i = 0; i < boxes.size(); ++i)
    units.push_back(access_units(peers::read_file(dir + "/slice_" + std::to_string(i) + ".h264")));
  int usable = frames;
  for (const auto& u : units) usable = std::min(usable, (int)u.size());
  if (boxes.size() != kCols * kRows || usable < kFps) {
    fprintf(stderr, "bench_split: the prepared slices are incomplete\n");
    return 1;
  }

  // (a1) ffmpeg: 16 inputs, crop each to its rectangle, stack, RGBA.
  std::vector<std::string> ff = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
  std::string graph, layout;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const auto& b = boxes[i];
    for (const char* x : {"-f", "h264", "-framerate", "25", "-i"}) ff.push_back(x);
    ff.push_back(dir + "/slice_" + std::to_string(i) + ".h264");
    graph += "[" + std::to_string(i) + ":v]crop=" + std::to_string(b.w) + ":" + std::to_string(b.h) + ":" +
             std::to_string(b.x - b.vx) + ":" + std::to_string(b.y - b.vy) + "[c" + std::to_string(i) + "];";
    layout += (i ? "|" : "") + std::to_string(b.x) + "_" + std::to_string(b.y);
  }
  for (size_t i = 0; i < boxes.size(); ++i) graph += "[c" + std::to_string(i) + "]";
  graph += "xstack=inputs=16:layout=" + layout + ",format=rgba";
  for (const char* x : {"-threads", "1", "-filter_complex"}) ff.push_back(x);
  ff.push_back(graph);
  for (const char* x : {"-f", "null", "-"}) ff.push_back(x);
  const double ffmpeg_cpu = run_cpu(ff, dir + "/ffmpeg.log");
  if (ffmpeg_cpu < 0) {
    fprintf(stderr, "bench_split: ffmpeg failed (%s/ffmpeg.log)\n", dir.c_str());
    return 1;
  }

  // (a2, b) the engine, loaded by name, headless with the picture callback.
  peers::Engine engine;
  if (!engine.api()) {
    fprintf(stderr, "bench_split: cannot load the engine\n");
    return 1;
  }
  engine.open();
  Seen seen;
  seen.at_us.assign((size_t)usable, 0);
  engine.api()->Corvano_register_user_overlay(engine.h(), on_picture, &seen);
  const int port = peers::free_udp_port();
  streaming_setup_t ss{};
  ss.port = port;
  ss.protocol = Protocol_Split;
  ss.src_app = STREAMING_APP;
  engine.api()->Corvano_set_streaming_param(engine.h(), ss);
  if (engine.api()->Corvano_start(engine.h(), 1 << STREAMING_BIT) != 0) {
    fprintf(stderr, "bench_split: the engine does not start protocol 6\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its socket binds

  std::vector<int64_t> last_sent((size_t)usable, 0);
  peers::UdpSender tx;
  rusage r0, t0;
  getrusage(RUSAGE_SELF, &r0);
  const auto cfg = split_wire::config(width, height, (int32_t)boxes.size(), boxes);
  double sender_cpu = 0;
  {
    // The replay's own CPU is measured on its thread and taken off the
    // process's total.
    std::thread replay([&] {
      getrusage(RUSAGE_THREAD, &t0);
      int64_t next = now_us();
      for (int n = 0; n < usable; ++n) {
        split_wire::Hdr h;
        h.frame = (uint8_t)n;
        if (n % kFps == 0) {
          h.type = 0;
          auto d = split_wire::datagram(h, cfg);
          tx.send(d.data(), d.size(), port);
        }
        h.type = 1;
        std::string meta = "frame=" + std::to_string(n);
        auto md = split_wire::datagram(h, std::vector<uint8_t>(meta.begin(), meta.end()));
        tx.send(md.data(), md.size(), port);
        for (size_t i = 0; i < boxes.size(); ++i) {
          const auto& au = units[i][(size_t)n];
          h.pic = (uint8_t)i;
          h.type = 2;
          h.total = (uint16_t)((au.size() + kFragment - 1) / kFragment);
          for (uint16_t k = 0; k < h.total; ++k) {
            h.number = k;
            size_t at = k * kFragment, len = std::min(kFragment, au.size() - at);
            auto d = split_wire::datagram(h, std::vector<uint8_t>(au.begin() + at, au.begin() + at + len));
            tx.send(d.data(), d.size(), port);
          }
        }
        last_sent[(size_t)n] = now_us();
        next += 1000000 / rate;
        int64_t wait = next - now_us();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
      }
      rusage t1;
      getrusage(RUSAGE_THREAD, &t1);
      sender_cpu = ru_seconds(t1) - ru_seconds(t0);
    });
    replay.join();
  }
  // The last frame is emitted when its last slice is decoded.
  peers::wait_until([&] { return seen.count.load() >= usable - 1; }, 5000);
  rusage r1;
  getrusage(RUSAGE_SELF, &r1);
  const double engine_cpu = ru_seconds(r1) - ru_seconds(r0) - sender_cpu;
  engine.stop_streaming();

  std::vector<double> lat_ms;
  {
    std::lock_guard<std::mutex> lk(seen.m);
    // The first second is start-up: decoders opening while frames queue.
    for (int n = kFps; n < usable; ++n)
      if (seen.at_us[(size_t)n] && last_sent[(size_t)n])
        lat_ms.push_back((seen.at_us[(size_t)n] - last_sent[(size_t)n]) / 1000.0);
  }

  printf("\nsplit 4x4, %s, %d frames at %d fps\n", size.c_str(), usable, kFps);
  printf("%-34s %12s %12s %8s\n", "", "engine", "ffmpeg", "ratio");
  printf("%-34s %12.2f %12.2f %8.2f\n", "CPU seconds", engine_cpu, ffmpeg_cpu, engine_cpu / ffmpeg_cpu);
  printf("%-34s %12d %12d\n", "pictures", seen.count.load(), usable);
  printf("%-34s %12.2f\n", "replay CPU seconds (taken off)", sender_cpu);
  rusage peak{};
  getrusage(RUSAGE_SELF, &peak);
  printf("%-34s %12d fps\n", "engine stream replayed at", rate);
  printf("%-34s %12ld MB\n", "peak resident memory (process)", peak.ru_maxrss / 1024);
  printf("last datagram -> picture, median   %9.2f ms\n", percentile(lat_ms, 0.5));
  printf("last datagram -> picture, p95      %9.2f ms  (%zu frames)\n", percentile(lat_ms, 0.95), lat_ms.size());
  printf("goal: CPU ratio at most 1.2\n");
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
