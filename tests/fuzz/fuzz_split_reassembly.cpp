// The split-picture datagram stream into reassembly. The input is a series
// of records: one flag byte, a 2-byte length, then the datagram. Flag bit 0
// puts the right checksum into the header, so the fuzzer gets past the
// check and into the fragment logic; without it the bytes go as they are.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "split_net.h"
#include "split_reassembly.h"

namespace {

volatile uint8_t g_sink;

void touch(const uint8_t* d, int n) {
  // Read every byte handed on: a slice larger than what was placed shows.
  uint8_t x = 0;
  for (int i = 0; i < n; ++i) x ^= d[i];
  g_sink = x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  split_sink_t sink{nullptr, [](void*, const uint8_t* d, int n, int) { touch(d, n); },
                    [](void*, const uint8_t* d, int slice, int n, int) {
                      if (n <= 0 || slice < 0 || slice > 255 || (uint32_t)n > kSplitSliceBufferSize) __builtin_trap();
                      touch(d, n);
                      return 0;
                    }};
  split_reassembly_t r(sink);
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t flags = data[at];
    size_t len = (size_t)data[at + 1] | ((size_t)data[at + 2] << 8);
    at += 3;
    if (len > size - at) len = size - at;
    // An exact-size copy, so reading past the datagram is caught.
    std::vector<uint8_t> d(data + at, data + at + len);
    at += len;
    if ((flags & 1) && d.size() >= kSplitHeaderSize) {
      const uint16_t crc = split_header_crc(d.data());
      d[12] = (uint8_t)crc;
      d[13] = (uint8_t)(crc >> 8);
    }
    r.push_datagram(d.empty() ? nullptr : d.data(), d.size());
  }
  return 0;
}
