// Algorithm 1: the camera path (translation, rotation and the two scales)
// is accumulated from the measured frame-to-frame motion and smoothed by one
// scalar Kalman filter per parameter; the picture is moved by the smoothed
// path minus the raw one.
#include "stabilizer1.h"

#include <math.h>

#include "debugmsg.h"
#include "feature_motion.h"

namespace {

// One scalar Kalman step on a constant-position model.
void kalman_step(double z, double q, double r, double* x, double* err) {
  const double p = *err + q;
  const double g = p / (p + r);
  *x += g * (z - *x);
  *err = (1 - g) * p;
}

}  // namespace

std::unique_ptr<VideoStab1> VideoStab1::Create() { return std::unique_ptr<VideoStab1>(new VideoStabimp()); }

cv::Mat VideoStabimp::stabilize(cv::Mat frame1, cv::Mat frame2) {
  // Pictures that cannot be tracked against each other (a size change, an
  // empty one) are no measurement, not a reason to reuse an old one.
  if (!trackable_pair(frame1, frame2)) return cv::Mat();
  const motion_estimate_t m = track_motion(frame1, frame2);
  if (m.pairs == 0) DBG_MSG("Features1 Empty\n");
  return smooth(m.T);
}

cv::Mat VideoStabimp::smooth(const cv::Mat& measured) {
  // Where nothing could be tracked (a dark scene, a blank wall, fog) no
  // motion was seen, and none is added to the path: repeating the last
  // measured one would slide the picture to the limit of the correction.
  // The filter goes on, so the smoothed path eases back onto the raw one.
  // A transform that is not finite counts the same: it would poison the
  // path for good.
  if (finite_transform(measured)) {
    affine = measured;
  } else {
    DBG_MSG("affine. Empty\n");
    affine = cv::Mat::eye(2, 3, CV_64F);
  }
  const motion_t m = measure_motion(affine);
  dx = m.dx;
  dy = m.dy;
  da = m.da;
  ds_x = m.sx;
  ds_y = m.sy;
  sx = ds_x;
  sy = ds_y;

  sum_transX += dx;
  sum_transY += dy;
  sum_thetha += da;
  sum_scaleX += ds_x;
  sum_scaleY += ds_y;

  Kalman_Filter();

  diff_scaleX = scaleX - sum_scaleX;
  diff_scaleY = scaleY - sum_scaleY;
  diff_transX = transX - sum_transX;
  diff_transY = transY - sum_transY;
  diff_thetha = thetha - sum_thetha;
  // Only the correction moves the current picture; its own scale stays.
  smoothedMat = limited_correction(diff_transX, diff_transY, diff_thetha);
  return smoothedMat;
}

void VideoStabimp::Kalman_Filter() {
  // The first transform only starts the filter: the smoothed path stays at
  // the first picture's place.
  if (k == 1) {
    k = 2;
    return;
  }
  kalman_step(sum_scaleX, Q_scaleX, R_scaleX, &scaleX, &errscaleX);
  kalman_step(sum_scaleY, Q_scaleY, R_scaleY, &scaleY, &errscaleY);
  kalman_step(sum_thetha, Q_thetha, R_thetha, &thetha, &errthetha);
  kalman_step(sum_transX, Q_transX, R_transX, &transX, &errtransX);
  kalman_step(sum_transY, Q_transY, R_transY, &transY, &errtransY);
}

cv::Mat VideoStabimp::warp_frame(cv::Mat T, cv::Mat frame) {
  smoothedFrame.create(frame.size(), frame.type());
  warp_cropped(T, frame, HORIZONTAL_BORDER_CROP, smoothedFrame, cv::Scalar::all(0));
  return smoothedFrame;
}

void VideoStabimp::warp_into(const cv::Mat& T, const cv::Mat& frame, cv::Mat& dst, const cv::Scalar& border) {
  warp_cropped(T, frame, HORIZONTAL_BORDER_CROP, dst, border);
}
