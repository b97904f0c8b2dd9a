// Composition of a board frame: each box's patch, stored reduced in the
// object picture, is stretched back over its box on the background canvas.
// Pure functions over RGB24 pictures.
#ifndef CORVANO_BOARD_COMPOSE_H
#define CORVANO_BOARD_COMPOSE_H

#include <stdint.h>

#include <vector>

#include "frame_protocol.h"

// An RGB24 picture of its own size (3 bytes per pixel, no padding).
struct rgb_image_t {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  void make(int width, int height) {
    w = width;
    h = height;
    px.assign((size_t)width * height * 3, 0);
  }
  bool empty() const { return px.empty(); }
};

// Pastes every usable box of `boxes` from `obj` onto `canvas`; both are
// width x height RGB24. For a pixel (x, y) inside the box's one-pixel
// border, the canvas at (bx + x + 1, by + y + 1) takes the object picture's
// pixel at (bx + floor(x * sw / w) + 1, by + floor(y * sh / h) + 1). Boxes
// with a negative corner, a corner outside the frame, a size or scale of 0
// or below are skipped; the rest are clipped to the frame, the source too.
// Returns the number of boxes pasted.
int compose_boxes(uint8_t* canvas, const uint8_t* obj, int width, int height, const std::vector<object_box_t>& boxes);

// Undoes compose_boxes for the same boxes: what they pasted takes the base
// picture's pixels again (black without one), so a canvas that holds the
// base plus the last frame's boxes needs no whole copy of the base.
void restore_boxes(uint8_t* canvas, const uint8_t* base, int width, int height,
                   const std::vector<object_box_t>& boxes);

// Copies src into dst at dst's size: as is when the sizes agree, otherwise
// scaled (never read as if it had dst's size). An empty src gives black.
void fit_image(const rgb_image_t& src, rgb_image_t* dst, int width, int height);

#endif
