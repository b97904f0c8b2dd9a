// The split instance on a free port, fed by the split_sender tool, with a
// picture callback that keeps what it saw.
#ifndef CORVANO_TEST_SPLIT_FIXTURE_H
#define CORVANO_TEST_SPLIT_FIXTURE_H

#include <math.h>
#include <stdio.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "live_peers.h"
#include "split_movie.h"

namespace split_fixture {

// Runs a split instance on a free port and records what its callbacks deliver, so that a test can
// wait for pictures and then judge them. Receiver hands its Seen to the instance as the callback
// parameter, so the Seen must outlive the Receiver. The callbacks write under the mutex; count()
// and clean() take it themselves, while code reading other fields during streaming must lock it.
// The picture helpers then measure last_clean against a reference.
struct Seen {
  std::mutex m;
  int frames = 0;
  int clean_frames = 0;  // error mask 0
  int w = 0, h = 0;
  std::vector<uint8_t> last_clean;
  std::vector<uint32_t> masks;
  std::vector<std::string> meta;  // one entry per frame ("" without)
  std::vector<std::pair<int, int>> sizes_reported;

  int count() {
    std::lock_guard<std::mutex> lk(m);
    return frames;
  }
  int clean() {
    std::lock_guard<std::mutex> lk(m);
    return clean_frames;
  }
};

inline void on_picture(void* param, int32_t, uint32_t fmt, int32_t w, int32_t h, int32_t stride, void* pixels,
                       void* md, uint32_t mask) {
  Seen* s = static_cast<Seen*>(param);
  std::lock_guard<std::mutex> lk(s->m);
  // The copy below takes w * h * 4 bytes in one run, so pictures with padded rows, or in another
  // format, are dropped uncounted.
  if (fmt != 26 || stride != w * 4) return;
  s->frames++;
  s->w = w;
  s->h = h;
  s->masks.push_back(mask);
  // An entry is added even without metadata, so meta[i] and masks[i] belong to the same frame.
  s->meta.push_back(md ? std::string(static_cast<const char*>(md)) : std::string());
  // A damaged frame leaves last_clean alone, though w and h already describe the newer frame.
  if (!mask) {
    s->clean_frames++;
    const uint8_t* p = static_cast<const uint8_t*>(pixels);
    s->last_clean.assign(p, p + (size_t)w * h * 4);
  }
}

inline void on_size(void* param, int32_t w, int32_t h) {
  Seen* s = static_cast<Seen*>(param);
  std::lock_guard<std::mutex> lk(s->m);
  s->sizes_reported.push_back({w, h});
}

// One split instance listening on a free port.
class Receiver {
 public:
  explicit Receiver(Seen* seen, int transcode_port = 0, bool callback = true, bool hw_acc = false) {
    port_ = peers::free_udp_port();
    splitmovie_setup_t s{};
    s.rx_port = port_;
    s.hw_acc = hw_acc;
    s.is_transcode = transcode_port != 0;
    s.dest_ip = 0x7F000001;
    s.dest_port = transcode_port;
    splitmovie_open(&s, &h_, nullptr, nullptr);
    // Both callbacks are set before the start, so the first picture is not missed. Without the
    // picture callback frames stays 0, but sizes are still recorded.
    if (callback) splitmovie_register_bmp_callback(h_, on_picture, seen);
    splitmovie_set_video_event_callback(h_, on_size, seen);
    splitmovie_start(h_);
  }
  ~Receiver() { splitmovie_stop(h_); }
  int port() const { return port_; }
  splitmovie_handle_t handle() const { return h_; }

 private:
  int port_ = 0;
  splitmovie_handle_t h_ = nullptr;
};

inline std::vector<std::string> sender(int port, std::vector<std::string> extra) {
  std::vector<std::string> a = {peers::bin_dir() + "/split_sender", "--port", std::to_string(port)};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::string s = peers::read_file(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// PSNR over the colour channels of two RGBA pictures of the same size.
// Pixels marked in `skip` (if given) are left out.
inline double psnr_rgb(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                       const std::vector<bool>& skip = {}) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); i += 4)
    for (int k = 0; k < 3; ++k) {
      // skip holds one entry per pixel, not per byte: i = 8 is pixel 2.
      if (!skip.empty() && skip[i / 4]) continue;
      double d = (double)a[i + k] - b[i + k];
      se += d * d;
      ++n;
    }
  // Identical pictures would divide by zero below, so they get a fixed 99; so does a comparison
  // with every pixel skipped. For scale, a difference of 5 in each channel gives a mean square of
  // 25 and about 34.2 dB.
  if (se == 0) return 99;
  return 10 * log10(255.0 * 255.0 / (se / n));
}

// Mean colour of a rectangle.
inline void mean_rgb(const std::vector<uint8_t>& p, int w, int x0, int y0, int x1, int y1, double out[3]) {
  // x1 and y1 are exclusive, and the rectangle must lie inside the picture. An empty one yields 0
  // in each channel.
  double s[3] = {0, 0, 0};
  size_t n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      for (int k = 0; k < 3; ++k) s[k] += p[((size_t)y * w + x) * 4 + k];
      ++n;
    }
  for (int k = 0; k < 3; ++k) out[k] = n ? s[k] / n : 0;
}

}  // namespace split_fixture

#endif
