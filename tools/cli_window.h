// A plain X11 window of corvano-cli's own for the engine to render into, so
// a stream can be watched without the player.
#ifndef CORVANO_TOOLS_CLI_WINDOW_H
#define CORVANO_TOOLS_CLI_WINDOW_H

#include <stdint.h>

#include <string>

struct xcb_connection_t;

class cli_window_t {
 public:
  cli_window_t() = default;
  ~cli_window_t();
  cli_window_t(const cli_window_t&) = delete;
  cli_window_t& operator=(const cli_window_t&) = delete;

  // Creates and maps a window of the given client size; false with a reason.
  bool open(int width, int height, const char* title, std::string* why);
  // The X11 window id the engine gets as its window handle.
  uint64_t id() const { return id_; }
  // Reads and drops the window's pending events; true once the user asked
  // to close the window.
  bool pump();

 private:
  xcb_connection_t* conn_ = nullptr;
  uint32_t id_ = 0;
  uint32_t delete_atom_ = 0;
};

// "WxH" with both sides from 16 to 8192; false when the text is no size.
bool parse_window_size(const char* text, int* width, int* height);

#endif
