// GVSP packet parsing and picture assembly.
#include "gige_gvsp.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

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


// The formats shown. The first five are the engine's own; Mono8 is kept as
// NV12 with neutral chroma, the rest as the camera sends them.
const gige_format_t kFormats[] = {
    {kGigeMono8, "Mono8", kGigeFmtNv12, 0, gige_packing::none, "nv12"},
    {kGigeYuv422Packed, "YUV422Packed", kGigeFmtUyvy, 0, gige_packing::none, "uyvy422"},
    {kGigeYuyvPacked, "YUYV422Packed", kGigeFmtYuyv, 0, gige_packing::none, "yuyv422"},
    {kGigeYuv422YuyvPacked, "YUV422_YUYV_Packed", kGigeFmtYuyv, 0, gige_packing::none, "yuyv422"},
    {kGigeRgb8Packed, "RGB8Packed", kGigeFmtRgb24, 0, gige_packing::none, "rgb24"},
    {kGigeNv12, "NV12", kGigeFmtNv12, 0, gige_packing::none, "nv12"},
    {kGigeBayerGR8, "BayerGR8", AV_PIX_FMT_BAYER_GRBG8, 8, gige_packing::none, "bayer_grbg8"},
    {kGigeBayerRG8, "BayerRG8", AV_PIX_FMT_BAYER_RGGB8, 8, gige_packing::none, "bayer_rggb8"},
    {kGigeBayerGB8, "BayerGB8", AV_PIX_FMT_BAYER_GBRG8, 8, gige_packing::none, "bayer_gbrg8"},
    {kGigeBayerBG8, "BayerBG8", AV_PIX_FMT_BAYER_BGGR8, 8, gige_packing::none, "bayer_bggr8"},
    {kGigeMono10, "Mono10", AV_PIX_FMT_GRAY10LE, 16, gige_packing::none, "gray10le"},
    {kGigeMono12, "Mono12", AV_PIX_FMT_GRAY12LE, 16, gige_packing::none, "gray12le"},
    {kGigeMono16, "Mono16", AV_PIX_FMT_GRAY16LE, 16, gige_packing::none, "gray16le"},
    {kGigeMono10Packed, "Mono10Packed", AV_PIX_FMT_GRAY10LE, 12, gige_packing::gev10, nullptr},
    {kGigeMono12Packed, "Mono12Packed", AV_PIX_FMT_GRAY12LE, 12, gige_packing::gev12, nullptr},
    {kGigeMono10p, "Mono10p", AV_PIX_FMT_GRAY10LE, 10, gige_packing::lsb10, nullptr},
    {kGigeMono12p, "Mono12p", AV_PIX_FMT_GRAY12LE, 12, gige_packing::lsb12, nullptr},
};

// Names of formats cameras send that are not shown, for the log.
const struct {
  uint32_t code;
  const char* name;
} kUnshownNames[] = {
    {0x01080002, "Mono8Signed"},     {0x01100025, "Mono14"},           {0x0110000C, "BayerGR10"},
    {0x0110000D, "BayerRG10"},       {0x0110000E, "BayerGB10"},        {0x0110000F, "BayerBG10"},
    {0x01100010, "BayerGR12"},       {0x01100011, "BayerRG12"},        {0x01100012, "BayerGB12"},
    {0x01100013, "BayerBG12"},       {0x0110002E, "BayerGR16"},        {0x0110002F, "BayerRG16"},
    {0x01100030, "BayerGB16"},       {0x01100031, "BayerBG16"},        {0x010C0026, "BayerGR10Packed"},
    {0x010C0027, "BayerRG10Packed"}, {0x010C0028, "BayerGB10Packed"},  {0x010C0029, "BayerBG10Packed"},
    {0x010C002A, "BayerGR12Packed"}, {0x010C002B, "BayerRG12Packed"},  {0x010C002C, "BayerGB12Packed"},
    {0x010C002D, "BayerBG12Packed"}, {0x010A0056, "BayerGR10p"},       {0x010A0058, "BayerRG10p"},
    {0x010A0054, "BayerGB10p"},      {0x010A0052, "BayerBG10p"},       {0x010C0057, "BayerGR12p"},
    {0x010C0059, "BayerRG12p"},      {0x010C0055, "BayerGB12p"},       {0x010C0053, "BayerBG12p"},
    {0x02180015, "BGR8Packed"},      {0x02200016, "RGBA8Packed"},      {0x02200017, "BGRA8Packed"},
    {0x02300018, "RGB10Packed"},     {0x02300019, "BGR10Packed"},      {0x0230001A, "RGB12Packed"},
    {0x0230001B, "BGR12Packed"},     {0x020C001E, "YUV411Packed"},     {0x02180020, "YUV444Packed"},
    {0x02180021, "RGB8Planar"},      {0x02300022, "RGB10Planar"},      {0x02300023, "RGB12Planar"},
    {0x02300024, "RGB16Planar"},
};

}  // namespace

