/*
 * Sorts incoming packets by their signed distance from the next expected sequence number: zero
 * goes straight out, a short way ahead is held, a short way behind is dropped, and anything
 * further must be confirmed as a restart. Packets leave through release, which stamps pending
 * events and advances the expected number. Held packets leave when the gap before them fills, when
 * too many are held, or when tick finds the wait over, so a caller has to keep calling tick by the
 * deadline.
 */
#include "rtp_sequence.h"

#include <limits.h>

#include <algorithm>
#include <utility>

// The statistics survive, and the next adoption is not counted as a restart.
void rtp_sequence_t::reset() {
  have_source_ = false;
  held_.clear();
  jump_ = false;
  cand_count_ = 0;
}

int64_t rtp_sequence_t::deadline() const { return held_.empty() ? INT64_MAX : held_.front().arrived_us + kMaxWaitUs; }

void rtp_sequence_t::release(rtp_ordered_t&& p, std::vector<rtp_ordered_t>* out) {
  p.events |= pending_events_;
  pending_events_ = 0;
  // The cast wraps 65535 to 0.
  next_ = (uint16_t)(p.seq + 1);
  out->push_back(std::move(p));
}

void rtp_sequence_t::drain(std::vector<rtp_ordered_t>* out) {
  while (!held_.empty() && held_.front().seq == next_) {
    rtp_ordered_t p = std::move(held_.front());
    held_.erase(held_.begin());
    release(std::move(p), out);
  }
}

// With 10 expected and 12, 13, 15 held, this counts 2 lost, sends 12 marked with the gap, then 13;
// 15 stays held behind the missing 14.
void rtp_sequence_t::give_up_gap(std::vector<rtp_ordered_t>* out) {
  if (held_.empty()) return;
  stats_.lost += (uint64_t)rtp_seq_diff(held_.front().seq, next_);
  pending_events_ |= kRtpGap;
  rtp_ordered_t p = std::move(held_.front());
  held_.erase(held_.begin());
  release(std::move(p), out);
  drain(out);
}

void rtp_sequence_t::flush_held(std::vector<rtp_ordered_t>* out) {
  while (!held_.empty()) give_up_gap(out);
}

void rtp_sequence_t::hold(rtp_ordered_t&& p) {
  const int d = rtp_seq_diff(p.seq, next_);
  // Ordering by distance rather than raw number keeps the window sorted across the wrap: with
  // 65534 expected, 65535 stands before 0.
  auto at = std::find_if(held_.begin(), held_.end(), [&](const rtp_ordered_t& h) { return rtp_seq_diff(h.seq, next_) >= d; });
  if (at != held_.end() && at->seq == p.seq) {
    stats_.late++;
    return;
  }
  held_.insert(at, std::move(p));
}

// Starts following a (new) sequence at p.
void rtp_sequence_t::adopt(rtp_ordered_t&& p, unsigned events, std::vector<rtp_ordered_t>* out) {
  // Whatever is still held is discarded here, so a caller changing sequence flushes first.
  held_.clear();
  jump_ = false;
  cand_count_ = 0;
  if (have_source_) stats_.restarts++;
  have_source_ = true;
  ssrc_ = p.ssrc;
  pending_events_ = events;
  release(std::move(p), out);
}

void rtp_sequence_t::push(const uint8_t* data, size_t size, int64_t now_us, std::vector<rtp_ordered_t>* out) {
  rtp_header_t h;
  if (!rtp_parse_header(data, size, &h) || (payload_type_ >= 0 && h.payload_type != payload_type_)) {
    stats_.refused++;
    return;
  }
  rtp_ordered_t p;
  // The datagram is copied, so the caller may reuse its buffer.
  p.datagram.assign(data, data + size);
  p.payload_at = (size_t)(h.payload - data);
  p.payload_size = h.payload_size;
  p.seq = h.seq;
  p.timestamp = h.timestamp;
  p.ssrc = h.ssrc;
  p.marker = h.marker;
  p.arrived_us = now_us;

  if (!have_source_) {
    stats_.received++;
    last_us_ = now_us;
    adopt(std::move(p), kRtpRestart | kRtpNewSource, out);
    return;
  }
  if (h.ssrc != ssrc_) {
    // A stray datagram must not take the stream over: a new sender shows
    // itself by packets in sequence, or by the old one having gone quiet.
    bool take = now_us - last_us_ > kSourceSilentUs;
    if (!take) {
      if (cand_count_ > 0 && h.ssrc == cand_ssrc_ && h.seq == cand_next_) {
        cand_count_++;
      } else {
        cand_ssrc_ = h.ssrc;
        cand_count_ = 1;
      }
      cand_next_ = (uint16_t)(h.seq + 1);
      // Candidate packets 7, 8, 9 in a row: the first two are dropped as foreign, and 9 becomes
      // the new source's first packet.
      take = cand_count_ >= kNewSourcePackets;
    }
    if (!take) {
      stats_.foreign++;
      return;
    }
    flush_held(out);
    stats_.received++;
    last_us_ = now_us;
    adopt(std::move(p), kRtpRestart | kRtpNewSource, out);
    return;
  }
  stats_.received++;
  last_us_ = now_us;
  const int d = rtp_seq_diff(h.seq, next_);
  if (d == 0) {
    jump_ = false;
    release(std::move(p), out);
    drain(out);
  } else if (d > 0 && d < kMaxDropout) {
    jump_ = false;
    hold(std::move(p));
    // The ninth held packet forces the gap closed without waiting for the clock.
    if (held_.size() > kMaxHeld) give_up_gap(out);
  } else if (d < 0 && d >= -kMaxMisorder) {
    stats_.late++;
  } else if (jump_ && h.seq == (uint16_t)(jump_pkt_.seq + 1)) {
    // Two packets in a row after the jump: the sender started over.
    flush_held(out);
    adopt(std::move(jump_pkt_), kRtpRestart, out);
    release(std::move(p), out);
  } else {
    // Parked until the next packet decides: with 500 expected, 9000 waits here and 9001 releases
    // both. A packet back in the normal forward range discards it.
    jump_ = true;
    jump_pkt_ = std::move(p);
  }
}

void rtp_sequence_t::tick(int64_t now_us, std::vector<rtp_ordered_t>* out) {
  while (!held_.empty() && now_us >= held_.front().arrived_us + kMaxWaitUs) give_up_gap(out);
}
