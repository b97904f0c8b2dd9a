// Pictures an input hands to the display: the display block around a
// decoded frame, the display task of the instance, and the host's report of
// a new picture size. Used by the video decoder and by every input that
// makes its own pictures.
extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include "input_api.h"
#include "instance.h"

block_t* display_block_new(AVFrame* frame, uint64_t pts) {
  block_t* b = block_Alloc(0);
  if (!b) return nullptr;
  b->p_buffer = reinterpret_cast<uint8_t*>(frame);
  b->i_pts = pts;
  b->width = (unsigned)frame->width;
  b->height = (unsigned)frame->height;
  b->fmt = (unsigned)frame->format;
  b->i_flags = (frame->key_frame || frame->pict_type == AV_PICTURE_TYPE_I) ? BLOCK_FLAG_INTRA : 0;
  return b;
}

void display_block_free(block_t* b) {
  if (!b) return;
  AVFrame* f = reinterpret_cast<AVFrame*>(b->p_buffer);
  if (f) {
    if (b->i_data_type == kDisplayPlaneOwned) av_freep(&f->data[0]);
    av_frame_free(&f);
  }
  b->p_buffer = nullptr;
  block_Release(b);
}

void report_picture_size(playhandle_t* p, int width, int height) {
  if (width != p->pict_width.load() || height != p->pict_height.load()) {
    if (video_event_callback_t cb = p->vid_event_callback.load()) cb(p->vid_evant_callback_param.load(), width, height);
  }
  p->pict_width = width;
  p->pict_height = height;
}

void display_task_start(playhandle_t* p, const char* name) {
  OS_TaskFunc_t task = p->hWnd ? task_display : task_fack_disp;
  // The flag first: a stop right after the start must find it to clear.
  p->active_task_display = 1;
  p->h_task_display = OS_TaskCreate(kTaskStack, name, task, kPriorityNormal, p);
  if (!p->h_task_display) p->active_task_display = 0;
}

void display_task_stop(playhandle_t* p) {
  p->active_task_display = 0;
  if (p->m_display_q) block_FifoWake(p->m_display_q);
  if (p->h_task_display) {
    OS_TaskDelete(p->h_task_display);
    p->h_task_display = nullptr;
  }
  if (block_fifo_t* q = p->m_display_q) {
    // A picture the display never took still owns its frame.
    while (block_t* b = block_FifoGetTimeout(q, 0)) display_block_free(b);
    block_FifoRelease(q);
    p->m_display_q = nullptr;
  }
}
