// Frame completion and hand-over of the split instance, driven slice by
// slice with bytes no decoder accepts: which frames are emitted, with which
// error mask and which metadata. Also the paste of decoded slices and the
// choice of encoder.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "split_combine.h"
#include "split_movie.h"
#include "split_transcode.h"
#include "split_wire.h"

using namespace split_wire;

namespace {

struct Emitted {
  uint32_t mask;
  std::string meta;  // "-" without
};

struct Log {
  std::mutex m;
  std::vector<Emitted> frames;
  static void cb(void* param, int32_t, uint32_t, int32_t, int32_t, int32_t, void*, void* md, uint32_t mask) {
    Log* l = static_cast<Log*>(param);
    std::lock_guard<std::mutex> lk(l->m);
    l->frames.push_back({mask, md ? std::string(static_cast<const char*>(md)) : std::string("-")});
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(m);
    return frames.size();
  }
};

// A split instance without a receiver, configured for n slices.
class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    av_log_set_level(AV_LOG_QUIET);
    splitmovie_setup_t s{};
    ASSERT_EQ(splitmovie_open(&s, &h_, nullptr, nullptr), 0);
    splitmovie_register_bmp_callback(h_, Log::cb, &log_);
  }
  void TearDown() override { splitmovie_stop(h_); }
  void configure(int n) {
    std::vector<Box> boxes = grid(64, 32, n, 1, 0);
    auto c = config(64, 32, n, boxes);
    ASSERT_EQ(setup_data(c.data(), c.size(), h_), 0);
  }
  void slice(int frame, int i, int size = 8) {
    std::vector<uint8_t> junk((size_t)std::max(size, 1), 0x42);
    decode_picture(h_, junk.data(), i, size, frame);
  }
  void all_slices(int frame, int n) {
    for (int i = 0; i < n; ++i) slice(frame, i);
  }
  splitmovie_handle_t h_ = nullptr;
  Log log_;
};

}  // namespace

TEST_F(Frames, CompleteFrameIsEmittedOnceWithItsErrors) {
  configure(4);
  all_slices(0, 4);
  ASSERT_EQ(log_.size(), 1u);
  // Nothing decoded (no parameter sets in these bytes): every bit set.
  EXPECT_EQ(log_.frames[0].mask, 0xFu);
}

TEST_F(Frames, ForeignDuplicateAndEmptySlicesDoNotComplete) {
  configure(4);
  slice(0, 0);
  slice(0, 0);      // repeat
  slice(0, 4);      // no decoder for it
  slice(0, 200);    // nor for this
  slice(0, 1, 0);   // empty
  slice(0, 2);
  EXPECT_EQ(log_.size(), 0u);
  slice(0, 1);
  slice(0, 3);
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(Frames, IncompleteFrameGoesOutWhenTheNextBegins) {
  configure(4);
  slice(7, 0);
  slice(7, 2);
  EXPECT_EQ(log_.size(), 0u);
  slice(8, 0);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_.frames[0].mask, 0xFu);
}

TEST_F(Frames, FrameWithoutSlicesIsNeverEmitted) {
  configure(2);
  all_slices(0, 2);  // complete: the next expected frame is 1
  all_slices(3, 2);  // 1 and 2 never came
  all_slices(4, 2);
  // 0, 3 and 4; no picture for 1 or 2 out of an old pool picture.
  EXPECT_EQ(log_.size(), 3u);
}

TEST_F(Frames, MetadataBelongsToItsFrameOnly) {
  configure(1);
  const char* text = "meta-5";
  set_meta_data(h_, (const uint8_t*)text, (int)strlen(text), 5);
  for (int f = 0; f < 300; ++f) slice(f & 0xFF, 0);
  std::lock_guard<std::mutex> lk(log_.m);
  ASSERT_EQ(log_.frames.size(), 300u);
  EXPECT_EQ(log_.frames[5].meta, "meta-5");
  // Frame number 5 comes round again 256 frames later, without metadata.
  EXPECT_EQ(log_.frames[261].meta, "-");
  for (size_t i = 0; i < log_.frames.size(); ++i)
    if (i != 5) {
      EXPECT_EQ(log_.frames[i].meta, "-") << i;
    }
}

TEST_F(Frames, BadConfigurationsBuildNothing) {
  for (auto bad : {config(64, 32, 0, {}), config(64, 32, 17, std::vector<Box>(17, Box{0, 0, 4, 4, 0, 0, 4, 4})),
                   config(64, 32, 2, {Box{0, 0, 4, 4, 0, 0, 4, 4}})}) {
    EXPECT_EQ(setup_data(bad.data(), bad.size(), h_), -1);
  }
  slice(0, 0);
  EXPECT_EQ(log_.size(), 0u);
}

long resident_mb() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * 4096 / (1 << 20);
}

