// Pacing of board frames to the display: the queue between the decoder and
// the display is filled to about a second of frames first, then each frame
// leaves after a period that shrinks when the queue grows and stretches
// when it empties.
#ifndef CORVANO_BOARD_PACING_H
#define CORVANO_BOARD_PACING_H

#include <atomic>

#include "block.h"
#include "txanalyzer.h"

constexpr double REF_FPS = 30.0;
constexpr int REF_T_base_us = 33333;
constexpr int REF_Q_target = 30;
constexpr int REF_Kp_us = 1500;
constexpr int REF_T_min_us = 5000;
constexpr int REF_T_max_us = 60000;
// Frame rates the controller follows; an estimate outside keeps the previous
// parameters.
constexpr double kPacingMinFps = 1.0;
constexpr double kPacingMaxFps = 240.0;

struct pacing_params_t {
  int T_base_us = REF_T_base_us;
  int Q_target = REF_Q_target;
  int Kp_us_per_item = REF_Kp_us;
  int T_min_us = REF_T_min_us;
  int T_max_us = REF_T_max_us;
};

// Parameters for a frame rate; false (and *p unchanged) outside 1..240 fps.
bool set_params_for_fps(double fps, pacing_params_t* p);
// The frame rate an average frame interval gives (integer part), 0 for 0.
double fps_from_interval_us(unsigned avr_ftime_us);
// The output period for `qlen` frames left in the queue, clamped.
int pacing_period_us(const pacing_params_t& p, int qlen);

// What the controller task works on; it runs while *active is set.
struct pacing_task_t {
  std::atomic<int>* active = nullptr;
  int enabled = 0;  // pid_controler_enable
  block_fifo_t* in = nullptr;
  block_fifo_t* out = nullptr;
  int out_limit = 4;  // frames that may wait for the display
  tx_analyzer_t* vframe_analyzer = nullptr;
  // Frames handed to the display, and dropped at its full queue.
  std::atomic<int> delivered{0};
  std::atomic<int> dropped{0};
};

// Names the calling thread "board_..." (at most 15 characters), so a
// profiler or a benchmark can tell the board's threads apart.
void name_board_thread(const char* name);

// The controller (send_to_display_PID_controller).
void* board_pacing_task(void* param);

#endif
