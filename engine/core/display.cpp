// Window renderer: decoded pictures from the display queue are scaled and
// converted once, shown in the host's X11 window through SDL (wrapped, never
// created by us), framed by a blinking outline on request and offered to the
// host's overlay callback. The last shown picture is kept for
// corvano_read_frame. Without a GPU the pictures are converted straight into
// the window's own pixels (SDL's window surface, sent to the X server through
// shared memory), and the host's ABGR picture is made only when it is read.
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include "av_owners.h"
#include "debugmsg.h"
#include "instance.h"
#include "stabilised_path.h"
#include "stats.h"
#include "video_decoder.h"
#include "x11_window.h"

namespace {

// The texture is SDL's RGBA8888: one 32-bit word per pixel with red in the
// top byte, that is the bytes A, B, G, R in memory, FFmpeg's ABGR.
constexpr AVPixelFormat kWindowPixFmt = AV_PIX_FMT_ABGR;  // 27
constexpr Uint32 kTexturePixFmt = SDL_PIXELFORMAT_RGBA8888;
constexpr int kBytesPerPixel = 4;
// Fit mode: the client size rounded down to this step.
constexpr int kFitStep = 16;
constexpr int kBlinkOutlines = 4;
constexpr int kNoQueueSleepMs = 10;

struct SdlWindowFree {
  void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
struct SdlRendererFree {
  void operator()(SDL_Renderer* r) const { SDL_DestroyRenderer(r); }
};
struct SdlTextureFree {
  void operator()(SDL_Texture* t) const { SDL_DestroyTexture(t); }
};
using sdl_window_ptr = std::unique_ptr<SDL_Window, SdlWindowFree>;
using sdl_renderer_ptr = std::unique_ptr<SDL_Renderer, SdlRendererFree>;
using sdl_texture_ptr = std::unique_ptr<SDL_Texture, SdlTextureFree>;

// A converted picture: 4 bytes per pixel, lines of exactly width × 4 bytes.
class picture_t {
 public:
  picture_t() = default;
  ~picture_t() { av_free(data_); }
  picture_t(const picture_t&) = delete;
  picture_t& operator=(const picture_t&) = delete;

  bool fit(int width, int height) {
    const size_t need = (size_t)width * (size_t)height * kBytesPerPixel;
    if (need > capacity_) {
      av_free(data_);
      data_ = static_cast<uint8_t*>(av_malloc(need));
      capacity_ = data_ ? need : 0;
      if (!data_) return false;
    }
    width_ = width;
    height_ = height;
    return true;
  }
  void swap(picture_t& o) {
    std::swap(data_, o.data_);
    std::swap(capacity_, o.capacity_);
    std::swap(width_, o.width_);
    std::swap(height_, o.height_);
  }
  uint8_t* data() const { return data_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return width_ * kBytesPerPixel; }
  size_t bytes() const { return (size_t)stride() * (size_t)height_; }

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  int width_ = 0, height_ = 0;
};

// Scaling filters. The host's picture is bicubic, as it always was: a host
// may analyse or record it. The window's pixels are only looked at: area
// averaging where the picture shrinks (no aliasing, and at 1080p into a
// 1280x720 to 640x360 window 1.5 to 2.5 times cheaper than bicubic),
// bilinear where it grows.
constexpr int kHostFilter = SWS_BICUBIC;

int display_filter(const AVFrame* f, int out_w, int out_h) {
  return out_w <= f->width && out_h <= f->height ? SWS_AREA : SWS_BILINEAR;
}

// Scales and converts decoded pictures into 4-byte pixels of any size, at
// any address, with the given libswscale filter. A YUV picture that changes
// its size is scaled in its own format first and converted afterwards:
// converting at the same size takes libswscale's unscaled path, which makes
// the two passes together several times cheaper than one (a 1080p picture
// into a fit-mode 1920x1072: about 5 ms against 19 ms). ABGR has no fast
// writer at all: it is written as RGBA, and each word byte-swapped in place
// (1080p: about 1.5 ms against 2).
class converter_t {
 public:
  bool convert(const AVFrame* f, uint8_t* out, int stride, int out_w, int out_h, AVPixelFormat out_fmt,
               int filter = kHostFilter) {
    const AVPixelFormat write_fmt = out_fmt == AV_PIX_FMT_ABGR ? AV_PIX_FMT_RGBA : out_fmt;
    uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
    int lines[4] = {stride, 0, 0, 0};
    const AVPixelFormat src_fmt = static_cast<AVPixelFormat>(f->format);
    const bool resized = f->width != out_w || f->height != out_h;
    bool ok;
    if (resized && scales_before_converting(src_fmt) && fit_scaled(f, out_w, out_h)) {
      ok = run(&scale_, filter, f->width, f->height, src_fmt, scaled_->width, scaled_->height, src_fmt, f->data,
               f->linesize, scaled_->data, scaled_->linesize) &&
           run(&convert_, filter, scaled_->width, scaled_->height, src_fmt, out_w, out_h, write_fmt, scaled_->data,
               scaled_->linesize, dst, lines);
    } else {
      ok = run(&convert_, filter, f->width, f->height, src_fmt, out_w, out_h, write_fmt, f->data, f->linesize, dst,
               lines);
    }
    if (ok && write_fmt != out_fmt) {
      for (int y = 0; y < out_h; ++y) swap_bytes(out + (size_t)y * stride, out_w);
    }
    return ok;
  }

