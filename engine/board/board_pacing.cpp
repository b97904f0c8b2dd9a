// The pacing controller between the board decoder and the display.
#include "board_pacing.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "debugmsg.h"
#include "input_api.h"
#include "oslite.h"

bool set_params_for_fps(double fps, pacing_params_t* p) {
  // An estimate of 0 (or nonsense) must not divide by zero or swing the
  // controller: the previous parameters stay.
  if (!(fps >= kPacingMinFps && fps <= kPacingMaxFps)) return false;
  p->T_base_us = (int)(1000000.0 / fps);
  const double ratio = p->T_base_us / 33333.0;
  p->Q_target = (int)(fps + 0.5);
  p->Kp_us_per_item = (int)(REF_Kp_us * ratio);
  p->T_min_us = (int)(REF_T_min_us * ratio);
  p->T_max_us = (int)(REF_T_max_us * ratio);
  return true;
}

double fps_from_interval_us(unsigned avr_ftime_us) {
  if (!avr_ftime_us) return 0.0;
  return (double)(int)(1000000.0 / avr_ftime_us);
}

int pacing_period_us(const pacing_params_t& p, int qlen) {
  const long long error = (long long)qlen - p.Q_target;
  long long t = (long long)p.T_base_us - (long long)p.Kp_us_per_item * error;
  if (t < p.T_min_us) t = p.T_min_us;
  if (t > p.T_max_us) t = p.T_max_us;
  return (int)t;
}

namespace {

constexpr int kTakeWaitMs = 100;
// The longest prefill, counted from the first frame queued.
constexpr int kPrefillMaxMs = 1500;
// The prefill looks at the queue this often: seldom enough that an idle
// instance costs nothing, often enough for the highest rate followed.
constexpr int kPrefillPollMs = 20;
// Longest single sleep, so a stop is seen promptly whatever the period.
constexpr int kSleepSliceUs = 10000;

unsigned average_interval(tx_analyzer_t* a) {
  if (!a || !a->i_get_info) return 0;
  int count = 0;
  unsigned avr = 0, sd = 0;
  a->i_get_info(a, &count, &avr, &sd);
  return avr;
}

void hand_to_display(pacing_task_t* t, block_t* b) {
  if (block_FifoCount(t->out) >= t->out_limit) {
    // The display is behind: keep its queue bounded by dropping the oldest
    // frame, so the newest (the one a stopped stream leaves on screen)
    // always gets through.
    if (block_t* old = block_FifoGetTimeout(t->out, 0)) {
      display_block_free(old);
      t->dropped++;
    }
  }
  block_FifoPut(t->out, b);
  t->delivered++;
}

// Sleeps until `until`, in slices, while the task is active.
void sleep_until(pacing_task_t* t, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until || !t->active->load()) return;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
    std::this_thread::sleep_for(std::chrono::microseconds(left < kSleepSliceUs ? left : kSleepSliceUs));
  }
}

}  // namespace

void name_board_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void* board_pacing_task(void* param) {
  pacing_task_t* t = static_cast<pacing_task_t*>(param);
  name_board_thread("board_pace");
  pacing_params_t params;
  unsigned last_avr = average_interval(t->vframe_analyzer);
  double fps = last_avr ? fps_from_interval_us(last_avr) : REF_FPS;
  DBG_MSG("fps (%f) ", fps);
  set_params_for_fps(fps, &params);
  bool prefill = true;
  bool prefill_started = false;
  std::chrono::steady_clock::time_point prefill_since;
  auto next = std::chrono::steady_clock::now();
  while (t->active->load()) {
    if (!t->enabled) {
      if (block_t* b = block_FifoGetTimeout(t->in, kTakeWaitMs)) hand_to_display(t, b);
      continue;
    }
    unsigned avr = average_interval(t->vframe_analyzer);
    if (avr != last_avr) {
      double f = fps_from_interval_us(avr);
      DBG_MSG("fps (%f) last_avr_ftime (%d) avr_ftime (%d) ", f, (int)last_avr, (int)avr);
      set_params_for_fps(f, &params);
      last_avr = avr;
    }
    if (prefill) {
      // Fill towards about a second of frames, but for a bounded time from
      // the first frame on: a board slower than the rate assumed at the
      // start would otherwise keep the screen empty for tens of seconds.
      const int have = block_FifoCount(t->in);
      if (have == 0) {
        prefill_started = false;
      } else if (!prefill_started) {
        prefill_started = true;
        prefill_since = std::chrono::steady_clock::now();
      }
      const bool timed_out =
          prefill_started && std::chrono::steady_clock::now() - prefill_since >= std::chrono::milliseconds(kPrefillMaxMs);
      if (have < params.Q_target && !timed_out) {
        OS_MSleep(kPrefillPollMs);
        continue;
      }
      prefill = false;
      next = std::chrono::steady_clock::now();
      continue;
    }
    block_t* b = block_FifoGetTimeout(t->in, kTakeWaitMs);
    if (!b) continue;
    hand_to_display(t, b);
    const int period = pacing_period_us(params, block_FifoCount(t->in));
    next += std::chrono::microseconds(period);
    auto now = std::chrono::steady_clock::now();
    if (next > now)
      sleep_until(t, next);
    else
      next = now;
  }
  DBG_MSG("%s", "Playback task exited");
  return nullptr;
}
