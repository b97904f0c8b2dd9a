// What the host learns by polling: statistics, playback status, and the
// playback events that go the other way.
#include <string.h>

#include "instance.h"

void corvano_get_info(corvano_handle_t h, corvano_info_t* info, int reset) {
  playhandle_t* p = instance_of(h);
  if (!p || !info) return;
  // The producers write cur_info while we read it; a record may mix values
  // from slightly different moments, which the host tolerates.
  const corvano_info_t& cur = p->cur_info;
  int32_t keep_transcode = info->get_strm_info.transcode_tx_frames;
  info->action_bit = p->active_action;
  info->inp_width = cur.inp_width;
  info->inp_height = cur.inp_height;
  info->active_app = p->active_app;
  info->get_strm_info = cur.get_strm_info;
  info->get_strm_info.transcode_tx_frames = keep_transcode;
  info->get_strm_info.protocol = p->protocol;
  info->get_strm_info.v_codec = p->vcodec;
  info->get_strm_info.inp_dec_error = 0;
  info->get_strm_info.src_ip_addr = p->src_ip_addr;
  player_sdx_status& pi = info->player_info;
  pi.state = cur.player_info.state;
  pi.second = cur.player_info.second;
  pi.direction = cur.player_info.direction;
  pi.speed = cur.player_info.speed;
  pi.total_second = cur.player_info.total_second;
  pi.is_recording = cur.player_info.is_recording;
  pi.eof = cur.player_info.eof;
  pi.sof = cur.player_info.sof;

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
  if (reset) memset(&p->cur_info, 0, sizeof(p->cur_info));
}

void corvano_get_plbck_status(corvano_handle_t h, player_sdx_status* status) {
  playhandle_t* p = instance_of(h);
  if (!p || !status) return;
  // The file player reports through set_status; both calls show that state.
  const player_sdx_status& cur = p->cur_info.player_info;
  status->state = cur.state;
  status->second = cur.second;
  status->direction = cur.direction;
  status->speed = cur.speed;
  status->total_second = cur.total_second;
  status->is_recording = cur.is_recording;
  status->eof = cur.eof;
  status->sof = cur.sof;
}

void corvano_set_event(corvano_handle_t h, playback_event_t ev) {
  playhandle_t* p = instance_of(h);
  if (!p) return;
  // Seek, tags and updates need a running file player or recorder; neither
  // is part of this build yet, so the events have nothing to act on.
  (void)ev;
}

int corvano_get_tag_by_i(corvano_handle_t h, int index) {
  // Tags come from the file player's tag index; without one there is none.
  (void)h;
  (void)index;
  return -1;
}
