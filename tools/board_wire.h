// The board side of the frame packets, written from the wire format alone:
// the board simulator builds its packets with this, and the tests use it to
// make streams for the engine. It deliberately shares nothing with the
// engine's parser, so a fault on one side cannot hide the same fault on the other.
#ifndef TOOLS_BOARD_WIRE_H
#define TOOLS_BOARD_WIRE_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace board_wire {

// Byte-wise table of the board's checksum (rows 10..15 differ from the
// plain polynomial 0x07 table; the board uses these values as they are).
inline const uint8_t* table() {
  static const uint8_t t[256] = {
      0x00, 0x07, 0x0e, 0x09, 0x1c, 0x1b, 0x12, 0x15, 0x38, 0x3f, 0x36, 0x31, 0x24, 0x23, 0x2a, 0x2d,
      0x70, 0x77, 0x7e, 0x79, 0x6c, 0x6b, 0x62, 0x65, 0x48, 0x4f, 0x46, 0x41, 0x54, 0x53, 0x5a, 0x5d,
      0xe0, 0xe7, 0xee, 0xe9, 0xfc, 0xfb, 0xf2, 0xf5, 0xd8, 0xdf, 0xd6, 0xd1, 0xc4, 0xc3, 0xca, 0xcd,
      0x90, 0x97, 0x9e, 0x99, 0x8c, 0x8b, 0x82, 0x85, 0xa8, 0xaf, 0xa6, 0xa1, 0xb4, 0xb3, 0xba, 0xbd,
      0xc7, 0xc0, 0xc9, 0xce, 0xdb, 0xdc, 0xd5, 0xd2, 0xff, 0xf8, 0xf1, 0xf6, 0xe3, 0xe4, 0xed, 0xea,
      0xb7, 0xb0, 0xb9, 0xbe, 0xab, 0xac, 0xa5, 0xa2, 0x8f, 0x88, 0x81, 0x86, 0x93, 0x94, 0x9d, 0x9a,
      0x27, 0x20, 0x29, 0x2e, 0x3b, 0x3c, 0x35, 0x32, 0x1f, 0x18, 0x11, 0x16, 0x03, 0x04, 0x0d, 0x0a,
      0x57, 0x50, 0x59, 0x5e, 0x4b, 0x4c, 0x45, 0x42, 0x6f, 0x68, 0x61, 0x66, 0x73, 0x74, 0x7d, 0x7a,
      0x89, 0x8e, 0x87, 0x80, 0x95, 0x92, 0x9b, 0x9c, 0xb1, 0xb6, 0xbf, 0xb8, 0xad, 0xaa, 0xa3, 0xa4,
      0xf9, 0xfe, 0xf7, 0xf0, 0xe5, 0xe2, 0xeb, 0xec, 0xc1, 0xc6, 0xcf, 0xc8, 0xdd, 0xda, 0xd3, 0xd4,
      0xf0, 0xf7, 0xfe, 0xf9, 0xec, 0xeb, 0xe2, 0xe5, 0x88, 0x8f, 0x86, 0x81, 0x94, 0x93, 0x9a, 0x9d,
      0xa8, 0xaf, 0xa6, 0xa1, 0xb4, 0xb3, 0xba, 0xbd, 0x78, 0x7f, 0x76, 0x71, 0x64, 0x63, 0x6a, 0x6d,
      0x58, 0x5f, 0x56, 0x51, 0x44, 0x43, 0x4a, 0x4d, 0x30, 0x37, 0x3e, 0x39, 0x2c, 0x2b, 0x22, 0x25,
      0x10, 0x17, 0x1e, 0x19, 0x0c, 0x0b, 0x02, 0x05, 0x60, 0x67, 0x6e, 0x69, 0x7c, 0x7b, 0x72, 0x75,
      0x48, 0x4f, 0x46, 0x41, 0x54, 0x53, 0x5a, 0x5d, 0xe0, 0xe7, 0xee, 0xe9, 0xfc, 0xfb, 0xf2, 0xf5,
      0xd8, 0xdf, 0xd6, 0xd1, 0xc4, 0xc3, 0xca, 0xcd, 0x90, 0x97, 0x9e, 0x99, 0x8c, 0x8b, 0x82, 0x85,
  };
  return t;
}

