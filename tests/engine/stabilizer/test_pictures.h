// Decoded pictures for the stabiliser tests: windows of a blurred colour
// texture in any pixel format, with a pattern in the line padding.
#ifndef TESTS_STABILIZER_TEST_PICTURES_H
#define TESTS_STABILIZER_TEST_PICTURES_H

#include <string.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "av_owners.h"

namespace test_pictures {

// A blurred colour texture larger than the pictures cut from it.
inline cv::Mat colour_texture(int w, int h) {
  cv::Mat big(h, w, CV_8UC3);
  cv::RNG rng(11);
  rng.fill(big, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(big, big, cv::Size(0, 0), 2.5);
  cv::normalize(big, big, 0, 255, cv::NORM_MINMAX);
  return big;
}

// A decoded picture of `fmt` showing the RGB window (x, y, w, h) of `rgb`;
// its line padding holds a fixed pattern, which a reader that ignores the
// line size would take for picture.
inline frame_ptr picture_of(const cv::Mat& rgb, int x, int y, int w, int h, AVPixelFormat fmt) {
  frame_ptr f(av_frame_alloc());
  f->width = w;
  f->height = h;
  f->format = fmt;
  if (av_frame_get_buffer(f.get(), 64) < 0) return nullptr;
  for (int p = 0; p < 4 && f->buf[p]; ++p) memset(f->buf[p]->data, 0xA5, f->buf[p]->size);
  const cv::Mat win = rgb(cv::Rect(x, y, w, h)).clone();
  SwsContext* s = sws_getContext(w, h, AV_PIX_FMT_RGB24, w, h, fmt, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!s) return nullptr;
  const uint8_t* src[4] = {win.data, nullptr, nullptr, nullptr};
  const int lines[4] = {(int)win.step[0], 0, 0, 0};
  sws_scale(s, src, lines, 0, h, f->data, f->linesize);
  sws_freeContext(s);
  return f;
}

inline frame_ptr flat_picture(int w, int h, AVPixelFormat fmt, uint8_t value) {
  return picture_of(cv::Mat(h, w, CV_8UC3, cv::Scalar::all(value)), 0, 0, w, h, fmt);
}

}  // namespace test_pictures

#endif
