// The engine's headless live path (receive, demux, decode H.264, convert to
// RGBA, hand to the overlay callback) against ffmpeg and mpv reading the same
// stream, side by side:
//   (a) CPU seconds: the engine in this process against
//       `ffmpeg -i <same udp input> -pix_fmt rgba -f null -`;
//   (b) per input (MPEG-TS over UDP, H.264 and H.265 over RTP described by
//       an SDP text): latency from the send of a picture's last datagram to
//       the picture's arrival, for the engine's overlay callback, for ffmpeg
//       with `-fflags nobuffer -flags low_delay`, for mpv with
//       `--profile=low-latency` and, for RTP, for GStreamer's
//       `udpsrc ! rtph264depay ! avdec_h264` (all writing raw pictures to a
//       pipe), and the engine's budget stage by stage, read from its latency
//       trace (CORVANO_LATENCY_TRACE, see engine/core/latency_trace.h). For
//       RTP the engine runs twice: with its own RTP receiver, and with the
//       stream left to FFmpeg's RTP demuxer (CORVANO_RTP_RECEIVER=demuxer),
//       each with its CPU seconds.
// The stream is 1080p25 of fixed length with the frame number painted into
// each picture as white boxes, read back from the pixels.
//
//   bench_live_input [--seconds N] [--input ts|rtp|rtp265|all] [--no-cpu] [--no-refs] [--keep]
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "corvanoapi.h"
#include "live_peers.h"

extern char** environ;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 25;
constexpr double kFrameMs = 1000.0 / kFps;
constexpr int kTsDatagram = 7 * 188;
constexpr int kRtpDatagram = 1400;
// Pictures left out of the latency figures after a receiver's first one: its
// start-up (probing the stream, catching up with what it read meanwhile) is
// not its steady latency. ffmpeg probes for about five seconds.
constexpr int kSettleFrames = 75;

// Frame number painting: bit k is a white box at (kBitX0 + k * kBitStep, kBitY)
// on a black strip across the top.
constexpr int kBits = 12;
constexpr int kBitX0 = 20, kBitStep = 80, kBitY = 20, kBitW = 60, kBitH = 80, kStripH = 120;

// The engine's trace stamps CLOCK_MONOTONIC, as steady_clock does here.
int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

double rusage_seconds(const rusage& ru) {
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         (double)ru.ru_stime.tv_usec / 1e6;
}

double self_cpu() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return rusage_seconds(ru);
}

// A child process; stdout optionally into a pipe the caller reads.
struct Child {
  pid_t pid = -1;
  int out_fd = -1;

