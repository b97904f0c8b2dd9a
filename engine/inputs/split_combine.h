// The combined picture of split mode: the slice layout, the pool of 8 full
// pictures and the paste of a decoded slice's visible rectangle into one.
#ifndef CORVANO_SPLIT_COMBINE_H
#define CORVANO_SPLIT_COMBINE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "av_owners.h"
#include "split_net.h"

constexpr int kSplitPoolSize = 8;
// Most memory a configuration's pictures may take: the pool and each slice's
// conversion buffer. A 4K picture (4096 x 2160) in 16 slices fits; a
// configuration beyond it is refused before anything is allocated, so one
// datagram cannot make the process take gigabytes.
constexpr size_t kSplitPoolCapBytes = 320u << 20;
// Formats of the pool: RGBA for the host and the display, planar 4:2:0 when
// the picture is re-encoded.
constexpr int kSplitRgba = AV_PIX_FMT_RGBA;  // 26
constexpr int kSplitYuv = AV_PIX_FMT_YUV420P;

struct decoder_slice_t {
  int index = 0;
  vbox_t box{};
  codec_context_ptr ctx;
  frame_ptr last;  // newest decoded picture, pasted again when none comes
  sws_ptr sws;
  // The whole decoded slice in the pool's format, before its crop is copied.
  std::vector<uint8_t> conv;
};

struct split_handle_t {
  int is_convert_fmt = 1;  // 1: pool in RGBA; 0: planar 4:2:0 (re-encode)
  int n_encoders = 0;
  int pict_w = 0, pict_h = 0;
  decoder_slice_t slice_dec[kSplitMaxSlices];
  // Allocated when a frame first lands in them: a configuration costs
  // nothing before its pictures arrive.
  std::unique_ptr<uint8_t[]> m_disppool[kSplitPoolSize];

  int pool_fmt() const { return is_convert_fmt ? kSplitRgba : kSplitYuv; }
  size_t picture_bytes() const {
    return is_convert_fmt ? (size_t)pict_w * pict_h * 4 : (size_t)pict_w * pict_h * 3 / 2;
  }
  // Null until split_pool_ensure allocated it.
  uint8_t* picture(int frame_number) { return m_disppool[frame_number % kSplitPoolSize].get(); }
};

// Bytes the pictures of a configuration take at most (pool and slices).
size_t split_config_bytes(const split_config_t& cfg, int is_convert_fmt);

// Applies a checked configuration: the layout only. -1 when its pictures
// would not fit kSplitPoolCapBytes.
int combine_init(split_handle_t* s, const split_config_t& cfg, int is_convert_fmt);
// Allocates pool picture `index` (black) if it is not yet; false when the
// memory cannot be had.
bool split_pool_ensure(split_handle_t* s, int index);

enum { COMBINE_OK = 0, COMBINE_SIZE_MISMATCH = 1, COMBINE_NOTHING = -1 };
// Pastes the visible rectangle of slice i from a decoded picture into pool
// picture `pool_index`. The copy is clipped to the decoded picture; a picture
// of another size than announced is still pasted as far as it reaches but
// reported as COMBINE_SIZE_MISMATCH. COMBINE_NOTHING: no format to convert from.
int combine_slice(split_handle_t* s, int i, const AVFrame* f, int pool_index);

// Fills the pool-format planes of a picture buffer (pool layout) into the
// pointers/line sizes FFmpeg wants.
void split_picture_planes(const split_handle_t* s, uint8_t* base, uint8_t* data[4], int lines[4]);

#endif
