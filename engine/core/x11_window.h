// The few things the engine asks of the host's X11 window: its client size
// and a resize, and protection of the process against X errors raised while
// the display renders into a window that may be gone.
#ifndef CORVANO_X11_WINDOW_H
#define CORVANO_X11_WINDOW_H

#include "corvanoapi.h"

struct xcb_connection_t;

// Client-area size of the window; 0, or -1 when it cannot be read. Each call
// uses its own short-lived X connection, so a bad window id only yields an
// error result, never a process exit.
int x11_get_client_size(corvano_window_t win, int* width, int* height);
// Resizes the window's client area; 0, or -1 on failure.
int x11_resize_client(corvano_window_t win, int width, int height);

// An X connection kept by one thread for repeated queries of a window (the
// display asks for the client size with every picture). Connects on first
// use and again after the connection broke.
class x11_link_t {
 public:
  x11_link_t() = default;
  ~x11_link_t();
  x11_link_t(const x11_link_t&) = delete;
  x11_link_t& operator=(const x11_link_t&) = delete;

  // Client-area size of the window; 0, or -1 when the window does not exist
  // (any more) or no X server can be reached.
  int client_size(corvano_window_t win, int* width, int* height);

 private:
  xcb_connection_t* conn_ = nullptr;
};

// Xlib's default error handler ends the process, and SDL's own handler hands
// every error on to it. While a thread holds a trap, the X errors Xlib
// reports on that thread (a window id that is no window, a window destroyed
// between two pictures) are counted instead. Errors on other threads go to
// the handler that was installed before. The first trap in the process
// installs the handler, the last one puts the previous handler back.
class x11_error_trap_t {
 public:
  x11_error_trap_t();
  ~x11_error_trap_t();
  x11_error_trap_t(const x11_error_trap_t&) = delete;
  x11_error_trap_t& operator=(const x11_error_trap_t&) = delete;

  // X errors reported on this thread since the trap was set.
  unsigned long errors() const;
  // Request and error code of the last of them (for the debug output).
  int last_request() const;
  int last_error() const;
};

#endif
