// The window renderer against a real X server and a real sender: the engine
// is loaded by name, renders into a plain X11 window of this host, and what
// it shows is read back from the server.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_library.h"
#include "live_peers.h"
#include "x11_test_window.h"

namespace {

using peers::ffmpeg_args;
using peers::Pictures;
using peers::wait_until;
using x11test::Shot;

constexpr int kSeconds = 60;              // upper bound of every sender's run
constexpr uint32_t kBackground = 0x123456;  // no test pattern shows this colour
constexpr int kFitMode = 0, kFullMode = 1;

using read_frame_fn = int32_t (*)(corvano_handle_t, int32_t*, int32_t*, uint8_t*);

bool is_background(const x11test::Rgb& c) {
  return c.r == ((kBackground >> 16) & 0xFF) && c.g == ((kBackground >> 8) & 0xFF) && c.b == (kBackground & 0xFF);
}
bool is_red(const x11test::Rgb& c) { return c.r > 200 && c.g < 60 && c.b < 60; }

class Display : public ::testing::Test {
 protected:
  // One connection for the whole suite: an X server may reset when its last
  // client leaves, and a test connecting during that reset would fail.
  static void SetUpTestSuite() {
    if (getenv("DISPLAY")) conn_.reset(xcb_connect(nullptr, nullptr));
  }
  static void TearDownTestSuite() { conn_.reset(); }

  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: the display tests need an X server (xvfb-run)";
    ASSERT_EQ(xcb_connection_has_error(conn_.get()), 0) << "cannot reach the X server " << getenv("DISPLAY");
    ASSERT_NE(lib_.table(), nullptr) << "libcorvano64.so cannot be loaded by name";
    dir_ = peers::make_temp_dir("display");
    // The engine writes its log files into the current directory.
    char cwd[4096];
    old_cwd_ = getcwd(cwd, sizeof(cwd)) ? cwd : "/tmp";
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }

