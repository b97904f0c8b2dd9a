// Crafted RTP datagrams for the receiver's tests: a header with every
// optional part, and H.264/H.265 payloads of each packetisation mode.
#ifndef TESTS_ENGINE_CORE_RTP_PACKETS_H
#define TESTS_ENGINE_CORE_RTP_PACKETS_H

#include <stdint.h>

#include <algorithm>
#include <vector>

namespace rtp_craft {

using bytes = std::vector<uint8_t>;

struct header_opts {
  bool marker = false;
  uint8_t pt = 96;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0x11223344;
  int csrcs = 0;
  int ext_words = -1;  // -1: no extension
  int padding = 0;
};

inline void put16(bytes* b, unsigned v) {
  b->push_back((uint8_t)(v >> 8));
  b->push_back((uint8_t)v);
}
inline void put32(bytes* b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

inline bytes datagram(const header_opts& o, const bytes& payload) {
  bytes b;
  b.push_back((uint8_t)(0x80 | (o.padding ? 0x20 : 0) | (o.ext_words >= 0 ? 0x10 : 0) | o.csrcs));
  b.push_back((uint8_t)((o.marker ? 0x80 : 0) | o.pt));
  put16(&b, o.seq);
  put32(&b, o.ts);
  put32(&b, o.ssrc);
  for (int i = 0; i < o.csrcs; ++i) put32(&b, 0xC0000000u + (uint32_t)i);
  if (o.ext_words >= 0) {
    put16(&b, 0xBEDE);
    put16(&b, (unsigned)o.ext_words);
    for (int i = 0; i < o.ext_words; ++i) put32(&b, 0xE0E0E0E0u);
  }
  b.insert(b.end(), payload.begin(), payload.end());
  if (o.padding) {
    for (int i = 1; i < o.padding; ++i) b.push_back(0);
    b.push_back((uint8_t)o.padding);
  }
  return b;
}

inline bytes seq_packet(uint16_t seq, uint32_t ts = 0, bool marker = false, uint32_t ssrc = 0x11223344) {
  header_opts o;
  o.seq = seq;
  o.ts = ts;
  o.marker = marker;
  o.ssrc = ssrc;
  return datagram(o, {0x41, 0x9A, (uint8_t)seq});
}

// A NAL unit of the given H.264 type (or H.265 type when h265) with `n`
// payload bytes that count up from `fill`.
inline bytes nal(bool h265, int type, size_t n, uint8_t fill = 0x10) {
  bytes b;
  if (h265) {
    b.push_back((uint8_t)(type << 1));
    b.push_back(0x01);
  } else {
    b.push_back((uint8_t)(0x60 | type));
  }
  for (size_t i = 0; i < n; ++i) b.push_back((uint8_t)(fill + i));
  return b;
}

inline bytes annexb(const std::vector<bytes>& nals) {
  bytes b;
  for (const auto& n : nals) {
    b.insert(b.end(), {0, 0, 0, 1});
    b.insert(b.end(), n.begin(), n.end());
  }
  return b;
}

// STAP-A (H.264) or AP (H.265) of the NAL units.
inline bytes aggregate(bool h265, const std::vector<bytes>& nals) {
  bytes b;
  if (h265) {
    b.push_back(48 << 1);
    b.push_back(0x01);
  } else {
    b.push_back(0x78);  // NRI 3, type 24
  }
  for (const auto& n : nals) {
    put16(&b, (unsigned)n.size());
    b.insert(b.end(), n.begin(), n.end());
  }
  return b;
}

// The NAL unit cut into FU-A (H.264) or FU (H.265) payloads of at most
// `chunk` bytes of its body each.
inline std::vector<bytes> fragments(bool h265, const bytes& unit, size_t chunk) {
  const size_t head = h265 ? 2 : 1;
  std::vector<bytes> out;
  for (size_t at = head; at < unit.size(); at += chunk) {
    const size_t n = std::min(chunk, unit.size() - at);
    bytes f;
    uint8_t fu = h265 ? (uint8_t)((unit[0] >> 1) & 0x3F) : (uint8_t)(unit[0] & 0x1F);
    if (at == head) fu |= 0x80;
    if (at + n == unit.size()) fu |= 0x40;
    if (h265) {
      f.push_back((uint8_t)((unit[0] & 0x81) | (49 << 1)));
      f.push_back(unit[1]);
    } else {
      f.push_back((uint8_t)((unit[0] & 0xE0) | 28));
    }
    f.push_back(fu);
    f.insert(f.end(), unit.begin() + (long)at, unit.begin() + (long)(at + n));
    out.push_back(f);
  }
  return out;
}

}  // namespace rtp_craft

#endif
