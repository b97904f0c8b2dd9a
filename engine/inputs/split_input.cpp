// The split-picture input as the core starts it: the receiver runs its own
// tasks, counts its own statistics and hands its pictures to the host's
// overlay and video event callbacks itself.
#include "corvanoapi.h"
#include "input_api.h"
#include "instance.h"
#include "split_movie.h"

namespace {

splitmovie_handle_t handle_of(playhandle_t* p) { return static_cast<splitmovie_handle_t>(p->input_state); }

// The host's overlay callback receives the split picture; the error mask
// has no place in its arguments, the frame's metadata takes the last one.
void split_to_overlay(void* param, int32_t reserved, uint32_t pix_fmt, int32_t width, int32_t height,
                      int32_t stride, void* pixels, void* metadata, uint32_t) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  if (corvano_user_overlay_callback_t cb = p->overlay_callback.load())
    cb(p->overlay_callback_param.load(), reserved, pix_fmt, width, height, stride, pixels, metadata);
}

void hook_overlay(playhandle_t* p) { splitmovie_register_bmp_callback(handle_of(p), split_to_overlay, p); }

int start_split(playhandle_t* p) {
  splitmovie_setup_t s{};
  s.rx_port = p->rx_port;
  s.multicast_ip = p->multicast_addr;
  s.mode = SPLIT_MODE_UDP;
  s.hWnd = p->hWnd;
  // Re-encoding has no switch of its own in the table: a destination port
  // asks for it. The player sends 0 and keeps the picture on screen.
  p->is_transcode = p->dst_port != 0;
  s.is_transcode = p->is_transcode;
  s.dest_ip = p->dst_ip;
  s.dest_port = p->dst_port;
  s.route_enable = p->route_enable;
  s.route_ip = p->route_ip;
  s.route_port = p->route_port;
  s.stream_callback = p->stream_callback.load();
  s.stream_callback_param = p->stream_callback_param;
  s.owner = p;
  s.hw_acc = p->hw_acc.load();
  splitmovie_handle_t sh = nullptr;
  int r = splitmovie_open(&s, &sh, p->video_analyzer, p->vframe_analyzer);
  if (r != 0) return r;
  p->input_state = sh;
  if (p->overlay_callback.load()) hook_overlay(p);
  splitmovie_set_video_event_callback(sh, p->vid_event_callback.load(), p->vid_evant_callback_param.load());
  splitmovie_start(sh);
  return 0;
}

void stop_split(playhandle_t* p) {
  splitmovie_stop(handle_of(p));
  p->input_state = nullptr;
}

void split_info(playhandle_t* p, corvano_info_t* info, int reset) { splitmovie_get_info(handle_of(p), info, reset); }

void split_video_events(playhandle_t* p, video_event_callback_t cb, void* param) {
  splitmovie_set_video_event_callback(handle_of(p), cb, param);
}

}  // namespace

extern const input_desc_t split_picture_input = {
    .name = "split picture",
    .protocols = {Protocol_Split},
    .start = start_split,
    .stop = stop_split,
    .get_info = split_info,
    .video_events = split_video_events,
    .overlay = hook_overlay,
    // The combined picture, through the re-encoder.
    .records = 1,
    .ports = kInputPortRx,
};
