// Dispatcher pacing: how closely delay mode releases blocks to the rhythm of
// their 90 kHz time stamps, and what its busy-wait costs in CPU, each against
// a pass-through run of the same feed measured side by side.
//
//   bench_dispatcher [--seconds N] [--delay-ms MS]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "block.h"
#include "instance.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kPtsHz = 90000;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// User plus system time of the whole process, so the feeder, the dispatcher and the recorder all
// count.
double cpu_seconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         (double)ru.ru_stime.tv_usec / 1e6;
}

struct Release {
  uint64_t pts;
  int64_t at_us;
};

// Guards g_releases, which the decoder thread appends to while run() clears and copies it. The
// list is shared by all runs, so they must go one after another.
std::mutex g_lock;
std::vector<Release> g_releases;

// Stands in for the video decoder: notes when each block arrives.
void* recording_decoder(void* param) {
  // Runs as the slot's decode task. The timed get lets the loop look at the active flag again even
  // when no block arrives.
  playhandle_t* p = static_cast<playhandle_t*>(param);
  task_decode_t& s = p->task_decode[DECODE_STREAM_VIDEO];
  while (s.active_task_decode.load()) {
    block_t* b = block_FifoGetTimeout(s.p_qdecode, kTaskPollMs);
    if (!b) continue;
    // Taken before the lock, so waiting for the mutex does not count as release delay.
    int64_t t = now_us();
    {
      std::lock_guard<std::mutex> lk(g_lock);
      g_releases.push_back({b->i_pts, t});
    }
    block_Release(b);
  }
  return nullptr;
}

// The interval figures compare neighbouring releases and show local jitter; the rhythm figures
// compare each release with the whole schedule, so slow drift shows up too.
struct Result {
  size_t blocks = 0;
  double interval_mean_ms = 0, interval_p99_ms = 0;  // |release gap - pts gap|
  double rhythm_mean_ms = 0, rhythm_p99_ms = 0;      // |release - pts schedule|, median offset removed
  double cpu_cores = 0;                              // process CPU seconds per wall second
};

// Nearest-rank percentile on a sorted copy: for 5 values and q = 0.5, ceil(2.5) - 1 = 2 picks the
// middle one.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = (size_t)std::ceil(q * (double)v.size()) - 1;
  return v[std::min(i, v.size() - 1)];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / (double)v.size();
}

