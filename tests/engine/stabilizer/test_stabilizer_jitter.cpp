// The stabilisers in the engine's display: a still texture seen through a
// window that shakes by a known amount (made by ffmpeg, H.264 in MPEG-TS),
// shown by the display task in an X11 window. The shown pictures come back
// through the overlay callback; their jitter is measured by phase
// correlation and compared with the same input shown without a stabiliser.
//
// The exact figures come from the decoded pictures handed to the display
// one at a time (each shown before the next), so a busy machine drops none;
// one run sends the stream over UDP through the whole engine.
#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "av_owners.h"
#include "file_frames.h"
#include "instance.h"
#include "jitter_measure.h"
#include "live_peers.h"
#include "video_decoder.h"
#include "x11_test_window.h"

namespace {

using peers::ffmpeg_args;

constexpr int kWidth = 640, kHeight = 360;
constexpr int kFrames = 120;        // in each input file, 4.8 s at 25 fps
constexpr int kSkip = 15;           // pictures before the filters settle
constexpr int kMeasured = 60;       // pictures measured after them
constexpr double kPanPerFrame = 2;  // pixels, the window moving right
constexpr int kOff = 0;
constexpr int kFullMode = 1;

// Output pixels per input pixel of stabiliser `state` at kWidth x kHeight:
// what its crop enlarges.
void zoom_of(int state, double* zx, double* zy) {
  const int crop = state == 0 ? 0 : state == 2 ? 20 : 30;
  const int rows = crop * kHeight / kWidth;
  *zx = (double)kWidth / (kWidth - 2 * crop);
  *zy = (double)kHeight / (kHeight - 2 * rows);
}

// What the overlay callback saw: grey copies of the shown pictures.
struct Shown {
  std::mutex m;
  std::vector<cv::Mat> greys;
  int skip = kSkip;
  size_t want = kMeasured;

