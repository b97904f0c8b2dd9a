// Cost of one 1080p picture on the window path (scale, convert, upload and
// present into a 1920x1080 X11 window) against the headless path (convert to
// RGBA for the overlay callback), the same pictures fed to each display task
// one at a time, side by side in one run. Run under an X server:
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" bench_display [--pictures N]
//
// Costs are wall time per picture (feed to shown) and CPU time per picture,
// the X server's included when it runs on this machine (its process id is
// read from the display's lock file).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}
#include <xcb/xcb.h>

#include "instance.h"
#include "video_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kWarmUp = 10;

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using frame_ptr = std::unique_ptr<AVFrame, FrameFree>;

double process_cpu_s() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         (double)ru.ru_stime.tv_usec / 1e6;
}

// The X server's process, when it is local: ":N" has its pid in /tmp/.XN-lock.
int x_server_pid() {
  const char* d = getenv("DISPLAY");
  if (!d || d[0] != ':') return 0;
  std::ifstream lock(std::string("/tmp/.X") + std::to_string(atoi(d + 1)) + "-lock");
  int pid = 0;
  lock >> pid;
  return pid;
}

double pid_cpu_s(int pid) {
  if (pid <= 0) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// A 1080p YUV 4:2:0 picture with structure (gradients and bars), as a
// decoder would hand it over.
frame_ptr make_picture() {
  frame_ptr f(av_frame_alloc());
  f->width = kWidth;
  f->height = kHeight;
  f->format = AV_PIX_FMT_YUV420P;
  if (av_frame_get_buffer(f.get(), 0) < 0) return nullptr;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) f->data[0][y * f->linesize[0] + x] = (uint8_t)((x / 8 + y / 4) & 0xFF);
  for (int y = 0; y < kHeight / 2; ++y) {
    for (int x = 0; x < kWidth / 2; ++x) {
      f->data[1][y * f->linesize[1] + x] = (uint8_t)((x / 60) * 32);
      f->data[2][y * f->linesize[2] + x] = (uint8_t)(255 - y / 3);
    }
  }
  return f;
}

struct Cost {
  double wall_ms = 0;  // per picture
  double cpu_ms = 0;   // per picture, this process and the X server
  int pictures = 0;
};

// Feeds `n` pictures (after a warm-up) to a display task of a new instance
// on `hwnd` (0: headless) and waits for each to be handled.
Cost run(uint64_t hwnd, const AVFrame* master, int n, int xpid) {
  corvano_setup_t s{};
  s.hwnd = hwnd;
  corvano_handle_t h = 0;
  corvano_open(s, &h);
  playhandle_t* p = instance_of(h);
  p->m_display_q = block_FifoNew();
  p->active_task_display = 1;
  p->h_task_display = OS_TaskCreate(kTaskStack, "display", hwnd ? task_display : task_fack_disp, kPriorityNormal, p);

  auto feed = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const int before = p->display_count.load();
      block_FifoPut(p->m_display_q, display_block_new(av_frame_clone(master), (uint64_t)i * 3600));
      const Clock::time_point limit = Clock::now() + std::chrono::seconds(5);
      while (p->display_count.load() == before && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  };
  feed(kWarmUp);
  const int shown0 = p->display_count.load();
  const double cpu0 = process_cpu_s() + pid_cpu_s(xpid);
  const Clock::time_point t0 = Clock::now();
  feed(n);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = process_cpu_s() + pid_cpu_s(xpid) - cpu0;
  Cost c;
  c.pictures = p->display_count.load() - shown0;

  p->active_task_display = 0;
  block_FifoWake(p->m_display_q);
  OS_TaskDelete(p->h_task_display);
  p->h_task_display = nullptr;
  while (block_t* b = block_FifoGetTimeout(p->m_display_q, 0)) display_block_free(b);
  block_FifoRelease(p->m_display_q);
  p->m_display_q = nullptr;
  corvano_close(h);

  if (c.pictures > 0) {
    c.wall_ms = wall * 1000.0 / c.pictures;
    c.cpu_ms = cpu * 1000.0 / c.pictures;
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 200;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--pictures") == 0 && i + 1 < argc) {
      n = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [--pictures N]   (under an X server, e.g. xvfb-run)\n", argv[0]);
      return 2;
    }
  }
  if (n <= 0) n = 200;
  if (!getenv("DISPLAY")) {
    fprintf(stderr, "bench_display: no X server (DISPLAY is not set); run it under xvfb-run\n");
    return 1;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "bench_display: cannot reach the X server %s\n", getenv("DISPLAY"));
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t win = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, kWidth, kHeight, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_map_window(c, win);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  frame_ptr master = make_picture();
  if (!master) return 1;
  const int xpid = x_server_pid();

  const Cost headless = run(0, master.get(), n, xpid);
  const Cost window = run(win, master.get(), n, xpid);

  printf("1080p pictures, %d each (X server CPU %s)\n", n, xpid > 0 ? "included" : "not measured");
  printf("  headless (RGBA for the callback): %7.2f ms wall  %7.2f ms CPU per picture  (%d pictures)\n",
         headless.wall_ms, headless.cpu_ms, headless.pictures);
  printf("  window   (1920x1080, presented):  %7.2f ms wall  %7.2f ms CPU per picture  (%d pictures)\n",
         window.wall_ms, window.cpu_ms, window.pictures);
  if (headless.wall_ms > 0 && headless.cpu_ms > 0)
    printf("  window / headless: %.2fx wall, %.2fx CPU\n", window.wall_ms / headless.wall_ms,
           window.cpu_ms / headless.cpu_ms);
  xcb_destroy_window(c, win);
  xcb_disconnect(c);
  return 0;
}