inline uint8_t checksum(const uint8_t* p, size_t n) {
  uint8_t c = 0;
  for (size_t i = 0; i < n; ++i) c = table()[c ^ p[i]];
  return c;
}

struct Box {
  uint8_t cls = 0, id = 0;
  int16_t x = 0, y = 0, w = 0, h = 0, sw = 0, sh = 0;
};

struct Picture {
  bool key = true;
  int16_t w = 0, h = 0;
  std::vector<uint8_t> bits;  // one Annex B access unit
  // Faults: a wrong CRC, a size field different from bits.size().
  bool bad_crc = false;
  bool size_override = false;
  int32_t size_value = 0;
};

struct Packet {
  uint8_t frame_count = 0;
  int16_t width = 0, height = 0;
  uint8_t fps = 30;
  uint8_t delete_last_fg = 0, use_prev_bg = 0;
  uint32_t time_ms = 0;
  bool send_boxes = false;
  std::vector<Box> boxes;
  bool box_count_override = false;
  uint32_t box_count_value = 0;
  bool has_object = false, has_background = false, has_still = false;
  Picture object, picture;  // picture: the background or the still
  // Faults on the header: a wrong header or data CRC, a forced length.
  bool bad_header_crc = false, bad_data_crc = false;
  bool length_override = false;
  uint32_t length_value = 0;
};

inline void put16(std::vector<uint8_t>& v, int v16) {
  v.push_back((uint8_t)(v16 & 0xff));
  v.push_back((uint8_t)((v16 >> 8) & 0xff));
}
inline void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back((uint8_t)(x >> (8 * i)));
}

inline void put_picture(std::vector<uint8_t>& v, const Picture& p) {
  uint8_t c = checksum(p.bits.data(), p.bits.size());
  v.push_back(p.bad_crc ? (uint8_t)(c ^ 0x5a) : c);
  v.push_back(p.key ? 1 : 0);
  put16(v, p.w);
  put16(v, p.h);
  put32(v, p.size_override ? (uint32_t)p.size_value : (uint32_t)p.bits.size());
  v.insert(v.end(), p.bits.begin(), p.bits.end());
}

// The whole packet, header first, in the order the board writes it:
// sections, picture CRCs, data CRC, then the header CRC with its byte at 0.
inline std::vector<uint8_t> build(const Packet& k) {
  std::vector<uint8_t> data;
  uint8_t bits = 0;
  if (k.send_boxes) {
    bits |= 1;
    put32(data, k.box_count_override ? k.box_count_value : (uint32_t)k.boxes.size());
    for (const Box& b : k.boxes) {
      data.push_back(b.cls);
      data.push_back(b.id);
      put16(data, b.x);
      put16(data, b.y);
      put16(data, b.w);
      put16(data, b.h);
      put16(data, b.sw);
      put16(data, b.sh);
    }
  }
  if (k.has_object) {
    bits |= 2;
    put_picture(data, k.object);
  }
  if (k.has_background) bits |= 4;
  if (k.has_still) bits |= 8;
  if (k.has_background || k.has_still) put_picture(data, k.picture);

  std::vector<uint8_t> out;
  out.push_back(0xA5);
  out.push_back(0xA5);
  out.push_back(0);
  uint8_t dc = checksum(data.data(), data.size());
  out.push_back(k.bad_data_crc ? (uint8_t)(dc ^ 0x33) : dc);
  out.push_back(k.frame_count);
  put32(out, k.length_override ? k.length_value : (uint32_t)(21 + data.size()));
  put16(out, k.width);
  put16(out, k.height);
  out.push_back(bits);
  out.push_back(k.fps);
  out.push_back(k.delete_last_fg);
  out.push_back(k.use_prev_bg);
  put32(out, k.time_ms);
  uint8_t hc = checksum(out.data(), out.size());
  out[2] = k.bad_header_crc ? (uint8_t)(hc ^ 0x11) : hc;
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace board_wire

#endif
