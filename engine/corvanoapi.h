/*
 * Public interface of the corvano64 streaming engine.
 *
 * A host loads libcorvano64.so, looks up corvano_get_handle (C linkage, no
 * arguments), calls it once and then calls the engine only through the
 * returned table. Every record is plain data with fixed-width fields; the
 * engine copies every text it is given, and neither side frees what the
 * other allocated. Callbacks arrive on engine threads.
 *
 * Valid C and C++.
 */
#ifndef CORVANOAPI_H
#define CORVANOAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CORVANO_DLL_VERSION 260368

/* Address of the engine's instance record; 0 means no instance. */
typedef uintptr_t corvano_handle_t;

/* Native window the engine renders into: the X11 window id. 0 = none. */
typedef uint64_t corvano_window_t;

/* Input kinds. */
typedef enum PROTOCOL {
  Protocol_PRIVATE = 0,
  Protocol_UDPTS = 1,
  Protocol_RTPUDP = 2,
  Protocol_RTSPUDP = 3,
  Protocol_RTSPTCP = 4,
  Protocol_RTMP = 5,
  Protocol_Split = 6,
  Protocol_HTTP = 7,
  Protocol_RAW_H265 = 8,
  Protocol_RAW_H264 = 9,
  Protocol_Gige = 10,
  Protocol_Stan82 = 11
} PROTOCOL;

/* Bit numbers of the actions; the API passes masks (1 << bit). */
typedef enum ACTION_BIT {
  PLAYBACK_BIT = 0,
  PLAYBACK_STREAMING_BIT = 1,
  STREAMING_BIT = 2,
  RECORD_BIT = 3
} ACTION_BIT;

/* Which source feeds the display. */
typedef enum APP_SRC { STREAMING_APP = 0, PLAYBACK_APP = 1, OTHER_APP = 2 } APP_SRC;

typedef enum e_rtp_payload_type {
  RTP_P_TYPE_H265 = 0,
  RTP_P_TYPE_H264 = 1,
  RTP_P_TYPE_STAN82 = 2
} e_rtp_payload_type;

typedef enum e_win_mode { e_win_mode_fit = 0, e_win_mode_full = 1 } e_win_mode;

typedef enum e_playback_event_type {
  SEEK_EVENT = 0,
  PLAYBACK_TAG_EVENT = 1,
  RECORD_TAG_EVENT = 2,
  UPDATE_EVENT = 3
} e_playback_event_type;

typedef enum e_player_status {
  PLAYRE_STATUS_OFF = 0,
  PLAYRE_STATUS_PLAYING = 1,
  PLAYRE_STATUS_PAUSING = 2,
  PLAYRE_STATUS_EOF = 3,
  PLAYRE_STATUS_SOF = 4
} e_player_status;

typedef enum e_player_speed {
  PLAYER_SPD_PAUSE = 0,
  PLAYER_SPD_NORMAL = 1,
  PLAYER_SPD_X2 = 2,
  PLAYER_SPD_X3 = 3,
  PLAYER_SPD_X4 = 4,
  PLAYER_SPD_X5 = 5,
  PLAYER_SPD_FAST = 6
} e_player_speed;

typedef enum e_player_direction { PLAYER_DIR_FORWARD = 0, PLAYER_DIR_PREVWARD = 1 } e_player_direction;

typedef enum e_playback_output { DISPLAY = 0, DISPLAY_AND_STREAM = 1, STREAM = 2 } e_playback_output;

typedef enum IS_MODE { MODE_OFF = 0, MODE_ON = 1 } IS_MODE;

/* corvano_setup_t.flags values */
#define CORVANO_FLAG_SIZE_FROM_SETUP 2   /* width/height are the picture size; resize the window to it */
#define CORVANO_FLAG_SIZE_FROM_WINDOW 4  /* picture size from the window's client area */
#define CORVANO_FLAG_NO_PRESENT 64       /* convert and count pictures, do not present them */
#define CORVANO_FLAG_UNUSED_512 512      /* accepted, no effect */

/* Corvano_start result when the streaming input's local receive port is held
   by another program (a unicast port belongs to one receiver); the input is
   not started. Other failures give -1. */
#define CORVANO_ERR_PORT_IN_USE (-2)

typedef struct corvano_setup_t {
  int32_t flags;
  int32_t self_draw;
  corvano_window_t hwnd;
  int32_t width;
  int32_t height;
  int32_t hw_acc;
} corvano_setup_t;