  static void on_picture(void* param, int32_t, uint32_t pix_fmt, int32_t w, int32_t h, int32_t stride, void* pixels,
                         void*) {
    Shown* s = static_cast<Shown*>(param);
    if (pix_fmt != 27 || w != kWidth || h != kHeight || !pixels) return;
    std::lock_guard<std::mutex> lk(s->m);
    if (s->skip > 0) {
      --s->skip;
      return;
    }
    if (s->greys.size() < s->want)
      s->greys.push_back(jitter::grey_of_abgr(static_cast<const uint8_t*>(pixels), w, h, stride));
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(m);
    return greys.size();
  }
};

class StabiliserJitter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!getenv("DISPLAY")) return;
    conn_.reset(xcb_connect(nullptr, nullptr));
    dir_ = peers::make_temp_dir("stabjitter");
    // The texture: blurred noise, still. Then three shaky views of it.
    const std::string tex = dir_ + "/texture.png";
    peers::Proc t(ffmpeg_args({"-f", "lavfi", "-i", "color=c=gray:s=1100x600,noise=alls=100:allf=u,gblur=sigma=2.5,eq=contrast=3",
                               "-frames:v", "1", "-y", tex}));
    if (!t.wait_exit(60000)) return;
    const std::string jx = jitter::kJitterX, jy = jitter::kJitterY;
    made_ = make_view("jitter.ts", "200+" + jx, "100+" + jy) &&
            make_view("pan.ts", "40+" + std::to_string(kPanPerFrame) + "*n+" + jx, "100+" + jy) &&
            make_view("still.ts", "200", "100");
  }
  static void TearDownTestSuite() { conn_.reset(); }

  // The texture seen through a kWidth x kHeight window at (x(n), y(n)).
  static bool make_view(const std::string& name, const std::string& x, const std::string& y) {
    const std::string crop = "format=rgb24,crop=" + std::to_string(kWidth) + ":" + std::to_string(kHeight) + ":x='" +
                             x + "':y='" + y + "':exact=1,format=yuv420p";
    peers::Proc p(ffmpeg_args({"-loop", "1", "-framerate", "25", "-i", dir_ + "/texture.png", "-vf", crop, "-frames:v",
                               std::to_string(kFrames), "-c:v", "libx264", "-preset", "ultrafast", "-crf", "16", "-g",
                               "25", "-f", "mpegts", "-y", dir_ + "/" + name}),
                  dir_ + "/make.log");
    int status = -1;
    return p.wait_exit(120000, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: these tests need an X server (xvfb-run)";
    ASSERT_EQ(xcb_connection_has_error(conn_.get()), 0);
    ASSERT_TRUE(made_) << "ffmpeg could not make the inputs in " << dir_;
    char cwd[4096];
    old_cwd_ = getcwd(cwd, sizeof(cwd)) ? cwd : "/tmp";
    ASSERT_EQ(chdir(dir_.c_str()), 0);  // the engine's log files go here
  }
  void TearDown() override {
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) perror("chdir");
  }

  // An instance rendering into its own window with stabiliser `state`, the
  // shown pictures going to `shown`.
  corvano_handle_t open(const x11test::Window& win, int state, Shown* shown) {
    const corvano_t* api = corvano_get_handle();
    corvano_setup_t s{};
    s.hwnd = win.id();
    corvano_handle_t h = 0;
    EXPECT_EQ(api->Corvano_open(s, &h), 0);
    if (!h) return 0;
    api->Corvano_register_user_overlay(h, Shown::on_picture, shown);
    api->Corvano_windows_draw_mode(h, kFullMode, 0);
    api->Corvano_set_stabilizer(h, stabilizer_params_t{state});
    return h;
  }

  static jitter::Figures figures(Shown* shown, int state) {
    double zx, zy;
    zoom_of(state, &zx, &zy);
    std::lock_guard<std::mutex> lk(shown->m);
    return jitter::measure(shown->greys, zx, zy);
  }

  // Shows the decoded pictures of `file` with stabiliser `state`, each one
  // shown before the next is handed over, and measures what was shown.
  jitter::Figures run(const std::string& file, int state) {
    x11test::Window win(conn_.get(), kWidth, kHeight, 0x000000);
    Shown shown;
    corvano_handle_t h = open(win, state, &shown);
    if (!h) return {};
    playhandle_t* p = instance_of(h);
    p->m_display_q = block_FifoNew();
    p->active_task_display = 1;
    OS_Task_t task = OS_TaskCreate(kTaskStack, "display", task_display, kPriorityNormal, p);
    FileFrames frames(dir_ + "/" + file);
    EXPECT_TRUE(frames.ok()) << file;
    int fed = 0;
    while (shown.count() < (size_t)kMeasured) {
      frame_ptr f = frames.next();
      if (!f) break;
      const int before = p->display_count.load();
      block_FifoPut(p->m_display_q, display_block_new(f.release(), (uint64_t)fed++ * 3600));
      const bool taken = peers::wait_until([&] { return p->display_count.load() != before; }, 20000, 1);
      EXPECT_TRUE(taken) << "picture " << fed << " of " << file << " was not shown";
      if (!taken) break;
    }
    p->active_task_display = 0;
    block_FifoWake(p->m_display_q);
    OS_TaskDelete(task);
    while (block_t* b = block_FifoGetTimeout(p->m_display_q, 0)) display_block_free(b);
    block_FifoRelease(p->m_display_q);
    p->m_display_q = nullptr;
    corvano_close(h);
    EXPECT_EQ(shown.count(), (size_t)kMeasured) << file << " with stabiliser " << state;
    return figures(&shown, state);
  }

  // The same through the whole engine: `file` sent over and over by ffmpeg
  // as MPEG-TS over UDP, received, decoded and shown. A busy machine may
  // drop pictures here; the stabiliser still has to steady the rest.
  jitter::Figures run_live(const std::string& file, int state) {
    x11test::Window win(conn_.get(), kWidth, kHeight, 0x000000);
    Shown shown;
    corvano_handle_t h = open(win, state, &shown);
    if (!h) return {};
    const corvano_t* api = corvano_get_handle();
    const int port = peers::free_udp_port();
    streaming_setup_t st{};
    st.protocol = Protocol_UDPTS;
    st.port = port;
    st.src_app = STREAMING_APP;
    api->Corvano_set_streaming_param(h, st);
    EXPECT_EQ(api->Corvano_start(h, 1 << STREAMING_BIT), 0);
    peers::Proc sender(ffmpeg_args({"-re", "-stream_loop", "-1", "-i", dir_ + "/" + file, "-c", "copy", "-f",
                                    "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"}),
                       dir_ + "/sender.log");
    const bool enough = peers::wait_until([&] { return shown.count() >= (size_t)kMeasured; }, 90000, 50);
    api->Corvano_stop(h, 1 << STREAMING_BIT);
    api->Corvano_close(h);
    sender.stop();
    EXPECT_TRUE(enough) << file << " with stabiliser " << state << ": " << shown.count() << " pictures measured";
    return figures(&shown, state);
  }

  static x11test::Connection conn_;
  static std::string dir_;
  static bool made_;
  std::string old_cwd_;
};

