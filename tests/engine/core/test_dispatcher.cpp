// The dispatcher between the inputs and the decoder slots: straight through
// without a delay, paced to the stream's time stamps with one.
#include <algorithm>
#include <cmath>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_seams.h"
#include "release_clock.h"

namespace {

using seams::Clock;
using seams::EngineInstance;
using seams::g_collectors;
using seams::now_us;
using seams::Received;

constexpr uint64_t kPtsPerMs = 90;
constexpr uint64_t kFramePts = 40 * kPtsPerMs;  // 25 frames per second

double ms_between(const Received& a, const Received& b) { return (double)(b.at_us - a.at_us) / 1000.0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

class Dispatcher : public EngineInstance {};

// ThreadSanitizer slows every step by an order of magnitude, so release
// times measured under it say nothing about the pacing; those checks run in
// the normal build, the race checks of the same scenarios run here too.
#if defined(__SANITIZE_THREAD__)
#define SKIP_PRECISE_TIMING_UNDER_TSAN() GTEST_SKIP() << "release precision is not measurable under ThreadSanitizer"
#else
#define SKIP_PRECISE_TIMING_UNDER_TSAN() (void)0
#endif

TEST_F(Dispatcher, WithoutDelayBlocksPassAtOnceToTheirSlot) {
  watch_slot(DECODE_STREAM_VIDEO);
  watch_slot(DECODE_STREAM_AUDIO);
  int64_t t0 = now_us();
  for (int i = 0; i < 10; ++i) put(1000 + (uint64_t)i * kFramePts, CODEC_TYPE_VIDEO);
  for (int i = 0; i < 5; ++i) put(2000 + (uint64_t)i, CODEC_TYPE_AUDIO);
  // No slot, or no such slot at all: released, never delivered.
  put(3000, CODEC_TYPE_DATA);
  put(3001, 7);
  put(3002, -1);
  std::vector<Received> video = g_collectors[0].wait_for(10, 2000);
  std::vector<Received> audio = g_collectors[1].wait_for(5, 2000);
  ASSERT_EQ(video.size(), 10u);
  ASSERT_EQ(audio.size(), 5u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(video[(size_t)i].pts, 1000 + (uint64_t)i * kFramePts) << "in order";
    EXPECT_EQ(video[(size_t)i].codec_type, CODEC_TYPE_VIDEO);
  }
  for (const Received& r : audio) EXPECT_EQ(r.codec_type, CODEC_TYPE_AUDIO);
  // 400 ms of stream time went through at once.
  EXPECT_LT((video.back().at_us - t0) / 1000, 150);
}

TEST_F(Dispatcher, DelayHoldsTheDepthThenReleasesInPtsRhythm) {
  SKIP_PRECISE_TIMING_UNDER_TSAN();
  watch_slot(DECODE_STREAM_VIDEO);
  set_delay_ms(300);  // 10 frames
  std::atomic<int> puts{0};
  std::vector<int> puts_at_release;
  std::thread feeder([&] {
    Clock::time_point t = Clock::now();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_until(t + std::chrono::milliseconds(40 * i));
      put(90000 + (uint64_t)i * kFramePts);
      puts++;
    }
  });
  // The first release may only come once about 10 blocks are queued.
  std::vector<Received> first = g_collectors[0].wait_for(1, 3000);
  int puts_at_first = puts.load();
  feeder.join();
  std::vector<Received> got = g_collectors[0].wait_for(31, 4000);
  ASSERT_FALSE(first.empty());
  EXPECT_GE(puts_at_first, 10);
  // A few more may arrive while a busy machine wakes the dispatcher.
  EXPECT_LE(puts_at_first, 15);
  ASSERT_GE(got.size(), 31u);

  std::vector<double> gaps, depth;
  for (size_t i = 1; i < 31; ++i) {
    gaps.push_back(ms_between(got[i - 1], got[i]));
    depth.push_back(got[i].dispatcher_q);
  }
  EXPECT_NEAR(median(gaps), 40.0, 8.0);
  // Stream time and release time advance together over the whole run.
  EXPECT_NEAR(ms_between(got[1], got[30]), 29 * 40.0, 200.0);
  // About the wanted depth stays queued while blocks keep arriving.
  EXPECT_GE(median(depth), 7.0);
  EXPECT_LE(median(depth), 11.0);
}

// The plan itself, on a clock the test drives: every number of the rule,
// independent of how busy the machine is. Releases happen at their target
// unless a case makes one late.
class ReleasePlan : public ::testing::Test {
 protected:
  static constexpr uint64_t kStart = 5000000;  // wall clock at the first block, µs
  release_clock_t clock_;
  uint64_t now_ = kStart;

