// Headless picture consumer for instances without a window: every picture
// is converted to the instance's display format (RGBA) and offered to the
// host's overlay callback.
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "av_owners.h"
#include "instance.h"
#include "latency_trace.h"
#include "stats.h"
#include "video_decoder.h"

namespace {

constexpr int kHeadlessWaitMs = 30;
constexpr int kNoQueueSleepMs = 10;

// The converted picture. Kept from one picture to the next while the size
// stays: a 1080p picture is 8 MB, worth not allocating 25 times a second.
class rgba_image_t {
 public:
  ~rgba_image_t() { av_freep(&data_[0]); }

  bool fit(int width, int height, AVPixelFormat fmt) {
    if (data_[0] && width == width_ && height == height_ && fmt == fmt_) return true;
    av_freep(&data_[0]);
    // Alignment 1: bytes per line is exactly width × 4, as the host is told.
    if (av_image_alloc(data_, lines_, width, height, fmt, 1) < 0) return false;
    width_ = width;
    height_ = height;
    fmt_ = fmt;
    return true;
  }
  uint8_t* const* data() { return data_; }
  const int* lines() const { return lines_; }

 private:
  uint8_t* data_[4] = {};
  int lines_[4] = {};
  int width_ = 0, height_ = 0;
  AVPixelFormat fmt_ = AV_PIX_FMT_NONE;
};


}  // namespace

void* task_fack_disp(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  p->display_count = 0;
  // The run flag is set by whoever starts this task: setting it here could
  // undo a stop that came before the task first ran, and it would never end.
  const AVPixelFormat out_fmt = static_cast<AVPixelFormat>(p->pict_fmt);
  sws_ptr sws;
  rgba_image_t image;
  block_t* b = nullptr;
  while (p->active_task_display.load()) {
    display_block_free(b);
    b = nullptr;
    block_fifo_t* q = p->m_display_q;
    if (!q) {
      OS_MSleep(kNoQueueSleepMs);
      continue;
    }
    b = block_FifoGetTimeout(q, kHeadlessWaitMs);
    const AVFrame* f = b ? reinterpret_cast<const AVFrame*>(b->p_buffer) : nullptr;
    if (!f) continue;
    latency_trace(kTraceDisplayIn, f->pts);

    const int w = f->width, h = f->height;
    SwsContext* s = sws_getCachedContext(sws.release(), w, h, static_cast<AVPixelFormat>(f->format), w, h, out_fmt,
                                         p->sws_flags, nullptr, nullptr, nullptr);
    sws.reset(s);
    // A picture this task cannot convert ends it; the decoder then drops
    // pictures at the full display queue.
    if (!s || !image.fit(w, h, out_fmt)) break;
    sws_scale(s, f->data, f->linesize, 0, h, image.data(), image.lines());
    latency_trace(kTraceConverted, f->pts);

    if (corvano_user_overlay_callback_t cb = p->overlay_callback.load())
      cb(p->overlay_callback_param.load(), 0, (uint32_t)out_fmt, w, h, image.lines()[0], image.data()[0], nullptr);
    p->display_count++;
    stat_add(&p->cur_info.get_strm_info.inp_disp_frames, 1);
  }
  display_block_free(b);
  return nullptr;
}
