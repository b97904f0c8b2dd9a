// RTP and RFC 4175 payload reading, and the picture assembler.
#include "stan82_rtp.h"

#include <string.h>

extern "C" {
#include <libavutil/buffer.h>
}

namespace {

constexpr uint8_t kRtpVersion = 2;
constexpr size_t kExtSeqBytes = 2;
constexpr size_t kSegmentHeaderBytes = 6;
constexpr uint16_t kTopBit = 0x8000;
// A sequence jump beyond this is a restarted sender, not a loss.
constexpr uint32_t kMaxCountedGap = 3000;

inline uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// Black in Cb Y Cr Y order: Y at 16 (64 at 10 bits), both chroma at the
// middle. One group, then what is already written copied onto the rest in
// doubling steps.
void fill_black(uint8_t* p, size_t n, int depth) {
  static const uint8_t group8[kStan82PixelGroupBytes] = {0x80, 0x10, 0x80, 0x10};
  static const uint8_t group10[kStan82PixelGroupBytes10] = {0x80, 0x04, 0x08, 0x00, 0x40};
  const uint8_t* group = depth == 10 ? group10 : group8;
  const size_t group_len = depth == 10 ? sizeof(group10) : sizeof(group8);
  size_t done = n < group_len ? n : group_len;
  memcpy(p, group, done);
  while (done < n) {
    size_t step = done < n - done ? done : n - done;
    memcpy(p + done, p, step);
    done += step;
  }
}

}  // namespace

void stan82_unpack10(const uint8_t* src, size_t src_stride, int width, int height, uint16_t* y, int y_stride,
                     uint16_t* cb, int cb_stride, uint16_t* cr, int cr_stride) {
  for (int r = 0; r < height; ++r) {
    const uint8_t* g = src + (size_t)r * src_stride;
    uint16_t* yl = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(y) + (size_t)r * y_stride);
    uint16_t* bl = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(cb) + (size_t)r * cb_stride);
    uint16_t* rl = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(cr) + (size_t)r * cr_stride);
    for (int x = 0; x < width; x += 2, g += kStan82PixelGroupBytes10) {
      bl[x / 2] = (uint16_t)(g[0] << 2 | g[1] >> 6);
      yl[x] = (uint16_t)((g[1] & 0x3F) << 4 | g[2] >> 4);
      rl[x / 2] = (uint16_t)((g[2] & 0x0F) << 6 | g[3] >> 2);
      if (x + 1 < width) yl[x + 1] = (uint16_t)((g[3] & 0x03) << 8 | g[4]);
    }
  }
}

int stan82_rtp_parse(const uint8_t* data, size_t len, stan82_rtp_t* out) {
  if (!data || len < kRtpFixedHeader) return -1;
  if ((data[0] >> 6) != kRtpVersion) return -1;
  size_t header = kRtpFixedHeader + (size_t)(data[0] & 0x0F) * 4;
  if (len < header) return -1;
  if (data[0] & 0x10) {
    // Header extension: 16-bit profile, 16-bit length in 32-bit words.
    if (len < header + 4) return -1;
    header += 4 + (size_t)be16(data + header + 2) * 4;
    if (len < header) return -1;
  }
  size_t end = len;
  if (data[0] & 0x20) {
    size_t pad = data[len - 1];
    if (pad == 0 || pad > len - header) return -1;
    end -= pad;
  }
  out->marker = data[1] >> 7;
  out->payload_type = data[1] & 0x7F;
  out->seq = be16(data + 2);
  out->timestamp = be32(data + 4);
  out->payload = data + header;
  out->payload_len = end - header;
  return 0;
}

int stan82_payload_headers(const uint8_t* payload, size_t len, uint16_t* ext_seq, stan82_segment_t* segs, int max,
                           size_t* data_at) {
  if (!payload || len < kExtSeqBytes + kSegmentHeaderBytes) return -1;
  *ext_seq = be16(payload);
  size_t at = kExtSeqBytes;
  int count = 0;
  for (;;) {
    if (count >= max || len - at < kSegmentHeaderBytes) return -1;
    const uint8_t* h = payload + at;
    uint16_t line = be16(h + 2), offset = be16(h + 4);
    segs[count].length = be16(h);
    segs[count].field = (line & kTopBit) != 0;
    segs[count].line = line & ~kTopBit;
    segs[count].offset = offset & ~kTopBit;
    ++count;
    at += kSegmentHeaderBytes;
    if (!(offset & kTopBit)) break;  // no continuation: pixel data follows
  }
  *data_at = at;
  return count;
}

void stan82_picture_free(stan82_picture_t* p) {
  if (!p) return;
  av_buffer_unref(&p->buf);
  p->data = nullptr;
}

stan82_assembler_t::~stan82_assembler_t() {
  if (open_) stan82_picture_free(&cur_);
  for (stan82_picture_t& p : done_) stan82_picture_free(&p);
  // Pictures still out keep the pool alive until they come back.
  av_buffer_pool_uninit(&pool_);
}

void stan82_assembler_t::set_geometry(int width, int height, int payload_type, int depth) {
  next_width_ = width;
  next_height_ = height;
  payload_type_ = payload_type;
  next_depth_ = depth == 10 ? 10 : 8;
}

