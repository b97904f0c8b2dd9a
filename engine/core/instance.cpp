// Instance lifecycle: open, start and stop of actions by mask, close, and
// the parameter setters.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

extern "C" {
#include <libavcodec/jni.h>
#include <libavformat/avformat.h>
}
#include <SDL.h>

#include "audio.h"
#include "board_decoder.h"
#include "debugmsg.h"
#include "gige_input.h"
#include "input_hooks.h"
#include "instance.h"
#include "receive_port.h"
#include "stills.h"
#include "route_stream.h"
#include "socket.h"
#include "split_movie.h"
#include "stan82_input.h"
#include "syslog.h"
#include "x11_window.h"

std::atomic<playhandle_t*> p_codecdb{nullptr};
std::atomic<int> g_win_fit_mode{0};
std::atomic<int> g_rtp_err_count{0};

namespace {

// Display pixel format of an instance: FFmpeg's RGBA.
constexpr int kPictFmtRgba = 26;  // AV_PIX_FMT_RGBA
constexpr int kSwsBicubic = 4;    // SWS_BICUBIC
// A display delay in ms becomes a queue depth of delay / 30 frames.
constexpr int kMsPerDelayFrame = 30;
// Client sizes from the window are rounded up past the next multiple of 8.
constexpr int kWindowSizeStep = 8;

char* copy_text(const char* s) { return s ? strdup(s) : nullptr; }

void replace_text(char** field, const char* s) {
  char* old = *field;
  *field = copy_text(s);
  free(old);
}

// SDL as far as this machine allows: without a display or a sound card the
// engine keeps running, headless instances need no video at all.
uint32_t start_sdl(bool want_video) {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_FOREIGN_WINDOW_OPENGL, "1");
  uint32_t started = 0;
  uint32_t wanted[] = {SDL_INIT_TIMER, SDL_INIT_AUDIO, want_video ? (uint32_t)SDL_INIT_VIDEO : 0u};
  for (uint32_t sub : wanted) {
    if (sub && SDL_InitSubSystem(sub) == 0) started |= sub;
  }
  return started;
}

void* input_task_for(int protocol, int* priority) {
  switch (protocol) {
    case Protocol_UDPTS:
    case Protocol_RTSPUDP:
    case Protocol_RTSPTCP:
    case Protocol_RTMP:
    case Protocol_HTTP:
    case Protocol_RAW_H264:
      *priority = kPriorityAbove;
      return reinterpret_cast<void*>(task_gen_rx);
    case Protocol_RTPUDP:
      *priority = kPriorityNormal;
      return reinterpret_cast<void*>(rtp_task);
    case Protocol_Stan82:
      *priority = kPriorityAbove;
      return reinterpret_cast<void*>(stan82_rx_task);
    case Protocol_RAW_H265:
      *priority = kPriorityAbove;
      return reinterpret_cast<void*>(board_input_task);
    case Protocol_Gige:
      *priority = kPriorityAbove;
      return reinterpret_cast<void*>(gige_rx_task);
    default:
      // Protocol 0 and unknown numbers have no input; split-picture input
      // (6) is started by corvano_start itself.
      return nullptr;
  }
}

// The host's overlay callback receives the split picture; the error mask
// has no place in its arguments, the frame's metadata takes the last one.
void split_to_overlay(void* param, int32_t reserved, uint32_t pix_fmt, int32_t width, int32_t height,
                      int32_t stride, void* pixels, void* metadata, uint32_t) {
  playhandle_t* p = static_cast<playhandle_t*>(param);
  if (corvano_user_overlay_callback_t cb = p->overlay_callback.load())
    cb(p->overlay_callback_param.load(), reserved, pix_fmt, width, height, stride, pixels, metadata);
}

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
  if (p->overlay_callback.load()) splitmovie_register_bmp_callback(sh, split_to_overlay, p);
  splitmovie_set_video_event_callback(sh, p->vid_event_callback.load(), p->vid_evant_callback_param.load());
  p->m_split_handle = sh;
  splitmovie_start(sh);
  return 0;
}

}  // namespace

