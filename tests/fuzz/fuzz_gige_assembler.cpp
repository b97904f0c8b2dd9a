// Datagram sequences into the GVSP assembler (either header, any format,
// padded lines), and every picture it finishes
// into a display frame: nothing read or written out of bounds, every picture
// exactly the size its format and dimensions call for.
// Input: datagrams one after another, each a 2-byte big-endian length and
// that many bytes (a length running past the input takes what is left).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "block.h"
#include "gige_gvsp.h"
#include "gige_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A small cap keeps each run's memory low; the checks are the same.
  const int64_t cap = 1 << 20;
  gvsp_assembler_t a(cap);
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = ((size_t)data[at] << 8) | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    std::vector<uint8_t> datagram(data + at, data + at + n);  // exactly the datagram's bytes
    at += n;
    block_t* pic = nullptr;
    gvsp_event ev;
    // Every other foreseen payload goes straight into its place, as the
    // receive thread has the network put it.
    gvsp_header_t h;
    int64_t off = 0, room = 0;
    const bool parsed = gvsp_parse_header(datagram.data(), datagram.size(), &h) == 0;
    const int64_t body = parsed ? (int64_t)datagram.size() - h.size : 0;
    if ((data[at - 1] & 1) && parsed && h.size == a.header_size() && h.packetid >= a.next_payload_id() &&
        a.payload_place(h.packetid, &off, &room) && body > 0 && body <= room) {
      memcpy(a.picture_bytes() + off, datagram.data() + h.size, (size_t)body);
      ev = a.placed_in_picture(h, off, body);
    } else {
      ev = a.feed(datagram.data(), datagram.size(), 1, &pic);
    }
    if ((ev == gvsp_event::picture) != (pic != nullptr)) abort();
    if (!pic) continue;
    if (pic->i_buffer <= 0 || pic->i_buffer > cap) abort();
    if (gige_picture_bytes((uint32_t)pic->i_codec, pic->width, pic->height) != pic->i_buffer) abort();
    AVFrame* f = gige_display_frame(pic);
    if (!f) abort();
    av_frame_free(&f);
    block_Release(pic);
  }
  return 0;
}
