// The transmission analysers: event intervals (frame rate) and bit rate.
#include <chrono>
#include <thread>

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
template <typename F>
void every(int period_us, int n, F f) {
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds((int64_t)period_us * i));
    f();
  }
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
  frames.a.event(&frames.a);
  EXPECT_EQ(frames.avr(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  frames.a.event(&frames.a);
  EXPECT_NEAR((double)frames.avr(), 20000.0, 8000.0);
}

TEST(TxAnalyzer, EventIntervalIsTheMeanOfTheLastFortyIntervals) {
  for (int period_us : {40000, 33333}) {
    Analyzer frames(4, 25, 40);
    // A slow start that must fall out of the 40-interval window.
    frames.a.event(&frames.a);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    every(period_us, 42, [&] { frames.a.event(&frames.a); });
    EXPECT_NEAR((double)frames.avr(), (double)period_us, 1500.0) << period_us;
    double favr = 0, fstd = 0;
    int count = 0;
    frames.a.f_get_info(&frames.a, &count, &favr, &fstd);
    EXPECT_NEAR(favr, (double)period_us, 1500.0);
  }
}

TEST(TxAnalyzer, BitRateOfTheLastFiftySamples) {
  Analyzer bps(ANALYZER_PRINT, 50, 40);
  // 50 000 bytes per 40 ms = 10 000 kbit/s, for longer than the 2 s window.
  every(40000, 70, [&] { bps.a.send(&bps.a, 50000); });
  EXPECT_NEAR((double)bps.avr(), 10000.0, 1000.0);
  // Nothing more arrives: the window drains to 0 within its 2 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_LT(bps.avr(), 300u);
}

TEST(TxAnalyzer, EventModeRunsNoSamplingTask) {
  Analyzer frames(4, 25, 40);
  frames.a.send(&frames.a, 100000);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(frames.avr(), 0u);
}

}  // namespace
