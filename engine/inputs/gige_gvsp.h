// GigE Vision streaming (GVSP): the packet layouts, the camera's pixel
// formats as the engine shows them, and the assembler that puts a picture
// together from the leader, payload and trailer packets of one block.
// Pure functions over bytes: no sockets, no threads.
#ifndef CORVANO_GIGE_GVSP_H
#define CORVANO_GIGE_GVSP_H

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

struct block_t;

// Packet formats of the header.
enum { GVSP_FORMAT_LEADER = 1, GVSP_FORMAT_TRAILER = 2, GVSP_FORMAT_PAYLOAD = 3 };
// The header's format byte: its top bit marks the extended-id header of
// GigE Vision 2 (64-bit block id, 32-bit packet id, 20 bytes).
constexpr uint8_t kGvspExtendedIdFlag = 0x80;
// Payload types of a leader: an image, optionally with chunk data after the
// picture's bytes (the extended-chunk flag).
constexpr uint16_t kGvspPayloadImage = 0x0001;
constexpr uint16_t kGvspPayloadExtendedChunk = 0x4000;

// Camera pixel-format codes the engine shows.
constexpr uint32_t kGigeMono8 = 0x01080001;
constexpr uint32_t kGigeYuv422Packed = 0x0210001F;  // U Y V Y
constexpr uint32_t kGigeYuyvPacked = 0x02100018;    // Y U Y V (the engine's own code)
constexpr uint32_t kGigeYuv422YuyvPacked = 0x02100032;  // Y U Y V (the standard's code)
constexpr uint32_t kGigeRgb8Packed = 0x02180014;
constexpr uint32_t kGigeNv12 = 0x8010000A;
constexpr uint32_t kGigeBayerGR8 = 0x01080008;
constexpr uint32_t kGigeBayerRG8 = 0x01080009;
constexpr uint32_t kGigeBayerGB8 = 0x0108000A;
constexpr uint32_t kGigeBayerBG8 = 0x0108000B;
// Grey of 10, 12 or 16 bits in two little-endian bytes a pixel.
constexpr uint32_t kGigeMono10 = 0x01100003;
constexpr uint32_t kGigeMono12 = 0x01100005;
constexpr uint32_t kGigeMono16 = 0x01100007;
// Two pixels in three bytes, the low bits of both in the middle byte.
constexpr uint32_t kGigeMono10Packed = 0x010C0004;
constexpr uint32_t kGigeMono12Packed = 0x010C0006;
// Pixels one after another in a little-endian bit stream.
constexpr uint32_t kGigeMono10p = 0x010A0046;
constexpr uint32_t kGigeMono12p = 0x010C0047;

// Engine (FFmpeg) pixel-format numbers they map to; 0 = not shown.
constexpr int kGigeFmtYuyv = 1;   // AV_PIX_FMT_YUYV422
constexpr int kGigeFmtRgb24 = 2;  // AV_PIX_FMT_RGB24
constexpr int kGigeFmtUyvy = 15;  // AV_PIX_FMT_UYVY422
constexpr int kGigeFmtNv12 = 23;  // AV_PIX_FMT_NV12

constexpr int kGvspHeaderSize = 8;
constexpr int kGvspExtHeaderSize = 20;
constexpr int kGvspLeaderSize = 44;  // with the 8-byte header; 12 more with the extended one
// Largest picture the assembler holds (a 4K picture at 4 bytes a pixel, or
// an 8K Mono8 one); a leader that asks for more is refused.
constexpr int64_t kGigeMaxPictureBytes = 3840LL * 2160 * 4;
// Neutral chroma: a Mono8 picture is kept as NV12 with colourless chroma.
constexpr uint8_t kGigeNeutralChroma = 0x80;
// block_t.map_type of a picture whose luma plane is all the camera sent
// (Mono8): shown as grey, recorded as NV12 with neutral chroma.
constexpr int kGigeLumaOnly = 1;

