// The player's command client for the encoder board. Every operation is
// one blocking exchange (up to five tries of a second each), so callers
// run it off the GUI thread. One thread at a time per object.
#ifndef PLAYER_BOARD_AI_ENCODER_API_H
#define PLAYER_BOARD_AI_ENCODER_API_H

#include <stdint.h>

#include <string>

#include "board/board_command.h"
#include "board/control_remote.h"

class Ai_encoder_api {
 public:
  Ai_encoder_api();
  ~Ai_encoder_api();
  Ai_encoder_api(const Ai_encoder_api&) = delete;
  Ai_encoder_api& operator=(const Ai_encoder_api&) = delete;

  // 1 streaming, 0 not, -1 for a bad reply or a mux outside 0..7 (nothing
  // is sent then), otherwise the byte count of the send (no reply).
  int get_streaming_state(int mux);
  // 0 with *out filled from the board's reply; -1 on no reply, a bad reply
  // or a failed send (*out unchanged).
  int get_ai_encode_params(ai_enc_params* out);
  // 0 acknowledged; -1 for a path of 512 bytes or more (nothing sent), an
  // incomplete send or a bad reply; otherwise the byte count of the send
  // (refused or no reply).
  int save_still(int stills_mode, const std::string& stills_path, unsigned avg_stills_counter);

  void setBoard_ip(unsigned value) { board_ip = value; }
  unsigned getBoard_ip() const { return board_ip; }
  // The transport, for a caller that changes the port or the timing.
  ControlInit_t* sys() { return pSys; }

  std::string model_name;

 private:
  void init_sys();
  void term_sys();

  ControlInit_t* pSys = nullptr;
  unsigned board_ip = 0;
};

#endif
