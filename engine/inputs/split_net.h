// Split-picture wire format: the 16-byte datagram header with its checksum,
// and the slice-layout configuration. Pure functions over bytes, shared by
// the receiver tasks, the tests and the fuzz targets.
#ifndef CORVANO_SPLIT_NET_H
#define CORVANO_SPLIT_NET_H

#include <stddef.h>
#include <stdint.h>

constexpr size_t kSplitHeaderSize = 16;
// Reassembly slots per receiver and the most slices one frame can carry.
constexpr int kSplitMaxSlices = 16;
// Bytes one slice may occupy once reassembled.
constexpr uint32_t kSplitSliceBufferSize = 2u * 1024u * 1024u;
// Largest datagram the socket task takes in.
constexpr int kSplitRxBufferSize = 2 * 1024 * 1024;

enum split_msg_type_t {
  MSG_TYPE_DATABASE = 0,
  MSG_TYPE_METHA_DATA = 1,
  MSG_TYPE_PICTURE = 2,
  MSG_TYPE_IFRAME = 3,
  MSG_TYPE_ACK = 4,
};

// The header as it travels (little-endian fields).
struct frame_param_t {
  uint8_t magic;
  uint8_t hdr_size;
  uint8_t frame_number;
  uint8_t pic_number;
  uint8_t msg_type;
  uint8_t codec_type;
  uint16_t reseved;
  uint16_t frag_total;
  uint16_t frag_number;
  uint16_t crc16;
  uint16_t data_size;
};

// The checksum senders put into the header: the table of the reflected
// polynomial 0xA001 driven by a left-shifting update. Not a textbook CRC,
// but the function every sender computes, so it stays as it is.
uint16_t split_crc16(const uint8_t* data, size_t len);
// Checksum of a 16-byte header, its crc16 field taken as 0.
uint16_t split_header_crc(const uint8_t* header);

// Results of split_parse_datagram.
enum split_parse_result_t {
  SPLIT_OK = 0,
  SPLIT_ERR_SHORT = -1,       // fewer than 16 bytes
  SPLIT_ERR_CRC = -2,         // checksum mismatch
  SPLIT_ERR_TRUNCATED = -3,   // data_size runs past the datagram's end
  SPLIT_ERR_FRAGMENT = -4,    // fragment number/total make no sense
  SPLIT_ERR_EMPTY = -5,       // a slice fragment without payload
};

// Reads and checks one datagram. On SPLIT_OK *hdr holds the header and
// *payload points at data_size bytes inside `data`.
int split_parse_datagram(const uint8_t* data, size_t len, frame_param_t* hdr, const uint8_t** payload);

// Writes a header (checksum filled in) into 16 bytes.
void split_write_header(const frame_param_t& hdr, uint8_t* out);

// One slice: where its visible part lands in the full picture, and the area
// its coded picture covers (margins included).
struct vbox_t {
  int32_t x, y, w, h;
  int32_t virt_x, virt_y, virt_w, virt_h;
};

// The slice layout of a configuration message.
struct split_config_t {
  int32_t pict_w;
  int32_t pict_h;
  int32_t n_encoders;
  vbox_t box[kSplitMaxSlices];
};

// Picture sizes beyond this are refused: 8 pool pictures of 4 bytes a pixel
// must stay allocatable.
constexpr int32_t kSplitMaxPictureSide = 8192;
// A slice is one H.264 picture: its coded size stays within what a decoder takes.
constexpr int32_t kSplitMaxSliceSide = 4096;
constexpr size_t kSplitConfigHead = 12;
constexpr size_t kSplitVboxSize = 32;

enum split_config_result_t {
  SPLIT_CFG_OK = 0,
  SPLIT_CFG_SHORT = -1,      // payload shorter than its count needs
  SPLIT_CFG_COUNT = -2,      // slice count outside 1..16
  SPLIT_CFG_SIZE = -3,       // picture size not positive, odd or too large
  SPLIT_CFG_RECT = -4,       // a rectangle outside the picture or its virtual area
};

// Parses and checks a configuration payload; nothing of *cfg may be used
// unless the result is SPLIT_CFG_OK.
int split_parse_config(const uint8_t* data, size_t len, split_config_t* cfg);
// Bytes a configuration of n slices occupies.
inline size_t split_config_size(int n) { return kSplitConfigHead + kSplitVboxSize * (size_t)n; }
// Writes a configuration (the sender's side); returns the bytes written.
size_t split_write_config(const split_config_t& cfg, uint8_t* out, size_t cap);

#endif
