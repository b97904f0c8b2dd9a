// 1080p25 uncompressed RTP video (about 830 Mbit/s) from tools/raw_rtp_sender
// into three receivers in turn: the engine's receiver (SAP listener,
// datagram receiver, assembler, hand-off to a display-like consumer),
// GStreamer's rtpvrawdepay, and ffmpeg's SAP demuxer. Each receiver runs
// before the sender starts and until it has ended, so every one of them is
// offered the same datagrams. Prints loss, CPU per datagram overall and per
// thread (with its wake-ups), the engine's batch size, and the time from
// picture completion (the marker) to the hand-off.
// Run by hand: build/bin/bench_stan82 [--seconds N] [--payload N] [--depth 8|10] [--keep]
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "live_peers.h"
#include "oslite.h"
#include "stan82_input.h"

using namespace peers;

namespace {

double cpu_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds and wake-ups (voluntary context switches) of each thread of a
// process, by thread name (threads of one name added up).
struct thread_use_t {
  double cpu = 0;
  long wakeups = 0;
};
std::map<std::string, thread_use_t> threads_of(pid_t pid) {
  std::map<std::string, thread_use_t> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (!d) return out;
  const double tick = (double)sysconf(_SC_CLK_TCK);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string stat = read_file(base + "/" + e->d_name + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    // Fields after the name: state is the 3rd; utime and stime the 14th, 15th.
    unsigned long ut = 0, st = 0;
    const char* rest = stat.c_str() + close + 2;
    if (sscanf(rest, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2) continue;
    thread_use_t& t = out[name];
    t.cpu += (ut + st) / tick;
    const std::string status = read_file(base + "/" + e->d_name + "/status");
    const size_t at = status.find("voluntary_ctxt_switches:");
    if (at != std::string::npos && (at == 0 || status[at - 1] == '\n'))
      t.wakeups += atol(status.c_str() + at + strlen("voluntary_ctxt_switches:"));
  }
  closedir(d);
  return out;
}

std::map<std::string, thread_use_t> minus(std::map<std::string, thread_use_t> a,
                                          const std::map<std::string, thread_use_t>& b) {
  for (auto& [name, t] : a) {
    auto it = b.find(name);
    if (it == b.end()) continue;
    t.cpu -= it->second.cpu;
    t.wakeups -= it->second.wakeups;
  }
  return a;
}

void print_threads(const char* who, const std::map<std::string, thread_use_t>& t, double datagrams) {
  for (const auto& [name, u] : t) {
    if (u.cpu < 0.005 && u.wakeups < 10) continue;
    printf("  %-9s thread %-16s %6.2f us/datagram  %8ld wake-ups (%.1f datagrams each)\n", who, name.c_str(),
           datagrams > 0 ? u.cpu * 1e6 / datagrams : 0.0, u.wakeups, u.wakeups > 0 ? datagrams / u.wakeups : 0.0);
  }
}

// The sender, run to its end: `seconds` of pictures, announced on sap_port.
// Returns the datagrams it reports sent (its last line).
int g_depth = 8;

double run_sender(int port, int sap_port, int seconds, int payload, const std::string& log) {
  Proc p({bin_dir() + "/raw_rtp_sender", "-p", std::to_string(port), "-P", std::to_string(sap_port), "-t",
          std::to_string(seconds), "-b", std::to_string(payload), "-D", std::to_string(g_depth)},
         log);
  p.wait_exit((seconds + 30) * 1000);
  std::string text = read_file(log);
  size_t at = text.rfind("pictures, ");
  return at == std::string::npos ? 0 : atof(text.c_str() + at + strlen("pictures, "));
}

// A receiving child, started before the sender and stopped after it.
struct child_run_t {
  double cpu = -1;
  std::map<std::string, thread_use_t> threads;
};
child_run_t child_around_sender(const std::vector<std::string>& argv, const std::string& log, int port, int sap_port,
                                int seconds, int payload, const std::string& sender_log, double* sent) {
  child_run_t r;
  Proc p(argv, log);
  // Its socket is bound well before the first datagram.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  *sent = run_sender(port, sap_port, seconds, payload, sender_log);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  pid_t pid = p.pid();
  if (pid <= 0) return r;
  r.threads = threads_of(pid);
  kill(pid, SIGINT);
  int st = 0;
  rusage u{};
  for (int i = 0; i < 250; ++i) {
    if (wait4(pid, &st, WNOHANG, &u) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (i == 249) {
      kill(pid, SIGKILL);
      wait4(pid, &st, 0, &u);
    }
  }
  r.cpu = u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20, payload = 1428;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--payload") && i + 1 < argc) {
      payload = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--depth") && i + 1 < argc) {
      g_depth = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--keep")) {
      keep = true;
    } else if (!strcmp(argv[i], "--help")) {
      printf("Usage: bench_stan82 [--seconds N] [--payload N] [--depth 8|10] [--keep]\n"
             "1080p25 uncompressed RTP from raw_rtp_sender into the engine's receiver, GStreamer's\n"
             "rtpvrawdepay and ffmpeg's SAP demuxer in turn, each offered the same datagrams.\n"
             "  --seconds N   sender run time per receiver (default 20, at least 5)\n"
             "  --payload N   pixel bytes per datagram at most (default 1428)\n"
             "  --depth N     bits per sample, 8 or 10 (default 8)\n"
             "  --keep        keep the logs (removed otherwise)\n");
      return 0;
    } else {
      fprintf(stderr, "bench_stan82: unknown argument '%s' (see --help)\n", argv[i]);
      return 2;
    }
  }
  if (seconds < 5 || payload < 5 || payload > 65000 || (g_depth != 8 && g_depth != 10)) {
    fprintf(stderr, "bench_stan82: --seconds needs 5 or more, --payload 5 to 65000, --depth 8 or 10\n");
    return 2;
  }
  // The sender sits beside this program.
  if (!getenv("CORVANO_BIN_DIR")) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    setenv("CORVANO_BIN_DIR", self.c_str(), 1);
  }
  std::string dir = make_temp_dir("bench-stan82");

