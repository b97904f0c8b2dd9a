// The RTP header reader over any bytes: reads only the bytes it is given
// (an exact-size copy), and what it points at lies inside them.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "rtp_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  rtp_header_t h;
  if (!rtp_parse_header(copy.data(), copy.size(), &h)) return 0;
  const uint8_t* end = copy.data() + copy.size();
  if (h.payload < copy.data() + kRtpHeaderBytes || h.payload + h.payload_size > end) abort();
  if (h.has_extension && (h.extension < copy.data() || h.extension + h.extension_size > h.payload)) abort();
  if (h.csrc_count > kRtpMaxCsrc) abort();
  return 0;
}
