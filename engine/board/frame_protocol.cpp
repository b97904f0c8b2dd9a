// The board's frame packets: CRC-8, header, sections and the stream parser.
#include "frame_protocol.h"

#include <string.h>

#include <algorithm>

// The board computes its checksums with exactly these 256 values. The first
// ten rows are those of the polynomial 0x07; the last six are not, so the
// table is stored, never generated.
const uint8_t crc8_table[256] = {
    0x00, 0x07, 0x0e, 0x09, 0x1c, 0x1b, 0x12, 0x15, 0x38, 0x3f, 0x36, 0x31, 0x24, 0x23, 0x2a, 0x2d,
    0x70, 0x77, 0x7e, 0x79, 0x6c, 0x6b, 0x62, 0x65, 0x48, 0x4f, 0x46, 0x41, 0x54, 0x53, 0x5a, 0x5d,
    0xe0, 0xe7, 0xee, 0xe9, 0xfc, 0xfb, 0xf2, 0xf5, 0xd8, 0xdf, 0xd6, 0xd1, 0xc4, 0xc3, 0xca, 0xcd,
    0x90, 0x97, 0x9e, 0x99, 0x8c, 0x8b, 0x82, 0x85, 0xa8, 0xaf, 0xa6, 0xa1, 0xb4, 0xb3, 0xba, 0xbd,
    0xc7, 0xc0, 0xc9, 0xce, 0xdb, 0xdc, 0xd5, 0xd2, 0xff, 0xf8, 0xf1, 0xf6, 0xe3, 0xe4, 0xed, 0xea,
    0xb7, 0xb0, 0xb9, 0xbe, 0xab, 0xac, 0xa5, 0xa2, 0x8f, 0x88, 0x81, 0x86, 0x93, 0x94, 0x9d, 0x9a,
    0x27, 0x20, 0x29, 0x2e, 0x3b, 0x3c, 0x35, 0x32, 0x1f, 0x18, 0x11, 0x16, 0x03, 0x04, 0x0d, 0x0a,
    0x57, 0x50, 0x59, 0x5e, 0x4b, 0x4c, 0x45, 0x42, 0x6f, 0x68, 0x61, 0x66, 0x73, 0x74, 0x7d, 0x7a,
    0x89, 0x8e, 0x87, 0x80, 0x95, 0x92, 0x9b, 0x9c, 0xb1, 0xb6, 0xbf, 0xb8, 0xad, 0xaa, 0xa3, 0xa4,
    0xf9, 0xfe, 0xf7, 0xf0, 0xe5, 0xe2, 0xeb, 0xec, 0xc1, 0xc6, 0xcf, 0xc8, 0xdd, 0xda, 0xd3, 0xd4,
    0xf0, 0xf7, 0xfe, 0xf9, 0xec, 0xeb, 0xe2, 0xe5, 0x88, 0x8f, 0x86, 0x81, 0x94, 0x93, 0x9a, 0x9d,
    0xa8, 0xaf, 0xa6, 0xa1, 0xb4, 0xb3, 0xba, 0xbd, 0x78, 0x7f, 0x76, 0x71, 0x64, 0x63, 0x6a, 0x6d,
    0x58, 0x5f, 0x56, 0x51, 0x44, 0x43, 0x4a, 0x4d, 0x30, 0x37, 0x3e, 0x39, 0x2c, 0x2b, 0x22, 0x25,
    0x10, 0x17, 0x1e, 0x19, 0x0c, 0x0b, 0x02, 0x05, 0x60, 0x67, 0x6e, 0x69, 0x7c, 0x7b, 0x72, 0x75,
    0x48, 0x4f, 0x46, 0x41, 0x54, 0x53, 0x5a, 0x5d, 0xe0, 0xe7, 0xee, 0xe9, 0xfc, 0xfb, 0xf2, 0xf5,
    0xd8, 0xdf, 0xd6, 0xd1, 0xc4, 0xc3, 0xca, 0xcd, 0x90, 0x97, 0x9e, 0x99, 0x8c, 0x8b, 0x82, 0x85,
};

// Each step folds one byte into the running value through the table. Zero bytes give 0, so a
// packet without data must carry 0 in crc8_data_packet to be accepted.
uint8_t crc8(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint8_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = crc8_table[crc ^ p[i]];
  return crc;
}

