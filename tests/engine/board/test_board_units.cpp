// Pacing parameters and periods, and the composition's clipping.
#include <gtest/gtest.h>

#include "board_compose.h"
#include "board_pacing.h"

namespace {

// The expected gain, minimum and maximum are 0.045, 0.15 and 1.8 times the frame interval, cut to
// whole numbers: 40000 us gives 1800, 6000 and 72000. They come from the interval before it is
// cut; from 33333 the minimum would be 4999, not 5000.
TEST(BoardPacing, ParametersForRates) {
  struct rate_case {
    double fps;
    int base, q, kp, tmin, tmax;
  } cases[] = {{25.0, 40000, 25, 1800, 6000, 72000}, {60.0, 16666, 60, 749, 2499, 29999},
               {30.0, 33333, 30, 1500, 5000, 60000}};
  for (const rate_case& c : cases) {
    pacing_params_t p;
    ASSERT_TRUE(set_params_for_fps(c.fps, &p)) << c.fps;
    EXPECT_EQ(p.T_base_us, c.base);
    EXPECT_EQ(p.Q_target, c.q);
    EXPECT_EQ(p.Kp_us_per_item, c.kp);
    EXPECT_EQ(p.T_min_us, c.tmin);
    EXPECT_EQ(p.T_max_us, c.tmax);
  }
  // Estimates outside 1..240 fps (0 from an analyser without data included)
  // keep what was there.
  for (double bad : {0.0, 0.5, 241.0, -30.0}) {
    // Starting from a valid 25 fps set lets the test tell a refused rate, which leaves 40000, from
    // one that overwrote it.
    pacing_params_t p;
    set_params_for_fps(25.0, &p);
    EXPECT_FALSE(set_params_for_fps(bad, &p)) << bad;
    EXPECT_EQ(p.T_base_us, 40000) << bad;
  }
  EXPECT_EQ(fps_from_interval_us(0), 0.0);
  // 1000000 / 33333 is about 30.0003, so exact equality holds only if the result is rounded.
  EXPECT_EQ(fps_from_interval_us(33333), 30.0);
}

TEST(BoardPacing, PeriodFollowsTheQueue) {
  pacing_params_t p;
  set_params_for_fps(30.0, &p);
  // Ten frames over the target of 30 take 10 * 1500 us off the base: 33333 - 15000 = 18333.
  EXPECT_EQ(pacing_period_us(p, 40), 18333);
  EXPECT_EQ(pacing_period_us(p, 0), 60000);  // 78333 clamped
  EXPECT_EQ(pacing_period_us(p, 30), 33333);
  // The correction is about -1.5 billion us here, which still fits 32 bits, and the period stops
  // at the minimum.
  EXPECT_EQ(pacing_period_us(p, 1000000), 5000);
}

// Canvas and object picture 32x16, the object picture a gradient.
struct scene_t {
  int w = 32, h = 16;
  std::vector<uint8_t> canvas, obj;
  scene_t() : canvas((size_t)32 * 16 * 3, 0), obj((size_t)32 * 16 * 3) {
    // Object bytes run from 1 to 251, so a canvas byte other than 0 must have been pasted.
    for (size_t i = 0; i < obj.size(); ++i) obj[i] = (uint8_t)(1 + i % 251);
  }
  const uint8_t* px(int x, int y) const { return &canvas[((size_t)y * w + x) * 3]; }
  const uint8_t* opx(int x, int y) const { return &obj[((size_t)y * w + x) * 3]; }
};

TEST(BoardCompose, PastesInsideTheBorderAndClipsToTheFrame) {
  struct box_case {
    const char* name;
    object_box_t box;
    int pasted;
  } cases[] = {
      {"inside", {0, 0, 4, 2, 10, 8, 5, 4}, 1},
      {"w 2 pastes nothing", {0, 0, 4, 2, 2, 8, 2, 8}, 0},
      {"x -1 skipped", {0, 0, -1, 2, 10, 8, 5, 4}, 0},
      {"scale 0 skipped", {0, 0, 4, 2, 10, 8, 0, 4}, 0},
      {"scale negative skipped", {0, 0, 4, 2, 10, 8, 5, -3}, 0},
      {"past the right edge clipped", {0, 0, 28, 10, 100, 100, 300, 300}, 1},
      {"corner outside skipped", {0, 0, 32, 0, 5, 5, 5, 5}, 0},
      {"huge sizes clipped", {0, 0, 0, 0, 32767, 32767, 32767, 32767}, 1},
  };
  for (const box_case& c : cases) {
    scene_t s;
    EXPECT_EQ(compose_boxes(s.canvas.data(), s.obj.data(), s.w, s.h, {c.box}), c.pasted) << c.name;
    // Putting the base back under the same boxes undoes the paste exactly,
    // on a black base and on a picture.
    {
      scene_t r;
      compose_boxes(r.canvas.data(), r.obj.data(), r.w, r.h, {c.box});
      restore_boxes(r.canvas.data(), nullptr, r.w, r.h, {c.box});
      EXPECT_EQ(r.canvas, std::vector<uint8_t>(r.canvas.size(), 0)) << c.name << ": black base";
      std::vector<uint8_t> base(r.canvas.size());
      for (size_t i = 0; i < base.size(); ++i) base[i] = (uint8_t)(7 * i);
      r.canvas = base;
      compose_boxes(r.canvas.data(), r.obj.data(), r.w, r.h, {c.box});
      restore_boxes(r.canvas.data(), base.data(), r.w, r.h, {c.box});
      EXPECT_EQ(r.canvas, base) << c.name << ": picture base";
    }
    if (std::string(c.name) == "inside") {
      // (x, y) inside the border takes the object pixel at the scaled spot.
      EXPECT_EQ(memcmp(s.px(5, 3), s.opx(5, 3), 3), 0);
      EXPECT_EQ(memcmp(s.px(4 + 1 + 7, 2 + 1 + 5), s.opx(4 + (int)(7 * 0.5f) + 1, 2 + (int)(5 * 0.5f) + 1), 3), 0);
      EXPECT_EQ(s.px(4, 2)[0], 0);    // the border stays
      EXPECT_EQ(s.px(13, 9)[0], 0);   // x = w - 1 is border
      EXPECT_NE(s.px(12, 8)[0], 0);   // x = w - 2 is pasted
    }
  }
}

TEST(BoardCompose, FitImageScalesAnotherSize) {
  rgb_image_t src, dst;
  src.make(4, 2);
  std::fill(src.px.begin(), src.px.end(), 200);
  fit_image(src, &dst, 8, 6);
  ASSERT_EQ(dst.px.size(), 8u * 6 * 3);
  EXPECT_EQ(dst.px[0], 200);
  EXPECT_EQ(dst.px.back(), 200);
  rgb_image_t empty;
  // dst still holds 200 from the first call, so the 0 below shows that an empty source overwrites
  // old pixels.
  fit_image(empty, &dst, 8, 6);
  EXPECT_EQ(dst.px[5], 0);
}

}  // namespace
