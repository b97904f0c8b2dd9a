// The table hosts call: its 39 slots in their fixed order, the setters
// behind them, and the flat C exports that forward to the same code.
#include <stdlib.h>
#include <string.h>

extern "C" {
#include <libavcodec/jni.h>
}

#include "input_api.h"
#include "instance.h"
#include "route_stream.h"
#include "syslog.h"

namespace {

// A display delay in ms becomes a queue depth of delay / 30 frames.
constexpr int kMsPerDelayFrame = 30;

}  // namespace

// --- setters: plain stores, read when an action starts

static int set_streaming_param(corvano_handle_t h, streaming_setup_t s) {
  playhandle_t* p = instance_of(h);
  if (!p) return no_instance_result(h, 0);
  p->rx_port = s.port;
  p->protocol = s.protocol;
  p->multicast_addr = s.multicast_addr;
  p->dst_ip = s.dst_ip;
  p->dst_port = s.dst_port;
  // Integer division drops the remainder: 100 ms gives 3 frames, 1000 ms gives 33, and a delay
  // under 30 ms gives 0. No upper bound is applied here.
  p->delay_frame_count = s.delay_frame_ms / kMsPerDelayFrame;
  p->active_app = s.src_app;
  p->reorder_frames = s.reorder_frames;
  p->dropseq_mode = s.dropseq_mode;
  p->rtp_payload_type = s.rtp_payload_type;
  p->deinterlace_flag = s.deinterlace_flag;

  // What only the protocol's input reads: its source's address, the board's
  // background picture.
  const input_desc_t* in = input_for(s.protocol);
  // Runs after the common fields are stored, so the hook sees the new values in p. It gets the
  // address of this function's own copy of the record, which is gone after the return: a hook must
  // copy what it keeps and not hold the pointer.
  if (in && in->settings) in->settings(p, &s);
  return 0;
}

static int set_playback_param(corvano_handle_t h, playback_setup_t s) {
  playhandle_t* p = instance_of(h);
  if (!p) return no_instance_result(h, 0);
  // The whole name, up to the record's limit.
  memset(p->tm_playback_fn, 0, sizeof(p->tm_playback_fn));
  // The copy stops one byte short of the field, so the last byte cleared by the memset remains as
  // the terminator. A name that fills the field or exceeds it is cut to size - 1 characters.
  memcpy(p->tm_playback_fn, s.file_name, strnlen(s.file_name, sizeof(p->tm_playback_fn) - 1));
  p->tm_mode = s.is_trick_mode;
  p->tm_dir = s.direction;
  p->tm_spd = s.speed;
  p->tm_play_slow_on_end = s.play_slow_on_end;
  p->tm_is_cyclic = s.is_cyclic;
  p->loop_playback = s.loop_playback;
  p->playback_stream_params.ip = s.ip;
  p->playback_stream_params.port = s.port;
  // Overwritten on each call, so a value left from an earlier setup is not carried along with the
  // new address.
  p->playback_stream_params.socket = 0;
  p->tm_play_type = s.play_type;
  return 0;
}

// Stores the settings of the next recording. The directory goes into a fixed array and is cut at
// its size, as the playback name is.
static int set_record_param(corvano_handle_t h, record_setup_t s) {
  playhandle_t* p = instance_of(h);
  if (!p) return no_instance_result(h, 0);
  p->setting_record = 1;
  p->is_record_sdx = s.is_trick_mode;
  // A time without the cyclic flag is discarded: is_cyclic 0 with 600 seconds stores 0, so code
  // that reads this field need not look at the flag as well.
  p->cyclic_time_sec = s.is_cyclic ? s.cyclic_time_sec : 0;
  memset(p->record_path, 0, sizeof(p->record_path));
  memcpy(p->record_path, s.directory_path, strnlen(s.directory_path, sizeof(p->record_path) - 1));
  // Takes the address of the field because the helper replaces the text the instance holds.
  replace_text(&p->record_filename, s.file_name);
  return 0;
}

static int set_route_stream(corvano_handle_t h, int enable, uint32_t ip, int port) {
  playhandle_t* p = instance_of(h);
  if (!p) return no_instance_result(h, 0);
  p->route_enable = enable;
  p->route_ip = ip;
  p->route_port = port;
  return 0;
}

