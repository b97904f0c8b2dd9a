// RTP datagrams carrying uncompressed 8- or 10-bit YCbCr 4:2:2 video (RFC 4175),
// and the assembler that places their line segments into pictures. Pure:
// bytes in, pictures out; no sockets, no threads, no clock.
#ifndef CORVANO_STAN82_RTP_H
#define CORVANO_STAN82_RTP_H

#include <stddef.h>
#include <stdint.h>

#include <deque>

struct AVBufferRef;
struct AVBufferPool;

constexpr size_t kRtpFixedHeader = 12;
// RTP header, extended sequence number and one segment header: the least a
// datagram of this payload can be.
constexpr size_t kStan82MinDatagram = 20;
// 4:2:2: two pixels share one group (Cb Y Cr Y) of four bytes at 8 bits,
// of five at 10 bits (four 10-bit samples, most significant bit first).
constexpr int kStan82PixelGroupBytes = 4;
constexpr int kStan82PixelGroupBytes10 = 5;
constexpr int kStan82BytesPerPixel = 2;
// Bytes of a picture line of `width` pixels as it travels.
inline size_t stan82_line_bytes(int width, int depth) {
  return depth == 10 ? (size_t)(width + 1) / 2 * kStan82PixelGroupBytes10 : (size_t)width * kStan82BytesPerPixel;
}
// Unpacks 10-bit pixel groups (lines of stan82_line_bytes) into planar
// 16-bit samples: luma width × height, each chroma plane half as wide.
// Line sizes in bytes.
void stan82_unpack10(const uint8_t* src, size_t src_stride, int width, int height, uint16_t* y, int y_stride,
                     uint16_t* cb, int cb_stride, uint16_t* cr, int cr_stride);
// Segment headers one datagram may carry (more cannot fit a 64 KB datagram
// with pixel data).
constexpr int kStan82MaxSegments = 64;
// Spare bytes behind every picture: scalers read whole pixel groups, which
// runs two bytes past the end of an odd-width line.
constexpr int kStan82PicturePadding = 64;

struct stan82_rtp_t {
  int marker;
  int payload_type;
  uint16_t seq;
  uint32_t timestamp;
  const uint8_t* payload;
  size_t payload_len;
};

// Reads an RTP header (version 2, CSRCs, header extension and padding
// honoured). 0 with *out filled, -1 for anything that is not such a datagram.
int stan82_rtp_parse(const uint8_t* data, size_t len, stan82_rtp_t* out);

struct stan82_segment_t {
  int length;  // bytes of pixel data
  int field;   // second-field bit
  int line;    // from 0 at the top
  int offset;  // pixels from the left
};

// Reads the payload's extended sequence number and segment headers. Returns
// the number of headers (1..max) and sets *data_at to the first pixel byte;
// -1 when the headers run past the payload or there are more than `max`.
int stan82_payload_headers(const uint8_t* payload, size_t len, uint16_t* ext_seq, stan82_segment_t* segs, int max,
                           size_t* data_at);

// A finished picture: `data` lives in the reference-counted `buf`, which
// belongs to whoever takes the picture (stan82_picture_free, or hand `buf`
// on as an FFmpeg frame's buffer). Buffers come from a pool, so a steady
// stream does not map fresh memory for every picture.
struct stan82_picture_t {
  AVBufferRef* buf;
  uint8_t* data;
  int width, height;
  int depth;        // 8 or 10 bits
  int stride;       // stan82_line_bytes, lines packed as the sender packs them
  size_t size;      // stride × height
  uint32_t timestamp;
  int complete;     // every datagram of the picture arrived
};

void stan82_picture_free(stan82_picture_t* p);

struct stan82_assembler_stats_t {
  uint64_t datagrams;      // taken for a picture
  uint64_t refused;        // not RTP, wrong payload type, bad headers
  uint64_t bad_segments;   // segments (and the rest of their datagram) dropped
  uint64_t lost;           // gaps in the extended sequence number
  uint64_t pictures;       // handed out
  uint64_t incomplete;     // of which with missing datagrams
};

// Puts the datagrams of one stream together into pictures. A picture keeps
// the geometry it started with, whatever set_geometry says meanwhile, so no
// segment can land outside its buffer. Missing pieces stay black.
class stan82_assembler_t {
 public:
  stan82_assembler_t() = default;
  ~stan82_assembler_t();
  stan82_assembler_t(const stan82_assembler_t&) = delete;
  stan82_assembler_t& operator=(const stan82_assembler_t&) = delete;

  // Size, depth (8 or 10) and payload type (-1: any) of the pictures from
  // the next one on. 0 × 0 stops the assembly: datagrams are then refused.
  void set_geometry(int width, int height, int payload_type, int depth = 8);

  // Takes one whole datagram (RTP header included). Returns how many
  // pictures it finished (take them with take()), -1 when it was refused.
  // A picture ends when its last line is filled or at the marker bit; a
  // datagram of a new time stamp ends an unfinished one as incomplete.
  int push(const uint8_t* data, size_t len);

  // Oldest finished picture, if any: ownership of its data passes to the caller.
  bool take(stan82_picture_t* out);

  const stan82_assembler_stats_t& stats() const { return stats_; }

 private:
  bool begin(uint32_t timestamp);
  void finish();
  void count_sequence(uint32_t ext_seq);

  int next_width_ = 0, next_height_ = 0, payload_type_ = -1, next_depth_ = 8;
  stan82_picture_t cur_{};
  bool open_ = false;
  bool gap_ = false;  // a datagram of the open picture went missing
  bool have_done_ts_ = false;
  uint32_t done_ts_ = 0;  // time stamp of the last picture ended by its content
  bool have_seq_ = false;
  uint32_t next_seq_ = 0;
  std::deque<stan82_picture_t> done_;
  AVBufferPool* pool_ = nullptr;
  size_t pool_size_ = 0;
  stan82_assembler_stats_t stats_{};
};

#endif
