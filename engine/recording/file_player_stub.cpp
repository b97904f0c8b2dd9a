// The file player and playback streaming are not part of this build yet:
// starting playback reports failure, stopping has nothing to stop. The file
// player module replaces this file.
#include "instance.h"

int file_player_start(playhandle_t*) { return -1; }
void file_player_stop(playhandle_t* p) { p->tm_handle = nullptr; }
int playback_streaming_start(playhandle_t*) { return 0; }
void playback_streaming_stop(playhandle_t* p) { p->stream_playback_flag = 0; }
