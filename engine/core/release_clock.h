// The dispatcher's release plan in delay mode: when each block should leave,
// from its time stamp, how far the queue is from the wanted depth and the
// wall clock. The clock is passed in, so the rule can be checked to the
// microsecond without depending on how busy the machine is.
#ifndef CORVANO_RELEASE_CLOCK_H
#define CORVANO_RELEASE_CLOCK_H

#include <stdint.h>

// Waits of this length or more are never busy-waited: the pts jumped.
constexpr uint64_t kMaxBusyWaitUs = 200000;
// Each block missing from (or in excess of) the wanted depth stretches
// (or shortens) the next release by this much.
constexpr int64_t kDepthCorrectionUs = 2000;
// The release clock is re-anchored on the wall clock this often.
constexpr uint64_t kReanchorUs = 999999;

inline uint64_t pts_to_us(uint64_t pts90k) { return pts90k * 100 / 9; }

struct release_clock_t {
  uint64_t prev_pts = 0;  // µs of stream time of the last block
  uint64_t sys = 0;       // wall clock at the last anchor
  uint64_t next = 0;      // planned release of the last block, before correction

  // The first block leaves at once and anchors the plan.
  void start(uint64_t pts_us, uint64_t now) {
    prev_pts = pts_us;
    sys = next = now;
  }

  // Wall-clock time at which the next block (stream time pts_us) should
  // leave, with `missing` blocks short of the wanted depth (negative: in
  // excess). Unsigned arithmetic as the stream's own: a pts going back
  // wraps into a jump, which is then not waited for.
  uint64_t target(uint64_t pts_us, int missing) {
    next += pts_us - prev_pts;
    prev_pts = pts_us;
    return next + (uint64_t)((int64_t)missing * kDepthCorrectionUs);
  }

  // Whether waiting until `target` is a pacing wait rather than a jump.
  static bool worth_waiting(uint64_t target, uint64_t now) { return target - now < kMaxBusyWaitUs; }

  // After a release at `now`: once a second of stream time has been
  // planned from the anchor, the plan restarts from the wall clock.
  void released(uint64_t now) {
    if (next - sys > kReanchorUs) sys = next = now;
  }
};

#endif
