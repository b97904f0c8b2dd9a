// Seeks in an hour-long recording with its tag index, through the loaded
// engine, beside ffmpeg -ss and mpv's own seek on the same file: time from
// the seek to the first picture of the new place (median, p95) and where
// each seek landed (seconds from the asked one). Both kinds of index are
// measured: offsets that are file positions, and offsets that count the
// bytes received (as other recorders write them). Then picture intervals in
// fast and backward play.
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include "live_peers.h"
#include "media_judge.h"

namespace {

constexpr const char* kUsage =
    "usage: bench_seek [--minutes N] [--seeks N]\n"
    "  Makes an N-minute recording (default 60) with two tag indexes, then times\n"
    "  N random seeks (default 50) in the engine, ffmpeg -ss and mpv, and prints\n"
    "  the time to the first picture and the landing error. Writes only to a\n"
    "  temporary folder it removes at the end.\n";

// The fixture's tile encodes seconds up to about 70; the long file repeats a
// 64-second segment, so a shown second is read modulo 64.
constexpr int kSegment = 64;
constexpr int kWaitMs = 10000;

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

// Shown segment second against the asked file second: seconds late (> 0)
// or early (< 0).
int landing_error(int shown, int target) {
  int d = ((shown - target % kSegment) % kSegment + kSegment) % kSegment;
  return d >= kSegment / 2 ? d - kSegment : d;
}

// The folder of this program: the build's programs and the engine live there.
std::string own_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return dirname(buf);
}

struct temp_dir_t {
  std::string path;
  ~temp_dir_t() {
    if (!path.empty()) judge::run("rm -rf " + judge::quote(path));
  }
};

// mpv driven through its JSON IPC: one process, seeks timed until playback
// restarts at the new place.
class Mpv {
 public:
  Mpv(const std::string& file, const std::string& sock) : sock_path_(sock) {
    proc_.start({"mpv", "--no-config", "--really-quiet", "--vo=null", "--ao=null", "--pause", "--keep-open=always",
                 "--input-ipc-server=" + sock, file});
    peers::wait_until([&] { return connect_once(); }, kWaitMs, 50);
    // mpv's clock at the first picture (second 0 of the file): its seek
    // positions are read against it.
    peers::wait_until([&] { return ok() && (start_ = time_pos()) >= 0; }, kWaitMs, 50);
  }
  ~Mpv() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Milliseconds until playback restarted, and the position it restarted at.
  bool seek(int target, double* ms, double* pos) {
    int64_t t0 = peers::now_ms();
    send("{\"command\":[\"seek\"," + std::to_string(target) + ",\"absolute\"]}");
    if (!wait_for("\"playback-restart\"")) return false;
    *ms = (double)(peers::now_ms() - t0);
    double t = time_pos();
    *pos = t >= 0 ? t - start_ : -1;
    return true;
  }

 private:
  double time_pos() {
    send("{\"command\":[\"get_property\",\"time-pos\"],\"request_id\":7}");
    std::string line;
    if (!wait_for("\"request_id\":7", &line)) return -1;
    const char* d = strstr(line.c_str(), "\"data\":");
    return d && d[7] != 'n' ? atof(d + 7) : -1;
  }

  bool connect_once() {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", sock_path_.c_str());
    if (connect(s, (sockaddr*)&a, sizeof(a)) == 0) {
      fd_ = s;
      return true;
    }
    close(s);
    return false;
  }
  void send(const std::string& cmd) {
    std::string l = cmd + "\n";
    if (write(fd_, l.data(), l.size()) < 0) perror("bench_seek: mpv ipc");
  }
  bool wait_for(const char* what, std::string* line = nullptr) {
    int64_t end = peers::now_ms() + kWaitMs;
    while (peers::now_ms() < end) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (l.find(what) != std::string::npos) {
          if (line) *line = l;
          return true;
        }
      }
      char tmp[4096];
      ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
      if (n <= 0) return false;
      buf_.append(tmp, (size_t)n);
    }
    return false;
  }

  std::string sock_path_;
  peers::Proc proc_;
  int fd_ = -1;
  double start_ = 0;
  std::string buf_;
};

struct row_t {
  double ms = kWaitMs;
  double err = 0;
  bool landed = false;
};

