/*
 * Opens a bare X11 window over xcb for other code to draw into and reports when it should close. A
 * successful open leaves the connection and window id in the object; pump then has to be called
 * regularly to drain events, and the destructor releases both. Window size text is checked
 * separately, before a window is made.
 */
#include "cli_window.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <xcb/xcb.h>

namespace {

constexpr int kMinSide = 16;
constexpr int kMaxSide = 8192;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  // The 0 lets the server create the atom if it is new. Waiting for the reply costs a round trip,
  // and a failed request gives a null reply, hence XCB_ATOM_NONE.
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), nullptr);
  xcb_atom_t a = r ? r->atom : (xcb_atom_t)XCB_ATOM_NONE;
  free(r);
  return a;
}

}  // namespace

cli_window_t::~cli_window_t() {
  if (!conn_) return;
  if (id_) xcb_destroy_window(conn_, id_);
  xcb_disconnect(conn_);
}

bool cli_window_t::open(int width, int height, const char* title, std::string* why) {
  if (!getenv("DISPLAY")) {
    *why = "no X display (DISPLAY is not set)";
    return false;
  }
  // xcb_connect returns an object even on failure, so the error state is tested instead of null;
  // the destructor still disconnects it.
  conn_ = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn_)) {
    *why = std::string("cannot reach the X display ") + getenv("DISPLAY");
    return false;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  id_ = xcb_generate_id(conn_);
  // Black until the first picture; structure events only, so a pump has
  // little to read.
  const uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id_, screen->root, 0, 0, (uint16_t)width, (uint16_t)height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                    values);
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      (uint32_t)strlen(title), title);
  // The window manager's close button asks instead of killing the client.
  xcb_atom_t protocols = intern(conn_, "WM_PROTOCOLS");
  delete_atom_ = intern(conn_, "WM_DELETE_WINDOW");
  if (protocols != XCB_ATOM_NONE && delete_atom_ != XCB_ATOM_NONE)
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id_, protocols, XCB_ATOM_ATOM, 32, 1, &delete_atom_);
  xcb_map_window(conn_, id_);
  xcb_flush(conn_);
  return true;
}

bool cli_window_t::pump() {
  if (!conn_) return false;
  bool close_asked = false;
  while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
    // The top bit marks events sent by another client, as close requests are: 161 & 0x7F is 33,
    // XCB_CLIENT_MESSAGE.
    if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
      if (m->format == 32 && m->data.data32[0] == delete_atom_) close_asked = true;
    }
    if ((e->response_type & 0x7F) == XCB_DESTROY_NOTIFY) close_asked = true;
    free(e);
  }
  // A lost X server is a closed window too.
  return close_asked || xcb_connection_has_error(conn_);
}

bool parse_window_size(const char* text, int* width, int* height) {
  int w = 0, h = 0;
  char tail = 0;
  // The %c catches trailing text: "640x480" converts two items, "640x480p" three and is refused.
  // The outputs stay untouched on failure.
  if (sscanf(text, "%dx%d%c", &w, &h, &tail) != 2) return false;
  if (w < kMinSide || h < kMinSide || w > kMaxSide || h > kMaxSide) return false;
  *width = w;
  *height = h;
  return true;
}