  // Plans a block and releases it at its target (plus `late_us`); returns
  // the release time relative to the first block, in ms.
  double release(uint64_t pts_us, int missing, uint64_t late_us = 0) {
    uint64_t target = clock_.target(pts_us, missing);
    if (release_clock_t::worth_waiting(target, now_) && target > now_) now_ = target;
    now_ += late_us;
    clock_.released(now_);
    return (double)(now_ - kStart) / 1000.0;
  }
};

TEST_F(ReleasePlan, DepthErrorShiftsEachReleaseByTwoMsPerBlock) {
  clock_.start(5000, kStart);
  // Equal time stamps: only the depth correction spaces the releases.
  // After taking block k of 10 queued at once, k + 1 are missing.
  for (int k = 1; k < 10; ++k) EXPECT_DOUBLE_EQ(release(5000, k + 1), 2.0 * (k + 1)) << k;
}

TEST_F(ReleasePlan, ExcessBlocksReleaseEarlierAndTheClockReanchorsEachSecond) {
  const uint64_t frame = 40000;
  clock_.start(0, kStart);
  // 30 blocks queued at once, 10 wanted: after taking block k, 29 - k
  // remain, k - 19 short of the depth, each worth 2 ms (earlier while in
  // excess). Block 25 ends the first second of stream time: the plan
  // restarts from the wall clock at that release, which carries the
  // correction of that moment (12 ms) into every later release.
  for (int k = 1; k <= 25; ++k) EXPECT_DOUBLE_EQ(release(k * frame, k - 19), 40.0 * k + 2.0 * (k - 19)) << k;
  for (int k = 26; k < 30; ++k)
    EXPECT_DOUBLE_EQ(release(k * frame, k - 19), 40.0 * k + 2.0 * (k - 19) + 12.0) << k;
}

TEST_F(ReleasePlan, ALateReleaseAtTheReanchorIsCarriedAlong) {
  const uint64_t frame = 40000;
  clock_.start(0, kStart);
  for (int k = 1; k < 25; ++k) release(k * frame, 0);
  // Block 25 leaves 30 ms late; the plan restarts from that moment.
  EXPECT_DOUBLE_EQ(release(25 * frame, 0, 30000), 1000.0 + 30.0);
  EXPECT_DOUBLE_EQ(release(26 * frame, 0), 1040.0 + 30.0);
  // A late release between anchors is not carried: the next keeps the plan.
  EXPECT_DOUBLE_EQ(release(27 * frame, 0, 15000), 1080.0 + 30.0 + 15.0);
  EXPECT_DOUBLE_EQ(release(28 * frame, 0), 1120.0 + 30.0);
}

struct PlanJumpCase {
  const char* name;
  uint64_t jump_ms;    // pts gap before the jumped block
  bool waited;         // whether the release waits for it
  double next_gap_ms;  // gap to a further block 100 ms of stream time later
};

void PrintTo(const PlanJumpCase& c, std::ostream* os) { *os << c.name; }

class ReleasePlanJump : public ReleasePlan, public ::testing::WithParamInterface<PlanJumpCase> {};

TEST_P(ReleasePlanJump, NeverWaitsTwoHundredMsOrMore) {
  const PlanJumpCase& c = GetParam();
  const uint64_t frame = 40000;
  clock_.start(0, kStart);
  double last = 0;
  for (int k = 1; k < 10; ++k) last = release(k * frame, 0);
  // The queue ran empty: 10 missing, 20 ms more on top of the gap.
  uint64_t jumped = 9 * frame + c.jump_ms * 1000;
  double at = release(jumped, 10);
  EXPECT_DOUBLE_EQ(at - last, c.waited ? (double)c.jump_ms + 20.0 : 0.0);
  EXPECT_DOUBLE_EQ(release(jumped + 100000, 10) - at, c.next_gap_ms);
}

// 150 ms is waited, and the next block keeps its 100 ms. 400 ms is not: the
// plan keeps counting from the old anchor, so the next block is planned
// more than 200 ms ahead of the clock and is not waited for either. 1500 ms
// passes a second of stream time: the plan restarts at the jumped block,
// and the next keeps its 100 ms (+ 20 ms for the missing blocks).
INSTANTIATE_TEST_SUITE_P(Cases, ReleasePlanJump,
                         ::testing::Values(PlanJumpCase{"gap150_waited", 150, true, 100.0},
                                           PlanJumpCase{"gap400_not_waited", 400, false, 0.0},
                                           PlanJumpCase{"gap1500_reanchors", 1500, false, 120.0}),
                         [](const ::testing::TestParamInfo<PlanJumpCase>& i) { return std::string(i.param.name); });

// The same rules on the real task, with bounds a loaded machine still
// meets: a release can only come late, never early.
TEST_F(Dispatcher, DepthErrorSpacesReleasesOfEqualTimeStamps) {
  SKIP_PRECISE_TIMING_UNDER_TSAN();
  watch_slot(DECODE_STREAM_VIDEO);
  // A deep queue makes the corrections add up to far more than a late
  // wake-up: 100 blocks wanted, 2 ms more for each one taken.
  set_delay_ms(3000);
  const int n = 100;
  for (int i = 0; i < n; ++i) put(5000);
  std::vector<Received> got = g_collectors[0].wait_for(n, 20000);
  ASSERT_EQ(got.size(), (size_t)n);
  // 196 ms from block 1 to block 99 by the plan; a late first release
  // shortens the span, while without the correction all would leave at once.
  EXPECT_GE(ms_between(got[1], got[n - 1]), 100.0);
}

TEST_F(Dispatcher, ExcessBlocksArePacedThroughTheReanchor) {
  SKIP_PRECISE_TIMING_UNDER_TSAN();
  watch_slot(DECODE_STREAM_VIDEO);
  set_delay_ms(300);
  const int n = 30;
  for (int i = 0; i < n; ++i) put((uint64_t)i * kFramePts);
  std::vector<Received> got = g_collectors[0].wait_for(n, 10000);
  ASSERT_EQ(got.size(), (size_t)n);
  for (int k = 0; k < n; ++k) EXPECT_EQ(got[(size_t)k].pts, (uint64_t)k * kFramePts) << "in order";
  // 1188 ms from block 1 to block 29 by the plan; 29 x 40 ms without the
  // excess correction and the carried 12 ms. A late first release shortens
  // the span, later ones lengthen it.
  EXPECT_GE(ms_between(got[1], got[29]), 1000.0);
  EXPECT_LE(ms_between(got[1], got[29]), 2500.0);
}

struct JumpCase {
  const char* name;
  uint64_t jump_ms;     // pts gap before the last block
  bool extra_block;     // a further block 100 ms of stream time later
  double wait_min_ms;   // release gap expected before the jumped block
  double wait_max_ms;
};

void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }

