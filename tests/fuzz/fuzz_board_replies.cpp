// One datagram as the reply to one of the board commands. The check must
// read inside the datagram only, and a reply it accepts must carry a
// checksum that really covers the reply's bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "board/board_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the datagram's size, so a read past it is caught.
  uint8_t* d = (uint8_t*)malloc(size ? size : 1);
  if (size) memcpy(d, data, size);
#if FUZZ_STATE
  uint8_t muxes[kMuxCount];
  if (check_streaming_state_reply(d, size, muxes) == kReplyOk) {
    if (size < kStreamStateReplySize || board_checksum(d, kStreamStateReplySize) != d[2]) abort();
    for (int m = -1; m <= kMuxCount; m++) {
      int s = streaming_state_of_mux(muxes, m);
      if (s < -1 || s > 1) abort();
    }
  }
#elif FUZZ_PARAMS
  ai_enc_params p;
  if (check_ai_encode_params_reply(d, size, &p) == kReplyOk) {
    if (size < kAiEncParamsSize || d[1] != PEXO_EXTENSION_COMMANDS || board_checksum(d, kAiEncParamsSize) != d[2])
      abort();
    if (ai_enc_model_name(p).size() > sizeof p.model_name) abort();
  }
#else
  uint8_t code = 0;
  if (check_save_still_ack(d, size, &code) == kReplyOk) {
    if (size < kAckMinSize || d[1] != PEXO_ACK_NACK_RESPONCE_MSG) abort();
    const bool six = board_checksum(d, kAckMinSize) == d[2];
    const bool seven = size >= kAckSize && board_checksum(d, kAckSize) == d[2];
    if (!six && !seven) abort();
    if (code != d[4]) abort();
  }
#endif
  free(d);
  return 0;
}
