// Instance lifecycle: open, start and stop of actions by mask, close, and
// the registry of the handles that are open.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <unordered_set>

#include <SDL.h>

#include "audio.h"
#include "debugmsg.h"
#include "input_api.h"
#include "instance.h"
#include "receive_port.h"
#include "syslog.h"
#include "x11_window.h"

// Keeps each player instance from open to close and offers it to hosts through one static function
// table and a set of C exports. Open allocates the instance, starts its dispatcher task and
// creates two analyzers; the setters then store parameters in it, and start turns action bits into
// running tasks that read those parameters. Stop takes the same bits and undoes them, and close
// stops everything before it frees queues, analyzers and strings in that order. So the expected
// sequence is open, setters, start, stop, close. Tasks and setters share the instance through run
// flags, callback fields and two locks.
std::atomic<playhandle_t*> p_codecdb{nullptr};
// One value for the whole process: windows_draw_mode writes it next to the instance's own field,
// so the last caller wins.
std::atomic<int> g_win_fit_mode{0};
// Shared by all instances, which is why get_rtp_err and reset_rtp_err ignore their handle.
std::atomic<int> g_rtp_err_count{0};

namespace {

// Display pixel format of an instance: FFmpeg's RGBA.
constexpr int kPictFmtRgba = 26;  // AV_PIX_FMT_RGBA
constexpr int kSwsBicubic = 4;    // SWS_BICUBIC
// Client sizes from the window are rounded up past the next multiple of 8.
constexpr int kWindowSizeStep = 8;

// The handles open now. A host that calls with a handle it closed gets the
// answer of a 0 handle instead of reaching freed memory.
std::mutex g_handles_lock;
std::unordered_set<playhandle_t*> g_handles;

void handle_register(playhandle_t* p) {
  std::lock_guard<std::mutex> lk(g_handles_lock);
  g_handles.insert(p);
}

// True for the one caller that takes the handle off the list: a second
// close of the same handle finds nothing to close.
bool handle_forget(playhandle_t* p) {
  std::lock_guard<std::mutex> lk(g_handles_lock);
  return g_handles.erase(p) != 0;
}

// SDL as far as this machine allows: without a display or a sound card the
// engine keeps running, headless instances need no video at all.
uint32_t start_sdl(bool want_video) {
  // Both hints go in before the first subsystem starts. This one leaves SIGINT and SIGTERM to the
  // host process instead of letting SDL catch them.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // Lets SDL use OpenGL on a window that it did not create itself, such as one passed in by the
  // host.
  SDL_SetHint(SDL_HINT_VIDEO_FOREIGN_WINDOW_OPENGL, "1");
  uint32_t started = 0;
  uint32_t wanted[] = {SDL_INIT_TIMER, SDL_INIT_AUDIO, want_video ? (uint32_t)SDL_INIT_VIDEO : 0u};
  // A zero entry (video not wanted) is skipped. A subsystem that fails is just left out of the
  // returned mask; corvano_close later quits exactly the ones in the mask.
  for (uint32_t sub : wanted) {
    if (sub && SDL_InitSubSystem(sub) == 0) started |= sub;
  }
  return started;
}

// Starts the input of the instance's protocol: its task, or its own start.
// Protocol 0 and numbers no input serves have none.
bool start_input(playhandle_t* p, const input_desc_t* in) {
  if (!in) return false;
  if (in->start) {
    if (in->start(p) != 0) return false;
  } else {
    p->active_task_video_rx = 1;
    p->h_task_video_rx = OS_TaskCreate(kTaskStack, "video_rx", in->task, in->priority, p);
    if (!p->h_task_video_rx) {
      p->active_task_video_rx = 0;
      return false;
    }
  }
  p->running_input = in;
  return true;
}

void stop_input(playhandle_t* p) {
  const input_desc_t* in = p->running_input.exchange(nullptr);
  if (in && in->stop) in->stop(p);
  if (p->h_task_video_rx) {
    p->active_task_video_rx = 0;
    OS_TaskDelete(p->h_task_video_rx);
    p->h_task_video_rx = nullptr;
  }
}

}  // namespace

playhandle_t* instance_of(corvano_handle_t h) {
  if (!h) return nullptr;
  playhandle_t* p = reinterpret_cast<playhandle_t*>(h);
  std::lock_guard<std::mutex> lk(g_handles_lock);
  return g_handles.count(p) ? p : nullptr;
}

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
  handle_register(p);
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

  const input_desc_t* input = input_for(p->protocol);
  int result = 0;
  if (mask & (1 << RECORD_BIT)) {
    if (input && input->records) {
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
    const bool running = p->running_input.load() != nullptr;
    // A port another program holds would show a stream that never comes.
    if (!running && receive_port_in_use(p)) return CORVANO_ERR_PORT_IN_USE;
    p->active_action |= 1 << STREAMING_BIT;
    if (!running && !start_input(p, input)) {
      // A stream bit without an input would tell the host it is receiving.
      p->active_action &= ~(1 << STREAMING_BIT);
      return -1;
    }
  }
  return result;
}

namespace {

void stop_actions(playhandle_t* p, int mask) {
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
    stop_input(p);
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

}  // namespace

void corvano_stop(corvano_handle_t h, int mask) {
  if (playhandle_t* p = instance_of(h)) stop_actions(p, mask);
}

void corvano_close(corvano_handle_t h) {
  playhandle_t* p = instance_of(h);
  // From here on the handle is closed for every other call.
  if (!p || !handle_forget(p)) return;
  stop_actions(p, 255);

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

