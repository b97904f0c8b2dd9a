// How steady a sequence of shown pictures is: the shift between
// consecutive pictures by phase correlation, the path as their sum, and the
// jitter as the path minus its centred moving average. Shared by the jitter
// tests and the quality benchmark.
#ifndef TESTS_STABILIZER_JITTER_MEASURE_H
#define TESTS_STABILIZER_JITTER_MEASURE_H

#include <math.h>
#include <stdint.h>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace jitter {

// Frames on either side of the moving average.
constexpr int kHalfWindow = 4;

struct Figures {
  double rms = 0;     // jitter, pixels (both axes together)
  double mean_dx = 0;  // mean shift per picture
  double mean_dy = 0;
  int pictures = 0;
};

// Grey float copy of an ABGR picture (bytes A, B, G, R), ready for phase
// correlation.
inline cv::Mat grey_of_abgr(const uint8_t* px, int w, int h, int stride) {
  const cv::Mat abgr(h, w, CV_8UC4, const_cast<uint8_t*>(px), (size_t)stride);
  cv::Mat grey, f;
  cv::transform(abgr, grey, cv::Matx<float, 1, 4>(0.f, 0.114f, 0.587f, 0.299f));
  grey.convertTo(f, CV_32F);
  return f;
}

inline cv::Mat grey_of_bgr(const cv::Mat& bgr) {
  cv::Mat grey, f;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(f, CV_32F);
  return f;
}

// The figures of a sequence of grey float pictures of one size. Shifts are
// divided by the zoom of each axis (output pixels per input pixel), so runs
// that crop differently compare in the input's pixels.
inline Figures measure(const std::vector<cv::Mat>& greys, double zoom_x = 1.0, double zoom_y = 1.0) {
  Figures r;
  if (greys.size() < 2 * kHalfWindow + 3) return r;
  cv::Mat window;
  cv::createHanningWindow(window, greys[0].size(), CV_32F);
  std::vector<double> px(1, 0.0), py(1, 0.0);
  double sx = 0, sy = 0;
  for (size_t i = 1; i < greys.size(); ++i) {
    const cv::Point2d d = cv::phaseCorrelate(greys[i - 1], greys[i], window);
    px.push_back(px.back() + d.x / zoom_x);
    py.push_back(py.back() + d.y / zoom_y);
    sx += d.x / zoom_x;
    sy += d.y / zoom_y;
  }
  const int n = (int)px.size();
  r.mean_dx = sx / (n - 1);
  r.mean_dy = sy / (n - 1);
  double sum2 = 0;
  int used = 0;
  for (int i = kHalfWindow; i < n - kHalfWindow; ++i) {
    double ax = 0, ay = 0;
    for (int j = i - kHalfWindow; j <= i + kHalfWindow; ++j) {
      ax += px[j];
      ay += py[j];
    }
    ax /= 2 * kHalfWindow + 1;
    ay /= 2 * kHalfWindow + 1;
    sum2 += (px[i] - ax) * (px[i] - ax) + (py[i] - ay) * (py[i] - ay);
    ++used;
  }
  r.rms = sqrt(sum2 / used);
  r.pictures = n;
  return r;
}

// The jitter of a known path (positions per frame), by the same rule.
inline double path_rms(const std::vector<double>& x, const std::vector<double>& y) {
  const int n = (int)x.size();
  double sum2 = 0;
  int used = 0;
  for (int i = kHalfWindow; i < n - kHalfWindow; ++i) {
    double ax = 0, ay = 0;
    for (int j = i - kHalfWindow; j <= i + kHalfWindow; ++j) {
      ax += x[j];
      ay += y[j];
    }
    ax /= 2 * kHalfWindow + 1;
    ay /= 2 * kHalfWindow + 1;
    sum2 += (x[i] - ax) * (x[i] - ax) + (y[i] - ay) * (y[i] - ay);
    ++used;
  }
  return used ? sqrt(sum2 / used) : 0;
}

// The shaky inputs: a still texture seen through a window that moves by
// these (ffmpeg expression and the same in C++, frame n), plus a pan.
inline double jitter_x(int n) { return 6 * sin(n * 2.3) + 4 * sin(n * 5.1 + 1); }
inline double jitter_y(int n) { return 5 * sin(n * 1.9 + 2) + 3 * sin(n * 3.7); }
constexpr const char* kJitterX = "6*sin(n*2.3)+4*sin(n*5.1+1)";
constexpr const char* kJitterY = "5*sin(n*1.9+2)+3*sin(n*3.7)";

}  // namespace jitter

#endif