  bool start(const std::vector<std::string>& argv, const std::string& log, bool pipe_stdout = false) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (pipe_stdout && pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (pipe_stdout) {
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
      posix_spawn_file_actions_addclose(&fa, fds[0]);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (pipe_stdout) {
      close(fds[1]);
      out_fd = fds[0];
    }
    if (r != 0) pid = -1;
    return r == 0;
  }
  // Ends it and returns its CPU seconds. ffmpeg finishes cleanly on
  // SIGTERM, but a read blocked on a silent UDP input only gives up at the
  // second signal.
  double stop(bool terminate = true) {
    if (pid <= 0) return 0;
    int st;
    rusage ru{};
    for (int i = 0; terminate && i < 50; ++i) {
      if (i == 0 || i == 10) kill(pid, SIGTERM);
      if (i == 40) kill(pid, SIGKILL);
      if (wait4(pid, &st, WNOHANG, &ru) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid > 0) wait4(pid, &st, 0, &ru);
    pid = -1;
    return rusage_seconds(ru);
  }
  double wait() { return stop(false); }
  // After the reader of the pipe is done with it.
  void close_output() {
    if (out_fd >= 0) close(out_fd);
    out_fd = -1;
  }
};

bool run(const std::vector<std::string>& argv, const std::string& log) {
  Child c;
  if (!c.start(argv, log)) return false;
  int st;
  waitpid(c.pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The painted frame number of a picture (bytes_per_pixel 4: RGBA, 1: the
// luma plane); -1 when the strip is not there.
int read_frame_number(const uint8_t* pixels, int width, int height, int stride, int bytes_per_pixel = 4) {
  if (width != kWidth || height != kHeight) return -1;
  int n = 0;
  for (int k = 0; k < kBits; ++k) {
    const uint8_t* px = pixels + (size_t)(kBitY + kBitH / 2) * stride +
                        (size_t)(kBitX0 + k * kBitStep + kBitW / 2) * bytes_per_pixel;
    int level = bytes_per_pixel >= 3 ? (px[0] + px[1] + px[2]) / 3 : px[0];
    if (level > 128) n |= 1 << k;
  }
  return n;
}

// H.264 (veryfast, zerolatency) or H.265 (ultrafast, zerolatency: x265's
// faster presets cannot keep up at 1080p25 on a small machine).
std::string make_stream(const std::string& dir, int seconds, bool h265 = false) {
  std::string filter = "testsrc2=size=1920x1080:rate=25,drawbox=x=0:y=0:w=1920:h=" + std::to_string(kStripH) +
                       ":color=black:t=fill";
  for (int k = 0; k < kBits; ++k) {
    filter += ",drawbox=x=" + std::to_string(kBitX0 + k * kBitStep) + ":y=" + std::to_string(kBitY) +
              ":w=" + std::to_string(kBitW) + ":h=" + std::to_string(kBitH) +
              ":color=white:t=fill:enable='gt(bitand(n," + std::to_string(1 << k) + "),0)'";
  }
  std::string out = dir + (h265 ? "/stream_h265.ts" : "/stream.ts");
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", filter,
                                   "-t", std::to_string(seconds)};
  if (h265) {
    argv.insert(argv.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-x265-params",
                             "keyint=25:log-level=error"});
  } else {
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "25"});
  }
  argv.insert(argv.end(), {"-b:v", "6M", "-maxrate", "6M", "-bufsize", "3M", "-pix_fmt", "yuv420p", "-f", "mpegts", out});
  if (!run(argv, dir + "/make.log")) return "";
  return out;
}

// The inputs measured: MPEG-TS over UDP, and H.264 over RTP described to the
// engine by its own template and to the references by the same SDP text.
enum class Input { ts, rtp, rtp265 };

const char* input_name(Input in) {
  return in == Input::ts ? "MPEG-TS over UDP" : in == Input::rtp ? "H.264 over RTP" : "H.265 over RTP";
}

bool is_rtp(Input in) { return in != Input::ts; }

std::string sdp_text(int port, Input in) {
  const char* codec = in == Input::rtp265 ? "H265" : "H264";
  return "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=No Name\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " + std::to_string(port) +
         " RTP/AVP 96\na=rtpmap:96 " + codec + "/90000\na=fmtp:96 packetization-mode=1\n";
}

// --- the engine, loaded like a host loads it

// The library beside this program, as the player finds it; loaded once, as
// the player does at its start.
const corvano_t* load_engine() {
  static const corvano_t* api = []() -> const corvano_t* {
    std::string path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libcorvano64.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW);
    if (!lib) {
      fprintf(stderr, "bench_live_input: %s\n", dlerror());
      return nullptr;
    }
    auto get = reinterpret_cast<corvano_get_handle_fn>(dlsym(lib, "corvano_get_handle"));
    return get ? get() : nullptr;
  }();
  return api;
}

struct EngineRun {
  const corvano_t* api = nullptr;
  corvano_handle_t h = 0;
  std::atomic<int> pictures{0};
  // CPU seconds of the process at the first picture: what came before
  // (opening the decoder, first-use set-up in the libraries) is left out.
  std::atomic<double> cpu_at_first{-1};
  const std::vector<std::atomic<int64_t>>* sent = nullptr;
  std::vector<std::pair<int, int64_t>> latency_us;  // (frame, µs); written by the callback thread only
  std::vector<int> callback_frames;  // painted frame of every callback, in order (-1: unreadable)
  int frames = 0;

  static void on_picture(void* param, int32_t, uint32_t, int32_t w, int32_t h, int32_t stride, void* pixels, void*) {
    EngineRun* e = static_cast<EngineRun*>(param);
    int64_t now = now_us();
    if (e->pictures++ == 0) e->cpu_at_first = self_cpu();
    if (!e->sent) return;
    int n = read_frame_number(static_cast<const uint8_t*>(pixels), w, h, stride);
    e->callback_frames.push_back(n);
    if (n >= 0 && n < e->frames) {
      int64_t at = (*e->sent)[(size_t)n].load();
      if (at > 0) e->latency_us.emplace_back(n, now - at);
    }
  }

