// Split-picture wire format: header checksum, header and configuration parsing.
#include "split_net.h"

#include <string.h>

namespace {

// Lookup table for split_crc16, one entry per byte value, each made by eight right shifts that XOR
// in 0xA001 whenever a 1 bit falls out. Entry 0 stays 0; entry 1 ends as 0xC0C1.
struct crc_table_t {
  uint16_t t[256];
  crc_table_t() {
    for (int i = 0; i < 256; ++i) {
      uint16_t c = (uint16_t)i;
      for (int b = 0; b < 8; ++b) c = (c & 1) ? (uint16_t)((c >> 1) ^ 0xA001) : (uint16_t)(c >> 1);
      t[i] = c;
    }
  }
};
const crc_table_t g_crc;

uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
// Each byte is widened to uint32_t before shifting, because a top byte of 0x80 or more shifted by
// 24 would not fit a signed int.
int32_t rd32(const uint8_t* p) {
  return (int32_t)((uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24));
}
void wr16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
void wr32(uint8_t* p, int32_t v) {
  uint32_t u = (uint32_t)v;
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(u >> (8 * i));
}

constexpr size_t kCrcOffset = 12;

// A rectangle [x, x+w) inside [lo, lo+len), in 64-bit so no sum wraps.
bool inside(int64_t x, int64_t w, int64_t lo, int64_t len) { return w > 0 && x >= lo && x + w <= lo + len; }

}  // namespace