namespace {

// These helpers go byte by byte, so they work at odd offsets and on hosts of either byte order:
// 0x34, 0x12 reads as 0x1234.
uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
void wr16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

// Room in the buffer for a skipped packet's bytes, taken a piece at a time.
constexpr size_t kSkipChunk = 4096;

}  // namespace

// Several wide fields start at odd offsets (5, 9, 11, 17), so the struct cannot simply be copied
// over the bytes. There is no length check: the caller must hold 21 bytes. Width and height are
// signed, so 0xFFFF reads as -1 and rxParams_valid refuses it.
void ai_header_read(const uint8_t* b, ai_protocol_header_t* h) {
  h->sync1 = b[0];
  h->sync2 = b[1];
  h->crc8_header = b[2];
  h->crc8_data_packet = b[3];
  h->frame_count = b[4];
  h->packet_length = rd32(b + 5);
  h->frame_width = (int16_t)rd16(b + 9);
  h->frame_height = (int16_t)rd16(b + 11);
  h->tx_bits = b[13];
  h->fps_track = b[14];
  h->delete_last_fg = b[15];
  h->use_prev_bg = b[16];
  h->time_stamp = rd32(b + 17);
}

// For a header the parser accepts, set crc8_data_packet first, then compute crc8_header over all
// 21 bytes with byte 2 as zero, since that checksum covers the data checksum too.
void ai_header_write(const ai_protocol_header_t& h, uint8_t* b) {
  b[0] = h.sync1;
  b[1] = h.sync2;
  b[2] = h.crc8_header;
  b[3] = h.crc8_data_packet;
  b[4] = h.frame_count;
  wr32(b + 5, h.packet_length);
  wr16(b + 9, (uint16_t)h.frame_width);
  wr16(b + 11, (uint16_t)h.frame_height);
  b[13] = h.tx_bits;
  b[14] = h.fps_track;
  b[15] = h.delete_last_fg;
  b[16] = h.use_prev_bg;
  wr32(b + 17, h.time_stamp);
}

int rxParams_valid(const ai_protocol_header_t& h) {
  if (h.frame_width > 0 && h.frame_width <= kAiMaxWidth && h.frame_height > 0 && h.frame_height <= kAiMaxHeight)
    return 0;
  return -1;
}

namespace {

// One compressed picture at data[*off]: header, then data_size bytes.
int read_picture(const uint8_t* data, size_t size, size_t* off, enc_frame_view_t* v) {
  // Needs *off <= size, or the subtraction wraps. That holds because *off moves only after a whole
  // picture has been found to fit.
  if ((uint64_t)size - *off < kAiPictureHeaderSize) return ai_sections_short;
  const uint8_t* p = data + *off;
  v->crc8 = p[0];
  v->is_iframe = p[1];
  v->pic_width = (int16_t)rd16(p + 2);
  v->pic_height = (int16_t)rd16(p + 4);
  v->data_size = (int32_t)rd32(p + 6);
  // Must come before the 64-bit sum below: -1 cast to uint64_t plus 10 wraps to 9 and would pass
  // as a tiny picture.
  if (v->data_size < 0) return ai_sections_bad_size;
  if ((uint64_t)kAiPictureHeaderSize + (uint64_t)v->data_size > (uint64_t)size - *off) return ai_sections_short;
  v->frame_bits = p + kAiPictureHeaderSize;
  // Covers the compressed bytes only; the ten header bytes before them are covered by the packet's
  // data checksum.
  if (crc8(v->frame_bits, (size_t)v->data_size) != v->crc8) return ai_sections_bad_crc;
  *off += kAiPictureHeaderSize + (size_t)v->data_size;
  return ai_sections_ok;
}

}  // namespace