 private:
  // R, G, B, A bytes into A, B, G, R: one byte swap per word.
  static void swap_bytes(uint8_t* line, int pixels) {
    for (int i = 0; i < pixels; ++i) {
      uint32_t v;
      memcpy(&v, line + i * kBytesPerPixel, sizeof(v));
      v = __builtin_bswap32(v);
      memcpy(line + i * kBytesPerPixel, &v, sizeof(v));
    }
  }

  static bool scales_before_converting(AVPixelFormat fmt) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    return d && !(d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL)) &&
           d->nb_components >= 3 && sws_isSupportedOutput(fmt);
  }

  // The intermediate picture: the source's format at the output size.
  bool fit_scaled(const AVFrame* f, int w, int h) {
    if (scaled_ && scaled_->width == w && scaled_->height == h && scaled_->format == f->format) return true;
    scaled_.reset(av_frame_alloc());
    if (!scaled_) return false;
    scaled_->width = w;
    scaled_->height = h;
    scaled_->format = f->format;
    if (av_frame_get_buffer(scaled_.get(), 0) < 0) {
      scaled_.reset();
      return false;
    }
    return true;
  }

  static bool run(sws_ptr* ctx, int filter, int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df,
                  const uint8_t* const src[], const int src_lines[], uint8_t* const dst[], const int dst_lines[]) {
    SwsContext* s = sws_getCachedContext(ctx->release(), sw, sh, sf, dw, dh, df, filter, nullptr, nullptr, nullptr);
    ctx->reset(s);
    return s && sws_scale(s, src, src_lines, 0, sh, dst, dst_lines) == dh;
  }

  sws_ptr scale_, convert_;
  frame_ptr scaled_;
};

// What the display keeps per instance beyond a task's life: the last shown
// picture, which the host may copy out from its own thread at any time.
// Where the display made no picture of its own (no overlay callback asked
// for one), the decoded picture is kept instead with the size it was shown
// at, and converted only when the host asks.
struct display_shared_t {
  std::mutex lock;
  picture_t shown;   // ABGR; empty until the first picture
  frame_ptr frame;   // or this, when set, at frame_w × frame_h
  int frame_w = 0, frame_h = 0;
  std::mutex convert_lock;  // held over conv, outside `lock`
  converter_t conv;
};

display_shared_t* shared_of(playhandle_t* p) {
  return static_cast<display_shared_t*>(__atomic_load_n(&p->display_priv, __ATOMIC_ACQUIRE));
}

display_shared_t* make_shared_state(playhandle_t* p) {
  if (display_shared_t* s = shared_of(p)) return s;
  display_shared_t* s = new (std::nothrow) display_shared_t();
  if (s) __atomic_store_n(&p->display_priv, static_cast<void*>(s), __ATOMIC_RELEASE);
  return s;
}

