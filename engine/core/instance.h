// The engine instance record and the functions the engine's modules call on
// each other. Internal: never installed, never seen by hosts.
#ifndef CORVANO_INSTANCE_H
#define CORVANO_INSTANCE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "block.h"
#include "corvanoapi.h"
#include "oslite.h"
#include "txanalyzer.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVCodec;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct AVIOContext;
struct input_desc_t;

// Decoder slots, indexed by block_t.i_codec_type.
enum { DECODE_STREAM_VIDEO = 0, DECODE_STREAM_AUDIO = 1, DECODE_STREAM_DATA1 = 2, DECODE_STREAM_DATA2 = 3 };
constexpr int kDecodeSlots = 4;

// Stack argument and priorities every engine task is created with.
constexpr U32 kTaskStack = 4096;
constexpr int kPriorityNormal = 0;
constexpr int kPriorityAbove = 1;
// Every task re-checks its run flag at least this often.
constexpr int kTaskPollMs = 100;

constexpr int kAudioBuffSize = 768000;
constexpr int kDataStoreSize = 10240;

struct task_decode_t {
  int decode_type;
  std::atomic<int> active_task_decode;
  OS_Task_t h_task_decode;
  block_fifo_t* p_qdecode;
  AVCodecContext* p_context;
  const AVCodec* p_codec;
  AVFrame* p_frame_dest;
  int i_stream;
  int codec_id;  // audio: codec of the stream the decoder was started for
};

struct playback_stream_params_t {
  int ip;
  int port;
  int socket;
};

struct audio_params_t {
  int freq;
  int channels;
  int64_t channel_layout;
  int fmt;
  int frame_size;
  int bytes_per_sec;
};

struct playhandle_t {
  // --- input and decoders
  std::atomic<int> active_task_video_rx;
  OS_Task_t h_task_video_rx;
  task_decode_t task_decode[kDecodeSlots];
  // The demuxer context the video and audio decoders open with: the one of
  // the source they decode (see decode_src). Changed under the codec lock.
  AVFormatContext* avformat;

  // --- display
  std::atomic<int> active_task_display;
  OS_Task_t h_task_display;
  std::atomic<int> display_count;
  uint32_t src_ip_addr;
  int rx_port;
  block_fifo_t* m_display_q;
  int sws_flags;
  std::atomic<int> pict_width, pict_height;
  int pict_fmt;

  // --- host callbacks
  corvano_data_callback_t data_callback;
  void* data_callback_param;
  std::atomic<corvano_user_overlay_callback_t> overlay_callback;
  std::atomic<void*> overlay_callback_param;
  std::atomic<stream_callback_t> stream_callback;
  void* stream_callback_param;

  corvano_window_t hWnd;
  unsigned flags;
  uint32_t multicast_addr;
  int max_display_q;
  corvano_info_t cur_info;
  void* PrevWndProc;  // X11 has no window procedure: stays null

  // --- live input
  int read_sdp_flag;
  int protocol;
  std::atomic<unsigned> monitor_start_timeout_ms;
  unsigned monitor_time_out_ms;

  OS_Semaphore_t codec_sem;
  std::atomic<int> active_app;

  // --- dispatcher
  std::atomic<int> active_task_dispacher;
  OS_Task_t h_dispacher_task;
  block_fifo_t* q_dispacher;
  // Guards the slots' queue pointers: the dispatcher forwards into a slot's
  // queue on its own task while an input or the file player creates or
  // releases that queue. Change p_qdecode only through start_decode_slot
  // and stop_decode_slot, which take it.
  std::mutex slot_lock;
  // Guards cur_info.player_info: the file player writes it on its task
  // (set_status) while the host reads or resets it.
  std::mutex status_lock;

  tx_analyzer_t* video_analyzer;
  tx_analyzer_t* vframe_analyzer;

  std::atomic<int> active_audio_ch;
  std::atomic<int> audio_ch_count;
  std::atomic<int> vcodec;  // written by the video decoder, read by get_info

  int is_transcode;
  uint32_t dst_ip;
  int dst_port;
  char* url;

