// Independent judges of recordings for the recording tests: ffmpeg and
// ffprobe as child processes, and a reader/writer of tag-index bytes of the
// tests' own (it shares nothing with the engine's).
#ifndef TESTS_ENGINE_RECORDING_MEDIA_JUDGE_H
#define TESTS_ENGINE_RECORDING_MEDIA_JUDGE_H

#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "live_peers.h"

namespace judge {

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command; its standard output (stderr merged when asked).
inline std::string run(const std::string& cmd, bool with_stderr = false) {
  std::string full = cmd + (with_stderr ? " 2>&1" : " 2>/dev/null");
  FILE* f = popen(full.c_str(), "r");
  if (!f) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Test pictures that carry their own second: a gray tile at the top left
// whose luma is 20 + 3 x second. 320x240, 25 fps, H.264 with B-frames and
// a key frame every `gop` frames, AAC audio.
inline bool make_fixture(const std::string& path, int seconds, int gop = 50, bool audio = true) {
  std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 " +
      std::string(audio ? "-f lavfi -i sine=frequency=440:sample_rate=48000 " : "") + "-t " +
      std::to_string(seconds) +
      " -vf \"format=yuv420p,geq=lum='if(lt(X,64)*lt(Y,64),20+3*floor(T),lum(X,Y))':"
      "cb='if(lt(X,32)*lt(Y,32),128,cb(X,Y))':cr='if(lt(X,32)*lt(Y,32),128,cr(X,Y))'\" "
      "-c:v libx264 -preset veryfast -bf 2 -g " +
      std::to_string(gop) + " -keyint_min " + std::to_string(gop) + " -sc_threshold 0 -b:v 400k " +
      (audio ? "-c:a aac -b:a 64k " : "") + "-f mpegts " + quote(path);
  return run(cmd, true).empty();
}

// Second shown by an RGBA picture of the fixture (its tile's gray level).
inline int second_of_gray(int gray) {
  double y = gray * 219.0 / 255.0 + 16.0;
  int s = (int)((y - 20.0) / 3.0 + 0.5);
  return s < 0 ? 0 : s;
}

struct packet_t {
  int stream;
  int64_t dts, pts;
  int size;
  std::string hash;
};

// Packets of every stream of a file, as ffmpeg's framemd5 muxer lists them.
inline std::vector<packet_t> framemd5(const std::string& path) {
  std::string out = run("ffmpeg -nostdin -v error -i " + quote(path) + " -map 0 -c copy -f framemd5 -");
  std::vector<packet_t> pk;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    packet_t p{};
    char hash[64] = {0};
    long long dur;
    if (sscanf(line.c_str(), "%d, %lld, %lld, %lld, %d, %63s", &p.stream, (long long*)&p.dts, (long long*)&p.pts,
               &dur, &p.size, hash) == 6) {
      p.hash = hash;
      // Side data (if any) follows after a comma; the payload's hash is ours.
      if (!p.hash.empty() && p.hash.back() == ',') p.hash.pop_back();
      pk.push_back(p);
    }
  }
  return pk;
}

inline std::vector<packet_t> of_stream(const std::vector<packet_t>& all, int stream) {
  std::vector<packet_t> v;
  for (const auto& p : all)
    if (p.stream == stream) v.push_back(p);
  return v;
}

// Where `part` sits inside `whole` as a contiguous run of equal hashes, or -1.
inline int find_slice(const std::vector<packet_t>& whole, const std::vector<packet_t>& part) {
  if (part.empty()) return -1;
  for (size_t i = 0; i + part.size() <= whole.size(); ++i) {
    bool ok = true;
    for (size_t k = 0; k < part.size() && ok; ++k) ok = whole[i + k].hash == part[k].hash;
    if (ok) return (int)i;
  }
  return -1;
}

inline double duration_s(const std::string& path) {
  return atof(run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quote(path)).c_str());
}

inline int video_key_frames(const std::string& path) {
  std::string out = run("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " + quote(path));
  int n = 0;
  for (char c : out) n += c == 'K';
  return n;
}

