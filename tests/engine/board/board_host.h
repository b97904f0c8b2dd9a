// A headless engine instance on the encoder-board protocol, and what its
// overlay callback saw, reduced to RGB and hashed.
#ifndef TESTS_BOARD_HOST_H
#define TESTS_BOARD_HOST_H

#include <mutex>
#include <string>
#include <vector>

#include "board_oracle.h"
#include "live_peers.h"

using namespace peers;

struct BoardFrames {
  std::mutex lock;
  std::vector<uint64_t> hashes;
  std::vector<int64_t> times_us;
  oracle::image last;
  int w = 0, h = 0;
  std::set<std::pair<int, int>> sizes;  // every frame size seen

  static void on_picture(void* param, int32_t, uint32_t fmt, int32_t w, int32_t h, int32_t stride, void* pixels,
                         void*) {
    BoardFrames* f = static_cast<BoardFrames*>(param);
    oracle::image rgb((size_t)w * h * 3);
    const uint8_t* src = static_cast<const uint8_t*>(pixels);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) memcpy(&rgb[((size_t)y * w + x) * 3], src + (size_t)y * stride + x * 4, 3);
    (void)fmt;
    int64_t t = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    std::lock_guard<std::mutex> lk(f->lock);
    f->hashes.push_back(oracle::fnv(rgb.data(), rgb.size()));
    f->times_us.push_back(t);
    f->w = w;
    f->h = h;
    f->sizes.insert({w, h});
    f->last.swap(rgb);
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(lock);
    return hashes.size();
  }
  bool seen(uint64_t hash) {
    std::lock_guard<std::mutex> lk(lock);
    for (uint64_t x : hashes)
      if (x == hash) return true;
    return false;
  }
};

// Starts a headless instance receiving the board stream on `port`.
inline void start_board(Engine& e, BoardFrames* frames, int port, const char* png = nullptr, int paced = 0) {
  e.open();
  e.api()->Corvano_register_user_overlay(e.h(), &BoardFrames::on_picture, frames);
  streaming_setup_t s{};
  s.protocol = Protocol_RAW_H265;
  s.port = port;
  s.background_path = png;
  s.pid_controler_enable = paced;
  e.api()->Corvano_set_streaming_param(e.h(), s);
  e.api()->Corvano_start(e.h(), 1 << STREAMING_BIT);
  // The receiver binds on its own thread: wait for it, so no packet is lost.
  wait_until([port] { return !udp_port_free(port); }, 5000);
}

inline std::vector<std::string> sim_args(int port, const std::string& dump, std::vector<std::string> extra) {
  std::vector<std::string> a = {bin_dir() + "/board_sim", "--port", std::to_string(port), "--dump", dump};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

#endif
