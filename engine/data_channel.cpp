// Data-stream packets (placeholder until the data channel lands).
#include <stdlib.h>
#include <string.h>

#include "instance.h"

// Releases queued blocks unread; the timed get lets the loop check active_task_decode again even
// when no block arrives.
void* data_task_decode(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  task_decode_t& s = p->task_decode[DECODE_STREAM_DATA1];
  while (s.active_task_decode.load()) block_Release(block_FifoGetTimeout(s.p_qdecode, kTaskPollMs));
  return nullptr;
}

int corvano_set_data_param(corvano_handle_t h, data_setup_t s) {
  playhandle_t* p = instance_of(h);
  if (!p) return 0;
  p->is_send_data_by_eth = s.is_send_by_eth;
  p->is_save_data_by_file = s.is_save_by_file;
  p->data_port = s.port;
  p->data_ip = s.ip;
  // The field owns its strdup copy, so the caller keeps ownership of its text; a null file_name
  // clears the stored name.
  char* old = p->data_file_name;
  p->data_file_name = s.file_name ? strdup(s.file_name) : nullptr;
  free(old);
  return 0;
}

int corvano_read_data(corvano_handle_t, uint8_t*, int64_t*) { return 0; }

void data_route_packet(playhandle_t*, const uint8_t*, int, int) {}

void data_instance_free(playhandle_t* p) {
  free(p->data_file_name);
  // Cleared so that a repeated call frees null, which does nothing.
  p->data_file_name = nullptr;
}
