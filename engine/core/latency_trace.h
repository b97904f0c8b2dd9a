// Where the time of each picture goes on the live path: a time stamp per
// stage, keyed by the picture's stream time stamp, written as text lines
// "<stage> <pts> <microseconds, CLOCK_MONOTONIC>" to the file named by the
// environment variable CORVANO_LATENCY_TRACE.
//
// The variable is read when a live input starts (latency_trace_arm), so a
// host (or the benchmark) can switch the trace per run. Off, a mark is one
// relaxed atomic load and a branch.
#ifndef CORVANO_LATENCY_TRACE_H
#define CORVANO_LATENCY_TRACE_H

#include <stdint.h>

#include <atomic>

enum latency_stage_t {
  kTraceDemuxed = 0,   // the demuxer gave the picture's packet to the input task
  kTraceDispatched,    // the dispatcher put it into the decoder's queue
  kTraceDecodeIn,      // the decoder took it from its queue
  kTraceDecoded,       // the decoder gave the picture back
  kTraceDisplayQueued, // the picture went into the display queue
  kTraceDisplayIn,     // the display task took it
  kTraceConverted,     // conversion (and scaling) done, just before the overlay callback
  kTraceStages
};

extern std::atomic<bool> g_latency_trace_on;

// Reads CORVANO_LATENCY_TRACE and opens (appends to) the file it names; an
// unset or empty variable switches the trace off.
void latency_trace_arm();
// Writes what is buffered to the file.
void latency_trace_flush();
void latency_trace_write(int stage, int64_t pts);

inline void latency_trace(int stage, int64_t pts) {
  if (g_latency_trace_on.load(std::memory_order_relaxed)) latency_trace_write(stage, pts);
}

#endif
