// Recording a high-rate multicast MPEG-TS with the loaded engine beside
// `ffmpeg -c copy` joined to the same group.
//
// Pictures are counted at three points: on the network (a listener of the
// bench's own reads the group and notes each video PES with its time stamp
// and arrival), through the engine's demuxer and decoder (its statistics),
// and in the file. Pictures missing inside the recorded span are losses;
// those between Start and the first recorded picture (the wait for a key
// frame) and between the last and Stop are start and stop offsets, printed
// apart.
//
// CPU: the recorder's own thread ("record") is read from /proc while it
// runs; as a cross-check the engine's whole CPU is taken over alternating
// runs with and without recording, and their spread printed. ffmpeg's whole
// CPU for the same stream is the reference.
//
// Last, the tag index's writes per hour of recording: an hour of one key
// frame a second with the recorder's five-second saves, a day into the
// recording, through the engine's index functions in a child process whose
// written bytes the kernel counts.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "live_peers.h"
#include "media_judge.h"
#include "sdx_index.h"

namespace {

std::string g_dir;

void remove_dir() {
  if (g_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  g_dir.clear();
}

void on_signal(int) {
  remove_dir();
  _exit(130);
}

// Plays a generated ten-second clip in a loop over multicast and measures this process's CPU time
// in two windows of equal length, first streaming alone, then streaming with recording. The
// difference is the price of recording, which works because the engine runs inside this process
// while the ffmpeg processes are children that RUSAGE_SELF leaves out. Recording must therefore
// start only after the first window has closed. Both output files are then counted the same way.
double cpu_self_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a /proc .../stat file, in seconds.
double cpu_of_stat(const std::string& path) {
  std::string s = peers::read_file(path);
  size_t p = s.rfind(')');
  if (p == std::string::npos) return -1;
  unsigned long long ut = 0, st = 0;
  if (sscanf(s.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) return -1;
  return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

// CPU of this process's threads named `name` that are alive now.
double cpu_of_threads(const char* name) {
  double sum = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm = peers::read_file(base + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) sum += std::max(0.0, cpu_of_stat(base + "/stat"));
  }
  closedir(d);
  return sum;
}

// Video pictures on the wire: the PTS of each video PES start, in order.
class NetworkCounter {
 public:
  bool start(uint32_t group, int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1, buf = 32 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(group);
    if (bind(fd_, (sockaddr*)&a, sizeof a) != 0) return false;
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return false;
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    th_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    run_ = false;
    if (th_.joinable()) th_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Arrival (ms) and PTS of every picture, in arrival order.
  std::vector<std::pair<int64_t, int64_t>> pictures() {
    std::lock_guard<std::mutex> lk(m_);
    return pics_;
  }

 private:
  void run() {
    uint8_t buf[65536];
    while (run_) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      int64_t now = peers::now_ms();
      for (ssize_t off = 0; off + 188 <= n; off += 188) parse(buf + off, now);
    }
  }
  void parse(const uint8_t* p, int64_t now) {
    if (p[0] != 0x47) return;
    const bool pusi = p[1] & 0x40;
    const int pid = (p[1] & 0x1f) << 8 | p[2];
    const int afc = (p[3] >> 4) & 3;
    int at = 4;
    if (afc & 2) at += 1 + p[4];
    if (!(afc & 1) || at >= 188 || !pusi) return;
    const uint8_t* pes = p + at;
    if (188 - at < 14 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return;
    // The first PID carrying a video PES is the video.
    if (video_pid_ < 0 && (pes[3] & 0xf0) == 0xe0) video_pid_ = pid;
    if (pid != video_pid_ || !(pes[7] & 0x80)) return;
    const uint8_t* t = pes + 9;
    int64_t pts = (int64_t)(t[0] & 0x0e) << 29 | (int64_t)t[1] << 22 | (int64_t)(t[2] & 0xfe) << 14 |
                  (int64_t)t[3] << 7 | t[4] >> 1;
    std::lock_guard<std::mutex> lk(m_);
    pics_.push_back({now, pts});
  }
  int fd_ = -1;
  std::atomic<bool> run_{true};
  std::thread th_;
  std::mutex m_;
  std::vector<std::pair<int64_t, int64_t>> pics_;
  int video_pid_ = -1;
};

std::vector<int64_t> file_video_pts(const std::string& ts) {
  std::string out = judge::run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " +
                               judge::quote(ts));
  std::vector<int64_t> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line != "N/A") v.push_back(atoll(line.c_str()));
  return v;
}

struct tally_t {
  int network = 0;  // pictures that arrived between Start and Stop
  int decoded = 0;  // pictures through the engine's demuxer and decoder meanwhile
  int file = 0;
  int lost = 0;     // missing inside the recorded span
  // Pictures between Start and the first one recorded, and between the last
  // one recorded and Stop, counted on the wire (negative: recorded pictures
  // that were on the wire before Start / after Stop, the engine's lag).
  int start_offset = 0, stop_offset = 0;
  std::vector<int> missing;  // places in the recorded span (first ones)
};

// Places the file's pictures among those on the wire (the file may carry
// them shifted by a constant: the recorder keeps their steps).
tally_t tally(const std::vector<std::pair<int64_t, int64_t>>& wire, int64_t t_start, int64_t t_stop,
              std::vector<int64_t> file) {
  tally_t t;
  t.file = (int)file.size();
  std::vector<int64_t> pts;
  size_t first_in = wire.size(), last_in = 0;
  for (size_t k = 0; k < wire.size(); ++k) {
    pts.push_back(wire[k].second);
    if (wire[k].first >= t_start && wire[k].first <= t_stop) {
      t.network++;
      first_in = std::min(first_in, k);
      last_in = k;
    }
  }
  if (file.empty() || pts.empty() || !t.network) return t;
  std::sort(file.begin(), file.end());
  std::vector<int64_t> sorted = pts;
  std::sort(sorted.begin(), sorted.end());
  // The shift that puts most of the file's first pictures onto the wire's.
  int64_t best_shift = 0;
  int best = -1;
  for (size_t j = 0; j < sorted.size(); ++j) {
    int64_t shift = file[0] - sorted[j];
    int hits = 0;
    for (size_t k = 0; k < std::min<size_t>(file.size(), 50); ++k)
      hits += std::binary_search(sorted.begin(), sorted.end(), file[k] - shift);
    if (hits > best) best = hits, best_shift = shift;
  }
  // Positions on the wire (arrival order) of the first and last recorded.
  auto pos = [&](int64_t v) { return (int)(std::find(pts.begin(), pts.end(), v - best_shift) - pts.begin()); };
  int a = pos(file.front()), b = pos(file.back());
  if (a >= (int)pts.size() || b >= (int)pts.size()) return t;
  t.lost = (b - a + 1) - (int)file.size();
  // Where, when pictures are missing (the source loops every 250 pictures:
  // a place next to a loop point is the sender's seam, not the recorder).
  for (int k = a; k <= b && t.lost > 0 && t.missing.size() < 5; ++k)
    if (!std::binary_search(file.begin(), file.end(), pts[k] + best_shift)) t.missing.push_back(k - a);
  t.start_offset = a - (int)first_in;
  t.stop_offset = (int)last_in - b;
  return t;
}

// The index's writes over an hour, a day into a recording.
int index_bytes_per_hour(const std::string& dir, int64_t* grew) {
  constexpr int kDay = 24 * 3600, kHour = 3600, kSaveEvery = 5;
  *grew = (int64_t)kHour * kSdxEntrySize;
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    sdx_param sp{};
    sp.type = RECORDING_OPEN;
    sp.index_count = 1000000;
    snprintf(sp.sdx_file_name, sizeof sp.sdx_file_name, "%s/day.sdx", dir.c_str());
    sdx_handle_t h = SdxOpen(sp);
    for (int i = 0; i < kDay; ++i) SdxWriteIndex(h, (int64_t)i * 400000, i, 0);
    SdxSave(h);
    SdxSave(h);
    auto wchar = [] {
      std::string io = peers::read_file("/proc/self/io");
      size_t at = io.find("wchar:");
      return at == std::string::npos ? -1LL : atoll(io.c_str() + at + 6);
    };
    long long before = wchar();
    for (int i = kDay; i < kDay + kHour; ++i) {
      SdxWriteIndex(h, (int64_t)i * 400000, i, 0);
      if (i % kSaveEvery == kSaveEvery - 1) SdxSave(h);
    }
    long long bytes = wchar() - before;
    SdxClose(h, RECORDING_OPEN);
    ssize_t w = write(pipefd[1], &bytes, sizeof bytes);
    _exit(w == sizeof bytes ? 0 : 1);
  }
  close(pipefd[1]);
  long long bytes = -1;
  if (read(pipefd[0], &bytes, sizeof bytes) != sizeof bytes) bytes = -1;
  close(pipefd[0]);
  waitpid(pid, nullptr, 0);
  return (int)bytes;
}

void usage(FILE* to) {
  fprintf(to,
          "usage: bench_recorder [--seconds N] [--mbps M] [--runs K] [--run-seconds S]\n"
          "  Records N s (default 60) of an M Mbit/s (default 100) multicast MPEG-TS with the\n"
          "  engine beside ffmpeg -c copy; counts pictures on the network, through the engine\n"
          "  and in the file; reads the recorder thread's CPU; then K (default 3) pairs of\n"
          "  S s (default 10) runs with and without recording; then the tag index's bytes\n"
          "  written per hour. Needs multicast on loopback (scripts/net_setup.sh).\n");
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, mbps = 100, runs = 3, run_seconds = 10;
  for (int i = 1; i < argc; ++i) {
    auto num = [&](int* out) {
      if (i + 1 >= argc) return false;
      *out = atoi(argv[++i]);
      return true;
    };
    bool ok = true;
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      usage(stdout);
      return 0;
    } else if (!strcmp(argv[i], "--seconds")) {
      ok = num(&seconds);
    } else if (!strcmp(argv[i], "--mbps")) {
      ok = num(&mbps);
    } else if (!strcmp(argv[i], "--runs")) {
      ok = num(&runs);
    } else if (!strcmp(argv[i], "--run-seconds")) {
      ok = num(&run_seconds);
    } else {
      ok = false;
    }
    if (!ok) {
      fprintf(stderr, "bench_recorder: bad argument '%s' (see --help)\n", argv[i]);
      return 2;
    }
  }
  if (seconds < 4 || mbps < 1 || runs < 0 || run_seconds < 2) {
    fprintf(stderr, "bench_recorder: --seconds needs 4 or more, --mbps a positive number, --run-seconds 2 or more\n");
    return 2;
  }
  if (!getenv("CORVANO_BIN_DIR")) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    setenv("CORVANO_BIN_DIR", self.c_str(), 1);
  }
  g_dir = peers::make_temp_dir("bench-rec");
  atexit(remove_dir);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  const std::string dir = g_dir;

  int64_t grew = 0;
  int index_bytes = index_bytes_per_hour(dir, &grew);

  std::string src = dir + "/src.ts";
  judge::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -t 10 -c:v mpeg2video -b:v " +
             std::to_string(mbps) + "M -minrate " + std::to_string(mbps) + "M -maxrate " + std::to_string(mbps) +
             "M -bufsize " + std::to_string(mbps) + "M -g 25 -f mpegts " + judge::quote(src));
  uint32_t group = peers::test_group();
  int port = peers::free_udp_port();
  std::string url = peers::addr_text(group) + ":" + std::to_string(port);
  if (!peers::multicast_works(group, port)) {
    fprintf(stderr, "bench_recorder: multicast does not reach this host (scripts/net_setup.sh)\n");
    return 1;
  }
  peers::Engine eng;
  if (!eng.api()) {
    fprintf(stderr, "bench_recorder: cannot load %s/libcorvano64.so\n", getenv("CORVANO_BIN_DIR"));
    return 1;
  }
  eng.open();
  const corvano_t* api = eng.api();
  streaming_setup_t s{};
  s.protocol = Protocol_UDPTS;
  s.port = port;
  s.multicast_addr = group;
  s.src_app = STREAMING_APP;
  api->Corvano_set_streaming_param(eng.h(), s);
  record_setup_t r{};
  snprintf(r.directory_path, sizeof(r.directory_path), "%s", dir.c_str());
  r.is_trick_mode = 1;
  auto set_name = [&](const std::string& name) {
    r.file_name = name.c_str();
    api->Corvano_set_record_param(eng.h(), r);
  };
  NetworkCounter net;
  if (!net.start(group, port)) {
    fprintf(stderr, "bench_recorder: cannot join the group\n");
    return 1;
  }
  api->Corvano_start(eng.h(), 1 << STREAMING_BIT);
  const int total = seconds + 2 * runs * run_seconds + 20;
  peers::Proc sender(peers::ffmpeg_args({"-re", "-stream_loop", "-1", "-i", src, "-c", "copy", "-t",
                                         std::to_string(total), "-f", "mpegts",
                                         "udp://" + url + "?pkt_size=1316&ttl=0"}));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto decoded = [&] { return eng.info().get_strm_info.inp_dec_frame; };

  // The long recording, with ffmpeg recording the same group beside it.
  std::string name = "engine";
  set_name(name);
  const int64_t ff_start = peers::now_ms();
  peers::Proc ff(peers::ffmpeg_args({"-i", "udp://@" + url + "?fifo_size=1000000&overrun_nonfatal=1", "-c", "copy",
                                     "-t", std::to_string(seconds + 2), "-y", dir + "/ffmpeg.ts"}));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto rss_kb = [] {
    std::string st = peers::read_file("/proc/self/status");
    size_t at = st.find("VmRSS:");
    return at == std::string::npos ? 0L : atol(st.c_str() + at + 6);
  };
  long rss0 = rss_kb();
  int dec0 = decoded();
  int64_t t_start = peers::now_ms();
  api->Corvano_start(eng.h(), 1 << RECORD_BIT);
  double rec_cpu = 0, ff_cpu = 0;
  while (peers::now_ms() < t_start + seconds * 1000) {
    rec_cpu = std::max(rec_cpu, cpu_of_threads("record"));
    double c = cpu_of_stat("/proc/" + std::to_string(ff.pid()) + "/stat");
    if (c > 0) ff_cpu = c;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  rec_cpu = std::max(rec_cpu, cpu_of_threads("record"));
  int64_t t_stop = peers::now_ms();
  api->Corvano_stop(eng.h(), 1 << RECORD_BIT);
  int dec1 = decoded();
  long rss1 = rss_kb();
  ff.wait_exit(30000);

  // Alternating runs: the engine's whole CPU with and without recording.
  std::vector<double> with, without;
  for (int k = 0; k < runs; ++k) {
    for (int rec = 0; rec < 2; ++rec) {
      if (rec) {
        set_name("alt" + std::to_string(k));
        api->Corvano_start(eng.h(), 1 << RECORD_BIT);
      }
      double c0 = cpu_self_s();
      std::this_thread::sleep_for(std::chrono::seconds(run_seconds));
      double c = (cpu_self_s() - c0) / run_seconds;
      if (rec) api->Corvano_stop(eng.h(), 1 << RECORD_BIT);
      (rec ? with : without).push_back(c);
    }
  }
  api->Corvano_stop(eng.h(), 1 << STREAMING_BIT);
  sender.stop();
  net.stop();

  const std::string ts = dir + "/" + name + ".ts";
  tally_t t = tally(net.pictures(), t_start, t_stop, file_video_pts(ts));
  t.decoded = dec1 - dec0;
  tally_t ff_t = tally(net.pictures(), ff_start, ff_start + (seconds + 2) * 1000, file_video_pts(dir + "/ffmpeg.ts"));
  int ff_pics = ff_t.file;

  printf("%d s of %d Mbit/s multicast MPEG-TS, 1280x720 MPEG-2 at 25 fps, a key frame a second\n", seconds, mbps);
  printf("pictures: network %d, through the engine's demuxer and decoder %d, in the file %d\n", t.network, t.decoded,
         t.file);
  printf("  lost inside the recording: %d", t.lost);
  for (int k : t.missing) printf("%s%d", k == t.missing.front() ? " (at picture " : ", ", k);
  printf("%s\n", t.missing.empty() ? "" : " of the span)");
  printf("  start offset (pictures on the wire from Start to the first recorded one, the wait for a key frame;\n"
         "  negative when the engine's input runs behind the wire): %d\n", t.start_offset);
  printf("  stop offset (pictures on the wire from the last recorded one to Stop; the input's lag): %d\n",
         t.stop_offset);
  printf("  network - file = %d = lost %d + start offset %d + stop offset %d\n", t.network - t.file, t.lost,
         t.start_offset, t.stop_offset);
  printf("  ffmpeg -c copy recorded %d pictures over %d s, lost inside its span: %d", ff_pics, seconds + 2, ff_t.lost);
  for (int k : ff_t.missing) printf("%s%d", k == ff_t.missing.front() ? " (at picture " : ", ", k);
  printf("%s\n", ff_t.missing.empty() ? "" : " of its span)");
  printf("CPU: recorder thread %.2f s, ffmpeg -c copy %.2f s: ratio %.2f (limit 1.10)\n", rec_cpu, ff_cpu,
         ff_cpu > 0 ? rec_cpu / ff_cpu : 0.0);
  if (runs > 0) {
    std::vector<double> diff;
    for (int k = 0; k < runs; ++k) diff.push_back(with[k] - without[k]);
    double mean = 0;
    for (double d : diff) mean += d;
    mean /= runs;
    auto mm = std::minmax_element(diff.begin(), diff.end());
    printf("CPU of the engine with minus without recording, %d pairs of %d s: %.3f cores (spread %.3f .. %.3f);"
           " ffmpeg -c copy %.3f cores\n",
           runs, run_seconds, mean, *mm.first, *mm.second, ff_cpu / (seconds + 2));
  }
  printf("engine RSS: %ld kB before recording, %ld kB after (%+ld kB)\n", rss0, rss1, rss1 - rss0);
  if (index_bytes >= 0)
    printf("tag index, one key frame a second, saved every 5 s, hour 25 of a recording: %d bytes written for %lld "
           "bytes of growth (%.1fx)\n",
           index_bytes, (long long)grew, (double)index_bytes / (double)grew);
  remove_dir();
  return 0;
}
