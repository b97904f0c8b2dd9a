// What the host learns by polling: statistics, playback status, and the
// playback events that go the other way.
#include <string.h>

#include "input_api.h"
#include "instance.h"
#include "recorder.h"
#include "stats.h"

namespace {

// The fields the file player reports through set_status, plus the end and
// start markers; the rest of the caller's record is left as it was.
void copy_status(const player_sdx_status& from, player_sdx_status* to) {
  to->state = from.state;
  to->second = from.second;
  to->direction = from.direction;
  to->speed = from.speed;
  to->total_second = from.total_second;
  to->is_recording = from.is_recording;
  to->eof = from.eof;
  to->sof = from.sof;
}

}  // namespace

void corvano_get_info(corvano_handle_t h, corvano_info_t* info, int reset) {
  playhandle_t* p = instance_of(h);
  if (!p || !info) return;
  // The decoders write their counters while we read them: every field is
  // read atomically (stats.h).
  const corvano_info_t& cur = p->cur_info;
  int32_t keep_transcode = info->get_strm_info.transcode_tx_frames;
  info->action_bit = p->active_action;
  info->inp_width = stat_get(&cur.inp_width);
  info->inp_height = stat_get(&cur.inp_height);
  info->active_app = p->active_app;
  stat_copy(cur.get_strm_info, &info->get_strm_info);
  info->get_strm_info.transcode_tx_frames = keep_transcode;
  info->get_strm_info.protocol = p->protocol;
  info->get_strm_info.v_codec = p->vcodec;
  info->get_strm_info.inp_dec_error = 0;
  info->get_strm_info.src_ip_addr = p->src_ip_addr;
  {
    std::lock_guard<std::mutex> lk(p->status_lock);
    copy_status(cur.player_info, &info->player_info);
  }

  int count = 0;
  unsigned avr = 0, std = 0;
  if (p->vframe_analyzer) {
    p->vframe_analyzer->i_get_info(p->vframe_analyzer, &count, &avr, &std);
    info->get_strm_info.inp_fps = avr ? (int32_t)(1000000.0 / avr + 0.5) : 0;
  }
  if (p->video_analyzer) {
    p->video_analyzer->i_get_info(p->video_analyzer, &count, &avr, &std);
    info->get_strm_info.imp_bitrate = (int32_t)avr;
  }
  // An input that decodes on its own counts on its own.
  const input_desc_t* in = p->running_input.load();
  if (in && in->get_info) in->get_info(p, info, reset);
  if (reset) {
    stat_reset(&p->cur_info);
    std::lock_guard<std::mutex> lk(p->status_lock);
    memset(&p->cur_info.player_info, 0, sizeof(p->cur_info.player_info));
    memset(&p->cur_info.record_info, 0, sizeof(p->cur_info.record_info));
    memset(&p->cur_info.pb_stream_info, 0, sizeof(p->cur_info.pb_stream_info));
  }
}

void corvano_get_plbck_status(corvano_handle_t h, player_sdx_status* status) {
  playhandle_t* p = instance_of(h);
  if (!p || !status) return;
  // The file player reports through set_status; both calls show that state.
  std::lock_guard<std::mutex> lk(p->status_lock);
  copy_status(p->cur_info.player_info, status);
}

void corvano_set_event(corvano_handle_t h, playback_event_t ev) {
  playhandle_t* p = instance_of(h);
  if (!p) return;
  if (ev.event_type == RECORD_TAG_EVENT)
    record_tag_event_1();
  else
    file_player_event(p, ev);
}

int corvano_get_tag_by_i(corvano_handle_t h, int index) {
  playhandle_t* p = instance_of(h);
  return p ? file_player_tag(p, index) : -1;
}
