// The board's byte stream into the frame parser and the section reader.
// The input is cut into datagrams by its own length bytes, and every header
// that starts with the sync pair gets its CRCs fixed up, so the fuzzer gets
// past the checksums into the lengths and sections.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "frame_protocol.h"

static void fix_crcs(std::vector<uint8_t>& s) {
  for (size_t i = 0; i + kAiHeaderSize <= s.size(); ++i) {
    if (s[i] != kAiSync || s[i + 1] != kAiSync) continue;
    uint32_t len = (uint32_t)s[i + 5] | (uint32_t)s[i + 6] << 8 | (uint32_t)s[i + 7] << 16 | (uint32_t)s[i + 8] << 24;
    if (len >= kAiHeaderSize && i + len <= s.size()) s[i + 3] = crc8(&s[i + kAiHeaderSize], len - kAiHeaderSize);
    s[i + 2] = 0;
    s[i + 2] = crc8(&s[i], kAiHeaderSize);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the datagram size, the rest is the stream.
  const size_t chunk = 1 + data[0] * 7u;
  std::vector<uint8_t> s(data + 1, data + size);
  fix_crcs(s);
  ai_frame_parser_t parser(64 * 1024);
  ai_packet_view_t view;
  for (size_t off = 0; off < s.size(); off += chunk) {
    const size_t n = s.size() - off < chunk ? s.size() - off : chunk;
    size_t used = 0;
    while (used < n) {
      ai_parse_event_t ev;
      used += parser.feed(s.data() + off + used, n - used, &ev);
      if (ev == ai_parse_packet) {
        if (ai_parse_sections(parser.header(), parser.data(), parser.data_size(), &view) == ai_sections_ok) {
          // Every view must lie inside the packet.
          if (view.has_object) {
            volatile uint8_t x = view.object.data_size ? view.object.frame_bits[view.object.data_size - 1] : 0;
            (void)x;
          }
          if (view.has_picture) {
            volatile uint8_t x = view.picture.data_size ? view.picture.frame_bits[view.picture.data_size - 1] : 0;
            (void)x;
          }
        }
      }
    }
  }
  return 0;
}
