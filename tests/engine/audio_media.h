// Test media for the audio tests: files made with the ffmpeg CLI at test
// time, a demuxer over them, and a frequency estimate of S16 output.
#ifndef TESTS_ENGINE_AUDIO_MEDIA_H
#define TESTS_ENGINE_AUDIO_MEDIA_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "live_peers.h"

namespace audio_media {

// Runs a program with its arguments (no shell), bounded in time; its exit
// status, or -1 when it could not run or was killed for running too long.
inline int run_tool(const std::vector<std::string>& args, int timeout_s = 60) {
  peers::Proc tool(args);
  if (tool.pid() <= 0) return -1;
  int status = 0;
  if (!tool.wait_exit(timeout_s * 1000, &status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<std::string> ffmpeg_head() {
  return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
}

inline void add_sine(std::vector<std::string>& a, int freq, int rate, double seconds) {
  a.insert(a.end(), {"-f", "lavfi", "-i",
                     "sine=frequency=" + std::to_string(freq) + ":sample_rate=" + std::to_string(rate) +
                         ":duration=" + std::to_string(seconds)});
}

struct AudioSpec {
  const char* encoder;  // ffmpeg encoder name
  int rate;
  int channels;
  int sine_hz;
};

// An MPEG-TS file with one audio track (and a small video track when asked).
inline bool make_ts(const std::string& path, const AudioSpec& a, double seconds, bool with_video = false) {
  std::vector<std::string> args = ffmpeg_head();
  if (with_video)
    args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=" + std::to_string(seconds)});
  add_sine(args, a.sine_hz, a.rate, seconds);
  if (with_video) args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg2video", "-g", "25"});
  args.insert(args.end(), {"-c:a", a.encoder, "-ar", std::to_string(a.rate), "-ac", std::to_string(a.channels),
                           "-f", "mpegts", path});
  return run_tool(args) == 0;
}

inline bool make_wav(const std::string& path, double seconds) {
  std::vector<std::string> args = ffmpeg_head();
  add_sine(args, 440, 44100, seconds);
  args.insert(args.end(), {"-c:a", "pcm_s16le", path});
  return run_tool(args) == 0;
}

// A private folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvano_audio_XXXXXX").string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A demuxer opened on a file, as the file player holds one.
class Demuxer {
 public:
  explicit Demuxer(const std::string& path) {
    if (avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr) < 0) {
      fmt_ = nullptr;
      return;
    }
    avformat_find_stream_info(fmt_, nullptr);
  }
  ~Demuxer() { avformat_close_input(&fmt_); }
  Demuxer(const Demuxer&) = delete;
  Demuxer& operator=(const Demuxer&) = delete;
  AVFormatContext* get() const { return fmt_; }
  int first_stream(AVMediaType type) const {
    for (unsigned i = 0; fmt_ && i < fmt_->nb_streams; ++i)
      if (fmt_->streams[i]->codecpar->codec_type == type) return (int)i;
    return -1;
  }
  // Every packet of one stream, in file order.
  std::vector<AVPacket*> packets_of(int stream) {
    std::vector<AVPacket*> out;
    AVPacket* pkt = av_packet_alloc();
    while (pkt && av_read_frame(fmt_, pkt) >= 0) {
      if (pkt->stream_index == stream) out.push_back(av_packet_clone(pkt));
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return out;
  }

 private:
  AVFormatContext* fmt_ = nullptr;
};

inline void free_packets(std::vector<AVPacket*>& v) {
  for (AVPacket*& p : v) av_packet_free(&p);
  v.clear();
}

// Channel 0 of interleaved S16 bytes.
inline std::vector<int16_t> first_channel(const std::vector<uint8_t>& bytes, int channels) {
  std::vector<int16_t> out;
  size_t frame = 2 * (size_t)channels;
  for (size_t i = 0; frame && i + frame <= bytes.size(); i += frame) {
    int16_t s;
    memcpy(&s, &bytes[i], 2);
    out.push_back(s);
  }
  return out;
}

struct ToneEstimate {
  double hz = 0;        // frequency of the longest sounding stretch
  double seconds = 0;   // length of that stretch
  int peak = 0;         // largest magnitude in it
};

// Finds the longest stretch without silence (10 ms pieces whose peak is
// above `floor`) and measures its frequency from the median interval between
// rising zero crossings (interpolated between samples), so a few jumps in
// phase where packets went missing do not move it.
inline ToneEstimate estimate_tone(const std::vector<int16_t>& s, int rate, int floor = 300) {
  ToneEstimate est;
  size_t piece = (size_t)rate / 100;
  if (!piece || s.size() < piece) return est;
  size_t best_start = 0, best_len = 0, run_start = 0, run_len = 0;
  for (size_t i = 0; i + piece <= s.size(); i += piece) {
    int peak = 0;
    for (size_t k = i; k < i + piece; ++k) peak = std::max(peak, std::abs((int)s[k]));
    if (peak > floor) {
      if (!run_len) run_start = i;
      run_len += piece;
      if (run_len > best_len) best_start = run_start, best_len = run_len;
    } else {
      run_len = 0;
    }
  }
  // Leave out the edges, where a tone starts or stops mid-piece.
  if (best_len < 4 * piece) return est;
  size_t from = best_start + piece, to = best_start + best_len - piece;
  std::vector<double> crossings;
  for (size_t k = from + 1; k < to; ++k) {
    est.peak = std::max(est.peak, std::abs((int)s[k]));
    if (s[k - 1] < 0 && s[k] >= 0)
      crossings.push_back((double)(k - 1) + (double)-s[k - 1] / ((double)s[k] - (double)s[k - 1]));
  }
  est.seconds = (double)(to - from) / rate;
  if (crossings.size() < 3) return est;
  std::vector<double> periods;
  for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  est.hz = rate / periods[periods.size() / 2];
  return est;
}

}  // namespace audio_media

#endif
