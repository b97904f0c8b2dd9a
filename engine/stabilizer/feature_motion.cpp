// Corner tracking between two grey pictures and the cropped warp.
#include "feature_motion.h"

#include <math.h>

#include <algorithm>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "stabilizer.h"

namespace {

// Corner search.
constexpr int kMaxCorners = 200;
constexpr double kQualityLevel = 0.01;
// Measured on the reduced picture: 30 pixels at width 640 are 90 in a picture 1920 wide.
constexpr double kMinDistance = 30;
constexpr int kBlockSize = 3;
constexpr double kHarrisK = 0.04;
// Pyramidal Lucas-Kanade.
constexpr int kFlowWindow = 21;
constexpr int kFlowLevels = 3;
constexpr int kFlowIterations = 30;
constexpr double kFlowEpsilon = 0.01;
constexpr double kFlowMinEigen = 1e-4;

// The picture at tracking size, and the factors back to the full size.
cv::Mat reduced(const cv::Mat& grey, double* fx, double* fy) {
  *fx = *fy = 1.0;
  if (grey.cols <= kTrackWidth) return grey;
  // Rounding the height makes the two factors differ slightly: 1366x768 gives 359.8, so 360 rows,
  // fx 2.134 and fy 2.133. The minimum of 1 keeps a very wide, flat picture from ending up with no
  // rows.
  const int h = std::max(1, (int)lround((double)grey.rows * kTrackWidth / grey.cols));
  cv::Mat small;
  cv::resize(grey, small, cv::Size(kTrackWidth, h), 0, 0, cv::INTER_AREA);
  *fx = (double)grey.cols / kTrackWidth;
  *fy = (double)grey.rows / h;
  return small;
}

}  // namespace

bool trackable_pair(const cv::Mat& a, const cv::Mat& b) {
  return !a.empty() && !b.empty() && a.type() == CV_8UC1 && b.type() == CV_8UC1 && a.size() == b.size();
}

motion_estimate_t track_motion(const cv::Mat& from, const cv::Mat& to) {
  motion_estimate_t m;
  if (!trackable_pair(from, to)) return m;
  double fx, fy;
  const cv::Mat a = reduced(from, &fx, &fy);
  const cv::Mat b = reduced(to, &fx, &fy);

  std::vector<cv::Point2f> corners;
  cv::goodFeaturesToTrack(a, corners, kMaxCorners, kQualityLevel, kMinDistance, cv::noArray(), kBlockSize, false,
                          kHarrisK);
  // The tracker refuses an empty list; no corner is no pair.
  if (corners.empty()) return m;
  std::vector<cv::Point2f> tracked;
  std::vector<uchar> status;
  std::vector<float> err;
  cv::calcOpticalFlowPyrLK(a, b, corners, tracked, status, err, cv::Size(kFlowWindow, kFlowWindow), kFlowLevels,
                           cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, kFlowIterations,
                                            kFlowEpsilon),
                           0, kFlowMinEigen);
  std::vector<cv::Point2f> p0, p1;
  for (size_t i = 0; i < status.size() && i < tracked.size(); ++i) {
    if (!status[i]) continue;
    p0.emplace_back(corners[i].x * (float)fx, corners[i].y * (float)fy);
    p1.emplace_back(tracked[i].x * (float)fx, tracked[i].y * (float)fy);
  }
  m.pairs = (int)p0.size();
  // A single pair fixes no rotation or scale.
  if (m.pairs < 2) return m;
  std::vector<uchar> inlier;
  cv::Mat T = cv::estimateAffinePartial2D(p0, p1, inlier);
  m.inliers = (int)std::count(inlier.begin(), inlier.end(), 1);
  // Corners followed into a picture that has lost them (a cut to black,
  // fog, a fade) still report success, each at a place of its own: the
  // transform then agrees with few of them and is no measurement.
  if (2 * m.inliers < m.pairs) return m;
  if (finite_transform(T)) m.T = T;
  return m;
}

