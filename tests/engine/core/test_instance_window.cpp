// Opening an instance on a host window: the picture size taken from, or
// given to, the window's client area. Needs an X server (xvfb-run).
#include <stdlib.h>

#include <memory>

#include <xcb/xcb.h>
#include <gtest/gtest.h>

#include "instance.h"

namespace {

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

class HostWindow : public ::testing::Test {
 protected:
  // One connection for the whole suite: an X server may reset when its last
  // client leaves, and a test connecting during that reset would fail.
  static void SetUpTestSuite() {
    if (getenv("DISPLAY")) conn_.reset(xcb_connect(nullptr, nullptr));
  }
  static void TearDownTestSuite() { conn_.reset(); }

  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no X server";
    ASSERT_EQ(xcb_connection_has_error(conn_.get()), 0) << "cannot reach the X server " << getenv("DISPLAY");
  }

  xcb_window_t make_window(int w, int h) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_.get())).data;
    xcb_window_t win = xcb_generate_id(conn_.get());
    xcb_create_window(conn_.get(), XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, (uint16_t)w, (uint16_t)h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(conn_.get(), win);
    xcb_flush(conn_.get());
    return win;
  }

  void size_of(xcb_window_t win, int* w, int* h) {
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(conn_.get(), xcb_get_geometry(conn_.get(), win), nullptr);
    ASSERT_NE(g, nullptr);
    *w = g->width;
    *h = g->height;
    free(g);
  }

  static std::unique_ptr<xcb_connection_t, XcbDisconnect> conn_;
};

std::unique_ptr<xcb_connection_t, XcbDisconnect> HostWindow::conn_;

TEST_F(HostWindow, SizeFromTheWindowRoundsPastTheNextMultipleOfEight) {
  struct Case {
    int w, h, pict_w, pict_h;
  } cases[] = {{640, 480, 648, 488}, {641, 479, 648, 480}, {100, 50, 104, 56}};
  for (const Case& c : cases) {
    xcb_window_t win = make_window(c.w, c.h);
    corvano_setup_t s{};
    s.flags = CORVANO_FLAG_SIZE_FROM_WINDOW;
    s.hwnd = win;
    corvano_handle_t h = 0;
    ASSERT_EQ(corvano_open(s, &h), 0);
    playhandle_t* p = instance_of(h);
    EXPECT_EQ(p->pict_width.load(), c.pict_w) << c.w;
    EXPECT_EQ(p->pict_height.load(), c.pict_h) << c.h;
    int w = 0, hh = 0;
    size_of(win, &w, &hh);
    EXPECT_EQ(w, c.pict_w - 1);
    EXPECT_EQ(hh, c.pict_h - 1);
    corvano_close(h);
    // Nothing was taken over from the window, so close leaves it as it is.
    size_of(win, &w, &hh);
    EXPECT_EQ(w, c.pict_w - 1);
    xcb_destroy_window(conn_.get(), win);
  }
}

TEST_F(HostWindow, SizeFromTheSetupResizesTheWindow) {
  xcb_window_t win = make_window(300, 200);
  corvano_setup_t s{};
  s.flags = CORVANO_FLAG_SIZE_FROM_SETUP;
  s.hwnd = win;
  s.width = 320;
  s.height = 240;
  corvano_handle_t h = 0;
  ASSERT_EQ(corvano_open(s, &h), 0);
  EXPECT_EQ(instance_of(h)->pict_width.load(), 320);
  int w = 0, hh = 0;
  size_of(win, &w, &hh);
  EXPECT_EQ(w, 319);
  EXPECT_EQ(hh, 239);
  corvano_close(h);
  xcb_destroy_window(conn_.get(), win);
}

TEST_F(HostWindow, WithoutSizeFlagsTheWindowKeepsItsSize) {
  xcb_window_t win = make_window(333, 222);
  corvano_setup_t s{};
  s.hwnd = win;
  corvano_handle_t h = 0;
  ASSERT_EQ(corvano_open(s, &h), 0);
  EXPECT_EQ(instance_of(h)->pict_width.load(), 0);
  int w = 0, hh = 0;
  size_of(win, &w, &hh);
  EXPECT_EQ(w, 333);
  EXPECT_EQ(hh, 222);
  corvano_close(h);
  xcb_destroy_window(conn_.get(), win);
}

}  // namespace
