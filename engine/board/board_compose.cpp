// Pasting the object patches into their boxes.
#include "board_compose.h"

#include <string.h>

#include <algorithm>

extern "C" {
#include <libswscale/swscale.h>
}

#include "debugmsg.h"

namespace {

// Only the top left corner has to lie in the frame: a box running over the right or bottom edge
// passes, and inner_part clips it. The positive w and h also keep the divisions in compose_boxes
// off zero.
bool usable(const object_box_t& b, int width, int height) {
  return b.x >= 0 && b.y >= 0 && b.x < width && b.y < height && b.w > 0 && b.h > 0 && b.scale_w > 0 &&
         b.scale_h > 0;
}

// The inner part of the box (inside its one-pixel border), clipped to the
// frame: xe by ye pixels from (x + 1, y + 1); false when empty.
bool inner_part(const object_box_t& b, int width, int height, int* xe, int* ye) {
  *xe = std::min(b.w - 2, width - 1 - b.x);
  *ye = std::min(b.h - 2, height - 1 - b.y);
  // In a frame 1920 wide, a box at x 1900 with w 100 gives min(98, 19) = 19, columns 1901 to 1919.
  // A w or h of 2 or less is all border.
  return *xe > 0 && *ye > 0;
}

}  // namespace

// `obj` has the canvas's size and packed 3-byte pixels, with each patch at its box's own corner.
// Where boxes overlap, the later one wins.
int compose_boxes(uint8_t* canvas, const uint8_t* obj, int width, int height, const std::vector<object_box_t>& boxes) {
  if (!canvas || !obj || width <= 0 || height <= 0) return 0;
  int pasted = 0;
  std::vector<int> src_x;
  const size_t line = (size_t)width * 3;
  for (const object_box_t& b : boxes) {
    if (!usable(b, width, height)) {
      DBG_MSG("part.size (%d): class(%d) scale_w(%d) scale_h(%d) x(%d) y(%d) w(%d) h(%d)  ", (int)boxes.size(),
              b.class_id, b.scale_w, b.scale_h, b.x, b.y, b.w, b.h);
      continue;
    }
    // Source pixels per box pixel, taken from the unclipped size, so that a box over the edge
    // shows a cut patch and not a squeezed one.
    const float sx = (float)b.scale_w / (float)b.w;
    const float sy = (float)b.scale_h / (float)b.h;
    int xe = 0, ye = 0;
    if (!inner_part(b, width, height, &xe, &ye)) continue;
    src_x.resize((size_t)xe);
    // Byte offsets, the same for every row of the box. With b.x 10 and sx 0.5, x 5 reads column 10
    // + 2 + 1 = 13, offset 39; the clamp repeats the last column rather than read past the row.
    for (int x = 0; x < xe; ++x) src_x[(size_t)x] = std::min(b.x + (int)((float)x * sx) + 1, width - 1) * 3;
    for (int y = 0; y < ye; ++y) {
      const int sy_row = std::min(b.y + (int)((float)y * sy) + 1, height - 1);
      const uint8_t* s = obj + (size_t)sy_row * line;
      uint8_t* d = canvas + (size_t)(b.y + y + 1) * line + (size_t)(b.x + 1) * 3;
      for (int x = 0; x < xe; ++x, d += 3) memcpy(d, s + src_x[(size_t)x], 3);
    }
    ++pasted;
  }
  return pasted;
}

// Applies the same tests as compose_boxes, so the same boxes and frame size cover exactly the
// pixels pasted there. Without `base` they turn black.
void restore_boxes(uint8_t* canvas, const uint8_t* base, int width, int height,
                   const std::vector<object_box_t>& boxes) {
  if (!canvas || width <= 0 || height <= 0) return;
  const size_t line = (size_t)width * 3;
  for (const object_box_t& b : boxes) {
    int xe = 0, ye = 0;
    if (!usable(b, width, height) || !inner_part(b, width, height, &xe, &ye)) continue;
    for (int y = 0; y < ye; ++y) {
      const size_t at = (size_t)(b.y + y + 1) * line + (size_t)(b.x + 1) * 3;
      if (base)
        memcpy(canvas + at, base + at, (size_t)xe * 3);
      else
        memset(canvas + at, 0, (size_t)xe * 3);
    }
  }
}

// Stretches to the asked size without keeping the shape; an empty source or a failed scaler gives
// black.
void fit_image(const rgb_image_t& src, rgb_image_t* dst, int width, int height) {
  if (dst->w != width || dst->h != height || dst->px.size() != (size_t)width * height * 3) dst->make(width, height);
  if (src.empty() || src.w <= 0 || src.h <= 0) {
    std::fill(dst->px.begin(), dst->px.end(), 0);
    return;
  }
  if (src.w == width && src.h == height) {
    memcpy(dst->px.data(), src.px.data(), dst->px.size());
    return;
  }
  SwsContext* s = sws_getContext(src.w, src.h, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr,
                                 nullptr, nullptr);
  if (!s) {
    std::fill(dst->px.begin(), dst->px.end(), 0);
    return;
  }
  const uint8_t* sp[1] = {src.px.data()};
  int sl[1] = {src.w * 3};
  uint8_t* dp[1] = {dst->px.data()};
  int dl[1] = {width * 3};
  sws_scale(s, sp, sl, 0, src.h, dp, dl);
  sws_freeContext(s);
}