void summary(const char* who, const std::vector<row_t>& rows) {
  std::vector<double> ms, err;
  int missed = 0;
  for (const row_t& r : rows) {
    ms.push_back(r.ms);
    if (r.landed)
      err.push_back(std::abs(r.err));
    else
      ++missed;
  }
  printf("%-26s first picture median %6.0f ms p95 %6.0f ms | |landing error| median %.2f s max %.2f s | missed %d\n",
         who, pct(ms, 0.5), pct(ms, 0.95), pct(err, 0.5), err.empty() ? 0.0 : pct(err, 1.0), missed);
}

// Seeks in the engine: the first picture that is not a continuation of
// where playback was before the seek.
std::vector<row_t> engine_seeks(peers::Engine& eng, Pictures& pics, const std::vector<int>& targets) {
  std::vector<row_t> rows;
  for (int target : targets) {
    size_t before = pics.size();
    int old = before ? pics.at(before - 1).second : -100;
    int64_t t0 = peers::now_ms();
    playback_event_t ev{SEEK_EVENT, target, 0, PLAYER_SPD_NORMAL, 0};
    eng.api()->Corvano_set_event(eng.h(), ev);
    row_t r;
    peers::wait_until(
        [&] {
          for (size_t k = before; k < pics.size(); ++k) {
            auto p = pics.at(k);
            if (std::abs(landing_error(p.second, old)) <= 2) continue;
            r.ms = (double)(p.first - t0);
            r.err = landing_error(p.second, target);
            r.landed = true;
            return true;
          }
          return false;
        },
        kWaitMs, 2);
    rows.push_back(r);
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60, seeks = 50;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 < argc && !strcmp(argv[i], "--minutes")) {
      minutes = atoi(argv[++i]);
    } else if (i + 1 < argc && !strcmp(argv[i], "--seeks")) {
      seeks = atoi(argv[++i]);
    } else {
      fprintf(stderr, "bench_seek: unknown argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  if (minutes < 2 || seeks < 1) {
    fprintf(stderr, "bench_seek: --minutes needs 2 or more, --seeks 1 or more\n");
    return 2;
  }
  // The engine beside this program, unless the caller named another place.
  setenv("CORVANO_BIN_DIR", own_dir().c_str(), 0);

  temp_dir_t dir{peers::make_temp_dir("bench-seek")};
  const std::string seg = dir.path + "/seg.ts", ts = dir.path + "/long.ts", rx = dir.path + "/longrx.ts";
  printf("making a %d-minute recording (320x240, one key picture a second)...\n", minutes);
  fflush(stdout);
  int64_t m0 = peers::now_ms();
  // One segment encoded, then repeated without re-encoding and without -re:
  // an hour takes seconds.
  if (!judge::make_fixture(seg, kSegment, 25)) {
    fprintf(stderr, "bench_seek: ffmpeg could not make the test segment\n");
    return 1;
  }
  judge::run("ffmpeg -nostdin -v error -y -stream_loop " + std::to_string((minutes * 60 + kSegment - 1) / kSegment - 1) +
             " -i " + judge::quote(seg) + " -c copy -t " + std::to_string(minutes * 60) + " -f mpegts " +
             judge::quote(ts));
  if (symlink(ts.c_str(), rx.c_str()) != 0 || !judge::write_sdx_for(ts, dir.path + "/long.sdx") ||
      !judge::write_sdx_for(ts, dir.path + "/longrx.sdx", {}, judge::offsets_t::received_bytes)) {
    fprintf(stderr, "bench_seek: the recording or its index could not be written\n");
    return 1;
  }
  printf("made in %.1f s: %.0f MB\n", (peers::now_ms() - m0) / 1000.0,
         (double)peers::read_file(ts).size() / 1e6);

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pick(0, minutes * 60 - 3);
  std::vector<int> targets;
  for (int i = 0; i < seeks; ++i) {
    // Far from the previous one, also in the repeated segment's seconds: a
    // landing near it could not be told apart from playing on.
    int t;
    do t = pick(rng);
    while (!targets.empty() && std::abs(landing_error(t % kSegment, targets.back())) < 8);
    targets.push_back(t);
  }

  peers::Engine eng;
  if (!eng.api()) {
    fprintf(stderr, "bench_seek: no engine in %s (set CORVANO_BIN_DIR)\n", peers::bin_dir().c_str());
    return 1;
  }
  eng.open();
  Pictures pics;
  eng.api()->Corvano_register_user_overlay(eng.h(), Pictures::cb, &pics);
  std::vector<std::pair<std::string, std::vector<row_t>>> results;
  for (const std::string* file : {&ts, &rx}) {
    playback_setup_t s{};
    snprintf(s.file_name, sizeof(s.file_name), "%s", file->c_str());
    s.is_trick_mode = 1;
    s.speed = PLAYER_SPD_NORMAL;
    eng.api()->Corvano_set_playback_param(eng.h(), s);
    size_t shown = pics.size();
    if (eng.api()->Corvano_start(eng.h(), 1 << PLAYBACK_BIT) != 0 ||
        !peers::wait_until([&] { return pics.size() > shown + 5; }, 20000)) {
      fprintf(stderr, "bench_seek: the engine does not play %s\n", file->c_str());
      return 1;
    }
    results.push_back({file == &ts ? "engine, positions" : "engine, received bytes", engine_seeks(eng, pics, targets)});
    if (file == &ts) {
      for (int dir_ : {PLAYER_DIR_FORWARD, PLAYER_DIR_PREVWARD}) {
        playback_event_t up{UPDATE_EVENT, 0, dir_, dir_ == PLAYER_DIR_FORWARD ? PLAYER_SPD_FAST : PLAYER_SPD_NORMAL, 0};
        eng.api()->Corvano_set_event(eng.h(), up);
        playback_event_t mid{SEEK_EVENT, minutes * 30, 0, 0, 0};
        eng.api()->Corvano_set_event(eng.h(), mid);
        size_t from = pics.size();
        int64_t end = peers::now_ms() + 5000;
        while (peers::now_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<double> iv;
        for (size_t k = from + 2; k < pics.size(); ++k)
          iv.push_back((double)(pics.at(k).first - pics.at(k - 1).first));
        printf("%s play: %zu pictures, interval mean %.1f ms p95 %.1f ms\n", dir_ ? "backward" : "fast forward",
               iv.size() + 1, mean(iv), pct(iv, 0.95));
      }
      playback_event_t normal{UPDATE_EVENT, 0, PLAYER_DIR_FORWARD, PLAYER_SPD_NORMAL, 0};
      eng.api()->Corvano_set_event(eng.h(), normal);
    }
    eng.api()->Corvano_stop(eng.h(), 1 << PLAYBACK_BIT);
  }
  eng.close();

  // ffmpeg: a process per seek, to its first decoded picture.
  std::vector<row_t> ff;
  for (int target : targets) {
    row_t r;
    int64_t f0 = peers::now_ms();
    std::string out = judge::run("ffmpeg -nostdin -v error -ss " + std::to_string(target) + " -i " + judge::quote(ts) +
                                 " -frames:v 1 -vf crop=2:2:32:32,format=gray -f rawvideo -");
    r.ms = (double)(peers::now_ms() - f0);
    if (!out.empty()) {
      r.landed = true;
      r.err = landing_error(judge::second_of_gray((uint8_t)out[0]), target);
    }
    ff.push_back(r);
  }
  results.push_back({"ffmpeg -ss (process)", ff});

  Mpv mpv(ts, dir.path + "/mpv.sock");
  std::vector<row_t> mp;
  if (mpv.ok()) {
    for (int target : targets) {
      row_t r;
      double ms = 0, pos = -1;
      if (mpv.seek(target, &ms, &pos)) {
        r.ms = ms;
        r.landed = pos >= 0;
        r.err = pos - target;
      }
      mp.push_back(r);
    }
    results.push_back({"mpv seek (ipc, own clock)", mp});
  } else {
    printf("mpv could not be driven: left out\n");
  }

  printf("\n%6s", "target");
  for (auto& r : results) printf(" | %26s", r.first.c_str());
  printf("\n");
  for (size_t i = 0; i < targets.size(); ++i) {
    printf("%6d", targets[i]);
    for (auto& r : results) {
      const row_t& x = r.second[i];
      if (x.landed)
        printf(" | %9.0f ms %+6.2f s  ", x.ms, x.err);
      else
        printf(" | %9.0f ms   missed  ", x.ms);
    }
    printf("\n");
  }
  printf("\n");
  for (auto& r : results) summary(r.first.c_str(), r.second);
  const double engine_med = pct([&] {
    std::vector<double> v;
    for (const row_t& x : results[0].second) v.push_back(x.ms);
    return v;
  }(), 0.5);
  const double ff_med = pct([&] {
    std::vector<double> v;
    for (const row_t& x : ff) v.push_back(x.ms);
    return v;
  }(), 0.5);
  printf("engine median / ffmpeg -ss median: %.2f (goal: engine median at most 150 ms)\n",
         ff_med > 0 ? engine_med / ff_med : 0.0);
  return 0;
}
