// The display task with a stabiliser selected, on a real X server: every
// kind of picture the display is handed (formats, sizes, flat, tiny, 4K,
// changing) is shown and counted, none takes the task down.
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}
#include <gtest/gtest.h>

#include "instance.h"
#include "live_peers.h"
#include "test_pictures.h"
#include "video_decoder.h"
#include "x11_test_window.h"

namespace {

using test_pictures::colour_texture;
using test_pictures::flat_picture;
using test_pictures::picture_of;

// The overlay callback fills this while the test thread polls it, so the fields are atomic.
struct Seen {
  std::atomic<int> count{0}, width{0}, height{0}, bad{0};
  static void on_picture(void* param, int32_t, uint32_t fmt, int32_t w, int32_t h, int32_t stride, void* px, void*) {
    Seen* s = static_cast<Seen*>(param);
    // A line needs four bytes a pixel: at 640 wide, a stride below 2560 counts as bad. Failures
    // are only tallied here and checked once, after the last picture.
    if (fmt != 27 || !px || w <= 0 || h <= 0 || stride < w * 4) s->bad++;
    s->width = w;
    s->height = h;
    // Raised last, so a waiter that sees the count change reads the width and height of that same
    // picture.
    s->count++;
  }
};

struct Picture {
  std::string what;
  frame_ptr frame;
};

// The order is part of the test, because one stabiliser instance gets the whole list and meets
// each picture with the state its predecessors left.
std::vector<Picture> pictures() {
  // Big enough for the largest window cut from it: 13 + 3840 = 3853 columns and 12 + 2160 = 2172
  // rows.
  const cv::Mat tex = colour_texture(3900, 2200);
  cv::Mat one(240, 320, CV_8UC3, cv::Scalar::all(0));
  // A lone 6x6 square on black leaves the tracker next to nothing to match.
  one(cv::Rect(100, 100, 6, 6)).setTo(cv::Scalar::all(255));
  std::vector<Picture> v;
  auto add = [&](const std::string& what, frame_ptr f) { v.push_back({what, std::move(f)}); };
  add("textured", picture_of(tex, 10, 10, 640, 360, AV_PIX_FMT_YUV420P));
  add("textured, moved", picture_of(tex, 14, 12, 640, 360, AV_PIX_FMT_YUV420P));
  add("flat grey", flat_picture(640, 360, AV_PIX_FMT_YUV420P, 128));
  add("black", flat_picture(640, 360, AV_PIX_FMT_YUV420P, 0));
  add("black again", flat_picture(640, 360, AV_PIX_FMT_YUV420P, 0));
  // From here to the grey picture the size stays 640x360 while the format changes and the window
  // slides from x = 16 to 22, so there is motion to track across each format change.
  add("rgb24", picture_of(tex, 16, 10, 640, 360, AV_PIX_FMT_RGB24));
  add("yuyv422", picture_of(tex, 18, 10, 640, 360, AV_PIX_FMT_YUYV422));
  add("uyvy422", picture_of(tex, 19, 11, 640, 360, AV_PIX_FMT_UYVY422));
  add("yuv420p10le", picture_of(tex, 20, 10, 640, 360, AV_PIX_FMT_YUV420P10LE));
  add("nv12", picture_of(tex, 21, 10, 640, 360, AV_PIX_FMT_NV12));
  add("gray", picture_of(tex, 22, 10, 640, 360, AV_PIX_FMT_GRAY8));
  add("smaller", picture_of(tex, 22, 10, 320, 240, AV_PIX_FMT_YUV420P));
  add("one feature", picture_of(one, 0, 0, 320, 240, AV_PIX_FMT_YUV420P));
  add("one feature, moved", picture_of(one, 0, 0, 320, 240, AV_PIX_FMT_YUV420P));
  add("narrower than the crop", picture_of(tex, 22, 10, 40, 30, AV_PIX_FMT_YUV420P));
  add("narrower, again", picture_of(tex, 23, 10, 40, 30, AV_PIX_FMT_YUV420P));
  add("2x2", picture_of(tex, 0, 0, 2, 2, AV_PIX_FMT_YUV420P));
  add("4K", picture_of(tex, 10, 10, 3840, 2160, AV_PIX_FMT_YUV420P));
  add("4K, moved", picture_of(tex, 13, 12, 3840, 2160, AV_PIX_FMT_YUV420P));
  add("back to 640x360", picture_of(tex, 10, 10, 640, 360, AV_PIX_FMT_YUV420P));
  return v;
}

TEST(StabilisedDisplay, ShowsEveryKindOfPicture) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: this test needs an X server (xvfb-run)";
  x11test::Connection conn(xcb_connect(nullptr, nullptr));
  ASSERT_EQ(xcb_connection_has_error(conn.get()), 0);
  const std::vector<Picture> pics = pictures();
  // A picture that could not be built is null; stopping here names it before any engine instance
  // exists.
  for (const Picture& pic : pics) ASSERT_TRUE(pic.frame) << pic.what;

