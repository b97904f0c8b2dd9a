// Reassembly of split-picture slices: fragments in any order, duplicates and
// losses, one slot per slice number (low four bits).
#include "split_reassembly.h"

#include <string.h>

#include <algorithm>

#include "block.h"
#include "debugmsg.h"

namespace {
constexpr int kFragBits = 65536;
constexpr int kWaitMs = 100;
// A fragment this many frames behind the current one is late, not a
// restarted sender: it is dropped rather than ending the frame under way.
constexpr int kLateFrames = 4;
// Where the frame number and the message type sit in a datagram.
constexpr size_t kFrameByte = 2;
constexpr size_t kTypeByte = 4;

// The frame of a queued datagram; -1 for what must never be dropped (a
// configuration, or bytes too short to say).
int queued_frame(const block_t* b) {
  if ((size_t)b->i_buffer < kSplitHeaderSize || b->p_buffer[kTypeByte] == MSG_TYPE_DATABASE) return -1;
  return b->p_buffer[kFrameByte];
}
}  // namespace

void split_bounded_put(block_fifo_t* fifo, split_queue_bound_t* bound, block_t* b) {
  // A consumer stuck for long (a decoder that hangs) cannot drop: the
  // producer then refuses what comes, so memory stays bounded either way.
  if (block_FifoSize(fifo) > 2 * kSplitQueueCapBytes) {
    bound->dropped_datagrams++;
    block_Release(b);
    return;
  }
  const int f = queued_frame(b);
  if (f >= 0) bound->newest_frame = f;
  block_FifoPut(fifo, b);
}

block_t* split_bounded_take(block_fifo_t* fifo, split_queue_bound_t* bound, int timeout_ms) {
  block_t* b = block_FifoGetTimeout(fifo, timeout_ms);
  while (b) {
    const int f = queued_frame(b);
    if (f < 0) return b;
    if (f != bound->dropping) {
      bound->dropping = -1;
      const int newest = bound->newest_frame.load();
      const int ahead = newest < 0 ? 0 : (uint8_t)(newest - f);
      if (block_FifoSize(fifo) <= kSplitQueueCapBytes && ahead <= kSplitMaxQueuedFrames) return b;
      bound->dropping = f;
      const uint64_t n = ++bound->dropped_frames;
      if ((n & (n - 1)) == 0) DBG_MSG("%llu frames dropped: the decoders do not keep up\n", (unsigned long long)n);
    }
    bound->dropped_datagrams++;
    block_Release(b);
    b = block_FifoGetTimeout(fifo, 0);
  }
  return nullptr;
}

split_reassembly_t::split_reassembly_t(split_sink_t sink) : sink_(sink) {}

int split_reassembly_t::push_datagram(const uint8_t* data, size_t len) {
  frame_param_t h;
  const uint8_t* payload = nullptr;
  int r = split_parse_datagram(data, len, &h, &payload);
  if (r != SPLIT_OK) {
    ++dropped_;
    return r;
  }
  push(h, payload);
  return SPLIT_OK;
}

void split_reassembly_t::empty(slot_t& s) {
  if (s.pic_number >= 0 && !s.seen.empty()) {
    // Only the words the slice could have touched.
    size_t words = ((size_t)s.frag_total + 63) / 64;
    memset(s.seen.data(), 0, words * sizeof(uint64_t));
  }
  s.pic_number = -1;
  s.nominal = 0;
  s.frag_total = 0;
  s.frag_count = 0;
  s.extent = 0;
  s.has_pending = false;
  s.pending_last.clear();
}

void split_reassembly_t::hand_on(slot_t& s) {
  // A slice with no placed byte has nothing a decoder could use.
  if (s.extent > 0 && sink_.picture)
    sink_.picture(sink_.ctx, s.buff.data(), s.pic_number, (int)s.extent, s.frame_number);
  done_[(s.pic_number >> 6) & 3] |= 1ull << (s.pic_number & 63);
  empty(s);
}

void split_reassembly_t::start_frame(uint8_t frame_number) {
  for (slot_t& s : slots_) {
    if (s.pic_number >= 0) hand_on(s);
  }
  memset(done_, 0, sizeof(done_));
  current_frame_ = frame_number;
}

