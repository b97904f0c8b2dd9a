// Reassembly of split-picture slices from their fragments. The state machine
// is plain (no sockets, no threads), so tests and fuzz targets drive it with
// datagrams directly; split_reassembly_task runs it on a decode queue.
#ifndef CORVANO_SPLIT_REASSEMBLY_H
#define CORVANO_SPLIT_REASSEMBLY_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "split_net.h"

struct block_fifo_t;

// Where finished slices and metadata go (the split decoder, or a test).
struct split_sink_t {
  void* ctx;
  void (*meta)(void* ctx, const uint8_t* data, int size, int frame_number);
  int (*picture)(void* ctx, const uint8_t* data, int slice, int size, int frame_number);
};

class split_reassembly_t {
 public:
  explicit split_reassembly_t(split_sink_t sink);
  split_reassembly_t(const split_reassembly_t&) = delete;
  split_reassembly_t& operator=(const split_reassembly_t&) = delete;

  // One datagram as received; anything that does not parse is dropped.
  // Returns the parse result (SPLIT_OK when it was taken).
  int push_datagram(const uint8_t* data, size_t len);
  // One parsed message (metadata or a fragment).
  void push(const frame_param_t& h, const uint8_t* payload);

  // Counters for tests and diagnostics.
  uint64_t dropped_fragments() const { return dropped_; }
  uint64_t duplicate_fragments() const { return duplicates_; }
  // Fragments of a frame already handed on, come after the next one began.
  uint64_t late_fragments() const { return late_; }

 private:
  struct slot_t {
    int pic_number = -1;  // -1: empty
    uint8_t frame_number = 0;
    uint32_t nominal = 0;  // fragment size of this slice; 0 while unknown
    uint16_t frag_total = 0;
    uint32_t frag_count = 0;
    uint32_t extent = 0;  // bytes placed, as far as they reach
    std::vector<uint8_t> buff;
    std::vector<uint64_t> seen;  // one bit per fragment number
    // The last fragment, when it came before the fragment size was known.
    std::vector<uint8_t> pending_last;
    bool has_pending = false;
  };

  void start_frame(uint8_t frame_number);
  void hand_on(slot_t& s);
  void empty(slot_t& s);
  void place(slot_t& s, uint32_t frag_number, const uint8_t* payload, uint32_t len);

  split_sink_t sink_;
  int current_frame_ = -1;
  // Slices of the current frame already handed on: late duplicates of them
  // must not start the slice again.
  uint64_t done_[4] = {};
  slot_t slots_[kSplitMaxSlices];
  uint64_t dropped_ = 0;
  uint64_t duplicates_ = 0;
  uint64_t late_ = 0;
};

// Bytes and frames of datagrams a split queue holds before its oldest frames
// are dropped: when the machine cannot decode what arrives, the latency
// stays at a few frames instead of growing with the queue.
constexpr int kSplitQueueCapBytes = 8 << 20;
constexpr int kSplitMaxQueuedFrames = 4;

// The bound of one queue of raw datagrams: the producer puts through
// split_bounded_put, the consumer takes through split_bounded_take, which
// drops whole frames from the old end. Configuration messages are never
// dropped.
struct split_queue_bound_t {
  std::atomic<int> newest_frame{-1};     // frame number of the last datagram put
  std::atomic<uint64_t> dropped_frames{0};
  std::atomic<uint64_t> dropped_datagrams{0};
  int dropping = -1;  // consumer: frame being dropped
};
void split_bounded_put(block_fifo_t* fifo, split_queue_bound_t* bound, struct block_t* b);
struct block_t* split_bounded_take(block_fifo_t* fifo, split_queue_bound_t* bound, int timeout_ms);

// The reassembly task: takes datagrams from `fifo` and pushes them through
// its own split_reassembly_t until *finish is set.
struct split_reassembly_task_arg_t {
  block_fifo_t* fifo;
  split_queue_bound_t* bound;
  std::atomic<int>* finish;
  split_sink_t sink;
};
void* split_reassembly_task(void* param);

#endif