bool stan82_assembler_t::begin(uint32_t timestamp) {
  if (next_width_ <= 0 || next_height_ <= 0) return false;
  // 64-bit arithmetic: the announced size comes from the network. Its
  // limits were checked where it was read; the size is fixed from here to
  // the end of this picture.
  const size_t stride = stan82_line_bytes(next_width_, next_depth_);
  const size_t size = stride * (size_t)next_height_;
  if (!pool_ || pool_size_ != size + kStan82PicturePadding) {
    av_buffer_pool_uninit(&pool_);
    pool_size_ = size + kStan82PicturePadding;
    pool_ = av_buffer_pool_init(pool_size_, nullptr);
    if (!pool_) return false;
  }
  AVBufferRef* buf = av_buffer_pool_get(pool_);
  if (!buf) return false;
  // Lost datagrams leave black, never an older picture or what the heap
  // held before.
  fill_black(buf->data, pool_size_, next_depth_);
  cur_ = stan82_picture_t{buf, buf->data, next_width_, next_height_, next_depth_, (int)stride, size, timestamp, 0};
  open_ = true;
  gap_ = false;
  return true;
}

void stan82_assembler_t::finish() {
  if (!open_) return;
  done_.push_back(cur_);
  stats_.pictures++;
  if (!cur_.complete) stats_.incomplete++;
  cur_ = stan82_picture_t{};
  open_ = false;
}

void stan82_assembler_t::count_sequence(uint32_t ext_seq) {
  // Losses are counted on the low 16 bits with a local roll-over count:
  // some senders leave the extended (high) half at 0 for ever, and a gap
  // of more than 65535 datagrams is a restarted sender anyway.
  const uint16_t seq = (uint16_t)ext_seq;
  if (have_seq_) {
    const uint16_t gap = (uint16_t)(seq - (uint16_t)next_seq_);
    if (gap != 0 && gap <= kMaxCountedGap) {
      stats_.lost += gap;
      gap_ = true;
    }
    // Late or repeated datagrams (a gap "backwards") leave the count alone;
    // a forward jump too large to be loss restarts it.
    if (gap <= kMaxCountedGap || gap < 0x8000) next_seq_ += (uint32_t)gap + 1;
  } else {
    next_seq_ = ext_seq + 1;
  }
  have_seq_ = true;
}

int stan82_assembler_t::push(const uint8_t* data, size_t len) {
  stan82_rtp_t rtp;
  uint16_t ext_seq = 0;
  stan82_segment_t segs[kStan82MaxSegments];
  size_t data_at = 0;
  int nseg = -1;
  if (len >= kStan82MinDatagram && stan82_rtp_parse(data, len, &rtp) == 0 &&
      (payload_type_ < 0 || rtp.payload_type == payload_type_))
    nseg = stan82_payload_headers(rtp.payload, rtp.payload_len, &ext_seq, segs, kStan82MaxSegments, &data_at);
  if (nseg < 0) {
    stats_.refused++;
    return -1;
  }
  const size_t before = done_.size();

  if (open_ && rtp.timestamp != cur_.timestamp) finish();
  // The tail of a picture that was already complete at its last line.
  if (!open_ && have_done_ts_ && rtp.timestamp == done_ts_) {
    count_sequence((uint32_t)ext_seq << 16 | rtp.seq);
    return (int)(done_.size() - before);
  }
  if (!open_) {
    if (!begin(rtp.timestamp)) {
      // No size known yet (or no memory): nothing to place it in.
      stats_.refused++;
      return done_.size() > before ? (int)(done_.size() - before) : -1;
    }
    // A picture whose first datagram is not its top left lost its head.
    if (segs[0].line != 0 || segs[0].offset != 0) gap_ = true;
  }
  count_sequence((uint32_t)ext_seq << 16 | rtp.seq);
  stats_.datagrams++;

  const uint8_t* pixels = rtp.payload + data_at;
  size_t remaining = rtp.payload_len - data_at;
  const size_t stride = (size_t)cur_.stride;
  const size_t group = cur_.depth == 10 ? kStan82PixelGroupBytes10 : kStan82PixelGroupBytes;
  bool last_line_filled = false;
  for (int i = 0; i < nseg; ++i) {
    const stan82_segment_t& s = segs[i];
    size_t length = (size_t)s.length;
    // A datagram cut short: keep what arrived, in whole pixel groups.
    if (length > remaining) length = remaining - remaining % group;
    const size_t start = (size_t)(s.offset / 2) * group;
    // Segments start on a pixel group and hold whole groups; only the last
    // segment of an odd-width 8-bit line ends with half a group, as senders
    // pack such lines (a 10-bit line always ends on a whole group).
    const bool line_end = start + length == stride;
    const bool whole_groups = length % group == 0 || (line_end && cur_.width % 2 == 1 && cur_.depth == 8);
    if (s.field || s.line >= cur_.height || s.offset % 2 != 0 || !whole_groups || start + length > stride) {
      stats_.bad_segments++;
      break;
    }
    memcpy(cur_.data + (size_t)s.line * stride + start, pixels, length);
    if (s.line == cur_.height - 1 && line_end) last_line_filled = true;
    pixels += length;
    remaining -= length;
  }
  if (last_line_filled || rtp.marker) {
    cur_.complete = !gap_;
    have_done_ts_ = true;
    done_ts_ = cur_.timestamp;
    finish();
  }
  return (int)(done_.size() - before);
}

bool stan82_assembler_t::take(stan82_picture_t* out) {
  if (done_.empty()) return false;
  *out = done_.front();
  done_.pop_front();
  return true;
}
