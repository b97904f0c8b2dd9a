// The decoder's access-unit reader over any bytes, as H.264 and as H.265,
// with Annex B payloads and with length-prefixed ones (the first bytes of
// the input serve as the codec configuration record).
#include <stdint.h>

#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "key_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t extra_size = size > 0 ? data[0] % 32 : 0;
  if (extra_size + 1 > size) return 0;
  std::vector<uint8_t> extra(data + 1, data + 1 + extra_size);
  std::vector<uint8_t> au(data + 1 + extra_size, data + size);
  for (int codec : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC}) {
    volatile access_unit_t a = classify_access_unit(codec, extra.data(), extra.size(), au.data(), au.size());
    volatile access_unit_t b = classify_access_unit(codec, nullptr, 0, au.data(), au.size());
    (void)a;
    (void)b;
  }
  return 0;
}
