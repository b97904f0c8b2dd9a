// Audio decoding and output (placeholder until audio lands): drains its queue.
#include "instance.h"

// Releases queued audio blocks undecoded until active_task_decode is cleared, the timed get
// letting the loop recheck that flag; the channel count and selection are reached separately, by
// handle.
void* audio_task_decode(void* param) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  task_decode_t& s = p->task_decode[DECODE_STREAM_AUDIO];
  while (s.active_task_decode.load()) block_Release(block_FifoGetTimeout(s.p_qdecode, kTaskPollMs));
  return nullptr;
}

int corvano_get_audio_ch_count(corvano_handle_t h) {
  playhandle_t* p = instance_of(h);
  return p ? p->audio_ch_count.load() : 0;
}

// An out-of-range channel leaves the selection unchanged: with two channels only 0 and 1 are
// accepted.
void corvano_set_active_audio_ch(corvano_handle_t h, int ch) {
  playhandle_t* p = instance_of(h);
  if (p && ch >= 0 && ch < p->audio_ch_count.load()) p->active_audio_ch = ch;
}

int corvano_get_active_audio_ch(corvano_handle_t h) {
  playhandle_t* p = instance_of(h);
  return p ? p->active_audio_ch.load() : 0;
}

int corvano_play_sound(const char*, int) { return -1; }
