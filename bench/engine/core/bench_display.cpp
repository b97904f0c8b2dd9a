// Cost of one 1080p picture on the window path (scale, convert and present
// into an X11 window) at the window sizes players have (1920x1080,
// 1280x720, 1000x562, 640x360), fit and full mode, with and without an
// overlay callback, against the headless path (RGBA for the callback); the
// same pictures fed to each display task one at a time. Run under an X
// server:
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" bench_display [--pictures N]
//
// Costs are wall time per picture (feed to shown) and CPU time per picture,
// the X server's included when it runs on this machine (its process id is
// read from the display's lock file).
//
// The references, on the same X server and into a window of the same size:
// mpv (its own video output, and x11) and ffplay (its own renderer, and
// SDL's software one) playing a 1080p25 H.264 file made by ffmpeg in a
// temporary folder, client and X server together; beside them the engine's
// own whole job on the same file, sent to it as MPEG-TS over UDP on loopback
// (the sender's CPU not counted), and an estimate: the engine's display cost
// plus ffmpeg's decode of the file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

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
#include "live_peers.h"
#include "video_decoder.h"
#include "x11_test_window.h"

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
  double x_ms = 0;     // per picture, the X server's part of it
  int pictures = 0;
};

// An overlay callback that reads a few bytes, as a host drawing on the
// picture would touch it.
void touch_picture(void* param, int, uint32_t, int w, int h, int stride, void* pixels, void*) {
  volatile uint8_t* sink = static_cast<volatile uint8_t*>(param);
  *sink = static_cast<const uint8_t*>(pixels)[(size_t)(h / 2) * stride + (size_t)(w / 2) * 4];
}

// Feeds `n` pictures (after a warm-up) to a display task of a new instance
// on `hwnd` (0: headless) and waits for each to be handled.
// In fit mode (the default) the picture is scaled to the window's size
// rounded down to 16 (1920x1072) and stretched over the window; in full mode
// it keeps its own size, here the window's.
Cost run(uint64_t hwnd, const AVFrame* master, int n, int xpid, bool with_callback = false,
         int win_mode = e_win_mode_fit) {
  corvano_setup_t s{};
  s.hwnd = hwnd;
  corvano_handle_t h = 0;
  corvano_open(s, &h);
  playhandle_t* p = instance_of(h);
  static uint8_t sink;
  p->win_fit_mode = win_mode;
  if (with_callback) {
    p->overlay_callback_param = &sink;
    p->overlay_callback = touch_picture;
  }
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
  const double x0 = pid_cpu_s(xpid);
  const double cpu0 = process_cpu_s() + x0;
  const Clock::time_point t0 = Clock::now();
  feed(n);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double x1 = pid_cpu_s(xpid);
  const double cpu = process_cpu_s() + x1 - cpu0;
  Cost c;
  c.pictures = p->display_count.load() - shown0;

  display_task_stop(p);
  corvano_close(h);

  if (c.pictures > 0) {
    c.wall_ms = wall * 1000.0 / c.pictures;
    c.cpu_ms = cpu * 1000.0 / c.pictures;
    c.x_ms = (x1 - x0) * 1000.0 / c.pictures;
  }
  return c;
}

// A child's CPU seconds (user and system) until it ended; -1 when it could
// not run or failed.
double child_cpu_s(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // What stdout holds now would be written a second time by the child.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    freopen("/dev/null", "r", stdin);
    freopen("/dev/null", "w", stdout);
    // The players' complaints about this machine (no audio device, no
    // session) would bury the figures; a failure shows in the exit status.
    freopen("/dev/null", "w", stderr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         (double)ru.ru_stime.tv_usec / 1e6;
}

// A player's whole job on this X server, per picture: the file played to
// its end at its own rate without audio, into a window of w x h.
struct Reference {
  double whole_ms = -1;  // the player and the X server
  double x_ms = 0;       // the X server's part
};

Reference player_reference(const std::vector<std::string>& args, int pictures, int xpid) {
  Reference r;
  const double x0 = pid_cpu_s(xpid);
  const double play = child_cpu_s(args);
  const double xs = pid_cpu_s(xpid) - x0;
  if (play < 0) return r;
  r.whole_ms = (play + xs) * 1000.0 / pictures;
  r.x_ms = xs * 1000.0 / pictures;
  return r;
}

// The engine's whole job on the same file: sent at its own rate as MPEG-TS
// over UDP on loopback (ffmpeg copying, its CPU not counted) to an instance
// showing it in a fit-mode window of w x h, this process and the X server
// per picture shown.
Reference engine_reference(xcb_connection_t* conn, const std::string& file, int w, int h, int xpid,
                           int* shown = nullptr) {
  Reference r;
  x11test::Window window_host(conn, w, h, 0x000000);
  const corvano_t* api = corvano_get_handle();
  corvano_setup_t setup{};
  setup.hwnd = window_host.id();
  corvano_handle_t inst = 0;
  if (api->Corvano_open(setup, &inst) != 0) return r;
  streaming_setup_t ss{};
  ss.protocol = Protocol_UDPTS;
  ss.port = peers::free_udp_port();
  ss.src_app = STREAMING_APP;
  api->Corvano_set_streaming_param(inst, ss);
  auto frames = [&] {
    corvano_info_t info{};
    api->Corvano_get_info(inst, &info, 0);
    return (int)info.get_strm_info.inp_disp_frames;
  };
  const double cpu0 = process_cpu_s(), x0 = pid_cpu_s(xpid);
  if (api->Corvano_start(inst, 1 << STREAMING_BIT) == 0) {
    peers::Proc sender;
    if (sender.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i", file, "-c", "copy",
                      "-f", "mpegts", "udp://127.0.0.1:" + std::to_string(ss.port) + "?pkt_size=1316"})) {
      sender.wait_exit(10 * 60 * 1000);
      // The last pictures still on their way through the engine.
      int last = -1;
      while (frames() != last) {
        last = frames();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    }
  }
  const double cpu = process_cpu_s() - cpu0, xs = pid_cpu_s(xpid) - x0;
  const int n = frames();
  api->Corvano_stop(inst, 1 << STREAMING_BIT);
  api->Corvano_close(inst);
  window_host.destroy();
  if (shown) *shown = n;
  if (n <= 0) return r;
  r.whole_ms = (cpu + xs) * 1000.0 / n;
  r.x_ms = xs * 1000.0 / n;
  return r;
}