static void setup_port(corvano_handle_t h, int port) {
  // Writes the same field as set_streaming_param, so the later of the two calls decides the port.
  // With no return value, an unknown handle is ignored silently.
  if (playhandle_t* p = instance_of(h)) p->rx_port = port;
}

static int switch_dispatch(corvano_handle_t h, int src) {
  playhandle_t* p = instance_of(h);
  if (!p) return no_instance_result(h, 0);
  // Shares its field with the src_app of set_streaming_param: a later streaming setup overrides
  // the choice made here.
  p->active_app = src;
  return 0;
}

static int set_hw_acc(corvano_handle_t h, int hw) {
  playhandle_t* p = instance_of(h);
  if (!p) return no_instance_result(h, 0);
  p->hw_acc = hw;
  return 0;
}

static void set_stabilizer(corvano_handle_t h, stabilizer_params_t s) {
  if (playhandle_t* p = instance_of(h)) p->stub_algo_mode = s.state;
}

// An unknown handle gives -1 and leaves *s untouched. A null s is accepted, which turns the call
// into a plain check of the handle.
static int get_stabilizer(corvano_handle_t h, stabilizer_params_t* s) {
  playhandle_t* p = instance_of(h);
  if (!p) return -1;
  if (s) s->state = p->stub_algo_mode;
  return 0;
}

// The count is a constant, the same for each instance; the handle decides only between 2 and -1.
static int get_stabilizer_alg_cnt(corvano_handle_t h) { return instance_of(h) ? 2 : -1; }

static void set_log_bits(corvano_handle_t h, uint32_t bits) {
  playhandle_t* p = instance_of(h);
  // The channels are the process's: a 0 handle sets them too.
  if (!p && h) return;
  syslog_set_bits(bits);
  // Remembers what this instance asked for last, which may differ from what is in force: if A sets
  // 1 and then B sets 2, the process logs with 2 while A still holds 1.
  if (p) p->log_bits = bits;
}

static void windows_draw_mode(corvano_handle_t h, int win_mode, int aspect_mode) {
  playhandle_t* p = instance_of(h);
  if (!p) return;
  p->win_fit_mode = win_mode;
  // The fit mode is also kept process-wide, so the last call from any instance wins there. The
  // aspect mode stays with the instance.
  g_win_fit_mode = win_mode;
  p->win_aspect_mode = aspect_mode;
}

static int draw_blink(corvano_handle_t h, int period_ms, int cycle_ms, uint32_t rgb) {
  playhandle_t* p = instance_of(h);
  if (!p) return no_instance_result(h, 0);
  p->blink_period_ms = period_ms;
  p->blink_cycle_ms = cycle_ms;
  p->blink_rgb = rgb;
  // Raised last, once the period, cycle and colour are in place. Zero values raise it too, and
  // this function has no way to lower it.
  p->blink_on = 1;
  return 0;
}

static void set_video_event_callback(corvano_handle_t h, video_event_callback_t cb, void* param) {
  playhandle_t* p = instance_of(h);
  if (!p) return;
  // The param is stored ahead of the callback, so the new callback is not put in place while the
  // old param is still there.
  p->vid_evant_callback_param = param;
  p->vid_event_callback = cb;
  // An input that reports its own pictures takes the new one at once.
  const input_desc_t* in = p->running_input.load();
  // The running input was loaded once into a local, so the test and the call use the same
  // descriptor even if the input changes in between. A null cb is passed on too, which lets the
  // input drop its callback.
  if (in && in->video_events) in->video_events(p, cb, param);
}

static void register_data_callback(corvano_handle_t h, corvano_data_callback_t cb, void* param) {
  playhandle_t* p = instance_of(h);
  if (!p) return;
  p->data_callback = cb;
  p->data_callback_param = param;
}

