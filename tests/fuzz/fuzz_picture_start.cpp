// The picture-start check of the live input over any bytes, as H.264 and as
// H.265: reads only the bytes it is given (an exact-size copy).
#include <stdint.h>

#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "demux_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);
  volatile bool a = packet_starts_picture(AV_CODEC_ID_H264, copy.data(), copy.size());
  volatile bool b = packet_starts_picture(AV_CODEC_ID_HEVC, copy.data(), copy.size());
  (void)a;
  (void)b;
  return 0;
}
