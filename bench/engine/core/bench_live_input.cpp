// The engine's headless live path (receive MPEG-TS over UDP, decode H.264,
// convert to RGBA, hand to the overlay callback) against ffmpeg reading the
// same stream, side by side:
//   (a) CPU seconds: the engine in this process against
//       `ffmpeg -i <same udp input> -pix_fmt rgba -f null -`;
//   (b) latency from the send of a picture's last datagram to the picture's
//       arrival: the engine's overlay callback against ffmpeg with
//       `-fflags nobuffer -flags low_delay` writing rawvideo RGBA to a pipe.
// The stream is 1080p25 H.264 of fixed length with the frame number painted
// into each picture as white boxes, read back from the pixels.
//
//   bench_live_input [--seconds N] [--keep]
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
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "corvanoapi.h"
#include "live_peers.h"

// POSIX leaves the declaration of environ to the program; Child::start passes it on so the ffmpeg
// processes run with this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Size and rate are written out again as literals in make_stream's filter ("1920x1080",
// "rate=25"), so a change here has to be made there too.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 25;
constexpr double kFrameMs = 1000.0 / kFps;
// Seven whole TS packets, 1316 bytes; the same size is given to ffmpeg as pkt_size in compare_cpu.
constexpr int kTsDatagram = 7 * 188;
// Pictures left out of the latency figures after a receiver's first one: its
// start-up (probing the stream, catching up with what it read meanwhile) is
// not its steady latency. ffmpeg probes for about five seconds.
constexpr int kSettleFrames = 75;

// Frame number painting: bit k is a white box at (kBitX0 + k * kBitStep, kBitY)
// on a black strip across the top.
constexpr int kBits = 12;
// Twelve boxes end at x = 20 + 11 * 80 + 60 = 960 and y = 100, inside both the picture and the
// strip. Twelve bits tell 4096 pictures apart, 163.84 s at 25 fps.
constexpr int kBitX0 = 20, kBitStep = 80, kBitY = 20, kBitW = 60, kBitH = 80, kStripH = 120;

// Send and arrival times both come from this monotonic clock in this one process, so they can be
// subtracted directly.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

double rusage_seconds(const rusage& ru) {
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         (double)ru.ru_stime.tv_usec / 1e6;
}

// RUSAGE_SELF covers all threads of this process, the engine's included, but no child processes.
// The ffmpeg that sends the stream is therefore not charged to the engine.
double self_cpu() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return rusage_seconds(ru);
}

// A child process; stdout optionally into a pipe the caller reads.
struct Child {
  // Above 0 while there is a child to reap; stop() puts it back to -1, and a further stop() then
  // returns 0 at once.
  pid_t pid = -1;
  int out_fd = -1;

