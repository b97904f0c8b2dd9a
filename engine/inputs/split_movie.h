// Split-picture mode: the split instance that receives a picture as up to
// 16 separately coded slices, decodes each on its own task, pastes the
// visible rectangles into one picture and shows it, hands it to the host,
// or re-encodes it as MPEG-TS over UDP.
#ifndef CORVANO_SPLIT_MOVIE_H
#define CORVANO_SPLIT_MOVIE_H

#include <stddef.h>
#include <stdint.h>

#include "corvanoapi.h"
#include "split_reassembly.h"
#include "txanalyzer.h"

struct playhandle_t;
typedef struct splitmovie_imp_s splitmovie_imp_s;
typedef splitmovie_imp_s* splitmovie_handle_t;

// (param, 0, pixel format 26 (RGBA), width, height, bytes per line, pixels,
//  metadata of the frame or null, error mask: bit i = slice i not decoded).
typedef void (*splitmovie_bmp_callback_t)(void* param, int32_t reserved, uint32_t pix_fmt, int32_t width,
                                          int32_t height, int32_t stride, void* pixels, void* metadata,
                                          uint32_t err_mask);

enum { SPLIT_MODE_UDP = 0, SPLIT_MODE_TCP = 1 };

struct splitmovie_setup_t {
  int rx_port;
  int tx_port;  // not used
  uint32_t multicast_ip;
  int mode;
  corvano_window_t hWnd;
  int is_transcode;
  uint32_t dest_ip;
  int dest_port;
  int route_enable;
  uint32_t route_ip;
  int route_port;
  stream_callback_t stream_callback;
  void* stream_callback_param;
  // The engine instance whose display task shows the pictures (window path);
  // null: no display.
  playhandle_t* owner;
  // Non-zero: the slices decode on the first hardware device that can be
  // opened, in software when none can.
  int hw_acc;
};

int splitmovie_open(const splitmovie_setup_t* setup, splitmovie_handle_t* out, tx_analyzer_t* video_analyzer,
                    tx_analyzer_t* vframe_analyzer);
void splitmovie_register_bmp_callback(splitmovie_handle_t h, splitmovie_bmp_callback_t cb, void* param);
void splitmovie_set_video_event_callback(splitmovie_handle_t h, video_event_callback_t cb, void* param);
int splitmovie_start(splitmovie_handle_t h);
void splitmovie_stop(splitmovie_handle_t h);
void splitmovie_get_info(splitmovie_handle_t h, corvano_info_t* info, int reset);

// Called by the receiver. setup_data takes the configuration payload and
// its length; a configuration that does not check out is refused (-1) and
// nothing is built.
int setup_data(const uint8_t* payload, size_t len, splitmovie_handle_t h);
void term_data(splitmovie_handle_t h);
void set_meta_data(splitmovie_handle_t h, const uint8_t* data, int size, int frame_number);
int decode_picture(splitmovie_handle_t h, const uint8_t* data, int slice, int size, int frame_number);
// The reassembly's sink that feeds this split instance.
split_sink_t splitmovie_sink(splitmovie_handle_t h);

// Frames handed to the callback, display or encoder so far (tests, benchmarks).
uint64_t splitmovie_emitted_frames(splitmovie_handle_t h);

// --- receiver (split_receiver.cpp)
struct stream_rx_setup_t {
  int s_port;
  uint32_t multicast_ip;
  splitmovie_handle_t split_handle;
  int mode;
  int route_enable;
  uint32_t route_ip;
  int route_port;
  stream_callback_t stream_callback;
  void* stream_callback_param;
};
typedef struct ControlInit_t ControlInit_t;
ControlInit_t* big_packet_rx_init(const stream_rx_setup_t* setup);
void big_packet_rx_term(ControlInit_t* rx);

#endif
