// Algorithm 1: a scalar Kalman filter on each of five path parameters.
#ifndef CORVANO_STABILIZER1_H
#define CORVANO_STABILIZER1_H

#include "stabilizer.h"

class VideoStabimp : public VideoStab1 {
 public:
  static constexpr int HORIZONTAL_BORDER_CROP = 30;

  // stabilize(previous grey picture, current grey picture).
  cv::Mat stabilize(cv::Mat frame1, cv::Mat frame2) override;
  cv::Mat warp_frame(cv::Mat T, cv::Mat frame) override;
  void warp_into(const cv::Mat& T, const cv::Mat& frame, cv::Mat& dst, const cv::Scalar& border) override;

  // The smoothing half of stabilize: from the measured frame-to-frame
  // transform (empty when none was found: no motion) to the returned
  // correction.
  cv::Mat smooth(const cv::Mat& measured);

 private:
  void Kalman_Filter();

  int k = 1;  // 1 before the first transform
  // Filtered (smoothed) cumulative path, and the error variance of each.
  double scaleX = 0, scaleY = 0, thetha = 0, transX = 0, transY = 0;
  double errscaleX = 1, errscaleY = 1, errthetha = 1, errtransX = 1, errtransY = 1;
  double Q_scaleX = 0.004, Q_scaleY = 0.004, Q_thetha = 0.004, Q_transX = 0.004, Q_transY = 0.004;
  double R_scaleX = 0.5, R_scaleY = 0.5, R_thetha = 0.5, R_transX = 0.5, R_transY = 0.5;
  // Raw cumulative path.
  double sum_scaleX = 0, sum_scaleY = 0, sum_thetha = 0, sum_transX = 0, sum_transY = 0;
  cv::Mat smoothedMat = cv::Mat(2, 3, CV_64F);
  cv::Mat affine;         // this frame's measured transform (identity: none found)
  cv::Mat smoothedFrame;  // the working picture of warp_frame
  // This frame's measured motion.
  double dx = 0, dy = 0, da = 0, ds_x = 1, ds_y = 1, sx = 1, sy = 1;
  // Filtered minus raw path: the correction.
  double diff_scaleX = 0, diff_scaleY = 0, diff_transX = 0, diff_transY = 0, diff_thetha = 0;
};

#endif
