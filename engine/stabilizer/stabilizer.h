// The video stabilisers: two interchangeable smoothers of the camera path,
// both built on feature tracking between consecutive grey pictures.
//
// Hand-off: `stabilize` measures the motion from the previous picture to the
// current one, smooths the accumulated path and returns only the correction
// that moves the CURRENT picture from its raw place onto the smoothed path
// (a 2x3 CV_64F rotation and translation). `warp_frame` applies it to the
// current colour picture. Applying the whole frame-to-frame motion plus the
// correction to the current picture would add the motion back, so neither
// algorithm returns that.
#ifndef CORVANO_STABILIZER_H
#define CORVANO_STABILIZER_H

#include <memory>

#include <opencv2/core.hpp>

// Limits of a correction: how far a picture may be moved off its real place.
constexpr double kMaxCorrectionPx = 50.0;
constexpr double kMaxCorrectionRad = 0.15;

class VideoStab {
 public:
  virtual ~VideoStab() = default;
  // The correction for the current picture, or an empty matrix when there is
  // none (the picture is then shown as it is). The order of the two grey
  // pictures is each algorithm's own, see below.
  virtual cv::Mat stabilize(cv::Mat first, cv::Mat second) = 0;
  // The stabilised picture: `frame` moved by T, cropped by the algorithm's
  // borders and scaled back to the frame's size; same size and type.
  virtual cv::Mat warp_frame(cv::Mat T, cv::Mat frame) = 0;
  // The same picture straight at the size of `dst` (allocated by the
  // caller, any size, the frame's type), uncovered pixels set to `border`,
  // in one warp: cropping and scaling in separate passes would cost several
  // times more on large pictures.
  virtual void warp_into(const cv::Mat& T, const cv::Mat& frame, cv::Mat& dst, const cv::Scalar& border) = 0;
};

// Algorithm 1: a scalar Kalman filter on five parameters (translation,
// rotation, scale). stabilize(previous, current).
class VideoStab1 : public VideoStab {
 public:
  static std::unique_ptr<VideoStab1> Create();
};

// Algorithm 2: a Kalman filter on three parameters (translation, rotation).
// stabilize(current, previous): its parameters are named cur_grey, prev_grey.
class VideoStab2 : public VideoStab {
 public:
  static std::unique_ptr<VideoStab2> Create();
};

#endif