// Turns one decoded picture into the shown one: ABGR at the output size, in
// memory of the display task.
class picture_path_t {
 public:
  virtual ~picture_path_t() = default;
  virtual bool convert(const AVFrame* f, picture_t* out) = 0;
  // Whether the picture depends on nothing but the decoded one (and so may
  // be made later, or at another size, from that alone).
  virtual bool plain() const { return false; }
};

// Bicubic scaling and the conversion to ABGR.
class plain_path_t : public picture_path_t {
 public:
  bool convert(const AVFrame* f, picture_t* out) override {
    return conv_.convert(f, out->data(), out->stride(), out->width(), out->height(), kWindowPixFmt);
  }
  bool plain() const override { return true; }

 private:
  converter_t conv_;
};

// The stabilised path: the picture tracked against the previous one, its
// correction applied in one warp straight to the output size.
class stabilised_picture_path_t : public picture_path_t {
 public:
  explicit stabilised_picture_path_t(std::unique_ptr<stabilised_path_t> s) : s_(std::move(s)) {}
  bool convert(const AVFrame* f, picture_t* out) override {
    return s_->convert(f, out->data(), out->stride(), out->width(), out->height());
  }

 private:
  std::unique_ptr<stabilised_path_t> s_;
};

// The stabiliser is chosen once per task from stub_algo_mode (2 the second
// one, any other non-zero value the first, 0 none).
std::unique_ptr<picture_path_t> make_picture_path(int stub_algo_mode) {
  if (std::unique_ptr<stabilised_path_t> s = stabilised_path_t::create(stub_algo_mode))
    return std::unique_ptr<picture_path_t>(new stabilised_picture_path_t(std::move(s)));
  return std::unique_ptr<picture_path_t>(new plain_path_t());
}

// The blinking frame's `count` nested outlines in a window of w × h: the
// first at (0, 0) two pixels smaller than the window, each next one a pixel
// further in and two pixels smaller.
template <typename Draw>
void for_each_outline(int w, int h, int count, Draw draw) {
  SDL_Rect rc = {0, 0, w - 2, h - 2};
  for (int i = 0; i < count && rc.w > 0 && rc.h > 0; ++i) {
    draw(rc);
    rc.x++;
    rc.y++;
    rc.w -= 2;
    rc.h -= 2;
  }
}

// The blinking frame: armed by the host, toggled by the pictures shown.
struct blink_t {
  bool running = false;
  bool on = false;
  unsigned start_ms = 0;
  unsigned toggle_ms = 0;
  uint8_t r = 0, g = 0, b = 0;

  void arm(playhandle_t* p) {
    if (!p->blink_on.load() || running) return;
    const unsigned rgb = p->blink_rgb.load();
    r = rgb & 0xFF;
    g = (rgb >> 8) & 0xFF;
    b = (rgb >> 16) & 0xFF;
    running = true;
    on = true;
    start_ms = toggle_ms = OS_GetKHClock();
    p->blink_on = 0;
  }

  // Whether the picture being shown gets the frame; called once per picture.
  bool due(playhandle_t* p) {
    if (!running) return false;
    const unsigned now = OS_GetKHClock();
    bool draw = false;
    if ((int)(now - toggle_ms) >= p->blink_cycle_ms.load()) {
      on = !on;
      toggle_ms = now;
    } else {
      draw = on;
    }
    if ((int)(now - start_ms) > p->blink_period_ms.load()) running = false;
    return draw;
  }

  void draw(SDL_Renderer* ren, int w, int h) const {
    // Set with every outline: a rebuilt renderer starts with its own colour.
    SDL_SetRenderDrawColor(ren, r, g, b, SDL_ALPHA_OPAQUE);
    for_each_outline(w, h, kBlinkOutlines, [ren](const SDL_Rect& rc) { SDL_RenderDrawRect(ren, &rc); });
  }

  // The same outlines, one pixel wide, straight into the window's pixels.
  void draw(SDL_Surface* s) const {
    const Uint32 colour = SDL_MapRGB(s->format, r, g, b);
    for_each_outline(s->w, s->h, kBlinkOutlines, [s, colour](const SDL_Rect& rc) {
      const SDL_Rect edges[4] = {{rc.x, rc.y, rc.w, 1},
                                 {rc.x, rc.y + rc.h - 1, rc.w, 1},
                                 {rc.x, rc.y, 1, rc.h},
                                 {rc.x + rc.w - 1, rc.y, 1, rc.h}};
      SDL_FillRects(s, edges, 4, colour);
    });
  }
};