// A configuration's pictures are bounded before anything is allocated, and
// an accepted one costs nothing until its frames arrive.
TEST_F(Frames, ConfigurationsWithinTheMemoryCap) {
  struct Case {
    const char* name;
    int w, h, cols, rows;
    int expect;
  } cases[] = {
      {"8192x8192 in one slice", 8192, 8192, 1, 1, -1},
      {"8192x8192 in 16 slices", 8192, 8192, 4, 4, -1},
      {"DCI 4K in 16 slices", 4096, 2160, 4, 4, 0},
      {"UHD in 16 slices", 3840, 2160, 4, 4, 0},
  };
  for (const Case& c : cases) {
    auto cfg = config(c.w, c.h, c.cols * c.rows, grid(c.w, c.h, c.cols, c.rows, 16));
    const long before = resident_mb();
    EXPECT_EQ(setup_data(cfg.data(), cfg.size(), h_), c.expect) << c.name;
    EXPECT_LT(resident_mb() - before, 64) << c.name << ": pictures allocated before any frame";
    term_data(h_);
  }
}

// A decoded slice pasted into the pool: clipped to what was decoded, and a
// size other than announced is reported.
TEST(SplitCombine, PasteIsClippedAndChecked) {
  split_config_t cfg{};
  cfg.pict_w = 64;
  cfg.pict_h = 32;
  cfg.n_encoders = 1;
  cfg.box[0] = vbox_t{8, 4, 40, 20, 5, 1, 48, 28};  // odd offsets: crop at (3, 3)
  for (int convert = 0; convert <= 1; ++convert) {
    split_handle_t s;
    ASSERT_EQ(combine_init(&s, cfg, convert), 0);
    // Nothing is allocated before a frame lands; then the picture is opaque black.
    EXPECT_EQ(s.picture(3), nullptr);
    EXPECT_EQ(combine_slice(&s, 0, nullptr, 3), COMBINE_NOTHING);
    ASSERT_TRUE(split_pool_ensure(&s, 3));
    ASSERT_NE(s.picture(3), nullptr);
    EXPECT_EQ(s.picture(2), nullptr);
    if (convert) {
      const uint8_t* px = s.picture(3) + 4 * 17;
      EXPECT_EQ(px[0] | px[1] | px[2], 0);
      EXPECT_EQ(px[3], 255);
    } else {
      EXPECT_EQ(s.picture(3)[17], 16);
      EXPECT_EQ(s.picture(3)[64 * 32 + 3], 128);
    }
    struct Case {
      int w, h, fmt, expect;
    } cases[] = {
        {48, 28, AV_PIX_FMT_YUV420P, COMBINE_OK},
        {48, 28, AV_PIX_FMT_NV12, COMBINE_OK},
        {48, 28, AV_PIX_FMT_RGB24, COMBINE_OK},
        {20, 10, AV_PIX_FMT_YUV420P, COMBINE_SIZE_MISMATCH},  // smaller: clipped
        {96, 64, AV_PIX_FMT_YUV420P, COMBINE_SIZE_MISMATCH},  // larger: only the rectangle
        {2, 2, AV_PIX_FMT_YUV420P, COMBINE_SIZE_MISMATCH},    // crop starts beyond it
        {48, 28, AV_PIX_FMT_GRAY10LE, COMBINE_NOTHING},
    };
    for (const Case& c : cases) {
      AVFrame* f = av_frame_alloc();
      f->format = c.fmt;
      f->width = c.w;
      f->height = c.h;
      ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
      for (int p = 0; p < 4 && f->buf[p]; ++p) memset(f->buf[p]->data, 200, f->buf[p]->size);
      EXPECT_EQ(combine_slice(&s, 0, f, 3), c.expect) << c.w << "x" << c.h << " fmt " << c.fmt << " rgba " << convert;
      av_frame_free(&f);
    }
    // Outside the rectangle the pool picture is still black.
    uint8_t* data[4];
    int lines[4];
    split_picture_planes(&s, s.picture(3), data, lines);
    EXPECT_LT(data[0][0], 20);
    EXPECT_LT(data[0][(size_t)31 * lines[0] + (convert ? 63 * 4 : 63)], 20);
    // Inside it the slice's bright value.
    EXPECT_GT(data[0][(size_t)10 * lines[0] + (convert ? 20 * 4 : 20)], 150);
  }
}

// An encoder that is there but will not open (a hardware encoder without
// its device) gives way to the next one.
TEST(SplitEncoder, FallsThroughToLibx264) {
  av_log_set_level(AV_LOG_QUIET);
  const char* names[] = {"no_such_encoder", "h264_vaapi", "h264_nvenc", "libx264", nullptr};
  const char* used = nullptr;
  AVCodecContext* c = split_open_encoder(names, 320, 240, 25, &used);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(used, "libx264");
  avcodec_free_context(&c);
  EXPECT_EQ(split_open_encoder(kSplitEncoderNames + 2, 320, 240, 25, &used), nullptr);  // the list's end
}
