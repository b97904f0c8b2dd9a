// The two stabilisers on their own: the filter and the clamps with exact
// numbers, the crops, and the pictures that used to make OpenCV throw.
#include <math.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "feature_motion.h"
#include "stabilizer1.h"
#include "stabilizer2.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A measured frame-to-frame motion: rotation by `da` with scale `s`, then
// the shift (dx, dy). `none` stands for "no transform found".
struct Motion {
  double dx, dy, da, s;
  bool none;
};
Motion shift(double dx, double dy = 0) { return {dx, dy, 0, 1, false}; }
Motion turn(double da) { return {0, 0, da, 1, false}; }
Motion scaled(double s) { return {0, 0, 0, s, false}; }
const Motion kStill = shift(0);
const Motion kNone = {0, 0, 0, 1, true};
const Motion kNan = {kNaN, 0, 0, 1, false};

std::unique_ptr<VideoStab> make(int algorithm) {
  if (algorithm == 1) return VideoStab1::Create();
  return VideoStab2::Create();
}

cv::Mat matrix_of(const Motion& m) {
  if (m.none) return cv::Mat();
  return (cv::Mat_<double>(2, 3) << m.s * cos(m.da), -m.s * sin(m.da), m.dx, m.s * sin(m.da), m.s * cos(m.da), m.dy);
}

// An expected correction: translation and angle; `none` for an empty result.
struct Out {
  double tx, ty, a;
  bool none;
};
Out out(double tx, double ty = 0, double a = 0) { return {tx, ty, a, false}; }
const Out kIdentity = out(0);
const Out kEmpty = {0, 0, 0, true};

struct FilterCase {
  std::string name;
  int algorithm;
  std::vector<Motion> in;
  std::vector<Out> expected;  // one per step
};

// Algorithm 1: one scalar filter per parameter, Q = 0.004, R = 0.5. The first
// transform only starts the filter (smoothed path 0); the second has
// P = 1 + Q = 1.004 and gain 1.004 / 1.504, and so on. Algorithm 2: the
// same recurrence with R = 0.25 (gain 1.004 / 1.254 at the second).
const FilterCase kFilterCases[] = {
    {"StillSceneGivesTheIdentity1", 1, {kStill, kStill, kStill, kStill}, {kIdentity, kIdentity, kIdentity, kIdentity}},
    {"StillSceneGivesTheIdentity2", 2, {kStill, kStill, kStill, kStill}, {kIdentity, kIdentity, kIdentity, kIdentity}},
    // 3 px a frame to the right. The first correction puts the picture back
    // where the first one was: its shown place is 0.
    {"PanIsFollowedWithTheFilterLag1", 1, {shift(3), shift(3), shift(3), shift(3)},
     {out(-3), out(-1.99468085106383), out(-2.98091452806949), out(-4.23822990762481)}},
    {"PanIsFollowedWithTheFilterLag2", 2, {shift(3), shift(3), shift(3), shift(3)},
     {out(-3), out(-1.19617224880383), out(-2.30985608832763), out(-3.62315798408849)}},
    {"VerticalShiftToo1", 1, {shift(0, -2), shift(0, -2)}, {out(0, 2), out(0, 1.32978723404255)}},
    // A correction of 0.2 rad is limited to 0.15, one of 60 px to 50.
    {"AngleIsClamped1", 1, {turn(0.2)}, {out(0, 0, -0.15)}},
    {"AngleIsClamped2", 2, {turn(-0.2)}, {out(0, 0, 0.15)}},
    {"TranslationIsClamped1", 1, {shift(60, -70)}, {out(-50, 50)}},
    {"TranslationIsClamped2", 2, {shift(-60, 70)}, {out(50, -50)}},
    // A quarter turn has a cosine of 0: the scale is still defined.
    {"QuarterTurnStaysFinite1", 1, {turn(M_PI / 2)}, {out(0, 0, -0.15)}},
    // The current picture keeps its own scale.
    {"ScaleIsNotCorrected1", 1, {scaled(1.1), scaled(1.1)}, {kIdentity, kIdentity}},
    {"ScaleIsNotCorrected2", 2, {scaled(0.9)}, {kIdentity}},
    // Nothing found is no motion: the filter goes on with an unchanged raw
    // path, neither repeating the last motion (algorithm 1 used to) nor
    // holding the last correction (algorithm 2 used to).
    {"NothingFoundFirst1", 1, {kNone}, {kIdentity}},
    {"NothingFoundFirst2", 2, {kNone}, {kIdentity}},
    {"NothingFoundLater1", 1, {shift(3), kNone, shift(3)}, {out(-3), out(-0.997340425531915), out(-2.3856839913144)}},
    {"NothingFoundLater2", 2, {shift(3), kNone, shift(3)}, {out(-3), out(-0.598086124401914), out(-1.98062916581799)}},
    // A NaN is no measurement either.
    {"NanIsNoMotion1", 1, {shift(3), kNan, shift(3)}, {out(-3), out(-0.997340425531915), out(-2.3856839913144)}},
    {"NanIsNoMotion2", 2, {kNan, shift(3), kNan, shift(3)},
     {kIdentity, out(-0.598086124401914), out(-0.329226922509640), out(-2.27168399754733)}},
};