// Wraps the host's window. SDL reads the window's attributes without
// checking the answer: a window that vanished meanwhile leaves the wrapper
// with garbage, so a wrap that raised an X error is thrown away.
SDL_Window* wrap_window(corvano_window_t win, const x11_error_trap_t& trap) {
  const unsigned long errors = trap.errors();
  SDL_Window* w = SDL_CreateWindowFrom(reinterpret_cast<const void*>((uintptr_t)win));
  if (w && trap.errors() != errors) {
    SDL_DestroyWindow(w);
    return nullptr;
  }
  return w;
}

// An OpenGL driver whose rasteriser runs on the CPU (Mesa's llvmpipe and
// softpipe, as under Xvfb or without a GPU) calls itself accelerated but
// costs more than SDL's software renderer presenting through X11 directly.
// Asked once per process: the GPU does not change under a running engine.
std::atomic<bool> g_gl_on_cpu{false};

bool is_gl_driver(const char* name) { return strncmp(name, "opengl", 6) == 0; }

bool rasterises_on_cpu(SDL_Renderer* r) {
  SDL_RendererInfo info;
  if (SDL_GetRendererInfo(r, &info) != 0 || !is_gl_driver(info.name)) return false;
  // The renderer's context is current on this thread once it is made.
  using gl_get_string_fn = const unsigned char* (*)(unsigned int);
  constexpr unsigned int kGlRenderer = 0x1F01;
  auto get_string = reinterpret_cast<gl_get_string_fn>(SDL_GL_GetProcAddress("glGetString"));
  const char* name = get_string ? reinterpret_cast<const char*>(get_string(kGlRenderer)) : nullptr;
  if (!name) return false;
  for (const char* cpu : {"llvmpipe", "softpipe", "Software Rasterizer", "swrast"})
    if (strstr(name, cpu)) return true;
  return false;
}

bool is_software(SDL_Renderer* r) {
  SDL_RendererInfo info;
  return SDL_GetRendererInfo(r, &info) == 0 && strcmp(info.name, "software") == 0;
}

// The first accelerated driver that works on the window. A driver named by
// SDL's own setting (SDL_RENDER_DRIVER) is SDL's default choice and taken
// first. Null with *software set where no GPU renders: SDL's software
// renderer would be the one, and the display writes the window's pixels
// itself instead, which is what that renderer does with an extra copy and
// a format-converting blit per picture.
SDL_Renderer* make_renderer(SDL_Window* w, bool* software) {
  constexpr Uint32 kFlags = SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC;
  *software = false;
  SDL_Renderer* r = nullptr;
  const char* wanted = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
  if (wanted && SDL_strcasecmp(wanted, "software") == 0) {
    *software = true;
  } else if (wanted && *wanted) {
    r = SDL_CreateRenderer(w, -1, SDL_RENDERER_PRESENTVSYNC);
    if (r && is_software(r)) {
      SDL_DestroyRenderer(r);
      r = nullptr;
      *software = true;
    }
  }
  for (int i = 0, n = SDL_GetNumRenderDrivers(); i < n && !r && !*software; ++i) {
    SDL_RendererInfo info;
    if (SDL_GetRenderDriverInfo(i, &info) != 0 || !(info.flags & SDL_RENDERER_ACCELERATED)) continue;
    if (g_gl_on_cpu && is_gl_driver(info.name)) continue;
    r = SDL_CreateRenderer(w, i, kFlags);
    if (r && rasterises_on_cpu(r)) {
      g_gl_on_cpu = true;
      SDL_DestroyRenderer(r);
      r = nullptr;
    }
  }
  if (!r) {
    *software = true;
    // The window's pixels would otherwise be shown through a GL texture.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    DBG_MSG("renderer none: pictures go into the window surface\n");
    return nullptr;
  }
  SDL_RendererInfo info;
  if (SDL_GetRendererInfo(r, &info) == 0) DBG_MSG("renderer %s\n", info.name);
  return r;
}

