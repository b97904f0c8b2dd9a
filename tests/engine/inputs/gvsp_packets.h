// GVSP datagrams built byte by byte for the tests, independent of the
// engine's parser.
#ifndef TESTS_ENGINE_INPUTS_GVSP_PACKETS_H
#define TESTS_ENGINE_INPUTS_GVSP_PACKETS_H

#include <stdint.h>

#include <vector>

namespace gvsp_test {

// Lays out stream datagrams field by field, with multi-byte numbers high byte first. Leader,
// payload and trailer start from the same header, told apart by its format byte (1, 3 and 2), and
// block() strings them together under one block id. Packet ids count up from 0 at the leader.
inline void put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = (uint8_t)(x >> 8);
  v[at + 1] = (uint8_t)x;
}
inline void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = (uint8_t)(x >> (24 - 8 * i));
}

inline std::vector<uint8_t> header(uint8_t format, uint32_t packetid, uint16_t blockid = 1, size_t size = 8) {
  std::vector<uint8_t> v(size, 0);
  put16(v, 2, blockid);
  v[4] = format;
  v[5] = (uint8_t)(packetid >> 16);
  v[6] = (uint8_t)(packetid >> 8);
  v[7] = (uint8_t)packetid;
  return v;
}

inline std::vector<uint8_t> leader(uint32_t code, uint32_t w, uint32_t h, uint16_t blockid = 1, size_t size = 44) {
  // A size below 44 gives a cut-off leader without its picture fields. The header writes up to
  // byte 7, so it is built with at least 8 bytes and only then shortened.
  std::vector<uint8_t> v = header(1, 0, blockid, size < 8 ? 8 : size);
  v.resize(size);
  if (size >= 44) {
    put16(v, 10, 1);  // payload type: image
    put32(v, 20, code);
    put32(v, 24, w);
    put32(v, 28, h);
  }
  return v;
}

inline std::vector<uint8_t> payload(uint32_t packetid, const uint8_t* data, size_t n, uint16_t blockid = 1) {
  std::vector<uint8_t> v = header(3, packetid, blockid);
  v.insert(v.end(), data, data + n);
  return v;
}

inline std::vector<uint8_t> trailer(uint32_t packetid, uint16_t blockid = 1) {
  std::vector<uint8_t> v = header(2, packetid, blockid, 16);
  return v;
}

// One block's datagrams: leader, the picture cut into payloads of `chunk`
// bytes, trailer.
inline std::vector<std::vector<uint8_t>> block(uint32_t code, uint32_t w, uint32_t h, const std::vector<uint8_t>& pic,
                                               size_t chunk, uint16_t blockid = 1) {
  std::vector<std::vector<uint8_t>> out;
  out.push_back(leader(code, w, h, blockid));
  uint32_t id = 1;
  // Ten bytes in chunks of 4 go out as ids 1, 2 and 3 with 4, 4 and 2 bytes, then the trailer as
  // 4. A chunk of 0 would never advance.
  for (size_t off = 0; off < pic.size(); off += chunk, ++id)
    out.push_back(payload(id, pic.data() + off, std::min(chunk, pic.size() - off), blockid));
  out.push_back(trailer(id, blockid));
  return out;
}

}  // namespace gvsp_test

#endif
