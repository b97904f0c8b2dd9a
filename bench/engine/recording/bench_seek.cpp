// Seeks in a long recording with its tag index, through the loaded engine,
// beside ffmpeg -ss on the same file: time from the seek event to the first
// picture of the new place (median, p95) and where each seek landed. Then
// picture intervals in fast and backward play (mean, p95).
// Run by hand: build/bin/bench_seek [--minutes N] [--seeks N]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include "live_peers.h"
#include "media_judge.h"

namespace {

// Plays a generated recording and learns which second is on screen from the grey level of a tile
// in each picture. The callback appends arrival time and second to a list, and main notes the
// list's length before an event and then examines only later entries. This works because entries
// are only appended, and the mutex covers both sides. The same list serves the seek timings and
// the play intervals.
struct Pictures {
  std::mutex m;
  std::vector<std::pair<int64_t, int>> seen;  // (ms, second shown)
  static void cb(void* param, int32_t, uint32_t, int32_t w, int32_t h, int32_t stride, void* px, void*) {
    // The sample below is taken at column 32, row 32, so small pictures are dropped before their
    // memory is read.
    if (w < 64 || h < 64) return;
    // Four bytes a pixel, second byte of the pixel: with a stride of 5120 the offset is 32 * 5120
    // + 129 = 163969.
    int gray = static_cast<uint8_t*>(px)[32 * stride + 32 * 4 + 1];
    Pictures* p = static_cast<Pictures*>(param);
    std::lock_guard<std::mutex> lk(p->m);
    p->seen.push_back({peers::now_ms(), judge::second_of_gray(gray)});
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(m);
    return seen.size();
  }
  // Returns a copy, because a reference could dangle when the callback makes the vector grow. The
  // index must be below a size already read.
  std::pair<int64_t, int> at(size_t i) {
    std::lock_guard<std::mutex> lk(m);
    return seen[i];
  }
};

// Takes its own copy, so sorting leaves the caller's order alone. With 50 values, 0.95 picks index
// 47 and 0.5 picks index 25; the cap keeps a q of 1 inside the vector.
double pct(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(q * (double)v.size()))];
}
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / (double)v.size();
}