struct gvsp_header_t {
  uint16_t status;
  uint16_t blockid;   // the block id of the 8-byte header (flags in the extended one)
  uint8_t format;     // without the extended-id flag
  uint32_t packetid;  // 24 bits, 32 in the extended header
  bool extended;
  uint64_t block_id64;  // the extended header's block id
  int size;             // bytes of the header: 8 or 20
};
// The block a packet belongs to, in either header.
inline uint64_t gvsp_block_of(const gvsp_header_t& h) { return h.extended ? h.block_id64 : h.blockid; }

struct gvsp_leader_t {
  gvsp_header_t header;
  uint16_t fieldinfo;
  uint16_t payloadtype;
  uint64_t timestamp;
  uint32_t pixelformat;
  uint32_t sizeX;
  uint32_t sizeY;
  uint32_t offsetX;
  uint32_t offsetY;
  uint16_t paddingX;
  uint16_t paddingY;
};

// 0 when the datagram holds a header (and, for the leader, a whole leader).
int gvsp_parse_header(const uint8_t* d, size_t n, gvsp_header_t* h);
int gvsp_parse_leader(const uint8_t* d, size_t n, gvsp_leader_t* l);

// How a camera format unpacks into the picture the display is given.
enum class gige_packing { none, gev10, gev12, lsb10, lsb12 };

// A camera pixel format the engine shows.
struct gige_format_t {
  uint32_t code;
  const char* name;      // the GenICam name
  int fmt;               // engine (FFmpeg) format of the picture shown
  int wire_bits;         // bits a pixel as the camera sends it; 0: the sizes of calc_image_size
  gige_packing packing;  // none: the picture is shown as sent
  const char* raw_name;  // FFmpeg's name for the picture's bytes as recorded; null: none has them
};
// Null for a code not shown.
const gige_format_t* gige_format(uint32_t code);
// The name of a leader's payload type ("chunk data", ...), or "unknown".
const char* gvsp_payload_type_name(uint16_t type);
// The GenICam name of a code (shown or not), or "unknown".
const char* gige_format_name(uint32_t code);

// The engine pixel format for a camera code; 0 for a code not shown.
int gige2V4L(uint32_t code);
// Picture bytes of a format at a size (64-bit); 0 for format 0, a side <= 0
// or a side beyond 2^24.
// NV12 rounds its chroma plane up for odd sizes, so every plane fits.
int64_t calc_image_size(int fmt, int64_t width, int64_t height);
// Bytes a picture of a camera format holds as the assembler delivers it
// (lines without padding); 0 for a code not shown or sides out of range.
int64_t gige_picture_bytes(uint32_t code, int64_t width, int64_t height);

// Unpacks `n` bytes of a packed grey picture (gev10/gev12/lsb10/lsb12) into
// `pixels` 16-bit values, low bits set; pixels the bytes do not reach are 0.
// Returns the pixels written from the bytes.
int64_t gige_unpack_grey(gige_packing packing, const uint8_t* src, int64_t n, uint16_t* out, int64_t pixels);

// What one datagram did to the assembler.
enum class gvsp_event {
  ignored,         // not GVSP, or a packet nothing waits for
  leader,          // a picture is being collected
  leader_refused,  // leader too short, no image, format not shown, or size out of range
  payload,         // payload placed
  payload_dropped, // payload outside the picture, id 0, or no picture
  picture,         // trailer: a picture is finished
};

struct gvsp_counters_t {
  uint64_t datagrams;
  uint64_t leaders;
  uint64_t refused_leaders;
  uint64_t payload_placed;
  uint64_t payload_dropped;
  uint64_t pictures;
  // Payload ids of finished pictures that never arrived (the trailer's id
  // tells how many there were).
  uint64_t missing_packets;
};

