// Data-stream packets of any size and number through the data channel: the
// input's route (file output, queue, data task) and the store the host
// reads. The store keeps at most 10240 bytes and gives back exactly those.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "data_channel.h"
#include "instance.h"

namespace {

// One headless instance for the whole run: the table answers only for
// handles the engine gave out.
corvano_handle_t instance() {
  static corvano_handle_t h = [] {
    corvano_handle_t opened = 0;
    if (corvano_open(corvano_setup_t{}, &opened) != 0) abort();
    playhandle_t* p = instance_of(opened);
    p->is_save_data_by_file = 1;
    p->data_file_name = strdup("/dev/null");
    return opened;
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const corvano_handle_t h = instance();
  playhandle_t* p = instance_of(h);
  // Packets: a 2-byte little-endian length, then that many bytes (cut at the end).
  std::vector<std::pair<size_t, size_t>> packets;
  for (size_t off = 0; off + 2 <= size;) {
    size_t len = (size_t)data[off] | (size_t)data[off + 1] << 8;
    off += 2;
    len = std::min(len, size - off);
    packets.emplace_back(off, len);
    off += len;
  }
  for (const auto& pk : packets) data_route_packet(p, data + pk.first, (int)pk.second, 0);
  // The data task ends with the slot and frees its store.
  stop_decode_slot(p, DECODE_STREAM_DATA1);
  if (corvano_read_data(h, nullptr, nullptr) != 0) abort();

  data_rate_window_t window;
  std::vector<uint8_t> out(kDataStoreSize + 1);
  for (const auto& pk : packets) {
    int kept = data_store_packet(p, data + pk.first, (int)pk.second, &window);
    const int want = (int)std::min(pk.second, (size_t)kDataStoreSize);
    if (kept != want) abort();
    out[kDataStoreSize] = 0xA5;
    int64_t t = -1;
    int n = corvano_read_data(h, out.data(), &t);
    if (n != want || t < 0 || out[kDataStoreSize] != 0xA5) abort();
    if (n && memcmp(out.data(), data + pk.first, (size_t)n) != 0) abort();
  }
  data_store_free(p);
  return 0;
}
