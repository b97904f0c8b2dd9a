// The board-stream decoder of an instance started with the encoder-board
// protocol: receives frame packets over UDP, decodes the object, background
// and still pictures, composes one RGB frame per packet and hands it to the
// display queue, optionally paced.
#ifndef CORVANO_BOARD_DECODER_H
#define CORVANO_BOARD_DECODER_H

#include <stdint.h>

#include <atomic>

#include "block.h"
#include "board_record.h"
#include "txanalyzer.h"

struct ai_decode_params_t {
  uint32_t multicast_addr = 0;  // IPv4 group (host order) or 0
  int rx_port = 0;
  const char* background_path = nullptr;  // PNG shown until the board sends a background
  int pid_controler_enable = 0;
  tx_analyzer_t* video_analyzer = nullptr;   // fed with every datagram's size
  tx_analyzer_t* vframe_analyzer = nullptr;  // one event per accepted packet
  block_fifo_t* m_display_q = nullptr;
  // Recording: asked at every packet whether the host wants one; when it
  // starts, record_open makes the file (null: tried again at the next).
  int (*record_wanted)(void* param) = nullptr;
  board_record_t* (*record_open)(void* param) = nullptr;
  void* record_param = nullptr;
  // Told the size of every composed frame.
  void (*on_size)(void* param, int width, int height) = nullptr;
  void* on_size_param = nullptr;
};

struct ai_decode_t {
  int (*start)(ai_decode_t* h);
  void (*stop)(ai_decode_t*& h);
  void* p_sys;
};

ai_decode_t* ai_decode_open(ai_decode_params_t* params);

// Counters of one decoder, for tests and diagnostics.
struct ai_decode_stats_t {
  int packets;      // complete packets with good CRCs
  int dropped;      // packets dropped (sections, picture CRC, decode)
  int frames;       // composed frames
  int repeats;      // repeated last frames
  int clean_bg;     // clean backgrounds sent while no packets came
  int rejected;     // headers rejected (CRC, length, size)
};
void ai_decode_get_stats(ai_decode_t* h, ai_decode_stats_t* s);

// The port the most recently opened board decoder receives on (0: none).
int ai_decode_last_port(void);

// The encoder-board input task of an instance.
void* board_input_task(void* param);

#endif