std::vector<std::string> ffplay_args(const std::string& file, int w, int h) {
  // Video is the master clock, so every picture is shown.
  return {"ffplay", "-hide_banner", "-loglevel", "error", "-autoexit", "-an", "-sync", "video", "-x",
          std::to_string(w), "-y", std::to_string(h), file};
}

// With `software`, SDL's software renderer: what ffplay draws with where no
// GPU renders and its default choice (OpenGL on a CPU rasteriser) is dearer.
std::vector<std::string> ffplay_software_args(const std::string& file, int w, int h) {
  std::vector<std::string> a = {"env", "SDL_RENDER_DRIVER=software"};
  const std::vector<std::string> rest = ffplay_args(file, w, h);
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

// `vo` empty: mpv's own choice of video output.
std::vector<std::string> mpv_args(const std::string& file, int w, int h, const std::string& vo = "") {
  std::vector<std::string> a = {"mpv", "--no-config", "--really-quiet", "--no-audio", "--force-window=yes",
                                "--keep-open=no", "--geometry=" + std::to_string(w) + "x" + std::to_string(h)};
  if (!vo.empty()) a.push_back("--vo=" + vo);
  a.push_back(file);
  return a;
}

// A 1080p H.264 file of `pictures` pictures at 25 per second in a new
// temporary folder; empty on failure.
std::string make_reference_file(int pictures, std::string* dir) {
  char tmpl[] = "/tmp/bench_display.XXXXXX";
  if (!mkdtemp(tmpl)) return "";
  *dir = tmpl;
  const std::string file = *dir + "/1080p.mp4";
  const std::string src = "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=25";
  if (child_cpu_s({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", src, "-frames:v",
                   std::to_string(pictures), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-y",
                   file}) < 0)
    return "";
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 200;
  int ref_pictures = 125;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--pictures") == 0 && i + 1 < argc) {
      n = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--reference-pictures") == 0 && i + 1 < argc) {
      ref_pictures = atoi(argv[++i]);
    } else {
      const bool help = strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0;
      fprintf(help ? stdout : stderr,
              "usage: %s [--pictures N] [--reference-pictures M (0: no mpv and ffplay reference)]\n"
              "  The window path's cost per 1080p picture at four window sizes, fit and full, with and without\n"
              "  an overlay callback, beside mpv and ffplay showing a 1080p file in a window of the same size.\n"
              "  Run under an X server, e.g. xvfb-run -a -s \"-screen 0 1920x1080x24\" %s\n",
              argv[0], argv[0]);
      return help ? 0 : 2;
    }
  }
  if (ref_pictures < 0) ref_pictures = 125;
  if (n <= 0) n = 200;
  if (!getenv("DISPLAY")) {
    fprintf(stderr, "bench_display: no X server (DISPLAY is not set); run it under xvfb-run\n");
    return 1;
  }
  x11test::Connection conn(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(conn.get())) {
    fprintf(stderr, "bench_display: cannot reach the X server %s\n", getenv("DISPLAY"));
    return 1;
  }
  frame_ptr master = make_picture();
  if (!master) return 1;
  const int xpid = x_server_pid();

  struct Size {
    int w, h;
  };
  const Size sizes[] = {{1920, 1080}, {1280, 720}, {1000, 562}, {640, 360}};
  struct Row {
    Size size;
    Cost fit, fit_cb, full, full_cb;
  };
  std::vector<Row> rows;
  const Cost headless = run(0, master.get(), n, xpid);
  for (const Size& sz : sizes) {
    x11test::Window window_host(conn.get(), sz.w, sz.h, 0x000000);
    const xcb_window_t win = window_host.id();
    Row r{sz, run(win, master.get(), n, xpid), run(win, master.get(), n, xpid, true),
          run(win, master.get(), n, xpid, false, e_win_mode_full), run(win, master.get(), n, xpid, true, e_win_mode_full)};
    rows.push_back(r);
    window_host.destroy();
  }

  printf("1080p pictures, %d each (X server CPU %s), ms per picture: wall / CPU (X server's part)\n", n,
         xpid > 0 ? "included" : "not measured");
  printf("  headless (RGBA for the callback): %.2f / %.2f\n", headless.wall_ms, headless.cpu_ms);
  printf("  %-10s %-22s %-22s %-22s %-22s\n", "window", "fit", "fit + callback", "full", "full + callback");
  for (const Row& r : rows) {
    char name[32];
    snprintf(name, sizeof(name), "%dx%d", r.size.w, r.size.h);
    printf("  %-10s", name);
    for (const Cost* c : {&r.fit, &r.fit_cb, &r.full, &r.full_cb}) {
      char cell[40];
      snprintf(cell, sizeof(cell), "%.2f / %.2f (%.2f)", c->wall_ms, c->cpu_ms, c->x_ms);
      printf(" %-22s", cell);
    }
    printf("\n");
  }

  if (ref_pictures == 0) return 0;
  std::string dir;
  const std::string file = make_reference_file(ref_pictures, &dir);
  if (file.empty()) {
    fprintf(stderr, "bench_display: ffmpeg cannot make the 1080p reference file\n");
    if (!dir.empty()) rmdir(dir.c_str());
    return 1;
  }
  const double decode = child_cpu_s({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "1",
                                     "-i", file, "-f", "null", "-"});
  const double decode_ms = decode > 0 ? decode * 1000.0 / ref_pictures : 0;
  printf("the same 1080p25 H.264 file of %d pictures shown at its own rate in a window of each size: whole job (the\n"
         "player and the X server) in ms CPU per picture. engine: the engine receiving it as MPEG-TS over UDP;\n"
         "estimate: the fit-mode display cost above plus ffmpeg's decode (%.2f ms, one thread)\n",
         ref_pictures, decode_ms);
  printf("  %-10s %8s %8s %9s %8s %8s %8s %9s %11s\n", "window", "engine", "estimate", "+callback", "mpv",
         "mpv x11", "ffplay", "ffplay sw", "engine/best");
  for (const Row& r : rows) {
    int shown = 0;
    const Reference eng = engine_reference(conn.get(), file, r.size.w, r.size.h, xpid, &shown);
    const Reference mpv = player_reference(mpv_args(file, r.size.w, r.size.h), ref_pictures, xpid);
    const Reference mpv_x11 = player_reference(mpv_args(file, r.size.w, r.size.h, "x11"), ref_pictures, xpid);
    const Reference ffplay = player_reference(ffplay_args(file, r.size.w, r.size.h), ref_pictures, xpid);
    const Reference ffplay_sw = player_reference(ffplay_software_args(file, r.size.w, r.size.h), ref_pictures, xpid);
    const double engine = r.fit.cpu_ms + decode_ms, engine_cb = r.fit_cb.cpu_ms + decode_ms;
    if (shown < ref_pictures * 9 / 10)
      fprintf(stderr, "bench_display: the engine showed %d of %d pictures into %dx%d\n", shown, ref_pictures,
              r.size.w, r.size.h);
    double best = -1;
    for (double v : {mpv.whole_ms, mpv_x11.whole_ms, ffplay.whole_ms, ffplay_sw.whole_ms})
      if (v > 0 && (best < 0 || v < best)) best = v;
    char name[32];
    snprintf(name, sizeof(name), "%dx%d", r.size.w, r.size.h);
    auto cell = [](double v) {
      char b[24];
      if (v < 0)
        snprintf(b, sizeof(b), "failed");
      else
        snprintf(b, sizeof(b), "%.2f", v);
      return std::string(b);
    };
    const double measured = eng.whole_ms > 0 ? eng.whole_ms : engine;
    printf("  %-10s %8s %8.2f %9.2f %8s %8s %8s %9s %11s\n", name, cell(eng.whole_ms).c_str(), engine, engine_cb,
           cell(mpv.whole_ms).c_str(), cell(mpv_x11.whole_ms).c_str(), cell(ffplay.whole_ms).c_str(),
           cell(ffplay_sw.whole_ms).c_str(), best > 0 ? (cell(measured / best) + "x").c_str() : "-");
  }
  unlink(file.c_str());
  rmdir(dir.c_str());
  return 0;
}