bool finite_transform(const cv::Mat& T) {
  if (T.rows != 2 || T.cols != 3 || T.type() != CV_64F) return false;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(T.at<double>(r, c))) return false;
  return true;
}

motion_t measure_motion(const cv::Mat& T) {
  motion_t m;
  m.dx = T.at<double>(0, 2);
  m.dy = T.at<double>(1, 2);
  // The first column is (s cos a, s sin a), so the scale cancels out and a cosine of zero is no
  // problem: (0, 1) gives pi/2.
  m.da = atan2(T.at<double>(1, 0), T.at<double>(0, 0));
  m.sx = hypot(T.at<double>(0, 0), T.at<double>(1, 0));
  m.sy = hypot(T.at<double>(1, 1), T.at<double>(0, 1));
  return m;
}

double clamp_abs(double v, double limit) { return v < -limit ? -limit : v > limit ? limit : v; }

cv::Mat limited_correction(double dx, double dy, double da) {
  const double tx = clamp_abs(dx, kMaxCorrectionPx);
  const double ty = clamp_abs(dy, kMaxCorrectionPx);
  const double a = clamp_abs(da, kMaxCorrectionRad);
  cv::Mat T(2, 3, CV_64F);
  T.at<double>(0, 0) = cos(a);
  T.at<double>(0, 1) = -sin(a);
  T.at<double>(0, 2) = tx;
  T.at<double>(1, 0) = sin(a);
  T.at<double>(1, 1) = cos(a);
  T.at<double>(1, 2) = ty;
  return T;
}

cv::Rect crop_rect(cv::Size frame, int horizontal_crop) {
  // With 1920x1080 and a crop of 30, 30 * 1080 / 1920 gives 16 rows, leaving 1860x1048 at (30,
  // 16). A zero width must not reach the division.
  const int vert_border = frame.width > 0 ? horizontal_crop * frame.height / frame.width : 0;
  if (frame.width <= 2 * horizontal_crop || frame.height <= 2 * vert_border) return cv::Rect(cv::Point(0, 0), frame);
  return cv::Rect(horizontal_crop, vert_border, frame.width - 2 * horizontal_crop, frame.height - 2 * vert_border);
}

void warp_cropped(const cv::Mat& T, const cv::Mat& frame, int horizontal_crop, cv::Mat& dst, const cv::Scalar& border) {
  if (frame.empty() || dst.empty()) return;
  const cv::Rect r = crop_rect(frame.size(), horizontal_crop);
  // Output pixel -> place in the warped frame: the crop scaled to dst with
  // pixel centres kept, as a separate resize of the crop would place them.
  const double sx = (double)r.width / dst.cols, sy = (double)r.height / dst.rows;
  // Output pixel i has its centre at i + 0.5, which lands at (i + 0.5) * sx - 0.5 in the crop. For
  // a crop 1860 wide at x = 30 and a dst 640 wide, sx is 2.906 and pixel 0 reads from x = 30.953.
  const double ox = 0.5 * sx - 0.5 + r.x, oy = 0.5 * sy - 0.5 + r.y;
  // Place in the warped frame -> place in the frame: T undone.
  cv::Mat inv = cv::Mat::eye(2, 3, CV_64F);
  if (finite_transform(T)) cv::invertAffineTransform(T, inv);
  const double a = inv.at<double>(0, 0), b = inv.at<double>(0, 1), c = inv.at<double>(0, 2);
  const double d = inv.at<double>(1, 0), e = inv.at<double>(1, 1), f = inv.at<double>(1, 2);
  // The inverse applied to (sx * X + ox, sy * Y + oy), multiplied out into one matrix.
  const cv::Mat M = (cv::Mat_<double>(2, 3) << a * sx, b * sy, a * ox + b * oy + c,  //
                     d * sx, e * sy, d * ox + e * oy + f);
  // M already leads from output to source, hence WARP_INVERSE_MAP; without it OpenCV would invert
  // M again. With dst of the frame's type, its size and type already fit, so the pixels go into
  // the caller's memory and no new buffer is allocated.
  cv::warpAffine(frame, dst, M, dst.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, border);
}