  bool open(Input input, int port) {
    api = load_engine();
    if (!api) return false;
    corvano_setup_t s{};
    api->Corvano_open(s, &h);
    api->Corvano_register_user_overlay(h, on_picture, this);
    streaming_setup_t ss{};
    ss.protocol = input == Input::ts ? Protocol_UDPTS : Protocol_RTPUDP;
    ss.rtp_payload_type = input == Input::rtp265 ? RTP_P_TYPE_H265 : RTP_P_TYPE_H264;
    ss.port = port;
    api->Corvano_set_streaming_param(h, ss);
    return api->Corvano_start(h, 1 << STREAMING_BIT) == 0;
  }
  void close() {
    if (!api || !h) return;
    api->Corvano_stop(h, 1 << STREAMING_BIT);
    api->Corvano_close(h);
    h = 0;
  }
};

// --- in-process sender: the file's video re-muxed to MPEG-TS over UDP or to
// RTP in real time, remembering when the last datagram of each frame left.

struct Sender {
  int sock = -1;
  sockaddr_in to{};
  std::vector<std::atomic<int64_t>>* sent = nullptr;
  // When the first datagram of each video frame left (optional).
  std::vector<int64_t>* first_sent = nullptr;

  static int write_datagram(void* opaque, uint8_t* buf, int size) {
    Sender* s = static_cast<Sender*>(opaque);
    sendto(s->sock, buf, (size_t)size, 0, (sockaddr*)&s->to, sizeof(s->to));
    return size;
  }

  bool send_file(const std::string& path, int port, Input input) {
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    int sndbuf = 8 << 20;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)port);

    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) != 0) return false;
    avformat_find_stream_info(in, nullptr);
    AVFormatContext* out = nullptr;
    avformat_alloc_output_context2(&out, nullptr, input == Input::ts ? "mpegts" : "rtp", nullptr);
    const int io_size = input == Input::ts ? kTsDatagram : kRtpDatagram;
    uint8_t* iobuf = static_cast<uint8_t*>(av_malloc((size_t)io_size));
    out->pb = avio_alloc_context(iobuf, io_size, 1, this, nullptr, write_datagram, nullptr);
    // RTP: one flush per packet, each no larger than a datagram.
    out->pb->max_packet_size = io_size;
    out->packet_size = (unsigned)io_size;
    out->flags |= AVFMT_FLAG_CUSTOM_IO;
    int video = -1;
    std::vector<int> map(in->nb_streams, -1);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
      // RTP carries one stream: the video.
      if (is_rtp(input) && (in->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || video >= 0)) continue;
      AVStream* st = avformat_new_stream(out, nullptr);
      avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar);
      st->codecpar->codec_tag = 0;
      st->time_base = in->streams[i]->time_base;
      map[i] = st->index;
      if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && video < 0) video = (int)i;
    }
    bool ok = avformat_write_header(out, nullptr) >= 0;
    AVPacket* pkt = av_packet_alloc();
    int64_t t0 = 0, dts0 = AV_NOPTS_VALUE;
    int frame = 0;
    while (ok && av_read_frame(in, pkt) == 0) {
      AVStream* st = in->streams[pkt->stream_index];
      const int out_index = map[(size_t)pkt->stream_index];
      if (out_index < 0) {
        av_packet_unref(pkt);
        continue;
      }
      if (pkt->dts != AV_NOPTS_VALUE) {
        int64_t dts_us = av_rescale_q(pkt->dts, st->time_base, AVRational{1, 1000000});
        if (dts0 == AV_NOPTS_VALUE) {
          dts0 = dts_us;
          t0 = now_us();
        }
        int64_t due = t0 + (dts_us - dts0);
        while (now_us() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      bool is_video = pkt->stream_index == video;
      pkt->stream_index = out_index;
      av_packet_rescale_ts(pkt, st->time_base, out->streams[out_index]->time_base);
      if (is_video && first_sent && frame < (int)first_sent->size()) (*first_sent)[(size_t)frame] = now_us();
      av_write_frame(out, pkt);
      avio_flush(out->pb);
      if (is_video) {
        if (frame < (int)sent->size()) (*sent)[(size_t)frame] = now_us();
        ++frame;
      }
      av_packet_unref(pkt);
    }
    av_write_trailer(out);
    avio_flush(out->pb);
    av_packet_free(&pkt);
    av_freep(&out->pb->buffer);
    avio_context_free(&out->pb);
    avformat_free_context(out);
    avformat_close_input(&in);
    ::close(sock);
    return ok;
  }
};