void split_reassembly_t::place(slot_t& s, uint32_t frag_number, const uint8_t* payload, uint32_t len) {
  // 64-bit: a nominal size near 65535 times a fragment number near 65535
  // does not fit 32 bits, and the real payload must fit, not the nominal one.
  uint64_t pos = (uint64_t)s.nominal * frag_number;
  if (pos + len > kSplitSliceBufferSize) {
    ++dropped_;
    return;
  }
  // The slot grows to what its slices need, up to the 2 MiB bound: most
  // slices are far smaller.
  if (s.buff.size() < pos + len) {
    size_t want = std::max<size_t>((size_t)(pos + len), std::min<size_t>(s.buff.size() * 2, kSplitSliceBufferSize));
    s.buff.resize(want, 0);
  }
  memcpy(s.buff.data() + pos, payload, len);
  if (pos + len > s.extent) s.extent = (uint32_t)(pos + len);
}

void split_reassembly_t::push(const frame_param_t& h, const uint8_t* payload) {
  if (h.msg_type == MSG_TYPE_METHA_DATA) {
    if (sink_.meta) sink_.meta(sink_.ctx, payload, h.data_size, h.frame_number);
    return;
  }
  if (h.msg_type != MSG_TYPE_PICTURE && h.msg_type != MSG_TYPE_IFRAME) return;
  if (h.frag_total == 0 || h.frag_number >= h.frag_total || h.data_size == 0) {
    ++dropped_;
    return;
  }

  if (current_frame_ != h.frame_number) {
    const int behind = (int8_t)(uint8_t)(current_frame_ - h.frame_number);
    if (current_frame_ >= 0 && behind > 0 && behind <= kLateFrames) {
      // Its frame has been handed on: taking it would end the frame under
      // way and start the old one again, cutting both.
      ++late_;
      return;
    }
    start_frame(h.frame_number);
  }
  if (done_[(h.pic_number >> 6) & 3] & (1ull << (h.pic_number & 63))) {
    ++duplicates_;
    return;
  }

  slot_t& s = slots_[h.pic_number & 0x0F];
  if (s.pic_number != h.pic_number) {
    // A different slice in the slot (numbers 16 apart): the later replaces it.
    if (s.pic_number >= 0) empty(s);
    s.pic_number = h.pic_number;
    s.frame_number = h.frame_number;
    s.frag_total = h.frag_total;
    s.frag_count = 0;
    s.extent = 0;
    s.nominal = 0;
  } else if (s.frag_total != h.frag_total) {
    // The same slice announcing another length: not ours to guess.
    ++dropped_;
    return;
  }
  if (s.seen.empty()) s.seen.assign(kFragBits / 64, 0);
  uint64_t& word = s.seen[h.frag_number / 64];
  const uint64_t bit = 1ull << (h.frag_number % 64);
  if (word & bit) {
    ++duplicates_;
    return;
  }
  word |= bit;

  const bool is_last = h.frag_number + 1u == h.frag_total;
  if (!s.nominal && (h.frag_number == 0 || !is_last)) {
    s.nominal = h.data_size;
    if (s.has_pending) {
      place(s, s.frag_total - 1u, s.pending_last.data(), (uint32_t)s.pending_last.size());
      s.has_pending = false;
      s.pending_last.clear();
    }
  }
  if (s.nominal) {
    place(s, h.frag_number, payload, h.data_size);
  } else {
    // The last fragment came first: its size says nothing about where it
    // starts, so it waits for any other fragment of the slice.
    s.pending_last.assign(payload, payload + h.data_size);
    s.has_pending = true;
  }

  s.frag_count += 1;
  if (s.frag_count >= s.frag_total) hand_on(s);
}

void* split_reassembly_task(void* param) {
  auto* arg = static_cast<split_reassembly_task_arg_t*>(param);
  split_reassembly_t r(arg->sink);
  while (!arg->finish->load()) {
    block_t* b = arg->bound ? split_bounded_take(arg->fifo, arg->bound, kWaitMs)
                            : block_FifoGetTimeout(arg->fifo, kWaitMs);
    if (!b) continue;
    r.push_datagram(b->p_buffer, (size_t)b->i_buffer);
    block_Release(b);
  }
  return nullptr;
}
