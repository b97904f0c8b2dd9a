// Recorder: writes the compressed packets of a live input, unchanged, into
// an MPEG-TS file, with an optional tag index beside it. Muxing and writing
// run on the recorder's own task, so the input never waits for the disk.
#ifndef CORVANO_RECORDER_H
#define CORVANO_RECORDER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "sdx_index.h"

struct AVFormatContext;
struct AVPacket;
struct recmux_t;
typedef recmux_t* record_handle_t;

// Capacity of a recording's index, in key frames.
constexpr int kRecordIndexCapacity = 1000000;

// Creates the TS file "<file_path>/<name>.ts" (and "<name>.sdx" when is_sdx)
// and starts the task. The name is file_name, or the local time when it is
// null or empty; a time-based name that exists already gets "_1", "_2"...
// so an earlier recording is never overwritten. The streams of fctx are
// copied: the input may close or re-open it at any time afterwards.
// Null when no folder is given or the file cannot be created.
record_handle_t record_open(const char* file_path, const char* file_name, unsigned fmt, AVFormatContext* fctx,
                            int is_sdx, sdx_handle_t sdx);
// Queues a copy of the packet (its times, flags and stream) and never
// waits for the disk: a packet that does not fit the bounded queue is
// dropped and counted (0 all the same); -1 when the recorder has failed or
// the copy could not be made.
int record_puts(record_handle_t h, const AVPacket* pkt);
// Writes what is still queued, then the trailer, and closes the index. A
// recording that never reached a video key frame leaves no file. Waits at
// most kRecordCloseWaitMs; a writer the disk holds up longer finishes (and
// frees the recorder) on its own.
void record_close(record_handle_t h);
// 1 once writing has failed (a full disk, an I/O error): the recording has
// stopped and what was written stays readable.
int record_failed(record_handle_t h);
// Path of the TS file being written.
const char* record_file_path(record_handle_t h);

// What happened to the packets given to a recorder. Every packet that does
// not reach the file is counted under one of the reasons, and said once in
// the log.
struct record_stats_t {
  int64_t queued;          // packets accepted into the queue
  int64_t written;         // packets in the file
  int64_t dropped;         // packets that did not fit the queue (slow disk)
  int64_t dropped_bytes;
  int64_t before_key;      // packets before the first video key frame
  int64_t refused;         // packets the muxer refused, or of no stream
  int64_t retimed;         // packets whose time was nudged forward
  int64_t bridges;         // time stamp jumps bridged
  int64_t queued_bytes;    // bytes waiting in the queue now
};
void record_get_stats(record_handle_t h, record_stats_t* out);

// Queue bounds: the queue holds about kRecordQueueSeconds of the stream,
// at least kRecordQueueFloor bytes, and all recorders of the process
// together at most kRecordQueueCap bytes.
constexpr int kRecordQueueSeconds = 4;
constexpr int64_t kRecordQueueFloor = 256 * 1024;
constexpr int64_t kRecordQueueCap = 64 * 1024 * 1024;
// How long a close waits for the writer; a writer still held up by the
// disk afterwards finishes on its own.
constexpr unsigned kRecordCloseWaitMs = 1000;

// The host's record tag: stored at the next video key frame written by a
// recording with an index.
void record_tag_event_1(void);
// The time-based name "DYYYY_MM_DDTHH_MM_SS" as a new heap string.
char* create_record_file_name(void);
// A recording's name without folder or extension: the one given, else the
// time-based one.
std::string record_base_name(const char* file_name);
// Creates "<folder>/<base><ext>" under the first free name: base, then
// base_1, base_2... (from base_<first_suffix> when that is not 0). A
// caller's own name may replace a file of that name; a second part of a
// recording, or a time-based name, never does. The descriptor, or -1 (said
// in the log); *path is the file's path.
int record_create_file(const std::string& folder, const std::string& base, const char* ext, bool may_replace,
                       int first_suffix, std::string* path);

// --- the live input's record hook
struct playhandle_t;
// Called for every video and audio packet while the record bit is set (the
// recorder opens itself on the first one); closed when the bit goes away and
// when the input ends. Both run on the input's thread.
void input_record_packet(playhandle_t* p, AVFormatContext* fmt, const AVPacket* pkt);
void input_record_close(playhandle_t* p);

#endif