  // --- file playback
  char tm_playback_fn[200];
  int tm_mode, tm_dir, tm_spd, tm_is_cyclic, tm_play_slow_on_end, tm_current_sec, tm_total_sec, loop_playback,
      tm_is_recording, tm_state, tm_play_type;
  playback_stream_params_t playback_stream_params;
  // Live input and file player each keep their own demuxer context; the
  // video and audio decoders serve one of them at a time (an APP_SRC
  // value), the shown one. Changed under slot_ctl_lock, which also
  // serialises starting and stopping decoder slots.
  AVFormatContext* live_avformat;
  AVFormatContext* pb_avformat;
  std::atomic<int> decode_src;
  std::mutex slot_ctl_lock;
  // The file player's video waits for a key picture: its decoder started in
  // the middle of a group of pictures (file player task only).
  bool pb_wait_key;

  // --- recording
  char record_path[200];
  char* record_filename;
  int is_record_sdx;
  int cyclic_time_sec;
  void* sdx_handle;
  void* tm_handle;
  int setting_record;
  int stream_playback_flag;
  std::atomic<int> active_action;

  // --- data channel
  int is_send_data_by_eth;
  int is_save_data_by_file;
  uint32_t data_ip;
  int data_port;
  char* data_file_name;
  FILE* data_file;
  int data_socket;  // -1 while none
  OS_Semaphore_t data_sem;
  uint8_t* p_data;
  int data_size;
  int64_t pc_time_ms;

  // --- encoder board
  char* background_path;
  int pid_controler_enable;

  // --- audio
  audio_params_t audio_params;
  uint32_t aud_device;
  SwrContext* swr;
  uint8_t* aud_buff;
  uint8_t* audio_input_buff_p;
  int audio_input_buff_size;
  int audio_input_buff_count;
  int audio_reset_state;

  std::atomic<int> hw_acc;

  // --- RTP input
  int h265_rtp_flag;
  int rtp_pt;
  int rtp_payload_type;
  char* sdp_string;
  std::atomic<int> delay_frame_count;
  int reorder_frames;
  int dropseq_mode;

  int route_enable;
  uint32_t route_ip;
  int route_port;
  unsigned log_bits;
  std::atomic<int> win_fit_mode;
  int win_aspect_mode;
  std::atomic<video_event_callback_t> vid_event_callback;
  std::atomic<void*> vid_evant_callback_param;
  std::atomic<int> stub_algo_mode;
  std::atomic<int> blink_period_ms, blink_cycle_ms, blink_on;
  std::atomic<unsigned> blink_rgb;
  int deinterlace_flag;

  // --- SDL subsystems this instance started (released at close)
  uint32_t sdl_subsystems;

  // --- per-module private state; each module owns its own pointer
  void* display_priv;  // display renderer
  void* input_priv;    // the running input task's own state
  void* audio_priv;    // audio output
  void* record_priv;   // the live input's recorder
  // Counts the stops of the record bit, so that a Start after a Stop makes
  // a new file even when no packet arrived in between.
  std::atomic<unsigned> record_stops;
  void* route_priv;    // the live input's route stream
  // The input while the stream bit has it running (null otherwise), and the
  // state an input that runs its own tasks made at its start.
  std::atomic<const input_desc_t*> running_input;
  void* input_state;
};

// The most recently opened instance, and the last window fit mode.
extern std::atomic<playhandle_t*> p_codecdb;
extern std::atomic<int> g_win_fit_mode;
// Process-wide RTP error counter (nothing increments it today).
extern std::atomic<int> g_rtp_err_count;

// Replaces a text the instance owns by a copy of `s` (null stays null).
inline void replace_text(char** field, const char* s) {
  char* old = *field;
  *field = s ? strdup(s) : nullptr;
  free(old);
}

// The instance of an open handle; null for 0 and for a handle that was
// closed or never opened.
playhandle_t* instance_of(corvano_handle_t h);
// What an int entry of the table answers without an instance: a 0 handle
// keeps the result documented for it, a closed or unknown handle gets -1.
inline int no_instance_result(corvano_handle_t h, int zero_handle_result) { return h ? -1 : zero_handle_result; }

