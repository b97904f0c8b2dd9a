// Algorithm 2: the path (x, y, angle) accumulated from the measured motion
// is smoothed by one Kalman filter over the three together; the picture is
// moved by the smoothed path minus the raw one.
#include "stabilizer2.h"

#include "feature_motion.h"

std::unique_ptr<VideoStab2> VideoStab2::Create() { return std::unique_ptr<VideoStab2>(new VideoStabimp2()); }

cv::Mat VideoStabimp2::stabilize(cv::Mat cur_grey, cv::Mat prev_grey) {
  if (!trackable_pair(cur_grey, prev_grey)) return last_T;
  // Corners in the previous picture, followed into the current one.
  return smooth(track_motion(prev_grey, cur_grey).T);
}

cv::Mat VideoStabimp2::smooth(const cv::Mat& measured) {
  // Without a measurement no motion was seen: the path gains nothing and
  // the filter goes on, so the correction eases off instead of holding the
  // picture off its place (or, repeating the last motion, running away).
  const motion_t m = finite_transform(measured) ? measure_motion(measured) : motion_t();
  x += m.dx;
  y += m.dy;
  a += m.da;
  const Trajectory z(x, y, a);

  if (k == 1) {
    X = Trajectory(0, 0, 0);
    P = Trajectory(1, 1, 1);
    k = 2;
  } else {
    X_ = X;
    P_ = P + Q;
    K = P_ / (P_ + R);
    X = X_ + K * (z - X_);
    P = (Trajectory(1, 1, 1) - K) * P_;
  }

  const Trajectory diff = X - z;
  sdx = clamp_abs(diff.x, kMaxCorrectionPx);
  sdy = clamp_abs(diff.y, kMaxCorrectionPx);
  sda = clamp_abs(diff.a, kMaxCorrectionRad);
  last_T = limited_correction(sdx, sdy, sda);
  return last_T;
}

cv::Mat VideoStabimp2::warp_frame(cv::Mat T, cv::Mat frame) {
  // A fresh picture on every call: the caller may keep it.
  cv::Mat resizeFrame(frame.size(), frame.type());
  warp_cropped(T, frame, HORIZONTAL_BORDER_CROP, resizeFrame, cv::Scalar::all(0));
  return resizeFrame;
}

void VideoStabimp2::warp_into(const cv::Mat& T, const cv::Mat& frame, cv::Mat& dst, const cv::Scalar& border) {
  warp_cropped(T, frame, HORIZONTAL_BORDER_CROP, dst, border);
}