int corvano_open(corvano_setup_t setup, corvano_handle_t* h) {
  // Without a place for the handle the instance could never be closed.
  if (!h) return -1;
  playhandle_t* p = new (std::nothrow) playhandle_t();
  if (!p) return -1;
  OS_SetPriortyClass(OS_PRIORITY_CLASS_REALTIME);
  debug_silence_ffmpeg();

  p->sws_flags = kSwsBicubic;
  p->flags = (unsigned)setup.flags;
  p->is_transcode = 0;
  p->active_app = OTHER_APP;
  p->aud_buff = static_cast<uint8_t*>(malloc(kAudioBuffSize));
  p->data_socket = -1;
  // For the instance's whole life: the live input and the file player come
  // and go independently, and neither may delete it under the other.
  p->codec_sem = OS_AllocSemaphore();
  if (setup.flags & CORVANO_FLAG_SIZE_FROM_SETUP) {
    p->pict_width = setup.width;
    p->pict_height = setup.height;
  }

  p->q_dispacher = block_FifoNew();
  p->h_dispacher_task = OS_TaskCreate(kTaskStack, "dispacher", task_dispacher, kPriorityAbove, p);
  while (p->h_dispacher_task && !p->active_task_dispacher.load()) OS_MSleep(1);

  p->hw_acc = setup.hw_acc;
  p->hWnd = setup.hwnd;
  p->sdl_subsystems = start_sdl(setup.hwnd != 0);
  p->PrevWndProc = nullptr;  // X11 windows have no procedure to remember

  if (p->hWnd) {
    if (setup.flags & CORVANO_FLAG_SIZE_FROM_WINDOW) {
      int cw = 0, ch = 0;
      if (x11_get_client_size(p->hWnd, &cw, &ch) == 0) {
        p->pict_width = (cw + kWindowSizeStep) / kWindowSizeStep * kWindowSizeStep;
        p->pict_height = (ch + kWindowSizeStep) / kWindowSizeStep * kWindowSizeStep;
        x11_resize_client(p->hWnd, p->pict_width - 1, p->pict_height - 1);
      }
    } else if (setup.flags & CORVANO_FLAG_SIZE_FROM_SETUP) {
      x11_resize_client(p->hWnd, p->pict_width - 1, p->pict_height - 1);
    }
  }

  p->max_display_q = 1;
  p->pict_fmt = kPictFmtRgba;
  p_codecdb = p;
  *h = reinterpret_cast<corvano_handle_t>(p);

  p->video_analyzer = new tx_analyzer_t();
  p->video_analyzer->mode = ANALYZER_PRINT;
  p->video_analyzer->avr_size = 50;
  p->video_analyzer->delay_ms = 40;
  tx_analyzer_open(p->video_analyzer);
  p->vframe_analyzer = new tx_analyzer_t();
  p->vframe_analyzer->mode = 4;
  p->vframe_analyzer->avr_size = 25;
  p->vframe_analyzer->delay_ms = 40;
  p->vframe_analyzer->max_diff = 300000;
  p->vframe_analyzer->min_diff = 5000;
  tx_analyzer_open(p->vframe_analyzer);
  return 0;
}

int corvano_start(corvano_handle_t h, int mask) {
  playhandle_t* p = instance_of(h);
  if (!p) return -1;
  syslog_term();
  syslog_init();

  int result = 0;
  if (mask & (1 << RECORD_BIT)) {
    if (input_records(p->protocol)) {
      p->active_action |= 1 << RECORD_BIT;
    } else {
      // A record bit that writes nothing would tell the host it records.
      DBG_MSG("protocol %d cannot record: the record bit is refused\n", p->protocol);
      result = -1;
    }
  }

  if (mask & (1 << PLAYBACK_BIT)) {
    int previous_app = p->active_app;
    p->active_app = PLAYBACK_APP;
    p->active_action |= 1 << PLAYBACK_BIT;
    if (file_player_start(p) != 0) {
      // Nothing plays: report neither the action nor its source as running.
      p->active_action &= ~(1 << PLAYBACK_BIT);
      p->active_app = previous_app;
      return -1;
    }
  }

  if (mask & (1 << PLAYBACK_STREAMING_BIT)) {
    p->stream_playback_flag = 1;
    p->active_action |= 1 << PLAYBACK_STREAMING_BIT;
    playback_streaming_start(p);
  }

  if (mask & (1 << STREAMING_BIT)) {
    // A port another program holds would show a stream that never comes.
    if (!p->h_task_video_rx && !p->m_split_handle && receive_port_in_use(p)) return CORVANO_ERR_PORT_IN_USE;
    p->active_action |= 1 << STREAMING_BIT;
    if (p->protocol == Protocol_Split) {
      if (!p->m_split_handle && start_split(p) != 0) {
        p->active_action &= ~(1 << STREAMING_BIT);
        return -1;
      }
    } else if (!p->h_task_video_rx) {
      int priority = kPriorityNormal;
      void* task = input_task_for(p->protocol, &priority);
      if (task) {
        p->active_task_video_rx = 1;
        p->h_task_video_rx =
            OS_TaskCreate(kTaskStack, "video_rx", reinterpret_cast<OS_TaskFunc_t>(task), priority, p);
      }
      if (!p->h_task_video_rx) {
        // A stream bit without an input would tell the host it is receiving.
        p->active_task_video_rx = 0;
        p->active_action &= ~(1 << STREAMING_BIT);
        return -1;
      }
    }
  }
  return result;
}

