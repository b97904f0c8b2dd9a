// The start background: a PNG file read as 8-bit RGB.
#ifndef CORVANO_BOARD_PNG_H
#define CORVANO_BOARD_PNG_H

#include "board_compose.h"

// 0 and *out filled when path ends in ".png" (any case) and reads as a
// gray, BGR or BGRA picture of 8 or 16 bits per channel; -1 otherwise.
int load_png_rgb(const char* path, rgb_image_t* out);

#endif
