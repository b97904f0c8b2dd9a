// 1080p25 uncompressed RTP video (about 830 Mbit/s) from tools/raw_rtp_sender
// into three receivers in turn, each for the same time: the engine's
// receiver (SAP listener, datagram receiver, assembler, hand-off to a
// display-like consumer), GStreamer's rtpvrawdepay, and ffmpeg's SAP
// demuxer. Prints loss, incomplete pictures, CPU seconds and their ratio,
// and the time from picture completion (the marker) to the hand-off.
// Run by hand: build/bin/bench_stan82 [--seconds N]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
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

// CPU seconds of a child that ran until `seconds` passed, then was stopped.
double child_cpu(const std::vector<std::string>& argv, int seconds, const std::string& log) {
  Proc p(argv, log);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  pid_t pid = p.pid();
  if (pid <= 0) return -1;
  kill(pid, SIGINT);
  int st = 0;
  rusage u{};
  for (int i = 0; i < 250; ++i) {
    if (wait4(pid, &st, WNOHANG, &u) == pid) {
      return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  wait4(pid, &st, 0, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<std::string> sender(int port, int sap_port, int seconds) {
  return {bin_dir() + "/raw_rtp_sender", "-p", std::to_string(port), "-P", std::to_string(sap_port), "-t",
          std::to_string(seconds)};
}

// Datagrams the sender reports it sent (its last line).
double sent_datagrams(const std::string& log) {
  std::string text = read_file(log);
  size_t at = text.rfind("pictures, ");
  return at == std::string::npos ? 0 : atof(text.c_str() + at + strlen("pictures, "));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--help")) {
      printf("Usage: bench_stan82 [--seconds N]\n");
      return 0;
    } else {
      fprintf(stderr, "bench_stan82: unknown argument '%s' (see --help)\n", argv[i]);
      return 2;
    }
  }
  if (seconds < 5) seconds = 5;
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
  const double cpu0 = cpu_self();
  const double sender_cpu = child_cpu(sender(port, sap_port, seconds + 2), seconds, dir + "/sender1.out");
  const double engine_cpu = cpu_self() - cpu0;
  (void)sender_cpu;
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
  Proc gst_sender(sender(port, sap_port, seconds + 4), dir + "/sender2.out");
  const std::string caps =
      "application/x-rtp,media=video,clock-rate=90000,encoding-name=RAW,sampling=YCbCr-4:2:2,depth=(string)8,"
      "width=(string)1920,height=(string)1080,colorimetry=BT709-2,payload=96";
  double gst_cpu = child_cpu({"gst-launch-1.0", "-q", "udpsrc", "port=" + std::to_string(port), "buffer-size=16777216",
                              "caps=" + caps, "!", "rtpvrawdepay", "!", "fakesink"},
                             seconds, dir + "/gst.out");
  gst_sender.stop();

  // --- ffmpeg's SAP demuxer on the same stream
  port = free_rtp_port();
  sap_port = free_udp_port();
  Proc ff_sender(sender(port, sap_port, seconds + 6), dir + "/sender3.out");
  double ff_cpu = child_cpu(ffmpeg_args({"-i", "sap://127.0.0.1:" + std::to_string(sap_port), "-f", "null", "-"}),
                            seconds, dir + "/ffmpeg.out");
  ff_sender.stop();

  printf("1080p25 raw RTP, %d s each (logs in %s)\n", seconds, dir.c_str());
  printf("engine:  datagrams %llu, lost %llu, dropped %llu, pictures %llu, incomplete %llu, delivered %llu, "
         "receive buffer %d B\n",
         (unsigned long long)st.datagrams, (unsigned long long)st.lost, (unsigned long long)st.dropped,
         (unsigned long long)st.pictures, (unsigned long long)st.incomplete, (unsigned long long)st.delivered,
         st.recv_buffer);
  printf("engine:  completion to hand-off: mean %.3f ms, median %.3f ms, max %.3f ms\n", avg,
         handoff_ms.empty() ? 0 : handoff_ms[handoff_ms.size() / 2], handoff_ms.empty() ? 0 : handoff_ms.back());
  // The shared machine decides how fast the sender gets on: compare CPU per
  // datagram sent, each receiver against its own run of the sender.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double n_engine = sent_datagrams(dir + "/sender1.out");
  const double n_gst = sent_datagrams(dir + "/sender2.out");
  const double n_ff = sent_datagrams(dir + "/sender3.out");
  auto per = [](double cpu, double n) { return n > 0 ? cpu * 1e6 / n : 0.0; };
  printf("CPU s:   engine %.2f   gstreamer %.2f   ffmpeg %.2f\n", engine_cpu, gst_cpu, ff_cpu);
  printf("sent:    engine run %.0f   gstreamer run %.0f   ffmpeg run %.0f datagrams\n", n_engine, n_gst, n_ff);
  printf("CPU us per datagram: engine %.2f   gstreamer %.2f   ffmpeg %.2f\n", per(engine_cpu, n_engine),
         per(gst_cpu, n_gst), per(ff_cpu, n_ff));
  if (per(gst_cpu, n_gst) > 0)
    printf("ratio:   engine/gstreamer %.2f\n", per(engine_cpu, n_engine) / per(gst_cpu, n_gst));
  if (per(ff_cpu, n_ff) > 0) printf("ratio:   engine/ffmpeg %.2f\n", per(engine_cpu, n_engine) / per(ff_cpu, n_ff));
  return 0;
}
