// Window renderer (placeholder until the display lands).
#include "instance.h"

// Releases queued blocks undrawn; the timed wait lets a cleared run flag end the loop.
void* task_display(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  while (p->active_task_display.load()) block_Release(block_FifoGetTimeout(p->m_display_q, kTaskPollMs));
  return nullptr;
}

// The output arguments stay unwritten.
int corvano_read_frame(corvano_handle_t, int32_t*, int32_t*, uint8_t*) { return 0; }

void display_instance_free(playhandle_t*) {}
