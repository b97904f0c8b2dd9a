// Composition with any boxes on a small frame: nothing may be read or
// written outside the canvas or the object picture, and restoring the
// same boxes gives the base back.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "board_compose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int w = 1 + data[0] % 64, h = 1 + data[1] % 48;
  data += 2;
  size -= 2;
  std::vector<object_box_t> boxes;
  while (size >= 12) {
    object_box_t b{};
    int16_t v[6];
    memcpy(v, data, 12);
    b.x = v[0], b.y = v[1], b.w = v[2], b.h = v[3], b.scale_w = v[4], b.scale_h = v[5];
    boxes.push_back(b);
    data += 12;
    size -= 12;
  }
  // Exact-size heap buffers, so the sanitizer sees any step outside.
  std::vector<uint8_t> canvas((size_t)w * h * 3, 1), obj((size_t)w * h * 3, 2);
  compose_boxes(canvas.data(), obj.data(), w, h, boxes);
  // Putting the base back under the same boxes leaves the base.
  const std::vector<uint8_t> base(canvas.size(), 1);
  restore_boxes(canvas.data(), base.data(), w, h, boxes);
  if (canvas != base) abort();
  return 0;
}
