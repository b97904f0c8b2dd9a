// aravis's fake GigE Vision camera as a peer of the tests and the benchmark:
// the camera process, its controller (tests/engine/inputs/gige_fake_camera.py)
// and a comparison of a picture with the camera's reference picture.
#ifndef TESTS_ENGINE_INPUTS_GIGE_CAMERA_H
#define TESTS_ENGINE_INPUTS_GIGE_CAMERA_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "live_peers.h"

namespace gige_peer {

inline std::string controller_script() {
  return peers::source_dir() + "/tests/engine/inputs/gige_fake_camera.py";
}

// The camera on 127.0.0.1 (its control port is fixed: one at a time) and
// the controller that points its stream at `port`.
struct FakeCamera {
  static constexpr int kControlPort = 3956;
  peers::Proc camera;
  peers::Proc controller;
  std::string log;
  std::string reference;

  bool start(const std::string& dir, int port, const std::string& format, int w, int h, int fps,
             int lost_per_mille = 0, int packet_size = 1400) {
    log = dir + "/camera.log";
    // A camera left over from another run would answer in this one's place;
    // another program's camera test may hold the port for a minute.
    if (!peers::wait_until([] { return peers::udp_port_free(kControlPort); }, 90000, 100)) {
      fprintf(stderr, "another GigE Vision camera holds port %d\n", kControlPort);
      return false;
    }
    reference = dir + "/reference.bin";
    std::vector<std::string> cam = {"arv-fake-gv-camera-0.8", "-i", "127.0.0.1"};
    if (lost_per_mille) {
      cam.push_back("-r");
      cam.push_back(std::to_string(lost_per_mille));
    }
    if (!camera.start(cam, log)) return false;
    return controller.start({"/usr/bin/python3", controller_script(), "--port", std::to_string(port), "--format", format,
                             "--width", std::to_string(w), "--height", std::to_string(h), "--fps",
                             std::to_string(fps), "--packet-size", std::to_string(packet_size), "--reference",
                             reference},
                            log);
  }
  // The controller has grabbed the reference and started the stream.
  bool wait_streaming(int timeout_ms) {
    return peers::wait_until([&] { return peers::read_file(log).find("streaming ") != std::string::npos; }, timeout_ms,
                             50);
  }
  std::vector<uint8_t> reference_bytes() const {
    std::string s = peers::read_file(reference);
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  void stop() {
    controller.stop();
    camera.stop();
  }
  ~FakeCamera() { stop(); }
};

// The camera's test picture moves one pixel along the diagonal per picture:
// a later picture P equals the reference R shifted left by d pixels,
// P(x, y) = R(x + d, y). A picture matches when some d below 3/4 of the width
// makes every compared pixel equal (or black, where packets may be lost)
// and at least half of them equal.
// pic: `pic_bpp` bytes a pixel (4 for RGBA from the display, 1 or 3 raw);
// ref: `ref_bpp` bytes a pixel (1 Mono8, 3 RGB8), channels compared in order
// R, G, B (Mono8: the same value in each).
struct match_t {
  bool ok = false;
  int shift = -1;
  long black = 0;
};
inline match_t match_reference(const uint8_t* pic, int pic_stride, int pic_bpp, const std::vector<uint8_t>& ref,
                               int ref_bpp, int w, int h, bool allow_black) {
  match_t m;
  if ((long)ref.size() < (long)w * h * ref_bpp) return m;
  const int channels = pic_bpp >= 3 ? 3 : 1;
  for (int d = 0; d < w * 3 / 4; ++d) {
    long equal = 0, black = 0;
    bool bad = false;
    for (int y = 0; y < h && !bad; ++y) {
      const uint8_t* row = pic + (long)y * pic_stride;
      for (int x = 0; x + d < w; ++x) {
        const uint8_t* px = row + (long)x * pic_bpp;
        const uint8_t* rp = ref.data() + ((long)y * w + x + d) * ref_bpp;
        bool same = true, is_black = true;
        for (int c = 0; c < channels; ++c) {
          const uint8_t want = ref_bpp == 1 ? rp[0] : rp[c];
          if (px[c] != want) same = false;
          if (px[c] != 0) is_black = false;
        }
        if (same) {
          equal++;
        } else if (allow_black && is_black) {
          black++;
        } else {
          bad = true;
          break;
        }
      }
    }
    if (!bad && equal * 2 >= equal + black && equal > 0) {
      m.ok = true;
      m.shift = d;
      m.black = black;
      return m;
    }
  }
  return m;
}

inline long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// Waits for the one raw recording in `dir` to hold `bytes` at least.
inline bool wait_recording(const std::string& dir, long bytes, std::string* file, int timeout_ms = 30000) {
  return peers::wait_until(
      [&] {
        auto files = peers::list_dir(dir, ".yuv");
        if (files.size() != 1) return false;
        *file = files[0];
        return file_size(*file) >= bytes;
      },
      timeout_ms, 50);
}

// The side file that names a recording's format and size.
inline std::string side_file(const std::string& recording) {
  return recording.substr(0, recording.size() - 4) + ".txt";
}

// ffmpeg's conversion of raw pictures of `pix_fmt` into RGB24 (every picture
// of `input`, or the first `frames`); "" when ffmpeg did it, else its log.
// One slice: ffmpeg's threaded conversion demosaics the lines at the slices'
// edges without interpolating.
inline std::string ffmpeg_rgb24(const std::string& input, const std::string& pix_fmt, int w, int h,
                                const std::string& out, int frames = 0) {
  std::vector<std::string> a = peers::ffmpeg_args({"-filter_threads", "1", "-f", "rawvideo", "-pix_fmt", pix_fmt,
                                                   "-video_size", std::to_string(w) + "x" + std::to_string(h), "-i",
                                                   input, "-pix_fmt", "rgb24", "-f", "rawvideo", "-y"});
  if (frames > 0) {
    a.insert(a.end() - 1, "-frames:v");
    a.insert(a.end() - 1, std::to_string(frames));
  }
  a.push_back(out);
  const std::string log = out + ".log";
  peers::Proc ff;
  int status = -1;
  if (!ff.start(a, log) || !ff.wait_exit(60000, &status) || status != 0) return "ffmpeg failed: " + peers::read_file(log);
  return "";
}

}  // namespace gige_peer

#endif
