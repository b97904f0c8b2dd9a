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
// A second clip is the same shaky view with a 3 s featureless stretch (black
// pictures, as a dark scene or fog gives) in the middle: nothing can be
// tracked there, and no stabiliser should move the picture meanwhile. Its
// drift is how far each output stands off its input picture (phase
// correlation of the two, in input pixels) when the features come back,
// against where it stood before the stretch.
//
//   bench_stabilizer_quality [--frames N] [--keep]
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

std::vector<cv::Mat> greys_of_file(const std::string& path, int skip = kSkip) {
  std::vector<cv::Mat> v;
  FileFrames frames(path);
  int n = 0;
  while (frame_ptr f = frames.next())
    if (n++ >= skip) v.push_back(grey_of_frame(f.get()));
  return v;
}

// The crop of each stabiliser: columns off each side, and the rows that
// keep the picture's shape.
cv::Rect crop_of(int state) {
  const int crop = state == 1 ? 30 : 20, rows = crop * kHeight / kWidth;
  return cv::Rect(crop, rows, kWidth - 2 * crop, kHeight - 2 * rows);
}

// Every picture of `file` through the display's stabilised path, as grey
// floats (an empty picture where the path refused one).
std::vector<cv::Mat> stabilised_greys(const std::string& file, int state, int skip) {
  std::unique_ptr<stabilised_path_t> path = stabilised_path_t::create(state);
  std::vector<uint8_t> out((size_t)kWidth * kHeight * 4);
  std::vector<cv::Mat> greys;
  FileFrames in(file);
  int n = 0;
  while (frame_ptr f = in.next()) {
    const bool ok = path->convert(f.get(), out.data(), kWidth * 4, kWidth, kHeight);
    if (n++ < skip) continue;
    greys.push_back(ok ? jitter::grey_of_abgr(out.data(), kWidth, kHeight, kWidth * 4) : cv::Mat());
  }
  return greys;
}

// How far picture `i` of `out` stands off input picture `i`, in input
// pixels; `crop` is what the output shows of the input, scaled to its size.
double offset_px(const std::vector<cv::Mat>& in, const std::vector<cv::Mat>& out, size_t i, const cv::Rect& crop) {
  if (i >= in.size() || i >= out.size() || out[i].empty()) return NAN;
  cv::Mat ref;
  cv::resize(in[i](crop), ref, out[i].size(), 0, 0, cv::INTER_LINEAR);
  cv::Mat window;
  cv::createHanningWindow(window, ref.size(), CV_32F);
  const cv::Point2d d = cv::phaseCorrelate(ref, out[i], window);
  return hypot(d.x * crop.width / out[i].cols, d.y * crop.height / out[i].rows);
}

struct Drift {
  const char* name;
  double before, after;  // offset px at the last picture before, the first after
};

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
    } else if (strcmp(argv[i], "--help") == 0) {
      printf("usage: %s [--frames N] [--keep]\n"
             "  The stabilisers' jitter on a shaky clip of N (>= 60, default 200) pictures, and their drift over\n"
             "  a 3 s featureless stretch, beside ffmpeg's deshake and two-pass vidstab on the same clips.\n"
             "  --keep  leave the clips in the temporary folder\n",
             argv[0]);
      return 0;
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
  // The same view with pictures kDarkFirst .. kDarkFirst + kDarkCount - 1
  // black; the pan goes on behind them.
  constexpr int kDarkFirst = 60, kDarkCount = 75, kDarkClip = kDarkFirst + kDarkCount + 40;
  const std::string dark = dir + "/featureless.ts";
  const int dark_tex_w = (kWidth + 120 + kDarkClip / 2 + 40 + 4) / 5 * 5;
  if (dark_tex_w > tex_w ||
      !ffmpeg({"-loop", "1", "-framerate", "25", "-i", tex, "-vf",
               "format=rgb24,crop=640:360:x='60+0.5*n+" + std::string(jitter::kJitterX) + "':y='100+" +
                   jitter::kJitterY + "':exact=1,drawbox=x=0:y=0:w=iw:h=ih:color=black:t=fill:enable='between(n," +
                   std::to_string(kDarkFirst) + "," + std::to_string(kDarkFirst + kDarkCount - 1) +
                   ")',format=yuv420p",
               "-frames:v", std::to_string(kDarkClip), "-c:v", "libx264", "-preset", "veryfast", "-crf", "16", "-g",
               "25", dark},
              log)) {
    fprintf(stderr, "bench_stabilizer_quality: ffmpeg could not make the featureless clip (see %s)\n", log.c_str());
    return 1;
  }

  std::vector<Result> results;
  auto t = std::chrono::steady_clock::now();
  results.push_back({"input", jitter::measure(greys_of_file(shaky)), seconds_since(t)});

  for (int state : {1, 2}) {
    t = std::chrono::steady_clock::now();
    std::vector<cv::Mat> greys = stabilised_greys(shaky, state, kSkip);
    greys.erase(std::remove_if(greys.begin(), greys.end(), [](const cv::Mat& m) { return m.empty(); }), greys.end());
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

  // The featureless clip through every stabiliser, each output against its
  // own input picture.
  std::vector<Drift> drifts;
  const std::vector<cv::Mat> dark_in = greys_of_file(dark, 0);
  const size_t before = kDarkFirst - 1, after = kDarkFirst + kDarkCount;
  const cv::Rect whole(0, 0, kWidth, kHeight);
  for (int state : {1, 2}) {
    const std::vector<cv::Mat> out = stabilised_greys(dark, state, 0);
    drifts.push_back({state == 1 ? "stabiliser 1" : "stabiliser 2", offset_px(dark_in, out, before, crop_of(state)),
                      offset_px(dark_in, out, after, crop_of(state))});
  }
  const std::string dark_deshake = dir + "/featureless_deshake.mkv";
  if (ffmpeg({"-i", dark, "-vf", "deshake", "-c:v", "ffv1", dark_deshake}, log)) {
    const std::vector<cv::Mat> out = greys_of_file(dark_deshake, 0);
    drifts.push_back({"deshake", offset_px(dark_in, out, before, whole), offset_px(dark_in, out, after, whole)});
  }
  const std::string dark_trf = dir + "/featureless.trf", dark_vidstab = dir + "/featureless_vidstab.mkv";
  if (ffmpeg({"-i", dark, "-vf", "vidstabdetect=result=" + dark_trf, "-f", "null", "-"}, log) &&
      ffmpeg({"-i", dark, "-vf", "vidstabtransform=input=" + dark_trf + ":optzoom=0", "-c:v", "ffv1", dark_vidstab},
             log)) {
    const std::vector<cv::Mat> out = greys_of_file(dark_vidstab, 0);
    drifts.push_back({"vidstab 2-pass", offset_px(dark_in, out, before, whole), offset_px(dark_in, out, after, whole)});
  }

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
  printf("%d pictures of 640x360, the same shaky view, pictures %d to %d black (3 s at 25 fps)\n", kDarkClip,
         kDarkFirst, kDarkFirst + kDarkCount - 1);
  printf("  %-16s %14s %14s %10s\n", "", "offset before", "offset after", "drift px");
  for (const Drift& d : drifts)
    printf("  %-16s %14.2f %14.2f %10.2f\n", d.name, d.before, d.after, d.after - d.before);
  if (!keep) {
    for (const std::string& f : {tex, shaky, deshake, trf, vidstab, dark, dark_deshake, dark_trf, dark_vidstab, log})
      unlink(f.c_str());
    rmdir(dir.c_str());
  } else {
    printf("  files kept in %s\n", dir.c_str());
  }
  return 0;
}