// Sections have no tags, so they must be read in this fixed order: boxes, object, picture. Bits 4
// and 8 share one picture slot; with both set a single picture is read and marked as a still. On
// an error the sections read so far stay in *out, and a picture view means something only when its
// has_ flag is set.
int ai_parse_sections(const ai_protocol_header_t& h, const uint8_t* data, size_t size, ai_packet_view_t* out) {
  out->boxes.clear();
  out->has_object = out->has_picture = out->picture_is_still = false;
  size_t off = 0;
  if (h.tx_bits & kAiTxBoxes) {
    if (size < 4) return ai_sections_short;
    // Held in 64 bits so that count * 14 cannot overflow. With size 32, two boxes fit exactly (4 +
    // 28) and three are refused, which also bounds the resize by the bytes really present.
    const uint64_t count = rd32(data);
    // The count field is always passed, also for an empty list.
    if (count * kAiBoxSize > (uint64_t)size - 4) return ai_sections_short;
    out->boxes.resize((size_t)count);
    const uint8_t* b = data + 4;
    for (object_box_t& box : out->boxes) {
      box.class_id = b[0];
      box.id = b[1];
      box.x = (int16_t)rd16(b + 2);
      box.y = (int16_t)rd16(b + 4);
      box.w = (int16_t)rd16(b + 6);
      box.h = (int16_t)rd16(b + 8);
      box.scale_w = (int16_t)rd16(b + 10);
      box.scale_h = (int16_t)rd16(b + 12);
      b += kAiBoxSize;
    }
    off = 4 + (size_t)count * kAiBoxSize;
  }
  if (h.tx_bits & kAiTxObject) {
    int r = read_picture(data, size, &off, &out->object);
    if (r) return r;
    out->has_object = true;
  }
  if (h.tx_bits & (kAiTxBackground | kAiTxStill)) {
    int r = read_picture(data, size, &off, &out->picture);
    if (r) return r;
    out->has_picture = true;
    out->picture_is_still = (h.tx_bits & kAiTxStill) != 0;
  }
  return ai_sections_ok;
}

// --- the stream parser

ai_frame_parser_t::ai_frame_parser_t(size_t max_packet)
    : max_packet_(std::max(kAiHeaderSize, std::min(max_packet, kAiMaxPacket))) {
  // Large enough from the start for a header and a full skip chunk, so neither of those states has
  // to grow the buffer.
  buf_.resize(kAiHeaderSize + kSkipChunk);
}

void ai_frame_parser_t::reset() {
  have_ = 0;
  skip_left_ = 0;
  state_ = SYNC1_STATE;
}

// While hunting for a sync it asks for single bytes, so each can be judged before the next is
// taken. The result must not be 0 while feed runs, or its loop would make no progress; the states
// are left as soon as their count is reached.
size_t ai_frame_parser_t::want() const {
  switch (state_) {
    case SYNC1_STATE:
    case SYNC2_STATE:
      return 1;
    case REST_HDR_STATE:
      return kAiHeaderSize - have_;
    case PACKET_READ:
      return hdr_.packet_length - have_;
    case SKIP_STATE:
      return std::min(skip_left_, kSkipChunk);
  }
  return 1;
}

// Skipped bytes are thrown away, so each chunk overwrites the last one at offset 21; in the other
// states new bytes are appended after the have_ bytes gathered.
uint8_t* ai_frame_parser_t::write_ptr() { return buf_.data() + (state_ == SKIP_STATE ? kAiHeaderSize : have_); }

void ai_frame_parser_t::resync() {
  // A stray 0xA5 before a packet must not cost that packet: look for the
  // next sync in the bytes already taken, after the first one.
  size_t k = 1;
  // Example: a stray A5 before a packet starting A5 A5 makes the first two bytes look like the
  // sync. The header checksum fails, k stops at 1, 20 bytes stay, and one more completes the real
  // header.
  for (; k < have_; ++k) {
    if (buf_[k] != kAiSync) continue;
    // A sync value in the last byte is kept although its partner is not here yet; the next byte of
    // the stream decides.
    if (k + 1 == have_ || buf_[k + 1] == kAiSync) break;
  }
  memmove(buf_.data(), buf_.data() + k, have_ - k);
  have_ -= std::min(k, have_);
  // The state follows from how many bytes were kept: two or more are known to start with a full
  // sync pair.
  state_ = have_ == 0 ? SYNC1_STATE : have_ == 1 ? SYNC2_STATE : REST_HDR_STATE;
}

