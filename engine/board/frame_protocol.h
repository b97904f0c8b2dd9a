// The encoder board's frame packets: the CRC-8 of the board, the packet
// header, the data sections, and a byte-stream parser that finds packets in
// whatever chunks the network delivers. Pure functions over bytes: no
// sockets, no threads, so tests and fuzz targets call them directly.
#ifndef CORVANO_BOARD_FRAME_PROTOCOL_H
#define CORVANO_BOARD_FRAME_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

constexpr uint8_t kAiSync = 0xA5;
constexpr size_t kAiHeaderSize = 21;
constexpr size_t kAiBoxSize = 14;
constexpr size_t kAiPictureHeaderSize = 10;
// The largest packet, header included: the receiver's packet buffer.
constexpr size_t kAiMaxPacket = 8u * 1024 * 1024;
constexpr int kAiMaxWidth = 1920;
constexpr int kAiMaxHeight = 1080;

// tx_bits: which data sections follow the header.
enum : uint8_t { kAiTxBoxes = 1, kAiTxObject = 2, kAiTxBackground = 4, kAiTxStill = 8 };

// Picture kinds; bit n of tx_bits announces kind n.
enum ai_frame_type_t { ai_frame_type_boxs = 0, ai_frame_type_objv = 1, ai_frame_type_bgv = 2, ai_frame_type_stills = 3 };

// The board's CRC-8 over length bytes (start 0, no final XOR).
uint8_t crc8(const void* data, size_t length);
extern const uint8_t crc8_table[256];

struct ai_protocol_header_t {
  uint8_t sync1, sync2;
  uint8_t crc8_header;
  uint8_t crc8_data_packet;
  uint8_t frame_count;
  uint32_t packet_length;
  int16_t frame_width, frame_height;
  uint8_t tx_bits;
  uint8_t fps_track;
  uint8_t delete_last_fg;
  uint8_t use_prev_bg;
  uint32_t time_stamp;
};

struct object_box_t {
  uint8_t class_id;
  uint8_t id;
  int16_t x, y, w, h;
  int16_t scale_w, scale_h;
};

// A compressed picture inside a packet; frame_bits points into the packet.
struct enc_frame_view_t {
  uint8_t crc8;
  uint8_t is_iframe;
  int16_t pic_width, pic_height;
  int32_t data_size;
  const uint8_t* frame_bits;
};

// Reads the 21 header bytes (little-endian, packed).
void ai_header_read(const uint8_t* bytes, ai_protocol_header_t* h);
// Writes a header; the CRC fields are taken as given.
void ai_header_write(const ai_protocol_header_t& h, uint8_t* bytes);
// 0 when the frame size of the header is one the receiver accepts (1..1920
// by 1..1080), -1 otherwise.
int rxParams_valid(const ai_protocol_header_t& h);

// The sections of one packet, read from its data bytes.
struct ai_packet_view_t {
  std::vector<object_box_t> boxes;
  bool has_object = false, has_picture = false;
  // The picture of bit 2 or bit 3; a still when bit 3 is set.
  bool picture_is_still = false;
  enc_frame_view_t object{};
  enc_frame_view_t picture{};
};

enum ai_sections_result_t {
  ai_sections_ok = 0,
  ai_sections_short = -1,      // a section reaches past the packet's end
  ai_sections_bad_size = -2,   // a negative data_size
  ai_sections_bad_crc = -3,    // a picture's own CRC does not match
};
// Splits the data bytes (the packet_length - 21 bytes after the header) into
// sections. Every count and size is checked in 64-bit arithmetic against the
// bytes left before anything is read.
int ai_parse_sections(const ai_protocol_header_t& h, const uint8_t* data, size_t size, ai_packet_view_t* out);

// What the parser reports after a call that ended on an event.
enum ai_parse_event_t {
  ai_parse_none = 0,
  ai_parse_packet,        // a complete packet with good CRCs and frame size
  ai_parse_bad_header,    // header CRC mismatch: one byte dropped, rescanning
  ai_parse_bad_length,    // packet_length outside 21..max: one byte dropped
  ai_parse_bad_data_crc,  // packet dropped
  ai_parse_bad_size,      // frame size not accepted: packet dropped
};

// Finds packets in a byte stream. Feed it the stream in any chunks; after a
// packet event the packet stays readable until the next call. The buffer
// grows to the largest packet seen, never beyond max_packet.
class ai_frame_parser_t {
 public:
  explicit ai_frame_parser_t(size_t max_packet = kAiMaxPacket);

  // Takes bytes until an event: returns how many were taken; *ev tells what
  // happened (ai_parse_none when all n bytes were taken without one).
  size_t feed(const uint8_t* data, size_t n, ai_parse_event_t* ev);

  // Zero-copy form for a consumer that moves bytes out of a ring: at most
  // want() bytes go to write_ptr(), then commit(count).
  size_t want() const;
  uint8_t* write_ptr();
  ai_parse_event_t commit(size_t count);

  const ai_protocol_header_t& header() const { return hdr_; }
  const uint8_t* packet() const { return buf_.data(); }
  size_t packet_size() const { return hdr_.packet_length; }
  const uint8_t* data() const { return buf_.data() + kAiHeaderSize; }
  size_t data_size() const { return hdr_.packet_length - kAiHeaderSize; }
  size_t max_packet() const { return max_packet_; }
  void reset();

 private:
  enum state_t { SYNC1_STATE = 0, SYNC2_STATE = 1, REST_HDR_STATE = 2, PACKET_READ = 4, SKIP_STATE = 6 };
  ai_parse_event_t header_done();
  ai_parse_event_t data_done();
  // Drops the first buffered header byte and rescans the rest for a sync.
  void resync();

  size_t max_packet_;
  std::vector<uint8_t> buf_;
  size_t have_ = 0;
  size_t skip_left_ = 0;
  state_t state_ = SYNC1_STATE;
  ai_protocol_header_t hdr_{};
};

#endif