  void TearDown() override {
    close();
    sender_.stop();
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) perror("chdir");
  }

  const corvano_t* api() const { return lib_.table(); }

  std::unique_ptr<x11test::Window> window(int w, int h) {
    return std::make_unique<x11test::Window>(conn_.get(), w, h, kBackground);
  }

  void open(uint64_t hwnd, int flags = 0, int win_mode = kFitMode, bool overlay = true) {
    corvano_setup_t s{};
    s.hwnd = hwnd;
    s.flags = flags;
    ASSERT_EQ(api()->Corvano_open(s, &h_), 0);
    if (overlay) api()->Corvano_register_user_overlay(h_, Pictures::on_picture, &pics_);
    api()->Corvano_windows_draw_mode(h_, win_mode, 0);
  }

  void close() {
    if (h_) api()->Corvano_close(h_);
    h_ = 0;
  }

  // MPEG-TS over UDP from ffmpeg: the moving test pattern, or (with `input`)
  // whatever those input options give.
  void send(const std::string& size, std::vector<std::string> input = {}) {
    if (port_ == 0) port_ = peers::free_udp_port();
    if (input.empty()) input = peers::live_video_input(size);
    auto args = peers::concat(ffmpeg_args({}), input);
    args = peers::concat(args, peers::live_video_codec(kSeconds));
    args = peers::concat(args, {"-f", "mpegts", "udp://127.0.0.1:" + std::to_string(port_) + "?pkt_size=1316"});
    ASSERT_TRUE(sender_.start(args, dir_ + "/sender.out"));
  }

  void start_stream() {
    if (port_ == 0) port_ = peers::free_udp_port();
    streaming_setup_t s{};
    s.protocol = Protocol_UDPTS;
    s.port = port_;
    s.src_app = STREAMING_APP;
    api()->Corvano_set_streaming_param(h_, s);
    ASSERT_EQ(api()->Corvano_start(h_, 1 << STREAMING_BIT), 0);
  }
  void stop_stream() { api()->Corvano_stop(h_, 1 << STREAMING_BIT); }

  bool wait_pictures(int more, int timeout_ms = 20000) {
    const int target = pics_.count + more;
    return wait_until([&] { return pics_.count >= target; }, timeout_ms);
  }
  bool wait_size(int w, int h, int timeout_ms = 10000) {
    // Two pictures in a row of that size: the first may still be under way.
    return wait_until([&] { return pics_.width == w && pics_.height == h && wait_pictures(1, 2000) &&
                                   pics_.width == w && pics_.height == h; },
                      timeout_ms);
  }

  corvano_info_t info() const {
    corvano_info_t i{};
    api()->Corvano_get_info(h_, &i, 0);
    return i;
  }

  // A picture the engine has shown somewhere in the window: something that
  // is not the window's background.
  static bool shows_picture(const x11test::Window& w) {
    Shot s = w.shot();
    if (s.rgb.empty()) return false;
    int painted = 0;
    for (int y = 0; y < s.height; y += 8)
      for (int x = 0; x < s.width; x += 8) painted += !is_background(s.at(x, y));
    return painted > 0;
  }

  // How far the window is from the last shown picture stretched over its
  // client area, sampled on a coarse grid (mean difference per channel).
  double window_vs_last_picture(const x11test::Window& win) {
    auto read_frame = lib_.symbol<read_frame_fn>("corvano_read_frame_cs");
    Shot s = win.shot();
    int32_t pw = 0, ph = 0;
    if (!read_frame || s.rgb.empty() || read_frame(h_, &pw, &ph, nullptr) <= 0) return 1e9;
    std::vector<uint8_t> rgba((size_t)pw * ph * 4);
    if (read_frame(h_, &pw, &ph, rgba.data()) <= 0) return 1e9;
    std::vector<uint8_t> a, b;
    constexpr int kGrid = 16;
    for (int gy = 1; gy < kGrid; ++gy) {
      for (int gx = 1; gx < kGrid; ++gx) {
        const int wx = gx * s.width / kGrid, wy = gy * s.height / kGrid;
        const x11test::Rgb c = s.at(wx, wy);
        const uint8_t* p = &rgba[((size_t)(wy * ph / s.height) * pw + wx * pw / s.width) * 4];
        a.insert(a.end(), {(uint8_t)c.r, (uint8_t)c.g, (uint8_t)c.b});
        b.insert(b.end(), {p[0], p[1], p[2]});
      }
    }
    return x11test::mean_abs_diff(a, b);
  }

  // The reference picture (320x240 RGB) scaled by ffmpeg to w × h.
  std::vector<uint8_t> scaled_ref(const std::string& ref, int w, int h) {
    const std::string out = dir_ + "/ref_" + std::to_string(w) + "x" + std::to_string(h) + ".rgb";
    peers::Proc scale(ffmpeg_args({"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "320x240", "-i", ref, "-vf",
                                   "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=bicubic", "-f",
                                   "rawvideo", "-pix_fmt", "rgb24", "-y", out}));
    if (!scale.wait_exit(20000)) return {};
    const std::string rgb = peers::read_file(out);
    return std::vector<uint8_t>(rgb.begin(), rgb.end());
  }

  // The first picture of the test pattern as raw RGB, to be sent over and
  // over: what the window shows can then be held against it.
  std::string make_ref() {
    const std::string ref = dir_ + "/ref.rgb";
    peers::Proc gen(ffmpeg_args({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "1", "-f",
                                 "rawvideo", "-pix_fmt", "rgb24", "-y", ref}));
    return gen.wait_exit(20000) && peers::read_file(ref).size() == 320u * 240 * 3 ? ref : "";
  }
  void send_ref(const std::string& ref) {
    send("320x240", {"-re", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "320x240", "-framerate", "25",
                     "-stream_loop", "-1", "-i", ref});
  }

  // `rgb` (w × h) against `expected`, and against `expected` moved by 8
  // pixels: structure, not only colour.
  static void expect_shows(const std::vector<uint8_t>& rgb, const std::vector<uint8_t>& expected, int w, int h,
                           const char* what) {
    ASSERT_EQ(rgb.size(), expected.size()) << what;
    const double diff = x11test::mean_abs_diff(rgb, expected);
    EXPECT_LT(diff, 12.0) << what << " does not show the test pattern";
    std::vector<uint8_t> moved(expected.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          moved[((size_t)y * w + x) * 3 + c] = expected[((size_t)y * w + std::min(x + 8, w - 1)) * 3 + c];
    EXPECT_GT(x11test::mean_abs_diff(rgb, moved), 3 * diff) << what;
  }

  static x11test::Connection conn_;
  EngineLibrary lib_;
  corvano_handle_t h_ = 0;
  Pictures pics_;
  peers::Proc sender_;
  int port_ = 0;
  std::string dir_, old_cwd_;
};

x11test::Connection Display::conn_;

