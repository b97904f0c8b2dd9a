// A split-picture configuration into the combiner: the payload is parsed,
// and when it checks out, decoded slices of sizes and formats taken from the
// rest of the input are pasted into the pool. Nothing may be read or written
// outside the pictures.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "split_combine.h"
#include "split_net.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

// Pool pictures beyond this many pixels are not worth the fuzzer's memory.
constexpr int64_t kMaxPixels = 1 << 20;
constexpr int kMaxSlice = 300;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t cfg_len = data[0] % 128 + kSplitConfigHead;
  const size_t n = cfg_len < size - 1 ? cfg_len : size - 1;
  split_config_t cfg;
  if (split_parse_config(data + 1, n, &cfg) != SPLIT_CFG_OK) return 0;
  {
    // Accepting a configuration costs no memory, and only one within the cap is.
    split_handle_t s;
    const bool fits = split_config_bytes(cfg, 1) <= kSplitPoolCapBytes;
    if ((combine_init(&s, cfg, 1) == 0) != fits) __builtin_trap();
    if (s.picture(0)) __builtin_trap();
  }
  if ((int64_t)cfg.pict_w * cfg.pict_h > kMaxPixels) return 0;
  const uint8_t* rest = data + 1 + n;
  size_t left = size - 1 - n;

  static const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_RGB24, AV_PIX_FMT_GRAY8};
  for (int convert = 0; convert <= 1; ++convert) {
    split_handle_t s;
    if (combine_init(&s, cfg, convert) != 0) return 0;
    for (int i = 0; i < cfg.n_encoders; ++i) {
      // Per slice: the decoded size as announced or bent by the input.
      int dw = cfg.box[i].virt_w, dh = cfg.box[i].virt_h, fmt = 0;
      if (left >= 3) {
        dw += (int8_t)rest[0];
        dh += (int8_t)rest[1];
        fmt = rest[2];
        rest += 3;
        left -= 3;
      }
      if (dw < 1 || dh < 1 || dw > kMaxSlice || dh > kMaxSlice) continue;
      AVFrame* f = av_frame_alloc();
      f->format = formats[fmt % 4];
      f->width = dw;
      f->height = dh;
      if (av_frame_get_buffer(f, 0) == 0) {
        for (int p = 0; p < 4 && f->buf[p]; ++p) memset(f->buf[p]->data, 0x80, f->buf[p]->size);
        if (split_pool_ensure(&s, i)) combine_slice(&s, i, f, i);
      }
      av_frame_free(&f);
    }
  }
  return 0;
}
