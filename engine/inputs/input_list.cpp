// The engine's inputs. Each input module defines its descriptor; this list
// is the one place that names them, and the core finds an input only here.
#include "input_api.h"

// One line per input.
#define CORVANO_INPUTS(X)  \
  X(udp_stream_input)      \
  X(rtp_stream_input)      \
  X(network_stream_input)  \
  X(split_picture_input)   \
  X(encoder_board_input)   \
  X(gige_vision_input)     \
  X(uncompressed_rtp_input)

#define CORVANO_DECLARE_INPUT(name) extern const input_desc_t name;
CORVANO_INPUTS(CORVANO_DECLARE_INPUT)
#undef CORVANO_DECLARE_INPUT

namespace {

#define CORVANO_LIST_INPUT(name) &name,
const input_desc_t* const g_inputs[] = {CORVANO_INPUTS(CORVANO_LIST_INPUT) nullptr};
#undef CORVANO_LIST_INPUT

}  // namespace

const input_desc_t* const* input_list() { return g_inputs; }

const input_desc_t* input_for(int protocol) {
  if (protocol == 0) return nullptr;
  for (const input_desc_t* const* in = g_inputs; *in; ++in) {
    for (int served : (*in)->protocols) {
      if (served == 0) break;
      if (served == protocol) return *in;
    }
  }
  return nullptr;
}
