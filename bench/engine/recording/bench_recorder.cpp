// Recording a high-rate multicast MPEG-TS with the loaded engine beside
// `ffmpeg -c copy` joined to the same group: packets recorded (lost against
// what was sent), the engine's extra CPU for recording against ffmpeg's
// whole CPU, and the engine's memory before and after.
// Run by hand: build/bin/bench_recorder [--seconds N] [--mbps M]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "live_peers.h"
#include "media_judge.h"

namespace {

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

// The command name may itself hold spaces or brackets, so parsing starts after the last ')'. Clock
// ticks become seconds: 250 ticks at 100 a second give 2.5. Text without a ')' gives 0.
double cpu_of(pid_t pid) {
  std::string s = peers::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  unsigned long long ut = 0, st = 0;
  // Fields 14 and 15 (utime, stime) counted after the command name.
  sscanf(s.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st);
  return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

long rss_kb() {
  std::string s = peers::read_file("/proc/self/status");
  size_t p = s.find("VmRSS:");
  return p == std::string::npos ? 0 : atol(s.c_str() + p + 6);
}

// Counts packets without decoding them. Output that does not start with a number becomes 0, which
// the report shows as every picture lost.
int count_video(const std::string& ts) {
  return atoi(judge::run("ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets "
                         "-of csv=p=0 " + judge::quote(ts)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, mbps = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--seconds")) seconds = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--mbps")) mbps = atoi(argv[i + 1]);
  }
  if (seconds < 4 || mbps < 1) {
    fprintf(stderr, "bench_recorder: --seconds needs 4 or more, --mbps a positive number\n");
    return 2;
  }
  std::string dir = peers::make_temp_dir("bench-rec");
  std::string src = dir + "/src.ts";
  // Equal minimum and maximum rates hold the stream near the requested load. The 25 pictures a
  // second set here are what the expected count in main relies on.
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
  if (!eng.api()) return 1;
  eng.open();
  streaming_setup_t s{};
  s.protocol = Protocol_UDPTS;
  s.port = port;
  s.multicast_addr = group;
  s.src_app = STREAMING_APP;
  eng.api()->Corvano_set_streaming_param(eng.h(), s);
  record_setup_t r{};
  snprintf(r.directory_path, sizeof(r.directory_path), "%s", dir.c_str());
  r.file_name = "engine";
  r.is_trick_mode = 1;
  eng.api()->Corvano_set_record_param(eng.h(), r);
  eng.api()->Corvano_start(eng.h(), 1 << STREAMING_BIT);

  // The sender has to outlast both windows and the two-second lead-in: with 60 seconds it runs 124
  // s, of which 122 are planned for.
  peers::Proc sender(peers::ffmpeg_args({"-re", "-stream_loop", "-1", "-i", src, "-c", "copy", "-t",
                                         std::to_string(seconds * 2 + 4), "-f", "mpegts",
                                         "udp://" + url + "?pkt_size=1316&ttl=0"}));
  // Phase 1: streaming alone, the reference for the engine's CPU.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double c0 = cpu_self_s();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double stream_only = cpu_self_s() - c0;
  // Phase 2: streaming and recording, with ffmpeg recording the same group.
  peers::Proc ff(peers::ffmpeg_args({"-i", "udp://@" + url + "?fifo_size=1000000&overrun_nonfatal=1", "-c", "copy",
                                     "-t", std::to_string(seconds), "-y", dir + "/ffmpeg.ts"}));
  long rss0 = rss_kb();
  c0 = cpu_self_s();
  eng.api()->Corvano_start(eng.h(), 1 << RECORD_BIT);
  // Holds the last non-zero reading, since the process entry may be gone once ffmpeg ends; a 0
  // must not wipe out the total.
  double ff_cpu = 0;
  int64_t end = peers::now_ms() + seconds * 1000;
  while (peers::now_ms() < end) {
    double c = cpu_of(ff.pid());
    if (c > 0) ff_cpu = c;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Recording stops before the CPU time is read, so work done inside the stop call counts as
  // recording cost.
  eng.api()->Corvano_stop(eng.h(), 1 << RECORD_BIT);
  double with_rec = cpu_self_s() - c0;
  long rss1 = rss_kb();
  // Streaming and the sender stay up until ffmpeg has ended, because it needs input to reach its
  // own -t limit and finish its file.
  ff.wait_exit(20000);
  eng.api()->Corvano_stop(eng.h(), 1 << STREAMING_BIT);
  sender.stop();

  int expected = seconds * 25;
  int e = count_video(dir + "/engine.ts"), f = count_video(dir + "/ffmpeg.ts");
  double extra = with_rec - stream_only;
  printf("%d s of %d Mbit/s multicast MPEG-TS (%d pictures expected)\n", seconds, mbps, expected);
  // A recording can hold slightly more than expected, so the loss is held at 0: 1503 of 1500
  // prints as lost 0.
  printf("pictures recorded: engine %d (lost %d)  ffmpeg -c copy %d (lost %d)\n", e, std::max(0, expected - e), f,
         std::max(0, expected - f));
  printf("CPU: engine extra for recording %.2f s  ffmpeg %.2f s  ratio %.2f (limit 1.10)\n", extra, ff_cpu,
         ff_cpu > 0 ? extra / ff_cpu : 0.0);
  printf("engine RSS: %ld kB before recording, %ld kB after (%+ld kB)\n", rss0, rss1, rss1 - rss0);
  return 0;
}
