/*
 * Keeps a running average of either the bit rate or the time between events. Opening fills the
 * caller's function pointers and hangs the private state on p_sys, which the other calls reach
 * through the handle. Sent bytes gather in an atomic total that a background task drains once per
 * period, while event intervals are averaged on the calling thread. Both paths publish to the same
 * current averages, so a reader gets whichever was written last.
 */
#include "txanalyzer.h"

#include <stddef.h>

#include <atomic>
#include <vector>

#include "oslite.h"

namespace {

constexpr int kEventRingSize = 40;

struct tx_analyzer_imp_t {
  int mode;
  int avr_size;
  int delay_ms;
  unsigned max_diff;
  unsigned min_diff;
  OS_Task_t task = nullptr;
  std::atomic<int> task_active{0};
  // Bytes since the last sample for the bit-rate task; the event ring keeps
  // its own sum (below) so the two uses cannot disturb each other.
  std::atomic<uint64_t> g_txsum{0};
  // The event fields are plain, not atomic, so events must come from one thread at a time.
  uint64_t event_sum = 0;
  uint64_t last_event = 0;
  bool have_event = false;
  std::atomic<unsigned> i_cur_avr{0};
  std::atomic<unsigned> i_cur_std{0};
  std::atomic<double> f_cur_avr{0};
  std::atomic<double> f_cur_std{0};
  std::vector<uint64_t> eventar;
  int eventar_count = 0;
  int eventar_index = 0;
  int eventar_size = kEventRingSize;
};

tx_analyzer_imp_t* imp(tx_analyzer_t* h) { return static_cast<tx_analyzer_imp_t*>(h->p_sys); }

void* bitrate_task(void* param) {
  tx_analyzer_imp_t* s = static_cast<tx_analyzer_imp_t*>(param);
  const int n = s->avr_size > 0 ? s->avr_size : 1;
  std::vector<uint64_t> ring((size_t)n + 16, 0);
  uint64_t sum = 0;
  int index = 0, count = 0;
  uint64_t prev = OS_GetMHClock();
  while (s->task_active.load()) {
    // Sleep in slices so close never waits a whole long period.
    for (int left = s->delay_ms; left > 0 && s->task_active.load(); left -= 10) OS_MSleep(left < 10 ? left : 10);
    // A stop during the sleep leaves here, so no shortened last period is averaged.
    if (!s->task_active.load()) break;
    uint64_t now = OS_GetMHClock();
    uint64_t d = now - prev;
    prev = now;
    if (d == 0) d = 1;
    // Read and cleared in one step: bytes sent meanwhile count in this sample or the next, never
    // in neither.
    uint64_t bytes = s->g_txsum.exchange(0);
    uint64_t sample = bytes * 8000 / d;  // kbit/s
    // The slot's old sample leaves the sum as the new one enters. Unfilled slots hold zero, so
    // dividing by count is right from the first sample.
    sum = sum - ring[(size_t)index] + sample;
    ring[(size_t)index] = sample;
    index = (index + 1) % n;
    if (count < n) ++count;
    s->i_cur_avr = (unsigned)(sum / (uint64_t)count);
    s->f_cur_avr = (double)sum / count;
  }
  return nullptr;
}

void an_send(tx_analyzer_t* h, int size) {
  if (size > 0) imp(h)->g_txsum += (uint64_t)size;
}

void an_event(tx_analyzer_t* h) {
  tx_analyzer_imp_t* s = imp(h);
  uint64_t now = OS_GetMHClock();
  // The first event has no predecessor to measure from, so it only sets the starting time.
  if (!s->have_event) {
    s->have_event = true;
    s->last_event = now;
    return;
  }
  uint32_t interval = (uint32_t)(now - s->last_event);
  s->last_event = now;
  s->event_sum -= s->eventar[(size_t)s->eventar_index];
  s->event_sum += interval;
  s->eventar[(size_t)s->eventar_index] = interval;
  s->eventar_index = (s->eventar_index + 1) % s->eventar_size;
  if (s->eventar_count < s->eventar_size) s->eventar_count++;
  uint64_t c = (uint64_t)s->eventar_count;
  // Half the count is added before dividing, so two intervals summing to 7 give 4, not 3.
  s->i_cur_avr = (unsigned)((s->event_sum + (c + 1) / 2) / c);
  s->f_cur_avr = (double)s->event_sum / (double)c;
}

void an_i_get_info(tx_analyzer_t* h, int* count, unsigned* avr, unsigned* std) {
  tx_analyzer_imp_t* s = imp(h);
  // This is the configured window, not the number of samples taken so far.
  if (count) *count = s->avr_size;
  if (avr) *avr = s->i_cur_avr;
  if (std) *std = s->i_cur_std;
}

void an_f_get_info(tx_analyzer_t* h, int* count, double* avr, double* std) {
  tx_analyzer_imp_t* s = imp(h);
  if (count) *count = s->avr_size;
  if (avr) *avr = s->f_cur_avr;
  if (std) *std = s->f_cur_std;
}

void an_close(tx_analyzer_t* h) {
  tx_analyzer_imp_t* s = imp(h);
  if (!s) return;
  // The flag ends the task's loop, and the task must be gone before the state it uses is deleted.
  s->task_active = 0;
  OS_TaskDelete(s->task);
  delete s;
  h->p_sys = nullptr;
}

}  // namespace

int tx_analyzer_open(tx_analyzer_t* setup) {
  tx_analyzer_imp_t* s = new tx_analyzer_imp_t;
  setup->close = an_close;
  setup->send = an_send;
  setup->event = an_event;
  setup->i_get_info = an_i_get_info;
  setup->f_get_info = an_f_get_info;
  setup->p_sys = s;
  s->mode = setup->mode;
  s->avr_size = setup->avr_size;
  s->delay_ms = setup->delay_ms;
  s->max_diff = setup->max_diff;
  s->min_diff = setup->min_diff;
  s->eventar.assign((size_t)kEventRingSize + 1, 0);
  if (setup->mode & 1) {
    // Set before the task exists, or its loop could end at once.
    s->task_active = 1;
    s->task = OS_TaskCreate(4096, "stam", bitrate_task, 1, s);
  }
  return 0;
}