static void register_user_overlay(corvano_handle_t h, corvano_user_overlay_callback_t cb, void* param) {
  playhandle_t* p = instance_of(h);
  if (!p) return;
  p->overlay_callback_param = param;
  p->overlay_callback = cb;
  const input_desc_t* in = p->running_input.load();
  // Unlike the video events above, a null cb only clears the stored callback; the input's hook is
  // not called for it.
  if (cb && in && in->overlay) in->overlay(p);
}

static void register_stream_callback(corvano_handle_t h, stream_callback_t cb, void* param) {
  playhandle_t* p = instance_of(h);
  if (!p) return;
  route_set_callback(p, cb, param);
}

static int set_ai_enc_stills_param(corvano_handle_t h, save_stills_callback_t cb, void* param,
                                   ai_enc_stills_info_t info) {
  // The handle is only checked for being live; nothing is stored in the instance.
  if (!instance_of(h)) return no_instance_result(h, 0);
  // The stills are the encoder board's, and its settings are process-wide.
  for (const input_desc_t* const* in = input_list(); *in; ++in) {
    // Inputs without stills leave this hook null and are skipped. The list ends at a null entry,
    // which stops the loop.
    if ((*in)->set_stills) (*in)->set_stills(info.stills_path, info.stills_mode, cb, param);
  }
  return 0;
}

static int get_action(void) { return 0; }

static void get_dll_ver(int32_t* v) {
  if (v) *v = CORVANO_DLL_VERSION;
}

// The counter is the process's; a 0 handle reads and clears it too.
static int get_rtp_err(corvano_handle_t h) {
  // Only a nonzero handle that matches no instance gives -1. A live one reads the shared total,
  // not its own share: 3 errors on one stream and 4 on another read as 7 through either handle.
  if (h && !instance_of(h)) return -1;
  return g_rtp_err_count;
}
static void reset_rtp_err(corvano_handle_t h) {
  if (h && !instance_of(h)) return;
  // Clears the count for all instances at once, so one host component resetting it affects what
  // the others read.
  g_rtp_err_count = 0;
}

// FFmpeg keeps the Java VM for the whole process and needs it to reach Android's MediaCodec, so a
// host must register it before such a decoder is opened. The result is not reported.
static void register_vm(void* vm) { av_jni_set_java_vm(vm, nullptr); }

// The table. Static and read-only: every caller gets the same pointer.
static const corvano_t g_table = {
    corvano_close,
    corvano_open,
    corvano_stop,
    corvano_start,
    set_playback_param,
    set_streaming_param,
    set_record_param,
    switch_dispatch,
    corvano_set_data_param,
    get_action,
    register_data_callback,
    register_user_overlay,
    register_stream_callback,
    setup_port,
    corvano_get_info,
    get_dll_ver,
    corvano_get_plbck_status,
    corvano_set_event,
    corvano_get_tag_by_i,
    corvano_read_data,
    set_hw_acc,
    set_route_stream,
    set_log_bits,
    set_video_event_callback,
    windows_draw_mode,
    get_rtp_err,
    reset_rtp_err,
    register_vm,
    corvano_get_audio_ch_count,
    corvano_set_active_audio_ch,
    corvano_get_active_audio_ch,
    set_stabilizer,
    get_stabilizer,
    get_stabilizer_alg_cnt,
    corvano_play_sound,
    draw_blink,
    set_ai_enc_stills_param,
    nullptr,
    nullptr,
};

