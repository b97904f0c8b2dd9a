// A stream of datagrams with arrival times through the sequence window and
// the H.264 and H.265 depacketisers: no read outside a datagram, every
// picture is well formed (start codes where NAL units begin), nothing held
// beyond the window.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "rtp_h26x.h"
#include "rtp_sequence.h"

namespace {

void check(const std::vector<rtp_picture_t>& pics) {
  for (const auto& p : pics) {
    if (p.data.size() < 5 || p.data.size() > rtp_h26x_depacketizer_t::kMaxPictureBytes + 64) abort();
    if (memcmp(p.data.data(), "\0\0\0\1", 4) != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtp_sequence_t seq(96);
  rtp_h26x_depacketizer_t h264(rtp_video_codec_t::h264), h265(rtp_video_codec_t::h265);
  h264.set_parameter_sets({0, 0, 0, 1, 0x67, 0x42});
  std::vector<rtp_ordered_t> ordered;
  std::vector<rtp_picture_t> pics;
  int64_t now = 0;
  // Records: 1 byte of elapsed milliseconds, 2 bytes length, the datagram.
  size_t at = 0;
  while (at + 3 <= size) {
    now += (int64_t)data[at] * 1000;
    const size_t n = (size_t)data[at + 1] << 8 | data[at + 2];
    at += 3;
    if (n > size - at) break;
    std::vector<uint8_t> dgram(data + at, data + at + n);  // exactly the datagram's bytes
    at += n;
    ordered.clear();
    seq.push(dgram.data(), dgram.size(), now, &ordered);
    seq.tick(now, &ordered);
    if (seq.deadline() != INT64_MAX && seq.deadline() > now + rtp_sequence_t::kMaxWaitUs) abort();
    for (const auto& p : ordered) {
      if (p.payload_at + p.payload_size > p.datagram.size()) abort();
      pics.clear();
      h264.push(p.payload(), p.payload_size, p.timestamp, p.marker, p.events, &pics);
      h265.push(p.payload(), p.payload_size, p.timestamp, p.marker, p.events, &pics);
      check(pics);
    }
  }
  pics.clear();
  h264.flush(&pics);
  h265.flush(&pics);
  check(pics);
  return 0;
}