// The latencies of the pictures from kSettleFrames after the first one on.
std::vector<int64_t> settled(const std::vector<std::pair<int, int64_t>>& samples, int* first) {
  std::vector<int64_t> v;
  *first = samples.empty() ? -1 : samples.front().first;
  for (const auto& s : samples)
    if (s.first >= *first + kSettleFrames) v.push_back(s.second);
  return v;
}

double percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
  return (double)v[std::min(i, v.size() - 1)] / 1000.0;
}

int last_frame_count(const std::string& log) {
  FILE* f = fopen(log.c_str(), "rb");
  if (!f) return -1;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  size_t at = s.rfind("frame=");
  return at == std::string::npos ? -1 : atoi(s.c_str() + at + 6);
}

// (a) CPU seconds for the same stream, sent by ffmpeg in real time.
void compare_cpu(const std::string& dir, const std::string& stream, int seconds) {
  auto sender = [&](int port) {
    return std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", stream, "-c", "copy",
                                    "-f", "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"};
  };

  unsetenv("CORVANO_LATENCY_TRACE");
  // Loading the library (about 0.4 s of CPU, once per process) is left out,
  // as the player loads it once at its start.
  double load0 = self_cpu();
  if (!load_engine()) return;
  double load_cpu = self_cpu() - load0;
  int port = peers::free_port(SOCK_DGRAM);
  EngineRun e;
  double cpu0 = self_cpu();
  if (!e.open(Input::ts, port)) {
    fprintf(stderr, "bench_live_input: the engine did not start\n");
    return;
  }
  Child s;
  s.start(sender(port), dir + "/send_a.log");
  s.wait();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  e.close();
  double engine_cpu = self_cpu() - cpu0;

  port = peers::free_port(SOCK_DGRAM);
  Child ref;
  const std::string ref_log = dir + "/ref_cpu.log";
  ref.start({"ffmpeg", "-nostdin", "-i", "udp://127.0.0.1:" + std::to_string(port), "-pix_fmt", "rgba", "-f", "null",
             "-"},
            ref_log);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  s.start(sender(port), dir + "/send_b.log");
  s.wait();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double ffmpeg_cpu = ref.stop();
  // ffmpeg's own start (loading its libraries) is part of its figure.
  Child start;
  start.start({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "nullsrc=s=16x16", "-frames:v", "1",
               "-f", "null", "-"},
              dir + "/ref_start.log");
  double ffmpeg_start = start.wait();

  printf("\n(a) CPU seconds, %d s of 1080p25 H.264 over UDP, decoded and converted to RGBA (trace off)\n", seconds);
  printf("    engine (headless path)             %7.2f s   %d pictures\n", engine_cpu, e.pictures.load());
  printf("    ffmpeg -pix_fmt rgba -f null -     %7.2f s   %d pictures\n", ffmpeg_cpu, last_frame_count(ref_log));
  printf("    ratio engine / ffmpeg              %7.2f     (goal: at most 1.00)\n",
         ffmpeg_cpu > 0 ? engine_cpu / ffmpeg_cpu : 0.0);
  printf("    (left out: loading the engine library %.2f s; ffmpeg's figure includes its own start,\n"
         "    %.2f s alone: without it the ratio is %.2f)\n",
         load_cpu, ffmpeg_start, ffmpeg_cpu > ffmpeg_start ? engine_cpu / (ffmpeg_cpu - ffmpeg_start) : 0.0);
}

// --- the engine's latency trace

// Stage numbers as the engine writes them (engine/core/latency_trace.h).
enum { kDemuxed, kDispatched, kDecodeIn, kDecoded, kDisplayQueued, kDisplayIn, kConverted, kStages = 8 };

