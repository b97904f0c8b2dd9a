// Cost of one 1080p picture on the display's window path with each
// stabiliser against the plain path, side by side in one run, and the share
// of a 25 fps stream's pictures each one shows. Run under an X server:
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" bench_stabilizer_cost [--pictures N] [--fps F]
//
// Per picture: wall time from handing it to the display task until it is
// shown (median and 90th percentile, each picture shown before the next is
// handed over) and CPU time of the whole process. Then the same pictures are
// handed over at 25 fps without waiting, as the decoder would, and the shown
// ones counted (the display queue keeps only the newest).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <xcb/xcb.h>

#include "av_owners.h"
#include "instance.h"
#include "video_decoder.h"
#include "x11_test_window.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kDistinct = 50;  // shaky pictures, cycled
constexpr int kWarmUp = 10;
int g_stream_fps = 25;

double process_cpu_s() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         (double)ru.ru_stime.tv_usec / 1e6;
}

// A still texture seen through a 1080p window that shakes: YUV 4:2:0 as a
// decoder hands it over.
std::vector<frame_ptr> shaky_pictures() {
  cv::Mat tex(kHeight + 80, kWidth + 80, CV_8UC3);
  cv::RNG rng(5);
  rng.fill(tex, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(tex, tex, cv::Size(0, 0), 3);
  cv::normalize(tex, tex, 0, 255, cv::NORM_MINMAX);
  std::vector<frame_ptr> v;
  SwsContext* s = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR24, kWidth, kHeight, AV_PIX_FMT_YUV420P, SWS_BICUBIC,
                                 nullptr, nullptr, nullptr);
  for (int n = 0; n < kDistinct; ++n) {
    const int x = 40 + (int)lround(6 * sin(n * 2.3) + 4 * sin(n * 5.1 + 1));
    const int y = 40 + (int)lround(5 * sin(n * 1.9 + 2) + 3 * sin(n * 3.7));
    const cv::Mat win = tex(cv::Rect(x, y, kWidth, kHeight)).clone();
    frame_ptr f(av_frame_alloc());
    f->width = kWidth;
    f->height = kHeight;
    f->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(f.get(), 0);
    const uint8_t* src[4] = {win.data, nullptr, nullptr, nullptr};
    const int lines[4] = {(int)win.step[0], 0, 0, 0};
    sws_scale(s, src, lines, 0, kHeight, f->data, f->linesize);
    v.push_back(std::move(f));
  }
  sws_freeContext(s);
  return v;
}

struct Cost {
  double median_ms = 0, p90_ms = 0, cpu_ms = 0;
  int shown = 0, fed = 0;  // at 25 fps
};

Cost run(uint64_t hwnd, int state, const std::vector<frame_ptr>& pics, int n) {
  corvano_setup_t s{};
  s.hwnd = hwnd;
  corvano_handle_t h = 0;
  corvano_open(s, &h);
  playhandle_t* p = instance_of(h);
  corvano_get_handle()->Corvano_windows_draw_mode(h, 0, 0);  // fit: 1920x1072 in a 1920x1080 window
  p->stub_algo_mode = state;
  p->m_display_q = block_FifoNew();
  p->active_task_display = 1;
  p->h_task_display = OS_TaskCreate(kTaskStack, "display", task_display, kPriorityNormal, p);

  size_t next = 0;
  auto put = [&]() {
    const AVFrame* f = pics[next++ % pics.size()].get();
    block_FifoPut(p->m_display_q, display_block_new(av_frame_clone(f), (uint64_t)next * 3600));
  };
  // Shown = presented and offered to the overlay callback: the whole pass.
  auto shown = [p]() { return __atomic_load_n(&p->cur_info.get_strm_info.inp_disp_frames, __ATOMIC_RELAXED); };
  std::vector<double> ms;
  auto paced = [&](int count, bool keep) {
    for (int i = 0; i < count; ++i) {
      const int before = shown();
      const Clock::time_point t0 = Clock::now();
      put();
      const Clock::time_point limit = t0 + std::chrono::seconds(10);
      while (shown() == before && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (keep) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  };
  paced(kWarmUp, false);
  const double cpu0 = process_cpu_s();
  paced(n, true);
  Cost c;
  c.cpu_ms = (process_cpu_s() - cpu0) * 1000.0 / n;
  std::sort(ms.begin(), ms.end());
  c.median_ms = ms[ms.size() / 2];
  c.p90_ms = ms[ms.size() * 9 / 10];

  // As a live stream: one picture every 40 ms, whether or not the last was
  // shown (a picture still queued is replaced, as the decoder does).
  const int shown0 = shown();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / g_stream_fps));
    if (block_FifoCount(p->m_display_q) > 0) {
      if (block_t* old = block_FifoGetTimeout(p->m_display_q, 0)) display_block_free(old);
    }
    put();
    c.fed++;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  c.shown = shown() - shown0;

  display_task_stop(p);
  corvano_close(h);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 150;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--pictures") == 0 && i + 1 < argc) {
      n = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--fps") == 0 && i + 1 < argc) {
      g_stream_fps = std::max(1, atoi(argv[++i]));
    } else {
      const bool help = strcmp(argv[i], "--help") == 0;
      fprintf(help ? stdout : stderr, "usage: %s [--pictures N] [--fps F]   (under an X server, e.g. xvfb-run)\n",
              argv[0]);
      return help ? 0 : 2;
    }
  }
  if (n < 10) n = 10;
  if (!getenv("DISPLAY")) {
    fprintf(stderr, "bench_stabilizer_cost: no X server (DISPLAY is not set); run it under xvfb-run\n");
    return 1;
  }
  x11test::Connection conn(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(conn.get())) {
    fprintf(stderr, "bench_stabilizer_cost: cannot reach the X server %s\n", getenv("DISPLAY"));
    return 1;
  }
  x11test::Window window_host(conn.get(), kWidth, kHeight, 0x000000);
  const xcb_window_t win = window_host.id();

  const std::vector<frame_ptr> pics = shaky_pictures();
  printf("1080p shaky pictures into a 1920x1080 window (fit mode), %d per run, %d cores\n", n,
         (int)std::thread::hardware_concurrency());
  printf("  %-12s %10s %10s %10s %8s %12s %d fps\n", "path", "median ms", "p90 ms", "CPU ms", "x plain", "shown at",
         g_stream_fps);
  const char* names[] = {"plain", "stabiliser 1", "stabiliser 2"};
  double plain = 0;
  for (int state : {0, 1, 2}) {
    const Cost k = run(win, state, pics, n);
    if (state == 0) plain = k.median_ms;
    printf("  %-12s %10.2f %10.2f %10.2f %8.2f %7d/%d (%.0f%%)\n", names[state], k.median_ms, k.p90_ms, k.cpu_ms,
           plain > 0 ? k.median_ms / plain : 0.0, k.shown, k.fed, 100.0 * k.shown / std::max(1, k.fed));
    fflush(stdout);
  }
  printf("  goal: stabilised median at most 25 ms, at least 95%% of a 25 fps stream shown\n");
  return 0;
}
