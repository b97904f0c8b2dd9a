// Tag-index files of any content: the image check, and for the images that
// pass it, a playback open with tag and total reads and a close that
// writes the tags back.
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "sdx_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int valid = sdx_check_image(data, size);
  if (!valid) return 0;
  static const std::string path = "/tmp/fuzz_sdx_index_" + std::to_string(getpid()) + ".sdx";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  sdx_param p{};
  p.type = PLAYBACK_OPEN;
  snprintf(p.sdx_file_name, sizeof(p.sdx_file_name), "%s", path.c_str());
  sdx_handle_t h = SdxOpen(p);
  if (!h) __builtin_trap();  // a checked image must open
  int total = 0;
  SdxGetTotalSec(h, &total);
  for (int i = -1; i <= kSdxMaxTags; ++i) SdxGetTag(h, i);
  for (int i = 0, n = SdxIndexCount(h); i < n && i < 64; ++i) SdxGetEntry(h, i, nullptr, nullptr);
  SdxSetTag(h, 5);
  SdxClose(h, PLAYBACK_OPEN);
  if (is_valid_file(path.c_str()) != 1) __builtin_trap();  // written back whole
  unlink(path.c_str());
  return 0;
}