  // The child gets /dev/null as stdin, the log as stderr (emptied first) and either the pipe or
  // /dev/null as stdout. The args array only borrows the strings of argv, which live until the
  // spawn call returns.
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
      // The parent has to give up its copy of the write end. While it is open, read() on out_fd
      // never reports end of file, and the reader thread in compare_latency could not finish.
      close(fds[1]);
      out_fd = fds[0];
    }
    return r == 0;
  }
  // Ends it and returns its CPU seconds. ffmpeg finishes cleanly on
  // SIGTERM, but a read blocked on a silent UDP input only gives up at the
  // second signal.
  double stop(bool terminate = true) {
    if (pid <= 0) return 0;
    int st;
    rusage ru{};
    // Polls every 100 ms for up to 5 s: SIGTERM at once and again after about 1 s, SIGKILL after
    // about 4 s. With terminate false the loop is skipped and the blocking wait4 below does all
    // the work.
    for (int i = 0; terminate && i < 50; ++i) {
      if (i == 0 || i == 10) kill(pid, SIGTERM);
      if (i == 40) kill(pid, SIGKILL);
      // wait4 instead of waitpid because it also hands over the resource usage of exactly this
      // child, which is the CPU figure returned.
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

// Runs a command to its end; true only for a normal exit with status 0, so a death by signal
// counts as failure.
bool run(const std::vector<std::string>& argv, const std::string& log) {
  Child c;
  if (!c.start(argv, log)) return false;
  int st;
  waitpid(c.pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The painted frame number of an RGBA picture; -1 when the strip is not there.
int read_frame_number(const uint8_t* rgba, int width, int height, int stride) {
  // The sampling points hold for this size only. At the right size nothing else is checked:
  // samples that are all dark read as frame 0.
  if (width != kWidth || height != kHeight) return -1;
  int n = 0;
  for (int k = 0; k < kBits; ++k) {
    // Takes the pixel at the middle of each box, away from edges blurred by compression. For bit 3
    // that is x = 20 + 3 * 80 + 30 = 290, y = 60. The stride is in bytes, and a pixel has 4.
    const uint8_t* px = rgba + (size_t)(kBitY + kBitH / 2) * stride + (size_t)(kBitX0 + k * kBitStep + kBitW / 2) * 4;
    // Decoded white and black are not exact after lossy coding and colour conversion, so the mean
    // of R, G and B is held against the middle of the range.
    if ((px[0] + px[1] + px[2]) / 3 > 128) n |= 1 << k;
  }
  return n;
}

std::string make_stream(const std::string& dir, int seconds) {
  std::string filter = "testsrc2=size=1920x1080:rate=25,drawbox=x=0:y=0:w=1920:h=" + std::to_string(kStripH) +
                       ":color=black:t=fill";
  // ffmpeg evaluates the enable expression for each frame number n, counted from 0. Frame 5
  // (binary 101) gets the boxes of bits 0 and 2.
  for (int k = 0; k < kBits; ++k) {
    filter += ",drawbox=x=" + std::to_string(kBitX0 + k * kBitStep) + ":y=" + std::to_string(kBitY) +
              ":w=" + std::to_string(kBitW) + ":h=" + std::to_string(kBitH) +
              ":color=white:t=fill:enable='gt(bitand(n," + std::to_string(1 << k) + "),0)'";
  }
  std::string out = dir + "/stream.ts";
  // The zerolatency tuning turns B-frames off, so packets lie in the file in display order; Sender
  // relies on that when it counts packets to get the painted number. A key frame every 25 pictures
  // lets a receiver that joins late start within a second.
  if (!run({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", filter, "-t",
            std::to_string(seconds), "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "25",
            "-b:v", "6M", "-maxrate", "6M", "-bufsize", "3M", "-pix_fmt", "yuv420p", "-f", "mpegts", out},
           dir + "/make.log"))
    return "";
  return out;
}

// --- the engine, loaded like a host loads it

struct EngineRun {
  const corvano_t* api = nullptr;
  corvano_handle_t h = 0;
  // Atomic because the callback adds to it while compare_cpu reads it from the main thread.
  std::atomic<int> pictures{0};
  std::atomic<int64_t> first_us{0}, last_us{0};
  // Send times indexed by frame number, owned by the caller. Left null, the callback only counts
  // pictures.
  const std::vector<std::atomic<int64_t>>* sent = nullptr;
  std::vector<std::pair<int, int64_t>> latency_us;  // (frame, µs); written by the callback thread only
  int frames = 0;

  static void on_picture(void* param, int32_t, uint32_t, int32_t w, int32_t h, int32_t stride, void* pixels, void*) {
    EngineRun* e = static_cast<EngineRun*>(param);
    // Taken before anything else, so reading the number from the pixels does not add to the
    // latency.
    int64_t now = now_us();
    if (!e->first_us) e->first_us = now;
    e->last_us = now;
    e->pictures++;
    // In the CPU comparison the callback ends here, which keeps the pixel reading out of the
    // engine's figure.
    if (!e->sent) return;
    int n = read_frame_number(static_cast<const uint8_t*>(pixels), w, h, stride);
    if (n >= 0 && n < e->frames) {
      // 0 stands for a frame whose send time has not been stored; such a picture gives no sample.
      int64_t at = (*e->sent)[(size_t)n].load();
      if (at > 0) e->latency_us.emplace_back(n, now - at);
    }
  }

  bool open(int port) {
    // The library beside this program, as the player finds it.
    std::string path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libcorvano64.so";
    void* lib = dlopen(path.c_str(), RTLD_NOW);
    if (!lib) {
      fprintf(stderr, "bench_live_input: %s\n", dlerror());
      return false;
    }
    auto get = reinterpret_cast<corvano_get_handle_fn>(dlsym(lib, "corvano_get_handle"));
    api = get ? get() : nullptr;
    if (!api) return false;
    corvano_setup_t s{};
    api->Corvano_open(s, &h);
    // Callback and stream parameters are set before Corvano_start, so they are in place when the
    // first picture can arrive.
    api->Corvano_register_user_overlay(h, on_picture, this);
    streaming_setup_t ss{};
    ss.protocol = Protocol_UDPTS;
    ss.port = port;
    api->Corvano_set_streaming_param(h, ss);
    return api->Corvano_start(h, 1 << STREAMING_BIT) == 0;
  }
  void close() {
    // Does nothing when open() failed before it had a handle, or on a second call, since h is put
    // back to 0 below.
    if (!api || !h) return;
    api->Corvano_stop(h, 1 << STREAMING_BIT);
    api->Corvano_close(h);
    h = 0;
  }
};

// --- in-process sender: the file's packets re-muxed to MPEG-TS over UDP in
// real time, remembering when the last datagram of each video frame left.

struct Sender {
  int sock = -1;
  sockaddr_in to{};
  std::vector<std::atomic<int64_t>>* sent = nullptr;

  // The output context calls this whenever its buffer is full or flushed; each call becomes one
  // datagram. Returning the full size tells libavformat that the bytes are consumed.
  static int write_datagram(void* opaque, uint8_t* buf, int size) {
    Sender* s = static_cast<Sender*>(opaque);
    sendto(s->sock, buf, (size_t)size, 0, (sockaddr*)&s->to, sizeof(s->to));
    return size;
  }

  // Blocks the calling thread for the length of the stream. The caller sets sent beforehand, as
  // every video packet uses it.
  bool send_file(const std::string& path, int port) {
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    // Asks for 8 MiB so that the burst of a large key frame fits; the kernel may grant less.
    int sndbuf = 8 << 20;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)port);

    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) != 0) return false;
    avformat_find_stream_info(in, nullptr);
    AVFormatContext* out = nullptr;
    avformat_alloc_output_context2(&out, nullptr, "mpegts", nullptr);
    // The size of this buffer is what limits a datagram to kTsDatagram bytes. It comes from
    // av_malloc because libavformat may replace it and it is released with av_freep.
    uint8_t* iobuf = static_cast<uint8_t*>(av_malloc(kTsDatagram));
    out->pb = avio_alloc_context(iobuf, kTsDatagram, 1, this, nullptr, write_datagram, nullptr);
    out->flags |= AVFMT_FLAG_CUSTOM_IO;
    int video = -1;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
      AVStream* st = avformat_new_stream(out, nullptr);
      avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar);
      st->time_base = in->streams[i]->time_base;
      if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && video < 0) video = (int)i;
    }
    bool ok = avformat_write_header(out, nullptr) >= 0;
    AVPacket* pkt = av_packet_alloc();
    // dts0 is the first decoding time seen and t0 the clock at that moment; together they map
    // stream time to real time.
    int64_t t0 = 0, dts0 = AV_NOPTS_VALUE;
    int frame = 0;
    while (ok && av_read_frame(in, pkt) == 0) {
      AVStream* st = in->streams[pkt->stream_index];
      if (pkt->dts != AV_NOPTS_VALUE) {
        int64_t dts_us = av_rescale_q(pkt->dts, st->time_base, AVRational{1, 1000000});
        if (dts0 == AV_NOPTS_VALUE) {
          dts0 = dts_us;
          t0 = now_us();
        }
        // A packet whose dts lies 400000 µs after the first, picture 10 at 25 fps, is due at t0 +
        // 400 ms. Being tied to the start and not to the previous packet, the delays do not add
        // up.
        int64_t due = t0 + (dts_us - dts0);
        while (now_us() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      bool is_video = pkt->stream_index == video;
      // The output time base is read only after avformat_write_header, which may change the one
      // asked for.
      av_packet_rescale_ts(pkt, st->time_base, out->streams[pkt->stream_index]->time_base);
      av_write_frame(out, pkt);
      // Pushes out the last, partly filled datagram of the picture. Without it those bytes would
      // wait for the next picture, and the time stored below would be too early.
      avio_flush(out->pb);
      if (is_video) {
        // The count of video packets serves as the painted frame number. Frames beyond the table
        // are sent but not timed.
        if (frame < (int)sent->size()) (*sent)[(size_t)frame] = now_us();
        ++frame;
      }
      av_packet_unref(pkt);
    }
    av_write_trailer(out);
    avio_flush(out->pb);
    av_packet_free(&pkt);
    // avio_context_free does not release the buffer, so it goes first, through the context's own
    // pointer in case libavformat has replaced it.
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
  // Goes by frame number, not by position, so lost pictures do not shift the limit: with a first
  // picture of 12, samples count from frame 87 on.
  for (const auto& s : samples)
    if (s.first >= *first + kSettleFrames) v.push_back(s.second);
  return v;
}

// Nearest rank, in milliseconds, with p from 0 to 1; the vector is a copy because it gets sorted.
// For 425 samples and p = 0.95 the index is 0.95 * 424 + 0.5 = 403.3, cut to 403. No samples give
// 0.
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
  // ffmpeg writes its progress line again and again, so the last "frame=" holds the final count;
  // atoi skips the blanks that pad the number.
  size_t at = s.rfind("frame=");
  return at == std::string::npos ? -1 : atoi(s.c_str() + at + 6);
}

