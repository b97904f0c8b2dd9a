// What an input is to the core, and what the core offers inputs.
//
// Every input describes itself in one input_desc_t and is listed once in
// the input list (inputs/input_list.cpp). The core starts, stops and asks
// inputs only through these descriptors, so it never includes an input's
// header: inputs depend on the core, never the reverse. A new input is a
// new module with its descriptor and one line in that list.
#ifndef CORVANO_INPUT_API_H
#define CORVANO_INPUT_API_H

#include <stdint.h>

#include "corvanoapi.h"
#include "oslite.h"

struct playhandle_t;
struct block_t;
struct AVFrame;

// The local UDP ports an input receives on, checked before it starts: a
// unicast port belongs to one receiver, so a port another program holds
// would show a stream that never comes.
enum : unsigned {
  kInputPortRx = 1u << 0,       // the configured receive port
  kInputPortRxNext = 1u << 1,   // and the one after it (RTCP)
  kInputPortUnicast = 1u << 2,  // never joins the configured group
};

struct input_desc_t {
  const char* name;
  // Protocol numbers (Protocol_* of the public header) the input serves,
  // up to the first 0.
  int protocols[8];

  // An input that runs as one task of the instance: started when the stream
  // bit is set, told to end through active_task_video_rx and joined.
  OS_TaskFunc_t task;
  int priority;

  // An input that runs its own tasks instead: start keeps its state in
  // playhandle_t::input_state and returns 0 (-1 when it cannot run); stop
  // ends it and clears the state. Either task or start is set.
  int (*start)(playhandle_t* p);
  void (*stop)(playhandle_t* p);

  // Optional, for a started input. get_info adds what the input counts on
  // its own to the host's statistics; video_events hands it a new video
  // event callback; overlay hooks the host's overlay callback (registered
  // in playhandle_t) to the pictures the input makes itself.
  void (*get_info)(playhandle_t* p, corvano_info_t* info, int reset);
  void (*video_events)(playhandle_t* p, video_event_callback_t cb, void* param);
  void (*overlay)(playhandle_t* p);

  // Optional: takes from the host's stream settings what only this input
  // reads (a source address, a background picture). The settings common
  // to every input are stored on the instance before.
  void (*settings)(playhandle_t* p, const streaming_setup_t* s);

  // Non-zero when the input writes a recording while the record bit is
  // set; a start asking to record on any other input is refused.
  int records;
  unsigned ports;  // kInputPort* bits

  // Optional, process-wide: the encoder board's still pictures.
  void (*set_stills)(const char* path, int mode, save_stills_callback_t cb, void* param);
};

// The inputs this engine has, ended by a null entry.
const input_desc_t* const* input_list();
// The input of a protocol number; null for 0 and for numbers no input serves.
const input_desc_t* input_for(int protocol);

// --- display blocks, for inputs that make their own pictures

// Wraps a decoded frame in a display block (the block owns the frame until
// a consumer takes it), and frees a display block with its frame.
block_t* display_block_new(AVFrame* frame, uint64_t pts);
void display_block_free(block_t* b);
// A display block whose frame's first plane the producer allocated with
// av_malloc carries this data type; the consumer frees that plane too.
constexpr int kDisplayPlaneOwned = 1234;

// The display task of an instance, for every input that makes pictures:
// started on the first picture (the window renderer with a window, the
// headless consumer without), stopped when the input ends, which also frees
// the pictures left in the display queue and the queue itself.
void display_task_start(playhandle_t* p, const char* name);
void display_task_stop(playhandle_t* p);
// Tells the host (video event callback) when the picture size changes.
void report_picture_size(playhandle_t* p, int width, int height);

#endif
