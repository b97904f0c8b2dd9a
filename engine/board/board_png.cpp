// Reading the start background with OpenCV.
#include "board_png.h"

#include <string.h>
#include <strings.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// Failures return before `out->make`, so a refused path or picture leaves *out as it was.
int load_png_rgb(const char* path, rgb_image_t* out) {
  if (!path) return -1;
  const size_t n = strlen(path);
  if (n < 4 || strcasecmp(path + n - 4, ".png") != 0) return -1;
  cv::Mat m;
  try {
    m = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (m.empty()) return -1;
    // 16-bit files carry the same picture in twice the bits.
    if (m.depth() == CV_16U) m.convertTo(m, CV_8U, 1.0 / 257.0);
    // Rejects depths such as float or signed 8-bit, which the three-byte pixel copy below could
    // not represent.
    if (m.depth() != CV_8U) return -1;
    cv::Mat rgb;
    // IMREAD_UNCHANGED keeps the channel count of the file, so each layout needs its own
    // conversion; alpha is dropped, not blended.
    switch (m.channels()) {
      case 1: cv::cvtColor(m, rgb, cv::COLOR_GRAY2RGB); break;
      case 3: cv::cvtColor(m, rgb, cv::COLOR_BGR2RGB); break;
      case 4: cv::cvtColor(m, rgb, cv::COLOR_BGRA2RGB); break;
      default: return -1;
    }
    out->make(rgb.cols, rgb.rows);
    // Copies by row because a cv::Mat row may carry padding, while px is packed.
    for (int y = 0; y < rgb.rows; ++y) memcpy(&out->px[(size_t)y * rgb.cols * 3], rgb.ptr(y), (size_t)rgb.cols * 3);
  } catch (const cv::Exception&) {
    return -1;
  }
  return 0;
}
