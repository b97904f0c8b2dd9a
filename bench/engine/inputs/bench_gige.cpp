// The GigE input's receiver at 1 Gbit/s and beside aravis's own receiver:
//   (a) 1080p Mono8 at 60 fps in 1400-byte packets (about 1 Gbit/s) from
//       tools/gvsp_sender into the engine's receiver, through its UDP socket
//       (the default) and through the kernel's packet ring (the opt-in):
//       pictures delivered, payload packet ids missing, CPU seconds of the
//       receiving process;
//   (b) the same stream recorded raw to a tmpfs (/dev/shm): pictures written
//       and dropped;
//   (c) aravis's fake camera (1080p Mono8 at 60 fps, 8000-byte packets)
//       received for the same time by aravis's own stream (Python
//       controller) and then by the engine's receiver: pictures, missing
//       packets and CPU seconds side by side, like with like: both read
//       their UDP socket (camera-socket, the engine's default), and both
//       read the kernel's packet ring (camera, as root); each pair ends
//       with the CPU a picture costs on either side and their ratio.
//
// Beside the process's CPU the receive thread ("gige_rx") and the raw
// writer ("gige_raw") are shown on their own with their wake-ups a second:
// the engine's figures here are the receiver only (no display conversion is
// asked), as aravis's are its stream only. Also printed: datagrams the
// kernel dropped for a full socket buffer.
//
//   bench_gige [--seconds N] [--run sender|raw|camera|camera-socket]... [--load W]
//   (default 60 s, all four runs, no extra load). Writes only below a
//   temporary folder and /dev/shm, both removed at the end.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "block.h"
#include "gige_input.h"
#include "instance.h"
#include "live_peers.h"

using namespace peers;

namespace {

double cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU seconds and context switches of this process's threads called `name`.
struct thread_use {
  double cpu = 0;
  uint64_t switches = 0;
};
thread_use threads_named(const char* name) {
  thread_use u;
  const double tick = (double)sysconf(_SC_CLK_TCK);
  DIR* d = opendir("/proc/self/task");
  if (!d) return u;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm = read_file(task + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    // utime and stime are fields 14 and 15, after the parenthesised name.
    const std::string stat = read_file(task + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    unsigned long ut = 0, st = 0;
    if (sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) == 2)
      u.cpu += (double)(ut + st) / tick;
    const std::string status = read_file(task + "/status");
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      size_t at = status.find(key);
      if (at != std::string::npos) u.switches += strtoull(status.c_str() + at + strlen(key), nullptr, 10);
    }
  }
  closedir(d);
  return u;
}

// Datagrams the kernel dropped for a full receive buffer on UDP sockets
// bound to `port` (the last column of /proc/net/udp).
uint64_t socket_drops(int port) {
  std::istringstream table(read_file("/proc/net/udp"));
  char want[8];
  snprintf(want, sizeof(want), ":%04X", port);
  uint64_t drops = 0;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string slot, local, word, last;
    f >> slot >> local;
    while (f >> word) last = word;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) drops += strtoull(last.c_str(), nullptr, 10);
  }
  return drops;
}

double thread_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec + t.tv_nsec / 1e9;
}

struct run_result {
  uint64_t pictures = 0;
  uint64_t missing = 0;
  uint64_t payload_placed = 0;
  uint64_t queue_drops = 0;
  uint64_t socket_drops = 0;
  double cpu = 0;
  double seconds = 0;
  thread_use rx, writer;
  double display_cpu = 0;
  uint64_t display_frames = 0;
  uint64_t raw_written = 0, raw_dropped = 0;
  bool ring = false;
};