typedef struct streaming_setup_t {
  int32_t port;
  uint32_t multicast_addr; /* host order, first octet in the top byte */
  int32_t protocol;
  const char* rtsp_url;
  const char* rtsp_sdp;
  int32_t rtsp_port;
  const char* rtmp_url;
  int32_t rtmp_port;
  const char* rtmp_sdp;
  int32_t dst_port;
  uint32_t dst_ip;
  int32_t delay_frame_ms;
  int32_t analize_mode;
  int32_t src_app;
  int32_t hw_acc;
  int32_t reorder_frames;
  int32_t dropseq_mode;
  int32_t fec_mode;
  int32_t rtp_payload_type;
  int32_t deinterlace_flag;
  int32_t pid_controler_enable;
  const char* background_path;
} streaming_setup_t;

typedef struct playback_setup_t {
  char file_name[200];
  int32_t is_cyclic;
  int32_t is_trick_mode;
  int32_t direction;
  int32_t speed;
  int32_t play_slow_on_end;
  int32_t s_transport;
  int32_t protocol;
  int32_t ip;
  int32_t port;
  int32_t play_type;
  int32_t loop_playback;
} playback_setup_t;

typedef struct record_setup_t {
  char directory_path[200];
  const char* file_name;
  int32_t time_seconds;
  int32_t is_cyclic;
  int32_t cyclic_time_sec;
  int32_t is_trick_mode;
} record_setup_t;

typedef struct data_setup_t {
  int32_t is_send_by_eth;
  int32_t is_save_by_file;
  uint32_t ip;
  int32_t port;
  const char* file_name;
} data_setup_t;

typedef struct stabilizer_params_t {
  int32_t state;
} stabilizer_params_t;

typedef struct ai_enc_stills_info_t {
  int32_t stills_mode;
  const char* stills_path;
} ai_enc_stills_info_t;

typedef struct playback_event_t {
  int32_t event_type;
  int32_t sec;
  int32_t dir;
  int32_t speed;
  int32_t loop_playback;
} playback_event_t;

typedef struct player_sdx_status {
  int32_t state;
  int32_t second;
  int32_t direction;
  int32_t speed;
  int32_t type;
  int32_t total_second;
  int32_t is_recording;
  int32_t eof;
  int32_t sof;
  char full_file_name[200];
} player_sdx_status;

typedef struct record_info_t {
  const char* file_name;
  int32_t kb_size;
  int32_t sec_size;
} record_info_t;

typedef struct get_stream_info {
  int32_t inp_fps;
  int32_t imp_bitrate;
  int32_t inp_dec_error;
  int32_t inp_dec_frame;
  int32_t inp_disp_frames;
  int32_t protocol;
  int32_t v_codec;
  int32_t a_codec;
  int32_t a_sample_rate;
  int32_t a_bitrate;
  int32_t a_channles;
  int32_t a_bits_per_ch;
  int32_t d_codec;
  int32_t d_bitrate;
  int32_t d_packets;
  int32_t transcode_tx_frames;
  uint32_t src_ip_addr;
} get_stream_info;

typedef struct stream_info_t {
  int32_t protocol;
  int32_t frame_count;
} stream_info_t;

typedef struct corvano_info_t {
  int32_t action_bit;
  int32_t inp_width;
  int32_t inp_height;
  int32_t active_app;
  get_stream_info get_strm_info;
  player_sdx_status player_info;
  record_info_t record_info;
  stream_info_t pb_stream_info;
} corvano_info_t;

typedef void (*corvano_data_callback_t)(void* param, uint8_t* data, int32_t length);
/* (param, 0, FFmpeg pixel format number, width, height, bytes per line,
 *  pixels, null); the pixels are valid only during the call. */
typedef void (*corvano_user_overlay_callback_t)(void* param, int32_t reserved, uint32_t pix_fmt, int32_t width,
                                                int32_t height, int32_t stride, void* pixels, void* unused);
typedef void (*stream_callback_t)(void* param, uint8_t* data, int32_t length);
typedef void (*video_event_callback_t)(void* param, int32_t width, int32_t height);
typedef void (*save_stills_callback_t)(void* param, int32_t result);