ai_parse_event_t ai_frame_parser_t::header_done() {
  uint8_t copy[kAiHeaderSize];
  memcpy(copy, buf_.data(), kAiHeaderSize);
  // The header checksum is computed with its own byte as zero, so that byte is cleared in a copy
  // while the buffer keeps the original.
  copy[2] = 0;
  ai_header_read(buf_.data(), &hdr_);
  if (crc8(copy, kAiHeaderSize) != hdr_.crc8_header) {
    resync();
    return ai_parse_bad_header;
  }
  // A length the buffer can never hold would overflow it or wait forever.
  if (hdr_.packet_length < kAiHeaderSize || hdr_.packet_length > max_packet_) {
    resync();
    return ai_parse_bad_length;
  }
  if (rxParams_valid(hdr_) != 0) {
    // The header is sound, so the packet's length is known: pass over its
    // data without gathering it.
    skip_left_ = hdr_.packet_length - kAiHeaderSize;
    have_ = 0;
    state_ = skip_left_ ? SKIP_STATE : SYNC1_STATE;
    return ai_parse_bad_size;
  }
  // Finished here because PACKET_READ would want 0 bytes: commit(0) does nothing and feed would
  // loop forever.
  if (hdr_.packet_length == kAiHeaderSize) return data_done();
  // Keeps the header bytes but may move the storage, so a pointer from write_ptr(), packet() or
  // data() must be fetched again after a commit.
  if (buf_.size() < hdr_.packet_length) buf_.resize(hdr_.packet_length);
  state_ = PACKET_READ;
  return ai_parse_none;
}

ai_parse_event_t ai_frame_parser_t::data_done() {
  // Only the count and state are cleared; buf_ and hdr_ stay, which is what lets the accessors
  // show the packet after the event.
  have_ = 0;
  state_ = SYNC1_STATE;
  if (crc8(buf_.data() + kAiHeaderSize, hdr_.packet_length - kAiHeaderSize) != hdr_.crc8_data_packet)
    return ai_parse_bad_data_crc;
  return ai_parse_packet;
}

// The caller must have written count bytes at write_ptr(), with count no more than want(). At most
// one event results, since no call runs past the end of a header or packet.
ai_parse_event_t ai_frame_parser_t::commit(size_t count) {
  if (count == 0) return ai_parse_none;
  if (state_ == SKIP_STATE) {
    skip_left_ -= std::min(count, skip_left_);
    if (!skip_left_) state_ = SYNC1_STATE;
    return ai_parse_none;
  }
  have_ += count;
  switch (state_) {
    case SYNC1_STATE:
      if (buf_[0] == kAiSync)
        state_ = SYNC2_STATE;
      else
        have_ = 0;
      return ai_parse_none;
    case SYNC2_STATE:
      if (buf_[1] == kAiSync) {
        state_ = REST_HDR_STATE;
      } else {
        // No rescan is needed: the second byte is not a sync value, so neither byte can begin a
        // packet.
        have_ = 0;
        state_ = SYNC1_STATE;
      }
      return ai_parse_none;
    case REST_HDR_STATE:
      return have_ < kAiHeaderSize ? ai_parse_none : header_done();
    case PACKET_READ:
      return have_ < hdr_.packet_length ? ai_parse_none : data_done();
    case SKIP_STATE:
      break;
  }
  return ai_parse_none;
}

// An event can end the call with bytes left over, so the caller handles it and calls again with
// data + used and n - used until all are taken.
size_t ai_frame_parser_t::feed(const uint8_t* data, size_t n, ai_parse_event_t* ev) {
  size_t used = 0;
  while (used < n) {
    if (state_ == SYNC1_STATE) {
      // Foreign bytes between packets: jump to the next possible sync.
      const void* a5 = memchr(data + used, kAiSync, n - used);
      if (!a5) {
        used = n;
        break;
      }
      used = (size_t)(static_cast<const uint8_t*>(a5) - data);
    }
    // Limiting the copy to want() keeps the bytes of a following packet out of this one.
    size_t c = std::min(want(), n - used);
    memcpy(write_ptr(), data + used, c);
    used += c;
    ai_parse_event_t e = commit(c);
    if (e != ai_parse_none) {
      *ev = e;
      return used;
    }
  }
  *ev = ai_parse_none;
  return used;
}