extern "C" {

// The const_cast only fits the return type; the table itself is const and writing through the
// pointer is undefined behaviour. Its last two slots are null and must not be called.
CORVANO_EXPORT corvano_t* corvano_get_handle(void) { return const_cast<corvano_t*>(&g_table); }

CORVANO_EXPORT int32_t corvano_open_cs(const corvano_setup_t* setup, corvano_handle_t* h) {
  // With a null setup or h nothing is opened, yet the result is 0 all the same, so 0 does not tell
  // the caller that an instance exists.
  if (setup && h) corvano_open(*setup, h);
  return 0;
}
CORVANO_EXPORT void corvano_close_cs(corvano_handle_t h) { corvano_close(h); }
CORVANO_EXPORT int32_t corvano_start_cs(corvano_handle_t h, int32_t mask) {
  (void)corvano_start(h, mask);
  // The result of the start is dropped; callers that need it must use the table's slot.
  return 0;
}
CORVANO_EXPORT void corvano_stop_cs(corvano_handle_t h, int32_t mask) { corvano_stop(h, mask); }
CORVANO_EXPORT int32_t corvano_set_playback_param_cs(corvano_handle_t h, const playback_setup_t* s) {
  // A null record changes nothing and returns 0, leaving earlier settings in force. The other
  // setters below that take a record by pointer and return a value do the same.
  return s ? set_playback_param(h, *s) : 0;
}
CORVANO_EXPORT int32_t corvano_set_streaming_param_cs(corvano_handle_t h, const streaming_setup_t* s) {
  return s ? set_streaming_param(h, *s) : 0;
}
CORVANO_EXPORT int32_t corvano_set_record_param_cs(corvano_handle_t h, const record_setup_t* s) {
  return s ? set_record_param(h, *s) : 0;
}
CORVANO_EXPORT int32_t corvano_set_data_param_cs(corvano_handle_t h, const data_setup_t* s) {
  return s ? corvano_set_data_param(h, *s) : 0;
}
CORVANO_EXPORT int32_t corvano_switch_dispatch_cs(corvano_handle_t h, int32_t src) {
  return switch_dispatch(h, src);
}
CORVANO_EXPORT int32_t corvano_get_action_cs(void) { return get_action(); }
CORVANO_EXPORT void corvano_get_dll_ver_cs(int32_t* v) { get_dll_ver(v); }
CORVANO_EXPORT void corvano_setup_port_cs(corvano_handle_t h, int32_t port) { setup_port(h, port); }
CORVANO_EXPORT void corvano_get_info_cs(corvano_handle_t h, corvano_info_t* info, int32_t reset) {
  corvano_get_info(h, info, reset);
}
CORVANO_EXPORT int32_t corvano_get_tag_by_i_cs(corvano_handle_t h, int32_t i) { return corvano_get_tag_by_i(h, i); }
CORVANO_EXPORT void corvano_set_event_cs(corvano_handle_t h, const playback_event_t* ev) {
  if (ev) corvano_set_event(h, *ev);
}
CORVANO_EXPORT void corvano_get_plbck_status_cs(corvano_handle_t h, player_sdx_status* st) {
  corvano_get_plbck_status(h, st);
}
CORVANO_EXPORT void corvano_register_user_overlay_cs(corvano_handle_t h, corvano_user_overlay_callback_t cb,
                                                     void* param) {
  register_user_overlay(h, cb, param);
}
CORVANO_EXPORT void corvano_register_data_callback_cs(corvano_handle_t h, corvano_data_callback_t cb, void* param) {
  register_data_callback(h, cb, param);
}
CORVANO_EXPORT int32_t read_data_cs(corvano_handle_t h, uint8_t* buffer, int64_t* time_ms) {
  // Passes on the result of the read, while corvano_read_data_cs below makes the same call and
  // discards it.
  return corvano_read_data(h, buffer, time_ms);
}
CORVANO_EXPORT void corvano_read_data_cs(corvano_handle_t h, uint8_t* buffer, int64_t* time_ms) {
  (void)corvano_read_data(h, buffer, time_ms);
}
CORVANO_EXPORT int32_t corvano_read_frame_cs(corvano_handle_t h, int32_t* w, int32_t* hh, uint8_t* pixels) {
  // The frame read has no slot in the table, so this export is the way to it here. The height is
  // called hh because h is the handle.
  return corvano_read_frame(h, w, hh, pixels);
}
// Takes the record by value, unlike the setters above, so a foreign-language binding must declare
// it that way; the getter takes a pointer.
CORVANO_EXPORT void corvano_set_stabilizer_cs(corvano_handle_t h, stabilizer_params_t s) { set_stabilizer(h, s); }
CORVANO_EXPORT int32_t corvano_get_stabilizer_cs(corvano_handle_t h, stabilizer_params_t* s) {
  return get_stabilizer(h, s);
}
CORVANO_EXPORT int32_t corvano_get_stabilizer_alg_cnt_cs(corvano_handle_t h) { return get_stabilizer_alg_cnt(h); }

}  // extern "C"