// Collects one block at a time. A finished picture comes out of feed() as a
// block the caller owns: p_buffer = the picture bytes (lines without the
// leader's padding), i_buffer = its size, width, height, fmt = engine format,
// i_codec = the camera's code, map_type = kGigeLumaOnly for Mono8, i_pts and
// i_dts = the time given with the trailer.
class gvsp_assembler_t {
 public:
  explicit gvsp_assembler_t(int64_t max_picture_bytes = kGigeMaxPictureBytes);
  ~gvsp_assembler_t();
  gvsp_assembler_t(const gvsp_assembler_t&) = delete;
  gvsp_assembler_t& operator=(const gvsp_assembler_t&) = delete;

  gvsp_event feed(const uint8_t* d, size_t n, uint64_t now_us, block_t** picture);

  // Receiving straight into the picture. A receiver that has the network put
  // a payload packet's bytes at their place itself (one copy instead of two)
  // asks where a packet goes, then reports what arrived there.
  //
  // Where payload packet `id` of the block being collected goes: its offset
  // in picture_bytes() and how many bytes fit there (a full packet, less at
  // the picture's end). False without a block, while the full packet size is
  // unknown, for id 0 or an id past the picture.
  bool payload_place(uint32_t id, int64_t* offset, int64_t* room) const;
  // The bytes of the picture being collected (null without one); valid until
  // the next feed() or placed_in_picture().
  uint8_t* picture_bytes() const;
  uint64_t block_id() const { return blockid_; }
  // Header bytes of the block's packets (8, or 20 in extended-id mode).
  int header_size() const { return header_size_; }
  // The first id past every payload placed in this block so far: the places
  // from here on hold nothing yet.
  uint32_t next_payload_id() const { return max_placed_id_ + 1; }
  // A payload packet (header h, `size` bytes) that already lies at `offset`
  // of picture_bytes(): counted and marked as placed, as feed() does. Checked
  // like a fed packet; a packet that does not belong there is dropped.
  gvsp_event placed_in_picture(const gvsp_header_t& h, int64_t offset, int64_t size);

  // The current block, from its leader.
  int width = 0;
  int height = 0;
  int pixformat = 0;
  int64_t imagesize = 0;
  int start_frame_flag = 0;
  // Code of the last leader refused for its format, and the payload type of
  // the last leader refused for not being an image (for the log).
  uint32_t refused_code = 0;
  int refused_payload_type = -1;
  // Size of a full payload packet: every packet of a block but its last has
  // it, so a packet's place is its id less one times this size, whether the
  // packet before it arrived or not. Taken from the block before (or, on the
  // first block, from the largest packet so far).
  int nominal_payload = 0;
  gvsp_counters_t counters{};

 private:
  gvsp_event on_leader(const uint8_t* d, size_t n);
  gvsp_event on_payload(const gvsp_header_t& h, const uint8_t* d, size_t n);
  // Records payload bytes [offset, offset + size) of packet `id` as placed.
  void mark_placed(uint32_t id, int64_t offset, int64_t size);
  gvsp_event on_trailer(const gvsp_header_t& h, uint64_t now_us, block_t** picture);
  // Paints what no packet of the block covered black.
  void fill_gaps();
  // Closes up the lines of a padded picture.
  void drop_padding();

  int64_t max_bytes_;
  block_t* block_ = nullptr;
  uint32_t code_ = 0;
  // Payload bytes end here: the whole picture, or a Mono8 picture's luma.
  int64_t payload_limit_ = 0;
  // The block's chroma plane is neutral already (a Mono8 picture before).
  bool chroma_neutral_ = false;
  uint64_t blockid_ = 0;
  int header_size_ = kGvspHeaderSize;
  // Bytes of a line as sent without its padding, and the padding after it
  // (0 where lines are not whole bytes or the format has planes).
  int64_t line_bytes_ = 0;
  int64_t padding_ = 0;
  uint32_t max_placed_id_ = 0;
  uint64_t placed_in_block_ = 0;
  int block_max_payload_ = 0;
  // Byte ranges of the picture that packets filled, in arrival order.
  std::vector<std::pair<int64_t, int64_t>> placed_;
};

#endif