/* The table; the order of the members is the interface. */
typedef struct corvano_t {
  void (*Corvano_close)(corvano_handle_t h);                                                   /* 0 */
  int32_t (*Corvano_open)(corvano_setup_t setup, corvano_handle_t* h);                         /* 1 */
  void (*Corvano_stop)(corvano_handle_t h, int32_t action_mask);                               /* 2 */
  int32_t (*Corvano_start)(corvano_handle_t h, int32_t action_mask);                           /* 3 */
  int32_t (*Corvano_set_playback_param)(corvano_handle_t h, playback_setup_t setup);           /* 4 */
  int32_t (*Corvano_set_streaming_param)(corvano_handle_t h, streaming_setup_t setup);         /* 5 */
  int32_t (*Corvano_set_record_param)(corvano_handle_t h, record_setup_t setup);               /* 6 */
  int32_t (*Corvano_switch_dispatch)(corvano_handle_t h, int32_t src);                         /* 7 */
  int32_t (*Corvano_set_data_param)(corvano_handle_t h, data_setup_t setup);                   /* 8 */
  int32_t (*Corvano_get_action)(void);                                                         /* 9 */
  void (*Corvano_register_data_callback)(corvano_handle_t h, corvano_data_callback_t cb, void* param); /* 10 */
  void (*Corvano_register_user_overlay)(corvano_handle_t h, corvano_user_overlay_callback_t cb,
                                        void* param);                                          /* 11 */
  void (*Corvano_register_stream_callback)(corvano_handle_t h, stream_callback_t cb, void* param); /* 12 */
  void (*Corvano_setup_port)(corvano_handle_t h, int32_t port);                                /* 13 */
  void (*Corvano_get_info)(corvano_handle_t h, corvano_info_t* info, int32_t reset);           /* 14 */
  void (*Corvano_get_dll_ver)(int32_t* version);                                               /* 15 */
  void (*Corvano_get_plbck_status)(corvano_handle_t h, player_sdx_status* status);             /* 16 */
  void (*Corvano_set_event)(corvano_handle_t h, playback_event_t event);                       /* 17 */
  int32_t (*Corvano_get_tag_by_i)(corvano_handle_t h, int32_t tag_index);                      /* 18 */
  int32_t (*Corvano_read_data)(corvano_handle_t h, uint8_t* buffer, int64_t* time_ms);         /* 19 */
  int32_t (*Corvano_set_hw_acc)(corvano_handle_t h, int32_t hw_acc);                           /* 20 */
  int32_t (*Corvano_set_route_stream)(corvano_handle_t h, int32_t enable, uint32_t ip, int32_t port); /* 21 */
  void (*Corvano_set_log_bits)(corvano_handle_t h, uint32_t bits);                             /* 22 */
  void (*Corvano_set_video_event_callback)(corvano_handle_t h, video_event_callback_t cb, void* param); /* 23 */
  void (*Corvano_windows_draw_mode)(corvano_handle_t h, int32_t win_mode, int32_t aspect_mode);  /* 24 */
  int32_t (*Corvano_get_rtp_err)(corvano_handle_t h);                                          /* 25 */
  void (*Corvano_reset_rtp_err)(corvano_handle_t h);                                           /* 26 */
  void (*Corvano_register_vm)(void* vm);                                                       /* 27 */
  int32_t (*Corvano_get_audio_ch_count)(corvano_handle_t h);                                   /* 28 */
  void (*Corvano_set_active_audio_ch)(corvano_handle_t h, int32_t channel);                    /* 29 */
  int32_t (*Corvano_get_active_audio_ch)(corvano_handle_t h);                                  /* 30 */
  void (*Corvano_set_stabilizer)(corvano_handle_t h, stabilizer_params_t params);              /* 31 */
  int32_t (*Corvano_get_stabilizer)(corvano_handle_t h, stabilizer_params_t* params);          /* 32 */
  int32_t (*Corvano_get_stabilizer_alg_cnt)(corvano_handle_t h);                               /* 33 */
  int32_t (*Corvano_play_sound)(const char* file_name, int32_t milliseconds);                  /* 34 */
  int32_t (*Corvano_draw_blink)(corvano_handle_t h, int32_t period_ms, int32_t cycle_ms, uint32_t rgb); /* 35 */
  int32_t (*Corvano_set_ai_enc_stills_param)(corvano_handle_t h, save_stills_callback_t cb, void* param,
                                             ai_enc_stills_info_t info);                       /* 36 */
  int32_t (*Corvano_set_fps_to_corvano_ai_enc)(corvano_handle_t h, int32_t fps);               /* 37: always null */
  int32_t (*Corvano_set_jitterFlag_to_corvano_ai_enc)(corvano_handle_t h, int32_t flag);       /* 38: always null */
} corvano_t;