TEST_F(Display, ShowsTheTestPatternAndKeepsTheLastPictureForReadFrame) {
  const std::string ref = make_ref();
  ASSERT_FALSE(ref.empty());
  const std::string ref_rgb = peers::read_file(ref);

  auto win = window(320, 240);
  open(win->id());
  auto read_frame = lib_.symbol<read_frame_fn>("corvano_read_frame_cs");
  ASSERT_NE(read_frame, nullptr);
  int32_t w = -1, h = -1;
  EXPECT_EQ(read_frame(h_, &w, &h, nullptr), 0) << "no picture yet";
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);

  start_stream();
  send_ref(ref);
  // The encoder refines a still picture over the first key frames.
  ASSERT_TRUE(wait_pictures(60)) << pics_.count;
  EXPECT_EQ(pics_.width, 320);
  EXPECT_EQ(pics_.height, 240);
  EXPECT_EQ(pics_.stride, 320 * 4);
  EXPECT_EQ(pics_.fmt, 27u) << "the window path offers ABGR";
  EXPECT_EQ(pics_.bad_args, 0);

  Shot shot = win->shot();
  ASSERT_EQ(shot.width, 320);
  const std::vector<uint8_t> expected(ref_rgb.begin(), ref_rgb.end());
  EXPECT_LT(x11test::mean_abs_diff(shot.rgb, expected), 12.0) << "the window does not show the test pattern";
  // Structure, not only colour: the same picture moved by 8 pixels is far off.
  std::vector<uint8_t> moved(expected.size());
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      for (int c = 0; c < 3; ++c) moved[(y * 320 + x) * 3 + c] = expected[(y * 320 + std::min(x + 8, 319)) * 3 + c];
  EXPECT_GT(x11test::mean_abs_diff(shot.rgb, moved), 3 * x11test::mean_abs_diff(shot.rgb, expected));

  // The snapshot: sizes first, then the pixels as R, G, B, A.
  w = h = 0;
  EXPECT_EQ(read_frame(h_, &w, &h, nullptr), 320 * 240 * 4);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  std::vector<uint8_t> rgba((size_t)w * h * 4);
  EXPECT_EQ(read_frame(h_, &w, &h, rgba.data()), 320 * 240 * 4);
  std::vector<uint8_t> snap_rgb, alpha;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    snap_rgb.insert(snap_rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    alpha.push_back(rgba[i + 3]);
  }
  EXPECT_LT(x11test::mean_abs_diff(snap_rgb, expected), 12.0);
  EXPECT_EQ(*std::min_element(alpha.begin(), alpha.end()), 255);
  // A buffer promised smaller than the picture gets nothing, and the sizes.
  int32_t small_w = 160, small_h = 240;
  std::vector<uint8_t> small((size_t)small_w * small_h * 4, 0xAB);
  EXPECT_EQ(read_frame(h_, &small_w, &small_h, small.data()), 0);
  EXPECT_EQ(small_w, 320);
  EXPECT_EQ(small_h, 240);
  EXPECT_EQ(std::count(small.begin(), small.end(), 0xAB), (long)small.size());
  EXPECT_EQ(read_frame(h_, nullptr, nullptr, small.data()), 0);
  EXPECT_EQ(read_frame(0, &w, &h, nullptr), 0);

  // A restart of the input starts a new display task on the same window.
  stop_stream();
  win->clear();
  ASSERT_FALSE(shows_picture(*win));
  start_stream();
  ASSERT_TRUE(wait_pictures(25)) << pics_.count;
  EXPECT_TRUE(wait_until([&] { return x11test::mean_abs_diff(win->shot().rgb, expected) < 12.0; }, 5000));
  EXPECT_GE(info().get_strm_info.inp_disp_frames, 25);
}

