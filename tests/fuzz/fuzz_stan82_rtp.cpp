// A stream of RTP datagrams into the picture assembler, with size changes
// in between: no segment lands outside its picture, every picture has the
// size it started with.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

extern "C" {
#include <libavutil/buffer.h>
}

#include "stan82_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stan82_assembler_t a;
  a.set_geometry(6, 4, -1);
  // Records: 1 byte kind, 2 bytes length, then the datagram (kind 0) or a
  // new geometry (kind 1: width, height, depth as bytes; an odd depth byte
// means 10 bits).
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at];
    const size_t n = (size_t)data[at + 1] << 8 | data[at + 2];
    at += 3;
    if (n > size - at) break;
    if (kind & 1) {
      if (n >= 3) a.set_geometry(data[at] % 65, data[at + 1] % 33, -1, (data[at + 2] & 1) ? 10 : 8);
      else if (n >= 2) a.set_geometry(data[at] % 65, data[at + 1] % 33, -1);
    } else {
      std::vector<uint8_t> dgram(data + at, data + at + n);  // exactly the datagram's bytes
      a.push(dgram.data(), dgram.size());
    }
    at += n;
    stan82_picture_t p;
    while (a.take(&p)) {
      if (p.size != (size_t)p.stride * p.height || (size_t)p.stride != stan82_line_bytes(p.width, p.depth)) abort();
      stan82_picture_free(&p);
    }
  }
  return 0;
}