// (a) CPU seconds for the same stream, sent by ffmpeg in real time.
void compare_cpu(const std::string& dir, const std::string& stream, int seconds) {
  auto sender = [&](int port) {
    return std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", stream, "-c", "copy",
                                    "-f", "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"};
  };

  int port = peers::free_port(SOCK_DGRAM);
  EngineRun e;
  // Read before the engine is loaded and again after it is closed, so start-up and shutdown count,
  // as they do in the whole-life figure of the ffmpeg process.
  double cpu0 = self_cpu();
  if (!e.open(port)) {
    fprintf(stderr, "bench_live_input: the engine did not start\n");
    return;
  }
  Child s;
  s.start(sender(port), dir + "/send_a.log");
  s.wait();
  // Leaves time for the last pictures to be decoded before the engine is closed.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  e.close();
  double engine_cpu = self_cpu() - cpu0;

  port = peers::free_port(SOCK_DGRAM);
  Child ref;
  const std::string ref_log = dir + "/ref_cpu.log";
  // Runs without a -loglevel option, because last_frame_count needs the progress line in this log.
  ref.start({"ffmpeg", "-nostdin", "-i", "udp://127.0.0.1:" + std::to_string(port), "-pix_fmt", "rgba", "-f", "null",
             "-"},
            ref_log);
  // ffmpeg needs time to open its port; UDP does not repeat what was sent before that.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  s.start(sender(port), dir + "/send_b.log");
  s.wait();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double ffmpeg_cpu = ref.stop();

  printf("\n(a) CPU seconds, %d s of 1080p25 H.264 over UDP, decoded and converted to RGBA\n", seconds);
  printf("    engine (headless path)             %7.2f s   %d pictures\n", engine_cpu, e.pictures.load());
  printf("    ffmpeg -pix_fmt rgba -f null -     %7.2f s   %d pictures\n", ffmpeg_cpu, last_frame_count(ref_log));
  printf("    ratio engine / ffmpeg              %7.2f     (goal: at most 1.10)\n",
         ffmpeg_cpu > 0 ? engine_cpu / ffmpeg_cpu : 0.0);
}

