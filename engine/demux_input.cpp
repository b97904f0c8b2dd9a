// Live input through FFmpeg's demuxers (placeholder until the input lands).
#include "instance.h"

void* task_gen_rx(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  while (p->active_task_video_rx.load()) OS_MSleep(kTaskPollMs);
  return nullptr;
}

void* rtp_task(void* param) { return task_gen_rx(param); }
