// Stills of the encoder board: the board sends the picture in a frame
// packet, the decoder hands it here, and it is written as a PNG file into
// the folder the host chose, with the host told through its callback.
// The settings are process-wide: the last call wins for every instance.
#ifndef CORVANO_BOARD_STILLS_H
#define CORVANO_BOARD_STILLS_H

#include <stdint.h>

#include <string>

#include "corvanoapi.h"

void set_stills_param(const char* path, int mode, save_stills_callback_t stills_callback,
                      void* stills_event_callback_param);

// Writes the decoded still (RGB24, width x height, line size width * 3)
// and reports 1 or 0 through the callback. A null `rgb` is a still that
// failed to decode: nothing is written and 0 is reported.
bool saveStillsToFile(const uint8_t* rgb, int width, int height);

// Local time as "%Y-%m-%d_%H-%M-%S".
std::string getCurrentDateTime();
// "<folder>/frame_<date-time>_<label>_<w>x<h>.png"; a `copy` above 1 adds
// "_<copy>" before ".png" (a second still within the same second).
std::string stills_file_name(const std::string& folder, const std::string& date_time, int mode, int width,
                             int height, int copy);

#endif