class DispatcherJump : public EngineInstance, public ::testing::WithParamInterface<JumpCase> {};

TEST_P(DispatcherJump, NeverWaitsTwoHundredMsOrMore) {
  SKIP_PRECISE_TIMING_UNDER_TSAN();
  const JumpCase& c = GetParam();
  watch_slot(DECODE_STREAM_VIDEO);
  set_delay_ms(300);
  int n = 0;
  for (int i = 0; i < 10; ++i, ++n) put((uint64_t)i * kFramePts);
  uint64_t jumped = 9 * kFramePts + c.jump_ms * kPtsPerMs;
  put(jumped);
  ++n;
  if (c.extra_block) {
    put(jumped + 100 * kPtsPerMs);
    ++n;
  }
  std::vector<Received> got = g_collectors[0].wait_for((size_t)n, 10000);
  ASSERT_EQ(got.size(), (size_t)n);
  double wait = ms_between(got[9], got[10]);
  EXPECT_GE(wait, c.wait_min_ms);
  EXPECT_LE(wait, c.wait_max_ms);
  if (c.extra_block) {
    // The jump passed a second of stream time: the clock restarted at the
    // jumped block, so the next one keeps its 100 ms (+ 2 ms for each of
    // the 10 blocks now missing) instead of leaving at once.
    double next = ms_between(got[10], got[11]);
    EXPECT_GE(next, 105.0);
    EXPECT_LE(next, 500.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatcherJump,
                         ::testing::Values(JumpCase{"gap150_waited", 150, false, 100.0, 400.0},
                                           JumpCase{"gap400_not_waited", 400, false, 0.0, 300.0},
                                           JumpCase{"gap1500_reanchors", 1500, true, 0.0, 700.0}),
                         [](const ::testing::TestParamInfo<JumpCase>& i) { return std::string(i.param.name); });

TEST_F(Dispatcher, StaysPacedAfterTheDelayIsTakenAway) {
  watch_slot(DECODE_STREAM_VIDEO);
  set_delay_ms(300);
  for (int i = 0; i < 12; ++i) put((uint64_t)i * kFramePts);
  ASSERT_EQ(g_collectors[0].wait_for(12, 3000).size(), 12u);
  g_collectors[0].clear();
  set_delay_ms(0);
  // A burst with 400 ms of stream time: paced, not passed at once.
  for (int i = 12; i < 22; ++i) put((uint64_t)i * kFramePts);
  std::vector<Received> got = g_collectors[0].wait_for(10, 3000);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_GT(ms_between(got[0], got[9]), 200.0);
}

TEST_F(Dispatcher, DelayAfterPassThroughSwitchesForGood) {
  watch_slot(DECODE_STREAM_VIDEO);
  put(1);
  ASSERT_EQ(g_collectors[0].wait_for(1, 2000).size(), 1u);
  set_delay_ms(300);
  // Fewer than 10 queued: held.
  for (int i = 0; i < 5; ++i) put((uint64_t)i * kFramePts);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g_collectors[0].snapshot().size(), 1u);
  EXPECT_EQ(block_FifoCount(p_->q_dispacher), 5);
  for (int i = 5; i < 10; ++i) put((uint64_t)i * kFramePts);
  EXPECT_GE(g_collectors[0].wait_for(2, 2000).size(), 2u);
}

TEST_F(Dispatcher, CloseWhileBlocksAreHeldReleasesThemPromptly) {
  watch_slot(DECODE_STREAM_VIDEO);
  set_delay_ms(300);
  for (int i = 0; i < 6; ++i) put((uint64_t)i * kFramePts, CODEC_TYPE_VIDEO, 100000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int64_t t0 = now_us();
  close_now();
  EXPECT_LT((now_us() - t0) / 1000, 1000);
  EXPECT_TRUE(g_collectors[0].snapshot().empty());
}

TEST_F(Dispatcher, CloseDuringAPacedWaitReturnsPromptly) {
  watch_slot(DECODE_STREAM_VIDEO);
  set_delay_ms(300);
  for (int i = 0; i < 10; ++i) put((uint64_t)i * kFramePts);
  put(9 * kFramePts + 190 * kPtsPerMs);  // waited for about 190 ms
  put(9 * kFramePts + 380 * kPtsPerMs);
  ASSERT_GE(g_collectors[0].wait_for(10, 3000).size(), 10u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int64_t t0 = now_us();
  close_now();
  EXPECT_LT((now_us() - t0) / 1000, 1000);
}

}  // namespace