// The FFmpeg format whose bytes in memory are those of an SDL window
// surface's pixels, for the formats an X server's 24- and 32-bit visuals
// give; none for any other. The unused byte of XRGB and XBGR is written as
// an opaque alpha: the X server ignores it, and the pixels can then be
// shuffled into the host's ABGR by libswscale's fast path.
AVPixelFormat av_format_of(const SDL_Surface* s) {
  if (!s || !s->format || s->format->BytesPerPixel != kBytesPerPixel) return AV_PIX_FMT_NONE;
#if SDL_BYTEORDER == SDL_LIL_ENDIAN
  switch (s->format->format) {
    case SDL_PIXELFORMAT_ARGB8888:
    case SDL_PIXELFORMAT_RGB888: return AV_PIX_FMT_BGRA;
    case SDL_PIXELFORMAT_ABGR8888:
    case SDL_PIXELFORMAT_BGR888: return AV_PIX_FMT_RGBA;
    default: break;
  }
#endif
  return AV_PIX_FMT_NONE;
}

// Why pictures are being dropped, said once per cause rather than per picture.
class drop_notice_t {
 public:
  void drop(const char* why) {
    if (why == last_) return;
    last_ = why;
    DBG_MSG("pictures dropped: %s\n", why);
  }
  void shown() { last_ = nullptr; }

 private:
  const char* last_ = nullptr;
};

// The task's SDL objects and what they were made for.
class window_target_t {
 public:
  // Throws away what no longer fits: renderer and texture when the output
  // size or the source format changed (the window surface has the client
  // size and keeps it); everything when the window's client
  // size changed, because SDL learns a foreign window's size only when it
  // wraps it (nobody pumps its events) and would keep stretching to the old
  // size.
  void fit(int client_w, int client_h, int out_w, int out_h, int src_fmt) {
    if (!software_ && (out_w != tex_w_ || out_h != tex_h_ || src_fmt != src_fmt_)) {
      texture_.reset();
      renderer_.reset();
    }
    if (client_w != win_w_ || client_h != win_h_) release();
  }

  // Makes whatever is missing; null reason on success.
  const char* make(corvano_window_t win, const x11_error_trap_t& trap, int client_w, int client_h, int out_w,
                   int out_h, int src_fmt) {
    if (!window_) {
      window_.reset(wrap_window(win, trap));
      if (!window_) return "the window cannot be wrapped";
      win_w_ = client_w;
      win_h_ = client_h;
      SDL_SysWMinfo wm;
      SDL_VERSION(&wm.version);
      xdisplay_ = SDL_GetWindowWMInfo(window_.get(), &wm) && wm.subsystem == SDL_SYSWM_X11 ? wm.info.x11.display
                                                                                         : nullptr;
    }
    if (out_w <= 0 || out_h <= 0) return "the window is too small";
    if (!renderer_ && !software_) {
      renderer_.reset(make_renderer(window_.get(), &software_));
      if (!renderer_ && !software_) return "no renderer works on the window";
      src_fmt_ = src_fmt;
    }
    if (software_) return SDL_GetWindowSurface(window_.get()) ? nullptr : "the window has no surface";
    if (!texture_) {
      texture_.reset(SDL_CreateTexture(renderer_.get(), kTexturePixFmt, SDL_TEXTUREACCESS_STREAMING, out_w, out_h));
      if (!texture_) return "no texture of the output size";
      tex_w_ = out_w;
      tex_h_ = out_h;
    }
    return nullptr;
  }

  void release() {
    texture_.reset();
    renderer_.reset();
    window_.reset();
    sync();
    software_ = false;
    xdisplay_ = nullptr;
    win_w_ = win_h_ = tex_w_ = tex_h_ = 0;
    src_fmt_ = AV_PIX_FMT_NONE;
  }

  // Waits until the X server has handled SDL's requests, so the errors they
  // raise reach this thread (and its trap) now, and not some other thread
  // that reads SDL's connection later.
  void sync() {
    if (xdisplay_) XSync(xdisplay_, False);
  }

  SDL_Renderer* renderer() const { return renderer_.get(); }
  SDL_Texture* texture() const { return texture_.get(); }
  // The window's own pixels, where no renderer is used (else null).
  SDL_Surface* surface() const { return software_ ? SDL_GetWindowSurface(window_.get()) : nullptr; }
  SDL_Window* window() const { return window_.get(); }

