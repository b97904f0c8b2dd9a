#include "x11_window.h"

#include <stdlib.h>

#include <memory>
#include <mutex>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace {

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

xcb_connection_t* connect_display() {
  if (!getenv("DISPLAY")) return nullptr;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // xcb_connect never returns null: a failed connection is an object in the
  // error state that still needs its disconnect.
  if (c && xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  return c;
}

int query_client_size(xcb_connection_t* c, corvano_window_t win, int* width, int* height) {
  xcb_get_geometry_cookie_t ck = xcb_get_geometry(c, (xcb_drawable_t)win);
  xcb_generic_error_t* err = nullptr;
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, ck, &err);
  free(err);
  if (!g) return -1;
  if (width) *width = g->width;
  if (height) *height = g->height;
  free(g);
  return 0;
}

// --- the error trap

std::mutex g_trap_lock;
int g_trap_users = 0;
XErrorHandler g_previous_handler = nullptr;

thread_local int t_trap_depth = 0;
thread_local unsigned long t_errors = 0;
thread_local int t_last_request = 0;
thread_local int t_last_error = 0;
thread_local bool t_forwarding = false;

int trap_handler(Display* d, XErrorEvent* e) {
  if (t_trap_depth > 0) {
    t_errors++;
    t_last_request = e->request_code;
    t_last_error = e->error_code;
    return 0;
  }
  // Not ours: whatever the process had before decides. The previous handler
  // stays remembered after the last trap went, for a handler that was
  // installed on top of ours and still calls it. Should that chain lead back
  // here, the error is ignored rather than passed round in a circle.
  XErrorHandler prev = g_previous_handler;
  if (!prev || t_forwarding) return 0;
  t_forwarding = true;
  int r = prev(d, e);
  t_forwarding = false;
  return r;
}

}  // namespace

int x11_get_client_size(corvano_window_t win, int* width, int* height) {
  if (!win) return -1;
  XcbConnection c(connect_display());
  if (!c) return -1;
  return query_client_size(c.get(), win, width, height);
}

int x11_resize_client(corvano_window_t win, int width, int height) {
  if (!win || width <= 0 || height <= 0) return -1;
  XcbConnection c(connect_display());
  if (!c) return -1;
  const uint32_t values[] = {(uint32_t)width, (uint32_t)height};
  xcb_void_cookie_t ck = xcb_configure_window_checked(c.get(), (xcb_window_t)win,
                                                      XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
  xcb_generic_error_t* err = xcb_request_check(c.get(), ck);
  if (err) {
    free(err);
    return -1;
  }
  xcb_flush(c.get());
  return 0;
}

x11_link_t::~x11_link_t() {
  if (conn_) xcb_disconnect(conn_);
}

int x11_link_t::client_size(corvano_window_t win, int* width, int* height) {
  if (!win) return -1;
  if (conn_ && xcb_connection_has_error(conn_)) {
    xcb_disconnect(conn_);
    conn_ = nullptr;
  }
  if (!conn_) conn_ = connect_display();
  if (!conn_) return -1;
  return query_client_size(conn_, win, width, height);
}

x11_error_trap_t::x11_error_trap_t() {
  {
    std::lock_guard<std::mutex> lk(g_trap_lock);
    if (g_trap_users++ == 0) {
      XErrorHandler prev = XSetErrorHandler(trap_handler);
      if (prev != trap_handler) g_previous_handler = prev;
    }
  }
  if (t_trap_depth++ == 0) t_errors = 0;
}

x11_error_trap_t::~x11_error_trap_t() {
  t_trap_depth--;
  std::lock_guard<std::mutex> lk(g_trap_lock);
  if (--g_trap_users > 0) return;
  XErrorHandler current = XSetErrorHandler(g_previous_handler);
  // Someone installed a handler on top of ours meanwhile: it stays, and
  // through it ours keeps forwarding to the previous one.
  if (current != trap_handler) XSetErrorHandler(current);
}

unsigned long x11_error_trap_t::errors() const { return t_errors; }
int x11_error_trap_t::last_request() const { return t_last_request; }
int x11_error_trap_t::last_error() const { return t_last_error; }
