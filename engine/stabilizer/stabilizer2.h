// Algorithm 2: a Kalman filter on the three-parameter path (translation and
// rotation).
#ifndef CORVANO_STABILIZER2_H
#define CORVANO_STABILIZER2_H

#include "stabilizer.h"

struct TransformParam {
  double dx = 0, dy = 0, da = 0;
};

struct Trajectory {
  double x = 0, y = 0, a = 0;

  Trajectory() = default;
  Trajectory(double x_, double y_, double a_) : x(x_), y(y_), a(a_) {}
  Trajectory operator+(const Trajectory& o) const { return {x + o.x, y + o.y, a + o.a}; }
  Trajectory operator-(const Trajectory& o) const { return {x - o.x, y - o.y, a - o.a}; }
  Trajectory operator*(const Trajectory& o) const { return {x * o.x, y * o.y, a * o.a}; }
  Trajectory operator/(const Trajectory& o) const { return {x / o.x, y / o.y, a / o.a}; }
};

class VideoStabimp2 : public VideoStab2 {
 public:
  static constexpr int HORIZONTAL_BORDER_CROP = 20;

  // stabilize(current grey picture, previous grey picture).
  cv::Mat stabilize(cv::Mat cur_grey, cv::Mat prev_grey) override;
  cv::Mat warp_frame(cv::Mat T, cv::Mat frame) override;
  void warp_into(const cv::Mat& T, const cv::Mat& frame, cv::Mat& dst, const cv::Scalar& border) override;

  // The smoothing half of stabilize: from the measured motion of the
  // previous picture to the current one (empty when none was found: no
  // motion) to the returned correction.
  cv::Mat smooth(const cv::Mat& measured);

 private:
  double sdx = 0, sdy = 0, sda = 0;  // the last output translation and angle
  double a = 0, x = 0, y = 0;        // raw cumulative angle and translation
  Trajectory X, X_, P, P_, K;
  const Trajectory Q{0.004, 0.004, 0.004};
  const Trajectory R{0.25, 0.25, 0.25};
  int k = 1;
  cv::Mat last_T;  // the last output; empty before the first
};

#endif
