// A plain X11 window made by the test host (no toolkit), as a player's video
// frame would be, and screenshots of it read back from the X server.
#ifndef TESTS_ENGINE_X11_TEST_WINDOW_H
#define TESTS_ENGINE_X11_TEST_WINDOW_H

#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include <xcb/xcb.h>

namespace x11test {

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A screenshot: 8-bit R, G, B per pixel, top to bottom.
struct Shot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  Rgb at(int x, int y) const {
    const uint8_t* p = &rgb[((size_t)y * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// A mapped top-level window with a plain background colour (0xRRGGBB),
// destroyed with the object unless destroyed before. An input-only window
// exists but cannot be drawn into.
class Window {
 public:
  Window(xcb_connection_t* c, int w, int h, uint32_t background, bool input_only = false) : c_(c) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    id_ = xcb_generate_id(c_);
    const uint32_t values[] = {background};
    if (input_only)
      xcb_create_window(c_, 0, id_, screen->root, 0, 0, (uint16_t)w, (uint16_t)h, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                        screen->root_visual, 0, nullptr);
    else
      xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, screen->root, 0, 0, (uint16_t)w, (uint16_t)h, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(c_, id_);
    sync();
  }
  ~Window() { destroy(); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  uint32_t id() const { return id_; }

  void destroy() {
    if (!id_) return;
    xcb_destroy_window(c_, id_);
    sync();
    id_ = 0;
  }

  void resize(int w, int h) {
    const uint32_t values[] = {(uint32_t)w, (uint32_t)h};
    xcb_configure_window(c_, id_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    sync();
  }

  // Paints the whole window with its background again.
  void clear() {
    xcb_clear_area(c_, 0, id_, 0, 0, 0, 0);
    sync();
  }

  bool size(int* w, int* h) const {
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, id_), nullptr);
    if (!g) return false;
    *w = g->width;
    *h = g->height;
    free(g);
    return true;
  }

  // What the window shows in the rectangle; empty on failure.
  Shot shot(int x, int y, int w, int h) const {
    Shot s;
    xcb_get_image_reply_t* img = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, id_, (int16_t)x, (int16_t)y, (uint16_t)w, (uint16_t)h, ~0u),
        nullptr);
    if (!img) return s;
    const int n = xcb_get_image_data_length(img);
    // A 24-bit TrueColor screen (as xvfb-run's "-screen 0 WxHx24") keeps a
    // pixel in 32 bits, blue in the low byte.
    if (img->depth == 24 && n == w * h * 4) {
      const uint8_t* d = xcb_get_image_data(img);
      s.width = w;
      s.height = h;
      s.rgb.resize((size_t)w * h * 3);
      for (int i = 0; i < w * h; ++i) {
        s.rgb[i * 3 + 0] = d[i * 4 + 2];
        s.rgb[i * 3 + 1] = d[i * 4 + 1];
        s.rgb[i * 3 + 2] = d[i * 4 + 0];
      }
    }
    free(img);
    return s;
  }
  Shot shot() const {
    int w = 0, h = 0;
    return size(&w, &h) ? shot(0, 0, w, h) : Shot{};
  }

 private:
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  uint32_t id_ = 0;
};

// Mean absolute difference per channel of two pictures of the same size.
inline double mean_abs_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += abs((int)a[i] - (int)b[i]);
  return sum / (double)a.size();
}

}  // namespace x11test

#endif