// The jitter put into jitter.ts, by the rule the measurement uses.
double known_jitter() {
  std::vector<double> kx, ky;
  for (int n = 0; n < kFrames; ++n) {
    kx.push_back(floor(200 + jitter::jitter_x(n)));
    ky.push_back(floor(100 + jitter::jitter_y(n)));
  }
  return jitter::path_rms(kx, ky);
}

x11test::Connection StabiliserJitter::conn_;
std::string StabiliserJitter::dir_;
bool StabiliserJitter::made_ = false;

// Each stabiliser leaves at most a quarter of the jitter shown without one.
TEST_F(StabiliserJitter, BothAlgorithmsSteadyAShakyView) {
  const double known = known_jitter();
  const jitter::Figures off = run("jitter.ts", kOff);
  // The measurement itself: without a stabiliser it finds the jitter put in.
  EXPECT_NEAR(off.rms, known, 0.25 * known) << "the measured jitter is not the one put in";
  for (int state : {1, 2}) {
    const jitter::Figures on = run("jitter.ts", state);
    ASSERT_GT(on.pictures, 0);
    EXPECT_LE(on.rms, 0.25 * off.rms) << "stabiliser " << state << ": jitter " << on.rms << " px against " << off.rms
                                      << " px without";
    printf("stabiliser %d: jitter %.3f px RMS, without %.3f px (put in %.3f px)\n", state, on.rms, off.rms, known);
  }
}

// A pan under the jitter is kept: the mean shift per picture stays within
// 20% of the pan's.
TEST_F(StabiliserJitter, APanIsKept) {
  for (int state : {1, 2}) {
    const jitter::Figures f = run("pan.ts", state);
    ASSERT_GT(f.pictures, 0);
    // The window moves right, so the picture moves left.
    EXPECT_NEAR(f.mean_dx, -kPanPerFrame, 0.2 * kPanPerFrame) << "stabiliser " << state;
    EXPECT_NEAR(f.mean_dy, 0, 0.2 * kPanPerFrame) << "stabiliser " << state;
    printf("stabiliser %d: pan %.3f px a picture (put in %.1f), jitter %.3f px\n", state, f.mean_dx, -kPanPerFrame,
           f.rms);
  }
}

// A view that does not shake stays still.
TEST_F(StabiliserJitter, AStillViewStaysStill) {
  for (int state : {1, 2}) {
    const jitter::Figures f = run("still.ts", state);
    ASSERT_GT(f.pictures, 0);
    EXPECT_LT(f.rms, 0.3) << "stabiliser " << state;
    EXPECT_LT(fabs(f.mean_dx) + fabs(f.mean_dy), 0.1) << "stabiliser " << state << " drifts";
    printf("stabiliser %d: still view jitter %.3f px\n", state, f.rms);
  }
}

// A shaky stream over UDP through the whole engine looks steady: at most a
// quarter of the jitter put in is left.
TEST_F(StabiliserJitter, AShakyStreamIsSteadiedThroughTheWholeEngine) {
  const double known = known_jitter();
  for (int state : {1, 2}) {
    const jitter::Figures on = run_live("jitter.ts", state);
    ASSERT_GT(on.pictures, 0);
    EXPECT_LE(on.rms, 0.25 * known) << "stabiliser " << state << ": jitter " << on.rms << " px against " << known
                                    << " px put in";
    printf("over UDP, stabiliser %d: jitter %.3f px RMS, %.3f px put in\n", state, on.rms, known);
  }
}

}  // namespace
