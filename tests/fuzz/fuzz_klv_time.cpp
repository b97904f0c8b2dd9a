// The metadata time stamp parser on packets of any content: whatever the
// lengths claim, nothing is read outside the packet. The packet is copied
// into a buffer of exactly its size so the sanitizer sees every overrun.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "klv_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> packet(data, data + size);
  int64_t stamp = 0;
  // Half the runs start with the local-set key, so the items get parsed.
  if (size > 0 && (data[0] & 1) && packet.size() >= kKlvKeySize)
    memcpy(packet.data(), kUasLocalSetKey, kKlvKeySize);
  if (klv_precision_time(packet.data(), static_cast<int>(packet.size()), &stamp))
    (void)klv_time_diff_ms(stamp, static_cast<int64_t>(size));

  int pos = 0;
  while (pos < static_cast<int>(packet.size()) && key_get_len(packet.data(), static_cast<int>(packet.size()), &pos) >= 0) {
  }
  return 0;
}