  // --- the engine's receiver, in this process
  int port = free_rtp_port(), sap_port = free_udp_port();
  stan82_receiver r(0, sap_port);
  block_fifo_t* q = block_FifoNew();
  r.connect(q);
  r.start();
  std::atomic<bool> run{true};
  std::vector<double> handoff_ms;
  std::thread consumer([&] {
    pthread_setname_np(pthread_self(), "consumer");
    while (run) {
      block_t* b = block_FifoGetTimeout(q, 100);
      if (!b) continue;
      // What the engine task does: the picture becomes the display's frame.
      AVFrame* f = av_frame_alloc();
      f->width = (int)b->width;
      f->height = (int)b->height;
      f->buf[0] = static_cast<AVBufferRef*>(b->p_alloc);
      f->data[0] = b->p_buffer;
      handoff_ms.push_back((double)(OS_GetMHClock() - b->i_pts) / 1000.0);
      b->p_alloc = nullptr;
      b->p_buffer = nullptr;
      block_Release(b);
      av_frame_free(&f);  // as the display does once it has shown it
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto threads0 = threads_of(getpid());
  const double cpu0 = cpu_self();
  const double n_engine = run_sender(port, sap_port, seconds, payload, dir + "/sender1.out");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double engine_cpu = cpu_self() - cpu0;
  const auto engine_threads = minus(threads_of(getpid()), threads0);
  run = false;
  consumer.join();
  stan82_receiver_stats_t st = r.stats();
  r.stop();
  r.disconnect(q);
  while (block_t* b = block_FifoGetTimeout(q, 0)) stan82_picture_block_free(b);
  block_FifoRelease(q);
  std::sort(handoff_ms.begin(), handoff_ms.end());
  double avg = 0;
  for (double v : handoff_ms) avg += v;
  avg = handoff_ms.empty() ? 0 : avg / handoff_ms.size();

  // --- GStreamer on the same stream
  port = free_rtp_port();
  sap_port = free_udp_port();
  const std::string caps =
      "application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,sampling=YCbCr-4:2:2,depth=(string)" +
      std::to_string(g_depth) + ",width=(string)1920,height=(string)1080,colorimetry=BT709-2,payload=96";
  double n_gst = 0;
  child_run_t gst = child_around_sender({"gst-launch-1.0", "-q", "udpsrc", "port=" + std::to_string(port),
                                         "buffer-size=16777216", "caps=" + caps, "!", "rtpvrawdepay", "!", "fakesink"},
                                        dir + "/gst.out", port, sap_port, seconds, payload, dir + "/sender2.out", &n_gst);

  // --- ffmpeg's SAP demuxer on the same stream
  port = free_rtp_port();
  sap_port = free_udp_port();
  double n_ff = 0;
  child_run_t ff = child_around_sender(ffmpeg_args({"-i", "sap://127.0.0.1:" + std::to_string(sap_port), "-f", "null", "-"}),
                                       dir + "/ffmpeg.out", port, sap_port, seconds, payload, dir + "/sender3.out", &n_ff);

  printf("1080p25 raw RTP, %d bits, %d s, %d pixel bytes a datagram, each receiver offered the same datagrams\n",
         g_depth, seconds, payload);
  printf("engine:  datagrams %llu, lost %llu, dropped %llu, pictures %llu, incomplete %llu, delivered %llu, "
         "receive buffer %d B\n",
         (unsigned long long)st.datagrams, (unsigned long long)st.lost, (unsigned long long)st.dropped,
         (unsigned long long)st.pictures, (unsigned long long)st.incomplete, (unsigned long long)st.delivered,
         st.recv_buffer);
  printf("engine:  %.1f datagrams per socket read, 1 copy in user space (into the picture)\n",
         st.batches ? (double)st.datagrams / st.batches : 0.0);
  printf("engine:  completion to hand-off: mean %.3f ms, median %.3f ms, max %.3f ms\n", avg,
         handoff_ms.empty() ? 0 : handoff_ms[handoff_ms.size() / 2], handoff_ms.empty() ? 0 : handoff_ms.back());
  auto per = [](double cpu, double n) { return n > 0 ? cpu * 1e6 / n : 0.0; };
  printf("CPU s:   engine %.2f   gstreamer %.2f   ffmpeg %.2f\n", engine_cpu, gst.cpu, ff.cpu);
  printf("sent:    engine run %.0f   gstreamer run %.0f   ffmpeg run %.0f datagrams\n", n_engine, n_gst, n_ff);
  printf("CPU us per datagram: engine %.2f   gstreamer %.2f   ffmpeg %.2f\n", per(engine_cpu, n_engine),
         per(gst.cpu, n_gst), per(ff.cpu, n_ff));
  printf("per thread:\n");
  print_threads("engine", engine_threads, n_engine);
  print_threads("gstreamer", gst.threads, n_gst);
  print_threads("ffmpeg", ff.threads, n_ff);
  if (per(gst.cpu, n_gst) > 0)
    printf("ratio:   engine/gstreamer %.2f\n", per(engine_cpu, n_engine) / per(gst.cpu, n_gst));
  if (per(ff.cpu, n_ff) > 0) printf("ratio:   engine/ffmpeg %.2f\n", per(engine_cpu, n_engine) / per(ff.cpu, n_ff));
  if (keep) {
    printf("logs in %s\n", dir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