 private:
  // Declared in the order of making: released texture first, window last.
  sdl_window_ptr window_;
  sdl_renderer_ptr renderer_;
  sdl_texture_ptr texture_;
  int win_w_ = 0, win_h_ = 0;
  int tex_w_ = 0, tex_h_ = 0;
  int src_fmt_ = AV_PIX_FMT_NONE;
  bool software_ = false;  // no renderer: the window surface is written
  Display* xdisplay_ = nullptr;  // SDL's connection to the X server
};

bool is_opaque(const AVFrame* f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  return d && !(d->flags & AV_PIX_FMT_FLAG_ALPHA);
}

// The host's ABGR picture from what the window's pixels now show (of the
// same size, converted from an opaque picture): a byte shuffle, cheaper than
// converting the decoded picture a second time.
bool copy_shown(const SDL_Surface* s, AVPixelFormat fmt, sws_ptr* ctx, picture_t* out) {
  SwsContext* c = sws_getCachedContext(ctx->release(), s->w, s->h, fmt, out->width(), out->height(), kWindowPixFmt,
                                       SWS_POINT, nullptr, nullptr, nullptr);
  ctx->reset(c);
  const uint8_t* src[4] = {static_cast<const uint8_t*>(s->pixels), nullptr, nullptr, nullptr};
  const int src_lines[4] = {s->pitch, 0, 0, 0};
  uint8_t* dst[4] = {out->data(), nullptr, nullptr, nullptr};
  const int dst_lines[4] = {out->stride(), 0, 0, 0};
  return c && sws_scale(c, src, src_lines, 0, s->h, dst, dst_lines) == out->height();
}

// The host's picture stretched over the window's pixels by SDL, for
// window formats the conversion does not write.
bool blit_scaled(const picture_t& pic, SDL_Surface* dst) {
  SDL_Surface* src = SDL_CreateRGBSurfaceWithFormatFrom(pic.data(), pic.width(), pic.height(), 32, pic.stride(),
                                                        kTexturePixFmt);
  if (!src) return false;
  SDL_SetSurfaceBlendMode(src, SDL_BLENDMODE_NONE);
  const int r = SDL_BlitScaled(src, nullptr, dst, nullptr);
  SDL_FreeSurface(src);
  return r == 0;
}

// Whether a window that shows a host's picture of another size takes that
// picture stretched (SDL's nearest blit) rather than a second scaling of
// the decoded one. Measured at 1080p: the blit wins into windows of up to
// about half the picture's pixels (1280x720 and smaller), where scaling the
// whole decoded picture again costs more than stretching the small one;
// into larger windows SDL's per-pixel stretch and conversion is the dearer.
bool stretch_host_picture(const AVFrame* f, const SDL_Surface* window) {
  return 2 * (int64_t)window->w * window->h <= (int64_t)f->width * f->height;
}

void count_shown(playhandle_t* p) {
  stat_add(&p->cur_info.get_strm_info.inp_disp_frames, 1);
}

}  // namespace

