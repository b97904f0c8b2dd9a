// Reads just enough of each NAL unit to tell a key picture from the rest:
// the NAL unit type, for H.264 slices the slice type, and the message types
// of SEI units (a recovery point marks where a stream without IDR pictures
// can be joined). Everything is bounded by the given size.
#include "key_picture.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace {

// Enough of a NAL unit's payload for a slice header's first fields and for
// the SEI messages a recovery point comes with.
constexpr size_t kPayloadBytes = 256;

// Recovery point SEI payload type (the same number in H.264 and H.265).
constexpr unsigned kSeiRecoveryPoint = 6;

enum : unsigned {
  kH264NonIdrSlice = 1,
  kH264PartitionA = 2,
  kH264IdrSlice = 5,
  kH264Sei = 6,
  kHevcLastSlice = 21,
  kHevcFirstIrap = 16,
  kHevcLastIrap = 21,
  kHevcPrefixSei = 39,
};

struct scan_t {
  bool nal = false;    // a well-formed NAL unit header was seen
  bool slice = false;  // a slice of a picture
  bool key = false;    // a picture a decoder can start from
};

// The payload with the emulation-prevention bytes (00 00 03) taken out.
size_t unescape(const uint8_t* in, size_t size, uint8_t* out, size_t cap) {
  size_t n = 0;
  int zeros = 0;
  for (size_t i = 0; i < size && n < cap; ++i) {
    if (zeros >= 2 && in[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = in[i] == 0 ? zeros + 1 : 0;
    out[n++] = in[i];
  }
  return n;
}

struct bit_reader_t {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;  // in bits
  bool ok = true;

  unsigned bit() {
    if (pos >= size * 8) {
      ok = false;
      return 0;
    }
    unsigned b = (data[pos / 8] >> (7 - pos % 8)) & 1;
    ++pos;
    return b;
  }
  // Exp-Golomb code, unsigned.
  uint32_t ue() {
    int zeros = 0;
    while (ok && bit() == 0) {
      if (++zeros > 31) ok = false;
    }
    if (!ok) return 0;
    uint32_t v = 0;
    for (int i = 0; i < zeros; ++i) v = (v << 1) | bit();
    return ((1u << zeros) - 1) + v;
  }
};

// True when the SEI payload carries a recovery point message.
bool sei_has_recovery_point(const uint8_t* rbsp, size_t size) {
  size_t i = 0;
  while (i < size && rbsp[i] != 0x80) {
    unsigned type = 0, length = 0;
    while (i < size && rbsp[i] == 0xFF) type += rbsp[i++];
    if (i >= size) return false;
    type += rbsp[i++];
    while (i < size && rbsp[i] == 0xFF) length += rbsp[i++];
    if (i >= size) return false;
    length += rbsp[i++];
    if (type == kSeiRecoveryPoint) return true;
    i += length;
  }
  return false;
}

void scan_h264_nal(const uint8_t* nal, size_t size, scan_t* s) {
  if (size < 1 || (nal[0] & 0x80)) return;
  s->nal = true;
  const unsigned type = nal[0] & 0x1F;
  // Only a non-IDR slice's header and an SEI's messages are read: the
  // payload is unescaped for those alone.
  uint8_t rbsp[kPayloadBytes];
  switch (type) {
    case kH264IdrSlice:
      s->slice = s->key = true;
      break;
    case kH264NonIdrSlice:
    case kH264PartitionA: {
      s->slice = true;
      bit_reader_t br{rbsp, unescape(nal + 1, size - 1, rbsp, sizeof(rbsp))};
      br.ue();  // first_mb_in_slice
      const uint32_t slice_type = br.ue();
      // I and SI slices (types 2, 4, and 7, 9 for "all slices alike").
      if (br.ok && (slice_type % 5 == 2 || slice_type % 5 == 4)) s->key = true;
      break;
    }
    case kH264Sei:
      if (sei_has_recovery_point(rbsp, unescape(nal + 1, size - 1, rbsp, sizeof(rbsp)))) s->key = true;
      break;
    default:
      break;
  }
}

void scan_hevc_nal(const uint8_t* nal, size_t size, scan_t* s) {
  if (size < 2 || (nal[0] & 0x80)) return;
  s->nal = true;
  const unsigned type = (nal[0] >> 1) & 0x3F;
  if (type <= kHevcLastSlice) {
    s->slice = true;
    if (type >= kHevcFirstIrap && type <= kHevcLastIrap) s->key = true;
  } else if (type == kHevcPrefixSei) {
    uint8_t rbsp[kPayloadBytes];
    const size_t n = unescape(nal + 2, size - 2, rbsp, sizeof(rbsp));
    if (sei_has_recovery_point(rbsp, n)) s->key = true;
  }
}

using scan_nal_fn = void (*)(const uint8_t*, size_t, scan_t*);

// NAL units between start codes (00 00 01, or 00 00 00 01).
void scan_annex_b(const uint8_t* data, size_t size, scan_nal_fn scan, scan_t* s) {
  size_t i = 0;
  size_t start = 0;
  bool in_nal = false;
  while (i + 3 <= size) {
    // A third byte above 1 rules out a start code at any of the three
    // places: the whole picture is walked, so this is most of its cost.
    if (data[i + 2] > 1) {
      i += 3;
      continue;
    }
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (in_nal) {
        size_t end = i;
        while (end > start && data[end - 1] == 0) --end;
        scan(data + start, end - start, s);
      }
      i += 3;
      start = i;
      in_nal = true;
      continue;
    }
    ++i;
  }
  if (in_nal && start < size) scan(data + start, size - start, s);
}

// NAL units each preceded by its length; false unless the lengths tile the
// payload exactly.
bool scan_length_prefixed(const uint8_t* data, size_t size, size_t length_size, scan_nal_fn scan, scan_t* s) {
  scan_t found;
  size_t i = 0;
  while (i < size) {
    if (size - i < length_size) return false;
    size_t length = 0;
    for (size_t k = 0; k < length_size; ++k) length = (length << 8) | data[i + k];
    i += length_size;
    if (length == 0 || length > size - i) return false;
    scan(data + i, length, &found);
    i += length;
  }
  *s = found;
  return found.nal;
}

bool starts_with_start_code(const uint8_t* d, size_t n) {
  return n >= 3 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (n >= 4 && d[2] == 0 && d[3] == 1));
}

