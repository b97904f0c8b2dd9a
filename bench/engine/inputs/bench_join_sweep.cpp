// Joins a running stream at evenly spread points of its picture group and
// times the first picture: for MPEG-TS and RTP over UDP, H.264 and H.265,
// 1 s and 10 s groups, a camera's 300 kbit/s and 20 Mbit/s. Clips are
// encoded once by ffmpeg at the encoder's defaults (B-frames on) and sent by
// ffmpeg in real time. A join passes when a picture of the clip's size
// appears within one picture group (plus the slack given) of the start.
//
//   bench_join_sweep [--points N] [--input ts|rtp|both] [--codec h264|hevc|both]
//                    [--gop 1|10|both] [--kbps 300|20000|both] [--slack MS] [--keep]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "field_peers.h"

namespace {

struct options_t {
  int points = 20;
  std::vector<field::input_t> inputs = {field::input_t::ts, field::input_t::rtp};
  std::vector<const char*> codecs = {"h264", "hevc"};
  std::vector<double> gops = {1, 10};
  std::vector<int> rates = {300, 20000};
  int slack_ms = 1500;
  bool keep = false;
};

void usage(FILE* out) {
  fprintf(out,
          "Usage: bench_join_sweep [options]\n"
          "Joins running streams at evenly spread points of the picture group and\n"
          "prints the time to the first picture of each join.\n"
          "  --points N                points per picture group (default 20)\n"
          "  --input ts|rtp|both       input (default both)\n"
          "  --codec h264|hevc|both    codec (default both)\n"
          "  --gop 1|10|both           seconds between key pictures (default both)\n"
          "  --kbps 300|20000|both     bit rate (default both; any number is taken)\n"
          "  --slack MS                allowed beyond one picture group (default 1500)\n"
          "  --keep                    keep the encoded clips (printed folder)\n"
          "  --help                    this text\n");
}

bool parse(int argc, char** argv, options_t* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--help") {
      usage(stdout);
      exit(0);
    } else if (a == "--points") {
      o->points = atoi(value().c_str());
      if (o->points < 1) return false;
    } else if (a == "--input") {
      std::string v = value();
      if (v == "ts") o->inputs = {field::input_t::ts};
      else if (v == "rtp") o->inputs = {field::input_t::rtp};
      else if (v != "both") return false;
    } else if (a == "--codec") {
      std::string v = value();
      if (v == "h264") o->codecs = {"h264"};
      else if (v == "hevc") o->codecs = {"hevc"};
      else if (v != "both") return false;
    } else if (a == "--gop") {
      std::string v = value();
      if (v == "both") continue;
      double g = atof(v.c_str());
      if (g <= 0) return false;
      o->gops = {g};
    } else if (a == "--kbps") {
      std::string v = value();
      if (v == "both") continue;
      int k = atoi(v.c_str());
      if (k <= 0) return false;
      o->rates = {k};
    } else if (a == "--slack") {
      o->slack_ms = atoi(value().c_str());
    } else if (a == "--keep") {
      o->keep = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  options_t o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr, "bench_join_sweep: bad arguments (see --help)\n");
    return 2;
  }
  // The engine is the one built beside this program.
  const std::string bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  setenv("CORVANO_BIN_DIR", bin.c_str(), 0);
  const std::string dir = peers::make_temp_dir("join-sweep");
  printf("%-4s %-5s %5s %6s %7s %7s %8s %8s %8s\n", "in", "codec", "gop_s", "kbps", "size", "passed", "first_ms",
         "med_ms", "max_ms");
  int failed = 0;
  for (const char* codec : o.codecs) {
    for (double gop : o.gops) {
      for (int kbps : o.rates) {
        // A high rate is a large picture; a camera's rate a small one.
        const bool big = kbps >= 4000;
        field::clip_t c{codec, big ? 1920 : 640, big ? 1080 : 360, gop, kbps, (int)std::max(8.0, 2 * gop)};
        const std::string file = field::make_clip(c, dir);
        if (file.empty()) {
          fprintf(stderr, "could not encode %s\n", c.name().c_str());
          return 1;
        }
        for (field::input_t in : o.inputs) {
          std::vector<int64_t> times;
          int passed = 0;
          const int bound = (int)(gop * 1000) + o.slack_ms;
          for (int i = 0; i < o.points; ++i) {
            const double phase = gop * (i + 0.5) / o.points;
            field::join_result_t r =
                field::join_once(in, c, file, phase, bound + 3000, dir + "/sender.out");
            const bool ok = r.first_ms >= 0 && r.first_ms <= bound;
            passed += ok;
            times.push_back(r.first_ms);
            if (!ok)
              fprintf(stderr, "  %s %s gop %.0f s %d kbit/s, phase %.2f s: first picture %lld ms (%dx%d)\n",
                      field::input_name(in), codec, gop, kbps, phase, (long long)r.first_ms, r.width, r.height);
          }
          std::vector<int64_t> sorted = times;
          std::sort(sorted.begin(), sorted.end());
          char size[16];
          snprintf(size, sizeof(size), "%dx%d", c.width, c.height);
          printf("%-4s %-5s %5.0f %6d %7s %4d/%-2d %8lld %8lld %8lld\n", field::input_name(in), codec, gop, kbps, size,
                 passed, o.points, (long long)sorted.front(), (long long)sorted[sorted.size() / 2],
                 (long long)sorted.back());
          fflush(stdout);
          failed += o.points - passed;
        }
      }
    }
  }
  if (o.keep) {
    printf("clips kept in %s\n", dir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return failed ? 1 : 0;
}