void* task_display(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  p->display_count = 0;
  // The run flag is set by whoever starts this task, before starting it: set
  // here again, it could undo a stop that came before this thread ran, and
  // the stopper would wait for it forever.

  // Every X error this thread meets is one of ours: SDL talks to the X
  // server on this thread for this window only.
  x11_error_trap_t trap;
  // Wrapping the window loads SDL's GL library and letting it go unloads it:
  // held for the task, a re-wrap after a resize does not load it again.
  // Only SDL's X11 driver can wrap the window at all (without an X server
  // SDL falls back to a driver of its own that renders nowhere).
  const char* driver = SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetCurrentVideoDriver() : nullptr;
  const bool gl_held = driver && strcmp(driver, "x11") == 0 && SDL_GL_LoadLibrary(nullptr) == 0;
  x11_link_t link;
  display_shared_t* shared = make_shared_state(p);
  std::unique_ptr<picture_path_t> path = make_picture_path(p->stub_algo_mode.load());
  window_target_t target;
  converter_t window_conv;  // into the window's own pixels
  sws_ptr shown_sws;        // from them into the host's picture
  picture_t picture;
  blink_t blink;
  drop_notice_t notice;
  unsigned long reported_errors = 0;

  block_t* b = nullptr;
  while (p->active_task_display.load()) {
    display_block_free(b);
    b = nullptr;
    if (trap.errors() != reported_errors) {
      reported_errors = trap.errors();
      DBG_MSG("X error %d on request %d (%lu so far)\n", trap.last_error(), trap.last_request(), reported_errors);
    }
    block_fifo_t* q = p->m_display_q;
    if (!q) {
      OS_MSleep(kNoQueueSleepMs);
      continue;
    }
    b = block_FifoGetTimeout(q, kTaskPollMs);
    const AVFrame* f = b ? reinterpret_cast<const AVFrame*>(b->p_buffer) : nullptr;
    if (!f) continue;

    int client_w = 0, client_h = 0;
    if (link.client_size(p->hWnd, &client_w, &client_h) != 0 || client_w <= 0 || client_h <= 0) {
      // The window is gone (or never was one): let go of SDL's hold on it.
      target.release();
      notice.drop("the window does not exist");
      continue;
    }
    int out_w = f->width, out_h = f->height;
    if (p->win_fit_mode.load() == e_win_mode_fit) {
      out_w = client_w / kFitStep * kFitStep;
      out_h = client_h / kFitStep * kFitStep;
    }
    const unsigned long errors_before = trap.errors();
    target.fit(client_w, client_h, out_w, out_h, f->format);
    if (const char* why = target.make(p->hWnd, trap, client_w, client_h, out_w, out_h, f->format)) {
      notice.drop(why);
      continue;
    }

    blink.arm(p);
    const bool present = !(p->flags & CORVANO_FLAG_NO_PRESENT);
    const corvano_user_overlay_callback_t cb = p->overlay_callback.load();
    // The host's picture (ABGR at the output size) is made when someone
    // reads it now: the overlay callback, or the stabiliser, whose picture
    // depends on the ones before it.
    const bool want_picture = cb || !path->plain();
    bool have_picture = false;
    if (SDL_Surface* surface = target.surface()) {
      // The decoded picture goes straight into the window's pixels, at their
      // size and in their format: one pass where the sizes match, and no
      // copy of it in between. The X server takes them from shared memory.
      const AVPixelFormat surface_fmt = av_format_of(surface);
      const bool same_size = surface->w == out_w && surface->h == out_h;
      const bool direct = present && path->plain() && surface_fmt != AV_PIX_FMT_NONE &&
                          !(want_picture && !same_size && stretch_host_picture(f, surface));
      // Where the host's picture has the window's size, one scaled picture
      // serves both, with the host's filter.
      const bool same = direct && want_picture && same_size && is_opaque(f);
      const int filter = same ? kHostFilter : display_filter(f, surface->w, surface->h);
      if (direct && !window_conv.convert(f, static_cast<uint8_t*>(surface->pixels), surface->pitch, surface->w,
                                         surface->h, surface_fmt, filter)) {
        notice.drop("the picture cannot be converted");
        continue;
      }
      if (want_picture || (present && !direct)) {
        if (!picture.fit(out_w, out_h)) {
          notice.drop("the picture cannot be converted");
          continue;
        }
        if (!(same && copy_shown(surface, surface_fmt, &shown_sws, &picture)) && !path->convert(f, &picture)) {
          notice.drop("the picture cannot be converted");
          continue;
        }
        have_picture = true;
      }
      if (present && !direct && !blit_scaled(picture, surface)) {
        notice.drop("the picture cannot be drawn into the window");
        continue;
      }
      p->display_count++;
      if (present) {
        if (blink.due(p)) blink.draw(surface);
        if (SDL_UpdateWindowSurface(target.window()) != 0) {
          notice.drop("the window cannot be updated");
          continue;
        }
      }
    } else {
      if (!picture.fit(out_w, out_h) || !path->convert(f, &picture)) {
        notice.drop("the picture cannot be converted");
        continue;
      }
      have_picture = true;
      // The converted picture stays ours: the texture gets a copy, and the
      // overlay callback reads our memory after the upload.
      if (SDL_UpdateTexture(target.texture(), nullptr, picture.data(), picture.stride()) != 0) {
        notice.drop("the texture cannot be updated");
        continue;
      }
      p->display_count++;
      if (present) {
        SDL_Renderer* r = target.renderer();
        SDL_RenderCopy(r, target.texture(), nullptr, nullptr);
        if (blink.due(p)) blink.draw(r, client_w, client_h);
        SDL_RenderPresent(r);
      }
    }
    target.sync();
    // SDL does not report what the X server refused (a window that went
    // away meanwhile, one that cannot be drawn into): such a picture was not
    // shown.
    if (trap.errors() != errors_before) {
      notice.drop("the X server refused the picture");
      continue;
    }

    if (cb && have_picture)
      cb(p->overlay_callback_param.load(), 0, (uint32_t)kWindowPixFmt, out_w, out_h, picture.stride(),
         picture.data(), nullptr);
    if (shared) {
      std::lock_guard<std::mutex> lk(shared->lock);
      if (have_picture) {
        // The shown picture becomes the snapshot; the old snapshot's memory
        // takes the next picture.
        shared->shown.swap(picture);
        shared->frame.reset();
        shared->frame_w = shared->frame_h = 0;
      } else {
        // A reference to the decoded picture, no copy: converted only if
        // the host asks for it.
        shared->frame.reset(av_frame_clone(f));
        shared->frame_w = out_w;
        shared->frame_h = out_h;
      }
    }
    notice.shown();
    count_shown(p);
  }
  display_block_free(b);
  target.release();
  if (gl_held) SDL_GL_UnloadLibrary();
  // SDL keeps per-thread state (its GL context, its error text) for this
  // thread, which it did not create and so does not clean up when it ends.
  SDL_TLSCleanup();
  return nullptr;
}

