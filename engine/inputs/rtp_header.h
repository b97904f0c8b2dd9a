// The fixed RTP header of a datagram (version 2), with its CSRC list, its
// header extension and its padding. Pure function over bytes.
#ifndef CORVANO_RTP_HEADER_H
#define CORVANO_RTP_HEADER_H

#include <stddef.h>
#include <stdint.h>

constexpr size_t kRtpHeaderBytes = 12;
constexpr int kRtpMaxCsrc = 15;

struct rtp_header_t {
  bool marker;
  uint8_t payload_type;
  uint16_t seq;
  uint32_t timestamp;
  uint32_t ssrc;
  uint8_t csrc_count;
  uint32_t csrc[kRtpMaxCsrc];
  bool has_extension;
  uint16_t extension_profile;
  const uint8_t* extension;  // the extension's words, after its 4-byte head
  size_t extension_size;
  const uint8_t* payload;    // between the header and the padding
  size_t payload_size;
};

// Reads the header of `size` bytes of one datagram. False for anything that
// is not an RTP version 2 datagram whose CSRCs, extension and padding fit
// inside it; an RTCP packet (payload types 72 to 76 with the marker bit, as
// they share a port with RTP in some set-ups) is refused too.
bool rtp_parse_header(const uint8_t* data, size_t size, rtp_header_t* out);

// Signed distance from sequence number a to b, modulo 2^16 (-32768..32767).
inline int rtp_seq_diff(uint16_t b, uint16_t a) { return (int16_t)(uint16_t)(b - a); }

#endif
