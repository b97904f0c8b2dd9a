// Pasting decoded slices into the combined picture.
#include "split_combine.h"

#include <string.h>

#include <algorithm>
#include <new>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "debugmsg.h"

namespace {

// Pastes decoded slices into the combined pictures, converting a slice to the pool's pixel format
// first when it differs. combine_init stores the layout and allocates no picture;
// split_pool_ensure must have created the target picture before combine_slice crops a slice and
// copies it in. Both take the plane layout from split_picture_planes, so the black fill and the
// paste address the same bytes. The scaler context and conversion buffer belong to a slice, so one
// slice may have only one caller at a time.
constexpr int kScalerAlign = 64;
constexpr size_t kScalerSlack = 256;


// The decoded slice in the pool's format: straight from the frame when it
// already has it, else converted whole into the slice's buffer.
bool slice_planes(decoder_slice_t& d, const AVFrame* f, int pool_fmt, const uint8_t* data[4], int lines[4]) {
  // Both formats lay out their planes alike, so no conversion is needed. The pointers borrow the
  // frame's memory, which must outlive the copy.
  if (f->format == pool_fmt || (pool_fmt == kSplitYuv && f->format == AV_PIX_FMT_YUVJ420P)) {
    for (int k = 0; k < 4; ++k) {
      data[k] = f->data[k];
      lines[k] = f->linesize[k];
    }
    return true;
  }
  switch (f->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_NV12:
    case AV_PIX_FMT_RGB24:
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_RGBA:
    case AV_PIX_FMT_BGRA:
      break;
    default:
      return false;
  }
  const AVPixelFormat dst = static_cast<AVPixelFormat>(pool_fmt);
  // sws_getCachedContext either returns the old context or frees it, so ownership is released
  // first; otherwise the reset below could free it twice.
  SwsContext* c = sws_getCachedContext(d.sws.release(), f->width, f->height, static_cast<AVPixelFormat>(f->format),
                                       f->width, f->height, dst, SWS_BICUBIC, nullptr, nullptr, nullptr);
  d.sws.reset(c);
  if (!c) return false;
  // The scaler writes whole vector blocks: lines aligned and some slack at
  // the end, or a width that is no multiple of 16 runs past the buffer.
  int need = av_image_get_buffer_size(dst, f->width, f->height, kScalerAlign);
  if (need <= 0) return false;
  // The extra kScalerAlign bytes pay for moving base up to a 64-byte boundary: an address with
  // remainder 16 moves 48 bytes, an aligned one 0. The slack therefore stays whole behind the
  // picture.
  d.conv.resize((size_t)need + kScalerSlack + kScalerAlign);
  uint8_t* base = d.conv.data();
  base += (kScalerAlign - (reinterpret_cast<uintptr_t>(base) % kScalerAlign)) % kScalerAlign;
  uint8_t* out[4] = {};
  int out_lines[4] = {};
  av_image_fill_arrays(out, out_lines, base, dst, f->width, f->height, kScalerAlign);
  sws_scale(c, f->data, f->linesize, 0, f->height, out, out_lines);
  for (int k = 0; k < 4; ++k) {
    data[k] = out[k];
    lines[k] = out_lines[k];
  }
  return true;
}

// Copies a w × h block of `bpp`-byte pixels.
void copy_rect(uint8_t* dst, int dst_line, const uint8_t* src, int src_line, int w_bytes, int h) {
  // Rows are copied singly because the line sizes differ; bytes beyond w_bytes belong to
  // neighbouring slices and stay untouched.
  for (int r = 0; r < h; ++r) memcpy(dst + (size_t)r * dst_line, src + (size_t)r * src_line, (size_t)w_bytes);
}

}  // namespace

// Unused planes stay null with line size 0. For 4:2:0 at 1920 x 1080 the chroma planes start at
// 2073600 and 2592000, with lines of 960 bytes.
void split_picture_planes(const split_handle_t* s, uint8_t* base, uint8_t* data[4], int lines[4]) {
  for (int k = 0; k < 4; ++k) {
    data[k] = nullptr;
    lines[k] = 0;
  }
  if (s->is_convert_fmt) {
    data[0] = base;
    lines[0] = s->pict_w * 4;
    return;
  }
  const size_t luma = (size_t)s->pict_w * s->pict_h;
  data[0] = base;
  data[1] = base + luma;
  data[2] = base + luma + luma / 4;
  lines[0] = s->pict_w;
  lines[1] = lines[2] = s->pict_w / 2;
}

size_t split_config_bytes(const split_config_t& cfg, int is_convert_fmt) {
  const size_t pixel = is_convert_fmt ? 4 : 2;  // RGBA, or 4:2:0 rounded up
  // RGBA at 4096 x 2160 needs 283115520 bytes for the pool; slices covering the picture once add
  // 35389440, which stays below the cap of 335544320.
  size_t total = (size_t)kSplitPoolSize * (size_t)cfg.pict_w * (size_t)cfg.pict_h * pixel;
  for (int i = 0; i < cfg.n_encoders && i < kSplitMaxSlices; ++i)
    total += (size_t)cfg.box[i].virt_w * (size_t)cfg.box[i].virt_h * pixel;
  return total;
}