// Feeds one fresh instance at a steady rate and evaluates what the recorder noted. A delay_ms of 0
// is the pass-through case.
Result run(int rate, int delay_ms, double seconds) {
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_releases.clear();
  }
  corvano_handle_t h = 0;
  corvano_open(corvano_setup_t{}, &h);
  playhandle_t* p = instance_of(h);
  start_decode_slot(p, DECODE_STREAM_VIDEO, 0, recording_decoder, kPriorityNormal);
  streaming_setup_t s{};
  s.protocol = Protocol_UDPTS;
  s.delay_frame_ms = delay_ms;
  corvano_get_handle()->Corvano_set_streaming_param(h, s);
  // Let the dispatcher notice the delay before the first block.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const int n = (int)(seconds * rate);
  // 3600 ticks at 25/s and 1500 at 60/s. The division is integral, so a rate that does not divide
  // 90000 would make the stamps drift from the feed.
  const uint64_t pts_step = kPtsHz / (uint64_t)rate;
  double cpu0 = cpu_seconds();
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    // Each wake-up is computed from t0, so a late one does not shift those after it. Multiplying
    // before dividing keeps rounding from adding up: at 60/s block 1 is due at 16666 us and block
    // 60 at exactly 1000000 us.
    std::this_thread::sleep_until(t0 + std::chrono::microseconds((int64_t)i * 1000000 / rate));
    block_t* b = block_Alloc(1024);
    b->i_pts = 900000 + (uint64_t)i * pts_step;
    b->i_codec_type = CODEC_TYPE_VIDEO;
    block_FifoPut(p->q_dispacher, b);
  }
  int64_t feed_end_us = now_us();
  // The last blocks leave about one delay after they arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms + 200));
  // Wall and CPU time span the same stretch, feed plus drain, and both are read before the
  // instance is closed.
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  corvano_close(h);

  std::vector<Release> rel;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    rel = g_releases;
  }
  Result r;
  // Counted before the trimming below, so blocks released during the drain are included.
  r.blocks = rel.size();
  r.cpu_cores = cpu / wall;
  // The first second settles the queue depth, and once the feed ends the
  // queue drains with ever larger stretches: measure the steady part only.
  size_t first = std::min(rel.size(), (size_t)rate);
  while (!rel.empty() && rel.back().at_us > feed_end_us) rel.pop_back();
  std::vector<double> gaps, offsets;
  // Starts one past first because a gap needs a predecessor inside the steady part. With too few
  // releases left, neither loop runs and the deviations stay 0.
  for (size_t i = first + 1; i < rel.size(); ++i) {
    double gap_ms = (double)(rel[i].at_us - rel[i - 1].at_us) / 1000.0;
    // The stamps are unsigned, so this relies on blocks arriving in rising pts order. A step of
    // 3600 ticks is 40 ms; a release gap of 41.5 ms then counts as 1.5 ms.
    double pts_ms = (double)(rel[i].pts - rel[i - 1].pts) * 1000.0 / kPtsHz;
    gaps.push_back(std::fabs(gap_ms - pts_ms));
  }
  for (size_t i = first; i < rel.size(); ++i) {
    double at_ms = (double)(rel[i].at_us - rel[first].at_us) / 1000.0;
    double pts_ms = (double)(rel[i].pts - rel[first].pts) * 1000.0 / kPtsHz;
    offsets.push_back(at_ms - pts_ms);
  }
  // Subtracting the median removes the constant offset that comes from choosing rel[first] as
  // origin: offsets 0, 2 and 4 ms become deviations 2, 0 and 2. It must be taken before the signs
  // are dropped.
  double mid = percentile(offsets, 0.5);
  for (double& o : offsets) o = std::fabs(o - mid);
  r.interval_mean_ms = mean(gaps);
  r.interval_p99_ms = percentile(gaps, 0.99);
  r.rhythm_mean_ms = mean(offsets);
  r.rhythm_p99_ms = percentile(offsets, 0.99);
  return r;
}

void print_row(int rate, const char* mode, const Result& r) {
  printf("%4d/s  %-14s %7zu   %8.3f %8.3f   %8.3f %8.3f   %6.3f\n", rate, mode, r.blocks, r.interval_mean_ms,
         r.interval_p99_ms, r.rhythm_mean_ms, r.rhythm_p99_ms, r.cpu_cores);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int delay_ms = 300;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (!strcmp(argv[i], "--delay-ms") && i + 1 < argc) {
      delay_ms = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--help")) {
      printf("Usage: %s [--seconds N] [--delay-ms MS]\n", argv[0]);
      return 0;
    } else {
      fprintf(stderr, "%s: unknown argument '%s' (see --help)\n", argv[0], argv[i]);
      return 2;
    }
  }
  // The first second of each run is discarded, so a shorter feed would leave little or nothing to
  // measure. Text that atof or atoi cannot parse becomes 0 and is rejected here as well.
  if (seconds < 2 || delay_ms < 30) {
    fprintf(stderr, "%s: needs --seconds of at least 2 and --delay-ms of at least 30\n", argv[0]);
    return 2;
  }

  printf("dispatcher pacing, %.0f s per run; delay %d ms; deviations in ms while the feed runs, after its first second\n", seconds,
         delay_ms);
  printf("  rate  mode            blocks   |gap - pts gap|     |release - pts|     CPU\n");
  printf("                                   mean      p99       mean      p99   cores\n");
  // Both modes run back to back at each rate, so the ratio compares runs made under similar
  // machine load.
  for (int rate : {25, 60}) {
    Result pass = run(rate, 0, seconds);
    char mode[32];
    snprintf(mode, sizeof(mode), "delay %d ms", delay_ms);
    Result delayed = run(rate, delay_ms, seconds);
    print_row(rate, "pass-through", pass);
    print_row(rate, mode, delayed);
    printf("        delay / pass-through: rhythm p99 x%.2f, CPU x%.1f\n",
           pass.rhythm_p99_ms > 0 ? delayed.rhythm_p99_ms / pass.rhythm_p99_ms : 0.0,
           pass.cpu_cores > 0 ? delayed.cpu_cores / pass.cpu_cores : 0.0);
  }
  return 0;
}
