// Test-side writer of the split-picture wire format, written apart from the
// engine's parser so a shared mistake cannot hide.
#ifndef CORVANO_TEST_SPLIT_WIRE_H
#define CORVANO_TEST_SPLIT_WIRE_H

#include <stdint.h>

#include <vector>

namespace split_wire {

// The checksum bit by bit: each step of the left-shifting update looks up
// the entry of the reflected 0xA001 table, computed here on the spot.
inline uint16_t crc(const uint8_t* d, size_t n) {
  uint16_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    uint16_t t = (uint16_t)(((c >> 8) ^ d[i]) & 0xFF);
    for (int b = 0; b < 8; ++b) t = (t & 1) ? (uint16_t)((t >> 1) ^ 0xA001) : (uint16_t)(t >> 1);
    c = (uint16_t)((c << 8) ^ t);
  }
  return c;
}

inline void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = (uint8_t)x;
  v[at + 1] = (uint8_t)(x >> 8);
}
inline void put32(std::vector<uint8_t>& v, int32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back((uint8_t)((uint32_t)x >> (8 * i)));
}

struct Hdr {
  uint8_t frame = 0, pic = 0, type = 2;
  uint16_t total = 1, number = 0;
  int data_size = -1;  // -1: the payload's length
};

// One datagram: header (checksum filled in) and payload.
inline std::vector<uint8_t> datagram(const Hdr& h, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> d;
  d.reserve(16 + payload.size());
  d.resize(16, 0);
  d[0] = 0xA5;
  d[1] = 16;
  d[2] = h.frame;
  d[3] = h.pic;
  d[4] = h.type;
  put16(d, 8, h.total);
  put16(d, 10, h.number);
  put16(d, 14, (uint16_t)(h.data_size < 0 ? payload.size() : (size_t)h.data_size));
  put16(d, 12, crc(d.data(), 16));
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

struct Box {
  int32_t x, y, w, h, vx, vy, vw, vh;
};
inline std::vector<uint8_t> config(int32_t w, int32_t h, int32_t n, const std::vector<Box>& boxes) {
  std::vector<uint8_t> v;
  put32(v, w);
  put32(v, h);
  put32(v, n);
  for (const Box& b : boxes)
    for (int32_t x : {b.x, b.y, b.w, b.h, b.vx, b.vy, b.vw, b.vh}) put32(v, x);
  return v;
}

// An even grid of cols × rows slices, each coded with `margin` pixels of
// margin where a neighbour is.
inline std::vector<Box> grid(int w, int h, int cols, int rows, int margin) {
  std::vector<Box> out;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      int x = w * c / cols, y = h * r / rows, x1 = w * (c + 1) / cols, y1 = h * (r + 1) / rows;
      int vx = c ? x - margin : x, vy = r ? y - margin : y;
      int vx1 = c + 1 < cols ? x1 + margin : x1, vy1 = r + 1 < rows ? y1 + margin : y1;
      out.push_back({x, y, x1 - x, y1 - y, vx, vy, vx1 - vx, vy1 - vy});
    }
  return out;
}

}  // namespace split_wire

#endif