int combine_init(split_handle_t* s, const split_config_t& cfg, int is_convert_fmt) {
  // Checked before any field is written, so a refused configuration leaves the handle unchanged.
  if (split_config_bytes(cfg, is_convert_fmt) > kSplitPoolCapBytes) return -1;
  s->is_convert_fmt = is_convert_fmt;
  s->pict_w = cfg.pict_w;
  s->pict_h = cfg.pict_h;
  s->n_encoders = cfg.n_encoders;
  for (int i = 0; i < cfg.n_encoders; ++i) {
    s->slice_dec[i].index = i;
    s->slice_dec[i].box = cfg.box[i];
  }
  // Buffers of the former size must go, since split_pool_ensure keeps whatever is already
  // allocated.
  for (auto& pic : s->m_disppool) pic.reset();
  return 0;
}

bool split_pool_ensure(split_handle_t* s, int index) {
  std::unique_ptr<uint8_t[]>& pic = s->m_disppool[index % kSplitPoolSize];
  // A reused picture is not blackened again: areas no slice overwrites still show the frame from
  // eight earlier.
  if (pic) return true;
  pic.reset(new (std::nothrow) uint8_t[s->picture_bytes()]);
  if (!pic) return false;
  uint8_t* data[4];
  int lines[4];
  split_picture_planes(s, pic.get(), data, lines);
  ptrdiff_t linesizes[4];
  for (int k = 0; k < 4; ++k) linesizes[k] = lines[k];
  // Opaque black, in one call for all planes.
  av_image_fill_black(data, linesizes, static_cast<AVPixelFormat>(s->pool_fmt()), AVCOL_RANGE_MPEG, s->pict_w,
                      s->pict_h);
  return true;
}

// Decode tasks call this without holding decode_loc; decode_picture has allocated the pool picture
// before queueing the slice.
int combine_slice(split_handle_t* s, int i, const AVFrame* f, int pool_index) {
  if (i < 0 || i >= s->n_encoders || !f || f->width <= 0 || f->height <= 0) return COMBINE_NOTHING;
  decoder_slice_t& d = s->slice_dec[i];
  const vbox_t& b = d.box;
  int result = COMBINE_OK;
  if (f->width != b.virt_w) {
    DBG_MSG("worng width(%d != %d) ", f->width, b.virt_w);
    result = COMBINE_SIZE_MISMATCH;
  }
  if (f->height != b.virt_h) {
    DBG_MSG("worng height(%d != %d) ", f->height, b.virt_h);
    result = COMBINE_SIZE_MISMATCH;
  }
  // The crop inside the decoded picture, clipped to what was decoded.
  const int sx = b.x - b.virt_x, sy = b.y - b.virt_y;
  // With x 960, virt_x 944 and w 960, sx is 16; a frame only 900 wide leaves w at 884.
  const int w = std::min(b.w, f->width - sx), h = std::min(b.h, f->height - sy);
  if (sx < 0 || sy < 0 || w <= 0 || h <= 0) return result == COMBINE_OK ? COMBINE_NOTHING : result;

  const uint8_t* src[4];
  int src_lines[4];
  if (!slice_planes(d, f, s->pool_fmt(), src, src_lines)) return COMBINE_NOTHING;
  uint8_t* const pool = s->picture(pool_index);
  if (!pool) return COMBINE_NOTHING;
  uint8_t* dst[4];
  int dst_lines[4];
  split_picture_planes(s, pool, dst, dst_lines);

  if (s->is_convert_fmt) {
    copy_rect(dst[0] + (size_t)b.y * dst_lines[0] + (size_t)b.x * 4, dst_lines[0],
              src[0] + (size_t)sy * src_lines[0] + (size_t)sx * 4, src_lines[0], w * 4, h);
    return result;
  }
  copy_rect(dst[0] + (size_t)b.y * dst_lines[0] + b.x, dst_lines[0], src[0] + (size_t)sy * src_lines[0] + sx,
            src_lines[0], w, h);
  // Chroma at half resolution. With odd offsets the half positions round
  // down; every index is kept inside both planes.
  const int cdx = b.x / 2, cdy = b.y / 2, csx = sx / 2, csy = sy / 2;
  const int src_cw = (f->width + 1) / 2, src_ch = (f->height + 1) / 2;
  // Rounding the end up keeps a partly covered chroma column: x 101 and w 3 give columns 50 and
  // 51. The other limits are the pool's plane, rounded down, and the slice's, rounded up.
  const int cw = std::min({(b.x + w + 1) / 2 - cdx, s->pict_w / 2 - cdx, src_cw - csx});
  const int ch = std::min({(b.y + h + 1) / 2 - cdy, s->pict_h / 2 - cdy, src_ch - csy});
  // Luma is already pasted here, so the result stands. One column at x 100 in a picture 101 wide
  // has no chroma column left.
  if (cw <= 0 || ch <= 0) return result;
  for (int k = 1; k <= 2; ++k)
    copy_rect(dst[k] + (size_t)cdy * dst_lines[k] + cdx, dst_lines[k], src[k] + (size_t)csy * src_lines[k] + csx,
              src_lines[k], cw, ch);
  return result;
}
