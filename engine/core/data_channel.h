// Data channel internals the data task is built from, reachable by tests.
#ifndef CORVANO_DATA_CHANNEL_H
#define CORVANO_DATA_CHANNEL_H

#include <stdint.h>

struct playhandle_t;

// Window over which d_bitrate sums the received bytes.
constexpr unsigned kDataRateWindowMs = 1000;

struct data_rate_window_t {
  unsigned start_ms = 0;
  int64_t bytes = 0;
};

// Keeps one packet as the latest for Corvano_read_data (the store is made
// on first use; at most 10240 bytes are kept) and updates the statistics.
// Returns the number of bytes kept, or -1 when no store could be made.
int data_store_packet(playhandle_t* p, const uint8_t* data, int size, data_rate_window_t* window);

// Frees the store; Corvano_read_data then answers 0 until the next packet.
void data_store_free(playhandle_t* p);

#endif