void corvano_stop(corvano_handle_t h, int mask) {
  playhandle_t* p = instance_of(h);
  if (!p) return;

  if (mask & (1 << PLAYBACK_BIT)) {
    // Also when no player task runs: a board recording's replay has none.
    file_player_stop(p);
    {
      std::lock_guard<std::mutex> lk(p->status_lock);
      player_sdx_status& st = p->cur_info.player_info;
      st.is_recording = 0;
      st.direction = 0;
      st.state = 0;
      st.second = 0;
      st.total_second = 0;
      st.speed = PLAYER_SPD_NORMAL;
    }
    p->tm_handle = nullptr;
    if (mask & (1 << PLAYBACK_STREAMING_BIT)) p->active_app = STREAMING_APP;
    p->active_action &= ~(1 << PLAYBACK_BIT);
    playback_streaming_stop(p);
  }

  if (mask & (1 << PLAYBACK_STREAMING_BIT)) {
    playback_streaming_stop(p);
    p->active_action &= ~(1 << PLAYBACK_STREAMING_BIT);
  }

  if (mask & (1 << STREAMING_BIT)) {
    if (mask & (1 << PLAYBACK_BIT)) p->active_app = PLAYBACK_APP;
    if (p->m_split_handle) {
      splitmovie_stop(p->m_split_handle);
      p->m_split_handle = nullptr;
    }
    if (p->h_task_video_rx) {
      p->active_task_video_rx = 0;
      OS_TaskDelete(p->h_task_video_rx);
      p->h_task_video_rx = nullptr;
    }
    p->active_action &= ~(1 << STREAMING_BIT);
    // Recording lives inside the live input: it ends with it.
    mask |= 1 << RECORD_BIT;
  }

  if (mask & (1 << RECORD_BIT)) {
    p->active_action &= ~(1 << RECORD_BIT);
    p->record_stops++;
  }

  syslog_term();
}

void corvano_close(corvano_handle_t h) {
  playhandle_t* p = instance_of(h);
  if (!p) return;
  corvano_stop(h, 255);

  p->active_task_dispacher = 0;
  OS_TaskDelete(p->h_dispacher_task);
  p->h_dispacher_task = nullptr;
  block_FifoRelease(p->q_dispacher);
  p->q_dispacher = nullptr;
  // Decoder slots a file player left behind.
  for (int i = 0; i < kDecodeSlots; ++i) stop_decode_slot(p, i);

  for (tx_analyzer_t* a : {p->video_analyzer, p->vframe_analyzer}) {
    if (!a) continue;
    a->close(a);
    delete a;
  }
  free(p->url);
  data_instance_free(p);
  display_instance_free(p);
  audio_instance_free(p);
  free(p->record_filename);
  free(p->background_path);
  free(p->stills_path);
  free(p->sdp_string);
  free(p->aud_buff);
  if (p->codec_sem) OS_DeleteSemaphore(p->codec_sem);
  for (uint32_t sub : {(uint32_t)SDL_INIT_VIDEO, (uint32_t)SDL_INIT_AUDIO, (uint32_t)SDL_INIT_TIMER}) {
    if (p->sdl_subsystems & sub) SDL_QuitSubSystem(sub);
  }
  playhandle_t* expected = p;
  p_codecdb.compare_exchange_strong(expected, nullptr);
  delete p;
  syslog_term();
}

namespace {
std::mutex g_codec_fallback_lock;
}