// The engine's receiver on `port` for `seconds`, its pictures taken by a
// consumer that only counts them (and by the raw recorder into raw_dir).
run_result receive(int port, double seconds, const std::string& raw_dir, const std::function<void()>& started,
                   bool display_frames = false, bool packet_ring = false) {
  run_result r;
  block_fifo_t* q = block_FifoNew();
  std::atomic<uint64_t> drops{0};
  gige_receiver rx("", port, packet_ring);
  rx.connect(q, kGigeDisplayQueueDepth, &drops);
  gige_raw_record_t raw;
  OS_Task_t raw_task = nullptr;
  rx.start();
  if (!raw_dir.empty()) {
    raw.receiver = &rx;
    raw.dir = raw_dir;
    raw.active = 1;
    // At the priority the engine gives it.
    raw_task = OS_TaskCreate(4096, "raw", start_raw_record, kPriorityNormal, &raw);
  }
  started();
  // Counted from the first picture on (the camera takes a while to start).
  const int64_t first_by = now_ms() + 60000;
  while (now_ms() < first_by) {
    if (block_t* b = block_FifoGetTimeout(q, 100)) {
      block_Release(b);
      break;
    }
  }
  const gvsp_counters_t c0 = rx.counters();
  const thread_use rx0 = threads_named("gige_rx"), wr0 = threads_named("gige_raw");
  const double cpu0 = cpu_seconds();
  const int64_t t0 = now_ms();
  while (now_ms() - t0 < (int64_t)(seconds * 1000)) {
    if (block_t* b = block_FifoGetTimeout(q, 100)) {
      if (display_frames) {
        // What the display path adds per picture: the frame it is given.
        const double t = thread_cpu_seconds();
        AVFrame* f = gige_display_frame(b);
        av_frame_free(&f);
        r.display_cpu += thread_cpu_seconds() - t;
        r.display_frames++;
      }
      block_Release(b);
    }
  }
  const gvsp_counters_t c1 = rx.counters();
  // Through the ring, the socket keeps empty datagrams only: the ring's own
  // count of what it had no room for is the one that matters.
  r.ring = rx.packet_ring();
  r.socket_drops = r.ring ? rx.ring_drops() : socket_drops(port);
  // The display frames are shown apart.
  r.cpu = cpu_seconds() - cpu0 - r.display_cpu;
  const thread_use rx1 = threads_named("gige_rx"), wr1 = threads_named("gige_raw");
  r.rx = {rx1.cpu - rx0.cpu, rx1.switches - rx0.switches};
  r.writer = {wr1.cpu - wr0.cpu, wr1.switches - wr0.switches};
  r.seconds = (now_ms() - t0) / 1000.0;
  r.pictures = c1.pictures - c0.pictures;
  r.missing = c1.missing_packets - c0.missing_packets;
  r.payload_placed = c1.payload_placed - c0.payload_placed;
  r.queue_drops = drops.load();
  if (raw_task) {
    raw.active = 0;
    OS_TaskDelete(raw_task);
    r.raw_written = raw.written;
    r.raw_dropped = raw.dropped;
  }
  rx.stop();
  rx.disconnect(q);
  block_FifoRelease(q);
  return r;
}

void print_engine(const char* what, const run_result& r) {
  printf("%-34s %6.1f s  pictures %6llu (%5.1f/s)  missing packets %7llu  CPU %6.2f s (%5.1f%%)\n", what, r.seconds,
         (unsigned long long)r.pictures, r.pictures / r.seconds, (unsigned long long)r.missing, r.cpu,
         100.0 * r.cpu / r.seconds);
  printf("%-34s receive thread CPU %6.2f s (%5.1f%%), %7.0f wake-ups/s, reading %s\n", "", r.rx.cpu,
         100.0 * r.rx.cpu / r.seconds, r.rx.switches / r.seconds,
         r.ring ? "the kernel's packet ring" : "its UDP socket");
}

const char* kernel_drops_what(const run_result& r) {
  return r.ring ? "datagrams the kernel dropped for a full ring" : "datagrams dropped by the kernel for a full socket buffer";
}

// The benchmark's temporary folder and the logs in it.
void remove_tree(const std::string& dir) {
  for (const auto& f : list_dir(dir, "")) unlink(f.c_str());
  rmdir(dir.c_str());
}