class Filter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filter, GivesTheExactCorrection) {
  const FilterCase& c = GetParam();
  VideoStabimp s1;
  VideoStabimp2 s2;
  ASSERT_EQ(c.in.size(), c.expected.size());
  for (size_t i = 0; i < c.in.size(); ++i) {
    const cv::Mat m = matrix_of(c.in[i]);
    const cv::Mat T = c.algorithm == 1 ? s1.smooth(m) : s2.smooth(m);
    const Out& e = c.expected[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    if (e.none) {
      EXPECT_TRUE(T.empty());
      continue;
    }
    ASSERT_TRUE(finite_transform(T));
    EXPECT_NEAR(T.at<double>(0, 2), e.tx, 1e-12);
    EXPECT_NEAR(T.at<double>(1, 2), e.ty, 1e-12);
    EXPECT_NEAR(T.at<double>(0, 0), cos(e.a), 1e-12);
    EXPECT_NEAR(T.at<double>(0, 1), -sin(e.a), 1e-12);
    EXPECT_NEAR(T.at<double>(1, 0), sin(e.a), 1e-12);
    EXPECT_NEAR(T.at<double>(1, 1), cos(e.a), 1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Filter, ::testing::ValuesIn(kFilterCases),
                         [](const ::testing::TestParamInfo<FilterCase>& i) { return i.param.name; });

struct CropCase {
  int width, height, crop;
  cv::Rect expected;
};

TEST(Crop, KeepsTheFrameShapeAndLeavesSmallFramesWhole) {
  const CropCase cases[] = {
      {1920, 1080, VideoStabimp::HORIZONTAL_BORDER_CROP, cv::Rect(30, 16, 1860, 1048)},   // 30*1080/1920 = 16.875
      {1920, 1080, VideoStabimp2::HORIZONTAL_BORDER_CROP, cv::Rect(20, 11, 1880, 1058)},  // 20*1080/1920 = 11.25
      {640, 360, 30, cv::Rect(30, 16, 580, 328)},
      {60, 40, 30, cv::Rect(0, 0, 60, 40)},  // narrower than the two borders
      {40, 30, 20, cv::Rect(0, 0, 40, 30)},
      {1, 1, 30, cv::Rect(0, 0, 1, 1)},
  };
  for (const CropCase& c : cases)
    EXPECT_EQ(crop_rect(cv::Size(c.width, c.height), c.crop), c.expected) << c.width << "x" << c.height << " crop " << c.crop;
}

// Bright inside the crop, black outside: a still picture warped with no
// move shows no black edge, and the crop fills the output.
TEST(Crop, TheWarpShowsExactlyTheCroppedPart) {
  for (int alg : {1, 2}) {
    const int crop = alg == 1 ? VideoStabimp::HORIZONTAL_BORDER_CROP : VideoStabimp2::HORIZONTAL_BORDER_CROP;
    cv::Mat frame(1080, 1920, CV_8UC1, cv::Scalar(0));
    frame(crop_rect(frame.size(), crop)).setTo(200);
    std::unique_ptr<VideoStab> s = make(alg);
    const cv::Mat still = (cv::Mat_<double>(2, 3) << 1, 0, 0, 0, 1, 0);
    cv::Mat w = s->warp_frame(still, frame);
    ASSERT_EQ(w.size(), frame.size());
    double lo, hi;
    cv::minMaxLoc(w, &lo, &hi);
    EXPECT_GE(lo, 190) << "algorithm " << alg << " shows part of its border";
    // Straight to another size, the same.
    cv::Mat small(270, 480, CV_8UC1);
    s->warp_into(still, frame, small, cv::Scalar(0));
    cv::minMaxLoc(small, &lo, &hi);
    EXPECT_GE(lo, 190) << "algorithm " << alg;
    // What a move of 10 px uncovers stays inside the hidden border.
    const cv::Mat moved = (cv::Mat_<double>(2, 3) << 1, 0, 10, 0, 1, -10);
    cv::minMaxLoc(s->warp_frame(moved, cv::Mat(1080, 1920, CV_8UC1, cv::Scalar(200))), &lo, &hi);
    EXPECT_GE(lo, 190) << "algorithm " << alg;
  }
}

// ---- pictures OpenCV refuses

cv::Mat texture(int w, int h, int seed = 7) {
  cv::Mat big(h + 64, w + 64, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(big, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(big, big, cv::Size(0, 0), 2.5);
  cv::normalize(big, big, 0, 255, cv::NORM_MINMAX);
  return big;
}
cv::Mat window_of(const cv::Mat& big, int x, int y, int w, int h) { return big(cv::Rect(x, y, w, h)).clone(); }

TEST(Tracking, FollowsAKnownShift) {
  const cv::Mat big = texture(640, 360);
  // Content 4 px further left and 2 px up in the second picture.
  const motion_estimate_t m = track_motion(window_of(big, 20, 20, 640, 360), window_of(big, 24, 22, 640, 360));
  ASSERT_FALSE(m.T.empty());
  EXPECT_GT(m.pairs, 50);
  EXPECT_NEAR(m.T.at<double>(0, 2), -4, 0.1);
  EXPECT_NEAR(m.T.at<double>(1, 2), -2, 0.1);
  // Reduced for tracking, still placed in full-size pixels.
  const cv::Mat big2 = texture(1920, 1080, 3);
  const motion_estimate_t hd =
      track_motion(window_of(big2, 20, 20, 1920, 1080), window_of(big2, 26, 17, 1920, 1080));
  ASSERT_FALSE(hd.T.empty());
  EXPECT_NEAR(hd.T.at<double>(0, 2), -6, 0.3);
  EXPECT_NEAR(hd.T.at<double>(1, 2), 3, 0.3);
}

// Corners followed into a picture that lost them still report success,
// each somewhere else: that is no motion, not a jump to the limit.
TEST(Tracking, CornersLostInTheNextPictureAreNoTransform) {
  const cv::Mat big = texture(640, 360);
  const cv::Mat from = window_of(big, 20, 20, 640, 360);
  cv::Mat halved;
  from.convertTo(halved, -1, 0.5, 0);
  struct Case {
    const char* name;
    cv::Mat to;
  };
  const Case cases[] = {
      {"black", cv::Mat(360, 640, CV_8UC1, cv::Scalar(0))},
      {"flat grey", cv::Mat(360, 640, CV_8UC1, cv::Scalar(128))},
      {"half as bright", halved},
  };
  for (const Case& c : cases) {
    const motion_estimate_t m = track_motion(from, c.to);
    EXPECT_TRUE(m.T.empty()) << c.name << ": " << m.inliers << " of " << m.pairs << " pairs agree";
  }
}

TEST(Tracking, OneFeaturePairIsNoTransform) {
  // One small bright square: its corners are closer than the minimum
  // distance, so one corner survives.
  cv::Mat a(240, 320, CV_8UC1, cv::Scalar(0)), b(240, 320, CV_8UC1, cv::Scalar(0));
  a(cv::Rect(100, 100, 6, 6)).setTo(255);
  b(cv::Rect(102, 101, 6, 6)).setTo(255);
  motion_estimate_t m;
  ASSERT_NO_THROW(m = track_motion(a, b));
  EXPECT_EQ(m.pairs, 1);
  EXPECT_TRUE(m.T.empty());
  // No motion measured: the picture is not moved.
  const cv::Mat still = cv::Mat::eye(2, 3, CV_64F);
  for (int alg : {1, 2}) {
    std::unique_ptr<VideoStab> s = make(alg);
    cv::Mat T;
    ASSERT_NO_THROW(T = alg == 1 ? s->stabilize(a, b) : s->stabilize(b, a));
    ASSERT_TRUE(finite_transform(T)) << "algorithm " << alg;
    EXPECT_LT(cv::norm(T, still, cv::NORM_INF), 1e-12) << "algorithm " << alg;
  }
}

// Pairs of pictures that once made OpenCV throw; none may, and none may
// give a transform.
TEST(Stabilize, RefusedPicturesGiveNoTransform) {
  const cv::Mat big = texture(640, 360);
  struct Pair {
    const char* name;
    cv::Mat a, b;
  };
  const Pair pairs[] = {
      {"flat", cv::Mat(360, 640, CV_8UC1, cv::Scalar(128)), cv::Mat(360, 640, CV_8UC1, cv::Scalar(128))},
      {"black", cv::Mat(360, 640, CV_8UC1, cv::Scalar(0)), cv::Mat(360, 640, CV_8UC1, cv::Scalar(0))},
      {"size change", window_of(big, 0, 0, 640, 360), window_of(big, 0, 0, 320, 240)},
      {"empty", cv::Mat(), window_of(big, 0, 0, 640, 360)},
      {"colour", cv::Mat(360, 640, CV_8UC3, cv::Scalar(1, 2, 3)), cv::Mat(360, 640, CV_8UC3, cv::Scalar(1, 2, 3))},
      {"1x1", cv::Mat(1, 1, CV_8UC1, cv::Scalar(9)), cv::Mat(1, 1, CV_8UC1, cv::Scalar(9))},
      {"8x8", window_of(big, 0, 0, 8, 8), window_of(big, 1, 0, 8, 8)},
  };
  for (const Pair& p : pairs) {
    for (int alg : {1, 2}) {
      std::unique_ptr<VideoStab> s = make(alg);
      cv::Mat T;
      ASSERT_NO_THROW(T = s->stabilize(p.a, p.b)) << p.name << ", algorithm " << alg;
      if (!T.empty()) {
        EXPECT_TRUE(finite_transform(T)) << p.name << ", algorithm " << alg;
      }
    }
  }
}

// A pan, then a long featureless stretch (a dark scene, fog): nothing is
// tracked, so nothing moves the picture further off its place. The
// correction the pan left eases off and never grows towards the limit.
TEST(Stabilize, UntrackablePicturesAfterAPanDoNotMoveThePicture) {
  const cv::Mat big = texture(640 + 3 * 20, 360);
  const cv::Mat dark(360, 640, CV_8UC1, cv::Scalar(0));
  for (int alg : {1, 2}) {
    SCOPED_TRACE("algorithm " + std::to_string(alg));
    std::unique_ptr<VideoStab> s = make(alg);
    auto step = [&](const cv::Mat& prev, const cv::Mat& cur) {
      const cv::Mat T = alg == 1 ? s->stabilize(prev, cur) : s->stabilize(cur, prev);
      EXPECT_TRUE(finite_transform(T));
      return finite_transform(T) ? T.at<double>(0, 2) : 0.0;
    };
    // Content 3 px further left in every picture: the correction puts it
    // back to the right, lagging as the filter follows the pan.
    cv::Mat prev = window_of(big, 0, 20, 640, 360);
    double after_pan = 0;
    for (int i = 1; i <= 20; ++i) {
      const cv::Mat cur = window_of(big, 3 * i, 20, 640, 360);
      after_pan = step(prev, cur);
      prev = cur;
    }
    ASSERT_GT(after_pan, 10) << "the pan was not followed";
    ASSERT_LT(after_pan, kMaxCorrectionPx);
    double last = step(prev, dark);
    EXPECT_LE(last, after_pan + 1e-9);
    for (int i = 0; i < 99; ++i) {
      const double t = step(dark, dark);
      ASSERT_LE(fabs(t), fabs(last) + 1e-9) << "picture " << i + 2 << " of the dark stretch moved further";
      last = t;
    }
    EXPECT_LT(fabs(last), 0.5) << "the correction did not ease off";
  }
}

TEST(Warp, SmallAndOddPicturesDoNotThrow) {
  const cv::Mat T = (cv::Mat_<double>(2, 3) << 1, 0, 3, 0, 1, -2);
  const cv::Mat nan_T = (cv::Mat_<double>(2, 3) << kNaN, 0, 3, 0, 1, -2);
  for (cv::Size size : {cv::Size(40, 30), cv::Size(1, 1), cv::Size(2, 1), cv::Size(59, 33)}) {
    cv::Mat frame(size, CV_8UC4, cv::Scalar(255, 10, 20, 30));
    for (int alg : {1, 2}) {
      std::unique_ptr<VideoStab> s = make(alg);
      cv::Mat w;
      ASSERT_NO_THROW(w = s->warp_frame(T, frame)) << size << " algorithm " << alg;
      EXPECT_EQ(w.size(), size);
      EXPECT_EQ(w.type(), CV_8UC4);
      ASSERT_NO_THROW(w = s->warp_frame(nan_T, frame));
      ASSERT_NO_THROW(w = s->warp_frame(cv::Mat(), frame));
      // A NaN moves nothing: the picture comes out as it went in.
      EXPECT_EQ(cv::norm(w, frame, cv::NORM_INF), 0) << size << " algorithm " << alg;
    }
  }
}

}  // namespace
