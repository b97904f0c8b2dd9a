// Puts the RTP datagrams of one stream back into sequence order: a small
// window holds packets that arrive ahead of a gap for a few packets and a
// few milliseconds, then the gap is given up as lost. It also follows the
// stream's source: a sender that restarts (a new SSRC, or a jump of the
// sequence number) is taken up after a few packets show it is real, and
// stray datagrams of other sources are dropped. Pure: datagrams and the
// clock in, packets in order out; no sockets, no threads.
#ifndef CORVANO_RTP_SEQUENCE_H
#define CORVANO_RTP_SEQUENCE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "rtp_header.h"

// What happened right before a packet handed on in order.
enum : unsigned {
  kRtpGap = 1u,        // packets were lost just before this one
  kRtpRestart = 2u,    // the sequence started anew (first packet, or a jump)
  kRtpNewSource = 4u,  // a new sender (SSRC): what was learnt about the old one no longer holds
};

struct rtp_ordered_t {
  std::vector<uint8_t> datagram;  // the whole datagram as received
  size_t payload_at = 0, payload_size = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  bool marker = false;
  unsigned events = 0;  // kRtp* bits
  int64_t arrived_us = 0;

  const uint8_t* payload() const { return datagram.data() + payload_at; }
};

struct rtp_sequence_stats_t {
  uint64_t received = 0;  // packets of the followed source, in order or not
  uint64_t lost = 0;      // sequence numbers given up
  uint64_t late = 0;      // arrived after their place was given up, or twice
  uint64_t refused = 0;   // not RTP, or another payload type
  uint64_t foreign = 0;   // of another source
  uint64_t restarts = 0;  // sequence restarts and source changes after the first
};

class rtp_sequence_t {
 public:
  // Packets held ahead of a gap, and for how long the oldest may wait.
  static constexpr size_t kMaxHeld = 8;
  static constexpr int64_t kMaxWaitUs = 5000;
  // A source is taken over by another after this many of its packets in a
  // row, or at once when the followed one has been silent this long.
  static constexpr int kNewSourcePackets = 3;
  static constexpr int64_t kSourceSilentUs = 300000;
  // Forward jumps up to this are losses; backward steps up to kMaxMisorder
  // are late packets; anything further is a restart of the sequence.
  static constexpr int kMaxDropout = 3000;
  static constexpr int kMaxMisorder = 100;

  // payload_type: the one accepted, or -1 for any.
  explicit rtp_sequence_t(int payload_type = -1) : payload_type_(payload_type) {}

  // One datagram received at now_us; the packets it puts in order are
  // appended to *out.
  void push(const uint8_t* data, size_t size, int64_t now_us, std::vector<rtp_ordered_t>* out);
  // The clock moved on: a gap held longer than kMaxWaitUs is given up.
  void tick(int64_t now_us, std::vector<rtp_ordered_t>* out);
  // When tick next has something to do (INT64_MAX: nothing held).
  int64_t deadline() const;
  // Forgets the source; the next packet starts afresh (a new source).
  void reset();

  const rtp_sequence_stats_t& stats() const { return stats_; }

 private:
  void adopt(rtp_ordered_t&& p, unsigned events, std::vector<rtp_ordered_t>* out);
  void hold(rtp_ordered_t&& p);
  void release(rtp_ordered_t&& p, std::vector<rtp_ordered_t>* out);
  void drain(std::vector<rtp_ordered_t>* out);
  void give_up_gap(std::vector<rtp_ordered_t>* out);
  void flush_held(std::vector<rtp_ordered_t>* out);

  int payload_type_;
  bool have_source_ = false;
  uint32_t ssrc_ = 0;
  uint16_t next_ = 0;
  unsigned pending_events_ = 0;
  int64_t last_us_ = 0;  // last packet of the followed source
  std::vector<rtp_ordered_t> held_;  // ahead of next_, in sequence order
  // A source that may take over.
  uint32_t cand_ssrc_ = 0;
  uint16_t cand_next_ = 0;
  int cand_count_ = 0;
  // A jump of the sequence number that may be a restart.
  bool jump_ = false;
  rtp_ordered_t jump_pkt_;
  rtp_sequence_stats_t stats_;
};

#endif
