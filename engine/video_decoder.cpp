// Video decoder task (placeholder until decoding lands): drains its queue.
#include "instance.h"

void* video_task_decode(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  task_decode_t& s = p->task_decode[DECODE_STREAM_VIDEO];
  while (s.active_task_decode.load()) block_Release(block_FifoGetTimeout(s.p_qdecode, kTaskPollMs));
  return nullptr;
}
