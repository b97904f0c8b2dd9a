// The encoder board's command messages: request builders and reply checks,
// pure functions over bytes (no sockets) so tests and fuzzers call them
// directly. Every message starts with a 4-byte header: sync 0xA5, message
// id, 8-bit checksum (sum of all bytes with the checksum byte as 0) and the
// payload length modulo 256. Integers are little-endian.
#ifndef PLAYER_BOARD_COMMAND_H
#define PLAYER_BOARD_COMMAND_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum board_command_code_t {
  PEXO_EXTENSION_COMMANDS = 3,
  PEXO_SET_STREAMING_OPERATION = 43,
  PEXO_GET_ACTIVE_MUX_STATE = 59,
  PEXO_ACK_NACK_RESPONCE_MSG = 255,
  PEXO_GET_AI_ENCODER_PARAMS = 267,
  PEXO_SAVE_AI_ENCODE_STILLS = 281,
};

enum { REGULAR_STILLS = 0, AVG_STILLS = 1 };

constexpr uint8_t kBoardSync = 0xA5;
constexpr uint8_t kAckOk = 0xBB;
constexpr uint8_t kAckRefused = 0xCC;
constexpr unsigned short kBoardCommandPort = 3100;

// Reply sizes: the mux-state reply, the parameter record, the acknowledgement.
constexpr size_t kStreamStateReplySize = 12;
constexpr size_t kAiEncParamsSize = 79;
constexpr size_t kAckSize = 7;
constexpr size_t kAckMinSize = 6;  // the trailing byte of an ack is optional
constexpr size_t kStillsPathSize = 512;
constexpr size_t kStillsRequestSize = 523;
constexpr int kMuxCount = 8;

#pragma pack(push, 1)
struct hdrMsg_t {
  uint8_t sync;
  uint8_t commandID;
  uint8_t checkSum;
  uint8_t dataLength;
};

struct ai_enc_params {
  hdrMsg_t hdr;
  uint16_t sub_command_id;
  uint8_t bg_quality;
  uint8_t bg_mode;
  uint8_t fg_quality;
  uint8_t fg_frame_rate;
  uint8_t bg_frame_rate;
  uint32_t fg_bitrate;
  uint32_t bg_bitrate;
  uint8_t mux;
  uint8_t model_index;
  uint8_t track_fps;
  uint8_t send_bg_each_minute;
  uint16_t send_bg_duration_seconds;
  uint8_t record_to_disk;
  uint8_t enable_gutter_buffer;
  uint32_t gutter_buffer_bitrate;
  uint32_t gutter_buffer_delay;
  uint8_t stabilizer_enable;
  uint32_t stabilizer_frames_until_givesup;
  uint8_t stabilizer_matching_accurary;
  uint8_t stabilizer_prev_pos_weight;
  uint8_t tracker_enable;
  uint16_t track_frames_until_give_up;
  uint8_t track_low_detection_conf;
  uint8_t track_strong_detection_limit;
  uint8_t track_matching_accuracy;
  uint8_t draw_text;
  char model_name[30];
};
#pragma pack(pop)
static_assert(sizeof(ai_enc_params) == kAiEncParamsSize, "parameter record is 79 bytes");

// Fills the header for `code` over the real payload length (the length
// byte wraps, the checksum does not).
void mk_hdr(unsigned code, const uint8_t* payload, size_t payload_length, uint8_t header[4]);

// 8-bit sum of `data` with byte 2 counted as 0.
uint8_t board_checksum(const uint8_t* data, size_t length);

std::vector<uint8_t> build_streaming_state_request();
std::vector<uint8_t> build_ai_encode_params_request();
std::vector<uint8_t> build_set_streaming_operation(uint8_t mux, uint8_t operation);
// The 523-byte stills request; false (nothing built) for a path of 512
// bytes or more, which would lose its terminating NUL.
bool build_save_still_request(int stills_mode, const std::string& utf8_path, uint32_t avg_stills_counter,
                              std::vector<uint8_t>* out);

// How a datagram stands against the reply an exchange awaits.
enum board_reply_t {
  kReplyOk = 0,        // the awaited reply, checksum good
  kReplyBadChecksum,   // the awaited reply's id, full length, checksum wrong
  kReplyShort,         // the awaited id but fewer bytes than the reply has
  kReplyOther,         // not this exchange's reply (other id, other command)
};

// The mux-state reply: id 59, 12 bytes (more are cut off). On kReplyOk
// `muxes` (8 bytes) receives the eight entries.
board_reply_t check_streaming_state_reply(const uint8_t* data, size_t length, uint8_t muxes[kMuxCount]);
// Bit 0 of the entry of `mux`; -1 for a mux outside 0..7.
int streaming_state_of_mux(const uint8_t muxes[kMuxCount], int mux);

// The parameter reply: id 3, 79 bytes (the sub-command bytes are not read).
board_reply_t check_ai_encode_params_reply(const uint8_t* data, size_t length, ai_enc_params* out);
// The model name up to the first NUL of its 30-byte field.
std::string ai_enc_model_name(const ai_enc_params& p);

// The acknowledgement of the stills command: id 0xFF, at least 6 bytes,
// the checksum over 6 bytes (or over 7 when a seventh came). On kReplyOk
// `error_code` receives 0xBB (acknowledged) or another value.
board_reply_t check_save_still_ack(const uint8_t* data, size_t length, uint8_t* error_code);

#endif
