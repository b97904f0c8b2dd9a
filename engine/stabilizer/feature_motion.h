// What both stabilisers share: the motion between two grey pictures from
// tracked corners, the parameters of a measured transform, the correction
// matrix and the cropped warp.
#ifndef CORVANO_FEATURE_MOTION_H
#define CORVANO_FEATURE_MOTION_H

#include <opencv2/core.hpp>

// Pictures wider than this are tracked on a copy reduced to this width: the
// corner search over a whole 1080p picture alone costs several times a
// picture's time at 25 fps, and the reduced copy still places the motion
// to a fraction of a pixel.
constexpr int kTrackWidth = 640;

struct motion_estimate_t {
  int pairs = 0;    // tracked corner pairs that survived
  int inliers = 0;  // of those, the ones the transform agrees with
  cv::Mat T;        // first picture's points to the second's; empty: not found
};

// Whether two pictures can be tracked against each other at all: both
// 8-bit grey, non-empty, of the same size.
bool trackable_pair(const cv::Mat& a, const cv::Mat& b);

// Corners in `from`, tracked into `to`; the rotation, uniform scale and
// translation that takes the surviving `from` points onto the `to` points.
// T is empty when fewer than two pairs survive, the estimate fails, agrees
// with fewer than half of the pairs or is not finite.
motion_estimate_t track_motion(const cv::Mat& from, const cv::Mat& to);

// A 2x3 CV_64F matrix whose every element is finite.
bool finite_transform(const cv::Mat& T);

// Translation, angle and the two scales of a rotation-and-scale transform.
// The scales are the lengths of the matrix's columns, which stay defined
// where dividing by the cosine of the angle would not.
struct motion_t {
  double dx = 0, dy = 0, da = 0, sx = 1, sy = 1;
};
motion_t measure_motion(const cv::Mat& T);

double clamp_abs(double v, double limit);

// [[cos a, -sin a, dx], [sin a, cos a, dy]] after limiting the translation
// to ±kMaxCorrectionPx and the angle to ±kMaxCorrectionRad.
cv::Mat limited_correction(double dx, double dy, double da);

// The part of a frame that stays after the warp: `horizontal_crop` columns
// off the left and the right, as many rows off the top and the bottom as
// keep the frame's shape (integer division). A frame too small to lose
// those borders keeps all of itself.
cv::Rect crop_rect(cv::Size frame, int horizontal_crop);

// `frame` moved by T, cropped by crop_rect and scaled to dst's size, in one
// linear warp; uncovered pixels get `border`. A T that is not a finite 2x3
// matrix counts as no move.
void warp_cropped(const cv::Mat& T, const cv::Mat& frame, int horizontal_crop, cv::Mat& dst, const cv::Scalar& border);

#endif
