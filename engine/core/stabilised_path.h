// The display's stabilised picture path: a decoded picture in, the
// stabilised picture out as ABGR at the output size, in memory of the
// caller. The display asks for it here; the stabilisers (stabilizer/)
// implement it. Nothing of OpenCV shows here, and nothing of it escapes: a
// picture OpenCV refuses is shown without a correction.
#ifndef CORVANO_STABILISED_PATH_H
#define CORVANO_STABILISED_PATH_H

#include <stdint.h>

#include <memory>

struct AVFrame;

class stabilised_path_t {
 public:
  // The stabiliser for a host's setting: 2 the second algorithm, any other
  // non-zero value the first; null for 0.
  static std::unique_ptr<stabilised_path_t> create(int state);
  virtual ~stabilised_path_t() = default;

  // Writes `f` stabilised, as ABGR of out_w x out_h with `stride` bytes per
  // line, into dst; false when the picture cannot be converted at all.
  virtual bool convert(const AVFrame* f, uint8_t* dst, int stride, int out_w, int out_h) = 0;

  // Pictures whose correction OpenCV refused so far (shown uncorrected).
  virtual long refused() const = 0;
};

#endif
