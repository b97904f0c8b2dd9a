// Internal seams for the engine tests that link the engine's static core:
// an instance opened without a window, and decoder slots whose task the
// test controls, so what the dispatcher forwards can be watched.
#ifndef TESTS_ENGINE_SEAMS_H
#define TESTS_ENGINE_SEAMS_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "block.h"
#include "instance.h"

namespace seams {

using Clock = std::chrono::steady_clock;

inline int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// One block as a decoder slot received it.
struct Received {
  uint64_t pts;
  int64_t at_us;      // steady clock when the slot's task took it
  int dispatcher_q;   // blocks still waiting in the dispatcher at that moment
  unsigned flags;
  int codec_type;
  unsigned stream;
  unsigned src_app;
  std::vector<uint8_t> payload;
};

class Collector {
 public:
  void record(playhandle_t* p, block_t* b) {
    Received r;
    r.pts = b->i_pts;
    r.at_us = now_us();
    r.dispatcher_q = block_FifoCount(p->q_dispacher);
    r.flags = b->i_flags;
    r.codec_type = b->i_codec_type;
    r.stream = b->i_stream;
    r.src_app = b->src_app;
    r.payload.assign(b->p_buffer, b->p_buffer + b->i_buffer);
    {
      std::lock_guard<std::mutex> lk(m_);
      got_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  // Waits until n blocks arrived (or the time-out passed); returns a copy.
  std::vector<Received> wait_for(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return got_.size() >= n; });
    return got_;
  }

  std::vector<Received> snapshot() {
    std::lock_guard<std::mutex> lk(m_);
    return got_;
  }

  void clear() {
    std::lock_guard<std::mutex> lk(m_);
    got_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

inline Collector g_collectors[kDecodeSlots];

// Body of a decoder slot's task that only records what arrives.
template <int Slot>
void* collect_task(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  task_decode_t& s = p->task_decode[Slot];
  while (s.active_task_decode.load()) {
    block_t* b = block_FifoGetTimeout(s.p_qdecode, kTaskPollMs);
    if (!b) continue;
    g_collectors[Slot].record(p, b);
    block_Release(b);
  }
  return nullptr;
}

inline OS_TaskFunc_t collect_task_for(int slot) {
  switch (slot) {
    case 0: return collect_task<0>;
    case 1: return collect_task<1>;
    case 2: return collect_task<2>;
    default: return collect_task<3>;
  }
}

// Fixture: one instance opened through the engine's own open, no window.
class EngineInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Collector& c : g_collectors) c.clear();
    corvano_setup_t setup{};
    ASSERT_EQ(corvano_open(setup, &h_), 0);
    p_ = instance_of(h_);
    ASSERT_NE(p_, nullptr);
  }
  void TearDown() override {
    if (h_) corvano_close(h_);
  }

  void close_now() {
    corvano_close(h_);
    h_ = 0;
    p_ = nullptr;
  }

  // Occupies a decoder slot with a recording task, as a decoder of the
  // source would.
  void watch_slot(int slot, int stream_index = 0, int src = STREAMING_APP) {
    ASSERT_EQ(start_decode_slot(p_, slot, stream_index, collect_task_for(slot), kPriorityNormal, src), 0);
  }

  void set_delay_ms(int ms) {
    streaming_setup_t s{};
    s.protocol = Protocol_UDPTS;
    s.delay_frame_ms = ms;
    corvano_get_handle()->Corvano_set_streaming_param(h_, s);
    // A dispatcher still passing blocks through notices the delay when its
    // current queue wait ends: give it that long before feeding.
    if (ms >= 30) std::this_thread::sleep_for(std::chrono::milliseconds(kTaskPollMs + 50));
  }

  // A block as the live input would queue it.
  void put(uint64_t pts, int codec_type = CODEC_TYPE_VIDEO, int size = 32) {
    block_t* b = block_Alloc(size);
    ASSERT_NE(b, nullptr);
    b->i_pts = pts;
    b->i_codec_type = codec_type;
    for (int i = 0; i < size; ++i) b->p_buffer[i] = (uint8_t)(pts + (uint64_t)i);
    block_FifoPut(p_->q_dispacher, b);
  }

  corvano_handle_t h_ = 0;
  playhandle_t* p_ = nullptr;
};

}  // namespace seams

#endif