struct TraceLine {
  int stage;
  long long pts;
  int64_t t;
};

std::vector<TraceLine> read_trace(const std::string& path, long from) {
  std::vector<TraceLine> v;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return v;
  fseek(f, from, SEEK_SET);
  TraceLine l;
  long long t;
  while (fscanf(f, "%d %lld %lld", &l.stage, &l.pts, &t) == 3) {
    l.t = t;
    v.push_back(l);
  }
  fclose(f);
  return v;
}

long file_size(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : (long)n;
}

// The budget of every settled picture that reached the callback: the k-th
// conversion stamp belongs to the k-th callback (same thread, one after the
// other), which names the painted frame and so its send time.
// Returns the median decode time (ms).
double print_budget(const EngineRun& e, const std::vector<TraceLine>& trace,
                    const std::vector<std::atomic<int64_t>>& sent) {
  std::map<long long, std::vector<int64_t>> by_pts;  // pts -> first stamp per stage
  std::vector<long long> converted;
  for (const auto& l : trace) {
    if (l.stage < 0 || l.stage >= kStages) continue;
    auto& st = by_pts[l.pts];
    if (st.empty()) st.assign(kStages, 0);
    if (!st[(size_t)l.stage]) st[(size_t)l.stage] = l.t;
    if (l.stage == kConverted) converted.push_back(l.pts);
  }
  // Stage spans: from the send of the last datagram, then stamp to stamp.
  static const char* names[] = {"last datagram sent -> demuxer gave the packet",
                                "demuxed -> dispatcher forwarded it",
                                "dispatched -> decoder took it",
                                "decoder took it -> picture decoded",
                                "decoded -> display queue",
                                "display queue -> display task took it",
                                "display took it -> converted (callback next)"};
  const int spans = 7;
  std::vector<std::vector<int64_t>> d((size_t)spans);
  std::vector<int64_t> total;
  int first = -1;
  size_t matched = 0;
  for (size_t k = 0; k < converted.size() && k < e.callback_frames.size(); ++k) {
    int n = e.callback_frames[k];
    if (n < 0 || n >= (int)sent.size()) continue;
    if (first < 0) first = n;
    if (n < first + kSettleFrames) continue;
    const auto& st = by_pts[converted[k]];
    int64_t at = sent[(size_t)n].load();
    bool complete = at > 0;
    for (int s = 0; s < kConverted + 1; ++s) complete = complete && st[(size_t)s] > 0;
    if (!complete) continue;
    ++matched;
    d[0].push_back(st[kDemuxed] - at);
    for (int s = 1; s < spans; ++s) d[(size_t)s].push_back(st[(size_t)s] - st[(size_t)s - 1]);
    total.push_back(st[kConverted] - at);
  }
  printf("    engine budget per stage (%zu pictures)           median      p95\n", matched);
  for (int s = 0; s < spans; ++s)
    printf("      %-46s %7.2f  %7.2f ms\n", names[s], percentile(d[(size_t)s], 0.5), percentile(d[(size_t)s], 0.95));
  printf("      %-46s %7.2f  %7.2f ms\n", "total, last datagram -> converted", percentile(total, 0.5),
         percentile(total, 0.95));
  return percentile(d[3], 0.5);
}

// A reference reading the stream and writing raw pictures to its standard
// output (frame_bytes each; the frame number read from the first plane).
struct RefResult {
  std::vector<std::pair<int, int64_t>> samples;
  int read = 0;
  bool started = false;
};

