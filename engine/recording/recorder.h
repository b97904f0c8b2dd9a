// Recorder: writes the compressed packets of a live input, unchanged, into
// an MPEG-TS file, with an optional tag index beside it. Muxing and writing
// run on the recorder's own task, so the input never waits for the disk.
#ifndef CORVANO_RECORDER_H
#define CORVANO_RECORDER_H

#include <stddef.h>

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
// Queues a copy of the packet (its times, flags and stream); 0, -1 when
// the recorder has failed or the copy could not be made.
int record_puts(record_handle_t h, const AVPacket* pkt);
// Writes what is still queued, then the trailer; closes the index.
void record_close(record_handle_t h);
// 1 once writing has failed (a full disk, an I/O error): the recording has
// stopped and what was written stays readable.
int record_failed(record_handle_t h);
// Path of the TS file being written.
const char* record_file_path(record_handle_t h);

// The host's record tag: stored at the next video key frame written by a
// recording with an index.
void record_tag_event_1(void);
// The time-based name "DYYYY_MM_DDTHH_MM_SS" as a new heap string.
char* create_record_file_name(void);

#endif
