// GVSP packet parsing and picture assembly.
#include "gige_gvsp.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "block.h"

namespace {

uint16_t be16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t be24(const uint8_t* p) { return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2]; }
uint32_t be32(const uint8_t* p) { return ((uint32_t)p[0] << 24) | be24(p + 1); }
uint64_t be64(const uint8_t* p) { return ((uint64_t)be32(p) << 32) | be32(p + 4); }

// Widths and heights beyond this are not pictures any camera sends.
constexpr int64_t kMaxSide = 65535;
constexpr int64_t kMaxCalcSide = 1 << 24;

// Paints [from, to) of a picture black (neutral chroma where the format has
// chroma): what a lost packet leaves is black, not whatever the memory held.
void fill_black(uint8_t* buf, int fmt, int w, int h, int64_t from, int64_t to) {
  if (from >= to) return;
  switch (fmt) {
    case kGigeFmtNv12: {
      const int64_t luma = (int64_t)w * h;
      if (from < luma) memset(buf + from, 0, (size_t)(std::min(to, luma) - from));
      if (to > luma) memset(buf + std::max(from, luma), kGigeNeutralChroma, (size_t)(to - std::max(from, luma)));
      break;
    }
    case kGigeFmtUyvy:
    case kGigeFmtYuyv: {
      // Chroma bytes are the even ones of U Y V Y, the odd ones of Y U Y V.
      const int chroma_parity = fmt == kGigeFmtUyvy ? 0 : 1;
      for (int64_t i = from; i < to; ++i) buf[i] = (i & 1) == chroma_parity ? kGigeNeutralChroma : 0;
      break;
    }
    default:
      memset(buf + from, 0, (size_t)(to - from));
  }
}

// Picture blocks kept for reuse: a fresh allocation of megabytes costs the
// kernel a page fault and a cleared page per 4 KiB, every picture. A block
// handed out keeps its own release in p_stream and comes back here when its
// last consumer lets go; at most kPoolBytes wait for reuse.
constexpr int64_t kPoolBytes = 64LL * 1024 * 1024;
std::mutex g_pool_lock;
std::vector<block_t*>* g_pool = new std::vector<block_t*>;  // never freed: blocks may come back at exit
int64_t g_pool_bytes = 0;

void free_block(block_t* b) {
  auto own = reinterpret_cast<void (*)(block_t*)>(b->p_stream);
  b->pf_release = own;
  b->p_next = nullptr;
  b->use_count = 1;
  block_Release(b);
}

void pooled_release(block_t* b) {
  std::vector<block_t*> to_free;
  {
    std::lock_guard<std::mutex> lk(g_pool_lock);
    while (b) {
      block_t* next = b->p_next;
      if (--b->use_count <= 0) {
        b->p_next = nullptr;
        if (g_pool_bytes + (int64_t)b->alloc_size <= kPoolBytes) {
          g_pool->push_back(b);
          g_pool_bytes += b->alloc_size;
        } else {
          to_free.push_back(b);
        }
      }
      b = next;
    }
  }
  for (block_t* f : to_free) free_block(f);
}

// A pooled block remembers a byte range that holds neutral chroma (in
// `user` and `i_samples`): a Mono8 picture of the same size reusing it need
// not paint its chroma plane again. Only the assembler writes the bytes of
// these blocks; their consumers read them.
void set_neutral_range(block_t* b, int64_t from, int64_t to) {
  b->user = (int)from;
  b->i_samples = (int)to;
}
bool has_neutral_range(const block_t* b, int64_t from, int64_t to) {
  return from < to && b->user == (int)from && b->i_samples == (int)to;
}

// A block of at least `size` bytes, from the pool when one fits.
block_t* picture_block(int64_t size) {
  block_t* b = nullptr;
  std::vector<block_t*> too_small;
  {
    std::lock_guard<std::mutex> lk(g_pool_lock);
    for (size_t i = 0; i < g_pool->size(); ++i) {
      if ((int64_t)(*g_pool)[i]->alloc_size >= size) {
        b = (*g_pool)[i];
        g_pool->erase(g_pool->begin() + (long)i);
        g_pool_bytes -= b->alloc_size;
        break;
      }
    }
    // Sizes changed (another format or region): the old ones go.
    if (!b) {
      too_small.swap(*g_pool);
      g_pool_bytes = 0;
    }
  }
  for (block_t* f : too_small) free_block(f);
  if (!b) {
    b = block_Alloc((int)size);
    if (!b) return nullptr;
    b->p_stream = reinterpret_cast<void*>(b->pf_release);
    b->pf_release = pooled_release;
    set_neutral_range(b, 0, 0);
  }
  b->use_count = 1;
  b->p_next = nullptr;
  b->i_flags = 0;
  b->map_type = 0;
  return b;
}

}  // namespace