std::string field(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "?";
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  std::vector<std::string> runs;
  int load = 0;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--load") && i + 1 < argc) {
      load = atoi(argv[++i]);
      if (load < 1 || load > 64) {
        fprintf(stderr, "%s: --load takes 1 to 64 workers, not '%s'\n", argv[0], argv[i]);
        return 2;
      }
    } else if (!strcmp(argv[i], "--run") && i + 1 < argc) {
      runs.push_back(argv[++i]);
      if (runs.back() != "sender" && runs.back() != "raw" && runs.back() != "camera" &&
          runs.back() != "camera-socket") {
        fprintf(stderr, "%s: --run takes sender, raw, camera or camera-socket, not '%s'\n", argv[0], argv[i]);
        return 2;
      }
    } else if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      printf("Usage: %s [--seconds N] [--run sender|raw|camera|camera-socket]... [--load W]\n"
             "The GigE receiver at 1 Gbit/s through its UDP socket and through the packet ring (sender),\n"
             "recording raw to tmpfs (raw), and beside aravis on its fake camera, like with like: both\n"
             "through their UDP socket (camera-socket) and both through the kernel's packet ring (camera,\n"
             "needs root); each pair ends with the CPU a picture costs and engine/aravis. Without --run,\n"
             "all four; N seconds each (default 60). --load keeps W CPU workers (stress-ng) busy beside\n"
             "every run.\n",
             argv[0]);
      return 0;
    } else {
      fprintf(stderr, "%s: unknown argument '%s' (see --help)\n", argv[0], argv[i]);
      return 2;
    }
  }
  if (!(seconds > 0)) {
    fprintf(stderr, "%s: --seconds must be above 0\n", argv[0]);
    return 2;
  }
  // Run by hand: the sender is beside this program, the controller in the tree.
  if (!getenv("CORVANO_BIN_DIR")) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
      std::string exe(self, (size_t)n);
      setenv("CORVANO_BIN_DIR", exe.substr(0, exe.rfind('/')).c_str(), 1);
    }
  }
  if (!getenv("CORVANO_SOURCE_DIR")) setenv("CORVANO_SOURCE_DIR", CORVANO_BENCH_SOURCE_DIR, 1);
  const std::string dir = make_temp_dir("bench-gige");
  const std::string sender = bin_dir() + "/gvsp_sender";
  printf("GigE receiver benchmark, %.0f s per run%s\n", seconds,
         load ? (", " + std::to_string(load) + " stress-ng CPU workers beside").c_str() : "");
  Proc stress;
  if (load) stress.start({"stress-ng", "--cpu", std::to_string(load), "--quiet"}, dir + "/stress.log");
  auto wanted = [&](const char* name) { return runs.empty() || std::find(runs.begin(), runs.end(), name) != runs.end(); };

  // (a) and (b): 1 Gbit/s from the project's sender; (a) through the socket
  // and through the ring.
  for (int pass = 0; pass < 3; ++pass) {
    const bool recording = pass == 2, ring = pass == 1;
    if (!wanted(recording ? "raw" : "sender")) continue;
    const int port = free_udp_port();
    std::string shm;
    if (recording) {
      char t[] = "/dev/shm/corvano-bench-gige-XXXXXX";
      shm = mkdtemp(t) ? t : dir;
    }
    Proc tx;
    run_result r = receive(port, seconds, shm, [&] {
      tx.start({sender, "--port", std::to_string(port), "--width", "1920", "--height", "1080", "--fps", "60",
                "--packet-size", "1400", "--seconds", std::to_string((int)seconds + 30)},
               dir + "/sender.log");
    }, !recording, ring);
    tx.stop();
    print_engine(recording ? "engine, 1080p60 Mono8 + raw to tmpfs"
                 : ring    ? "engine, 1080p60 Mono8 1400 B, ring"
                           : "engine, 1080p60 Mono8 1400 B, socket",
                 r);
    const double mbit = r.payload_placed * 1392.0 * 8 / r.seconds / 1e6;
    printf("%-34s payload %.0f Mbit/s, pictures dropped for a full queue %llu, %s %llu\n", "", mbit,
           (unsigned long long)r.queue_drops, kernel_drops_what(r), (unsigned long long)r.socket_drops);
    if (r.display_frames)
      printf("%-34s display frames made from the pictures (not in the figures above): %.2f ms each, CPU %.2f s "
             "(%.1f%%)\n",
             "", 1000.0 * r.display_cpu / r.display_frames, r.display_cpu, 100.0 * r.display_cpu / r.seconds);
    if (recording) {
      printf("%-34s raw pictures written %llu, dropped %llu; writer thread CPU %.2f s (%.1f%%)\n", "",
             (unsigned long long)r.raw_written, (unsigned long long)r.raw_dropped, r.writer.cpu,
             100.0 * r.writer.cpu / r.seconds);
      remove_tree(shm);
    }
  }

  // (c): aravis's fake camera, first to aravis's own receiver, then to ours;
  // each as a privileged process receives (the kernel's packet ring) and as
  // an unprivileged one does (the UDP socket).
  if (!wanted("camera") && !wanted("camera-socket")) {
    remove_tree(dir);
    return 0;
  }
  const std::string controller = source_dir() + "/tests/engine/inputs/gige_fake_camera.py";
  const std::vector<std::string> cam_args = {"--format", "Mono8", "--width", "1920", "--height", "1080", "--fps",
                                             "60", "--packet-size", "8000"};
  for (const bool ring : {false, true}) {
    if (!wanted(ring ? "camera" : "camera-socket")) continue;
    const char* how = ring ? "packet ring" : "UDP socket";
    double aravis_ms = -1;
    {
      Proc cam({"arv-fake-gv-camera-0.8", "-i", "127.0.0.1"}, dir + "/camera.log");
      std::vector<std::string> a = {"/usr/bin/python3", controller, "--port", "1"};
      a.insert(a.end(), cam_args.begin(), cam_args.end());
      a.push_back("--aravis-receive");
      a.push_back(std::to_string(seconds));
      if (!ring) a.push_back("--aravis-socket");
      const std::string log_file = dir + (ring ? "/aravis_ring.log" : "/aravis_socket.log");
      Proc ctl(a, log_file);
      ctl.wait_exit((int)(seconds * 1000) + 60000);
      cam.stop();
      std::string line;
      const std::string log = read_file(log_file);
      const size_t at = log.find("aravis seconds=");
      if (at != std::string::npos) line = log.substr(at, log.find('\n', at) - at);
      if (line.empty()) {
        printf("aravis receiver: no result (%s)\n", log_file.c_str());
      } else {
        const double s = atof(field(line, "seconds").c_str()), cpu = atof(field(line, "cpu_s").c_str());
        const double pics = atof(field(line, "pictures").c_str());
        if (pics > 0) aravis_ms = 1000.0 * cpu / pics;
        printf("%-34s %6.1f s  pictures %6s (%5.1f/s)  missing packets %7s  CPU %6.2f s (%5.1f%%)\n",
               (std::string("aravis, fake camera, ") + how).c_str(), s, field(line, "pictures").c_str(),
               atof(field(line, "pictures").c_str()) / s, field(line, "n_missing_packets").c_str(), cpu,
               100.0 * cpu / s);
        printf("%-34s incomplete pictures %s; whole process (stream thread and the loop that takes its buffers), "
               "%.0f wake-ups/s\n",
               "", field(line, "incomplete").c_str(), atof(field(line, "switches").c_str()) / s);
      }
    }
    {
      Proc cam({"arv-fake-gv-camera-0.8", "-i", "127.0.0.1"}, dir + "/camera2.log");
      Proc ctl;
      const int port = free_udp_port();
      run_result r = receive(port, seconds, "", [&] {
        std::vector<std::string> a = {"/usr/bin/python3", controller, "--port", std::to_string(port)};
        a.insert(a.end(), cam_args.begin(), cam_args.end());
        ctl.start(a, dir + "/engine_camera.log");
      }, false, ring);
      ctl.stop();
      cam.stop();
      print_engine((std::string("engine, fake camera, ") + how).c_str(), r);
      printf("%-34s %s %llu\n", "", kernel_drops_what(r), (unsigned long long)r.socket_drops);
      const double engine_ms = r.pictures ? 1000.0 * r.cpu / (double)r.pictures : -1;
      if (engine_ms > 0 && aravis_ms > 0)
        printf("%-34s CPU a picture: engine %.3f ms, aravis %.3f ms, engine/aravis %.2f\n",
               (std::string("like with like, ") + how).c_str(), engine_ms, aravis_ms, engine_ms / aravis_ms);
    }
  }
  printf("(CPU: seconds over the run of the receiving process, and of its receive thread alone; the engine is\n"
         " asked for no display conversion, aravis's process is its stream thread and the loop taking its buffers;\n"
         " the sender and the camera run apart)\n");
  remove_tree(dir);
  return 0;
}
