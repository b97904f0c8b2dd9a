// Route stream: re-multiplexes demuxed packets into MPEG-TS in memory and
// hands the bytes to a callback, on a task of its own so the input is never
// held up by the callback. The output carries the packets' own times, so a
// player of the output plays it at the source's speed.
#ifndef CORVANO_ROUTE_STREAM_H
#define CORVANO_ROUTE_STREAM_H

#include <stdint.h>

#include "corvanoapi.h"

struct AVFormatContext;
struct AVPacket;
struct mux_t;
typedef mux_t* stream_h_t;

// Transport-stream bytes per callback call: seven 188-byte packets.
constexpr int kRouteChunk = 1316;

// The streams of fctx are copied: the input may close it afterwards. Only
// video with a size, audio with a sample rate and data streams with a format
// are routed. Null when the task cannot start.
stream_h_t stream_open(AVFormatContext* fctx, stream_callback_t callback, void* param);
// Queues a copy of a demuxed packet; 0, -1 when no copy can be made.
int stream_puts(stream_h_t h, const AVPacket* pkt);
// Queues raw bytes (stream 0, no time, no flags).
int stream_puts(stream_h_t h, const uint8_t* data, int size);
// Stops the task, releases what is queued, frees the record; h becomes null.
void stream_close(stream_h_t& h);

// The live input's route hook: called on the input's thread for every video
// and audio packet while a stream callback is registered; closed when it is
// unregistered and when the input ends.
void input_route_packet(struct playhandle_t* p, AVFormatContext* fmt, const AVPacket* pkt);
void input_route_close(struct playhandle_t* p);

// Changes an instance's route-stream callback. Once this returns with a
// null callback, the old callback is not called again.
void route_set_callback(struct playhandle_t* p, stream_callback_t cb, void* param);

#endif