// The NAL length field size an avcC or hvcC record gives, or 0.
size_t nal_length_size(int codec_id, const uint8_t* extra, size_t extra_size) {
  if (!extra || starts_with_start_code(extra, extra_size)) return 0;
  if (codec_id == AV_CODEC_ID_H264 && extra_size >= 7 && extra[0] == 1) return (size_t)(extra[4] & 3) + 1;
  if (codec_id == AV_CODEC_ID_HEVC && extra_size >= 23) return (size_t)(extra[21] & 3) + 1;
  return 0;
}

}  // namespace

access_unit_t classify_access_unit(int codec_id, const uint8_t* extradata, size_t extradata_size,
                                   const uint8_t* data, size_t size) {
  scan_nal_fn scan = nullptr;
  if (codec_id == AV_CODEC_ID_H264) scan = scan_h264_nal;
  if (codec_id == AV_CODEC_ID_HEVC) scan = scan_hevc_nal;
  if (!scan) return access_unit_t::other_codec;
  if (!data) size = 0;
  scan_t s;
  const size_t length_size = nal_length_size(codec_id, extradata, extradata_size);
  if (!(length_size && !starts_with_start_code(data, size) && scan_length_prefixed(data, size, length_size, scan, &s)))
    scan_annex_b(data, size, scan, &s);
  if (!s.nal) return access_unit_t::garbage;
  if (s.key) return access_unit_t::key_picture;
  return s.slice ? access_unit_t::picture : access_unit_t::no_picture;
}