#if defined(__GNUC__)
#define CORVANO_EXPORT __attribute__((visibility("default")))
#else
#define CORVANO_EXPORT
#endif

/* The one entry point: the same static, read-only table on every call. */
CORVANO_EXPORT corvano_t* corvano_get_handle(void);
typedef corvano_t* (*corvano_get_handle_fn)(void);

/* Flat exports for hosts that cannot pass records by value. Records are
 * copied on entry. */
CORVANO_EXPORT int32_t corvano_open_cs(const corvano_setup_t* setup, corvano_handle_t* h);
CORVANO_EXPORT void corvano_close_cs(corvano_handle_t h);
CORVANO_EXPORT int32_t corvano_start_cs(corvano_handle_t h, int32_t action_mask);
CORVANO_EXPORT void corvano_stop_cs(corvano_handle_t h, int32_t action_mask);
CORVANO_EXPORT int32_t corvano_set_playback_param_cs(corvano_handle_t h, const playback_setup_t* setup);
CORVANO_EXPORT int32_t corvano_set_streaming_param_cs(corvano_handle_t h, const streaming_setup_t* setup);
CORVANO_EXPORT int32_t corvano_set_record_param_cs(corvano_handle_t h, const record_setup_t* setup);
CORVANO_EXPORT int32_t corvano_set_data_param_cs(corvano_handle_t h, const data_setup_t* setup);
CORVANO_EXPORT int32_t corvano_switch_dispatch_cs(corvano_handle_t h, int32_t src);
CORVANO_EXPORT int32_t corvano_get_action_cs(void);
CORVANO_EXPORT void corvano_get_dll_ver_cs(int32_t* version);
CORVANO_EXPORT void corvano_setup_port_cs(corvano_handle_t h, int32_t port);
CORVANO_EXPORT void corvano_get_info_cs(corvano_handle_t h, corvano_info_t* info, int32_t reset);
CORVANO_EXPORT int32_t corvano_get_tag_by_i_cs(corvano_handle_t h, int32_t tag_index);
CORVANO_EXPORT void corvano_set_event_cs(corvano_handle_t h, const playback_event_t* event);
CORVANO_EXPORT void corvano_get_plbck_status_cs(corvano_handle_t h, player_sdx_status* status);
CORVANO_EXPORT void corvano_register_user_overlay_cs(corvano_handle_t h, corvano_user_overlay_callback_t cb,
                                                     void* param);
CORVANO_EXPORT void corvano_register_data_callback_cs(corvano_handle_t h, corvano_data_callback_t cb, void* param);
/* Copies the last data packet (the buffer must hold 10240 bytes); returns its size. */
CORVANO_EXPORT int32_t read_data_cs(corvano_handle_t h, uint8_t* buffer, int64_t* time_ms);
CORVANO_EXPORT void corvano_read_data_cs(corvano_handle_t h, uint8_t* buffer, int64_t* time_ms);
/* Copy of the last picture shown in the window (none for an instance
 * without a window): 4 bytes per pixel in the order R, G, B, A, lines of
 * width * 4 bytes, at the size it was shown. Call with pixels null to learn
 * the size: *width and *height are written and the bytes needed returned.
 * Then call with a buffer of at least width * height * 4 bytes, passing that
 * width and height in *width and *height: the picture is copied and its byte
 * count returned. Returns 0 (and copies nothing) when there is no picture
 * yet, and when the picture became larger than the width and height passed
 * in; *width and *height then tell the size needed now. */
CORVANO_EXPORT int32_t corvano_read_frame_cs(corvano_handle_t h, int32_t* width, int32_t* height, uint8_t* pixels);
CORVANO_EXPORT void corvano_set_stabilizer_cs(corvano_handle_t h, stabilizer_params_t params);
CORVANO_EXPORT int32_t corvano_get_stabilizer_cs(corvano_handle_t h, stabilizer_params_t* params);
CORVANO_EXPORT int32_t corvano_get_stabilizer_alg_cnt_cs(corvano_handle_t h);

#ifdef __cplusplus
}
#endif

#endif /* CORVANOAPI_H */