int corvano_read_frame(corvano_handle_t h, int32_t* width, int32_t* height, uint8_t* pixels) {
  playhandle_t* p = instance_of(h);
  if (!p) return no_instance_result(h, 0);
  const int32_t capacity_w = width ? *width : 0;
  const int32_t capacity_h = height ? *height : 0;
  if (width) *width = 0;
  if (height) *height = 0;
  display_shared_t* s = shared_of(p);
  if (!s) return 0;

  frame_ptr frame;  // the snapshot when it is a decoded picture
  int pw = 0, ph = 0;
  std::unique_lock<std::mutex> lk(s->lock);
  const picture_t& shown = s->shown;
  if (s->frame_w > 0) {
    if (s->frame) frame.reset(av_frame_clone(s->frame.get()));
    if (!frame) return 0;
    pw = s->frame_w;
    ph = s->frame_h;
    lk.unlock();
  } else {
    if (!shown.data() || shown.width() <= 0 || shown.height() <= 0) return 0;
    pw = shown.width();
    ph = shown.height();
  }
  if (width) *width = pw;
  if (height) *height = ph;
  const int64_t bytes = (int64_t)pw * ph * kBytesPerPixel;
  if (!pixels) return (int32_t)bytes;
  // The caller's buffer holds what the sizes it passed in promise, and no
  // more: a picture that grew since it asked is not copied.
  if (capacity_w <= 0 || capacity_h <= 0 || (int64_t)capacity_w * capacity_h * kBytesPerPixel < bytes) return 0;

  if (frame) {
    // Converted here, as the display would have: the display task does not
    // wait for it.
    std::lock_guard<std::mutex> ck(s->convert_lock);
    return s->conv.convert(frame.get(), pixels, pw * kBytesPerPixel, pw, ph, AV_PIX_FMT_RGBA) ? (int32_t)bytes : 0;
  }
  // Out as R, G, B, A bytes: each ABGR word byte-swapped.
  const uint8_t* src = shown.data();
  for (int64_t i = 0; i < bytes; i += kBytesPerPixel) {
    uint32_t v;
    memcpy(&v, src + i, sizeof(v));
    v = __builtin_bswap32(v);
    memcpy(pixels + i, &v, sizeof(v));
  }
  return (int32_t)bytes;
}

void display_instance_free(playhandle_t* p) {
  if (!p) return;
  delete shared_of(p);
  p->display_priv = nullptr;
}
