// File player: plays a recorded MPEG-TS file through an engine instance's
// decoders, optionally re-sends it as MPEG-TS over UDP, and with a tag index
// offers trick modes (seek by second, fast, backward, tags, time shift).
#ifndef CORVANO_FILE_PLAYER_H
#define CORVANO_FILE_PLAYER_H

#include <stdint.h>

#include "instance.h"

enum { TRICK_MODE_OFF = 0, TRICK_MODE_ON = 1 };

struct play_file_setup_t {
  int tm_mode;
  char record_file_name[200];
  int dir;
  int spd;
  int play_slow_on_end;
  int loop_playback;
};

struct player_sdx_update {
  int dir;
  int spd;
  int loop_playback;
};

struct player_t;
typedef player_t* playback_handle_t;

// Bits of the packets' seek flag handed to the decoders.
constexpr int kPlayerSeekBit = 0x100;
// Video packet marks for the decoder (block is_flush): drop what is held
// before this key frame; or also show it at once (a trick step).
constexpr int kFlushBefore = 1;
constexpr int kFlushShow = 2;

// 0 started (or handed to the board-file player), -1 when the file is
// missing, not a ".ts" name or cannot be opened as a stream.
int playback_start(void* sys, const play_file_setup_t& setup, playback_handle_t* out,
                   playback_stream_params_t* stream_params, int play_type);
int playback_stop(playback_handle_t h);
int SdxSeekEvent(playback_handle_t h, int second);
int SdxTagEvent(playback_handle_t h);
int SdxGetTagByI(playback_handle_t h, int i);
int SdxUpdate(playback_handle_t h, player_sdx_update u);
int playback_stream_start(playback_stream_params_t& params);
int playback_stream_stop(playback_stream_params_t& params);

// The encoder board's recordings (".ai") are played by the board's own
// player; until that exists this answers -1.
int ai_file_replay_start(void* sys, const char* file_name);

// Media type of a packet's stream (video 0, audio 1, data 2), -1 when the
// demuxer, the stream or the packet is missing.
int get_pkt_type(const struct AVFormatContext* fmt, const struct AVPacket* pkt);

#endif
