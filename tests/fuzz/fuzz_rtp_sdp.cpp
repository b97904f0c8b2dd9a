// The RTP receiver's SDP reader over any text: no crash, what it reports
// is in range, and the text without its video stays within bounds.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "rtp_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text((const char*)data, size);
  // Taking the video out only drops and trims lines (the last one may gain
  // its line feed).
  rtp_sdp_video_t v;
  const std::string rest = rtp_sdp_without_video(text);
  if (rest.size() > text.size() + 1) abort();
  if (!rtp_sdp_parse_video(text, &v)) return 0;
  if (v.port < 1 || v.port > 65535 || v.payload_type < 0 || v.payload_type > 127) abort();
  if (v.parameter_sets.size() > 3 * 64 * 1024 + 64) abort();
  rtp_video_codec_t c;
  (void)rtp_sdp_receivable(v, &c);
  return 0;
}