int gvsp_parse_header(const uint8_t* d, size_t n, gvsp_header_t* h) {
  if (!d || !h || n < (size_t)kGvspHeaderSize) return -1;
  h->status = be16(d);
  h->blockid = be16(d + 2);
  h->format = d[4];
  h->packetid = be24(d + 5);
  return 0;
}

int gvsp_parse_leader(const uint8_t* d, size_t n, gvsp_leader_t* l) {
  if (!l || n < (size_t)kGvspLeaderSize || gvsp_parse_header(d, n, &l->header) != 0) return -1;
  l->fieldinfo = be16(d + 8);
  l->payloadtype = be16(d + 10);
  l->timestamp = be64(d + 12);
  l->pixelformat = be32(d + 20);
  l->sizeX = be32(d + 24);
  l->sizeY = be32(d + 28);
  l->offsetX = be32(d + 32);
  l->offsetY = be32(d + 36);
  l->paddingX = be16(d + 40);
  l->paddingY = be16(d + 42);
  return 0;
}

int gige2V4L(uint32_t code) {
  switch (code) {
    case kGigeMono8:
    case kGigeNv12:
      return kGigeFmtNv12;
    case kGigeYuv422Packed:
      return kGigeFmtUyvy;
    case kGigeYuyvPacked:
      return kGigeFmtYuyv;
    case kGigeRgb8Packed:
      return kGigeFmtRgb24;
    default:
      return 0;
  }
}

int64_t calc_image_size(int fmt, int64_t width, int64_t height) {
  // Sides beyond 2^24 are no picture; below it every product fits 64 bits.
  if (width <= 0 || height <= 0 || width > kMaxCalcSide || height > kMaxCalcSide) return 0;
  switch (fmt) {
    case kGigeFmtNv12:
      return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2);
    case kGigeFmtUyvy:
    case kGigeFmtYuyv:
      return width * height * 2;
    case kGigeFmtRgb24:
      return width * height * 3;
    default:
      return 0;
  }
}

gvsp_assembler_t::gvsp_assembler_t(int64_t max_picture_bytes) : max_bytes_(max_picture_bytes) {}

gvsp_assembler_t::~gvsp_assembler_t() { block_Release(block_); }

gvsp_event gvsp_assembler_t::feed(const uint8_t* d, size_t n, uint64_t now_us, block_t** picture) {
  if (picture) *picture = nullptr;
  counters.datagrams++;
  gvsp_header_t h;
  if (gvsp_parse_header(d, n, &h) != 0) return gvsp_event::ignored;
  switch (h.format) {
    case GVSP_FORMAT_LEADER:
      return on_leader(d, n);
    case GVSP_FORMAT_PAYLOAD:
      return on_payload(h, d, n);
    case GVSP_FORMAT_TRAILER:
      return on_trailer(h, now_us, picture);
    default:
      return gvsp_event::ignored;
  }
}

gvsp_event gvsp_assembler_t::on_leader(const uint8_t* d, size_t n) {
  gvsp_leader_t l;
  // Whatever was being collected is given up: its trailer was lost, or this
  // leader does not describe a picture we can hold.
  start_frame_flag = 0;
  if (gvsp_parse_leader(d, n, &l) != 0) {
    counters.refused_leaders++;
    return gvsp_event::leader_refused;
  }
  const int fmt = gige2V4L(l.pixelformat);
  int64_t w = l.sizeX, hgt = l.sizeY;
  // A camera that sends NV12 as Mono8 marks it with an odd height: the
  // picture's true height is two thirds of it.
  const bool nv12_as_mono = l.pixelformat == kGigeMono8 && (hgt & 1);
  if (nv12_as_mono) hgt = 2 * hgt / 3;
  const int64_t size = (w > kMaxSide || hgt > kMaxSide) ? 0 : calc_image_size(fmt, w, hgt);
  if (fmt == 0 || size <= 0 || size > max_bytes_) {
    if (fmt == 0) refused_code = l.pixelformat;
    counters.refused_leaders++;
    return gvsp_event::leader_refused;
  }
  if (block_ && (int64_t)block_->alloc_size < size) {
    block_Release(block_);
    block_ = nullptr;
  }
  if (!block_) block_ = picture_block(size);
  if (!block_) {
    counters.refused_leaders++;
    return gvsp_event::leader_refused;
  }
  width = (int)w;
  height = (int)hgt;
  pixformat = fmt;
  imagesize = size;
  code_ = l.pixelformat;
  blockid_ = l.header.blockid;
  max_placed_id_ = 0;
  block_->i_buffer = (int)size;
  placed_.clear();
  // A true Mono8 picture fills the luma plane only; its chroma stays neutral.
  // Its packets may fill nothing else.
  const bool luma_only = l.pixelformat == kGigeMono8 && !nv12_as_mono;
  block_->map_type = luma_only ? kGigeLumaOnly : 0;
  payload_limit_ = luma_only ? w * hgt : size;
  chroma_neutral_ = luma_only && has_neutral_range(block_, payload_limit_, size);
  if (!chroma_neutral_) set_neutral_range(block_, 0, 0);
  placed_in_block_ = 0;
  // The full packet size of the block before, learned from packets that
  // found their place; a stray packet cannot set it for good.
  nominal_payload = block_max_payload_;
  block_max_payload_ = 0;
  start_frame_flag = 1;
  counters.leaders++;
  return gvsp_event::leader;
}

