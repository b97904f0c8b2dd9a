// Replay of an .ai recording (board packets stored back to back) into a
// board-stream receiver on this machine, at the pace of the packets' time
// stamps.
#ifndef CORVANO_BOARD_AI_REPLAY_H
#define CORVANO_BOARD_AI_REPLAY_H

#include <atomic>
#include <string>

// Longest pause between two packets: a jump in the time stamps must not put
// the replay to sleep for hours.
constexpr unsigned kAiReplayMaxPauseMs = 1000;

// Plays the file to 127.0.0.1:port while *run stays set. 0 at the end of the
// file, after a read error or a stop; -1 when the file cannot be opened, -2
// without a UDP socket, -3 without a port.
int ai_playe_file(const std::string& filename, int port, const std::atomic<int>* run);

typedef struct ai_replay_t ai_replay_t;

// Starts replaying `path` on a thread of its own to `port` (0: the port of
// the most recently opened board decoder). The file is opened here, so a
// missing file is an error at once: -1, or -3 when no port is known.
int ai_file_replay_start(const char* path, int port, ai_replay_t** out);
// 1 once the replay has ended by itself; its result in *result.
int ai_file_replay_done(ai_replay_t* r, int* result);
// Stops (promptly, also inside a pause) and frees the replay.
void ai_file_replay_stop(ai_replay_t* r);

// The file player's entry: replays `fn` to the board decoder's port,
// replacing a replay that still runs. 0 when it started.
int ai_decoder_play(const char* fn);
// Ends the replay ai_decoder_play started (called when playback stops).
void ai_decoder_stop(void);

#endif
