#include "klv_time.h"

const uint8_t kUasLocalSetKey[kKlvKeySize] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,
                                              0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};

int key_get_len(const uint8_t* buf, int size, int* pos) {
  if (*pos < 0 || *pos >= size) return -1;
  const uint8_t first = buf[*pos];
  *pos += 1;
  if (first < 0x80) return first;

  const int n = first & 0x7F;
  if (n < 1 || n > kKlvMaxLengthBytes || *pos + n > size) return -1;
  uint32_t len = 0;
  for (int i = 0; i < n; ++i) len = (len << 8) | buf[*pos + i];
  *pos += n;
  // Four length bytes can name more than any packet holds; such a length
  // can only run past the packet.
  return len > 0x7FFFFFFFu ? -1 : static_cast<int>(len);
}

bool klv_precision_time(const uint8_t* buf, int size, int64_t* stamp_us) {
  if (!buf || size < kKlvKeySize) return false;
  for (int i = 0; i < kKlvKeySize; ++i)
    if (buf[i] != kUasLocalSetKey[i]) return false;

  int pos = kKlvKeySize;
  // The set's own length is only skipped: the items are read up to the end
  // of the packet.
  if (key_get_len(buf, size, &pos) < 0) return false;

  while (pos < size) {
    const int tag = buf[pos];
    pos += 1;
    const int len = key_get_len(buf, size, &pos);
    if (len < 0 || len > size - pos) return false;
    if (tag == kKlvTagPrecisionTime) {
      // A time stamp of any other size is not one; reading 8 bytes anyway
      // would take them from the items after it.
      if (len != kKlvPrecisionTimeSize) return false;
      uint64_t v = 0;
      for (int i = 0; i < kKlvPrecisionTimeSize; ++i) v = (v << 8) | buf[pos + i];
      *stamp_us = static_cast<int64_t>(v);
      return true;
    }
    pos += len;
  }
  return false;
}

int32_t klv_time_diff_ms(int64_t stamp_us, int64_t packet_time_ms) {
  const uint64_t d = static_cast<uint64_t>(stamp_us / 1000) - static_cast<uint64_t>(packet_time_ms);
  return static_cast<int32_t>(static_cast<uint32_t>(d));
}
