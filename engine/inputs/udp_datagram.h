// An IPv4 packet as a packet socket hands it over (from the IP header on),
// read as a UDP datagram. Pure function over bytes: no sockets.
#ifndef CORVANO_UDP_DATAGRAM_H
#define CORVANO_UDP_DATAGRAM_H

#include <stddef.h>
#include <stdint.h>

enum class udp_datagram_kind {
  datagram,  // a whole UDP datagram: the fields below are set
  fragment,  // a UDP datagram the sender's IP layer cut into pieces
  other,     // not IPv4, not UDP, or lengths that do not add up
};

struct udp_datagram_t {
  uint32_t src_addr, dst_addr;  // host order
  uint16_t src_port, dst_port;
  const uint8_t* payload;
  size_t payload_size;
};

// `n` bytes starting at the IPv4 header. The lengths the headers give are
// checked against each other and against `n`; a datagram whose UDP length
// says less than the packet holds ends where the UDP length says.
udp_datagram_kind udp_datagram_parse(const uint8_t* d, size_t n, udp_datagram_t* out);

#endif