// Without an overlay callback nothing asks for the host's picture while it
// is shown: the window gets the decoded picture converted straight into its
// own pixels, scaled or not, and the snapshot is made only when the host
// reads it. Both are held against the test pattern scaled by ffmpeg.
TEST_F(Display, WithoutOverlayTheWindowAndTheSnapshotShowThePattern) {
  const std::string ref = make_ref();
  ASSERT_FALSE(ref.empty());
  auto read_frame = lib_.symbol<read_frame_fn>("corvano_read_frame_cs");
  ASSERT_NE(read_frame, nullptr);
  struct Case {
    const char* what;
    int mode;
    int win_w, win_h;
    int pict_w, pict_h;  // what the snapshot holds
  } cases[] = {
      {"the picture's size", kFitMode, 320, 240, 320, 240},
      {"fit, scaled up", kFitMode, 488, 360, 480, 352},
      {"full, scaled down", kFullMode, 200, 150, 320, 240},
  };
  send_ref(ref);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto win = window(c.win_w, c.win_h);
    open(win->id(), 0, c.mode, false);
    start_stream();
    // The encoder refines a still picture over the first key frames.
    ASSERT_TRUE(wait_until([&] { return info().get_strm_info.inp_disp_frames >= 60; }, 20000))
        << info().get_strm_info.inp_disp_frames;
    EXPECT_EQ(pics_.count, 0);

    Shot shot = win->shot();
    ASSERT_EQ(shot.width, c.win_w);
    expect_shows(shot.rgb, scaled_ref(ref, c.win_w, c.win_h), c.win_w, c.win_h, "the window");

    int32_t w = 0, h = 0;
    ASSERT_EQ(read_frame(h_, &w, &h, nullptr), c.pict_w * c.pict_h * 4);
    EXPECT_EQ(w, c.pict_w);
    EXPECT_EQ(h, c.pict_h);
    std::vector<uint8_t> rgba((size_t)w * h * 4);
    ASSERT_EQ(read_frame(h_, &w, &h, rgba.data()), c.pict_w * c.pict_h * 4);
    std::vector<uint8_t> snap_rgb;
    int opaque = 0;
    for (size_t i = 0; i < rgba.size(); i += 4) {
      snap_rgb.insert(snap_rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
      opaque += rgba[i + 3] == 255;
    }
    EXPECT_EQ(opaque, c.pict_w * c.pict_h);
    expect_shows(snap_rgb, scaled_ref(ref, c.pict_w, c.pict_h), c.pict_w, c.pict_h, "the snapshot");
    stop_stream();
    close();
  }
}

TEST_F(Display, FitAndFullSizesFollowTheModeAndTheWindow) {
  auto win = window(1000, 700);
  open(win->id());
  start_stream();
  send("1280x720");

  struct Step {
    int mode;
    int win_w, win_h;  // 0: the window keeps its size
    int pict_w, pict_h;
  } steps[] = {
      {kFitMode, 0, 0, 992, 688},       // the client size rounded down to 16
      {kFullMode, 0, 0, 1280, 720},     // the picture's own size ...
      {kFullMode, 640, 480, 1280, 720}, // ... whatever the window
      {kFullMode, 1200, 800, 1280, 720},
      {kFitMode, 0, 0, 1200, 800},
      {kFitMode, 500, 300, 496, 288},   // a resize takes effect with the next picture
  };
  for (const Step& s : steps) {
    api()->Corvano_windows_draw_mode(h_, s.mode, 0);
    if (s.win_w) win->resize(s.win_w, s.win_h);
    ASSERT_TRUE(wait_size(s.pict_w, s.pict_h)) << "mode " << s.mode << " window " << s.win_w << "x" << s.win_h
                                               << ": pictures of " << pics_.width << "x" << pics_.height;
    EXPECT_EQ(pics_.stride, s.pict_w * 4);
    // The picture is stretched over the whole client area, also right
    // after the window changed its size.
    double diff = 0;
    EXPECT_TRUE(wait_until([&] { return (diff = window_vs_last_picture(*win)) < 20.0; }, 3000))
        << "the window does not show the picture over its client area: " << diff;
  }
  EXPECT_EQ(pics_.bad_args, 0);
}

TEST_F(Display, OpenSizesTheWindowAndFitFollows) {
  auto win = window(640, 480);
  open(win->id(), CORVANO_FLAG_SIZE_FROM_WINDOW);
  int w = 0, h = 0;
  ASSERT_TRUE(win->size(&w, &h));
  EXPECT_EQ(w, 647);
  EXPECT_EQ(h, 487);
  start_stream();
  send("320x240");
  ASSERT_TRUE(wait_size(640, 480)) << pics_.width << "x" << pics_.height;
  EXPECT_TRUE(shows_picture(*win));
}

