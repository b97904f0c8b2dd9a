// The RTP receiver's SDP reader over any text: no crash, and what it
// reports is in range.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "rtp_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text((const char*)data, size);
  rtp_sdp_video_t v;
  if (!rtp_sdp_parse_video(text, &v)) return 0;
  if (v.port < 1 || v.port > 65535 || v.payload_type < 0 || v.payload_type > 127) abort();
  if (v.parameter_sets.size() > 3 * 64 * 1024 + 64) abort();
  rtp_video_codec_t c;
  (void)rtp_sdp_receivable(v, &c);
  return 0;
}
