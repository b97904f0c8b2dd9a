// The transmission analysers: event intervals (frame rate) and bit rate.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "txanalyzer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Analyzer {
  explicit Analyzer(int mode, int avr_size, int delay_ms) {
    a.mode = mode;
    a.avr_size = avr_size;
    a.delay_ms = delay_ms;
    tx_analyzer_open(&a);
  }
  ~Analyzer() { a.close(&a); }
  unsigned avr() {
    int count = 0;
    unsigned avr = 0, std = 0;
    a.i_get_info(&a, &count, &avr, &std);
    return avr;
  }
  tx_analyzer_t a{};
};

// Calls f every period_us on an absolute schedule, n times.
// Calls f n times, one period apart (later when the machine is busy);
// returns when each call happened, so a test can compare the analyser with
// what really took place.
template <typename F>
std::vector<Clock::time_point> every(int period_us, int n, F f) {
  std::vector<Clock::time_point> at;
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds((int64_t)period_us * i));
    at.push_back(Clock::now());
    f();
  }
  return at;
}

template <typename P>
bool wait_until(P pred, int timeout_ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Mean of the last `count` intervals between the given moments, in µs.
double mean_interval_us(const std::vector<Clock::time_point>& at, size_t count) {
  const size_t first = at.size() - 1 - count;
  return (double)std::chrono::duration_cast<std::chrono::microseconds>(at.back() - at[first]).count() / (double)count;
}

TEST(TxAnalyzer, GetInfoReportsTheConfiguredSizeAsCount) {
  Analyzer bps(ANALYZER_PRINT, 50, 40);
  Analyzer frames(4, 25, 40);
  for (Analyzer* x : {&bps, &frames}) {
    int count = -1;
    unsigned avr = 1, std = 1;
    x->a.i_get_info(&x->a, &count, &avr, &std);
    EXPECT_EQ(count, x->a.avr_size);
    EXPECT_EQ(avr, 0u);
    EXPECT_EQ(std, 0u);
    double favr = 1, fstd = 1;
    count = -1;
    x->a.f_get_info(&x->a, &count, &favr, &fstd);
    EXPECT_EQ(count, x->a.avr_size);
    EXPECT_EQ(favr, 0.0);
    EXPECT_EQ(fstd, 0.0);
  }
}

TEST(TxAnalyzer, FirstEventOnlyStartsTheClock) {
  Analyzer frames(4, 25, 40);
  Clock::time_point before_first = Clock::now();
  frames.a.event(&frames.a);
  Clock::time_point after_first = Clock::now();
  EXPECT_EQ(frames.avr(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Clock::time_point before_second = Clock::now();
  frames.a.event(&frames.a);
  Clock::time_point after_second = Clock::now();
  // The one interval, as the test saw it from outside the two calls.
  auto us = [](Clock::duration d) { return (double)std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  EXPECT_GE((double)frames.avr() + 1000.0, us(before_second - after_first));
  EXPECT_LE((double)frames.avr(), us(after_second - before_first) + 1000.0);
}

TEST(TxAnalyzer, EventIntervalIsTheMeanOfTheLastFortyIntervals) {
  for (int period_us : {40000, 33333}) {
    Analyzer frames(4, 25, 40);
    // A slow start that must fall out of the 40-interval window.
    frames.a.event(&frames.a);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::vector<Clock::time_point> at = every(period_us, 42, [&] { frames.a.event(&frames.a); });
    // The mean of the intervals that really happened: a busy machine makes
    // some late, and the analyser must follow what it was given.
    const double truth = mean_interval_us(at, 40);
    EXPECT_NEAR((double)frames.avr(), truth, 1000.0) << period_us;
    double favr = 0, fstd = 0;
    int count = 0;
    frames.a.f_get_info(&frames.a, &count, &favr, &fstd);
    EXPECT_NEAR(favr, truth, 1000.0);
  }
}

TEST(TxAnalyzer, BitRateOfTheLastFiftySamples) {
  Analyzer bps(ANALYZER_PRINT, 50, 40);
  // 50 000 bytes per 40 ms = 10 000 kbit/s, for longer than the 2 s window.
  every(40000, 70, [&] { bps.a.send(&bps.a, 50000); });
  EXPECT_NEAR((double)bps.avr(), 10000.0, 1000.0);
  // Nothing more arrives: the window drains to 0 (within its 2 s when the
  // sampling task gets the processor on time).
  EXPECT_TRUE(wait_until([&] { return bps.avr() < 300u; }, 20000)) << bps.avr();
}

TEST(TxAnalyzer, EventModeRunsNoSamplingTask) {
  Analyzer frames(4, 25, 40);
  frames.a.send(&frames.a, 100000);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(frames.avr(), 0u);
}

}  // namespace
