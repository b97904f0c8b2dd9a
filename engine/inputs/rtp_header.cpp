#include "rtp_header.h"

#include <string.h>

namespace {

constexpr unsigned kRtpVersion = 2;
// The second byte of an RTCP packet: SR 200 to APP 204 (marker bit and
// payload types 72 to 76 when read as RTP).
constexpr unsigned kRtcpFirst = 200, kRtcpLast = 204;

uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

}  // namespace

bool rtp_parse_header(const uint8_t* data, size_t size, rtp_header_t* out) {
  if (!data || size < kRtpHeaderBytes) return false;
  if ((data[0] >> 6) != kRtpVersion) return false;
  if (data[1] >= kRtcpFirst && data[1] <= kRtcpLast) return false;
  rtp_header_t h;
  memset(&h, 0, sizeof(h));
  h.marker = (data[1] & 0x80) != 0;
  h.payload_type = data[1] & 0x7F;
  h.seq = be16(data + 2);
  h.timestamp = be32(data + 4);
  h.ssrc = be32(data + 8);
  h.csrc_count = data[0] & 0x0F;
  size_t at = kRtpHeaderBytes;
  if (size - at < (size_t)h.csrc_count * 4) return false;
  for (int i = 0; i < h.csrc_count; ++i, at += 4) h.csrc[i] = be32(data + at);
  if (data[0] & 0x10) {
    // 16-bit profile, 16-bit length in 32-bit words, then the words.
    if (size - at < 4) return false;
    h.has_extension = true;
    h.extension_profile = be16(data + at);
    h.extension_size = (size_t)be16(data + at + 2) * 4;
    at += 4;
    if (size - at < h.extension_size) return false;
    h.extension = data + at;
    at += h.extension_size;
  }
  size_t end = size;
  if (data[0] & 0x20) {
    // The last byte counts the padding, itself included.
    const size_t pad = data[size - 1];
    if (pad == 0 || pad > size - at) return false;
    end -= pad;
  }
  h.payload = data + at;
  h.payload_size = end - at;
  *out = h;
  return true;
}
