// Quality of the two stabilisers against ffmpeg's on the same shaky input,
// side by side: a still texture seen through a window that pans slowly and
// shakes (made by ffmpeg, H.264), then
//   - the input itself,
//   - each stabiliser through the display's stabilised path, picture by
//     picture as the display runs it (no look-ahead),
//   - ffmpeg's deshake filter (one pass),
//   - ffmpeg's vidstabdetect + vidstabtransform (two passes: it sees the
//     whole path, ahead included, before moving any picture).
// Jitter is measured the same way for all: the shift between consecutive
// pictures by phase correlation, the path as their sum, the jitter as the
// path minus its centred 9-picture moving average, RMS in input pixels.
//
//   bench_stabilizer_quality [--frames N] [--keep]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "file_frames.h"
#include "jitter_measure.h"
#include "live_peers.h"
#include "stabilised_path.h"

namespace {

constexpr int kWidth = 640, kHeight = 360;
constexpr int kSkip = 15;  // pictures before any filter settles

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool ffmpeg(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> a = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  a.insert(a.end(), args.begin(), args.end());
  peers::Proc p(a, log);
  int status = -1;
  return p.wait_exit(30 * 60 * 1000, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

cv::Mat grey_of_frame(const AVFrame* f) {
  // Every file here is 8-bit YUV: its first plane is the luma.
  cv::Mat f32;
  cv::Mat(f->height, f->width, CV_8UC1, f->data[0], (size_t)f->linesize[0]).convertTo(f32, CV_32F);
  return f32;
}

std::vector<cv::Mat> greys_of_file(const std::string& path) {
  std::vector<cv::Mat> v;
  FileFrames frames(path);
  int n = 0;
  while (frame_ptr f = frames.next())
    if (n++ >= kSkip) v.push_back(grey_of_frame(f.get()));
  return v;
}

struct Result {
  const char* name;
  jitter::Figures f;
  double seconds;
};

}  // namespace

int main(int argc, char** argv) {
  int frames = 200;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else {
      fprintf(stderr, "usage: %s [--frames N] [--keep]\n", argv[0]);
      return 2;
    }
  }
  if (frames < 60) frames = 60;
  const std::string dir = peers::make_temp_dir("stabquality");
  const std::string log = dir + "/ffmpeg.log";
  const std::string tex = dir + "/texture.png", shaky = dir + "/shaky.ts";
  // 0.5 px a frame of pan, under the jitter of the tests; the texture is wide enough for it.
  const int tex_w = (kWidth + 120 + frames / 2 + 40 + 4) / 5 * 5;
  // Blobs of a few pixels to tens of pixels with fine grain on them: deshake
  // and vidstab match blocks by their contrast and find nothing on a texture
  // that is fine grain only.
  if (!ffmpeg({"-f", "lavfi", "-i",
               "color=c=gray:s=" + std::to_string(tex_w / 5) + "x120,noise=alls=100:allf=u,scale=" +
                   std::to_string(tex_w) + "x600:flags=bicubic,noise=alls=20:allf=u",
               "-frames:v", "1", tex},
              log) ||
      !ffmpeg({"-loop", "1", "-framerate", "25", "-i", tex, "-vf",
               "format=rgb24,crop=640:360:x='60+0.5*n+" + std::string(jitter::kJitterX) + "':y='100+" +
                   jitter::kJitterY + "':exact=1,format=yuv420p",
               "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-g", "25",
               shaky},
              log)) {
    fprintf(stderr, "bench_stabilizer_quality: ffmpeg could not make the input (see %s)\n", log.c_str());
    return 1;
  }

  std::vector<Result> results;
  auto t = std::chrono::steady_clock::now();
  results.push_back({"input", jitter::measure(greys_of_file(shaky)), seconds_since(t)});

  for (int state : {1, 2}) {
    t = std::chrono::steady_clock::now();
    std::unique_ptr<stabilised_path_t> path = stabilised_path_t::create(state);
    std::vector<uint8_t> out((size_t)kWidth * kHeight * 4);
    std::vector<cv::Mat> greys;
    FileFrames in(shaky);
    int n = 0;
    while (frame_ptr f = in.next()) {
      if (!path->convert(f.get(), out.data(), kWidth * 4, kWidth, kHeight)) continue;
      if (n++ >= kSkip) greys.push_back(jitter::grey_of_abgr(out.data(), kWidth, kHeight, kWidth * 4));
    }
    const double secs = seconds_since(t);
    // What each crop enlarges: compare in input pixels.
    const int crop = state == 1 ? 30 : 20, rows = crop * kHeight / kWidth;
    results.push_back({state == 1 ? "stabiliser 1" : "stabiliser 2",
                       jitter::measure(greys, (double)kWidth / (kWidth - 2 * crop),
                                       (double)kHeight / (kHeight - 2 * rows)),
                       secs});
  }

  t = std::chrono::steady_clock::now();
  const std::string deshake = dir + "/deshake.mkv";
  if (ffmpeg({"-i", shaky, "-vf", "deshake", "-c:v", "ffv1", deshake}, log))
    results.push_back({"deshake", jitter::measure(greys_of_file(deshake)), seconds_since(t)});
  else
    fprintf(stderr, "deshake failed (see %s)\n", log.c_str());

  t = std::chrono::steady_clock::now();
  const std::string trf = dir + "/transforms.trf", vidstab = dir + "/vidstab.mkv";
  // No zoom, so that its pictures compare pixel for pixel with the input's.
  if (ffmpeg({"-i", shaky, "-vf", "vidstabdetect=result=" + trf, "-f", "null", "-"}, log) &&
      ffmpeg({"-i", shaky, "-vf", "vidstabtransform=input=" + trf + ":optzoom=0", "-c:v", "ffv1", vidstab}, log))
    results.push_back({"vidstab 2-pass", jitter::measure(greys_of_file(vidstab)), seconds_since(t)});
  else
    fprintf(stderr, "vidstab failed (see %s)\n", log.c_str());

  const double input = results[0].f.rms;
  printf("%d pictures of 640x360, pan 0.5 px a picture under a %.2f px RMS jitter (first %d not measured)\n", frames,
         input, kSkip);
  printf("  %-16s %12s %10s %12s %10s\n", "", "jitter px", "x input", "pan px/pic", "seconds");
  for (const Result& r : results)
    printf("  %-16s %12.3f %10.3f %12.3f %10.2f\n", r.name, r.f.rms, input > 0 ? r.f.rms / input : 0.0, r.f.mean_dx,
           r.seconds);
  auto rms_of = [&](const char* name) {
    for (const Result& r : results)
      if (strcmp(r.name, name) == 0) return r.f.rms;
    return 0.0;
  };
  for (const char* s : {"stabiliser 1", "stabiliser 2"}) {
    const double d = rms_of("deshake"), v = rms_of("vidstab 2-pass"), m = rms_of(s);
    printf("  %s: %.2fx deshake's jitter, %.2fx two-pass vidstab's (goal: below 1x deshake, within 2x vidstab)\n", s,
           d > 0 ? m / d : 0.0, v > 0 ? m / v : 0.0);
  }
  if (!keep) {
    for (const std::string& f : {tex, shaky, deshake, trf, vidstab, log}) unlink(f.c_str());
    rmdir(dir.c_str());
  } else {
    printf("  files kept in %s\n", dir.c_str());
  }
  return 0;
}