RefResult run_reference(const std::vector<std::string>& argv, const std::string& log, size_t frame_bytes,
                        int bytes_per_pixel, const std::string& stream, Input input, int port,
                        std::vector<std::atomic<int64_t>>& sent) {
  RefResult res;
  for (auto& t : sent) t = 0;
  Child ref;
  res.started = ref.start(argv, log, true);
  if (!res.started) return res;
  const int frames = (int)sent.size();
  std::thread reader([&] {
    std::vector<uint8_t> pic(frame_bytes);
    for (;;) {
      size_t got = 0;
      while (got < frame_bytes) {
        ssize_t r = read(ref.out_fd, pic.data() + got, frame_bytes - got);
        if (r <= 0) return;
        got += (size_t)r;
      }
      int64_t now = now_us();
      int n = read_frame_number(pic.data(), kWidth, kHeight, kWidth * bytes_per_pixel, bytes_per_pixel);
      ++res.read;
      if (n >= 0 && n < frames && sent[(size_t)n] > 0) res.samples.emplace_back(n, now - sent[(size_t)n]);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Sender s;
  s.sent = &sent;
  s.send_file(stream, port, input);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ref.stop();
  reader.join();
  ref.close_output();
  return res;
}

void print_line(const char* name, const std::vector<std::pair<int, int64_t>>& samples, int read_in_all) {
  int first = -1;
  std::vector<int64_t> v = settled(samples, &first);
  printf("    %-34s median %7.1f ms   p95 %7.1f ms   %zu pictures (first: frame %d", name, percentile(v, 0.5),
         percentile(v, 0.95), v.size(), first);
  if (read_in_all >= 0) printf(", %d in all", read_in_all);
  printf(")%s\n", v.empty() ? "   too few settled pictures: use a longer --seconds" : "");
}

// One engine run over the stream: its callback latencies, CPU seconds from
// its first picture on, and budget (printed) with the median decode time.
struct EngineResult {
  std::vector<std::pair<int, int64_t>> samples;
  double cpu = 0;
  double decode_ms = 0;
  bool ran = false;
};

EngineResult engine_latency(const std::string& stream, const std::string& dir, int frames, Input input,
                            const char* label) {
  EngineResult r;
  std::vector<std::atomic<int64_t>> sent((size_t)frames);
  const std::string trace = dir + "/trace.txt";
  setenv("CORVANO_LATENCY_TRACE", trace.c_str(), 1);
  const long trace_from = file_size(trace);
  int port = is_rtp(input) ? peers::free_rtp_port() : peers::free_port(SOCK_DGRAM);
  EngineRun e;
  e.sent = &sent;
  e.frames = frames;
  const double cpu0 = self_cpu();
  if (!e.open(input, port)) return r;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<int64_t> first_sent((size_t)frames);
  Sender s;
  s.sent = &sent;
  s.first_sent = &first_sent;
  // The sender runs on this thread: its CPU is taken out below.
  rusage t0{}, t1{};
  getrusage(RUSAGE_THREAD, &t0);
  s.send_file(stream, port, input);
  getrusage(RUSAGE_THREAD, &t1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  e.close();
  unsetenv("CORVANO_LATENCY_TRACE");
  // The sender thread's CPU is taken out whole: the part before the first
  // picture is a few milliseconds.
  const double from = e.cpu_at_first.load() >= 0 ? e.cpu_at_first.load() : cpu0;
  r.cpu = self_cpu() - from - (rusage_seconds(t1) - rusage_seconds(t0));
  r.ran = true;

  printf("    %s\n", label);
  r.decode_ms = print_budget(e, read_trace(trace, trace_from), sent);
  // A demuxer that can end a picture only when the next one begins waits
  // this long after the picture's last datagram.
  std::vector<int64_t> gap;
  for (size_t n = (size_t)kSettleFrames; n + 1 < first_sent.size(); ++n)
    if (first_sent[n + 1] > 0 && sent[n] > 0) gap.push_back(first_sent[n + 1] - sent[n].load());
  printf("      %-46s %7.2f  %7.2f ms\n", "(sender: last datagram -> next picture's first)", percentile(gap, 0.5),
         percentile(gap, 0.95));
  r.samples = e.latency_us;
  return r;
}

// GStreamer's depayloader and decoder for the input, or empty when this
// machine's GStreamer lacks them.
std::vector<std::string> gstreamer_reference(Input input, int port) {
  auto has = [](const char* element) {
    return system((std::string("gst-inspect-1.0 ") + element + " >/dev/null 2>&1").c_str()) == 0;
  };
  const bool h265 = input == Input::rtp265;
  const char* depay = h265 ? "rtph265depay" : "rtph264depay";
  const char* dec = h265 ? (has("avdec_h265") ? "avdec_h265" : "libde265dec") : "avdec_h264";
  if (!has(depay) || !has(dec)) return {};
  // The same caps as the SDP text; raw luma to the pipe, unsynchronised.
  return {"gst-launch-1.0", "-q", "udpsrc", "port=" + std::to_string(port), "buffer-size=8388608",
          std::string("caps=application/x-rtp,media=video,clock-rate=90000,payload=96,encoding-name=") +
              (h265 ? "H265" : "H264"),
          "!", depay, "!", dec, "!", "videoconvert", "!", "video/x-raw,format=GRAY8", "!", "fdsink", "fd=1",
          "sync=false"};
}

// (b) Latency from the send of a picture to its arrival, per painted frame.
void compare_latency(const std::string& stream, const std::string& dir, int frames, Input input, bool refs) {
  const bool rtp = is_rtp(input);
  auto free_port = [&] { return rtp ? peers::free_rtp_port() : peers::free_port(SOCK_DGRAM); };

  printf("\n(b) %s: latency, last datagram of a picture sent -> picture delivered,\n"
         "    from %d frames after each receiver's first picture on\n", input_name(input), kSettleFrames);
  EngineResult own = engine_latency(stream, dir, frames, input, rtp ? "engine, its own RTP receiver" : "engine");
  if (!own.ran) return;
  EngineResult demux;
  if (rtp) {
    setenv("CORVANO_RTP_RECEIVER", "demuxer", 1);
    demux = engine_latency(stream, dir, frames, input, "engine, the stream left to FFmpeg's RTP demuxer");
    unsetenv("CORVANO_RTP_RECEIVER");
  }
  print_line("engine overlay callback", own.samples, -1);
  if (rtp) {
    print_line("engine, FFmpeg's RTP demuxer", demux.samples, -1);
    printf("    CPU seconds from the first picture on, own receiver %.2f s, FFmpeg's demuxer %.2f s,\n"
           "    ratio %.2f (goal: at most 1.00)\n", own.cpu,
           demux.cpu, demux.cpu > 0 ? own.cpu / demux.cpu : 0.0);
  }
  int first = -1;
  const std::vector<int64_t> ev = settled(own.samples, &first);
  const double own_median = percentile(ev, 0.5);
  if (rtp) {
    printf("    (goal: median at most %.1f ms, the decode time + 2; p95 at most %.0f ms)\n", own.decode_ms + 2.0,
           kFrameMs);
  } else {
    const double goal = kFrameMs + 15.0;
    printf("    (goal: median at most %.0f ms, p95 at most %.0f ms)\n", goal, goal + kFrameMs);
  }
  if (!refs) return;

  // The references read the same stream: a UDP URL for MPEG-TS, the same
  // SDP text as a file for RTP.
  std::vector<std::atomic<int64_t>> sent((size_t)frames);
  auto source = [&](int p) {
    if (!rtp) return "udp://127.0.0.1:" + std::to_string(p);
    std::string path = dir + "/stream_" + std::to_string(p) + ".sdp";
    FILE* f = fopen(path.c_str(), "w");
    if (f) {
      fputs(sdp_text(p, input).c_str(), f);
      fclose(f);
    }
    return path;
  };
  const size_t rgba = (size_t)kWidth * kHeight * 4;
  int port = free_port();
  std::vector<std::string> ff = {"ffmpeg", "-nostdin", "-loglevel", "error"};
  if (rtp) ff.insert(ff.end(), {"-protocol_whitelist", "file,udp,rtp"});
  ff.insert(ff.end(), {"-fflags", "nobuffer", "-flags", "low_delay", "-i", source(port), "-f", "rawvideo",
                       "-pix_fmt", "rgba", "pipe:1"});
  RefResult f = run_reference(ff, dir + "/ref_ffmpeg.log", rgba, 4, stream, input, port, sent);
  print_line("ffmpeg nobuffer/low_delay pipe", f.samples, f.read);

  // mpv in encoding mode writes every decoded picture at once (untimed) as
  // raw luma to the pipe, one flush per picture; the low-latency profile
  // sets its demuxer and decoder options.
  port = free_port();
  std::vector<std::string> mp = {"mpv", "--no-config", "--profile=low-latency", "--untimed", "--no-audio",
                                 "--really-quiet", "--o=-", "--of=rawvideo", "--ovc=rawvideo", "--vf=format=gray",
                                 "--ofopts-add=fflags=+flush_packets"};
  if (rtp) mp.push_back("--demuxer-lavf-o-add=protocol_whitelist=[file,udp,rtp]");
  mp.push_back(source(port));
  RefResult m = run_reference(mp, dir + "/ref_mpv.log", (size_t)kWidth * kHeight, 1, stream, input, port, sent);
  if (!m.started)
    printf("    mpv --profile=low-latency          not run: mpv is not installed\n");
  else
    print_line("mpv --profile=low-latency pipe", m.samples, m.read);

  if (!rtp) return;
  port = free_port();
  const std::vector<std::string> gst = gstreamer_reference(input, port);
  RefResult g;
  if (!gst.empty()) g = run_reference(gst, dir + "/ref_gst.log", (size_t)kWidth * kHeight, 1, stream, input, port, sent);
  if (!g.started) {
    printf("    GStreamer                          not run: gst-launch-1.0 or its elements are missing\n");
    return;
  }
  print_line(input == Input::rtp265 ? "GStreamer rtph265depay pipe" : "GStreamer rtph264depay pipe", g.samples, g.read);
  std::vector<int64_t> gv = settled(g.samples, &first);
  printf("    engine median %.1f ms against GStreamer's %.1f ms (goal: engine at most GStreamer)\n", own_median,
         percentile(gv, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  bool keep = false, cpu = true, refs = true;
  std::vector<Input> inputs = {Input::ts, Input::rtp, Input::rtp265};
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--input") && i + 1 < argc) {
      std::string v = argv[++i];
      if (v == "ts") {
        inputs = {Input::ts};
      } else if (v == "rtp") {
        inputs = {Input::rtp};
      } else if (v == "rtp265") {
        inputs = {Input::rtp265};
      } else if (v != "all") {
        fprintf(stderr, "bench_live_input: --input takes ts, rtp, rtp265 or all\n");
        return 2;
      }
    } else if (!strcmp(argv[i], "--no-cpu")) {
      cpu = false;
    } else if (!strcmp(argv[i], "--no-refs")) {
      refs = false;
    } else if (!strcmp(argv[i], "--keep")) {
      keep = true;
    } else if (!strcmp(argv[i], "--help")) {
      printf("usage: bench_live_input [--seconds N] [--input ts|rtp|rtp265|all] [--no-cpu] [--no-refs] [--keep]\n"
             "  --seconds N  length of the 1080p25 test stream (20, at least 4; ffmpeg\n"
             "               needs about 10 s to settle)\n"
             "  --input I    the inputs measured: ts (MPEG-TS over UDP), rtp (H.264 over\n"
             "               RTP), rtp265 (H.265 over RTP) or all (default)\n"
             "  --no-cpu     leave out the CPU comparison\n"
             "  --no-refs    leave out the ffmpeg, mpv and GStreamer latency references\n"
             "  --keep       keep the temporary folder with the stream, the engine's\n"
             "               latency trace and the peers' logs\n");
      return 0;
    } else {
      fprintf(stderr, "bench_live_input: unknown argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  if (seconds < 4) {
    fprintf(stderr, "bench_live_input: --seconds must be at least 4\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/corvano-bench-live-XXXXXX";
  const char* d = mkdtemp(tmpl);
  if (!d) return 1;
  const std::string dir = d;
  printf("making %d s of 1080p25 H.264 with painted frame numbers...\n", seconds);
  fflush(stdout);
  const std::string stream = make_stream(dir, seconds);
  if (stream.empty()) {
    fprintf(stderr, "bench_live_input: ffmpeg could not make the stream (see %s/make.log)\n", dir.c_str());
    return 1;
  }
  if (cpu) compare_cpu(dir, stream, seconds);
  for (Input in : inputs) {
    std::string s = stream;
    if (in == Input::rtp265) {
      printf("\nmaking the same as H.265...\n");
      s = make_stream(dir, seconds, true);
      if (s.empty()) {
        fprintf(stderr, "bench_live_input: ffmpeg could not make the H.265 stream (see %s/make.log)\n", dir.c_str());
        continue;
      }
    }
    compare_latency(s, dir, seconds * kFps, in, refs);
  }
  if (keep) {
    printf("\nkept %s\n", dir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
