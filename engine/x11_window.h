// The few things the engine asks of the host's X11 window: its client size
// and a resize. Each call uses its own short-lived X connection, so a bad
// window id only yields an error result, never a process exit.
#ifndef CORVANO_X11_WINDOW_H
#define CORVANO_X11_WINDOW_H

#include "corvanoapi.h"

// Client-area size of the window; 0, or -1 when it cannot be read.
int x11_get_client_size(corvano_window_t win, int* width, int* height);
// Resizes the window's client area; 0, or -1 on failure.
int x11_resize_client(corvano_window_t win, int width, int height);

#endif