codec_lock_t::codec_lock_t(playhandle_t* p) : sem_(p->codec_sem) {
  if (sem_)
    OS_WaitSemaphore(sem_);
  else
    g_codec_fallback_lock.lock();
}

codec_lock_t::~codec_lock_t() {
  if (sem_)
    OS_SetSemaphore(sem_);
  else
    g_codec_fallback_lock.unlock();
}

namespace {

bool shares_source(int slot) { return slot == DECODE_STREAM_VIDEO || slot == DECODE_STREAM_AUDIO; }

AVFormatContext* format_of(const playhandle_t* p, int src) {
  return src == PLAYBACK_APP ? p->pb_avformat : p->live_avformat;
}

// The shown source decodes; the other one only while the shown one has
// nothing open (a playback stopped without switching back, a live input
// not started).
bool source_wanted(const playhandle_t* p, int src) {
  if (src == PLAYBACK_APP) return p->active_app.load() == PLAYBACK_APP || !p->live_avformat;
  return p->active_app.load() != PLAYBACK_APP || !p->pb_avformat;
}

void stop_slot_locked(playhandle_t* p, int slot) {
  task_decode_t& s = p->task_decode[slot];
  s.active_task_decode = 0;
  if (s.p_qdecode) block_FifoWake(s.p_qdecode);
  if (s.h_task_decode) {
    OS_TaskDelete(s.h_task_decode);
    s.h_task_decode = nullptr;
  }
  // Detach the queue first: a block the dispatcher forwards from now on is
  // released instead of landing in a queue that is being freed.
  block_fifo_t* q = nullptr;
  {
    std::lock_guard<std::mutex> lk(p->slot_lock);
    q = s.p_qdecode;
    s.p_qdecode = nullptr;
  }
  block_FifoRelease(q);
}

// The decoders of the other source end, and open again on this source's
// context with its next packet.
void hand_decoders_to(playhandle_t* p, int src) {
  for (int slot : {DECODE_STREAM_VIDEO, DECODE_STREAM_AUDIO}) stop_slot_locked(p, slot);
  codec_lock_t lock(p);
  p->avformat = format_of(p, src);
  p->decode_src = src;
}

}  // namespace

int start_decode_slot(playhandle_t* p, int slot, int stream_index, OS_TaskFunc_t task, int priority, int src,
                      bool* started) {
  if (slot < 0 || slot >= kDecodeSlots) return -1;
  std::lock_guard<std::mutex> ctl(p->slot_ctl_lock);
  if (shares_source(slot)) {
    if (!source_wanted(p, src)) return -1;
    if (p->decode_src.load() != src) hand_decoders_to(p, src);
  }
  task_decode_t& s = p->task_decode[slot];
  if (s.p_qdecode && s.h_task_decode) return 0;
  {
    std::lock_guard<std::mutex> lk(p->slot_lock);
    if (!s.p_qdecode) s.p_qdecode = block_FifoNew();
    if (!s.p_qdecode) return -1;
  }
  s.decode_type = slot;
  s.i_stream = stream_index;
  s.active_task_decode = 1;
  s.h_task_decode = OS_TaskCreate(kTaskStack, "decode", task, priority, p);
  if (!s.h_task_decode) {
    s.active_task_decode = 0;
    return -1;
  }
  if (started) *started = true;
  return 0;
}

void stop_decode_slot(playhandle_t* p, int slot, int src) {
  if (slot < 0 || slot >= kDecodeSlots) return;
  std::lock_guard<std::mutex> ctl(p->slot_ctl_lock);
  if (src != kAnySource) {
    // Data slots belong to the live input; the others to the source they decode.
    int owner = shares_source(slot) ? p->decode_src.load() : (int)STREAMING_APP;
    if (owner != src) return;
  }
  stop_slot_locked(p, slot);
}

void publish_source_format(playhandle_t* p, int src, AVFormatContext* fmt) {
  std::lock_guard<std::mutex> ctl(p->slot_ctl_lock);
  if (src == PLAYBACK_APP)
    p->pb_avformat = fmt;
  else
    p->live_avformat = fmt;
  if (p->decode_src.load() == src) {
    codec_lock_t lock(p);
    p->avformat = fmt;
  }
}

// --- setters: plain stores, read when an action starts

