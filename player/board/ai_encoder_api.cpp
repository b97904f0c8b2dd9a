/*
 * Turns each board operation into one request and reply over the transport in pSys. A method
 * builds the request, empties old replies, sends, waits with a matcher that passes over datagrams
 * of other exchanges, and checks the stored reply again before using it. setBoard_ip has to come
 * before the first operation, as board_ip starts at 0 and is the destination of the sends.
 */
#include "board/ai_encoder_api.h"

#include <stdio.h>

#include <vector>

#define CMD_LOG(fmt, ...) fprintf(stderr, "%s.%d " fmt, __func__, __LINE__, ##__VA_ARGS__)

Ai_encoder_api::Ai_encoder_api() { init_sys(); }
Ai_encoder_api::~Ai_encoder_api() { term_sys(); }

void Ai_encoder_api::init_sys() { pSys = init_control_remote(); }

void Ai_encoder_api::term_sys() {
  term_control_remote(pSys);
  pSys = nullptr;
}

namespace {

// Sends the request after emptying stale replies; the send's byte count.
int send_request(ControlInit_t* sys, const std::vector<uint8_t>& req, unsigned board) {
  // -1 equals no request's size, so the callers' comparison with req.size() treats a missing
  // transport as a failed send.
  if (!sys) return -1;
  drain_replies(sys);
  return send_command(sys, req.data(), (int)req.size(), board, 0);
}

}  // namespace

// The request is a bare 4-byte header, so an unanswered query returns 4; a caller has to test for
// 1, not for nonzero.
int Ai_encoder_api::get_streaming_state(int mux) {
  if (mux < 0 || mux >= kMuxCount) return -1;
  std::vector<uint8_t> req = build_streaming_state_request();
  int result = send_request(pSys, req, board_ip);
  if (result != (int)req.size()) return result;
  uint8_t reply[kStreamStateReplySize] = {};
  int got = 0;
  board_reply_t kind = kReplyOther;
  auto match = [&](const uint8_t* d, size_t n) {
    // A short or damaged reply with the awaited id also ends the wait; the check after it then
    // turns it into -1.
    kind = check_streaming_state_reply(d, n, nullptr);
    return kind == kReplyOther ? kVerdictIgnore : kVerdictAccept;
  };
  if (wait_response(pSys, reply, sizeof reply, board_ip, match, &got) != 0) return result;
  uint8_t muxes[kMuxCount];
  if (check_streaming_state_reply(reply, (size_t)got < sizeof reply ? (size_t)got : sizeof reply, muxes) != kReplyOk) {
    CMD_LOG("worng checksum\n\r");
    return -1;
  }
  return streaming_state_of_mux(muxes, mux);
}

int Ai_encoder_api::get_ai_encode_params(ai_enc_params* out) {
  std::vector<uint8_t> req = build_ai_encode_params_request();
  if (send_request(pSys, req, board_ip) != (int)req.size()) return -1;
  uint8_t reply[kAiEncParamsSize] = {};
  int got = 0;
  auto match = [](const uint8_t* d, size_t n) {
    return check_ai_encode_params_reply(d, n, nullptr) == kReplyOther ? kVerdictIgnore : kVerdictAccept;
  };
  if (wait_response(pSys, reply, sizeof reply, board_ip, match, &got) != 0) return -1;
  // Decoded into a local record, so a bad reply leaves *out as it was.
  ai_enc_params p;
  if (check_ai_encode_params_reply(reply, (size_t)got < sizeof reply ? (size_t)got : sizeof reply, &p) != kReplyOk) {
    CMD_LOG("worng checksum\n\r");
    return -1;
  }
  if (out) *out = p;
  return 0;
}

int Ai_encoder_api::save_still(int stills_mode, const std::string& stills_path, unsigned avg_stills_counter) {
  std::vector<uint8_t> req;
  int result = -1;
  if (!build_save_still_request(stills_mode, stills_path, avg_stills_counter, &req)) {
    CMD_LOG("errorrrr\n\r");
    CMD_LOG("ret(%d)\n\r", result);
    return result;
  }
  result = send_request(pSys, req, board_ip);
  if (result != (int)req.size()) {
    CMD_LOG("errorrrr\n\r");
    // A partial byte count becomes -1, because a positive result is kept for a complete send that
    // was refused or unanswered.
    result = -1;
    CMD_LOG("ret(%d)\n\r", result);
    return result;
  }
  uint8_t reply[kAckSize] = {};
  int got = 0;
  auto match = [](const uint8_t* d, size_t n) {
    return check_save_still_ack(d, n, nullptr) == kReplyOther ? kVerdictIgnore : kVerdictAccept;
  };
  if (wait_response(pSys, reply, sizeof reply, board_ip, match, &got) == 0) {
    uint8_t code = 0;
    if (check_save_still_ack(reply, (size_t)got < sizeof reply ? (size_t)got : sizeof reply, &code) != kReplyOk) {
      CMD_LOG("errorrrr\n\r");
      result = -1;
    } else if (code == kAckOk) {
      // Any other code, such as 0xCC, leaves result at the 523 bytes sent.
      result = 0;
    }
  }
  CMD_LOG("ret(%d)\n\r", result);
  return result;
}