int gvsp_parse_header(const uint8_t* d, size_t n, gvsp_header_t* h) {
  if (!d || !h || n < (size_t)kGvspHeaderSize) return -1;
  h->status = be16(d);
  h->blockid = be16(d + 2);
  h->extended = (d[4] & kGvspExtendedIdFlag) != 0;
  h->format = d[4] & (uint8_t)~kGvspExtendedIdFlag;
  if (h->extended) {
    if (n < (size_t)kGvspExtHeaderSize) return -1;
    h->block_id64 = be64(d + 8);
    h->packetid = be32(d + 16);
    h->size = kGvspExtHeaderSize;
  } else {
    h->block_id64 = 0;
    h->packetid = be24(d + 5);
    h->size = kGvspHeaderSize;
  }
  return 0;
}

int gvsp_parse_leader(const uint8_t* d, size_t n, gvsp_leader_t* l) {
  if (!l || gvsp_parse_header(d, n, &l->header) != 0) return -1;
  const size_t at = (size_t)l->header.size;
  if (n < at + (size_t)(kGvspLeaderSize - kGvspHeaderSize)) return -1;
  l->fieldinfo = be16(d + at);
  l->payloadtype = be16(d + at + 2);
  l->timestamp = be64(d + at + 4);
  l->pixelformat = be32(d + at + 12);
  l->sizeX = be32(d + at + 16);
  l->sizeY = be32(d + at + 20);
  l->offsetX = be32(d + at + 24);
  l->offsetY = be32(d + at + 28);
  l->paddingX = be16(d + at + 32);
  l->paddingY = be16(d + at + 34);
  return 0;
}

const gige_format_t* gige_format(uint32_t code) {
  for (const gige_format_t& f : kFormats)
    if (f.code == code) return &f;
  return nullptr;
}

const char* gvsp_payload_type_name(uint16_t type) {
  static const char* const kNames[] = {"no data", "image", "raw data", "file", "chunk data", "extended chunk data",
                                       "JPEG", "JPEG 2000", "H.264", "multi-zone image", "multi-part"};
  const uint16_t base = type & (uint16_t)~kGvspPayloadExtendedChunk;
  if (base < sizeof(kNames) / sizeof(kNames[0])) return kNames[base];
  return "unknown";
}

const char* gige_format_name(uint32_t code) {
  if (const gige_format_t* f = gige_format(code)) return f->name;
  for (const auto& n : kUnshownNames)
    if (n.code == code) return n.name;
  return "unknown";
}

int gige2V4L(uint32_t code) {
  const gige_format_t* f = gige_format(code);
  return f ? f->fmt : 0;
}

int64_t gige_picture_bytes(uint32_t code, int64_t width, int64_t height) {
  const gige_format_t* f = gige_format(code);
  if (!f || width <= 0 || height <= 0 || width > kMaxCalcSide || height > kMaxCalcSide) return 0;
  if (f->wire_bits == 0) return calc_image_size(f->fmt, width, height);
  return (width * height * f->wire_bits + 7) / 8;
}