// Decoding errors ffmpeg reports for the whole file (empty: none).
inline std::string decode_errors(const std::string& path) {
  return run("ffmpeg -nostdin -v error -i " + quote(path) + " -f null -", true);
}

inline uint32_t le32(const std::string& s, size_t at) {
  return (uint8_t)s[at] | (uint8_t)s[at + 1] << 8 | (uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}

struct sdx_t {
  bool ok = false;
  int tags = 0, entries = 0, duration = 0;
  std::vector<int> tag_secs, entry_secs;
};

// Reads a tag-index file the way its layout describes it.
inline sdx_t read_sdx(const std::string& path) {
  sdx_t x;
  std::string img = peers::read_file(path);
  if (img.size() < 1536) return x;
  uint32_t sum = 0;
  for (size_t i = 4; i < img.size(); ++i) sum += (uint8_t)img[i];
  x.tags = (int)le32(img, 8);
  x.entries = (int)le32(img, 12);
  x.duration = (int)le32(img, 104);
  x.ok = le32(img, 0) == sum && img.size() == 1536u + 12u * (uint32_t)x.entries && x.tags >= 0 && x.tags <= 128;
  if (!x.ok) return x;
  for (int i = 0; i < x.tags; ++i) x.tag_secs.push_back((int)(le32(img, 1024 + 4 * i) & 0xffffff));
  for (int i = 0; i < x.entries; ++i) x.entry_secs.push_back((int)(le32(img, 1536 + 12 * i + 8) >> 8));
  return x;
}

// How an index's offsets count: file positions, or the bytes of every
// packet received before the key frame (what other recorders write).
enum class offsets_t { file_position, received_bytes };

// Writes a tag index for a finished file: one entry per video key frame at
// its second and offset (from ffprobe), and the given tags.
inline bool write_sdx_for(const std::string& ts, const std::string& sdx, const std::vector<int>& tags = {},
                          offsets_t kind = offsets_t::file_position) {
  std::string out = run("ffprobe -v error -show_entries packet=codec_type,pts_time,pos,size,flags -of csv=p=0 " +
                        quote(ts));
  struct row_t {
    unsigned long long pos, size;
    double t;
    bool video_key;
  };
  std::vector<row_t> rows;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    char type[16] = {0}, flags[16] = {0};
    double t;
    unsigned long long size, pos;
    if (sscanf(line.c_str(), "%15[^,],%lf,%llu,%llu,%15s", type, &t, &size, &pos, flags) != 5) continue;
    rows.push_back({pos, size, t, std::string(type) == "video" && flags[0] == 'K'});
  }
  std::sort(rows.begin(), rows.end(), [](const row_t& a, const row_t& b) { return a.pos < b.pos; });
  std::vector<std::pair<uint64_t, int>> entries;
  double first = -1;
  uint64_t received = 0;
  for (const row_t& r : rows) {
    if (r.video_key) {
      if (first < 0) first = r.t;
      entries.push_back({kind == offsets_t::file_position ? r.pos : received, (int)(r.t - first + 1e-6)});
    }
    received += r.size;
  }
  if (entries.empty()) return false;
  std::string img(1536 + 12 * entries.size(), '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) img[at + i] = (char)(v >> (8 * i));
  };
  put32(8, (uint32_t)tags.size());
  put32(12, (uint32_t)entries.size());
  put32(104, (uint32_t)entries.back().second);
  for (size_t i = 0; i < tags.size(); ++i) put32(1024 + 4 * i, (uint32_t)tags[i]);
  for (size_t i = 0; i < entries.size(); ++i) {
    put32(1536 + 12 * i, (uint32_t)entries[i].first);
    put32(1536 + 12 * i + 4, (uint32_t)(entries[i].first >> 32));
    put32(1536 + 12 * i + 8, (uint32_t)entries[i].second << 8);
  }
  uint32_t sum = 0;
  for (size_t i = 4; i < img.size(); ++i) sum += (uint8_t)img[i];
  put32(0, sum);
  FILE* f = fopen(sdx.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(img.data(), 1, img.size(), f) == img.size();
  return fclose(f) == 0 && ok;
}

}  // namespace judge

#endif