static int set_streaming_param(corvano_handle_t h, streaming_setup_t s) {
  playhandle_t* p = instance_of(h);
  if (!p) return 0;
  p->rx_port = s.port;
  p->protocol = s.protocol;
  p->multicast_addr = s.multicast_addr;
  p->dst_ip = s.dst_ip;
  p->dst_port = s.dst_port;
  p->delay_frame_count = s.delay_frame_ms / kMsPerDelayFrame;
  p->active_app = s.src_app;
  p->reorder_frames = s.reorder_frames;
  p->dropseq_mode = s.dropseq_mode;
  p->rtp_payload_type = s.rtp_payload_type;
  p->deinterlace_flag = s.deinterlace_flag;

  auto build_url = [p](const char* fmt, const char* a, int port, const char* b) {
    size_t n = strlen(a) + strlen(b) + 100;
    char* u = static_cast<char*>(malloc(n));
    if (!u) return;
    snprintf(u, n, fmt, a, port, b);
    free(p->url);
    p->url = u;
  };
  switch (s.protocol) {
    case Protocol_RTSPUDP:
    case Protocol_RTSPTCP:
      if (s.rtsp_url && s.rtsp_sdp) build_url("rtsp://%s:%d/%s", s.rtsp_url, s.rtsp_port, s.rtsp_sdp);
      break;
    case Protocol_RTMP:
      build_url("rtmp://%s:%d/live/%s", s.rtmp_url ? s.rtmp_url : "", s.rtmp_port, s.rtmp_sdp ? s.rtmp_sdp : "");
      break;
    case Protocol_HTTP:
      if (s.rtsp_url) replace_text(&p->url, s.rtsp_url);
      break;
    case Protocol_RAW_H265:
      replace_text(&p->background_path, s.background_path);
      p->pid_controler_enable = s.pid_controler_enable;
      break;
    default:
      break;
  }
  return 0;
}

static int set_playback_param(corvano_handle_t h, playback_setup_t s) {
  playhandle_t* p = instance_of(h);
  if (!p) return 0;
  // The whole name, up to the record's limit.
  memset(p->tm_playback_fn, 0, sizeof(p->tm_playback_fn));
  memcpy(p->tm_playback_fn, s.file_name, strnlen(s.file_name, sizeof(p->tm_playback_fn) - 1));
  p->tm_mode = s.is_trick_mode;
  p->tm_dir = s.direction;
  p->tm_spd = s.speed;
  p->tm_play_slow_on_end = s.play_slow_on_end;
  p->tm_is_cyclic = s.is_cyclic;
  p->loop_playback = s.loop_playback;
  p->playback_stream_params.ip = s.ip;
  p->playback_stream_params.port = s.port;
  p->playback_stream_params.socket = 0;
  p->tm_play_type = s.play_type;
  return 0;
}

static int set_record_param(corvano_handle_t h, record_setup_t s) {
  playhandle_t* p = instance_of(h);
  if (!p) return 0;
  p->setting_record = 1;
  p->is_record_sdx = s.is_trick_mode;
  p->cyclic_time_sec = s.is_cyclic ? s.cyclic_time_sec : 0;
  memset(p->record_path, 0, sizeof(p->record_path));
  memcpy(p->record_path, s.directory_path, strnlen(s.directory_path, sizeof(p->record_path) - 1));
  replace_text(&p->record_filename, s.file_name);
  return 0;
}

static int set_route_stream(corvano_handle_t h, int enable, uint32_t ip, int port) {
  playhandle_t* p = instance_of(h);
  if (!p) return 0;
  p->route_enable = enable;
  p->route_ip = ip;
  p->route_port = port;
  return 0;
}

static void setup_port(corvano_handle_t h, int port) {
  if (playhandle_t* p = instance_of(h)) p->rx_port = port;
}

static int switch_dispatch(corvano_handle_t h, int src) {
  if (playhandle_t* p = instance_of(h)) p->active_app = src;
  return 0;
}

static int set_hw_acc(corvano_handle_t h, int hw) {
  if (playhandle_t* p = instance_of(h)) p->hw_acc = hw;
  return 0;
}

static void set_stabilizer(corvano_handle_t h, stabilizer_params_t s) {
  if (playhandle_t* p = instance_of(h)) p->stub_algo_mode = s.state;
}

static int get_stabilizer(corvano_handle_t h, stabilizer_params_t* s) {
  playhandle_t* p = instance_of(h);
  if (!p) return -1;
  if (s) s->state = p->stub_algo_mode;
  return 0;
}

