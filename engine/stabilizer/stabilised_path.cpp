// The stabilised display path. Per picture: its grey picture is tracked
// against the previous one, the stabiliser returns the correction for this
// picture, and the colour picture (ABGR at its own size) is warped straight
// to the output size.
#include "stabilised_path.h"

#include <string.h>

#include <exception>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}
#include <opencv2/core.hpp>

#include "av_owners.h"
#include "debugmsg.h"
#include "stabilizer.h"

namespace {

constexpr AVPixelFormat kOutFmt = AV_PIX_FMT_ABGR;
// Opaque black for what the move uncovers: the bytes A, B, G, R.
const cv::Scalar kBorder(255, 0, 0, 0);
// Grey from ABGR bytes (A, B, G, R): the usual luma weights.
const cv::Matx<float, 1, 4> kGreyFromAbgr(0.f, 0.114f, 0.587f, 0.299f);

// Whether the first plane of this format is 8-bit luma, one byte a pixel.
bool luma_plane_is_grey(const AVFrame* f) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  if (!d || (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BAYER)))
    return false;
  const AVComponentDescriptor& y = d->comp[0];
  return y.plane == 0 && y.step == 1 && y.offset == 0 && y.shift == 0 && y.depth == 8 && f->data[0] &&
         f->linesize[0] >= f->width;
}

class path_impl_t : public stabilised_path_t {
 public:
  explicit path_impl_t(int state) : state_(state) { reset(); }

  bool convert(const AVFrame* f, uint8_t* dst, int stride, int out_w, int out_h) override {
    if (!f || f->width <= 0 || f->height <= 0 || !dst || out_w <= 0 || out_h <= 0 || stride < out_w * 4) return false;
    if (!to_colour(f)) return false;
    cv::Mat out(out_h, out_w, CV_8UC4, dst, (size_t)stride);

    cv::Mat T;
    try {
      T = correction(f);
    } catch (const std::exception& e) {
      refuse("the grey picture", e);
      T.release();
    }
    try {
      stab_->warp_into(T, colour_, out, kBorder);
      return true;
    } catch (const std::exception& e) {
      refuse("the warp", e);
    }
    // Even the plain warp failed: show the picture unmoved and uncropped.
    try {
      stab_->warp_into(cv::Mat(), colour_, out, kBorder);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  long refused() const override { return refused_; }

 private:
  void reset() {
    if (state_ == 2)
      stab_ = VideoStab2::Create();
    else
      stab_ = VideoStab1::Create();
    prev_.release();
  }

  // ABGR at the picture's own size, in memory sized from the picture.
  bool to_colour(const AVFrame* f) {
    colour_.create(f->height, f->width, CV_8UC4);
    const AVPixelFormat fmt = static_cast<AVPixelFormat>(f->format);
    SwsContext* s = sws_getCachedContext(sws_.release(), f->width, f->height, fmt, f->width, f->height, kOutFmt,
                                         SWS_BICUBIC, nullptr, nullptr, nullptr);
    sws_.reset(s);
    if (!s) return false;
    uint8_t* planes[4] = {colour_.data, nullptr, nullptr, nullptr};
    int lines[4] = {(int)colour_.step[0], 0, 0, 0};
    return sws_scale(s, f->data, f->linesize, 0, f->height, planes, lines) == f->height;
  }

  // The picture's 8-bit grey: its luma plane read in place with its own
  // line size, or (RGB, packed, deeper than 8 bits) made from the colour
  // picture.
  cv::Mat grey(const AVFrame* f) {
    if (luma_plane_is_grey(f)) return cv::Mat(f->height, f->width, CV_8UC1, f->data[0], (size_t)f->linesize[0]);
    cv::transform(colour_, grey_, kGreyFromAbgr);
    return grey_;
  }

  // The correction for this picture; empty for none.
  cv::Mat correction(const AVFrame* f) {
    const cv::Mat cur = grey(f);
    // A new picture size starts a new path: the old one says nothing about
    // where this picture belongs.
    if (!prev_.empty() && prev_.size() != cur.size()) reset();
    cv::Mat T;
    if (!prev_.empty()) {
      try {
        // Each algorithm in the order its parameters name.
        T = state_ == 2 ? stab_->stabilize(cur, prev_) : stab_->stabilize(prev_, cur);
      } catch (const std::exception& e) {
        refuse("the stabiliser", e);
        T.release();
      }
    }
    // The next picture is measured against this one whatever became of it.
    cur.copyTo(prev_);
    return T;
  }

  void refuse(const char* who, const std::exception& e) {
    // Said once per kind of failure, not once per picture.
    if (refused_++ == 0 || strcmp(who, last_who_) != 0) DBG_MSG("%s refused a picture: %s\n", who, e.what());
    last_who_ = who;
  }

  const int state_;
  std::unique_ptr<VideoStab> stab_;
  sws_ptr sws_;
  cv::Mat colour_, grey_, prev_;
  long refused_ = 0;
  const char* last_who_ = "";
};

}  // namespace

std::unique_ptr<stabilised_path_t> stabilised_path_t::create(int state) {
  if (state == 0) return nullptr;
  return std::unique_ptr<stabilised_path_t>(new path_impl_t(state));
}