gvsp_event gvsp_assembler_t::on_payload(const gvsp_header_t& h, const uint8_t* d, size_t n) {
  const int64_t size = (int64_t)n - kGvspHeaderSize;
  if (size > nominal_payload) nominal_payload = (int)size;
  // Packet id 0 is the leader's; a payload carrying it has no place. A late
  // packet of another block would put that block's bytes into this picture.
  if (!start_frame_flag || !block_ || h.packetid == 0 || size <= 0 || h.blockid != blockid_) {
    counters.payload_dropped++;
    return gvsp_event::payload_dropped;
  }
  const int64_t offset = (int64_t)(h.packetid - 1) * nominal_payload;
  if (offset + size > payload_limit_) {
    counters.payload_dropped++;
    return gvsp_event::payload_dropped;
  }
  memcpy(block_->p_buffer + offset, d + kGvspHeaderSize, (size_t)size);
  mark_placed(h.packetid, offset, size);
  return gvsp_event::payload;
}

void gvsp_assembler_t::mark_placed(uint32_t id, int64_t offset, int64_t size) {
  placed_.emplace_back(offset, offset + size);
  if (size > block_max_payload_) block_max_payload_ = (int)size;
  if (id > max_placed_id_) max_placed_id_ = id;
  placed_in_block_++;
  counters.payload_placed++;
}

uint8_t* gvsp_assembler_t::picture_bytes() const { return start_frame_flag && block_ ? block_->p_buffer : nullptr; }

bool gvsp_assembler_t::payload_place(uint32_t id, int64_t* offset, int64_t* room) const {
  if (!start_frame_flag || !block_ || nominal_payload <= 0 || id == 0 || !offset || !room) return false;
  const int64_t at = (int64_t)(id - 1) * nominal_payload;
  if (at >= payload_limit_) return false;
  *offset = at;
  *room = std::min<int64_t>(nominal_payload, payload_limit_ - at);
  return true;
}

gvsp_event gvsp_assembler_t::placed_in_picture(const gvsp_header_t& h, int64_t offset, int64_t size) {
  counters.datagrams++;
  if (!start_frame_flag || !block_ || h.format != GVSP_FORMAT_PAYLOAD || h.packetid == 0 || h.blockid != blockid_ ||
      size <= 0 || offset < 0 || offset + size > payload_limit_) {
    counters.payload_dropped++;
    return gvsp_event::payload_dropped;
  }
  mark_placed(h.packetid, offset, size);
  return gvsp_event::payload;
}

void gvsp_assembler_t::fill_gaps() {
  // Packets mostly arrive in order; sort only when they did not.
  if (!std::is_sorted(placed_.begin(), placed_.end())) std::sort(placed_.begin(), placed_.end());
  int64_t cursor = 0;
  for (const auto& r : placed_) {
    if (r.first > cursor) fill_black(block_->p_buffer, pixformat, width, height, cursor, r.first);
    cursor = std::max(cursor, r.second);
  }
  fill_black(block_->p_buffer, pixformat, width, height, cursor, payload_limit_);
  // A Mono8 picture's chroma: painted once per buffer and size, not per picture.
  if (payload_limit_ < imagesize && !chroma_neutral_) {
    fill_black(block_->p_buffer, pixformat, width, height, payload_limit_, imagesize);
    set_neutral_range(block_, payload_limit_, imagesize);
  }
  placed_.clear();
}

gvsp_event gvsp_assembler_t::on_trailer(const gvsp_header_t& h, uint64_t now_us, block_t** picture) {
  // A late trailer of another block does not end this picture.
  if (!start_frame_flag || !block_ || h.blockid != blockid_) return gvsp_event::ignored;
  start_frame_flag = 0;
  // The trailer follows the last payload packet: its id less one is the
  // number of payload packets the block had.
  const uint64_t expected = h.packetid > 0 ? h.packetid - 1 : 0;
  if (expected > placed_in_block_) counters.missing_packets += expected - placed_in_block_;
  fill_gaps();
  block_t* b = block_;
  block_ = nullptr;
  b->i_buffer = (int)imagesize;
  b->width = (unsigned)width;
  b->height = (unsigned)height;
  b->fmt = (unsigned)pixformat;
  b->i_codec = (int)code_;
  b->i_codec_type = CODEC_TYPE_VIDEO;
  b->i_pts = now_us;
  b->i_dts = now_us;
  counters.pictures++;
  if (picture)
    *picture = b;
  else
    block_Release(b);
  return gvsp_event::picture;
}
