#include "board/board_command.h"

#include <string.h>

void mk_hdr(unsigned code, const uint8_t* payload, size_t payload_length, uint8_t header[4]) {
  header[0] = kBoardSync;
  header[1] = (uint8_t)(code & 0xFF);
  header[2] = 0;
  header[3] = (uint8_t)(payload_length & 0xFF);
  unsigned sum = header[0] + header[1] + header[3];
  for (size_t i = 0; i < payload_length; i++) sum += payload[i];
  header[2] = (uint8_t)sum;
}

uint8_t board_checksum(const uint8_t* data, size_t length) {
  unsigned sum = 0;
  for (size_t i = 0; i < length; i++)
    if (i != 2) sum += data[i];
  return (uint8_t)sum;
}

namespace {

std::vector<uint8_t> with_header(unsigned code, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> msg(4 + payload.size());
  if (!payload.empty()) memcpy(msg.data() + 4, payload.data(), payload.size());
  mk_hdr(code, msg.data() + 4, payload.size(), msg.data());
  return msg;
}

void put_u16(std::vector<uint8_t>& v, unsigned value) {
  v.push_back((uint8_t)value);
  v.push_back((uint8_t)(value >> 8));
}

// The awaited id, then the full length, then the checksum: a reply cut
// short would otherwise pass its checksum on the zeros of the buffer.
board_reply_t classify(const uint8_t* data, size_t length, size_t size, uint8_t id) {
  if (!data || length < 2 || data[0] != kBoardSync || data[1] != id) return kReplyOther;
  if (length < size) return kReplyShort;
  return board_checksum(data, size) == data[2] ? kReplyOk : kReplyBadChecksum;
}

}  // namespace

std::vector<uint8_t> build_streaming_state_request() { return with_header(PEXO_GET_ACTIVE_MUX_STATE, {}); }

std::vector<uint8_t> build_ai_encode_params_request() {
  std::vector<uint8_t> payload;
  put_u16(payload, PEXO_GET_AI_ENCODER_PARAMS);
  return with_header(PEXO_EXTENSION_COMMANDS, payload);
}

std::vector<uint8_t> build_set_streaming_operation(uint8_t mux, uint8_t operation) {
  return with_header(PEXO_SET_STREAMING_OPERATION, {mux, operation});
}

bool build_save_still_request(int stills_mode, const std::string& utf8_path, uint32_t avg_stills_counter,
                              std::vector<uint8_t>* out) {
  if (!out || utf8_path.size() >= kStillsPathSize) return false;
  std::vector<uint8_t> payload;
  payload.reserve(kStillsRequestSize - 4);
  put_u16(payload, PEXO_SAVE_AI_ENCODE_STILLS);
  payload.push_back(stills_mode ? AVG_STILLS : REGULAR_STILLS);
  for (int i = 0; i < 4; i++) payload.push_back((uint8_t)(avg_stills_counter >> (8 * i)));
  size_t at = payload.size();
  payload.resize(at + kStillsPathSize, 0);
  memcpy(payload.data() + at, utf8_path.data(), utf8_path.size());
  *out = with_header(PEXO_EXTENSION_COMMANDS, payload);
  return true;
}

board_reply_t check_streaming_state_reply(const uint8_t* data, size_t length, uint8_t muxes[kMuxCount]) {
  board_reply_t r = classify(data, length, kStreamStateReplySize, PEXO_GET_ACTIVE_MUX_STATE);
  if (r == kReplyOk && muxes) memcpy(muxes, data + 4, kMuxCount);
  return r;
}

int streaming_state_of_mux(const uint8_t muxes[kMuxCount], int mux) {
  if (!muxes || mux < 0 || mux >= kMuxCount) return -1;
  return muxes[mux] & 1;
}

board_reply_t check_ai_encode_params_reply(const uint8_t* data, size_t length, ai_enc_params* out) {
  // Boards answer with id 3 and do not all repeat the sub-command, so the
  // id alone names the record; the checksum over all 79 bytes guards it.
  board_reply_t r = classify(data, length, kAiEncParamsSize, PEXO_EXTENSION_COMMANDS);
  if (r == kReplyOk && out) memcpy(out, data, kAiEncParamsSize);
  return r;
}

std::string ai_enc_model_name(const ai_enc_params& p) {
  return std::string(p.model_name, strnlen(p.model_name, sizeof p.model_name));
}

board_reply_t check_save_still_ack(const uint8_t* data, size_t length, uint8_t* error_code) {
  // Any acknowledgement answers the stills command: boards differ in what
  // they put into the acknowledged-id byte and in the trailing byte.
  if (!data || length < kAckMinSize || data[0] != kBoardSync || data[1] != PEXO_ACK_NACK_RESPONCE_MSG)
    return kReplyOther;
  // The checksum covers the first six bytes; some boards also count the
  // trailing byte, and that sum passes as well.
  bool ok = board_checksum(data, kAckMinSize) == data[2];
  if (!ok && length >= kAckSize) ok = board_checksum(data, kAckSize) == data[2];
  if (!ok) return kReplyBadChecksum;
  if (error_code) *error_code = data[4];
  return kReplyOk;
}
