// IPv4 packets as the kernel's ring hands them to the GigE receiver, read
// as UDP datagrams and their payload given to the GVSP assembler: nothing
// read outside the packet, a payload always inside it.
// Input: packets one after another, each a 2-byte big-endian length and that
// many bytes (a length running past the input takes what is left).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "block.h"
#include "gige_gvsp.h"
#include "udp_datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gvsp_assembler_t a(1 << 20);
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = ((size_t)data[at] << 8) | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    std::vector<uint8_t> packet(data + at, data + at + n);  // exactly the packet's bytes
    at += n;
    udp_datagram_t u;
    if (udp_datagram_parse(packet.data(), packet.size(), &u) != udp_datagram_kind::datagram) continue;
    const uint8_t* end = packet.data() + packet.size();
    if (u.payload < packet.data() || u.payload > end || u.payload_size > (size_t)(end - u.payload)) abort();
    block_t* pic = nullptr;
    a.feed(u.payload, u.payload_size, 0, &pic);
    block_Release(pic);
  }
  return 0;
}