static int get_stabilizer_alg_cnt(corvano_handle_t h) { return instance_of(h) ? 2 : -1; }

static void set_log_bits(corvano_handle_t h, uint32_t bits) {
  syslog_set_bits(bits);
  if (playhandle_t* p = instance_of(h)) p->log_bits = bits;
}

static void windows_draw_mode(corvano_handle_t h, int win_mode, int aspect_mode) {
  playhandle_t* p = instance_of(h);
  if (!p) return;
  p->win_fit_mode = win_mode;
  g_win_fit_mode = win_mode;
  p->win_aspect_mode = aspect_mode;
}

static int draw_blink(corvano_handle_t h, int period_ms, int cycle_ms, uint32_t rgb) {
  playhandle_t* p = instance_of(h);
  if (!p) return 0;
  p->blink_period_ms = period_ms;
  p->blink_cycle_ms = cycle_ms;
  p->blink_rgb = rgb;
  p->blink_on = 1;
  return 0;
}

static void set_video_event_callback(corvano_handle_t h, video_event_callback_t cb, void* param) {
  playhandle_t* p = instance_of(h);
  if (!p) return;
  p->vid_evant_callback_param = param;
  p->vid_event_callback = cb;
  if (p->m_split_handle) splitmovie_set_video_event_callback(p->m_split_handle, cb, param);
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
}

static void register_stream_callback(corvano_handle_t h, stream_callback_t cb, void* param) {
  playhandle_t* p = instance_of(h);
  if (!p) return;
  route_set_callback(p, cb, param);
}

static int set_ai_enc_stills_param(corvano_handle_t h, save_stills_callback_t cb, void* param,
                                   ai_enc_stills_info_t info) {
  playhandle_t* p = instance_of(h);
  if (!p) return 0;
  replace_text(&p->stills_path, info.stills_path);
  p->stills_mode = info.stills_mode;
  p->stills_callback = cb;
  p->stills_event_callback_param = param;
  set_stills_param(p->stills_path, p->stills_mode, cb, param);
  return 0;
}

static int get_action(void) { return 0; }

static void get_dll_ver(int32_t* v) {
  if (v) *v = CORVANO_DLL_VERSION;
}

static int get_rtp_err(corvano_handle_t) { return g_rtp_err_count; }
static void reset_rtp_err(corvano_handle_t) { g_rtp_err_count = 0; }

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

CORVANO_EXPORT corvano_t* corvano_get_handle(void) { return const_cast<corvano_t*>(&g_table); }

CORVANO_EXPORT int32_t corvano_open_cs(const corvano_setup_t* setup, corvano_handle_t* h) {
  if (setup && h) corvano_open(*setup, h);
  return 0;
}
CORVANO_EXPORT void corvano_close_cs(corvano_handle_t h) { corvano_close(h); }
CORVANO_EXPORT int32_t corvano_start_cs(corvano_handle_t h, int32_t mask) {
  (void)corvano_start(h, mask);
  return 0;
}
CORVANO_EXPORT void corvano_stop_cs(corvano_handle_t h, int32_t mask) { corvano_stop(h, mask); }
CORVANO_EXPORT int32_t corvano_set_playback_param_cs(corvano_handle_t h, const playback_setup_t* s) {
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
  return corvano_read_data(h, buffer, time_ms);
}
CORVANO_EXPORT void corvano_read_data_cs(corvano_handle_t h, uint8_t* buffer, int64_t* time_ms) {
  (void)corvano_read_data(h, buffer, time_ms);
}
CORVANO_EXPORT int32_t corvano_read_frame_cs(corvano_handle_t h, int32_t* w, int32_t* hh, uint8_t* pixels) {
  return corvano_read_frame(h, w, hh, pixels);
}
CORVANO_EXPORT void corvano_set_stabilizer_cs(corvano_handle_t h, stabilizer_params_t s) { set_stabilizer(h, s); }
CORVANO_EXPORT int32_t corvano_get_stabilizer_cs(corvano_handle_t h, stabilizer_params_t* s) {
  return get_stabilizer(h, s);
}
CORVANO_EXPORT int32_t corvano_get_stabilizer_alg_cnt_cs(corvano_handle_t h) { return get_stabilizer_alg_cnt(h); }

}  // extern "C"