// The fixture's tile encodes seconds up to about 70; a longer file repeats
// its pattern every 64 seconds, so a landing is read modulo 64.
int mod64(int s) { return s % 64; }

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60, seeks = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--minutes")) minutes = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--seeks")) seeks = atoi(argv[i + 1]);
  }
  if (minutes < 1 || seeks < 1) {
    fprintf(stderr, "bench_seek: --minutes and --seeks need positive numbers\n");
    return 2;
  }
  std::string dir = peers::make_temp_dir("bench-seek");
  std::string seg = dir + "/seg.ts", ts = dir + "/long.ts", sdx = dir + "/long.sdx";
  printf("making a %d-minute recording...\n", minutes);
  fflush(stdout);
  if (!judge::make_fixture(seg, 64, 50)) return 1;
  // The loop count is the number of extra passes over the 64-second segment, rounded up. For 60
  // minutes it is 3663 / 64 - 1 = 56, so 57 passes give 3648 s, which -t trims to 3600.
  judge::run("ffmpeg -nostdin -v error -y -stream_loop " + std::to_string((minutes * 60 + 63) / 64 - 1) + " -i " +
             judge::quote(seg) + " -c copy -t " + std::to_string(minutes * 60) + " -f mpegts " + judge::quote(ts));
  if (!judge::write_sdx_for(ts, sdx)) return 1;

  peers::Engine eng;
  if (!eng.api()) return 1;
  eng.open();
  Pictures pics;
  eng.api()->Corvano_register_user_overlay(eng.h(), Pictures::cb, &pics);
  playback_setup_t s{};
  snprintf(s.file_name, sizeof(s.file_name), "%s", ts.c_str());
  s.is_trick_mode = 1;
  s.speed = PLAYER_SPD_NORMAL;
  eng.api()->Corvano_set_playback_param(eng.h(), s);
  if (eng.api()->Corvano_start(eng.h(), 1 << PLAYBACK_BIT) != 0) return 1;
  peers::wait_until([&] { return pics.size() > 5; }, 20000);

  std::mt19937 rng(12345);
  // The upper bound is inclusive: 3597 for 60 minutes, which leaves room for a landing up to 2 s
  // past the target.
  std::uniform_int_distribution<int> pick(0, minutes * 60 - 3);
  std::vector<double> engine_ms, ffmpeg_ms;
  printf("%6s %8s %8s %10s %10s\n", "target", "engine@", "ffmpeg@", "engine ms", "ffmpeg ms");
  for (int i = 0; i < seeks; ++i) {
    int target = pick(rng);
    size_t before = pics.size();
    int64_t t0 = peers::now_ms();
    playback_event_t ev{SEEK_EVENT, target, 0, PLAYER_SPD_NORMAL, 0};
    eng.api()->Corvano_set_event(eng.h(), ev);
    int landed = -1;
    int64_t t1 = 0;
    peers::wait_until(
        [&] {
          for (size_t k = before; k < pics.size(); ++k) {
            auto p = pics.at(k);
            // Seconds past the target, wrapped at 64. Target 126 reads as 62, so a picture showing
            // 0 gives d = 2 and a landing at 128, while one showing 61 gives 63 and is passed
            // over.
            int d = (p.second - mod64(target) + 64) % 64;
            if (d <= 2) {
              landed = target + d;
              t1 = p.first;
              return true;
            }
          }
          return false;
        },
        10000, 2);
    // A seek that never lands enters the percentiles as the full 10000 ms wait and prints -1 as
    // its place.
    double e = t1 ? (double)(t1 - t0) : 10000.0;
    engine_ms.push_back(e);
    int64_t f0 = peers::now_ms();
    // Crops the same tile the callback samples, so both sides are read alike. The time taken
    // includes starting the ffmpeg process.
    std::string out = judge::run("ffmpeg -nostdin -v error -ss " + std::to_string(target) + " -i " + judge::quote(ts) +
                                 " -frames:v 1 -vf crop=2:2:32:32,format=gray -f rawvideo -");
    double f = (double)(peers::now_ms() - f0);
    ffmpeg_ms.push_back(f);
    // Unlike the engine's landing, this offset is not limited to 2, so a picture one second early
    // prints as target + 63.
    int fl = out.empty() ? -1 : target + (judge::second_of_gray((uint8_t)out[0]) - mod64(target) + 64) % 64;
    printf("%6d %8d %8d %10.0f %10.0f\n", target, landed, fl, e, f);
  }
  printf("seek to first picture: engine median %.0f ms p95 %.0f ms | ffmpeg -ss median %.0f ms p95 %.0f ms | "
         "ratio %.2f\n",
         pct(engine_ms, 0.5), pct(engine_ms, 0.95), pct(ffmpeg_ms, 0.5), pct(ffmpeg_ms, 0.95),
         pct(ffmpeg_ms, 0.5) > 0 ? pct(engine_ms, 0.5) / pct(ffmpeg_ms, 0.5) : 0.0);

  for (int dir : {PLAYER_DIR_FORWARD, PLAYER_DIR_PREVWARD}) {
    playback_event_t up{UPDATE_EVENT, 0, dir, dir == PLAYER_DIR_FORWARD ? PLAYER_SPD_FAST : PLAYER_SPD_NORMAL, 0};
    eng.api()->Corvano_set_event(eng.h(), up);
    // Half the length in seconds, 1800 for 60 minutes, gives both directions material to play.
    playback_event_t mid{SEEK_EVENT, minutes * 30, 0, 0, 0};
    eng.api()->Corvano_set_event(eng.h(), mid);
    size_t from = pics.size();
    int64_t end = peers::now_ms() + 5000;
    while (peers::now_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<double> iv;
    // Skips the first picture after the events, which may still belong to the old place. If 102
    // arrive, 100 intervals are kept and 101 pictures reported.
    for (size_t k = from + 2; k < pics.size(); ++k) iv.push_back((double)(pics.at(k).first - pics.at(k - 1).first));
    // The label relies on PLAYER_DIR_FORWARD being zero.
    printf("%s play: %zu pictures, interval mean %.1f ms p95 %.1f ms\n", dir ? "backward" : "fast forward",
           iv.size() + 1, mean(iv), pct(iv, 0.95));
  }
  eng.api()->Corvano_stop(eng.h(), 1 << PLAYBACK_BIT);
  return 0;
}