// --- instance and dispatcher
int corvano_open(corvano_setup_t setup, corvano_handle_t* h);
void corvano_close(corvano_handle_t h);
int corvano_start(corvano_handle_t h, int mask);
void corvano_stop(corvano_handle_t h, int mask);
void* task_dispacher(void* param);
// Puts a block into its decoder slot's queue, or releases it when the slot
// has none.
void dispatch_forward(playhandle_t* p, block_t* b);
// Stops one decoder slot: clear its flag, wake and join its task, release
// its queue. With a source given, only when the slot decodes for it.
constexpr int kAnySource = -1;
void stop_decode_slot(playhandle_t* p, int slot, int src = kAnySource);
// A source's own demuxer context (null when it closes it); the decoders
// open with it while they decode that source.
void publish_source_format(playhandle_t* p, int src, AVFormatContext* fmt);

// File-player contract: the file player feeds the decoders through these.
int init_player_sys(void* pParam);
void set_new_packet(void* pParam, AVFormatContext* fmt, AVPacket* pkt, int audio, int is_flush, int seek_bit);
int set_status(void* pParam, int state, int second, int direction, int speed, int total_sec, int is_rec);
void Flash_Vid_Decoder(void* pParam);
int term_player_sys(void* pParam);

// --- information (get_info and friends)
void corvano_get_info(corvano_handle_t h, corvano_info_t* info, int reset);
void corvano_get_plbck_status(corvano_handle_t h, player_sdx_status* status);
void corvano_set_event(corvano_handle_t h, playback_event_t ev);
int corvano_get_tag_by_i(corvano_handle_t h, int index);

// --- video decoder
void* video_task_decode(void* param);

// --- display
void* task_display(void* param);
void* task_fack_disp(void* param);
int corvano_read_frame(corvano_handle_t h, int32_t* width, int32_t* height, uint8_t* pixels);
// Releases whatever the display keeps per instance (called at close).
void display_instance_free(playhandle_t* p);

// --- audio
void* audio_task_decode(void* param);
int corvano_get_audio_ch_count(corvano_handle_t h);
void corvano_set_active_audio_ch(corvano_handle_t h, int ch);
int corvano_get_active_audio_ch(corvano_handle_t h);
int corvano_play_sound(const char* file_name, int ms);

// --- data channel
void* data_task_decode(void* param);
int corvano_set_data_param(corvano_handle_t h, data_setup_t setup);
int corvano_read_data(corvano_handle_t h, uint8_t* buffer, int64_t* time_ms);
// Writes/sends one data packet as the live input receives it and queues it
// for the data task when that queue is empty.
void data_route_packet(playhandle_t* p, const uint8_t* data, int size, int stream_index);
// Closes the data file and socket and frees the store (called at close).
void data_instance_free(playhandle_t* p);

// Serialises decoder opening and closing, and reads of `avformat`, between
// the tasks of an instance: codec_sem while the live input provides one, a
// process-wide lock for decoders the file player started without it.
class codec_lock_t {
 public:
  explicit codec_lock_t(playhandle_t* p);
  ~codec_lock_t();
  codec_lock_t(const codec_lock_t&) = delete;
  codec_lock_t& operator=(const codec_lock_t&) = delete;

 private:
  OS_Semaphore_t sem_;
};

// --- decoder slots shared by the live input and the file player
// Creates the slot's queue and starts its task when the slot is empty: the
// run flag is set before the task is created (a task never sets its own),
// so a stop that comes right after the start always sees a flag to clear.
// Video and audio slots decode one source at a time: a source that is not
// the shown one while the shown one runs is refused (-1), and the shown
// one takes the decoders over from the other.
// Returns 0 when the slot runs (or already ran; `started` tells a task
// started now), -1 when it could not start.
int start_decode_slot(playhandle_t* p, int slot, int stream_index, OS_TaskFunc_t task, int priority,
                      int src = STREAMING_APP, bool* started = nullptr);

// --- file player (recording/)
// Starts the file player for the stored playback settings; -1 without one.
int file_player_start(playhandle_t* p);
void file_player_stop(playhandle_t* p);
int playback_streaming_start(playhandle_t* p);
void playback_streaming_stop(playhandle_t* p);
// Host events and tag reads for the running file player (none: ignored, -1).
void file_player_event(playhandle_t* p, const playback_event_t& ev);
int file_player_tag(playhandle_t* p, int index);

#endif
