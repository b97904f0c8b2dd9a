// The display's stabilised path on decoded pictures of every kind the
// display is handed: the luma is read right whatever the format, a known
// shift is taken back, and no picture makes it throw or fail.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "av_owners.h"
#include "stabilised_path.h"
#include "test_pictures.h"

namespace {

using test_pictures::colour_texture;
using test_pictures::flat_picture;
using test_pictures::picture_of;

struct Out {
  int w, h;
  std::vector<uint8_t> px;
  Out(int w_, int h_) : w(w_), h(h_), px((size_t)w_ * h_ * 4, 0x33) {}
  bool run(stabilised_path_t* s, const AVFrame* f) { return s->convert(f, px.data(), w * 4, w, h); }
  cv::Mat mat() { return cv::Mat(h, w, CV_8UC4, px.data()); }
};

// Mean difference of the central parts of two ABGR outputs, colour bytes.
double centre_diff(cv::Mat a, cv::Mat b) {
  const cv::Rect c(a.cols / 8, a.rows / 8, a.cols * 3 / 4, a.rows * 3 / 4);
  cv::Mat d;
  cv::absdiff(a(c), b(c), d);
  const cv::Scalar m = cv::mean(d);
  return (m[1] + m[2] + m[3]) / 3;
}

const AVPixelFormat kFormats[] = {
    AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_NV12,       AV_PIX_FMT_GRAY8,      AV_PIX_FMT_RGB24,
    AV_PIX_FMT_BGRA,        AV_PIX_FMT_YUYV422,  AV_PIX_FMT_UYVY422,    AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P10LE,
    AV_PIX_FMT_GRAY16LE,
};

// The second picture is the first with its content 5 px further left and
// 3 px up: the first correction moves it back, so both come out alike. A
// luma read wrongly (padding taken for picture, packed or deep samples
// taken for 8-bit planar) tracks nothing of this.
TEST(StabilisedPath, TakesAKnownShiftBackForEveryPictureFormat) {
  // Lines of every format padded at this width.
  constexpr int kW = 472, kH = 270;
  const cv::Mat tex = colour_texture(560, 320);
  for (int state : {1, 2}) {
    for (AVPixelFormat fmt : kFormats) {
      SCOPED_TRACE(std::string(av_get_pix_fmt_name(fmt)) + ", stabiliser " + std::to_string(state));
      frame_ptr a = picture_of(tex, 20, 20, kW, kH, fmt), b = picture_of(tex, 25, 23, kW, kH, fmt);
      ASSERT_TRUE(a && b);
      ASSERT_GT(a->linesize[0], av_image_get_linesize(fmt, kW, 0)) << "the test wants padded lines";
      std::unique_ptr<stabilised_path_t> s = stabilised_path_t::create(state);
      ASSERT_TRUE(s);
      Out oa(kW, kH), ob(kW, kH);
      ASSERT_TRUE(oa.run(s.get(), a.get()));
      ASSERT_TRUE(ob.run(s.get(), b.get()));
      // Unstabilised, the two differ a lot.
      std::unique_ptr<stabilised_path_t> plain = stabilised_path_t::create(state);
      Out pb(kW, kH);
      ASSERT_TRUE(pb.run(plain.get(), b.get()));
      const double moved = centre_diff(oa.mat(), pb.mat());
      const double corrected = centre_diff(oa.mat(), ob.mat());
      EXPECT_GT(moved, 15.0);
      EXPECT_LT(corrected, moved / 5) << "moved " << moved;
      EXPECT_EQ(s->refused(), 0);
    }
  }
}

TEST(StabilisedPath, TheFirstPictureIsShown) {
  const cv::Mat tex = colour_texture(560, 320);
  frame_ptr a = picture_of(tex, 20, 20, 480, 270, AV_PIX_FMT_YUV420P);
  for (int state : {1, 2}) {
    std::unique_ptr<stabilised_path_t> s = stabilised_path_t::create(state);
    Out o(480, 270);
    ASSERT_TRUE(o.run(s.get(), a.get()));
    // Every pixel written (the fill pattern is gone), opaque, and showing the
    // texture rather than black.
    cv::Mat alpha;
    cv::extractChannel(o.mat(), alpha, 0);
    double lo, hi;
    cv::minMaxLoc(alpha, &lo, &hi);
    EXPECT_EQ(lo, 255);
    cv::Scalar mean = cv::mean(o.mat());
    EXPECT_GT(mean[1] + mean[2] + mean[3], 3 * 60.0);
  }
  EXPECT_EQ(stabilised_path_t::create(0), nullptr);
}

// Sequences of pictures that once made OpenCV throw or overran a buffer:
// every picture is converted, none fails, and the output is written.
TEST(StabilisedPath, NoPictureMakesItFail) {
  const cv::Mat tex = colour_texture(700, 420);
  struct Step {
    int w, h;
    int kind;  // 0 texture, 1 flat grey, 2 black, 3 one small square
  };
  struct Sequence {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Sequence> sequences = {
      {"flat pictures", {{640, 360, 1}, {640, 360, 1}, {640, 360, 1}}},
      {"black between textured", {{640, 360, 0}, {640, 360, 2}, {640, 360, 2}, {640, 360, 0}}},
      {"size changes", {{640, 360, 0}, {320, 240, 0}, {640, 360, 0}, {480, 270, 0}}},
      {"narrower than the crop", {{40, 30, 0}, {40, 30, 0}, {58, 32, 0}, {2, 2, 0}, {1, 1, 1}}},
      {"one feature pair", {{320, 240, 3}, {320, 240, 3}, {320, 240, 3}}},
      {"odd sizes", {{33, 17, 0}, {33, 17, 0}, {641, 359, 0}, {641, 359, 0}}},
  };
  for (int state : {1, 2}) {
    for (const Sequence& q : sequences) {
      std::unique_ptr<stabilised_path_t> s = stabilised_path_t::create(state);
      int n = 0;
      for (const Step& st : q.steps) {
        SCOPED_TRACE(std::string(q.name) + " picture " + std::to_string(n++) + ", stabiliser " + std::to_string(state));
        frame_ptr f;
        if (st.kind == 0) {
          f = picture_of(tex, 10 + n, 10 + 2 * n, st.w, st.h, AV_PIX_FMT_YUV420P);
        } else if (st.kind == 3) {
          cv::Mat one(st.h, st.w, CV_8UC3, cv::Scalar::all(0));
          one(cv::Rect(100 + n, 100, 6, 6)).setTo(cv::Scalar::all(255));
          f = picture_of(one, 0, 0, st.w, st.h, AV_PIX_FMT_YUV420P);
        } else {
          f = flat_picture(st.w, st.h, AV_PIX_FMT_YUV420P, st.kind == 1 ? 128 : 0);
        }
        ASSERT_TRUE(f);
        // The output in fit mode and in full mode.
        for (cv::Size out : {cv::Size(320, 176), cv::Size(st.w, st.h)}) {
          Out o(out.width, out.height);
          EXPECT_TRUE(o.run(s.get(), f.get()));
          cv::Mat alpha;
          cv::extractChannel(o.mat(), alpha, 0);
          EXPECT_EQ(cv::countNonZero(alpha != 255), 0) << "output " << out << " not fully written";
        }
      }
    }
  }
}

// Larger than the old fixed 16 MiB picture buffer.
TEST(StabilisedPath, A4kPictureFits) {
  const cv::Mat tex = colour_texture(3900, 2200);
  frame_ptr a = picture_of(tex, 10, 10, 3840, 2160, AV_PIX_FMT_YUV420P);
  frame_ptr b = picture_of(tex, 14, 12, 3840, 2160, AV_PIX_FMT_YUV420P);
  for (int state : {1, 2}) {
    std::unique_ptr<stabilised_path_t> s = stabilised_path_t::create(state);
    Out oa(1920, 1072), ob(1920, 1072);
    ASSERT_TRUE(oa.run(s.get(), a.get()));
    ASSERT_TRUE(ob.run(s.get(), b.get()));
    EXPECT_LT(centre_diff(oa.mat(), ob.mat()), 6.0);
  }
}

TEST(StabilisedPath, BadArgumentsAreRefusedCleanly) {
  const cv::Mat tex = colour_texture(560, 320);
  frame_ptr a = picture_of(tex, 20, 20, 480, 270, AV_PIX_FMT_YUV420P);
  std::unique_ptr<stabilised_path_t> s = stabilised_path_t::create(1);
  std::vector<uint8_t> px(480 * 270 * 4);
  EXPECT_FALSE(s->convert(nullptr, px.data(), 480 * 4, 480, 270));
  EXPECT_FALSE(s->convert(a.get(), nullptr, 480 * 4, 480, 270));
  EXPECT_FALSE(s->convert(a.get(), px.data(), 479 * 4, 480, 270)) << "a stride shorter than a line";
  EXPECT_FALSE(s->convert(a.get(), px.data(), 480 * 4, 0, 270));
  frame_ptr hw(av_frame_alloc());
  hw->width = 480;
  hw->height = 270;
  hw->format = AV_PIX_FMT_VAAPI;  // no pixels in memory: cannot be converted
  EXPECT_FALSE(s->convert(hw.get(), px.data(), 480 * 4, 480, 270));
}

}  // namespace
