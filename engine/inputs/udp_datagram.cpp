/*
 * Checks go from the IP header inwards to the UDP header, so each length is verified before the
 * bytes it covers are read, and the result is written only after the last check.
 */
#include "udp_datagram.h"

namespace {

constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr uint8_t kProtocolUdp = 17;
// Flags and fragment offset: "more fragments" and the offset's 13 bits.
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kFragmentOffset = 0x1FFF;

uint16_t be16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

}  // namespace

udp_datagram_kind udp_datagram_parse(const uint8_t* d, size_t n, udp_datagram_t* out) {
  if (!d || !out || n < kIpv4MinHeader || (d[0] >> 4) != 4) return udp_datagram_kind::other;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const size_t header = (size_t)(d[0] & 0x0F) * 4;
  const size_t total = be16(d + 2);
  // A packet socket may hand over trailing link padding: the IP length counts.
  if (header < kIpv4MinHeader || total < header || total > n || d[9] != kProtocolUdp)
    return udp_datagram_kind::other;
  // Both parts are needed: a first fragment has offset 0, a last one has the flag clear.
  if (be16(d + 6) & (kMoreFragments | kFragmentOffset)) return udp_datagram_kind::fragment;
  if (total - header < kUdpHeader) return udp_datagram_kind::other;
  const uint8_t* udp = d + header;
  const size_t udp_length = be16(udp + 4);
  if (udp_length < kUdpHeader || udp_length > total - header) return udp_datagram_kind::other;
  out->src_addr = be32(d + 12);
  out->dst_addr = be32(d + 16);
  out->src_port = be16(udp);
  out->dst_port = be16(udp + 2);
  // Points into the caller's buffer, so it lives no longer than that; a UDP length of 8 gives size
  // 0.
  out->payload = udp + kUdpHeader;
  out->payload_size = udp_length - kUdpHeader;
  return udp_datagram_kind::datagram;
}
