// The X11 window layer on a real X server: the client size through a kept
// connection, and the error trap that keeps Xlib's default handler (which
// ends the process) away from the display's calls.
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <thread>

// GoogleTest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include "x11_window.h"

namespace {

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

std::atomic<int> g_host_errors{0};
// Stands in for the host's own handler, installed before any trap.
int host_handler(Display*, XErrorEvent*) {
  g_host_errors++;
  return 0;
}

class X11Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: these tests need an X server (xvfb-run)";
    dpy_.reset(XOpenDisplay(nullptr));
    ASSERT_NE(dpy_, nullptr) << "cannot reach the X server " << getenv("DISPLAY");
    previous_ = XSetErrorHandler(host_handler);
    g_host_errors = 0;
  }
  void TearDown() override {
    if (dpy_) XSetErrorHandler(previous_);
  }

  // An id that names no window (the next one this client would give out).
  Window no_window() { return (Window)XAllocID(dpy_.get()); }

  // One failing request, its error handled before returning.
  void provoke_error() {
    XWindowAttributes a;
    EXPECT_EQ(XGetWindowAttributes(dpy_.get(), no_window(), &a), 0);
  }

  std::unique_ptr<Display, DisplayClose> dpy_;
  XErrorHandler previous_ = nullptr;
};

TEST_F(X11Window, ClientSizeOfAWindowAndOfAnIdThatIsNone) {
  Window w = XCreateSimpleWindow(dpy_.get(), DefaultRootWindow(dpy_.get()), 0, 0, 321, 123, 0, 0, 0);
  XSync(dpy_.get(), False);
  x11_link_t link;
  int cw = 0, ch = 0;
  EXPECT_EQ(link.client_size(w, &cw, &ch), 0);
  EXPECT_EQ(cw, 321);
  EXPECT_EQ(ch, 123);
  XResizeWindow(dpy_.get(), w, 200, 100);
  XSync(dpy_.get(), False);
  EXPECT_EQ(link.client_size(w, &cw, &ch), 0);
  EXPECT_EQ(cw, 200);
  EXPECT_EQ(ch, 100);
  XDestroyWindow(dpy_.get(), w);
  XSync(dpy_.get(), False);
  EXPECT_EQ(link.client_size(w, &cw, &ch), -1);
  EXPECT_EQ(link.client_size(0, &cw, &ch), -1);
  EXPECT_EQ(g_host_errors, 0) << "xcb queries raise no Xlib errors";
}

TEST_F(X11Window, TrapCountsErrorsOfItsThreadOnly) {
  {
    x11_error_trap_t trap;
    provoke_error();
    provoke_error();
    EXPECT_EQ(trap.errors(), 2u);
    EXPECT_EQ(trap.last_error(), BadWindow);
    EXPECT_EQ(trap.last_request(), X_GetWindowAttributes);
    EXPECT_EQ(g_host_errors, 0);

    // Another thread without a trap: its errors reach the host's handler.
    std::thread other([&] {
      Display* d = XOpenDisplay(nullptr);
      ASSERT_NE(d, nullptr);
      XWindowAttributes a;
      XGetWindowAttributes(d, (Window)XAllocID(d), &a);
      XCloseDisplay(d);
    });
    other.join();
    EXPECT_EQ(g_host_errors, 1);
    EXPECT_EQ(trap.errors(), 2u);
  }
  // The last trap gone, the host's handler is in place again.
  EXPECT_EQ(XSetErrorHandler(host_handler), host_handler);
  provoke_error();
  EXPECT_EQ(g_host_errors, 2);
}

TEST_F(X11Window, TrapsOnTwoThreadsShareOneInstallation) {
  std::atomic<bool> inner_done{false};
  std::atomic<unsigned long> inner_errors{0};
  {
    x11_error_trap_t outer;
    std::thread t([&] {
      x11_error_trap_t inner;
      Display* d = XOpenDisplay(nullptr);
      ASSERT_NE(d, nullptr);
      XWindowAttributes a;
      XGetWindowAttributes(d, (Window)XAllocID(d), &a);
      XCloseDisplay(d);
      inner_errors = inner.errors();
      inner_done = true;
    });
    t.join();
    ASSERT_TRUE(inner_done);
    EXPECT_EQ(inner_errors, 1u);
    // The other thread's trap ended first: this one still holds.
    provoke_error();
    EXPECT_EQ(outer.errors(), 1u);
    EXPECT_EQ(g_host_errors, 0);
  }
  EXPECT_EQ(XSetErrorHandler(host_handler), host_handler);
}

TEST_F(X11Window, AHandlerInstalledOverTheTrapStays) {
  XErrorHandler over = [](Display*, XErrorEvent*) { return 0; };
  {
    x11_error_trap_t trap;
    XSetErrorHandler(over);
  }
  EXPECT_EQ(XSetErrorHandler(host_handler), over);
}

}  // namespace