  // Stabiliser 1 in fit mode, 2 in full mode (the output at the picture's size).
  for (int state : {1, 2}) {
    // Window, instance and counters are new for each stabiliser, so nothing carries over from the
    // first run.
    x11test::Window win(conn.get(), 640, 360, 0x000000);
    corvano_setup_t s{};
    s.hwnd = win.id();
    corvano_handle_t h = 0;
    ASSERT_EQ(corvano_open(s, &h), 0);
    const corvano_t* api = corvano_get_handle();
    Seen seen;
    api->Corvano_register_user_overlay(h, Seen::on_picture, &seen);
    api->Corvano_windows_draw_mode(h, state == 1 ? 0 : 1, 0);
    api->Corvano_set_stabilizer(h, stabilizer_params_t{state});
    playhandle_t* p = instance_of(h);
    // The test runs the display task by itself, so it supplies the queue and the running flag,
    // both before the task that is handed p can start.
    p->m_display_q = block_FifoNew();
    p->active_task_display = 1;
    OS_Task_t task = OS_TaskCreate(kTaskStack, "display", task_display, kPriorityNormal, p);
    int fed = 0;
    for (const Picture& pic : pics) {
      // Read before the picture is queued; read afterwards, a quick display could already have
      // counted it and the wait would time out.
      const int before = seen.count.load();
      // The clone is a new reference to the same pixels, so the list keeps its frame for the
      // second stabiliser. Timestamps run 0, 3600, 7200 and so on.
      block_FifoPut(p->m_display_q, display_block_new(av_frame_clone(pic.frame.get()), (uint64_t)fed++ * 3600));
      EXPECT_TRUE(peers::wait_until([&] { return seen.count.load() != before; }, 30000, 2))
          << pic.what << " was not shown by stabiliser " << state;
      if (state == 2) {
        EXPECT_EQ(seen.width.load(), pic.frame->width) << pic.what;
        EXPECT_EQ(seen.height.load(), pic.frame->height) << pic.what;
      } else {
        // The expected size is the same for a 2x2 picture as for a 4K one.
        EXPECT_EQ(seen.width.load(), 640) << pic.what;
        EXPECT_EQ(seen.height.load(), 352) << pic.what;
      }
    }
    EXPECT_EQ(seen.bad.load(), 0);
    EXPECT_EQ(p->display_count.load(), (int)pics.size());
    // The flag falls before the wake-up, so a task roused from an empty queue finds it already
    // cleared.
    p->active_task_display = 0;
    block_FifoWake(p->m_display_q);
    EXPECT_EQ(OS_TaskWait(task, 10000), 0);
    OS_TaskDelete(task);
    while (block_t* b = block_FifoGetTimeout(p->m_display_q, 0)) display_block_free(b);
    // Released only once the task is gone and the leftover blocks are freed; the pointer is then
    // cleared so that closing the instance does not meet a released queue.
    block_FifoRelease(p->m_display_q);
    p->m_display_q = nullptr;
    corvano_close(h);
  }
}

}  // namespace