int64_t gige_unpack_grey(gige_packing packing, const uint8_t* src, int64_t n, uint16_t* out, int64_t pixels) {
  if (!out || pixels <= 0) return 0;
  if (!src || n < 0) n = 0;
  int64_t done = 0;
  switch (packing) {
    case gige_packing::gev10:
    case gige_packing::gev12: {
      // A B pixels in three bytes: the high bits of A, the low bits of both
      // (A's in the low nibble), the high bits of B.
      const bool ten = packing == gige_packing::gev10;
      for (int64_t i = 0; i + 3 <= n && done < pixels; i += 3) {
        const uint8_t b0 = src[i], b1 = src[i + 1], b2 = src[i + 2];
        out[done++] = ten ? (uint16_t)((b0 << 2) | (b1 & 0x03)) : (uint16_t)((b0 << 4) | (b1 & 0x0F));
        if (done < pixels)
          out[done++] = ten ? (uint16_t)((b2 << 2) | ((b1 >> 4) & 0x03)) : (uint16_t)((b2 << 4) | (b1 >> 4));
      }
      break;
    }
    case gige_packing::lsb10:
    case gige_packing::lsb12: {
      const int bits = packing == gige_packing::lsb10 ? 10 : 12;
      const uint32_t mask = (1u << bits) - 1;
      uint32_t acc = 0;
      int have = 0;
      for (int64_t i = 0; i < n && done < pixels; ++i) {
        acc |= (uint32_t)src[i] << have;
        have += 8;
        if (have >= bits) {
          out[done++] = (uint16_t)(acc & mask);
          acc >>= bits;
          have -= bits;
        }
      }
      break;
    }
    case gige_packing::none:
      break;
  }
  const int64_t from_bytes = done;
  while (done < pixels) out[done++] = 0;
  return from_bytes;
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
    case AV_PIX_FMT_BAYER_GRBG8:
    case AV_PIX_FMT_BAYER_RGGB8:
    case AV_PIX_FMT_BAYER_GBRG8:
    case AV_PIX_FMT_BAYER_BGGR8:
    case AV_PIX_FMT_GRAY8:
      return width * height;
    case AV_PIX_FMT_GRAY10LE:
    case AV_PIX_FMT_GRAY12LE:
    case AV_PIX_FMT_GRAY16LE:
      return width * height * 2;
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
  // Only images are pictures; chunk data after an image's bytes is left out.
  if ((l.payloadtype & ~kGvspPayloadExtendedChunk) != kGvspPayloadImage) {
    refused_payload_type = l.payloadtype;
    counters.refused_leaders++;
    return gvsp_event::leader_refused;
  }
  const gige_format_t* info = gige_format(l.pixelformat);
  const int fmt = info ? info->fmt : 0;
  int64_t w = l.sizeX, hgt = l.sizeY;
  // A camera that sends NV12 as Mono8 marks it with an odd height: the
  // picture's true height is two thirds of it.
  const bool nv12_as_mono = l.pixelformat == kGigeMono8 && (hgt & 1);
  if (nv12_as_mono) hgt = 2 * hgt / 3;
  const bool sane = w <= kMaxSide && hgt <= kMaxSide;
  const int64_t size = sane ? gige_picture_bytes(l.pixelformat, w, hgt) : 0;
  // A true Mono8 picture fills the luma plane only; its chroma stays neutral.
  // Its packets may fill nothing else.
  const bool luma_only = l.pixelformat == kGigeMono8 && !nv12_as_mono;
  // The bytes of a line as sent, where lines are whole bytes of one plane:
  // only then can the leader's padding after each line be told apart.
  int64_t line = 0;
  if (info && sane && (luma_only || fmt != kGigeFmtNv12)) {
    const int64_t bits = info->wire_bits ? w * info->wire_bits
                         : luma_only     ? w * 8
                         : fmt == kGigeFmtRgb24 ? w * 24
                                                : w * 16;
    if (bits % 8 == 0) line = bits / 8;
  }
  const int64_t padding = line > 0 ? l.paddingX : 0;
  const int64_t sent = !sane ? 0 : line > 0 ? (line + padding) * hgt : (luma_only ? w * hgt : size);
  if (fmt == 0 || size <= 0 || size > max_bytes_ || sent > max_bytes_) {
    if (fmt == 0) refused_code = l.pixelformat;
    counters.refused_leaders++;
    return gvsp_event::leader_refused;
  }
  const int64_t buffer = std::max(size, sent);
  if (block_ && (int64_t)block_->alloc_size < buffer) {
    block_Release(block_);
    block_ = nullptr;
  }
  if (!block_) block_ = picture_block(buffer);
  if (!block_) {
    counters.refused_leaders++;
    return gvsp_event::leader_refused;
  }
  width = (int)w;
  height = (int)hgt;
  pixformat = fmt;
  imagesize = size;
  code_ = l.pixelformat;
  blockid_ = gvsp_block_of(l.header);
  header_size_ = l.header.size;
  line_bytes_ = line;
  padding_ = padding;
  max_placed_id_ = 0;
  block_->i_buffer = (int)size;
  placed_.clear();
  block_->map_type = luma_only ? kGigeLumaOnly : 0;
  payload_limit_ = sent;
  // Closing up padded lines writes over the chroma plane's start.
  chroma_neutral_ = luma_only && padding == 0 && has_neutral_range(block_, payload_limit_, size);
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
  const int64_t size = (int64_t)n - h.size;
  if (size > nominal_payload) nominal_payload = (int)size;
  // Packet id 0 is the leader's; a payload carrying it has no place. A late
  // packet of another block would put that block's bytes into this picture.
  if (!start_frame_flag || !block_ || h.packetid == 0 || size <= 0 || gvsp_block_of(h) != blockid_ ||
      h.size != header_size_) {
    counters.payload_dropped++;
    return gvsp_event::payload_dropped;
  }
  const int64_t offset = (int64_t)(h.packetid - 1) * nominal_payload;
  if (offset >= payload_limit_) {
    counters.payload_dropped++;
    return gvsp_event::payload_dropped;
  }
  // The last packet of a picture may go on with the block's chunk data or
  // its end padding: only the picture's part is kept.
  const int64_t used = std::min(size, payload_limit_ - offset);
  memcpy(block_->p_buffer + offset, d + h.size, (size_t)used);
  mark_placed(h.packetid, offset, used);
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
  if (!start_frame_flag || !block_ || h.format != GVSP_FORMAT_PAYLOAD || h.packetid == 0 ||
      gvsp_block_of(h) != blockid_ || size <= 0 || offset < 0 || offset + size > payload_limit_) {
    counters.payload_dropped++;
    return gvsp_event::payload_dropped;
  }
  mark_placed(h.packetid, offset, size);
  return gvsp_event::payload;
}