// (b) Latency from the send of a picture to its arrival, per painted frame.
void compare_latency(const std::string& stream, const std::string& dir, int frames) {
  // Sized once and never grown, since atomics cannot be moved. All entries start at 0, meaning not
  // sent.
  std::vector<std::atomic<int64_t>> sent((size_t)frames);

  int port = peers::free_port(SOCK_DGRAM);
  EngineRun e;
  // Both fields are set before open(), because the callback may run as soon as the engine has
  // started.
  e.sent = &sent;
  e.frames = frames;
  if (!e.open(port)) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Sender s;
  s.sent = &sent;
  s.send_file(stream, port);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  e.close();

  // Clears the engine round's send times, or an early picture of the second round could be matched
  // with a time from the first.
  for (auto& t : sent) t = 0;
  port = peers::free_port(SOCK_DGRAM);
  Child ref;
  ref.start({"ffmpeg", "-nostdin", "-loglevel", "error", "-fflags", "nobuffer", "-flags", "low_delay", "-i",
             "udp://127.0.0.1:" + std::to_string(port), "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"},
            dir + "/ref_latency.log", true);
  std::vector<std::pair<int, int64_t>> ref_samples;
  int ref_read = 0;
  // Works on this function's locals by reference; ref_samples and ref_read belong to this thread
  // until join().
  std::thread reader([&] {
    const size_t size = (size_t)kWidth * kHeight * 4;
    std::vector<uint8_t> pic(size);
    for (;;) {
      size_t got = 0;
      // A picture is 1920 * 1080 * 4 = 8294400 bytes and comes through the pipe in pieces; it
      // counts as arrived with its last byte. End of file or an error ends the thread, and a
      // partial picture is dropped.
      while (got < size) {
        ssize_t r = read(ref.out_fd, pic.data() + got, size - got);
        if (r <= 0) return;
        got += (size_t)r;
      }
      int64_t now = now_us();
      int n = read_frame_number(pic.data(), kWidth, kHeight, kWidth * 4);
      ++ref_read;
      if (n >= 0 && n < frames && sent[(size_t)n] > 0) ref_samples.emplace_back(n, now - sent[(size_t)n]);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Sender s2;
  s2.sent = &sent;
  s2.send_file(stream, port);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The order matters: stopping ffmpeg closes the last write end, which gives the reader its end
  // of file; only after the join may the descriptor be closed. Meanwhile the reader keeps emptying
  // the pipe, so ffmpeg does not hang on a write.
  ref.stop();
  reader.join();
  ref.close_output();

  int engine_first = -1, ref_first = -1;
  std::vector<int64_t> engine = settled(e.latency_us, &engine_first);
  std::vector<int64_t> reference = settled(ref_samples, &ref_first);
  double em = percentile(engine, 0.5), e95 = percentile(engine, 0.95);
  double rm = percentile(reference, 0.5), r95 = percentile(reference, 0.95);
  printf("\n(b) Latency, last datagram of a picture sent -> picture delivered, from %d frames after\n"
         "    each receiver's first picture on\n", kSettleFrames);
  printf("    engine overlay callback        median %7.1f ms   p95 %7.1f ms   %zu pictures (first: frame %d)\n", em,
         e95, engine.size(), engine_first);
  printf("    ffmpeg nobuffer/low_delay pipe median %7.1f ms   p95 %7.1f ms   %zu pictures (first: frame %d, %d in all)\n",
         rm, r95, reference.size(), ref_first, ref_read);
  if (reference.empty() || engine.empty()) printf("    too few settled pictures: use a longer --seconds\n");
  // Negative values mean the engine was faster; at 40 ms a frame, +10 ms prints as +0.25
  // intervals.
  printf("    engine - ffmpeg                median %+7.1f ms (%+.2f frame intervals)   p95 %+7.1f ms (%+.2f)\n",
         em - rm, (em - rm) / kFrameMs, e95 - r95, (e95 - r95) / kFrameMs);
  printf("    (goal: median at most one frame interval, %.0f ms, above ffmpeg)\n", kFrameMs);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = atoi(argv[++i]);
    } else if (!strcmp(argv[i], "--keep")) {
      keep = true;
    } else if (!strcmp(argv[i], "--help")) {
      printf("usage: bench_live_input [--seconds N] [--keep]\n"
             "  --seconds N  length of the 1080p25 test stream (20, at least 4; ffmpeg\n"
             "               needs about 10 s to settle)\n"
             "  --keep       keep the temporary folder with the stream and the peers' logs\n");
      return 0;
    } else {
      fprintf(stderr, "bench_live_input: unknown argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  // Four seconds are 100 pictures, 25 more than the settling time takes. Text that is not a number
  // becomes 0 in atoi and is turned away here as well.
  if (seconds < 4) {
    fprintf(stderr, "bench_live_input: --seconds must be at least 4\n");
    return 2;
  }
  // Line buffering keeps progress visible when stdout is a pipe or a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A writable array, as mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/corvano-bench-live-XXXXXX";
  const char* d = mkdtemp(tmpl);
  if (!d) return 1;
  const std::string dir = d;
  printf("making %d s of 1080p25 H.264 with painted frame numbers...\n", seconds);
  fflush(stdout);
  const std::string stream = make_stream(dir, seconds);
  if (stream.empty()) {
    fprintf(stderr, "bench_live_input: ffmpeg could not make the stream (see %s/make.log)\n", dir.c_str());
    // Returns without removing the folder, so the log named in the message can still be read.
    return 1;
  }
  compare_cpu(dir, stream, seconds);
  compare_latency(stream, dir, seconds * kFps);
  if (keep) {
    printf("\nkept %s\n", dir.c_str());
  } else {
    // The overload with an error code does not throw, so a failed clean-up does not end the
    // benchmark with an exception.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The goals are only printed, not tested: missing them does not change the exit status.
  return 0;
}
