/*
 * Reads or sets a window's size through the X server, over a connection opened for that one call.
 * Both functions get it from connect_display as an owning pointer, so each return path
 * disconnects. They wait for the server's answer, which lets a rejected request come back as -1.
 */
#include "x11_window.h"

#include <stdlib.h>

#include <memory>

#include <xcb/xcb.h>

namespace {

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

XcbConnection connect_display() {
  if (!getenv("DISPLAY")) return nullptr;
  XcbConnection c(xcb_connect(nullptr, nullptr));
  // xcb_connect reports failure through an object in an error state, which still has to be
  // disconnected; c does that on return.
  if (c && xcb_connection_has_error(c.get())) return nullptr;
  return c;
}

}  // namespace

int x11_get_client_size(corvano_window_t win, int* width, int* height) {
  if (!win) return -1;
  XcbConnection c = connect_display();
  if (!c) return -1;
  xcb_get_geometry_cookie_t ck = xcb_get_geometry(c.get(), (xcb_drawable_t)win);
  xcb_generic_error_t* err = nullptr;
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c.get(), ck, &err);
  free(err);
  if (!g) return -1;
  if (width) *width = g->width;
  if (height) *height = g->height;
  free(g);
  return 0;
}

int x11_resize_client(corvano_window_t win, int width, int height) {
  if (!win || width <= 0 || height <= 0) return -1;
  XcbConnection c = connect_display();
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