void gvsp_assembler_t::fill_gaps() {
  // Packets mostly arrive in order; sort only when they did not.
  if (!std::is_sorted(placed_.begin(), placed_.end())) std::sort(placed_.begin(), placed_.end());
  // A Mono8 picture's packets carry luma only, black is 0 throughout.
  const int hole_fmt = block_->map_type == kGigeLumaOnly ? 0 : pixformat;
  int64_t cursor = 0;
  for (const auto& r : placed_) {
    if (r.first > cursor) fill_black(block_->p_buffer, hole_fmt, width, height, cursor, r.first);
    cursor = std::max(cursor, r.second);
  }
  fill_black(block_->p_buffer, hole_fmt, width, height, cursor, payload_limit_);
  placed_.clear();
  drop_padding();
  // A Mono8 picture's chroma: painted once per buffer and size, not per picture.
  const int64_t luma = block_->map_type == kGigeLumaOnly ? (int64_t)width * height : imagesize;
  if (luma < imagesize && !chroma_neutral_) {
    fill_black(block_->p_buffer, pixformat, width, height, luma, imagesize);
    if (padding_ == 0) set_neutral_range(block_, luma, imagesize);
  }
}

void gvsp_assembler_t::drop_padding() {
  if (padding_ <= 0 || line_bytes_ <= 0) return;
  uint8_t* p = block_->p_buffer;
  for (int64_t y = 1; y < height; ++y) memmove(p + y * line_bytes_, p + y * (line_bytes_ + padding_), (size_t)line_bytes_);
}

gvsp_event gvsp_assembler_t::on_trailer(const gvsp_header_t& h, uint64_t now_us, block_t** picture) {
  // A late trailer of another block does not end this picture.
  if (!start_frame_flag || !block_ || gvsp_block_of(h) != blockid_) return gvsp_event::ignored;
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