// The high byte of the running value picks the table entry while the low byte moves up. The single
// byte 0x01 gives 0xC0C1; empty input and runs of zero bytes give 0.
uint16_t split_crc16(const uint8_t* data, size_t len) {
  uint16_t crc = 0;
  for (size_t i = 0; i < len; ++i) crc = (uint16_t)((crc << 8) ^ g_crc.t[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

// Works on a copy, so the datagram keeps its checksum field and can still be compared or relayed.
// The caller must provide 16 readable bytes.
uint16_t split_header_crc(const uint8_t* header) {
  uint8_t h[kSplitHeaderSize];
  memcpy(h, header, kSplitHeaderSize);
  h[kCrcOffset] = 0;
  h[kCrcOffset + 1] = 0;
  return split_crc16(h, kSplitHeaderSize);
}

// The length check comes first because everything after it reads fixed offsets. *hdr and *payload
// are written only on success, and *payload points into data, so it is valid only as long as that
// buffer.
int split_parse_datagram(const uint8_t* data, size_t len, frame_param_t* hdr, const uint8_t** payload) {
  if (!data || len < kSplitHeaderSize) return SPLIT_ERR_SHORT;
  frame_param_t h;
  h.magic = data[0];
  h.hdr_size = data[1];
  h.frame_number = data[2];
  h.pic_number = data[3];
  h.msg_type = data[4];
  h.codec_type = data[5];
  h.reseved = rd16(data + 6);
  h.frag_total = rd16(data + 8);
  h.frag_number = rd16(data + 10);
  h.crc16 = rd16(data + 12);
  h.data_size = rd16(data + 14);
  if (split_header_crc(data) != h.crc16) return SPLIT_ERR_CRC;
  // The subtraction cannot wrap, since len is at least 16 here. With len 1000, a data_size of 984
  // passes and 985 is refused; surplus trailing bytes are accepted.
  if ((size_t)h.data_size > len - kSplitHeaderSize) return SPLIT_ERR_TRUNCATED;
  if (h.msg_type == MSG_TYPE_PICTURE || h.msg_type == MSG_TYPE_IFRAME) {
    if (h.frag_total == 0 || h.frag_number >= h.frag_total) return SPLIT_ERR_FRAGMENT;
    if (h.data_size == 0) return SPLIT_ERR_EMPTY;
  }
  if (hdr) *hdr = h;
  if (payload) *payload = data + kSplitHeaderSize;
  return SPLIT_OK;
}

void split_write_header(const frame_param_t& h, uint8_t* out) {
  out[0] = h.magic;
  out[1] = h.hdr_size;
  out[2] = h.frame_number;
  out[3] = h.pic_number;
  out[4] = h.msg_type;
  out[5] = h.codec_type;
  wr16(out + 6, h.reseved);
  wr16(out + 8, h.frag_total);
  wr16(out + 10, h.frag_number);
  // The field must be zero while the checksum runs, matching what split_header_crc does on the
  // receiving side.
  wr16(out + 12, 0);
  wr16(out + 14, h.data_size);
  wr16(out + 12, split_crc16(out, kSplitHeaderSize));
}

int split_parse_config(const uint8_t* data, size_t len, split_config_t* cfg) {
  if (!data || len < kSplitConfigHead) return SPLIT_CFG_SHORT;
  split_config_t c;
  memset(&c, 0, sizeof(c));
  c.pict_w = rd32(data);
  c.pict_h = rd32(data + 4);
  c.n_encoders = rd32(data + 8);
  // The count is checked before it sizes anything: it bounds both the length computed next and the
  // index into box. Two slices need 12 + 2 * 32 = 76 bytes.
  if (c.n_encoders < 1 || c.n_encoders > kSplitMaxSlices) return SPLIT_CFG_COUNT;
  if (len < split_config_size(c.n_encoders)) return SPLIT_CFG_SHORT;
  if (c.pict_w <= 0 || c.pict_h <= 0 || c.pict_w > kSplitMaxPictureSide || c.pict_h > kSplitMaxPictureSide ||
      (c.pict_w & 1) || (c.pict_h & 1))
    return SPLIT_CFG_SIZE;
  for (int i = 0; i < c.n_encoders; ++i) {
    const uint8_t* b = data + kSplitConfigHead + kSplitVboxSize * (size_t)i;
    vbox_t& v = c.box[i];
    v.x = rd32(b);
    v.y = rd32(b + 4);
    v.w = rd32(b + 8);
    v.h = rd32(b + 12);
    v.virt_x = rd32(b + 16);
    v.virt_y = rd32(b + 20);
    v.virt_w = rd32(b + 24);
    v.virt_h = rd32(b + 28);
    if (v.virt_w <= 0 || v.virt_h <= 0 || v.virt_w > kSplitMaxSliceSide || v.virt_h > kSplitMaxSliceSide)
      return SPLIT_CFG_RECT;
    if (!inside(v.x, v.w, 0, c.pict_w) || !inside(v.y, v.h, 0, c.pict_h)) return SPLIT_CFG_RECT;
    // The visible part must lie within the coded area, but that area may reach past the picture.
    // In a 1920 wide picture, x 960, w 960 with virt_x 944, virt_w 992 passes, although the coded
    // area ends at 1936.
    if (!inside(v.x, v.w, v.virt_x, v.virt_w) || !inside(v.y, v.h, v.virt_y, v.virt_h)) return SPLIT_CFG_RECT;
  }
  if (cfg) *cfg = c;
  return SPLIT_CFG_OK;
}

// Returns 0 and writes nothing when cap is too small.
size_t split_write_config(const split_config_t& c, uint8_t* out, size_t cap) {
  int n = c.n_encoders < 0 ? 0 : (c.n_encoders > kSplitMaxSlices ? kSplitMaxSlices : c.n_encoders);
  size_t need = split_config_size(n);
  if (cap < need) return 0;
  wr32(out, c.pict_w);
  wr32(out + 4, c.pict_h);
  wr32(out + 8, c.n_encoders);
  for (int i = 0; i < n; ++i) {
    uint8_t* b = out + kSplitConfigHead + kSplitVboxSize * (size_t)i;
    const vbox_t& v = c.box[i];
    // This order is the wire order and must match the offsets split_parse_config reads.
    const int32_t f[8] = {v.x, v.y, v.w, v.h, v.virt_x, v.virt_y, v.virt_w, v.virt_h};
    for (int k = 0; k < 8; ++k) wr32(b + 4 * k, f[k]);
  }
  return need;
}