TEST_F(Display, BlinkDrawsARedFrameInItsOnPhasesThenStops) {
  constexpr int kW = 320, kH = 240;
  constexpr int kPeriodMs = 3000, kCycleMs = 500;
  auto win = window(kW, kH);
  open(win->id());
  start_stream();
  send("320x240");
  ASSERT_TRUE(wait_pictures(25));

  // The right edge of the test pattern is cyan: a red outline stands out.
  // The four outlines end 3 to 6 pixels from the right; the 8th column is
  // the picture again.
  struct Sample {
    int64_t t;
    bool frame;   // all four outlines red
    bool inside;  // the picture next to them red
  };
  std::vector<Sample> samples;
  const int64_t t0 = peers::now_ms();
  EXPECT_EQ(api()->Corvano_draw_blink(h_, kPeriodMs, kCycleMs, 0x0000FF), 0);
  while (peers::now_ms() - t0 < kPeriodMs + 1500) {
    Shot s = win->shot(kW - 8, kH / 2, 8, 1);
    if (s.width == 8) {
      bool frame = true;
      for (int x = 8 - 6; x <= 8 - 3; ++x) frame = frame && is_red(s.at(x, 0));
      samples.push_back({peers::now_ms() - t0, frame, is_red(s.at(0, 0))});
    }
    usleep(25000);
  }
  ASSERT_GT(samples.size(), 60u);

  int runs = 0;
  int64_t first = -1, last = -1;
  bool prev = false;
  for (const Sample& s : samples) {
    EXPECT_FALSE(s.inside) << "at " << s.t << " ms the frame is wider than 4 pixels";
    if (s.frame) {
      if (!prev) runs++;
      if (first < 0) first = s.t;
      last = s.t;
    }
    prev = s.frame;
  }
  ASSERT_GE(first, 0) << "no red frame was drawn";
  EXPECT_LT(first, 1000) << "the blink starts with the next pictures";
  // On, off, on, off, on, off in half-second phases: at least two of the
  // on phases are seen apart, all within the period.
  EXPECT_GE(runs, 2);
  EXPECT_LE(runs, 3);
  EXPECT_GT(last - first, kCycleMs * 2);
  EXPECT_LT(last - first, kPeriodMs + 300) << "the blink goes on past its period";
  EXPECT_FALSE(samples.back().frame);
}

TEST_F(Display, NoPresentFlagCountsPicturesButLeavesTheWindowAlone) {
  auto win = window(320, 240);
  open(win->id(), CORVANO_FLAG_NO_PRESENT);
  start_stream();
  send("320x240");
  ASSERT_TRUE(wait_pictures(50)) << pics_.count;
  EXPECT_EQ(pics_.width, 320);
  EXPECT_EQ(pics_.fmt, 27u);
  EXPECT_GE(info().get_strm_info.inp_disp_frames, 50);
  Shot s = win->shot();
  ASSERT_EQ(s.width, 320);
  int painted = 0;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) painted += !is_background(s.at(x, y));
  EXPECT_EQ(painted, 0) << "pixels changed in a window the engine must not present into";
}

// A window id that is no window, a window destroyed while pictures flow,
// and one that cannot be drawn into (the X server refuses every drawing
// request: Xlib's default handler would end the process): pictures are
// dropped, the process lives, and a valid window works after the input
// restarts.
TEST_F(Display, BadOrVanishingWindowDropsPicturesAndTheNextWindowWorks) {
  enum Kind { kNoWindow, kDestroyedWhileFlowing, kInputOnly };
  struct Case {
    const char* what;
    Kind kind;
  } cases[] = {{"an id that is no window", kNoWindow},
               {"a window destroyed while pictures flow", kDestroyedWhileFlowing},
               {"a window that cannot be drawn into", kInputOnly}};
  send("320x240");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pics_.count = 0;
    std::unique_ptr<x11test::Window> win;
    if (c.kind != kNoWindow)
      win = std::make_unique<x11test::Window>(conn_.get(), 320, 240, kBackground, c.kind == kInputOnly);
    // An id of this host's that names nothing.
    open(win ? win->id() : xcb_generate_id(conn_.get()));
    start_stream();
    if (c.kind == kDestroyedWhileFlowing) {
      ASSERT_TRUE(wait_pictures(25)) << pics_.count;
      win->destroy();
      // A picture may be under way while the window goes.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(wait_until([&] { return info().get_strm_info.inp_dec_frame > 0; }, 20000)) << "nothing decoded";
    const int shown = pics_.count;
    const int decoded = info().get_strm_info.inp_dec_frame;
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_GT(info().get_strm_info.inp_dec_frame, decoded + 25) << "decoding goes on";
    EXPECT_EQ(pics_.count, shown) << "pictures for a missing window are dropped";
    stop_stream();
    close();

    auto next = window(320, 240);
    open(next->id());
    start_stream();
    ASSERT_TRUE(wait_pictures(25)) << pics_.count;
    EXPECT_TRUE(wait_until([&] { return shows_picture(*next); }, 3000));
    stop_stream();
    close();
  }
}

}  // namespace
