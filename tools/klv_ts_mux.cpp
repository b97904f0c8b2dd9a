// klv_ts_mux: writes an MPEG-TS with an H.264 video stream and a KLV data
// stream, to a file or to udp://host:port, for tests and by hand.
//
// Each KLV packet is one local set under the UAS datalink key: 16-byte key,
// BER length, then a value whose first 4 bytes are the packet's sequence
// number (big-endian) and whose remaining bytes are (sequence + i) & 0xFF,
// so a receiver can check both order and content.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace {

// MISB ST 0601 UAS datalink local set key.
constexpr uint8_t kKlvKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01,
                                 0x0E, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00};
constexpr int kKlvKeySize = 16;
constexpr int kKlvSeqSize = 4;
// MPEG-TS timestamps count at 90 kHz, so the KLV stream asks for that time base.
constexpr int kTsClock = 90000;

struct options_t {
  int width = 320;
  int height = 240;
  int fps = 25;
  double seconds = 4;
  int klv_size = 64;
  int klv_every = 1;
  int gop = 25;
  bool realtime = false;
  std::string out;
};

void usage(FILE* f) {
  fprintf(f,
          "usage: klv_ts_mux [options] OUTPUT\n"
          "  OUTPUT               file name or udp://host:port[?pkt_size=1316]\n"
          "  --size WxH           picture size (320x240)\n"
          "  --fps N              frame rate (25)\n"
          "  --seconds S          length (4)\n"
          "  --gop N              key frame interval in frames (25)\n"
          "  --klv-size N         bytes of each KLV packet, key and length included (64, at least 21)\n"
          "  --klv-every N        one KLV packet every N frames (1)\n"
          "  --realtime           pace the output at the frame rate\n"
          "  --help               this text\n");
}

// Fills o from the command line, and main() exits with 2 when this returns false. atoi() and
// atof() turn text that is not a number into 0, which the range check at the end then refuses.
bool parse(int argc, char** argv, options_t* o) {
  static const option longs[] = {{"size", required_argument, nullptr, 's'},
                                 {"fps", required_argument, nullptr, 'f'},
                                 {"seconds", required_argument, nullptr, 't'},
                                 {"gop", required_argument, nullptr, 'g'},
                                 {"klv-size", required_argument, nullptr, 'k'},
                                 {"klv-every", required_argument, nullptr, 'e'},
                                 {"realtime", no_argument, nullptr, 'r'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  int c;
  // The short option string is empty, so the letters in the table serve only as case labels and
  // "-s" is not accepted.
  while ((c = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
    switch (c) {
      case 's':
        if (sscanf(optarg, "%dx%d", &o->width, &o->height) != 2) return false;
        break;
      case 'f': o->fps = atoi(optarg); break;
      case 't': o->seconds = atof(optarg); break;
      case 'g': o->gop = atoi(optarg); break;
      case 'k': o->klv_size = atoi(optarg); break;
      case 'e': o->klv_every = atoi(optarg); break;
      case 'r': o->realtime = true; break;
      case 'h':
        usage(stdout);
        exit(0);
      default:
        return false;
    }
  }
  if (optind != argc - 1) return false;
  o->out = argv[optind];
  // The picture size must be even because 4:2:0 chroma has half the width and height. The smallest
  // KLV packet is 16 key bytes + 1 length byte + 4 sequence bytes = 21.
  return o->width > 0 && o->height > 0 && o->width % 2 == 0 && o->height % 2 == 0 && o->fps > 0 &&
         o->seconds > 0 && o->gop > 0 && o->klv_every > 0 && o->klv_size >= kKlvKeySize + 1 + kKlvSeqSize &&
         o->klv_size <= (1 << 20);
}

// One KLV packet of exactly `total` bytes with sequence number `seq`.
std::vector<uint8_t> make_klv(int total, uint32_t seq) {
  // The BER length takes 1 byte below 128, else 1 + the bytes of the length.
  int value = total - kKlvKeySize - 1;
  std::vector<uint8_t> len;
  if (value >= 128) {
    for (int n = 1; n <= 4; ++n) {
      // Each extra length byte takes one from the value, so the total stays exact. For total 200,
      // n = 1 gives 182, which fits in one byte: 0x81 0xB6, and 16 + 2 + 182 = 200. For total 145
      // the value is 127 and still gets the long form 0x81 0x7F, since the short form would leave
      // the packet one byte short. With the size limit in parse() the loop ends at n = 3 or
      // earlier.
      value = total - kKlvKeySize - 1 - n;
      if (value < (1 << (8 * n))) {
        len.push_back((uint8_t)(0x80 | n));
        for (int i = n - 1; i >= 0; --i) len.push_back((uint8_t)(value >> (8 * i)));
        break;
      }
    }
  } else {
    len.push_back((uint8_t)value);
  }
  std::vector<uint8_t> k(kKlvKey, kKlvKey + kKlvKeySize);
  k.insert(k.end(), len.begin(), len.end());
  for (int i = 0; i < kKlvSeqSize; ++i) k.push_back((uint8_t)(seq >> (8 * (kKlvSeqSize - 1 - i))));
  // i starts at 4 because it counts from the start of the value, sequence number included. Packet
  // 0 therefore continues with 4, 5, 6 and so on, wrapping after 255.
  for (int i = kKlvSeqSize; i < value; ++i) k.push_back((uint8_t)(seq + (uint32_t)i));
  return k;
}

// Draws frame n into the planes of a YUV 4:2:0 frame. Rows are addressed through linesize, since
// FFmpeg may pad them beyond the picture width. The 3 * n term moves the diagonal ramp, so
// successive frames differ.
void paint(AVFrame* f, int n) {
  for (int y = 0; y < f->height; ++y)
    for (int x = 0; x < f->width; ++x) f->data[0][y * f->linesize[0] + x] = (uint8_t)(x + y + 3 * n);
  for (int y = 0; y < f->height / 2; ++y)
    for (int x = 0; x < f->width / 2; ++x) {
      // The masks keep U within 128 to 191 and V within 65 to 128, so neither wraps.
      f->data[1][y * f->linesize[1] + x] = (uint8_t)(128 + ((x + n) & 63));
      f->data[2][y * f->linesize[2] + x] = (uint8_t)(128 - ((y + n) & 63));
    }
}

// The monotonic clock does not jump when the system time is set, which would upset the pacing in
// main().
double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Closes the output before freeing the context that holds its pointer. pb is still null when
// main() leaves before avio_open() has succeeded.
struct Closer {
  void operator()(AVFormatContext* oc) const {
    if (oc->pb) avio_closep(&oc->pb);
    avformat_free_context(oc);
  }
};

// Returns the exit code, so main() can leave with "return fail(...)" while its unique_ptrs release
// what was opened so far.
int fail(const char* what) {
  fprintf(stderr, "klv_ts_mux: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  options_t o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr, "klv_ts_mux: bad arguments (see --help)\n");
    return 2;
  }
  av_log_set_level(AV_LOG_ERROR);

  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "mpegts", o.out.c_str()) < 0) return fail("no mpegts muxer");
  std::unique_ptr<AVFormatContext, Closer> oc(raw);

  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  // Another H.264 encoder may lack the preset and tune options set below. Their results are not
  // checked, so it is opened all the same.
  if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!codec) return fail("no H.264 encoder");
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> enc(avcodec_alloc_context3(codec),
                                                                 [](AVCodecContext* c) { avcodec_free_context(&c); });
  enc->width = o.width;
  enc->height = o.height;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick is one frame, which lets the frame number n serve directly as the pts.
  enc->time_base = AVRational{1, o.fps};
  enc->framerate = AVRational{o.fps, 1};
  enc->gop_size = o.gop;
  // Without B-frames packets leave the encoder in display order, which suits av_write_frame(), as
  // that call does no reordering between packets.
  enc->max_b_frames = 0;
  av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
  av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(enc.get(), codec, nullptr) < 0) return fail("cannot open the encoder");

  AVStream* vs = avformat_new_stream(oc.get(), nullptr);
  AVStream* ds = avformat_new_stream(oc.get(), nullptr);
  if (!vs || !ds) return fail("cannot add streams");
  avcodec_parameters_from_context(vs->codecpar, enc.get());
  // Only a request: avformat_write_header() may choose another time base. Code after the header
  // therefore rescales to the stream's own time_base instead of assuming this one.
  vs->time_base = enc->time_base;
  ds->codecpar->codec_type = AVMEDIA_TYPE_DATA;
  ds->codecpar->codec_id = AV_CODEC_ID_SMPTE_KLV;
  ds->time_base = AVRational{1, kTsClock};

  if (avio_open(&oc->pb, o.out.c_str(), AVIO_FLAG_WRITE) < 0) return fail("cannot open the output");
  if (avformat_write_header(oc.get(), nullptr) < 0) return fail("cannot write the header");

  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  frame->width = o.width;
  frame->height = o.height;
  frame->format = AV_PIX_FMT_YUV420P;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return fail("out of memory");

  // Writes out every packet the encoder has ready. EAGAIN means it wants another frame and EOF
  // that it has been flushed, and both count as success; other codes give -1.
  auto drain = [&]() -> int {
    int r;
    while ((r = avcodec_receive_packet(enc.get(), pkt.get())) == 0) {
      pkt->stream_index = vs->index;
      av_packet_rescale_ts(pkt.get(), enc->time_base, vs->time_base);
      if (av_write_frame(oc.get(), pkt.get()) < 0) return -1;
    }
    return (r == AVERROR(EAGAIN) || r == AVERROR_EOF) ? 0 : -1;
  };

  // Adding 0.5 rounds to the nearest frame: 4 s at 25 fps gives 100, and 0.5 s gives 13.
  const int frames = (int)(o.seconds * o.fps + 0.5);
  const double start = now_s();
  uint32_t seq = 0;
  for (int n = 0; n < frames; ++n) {
    if (o.realtime) {
      // Due times are counted from the start and not from the previous frame, so small delays do
      // not add up. A late frame goes out without waiting.
      double due = start + (double)n / o.fps;
      double wait = due - now_s();
      if (wait > 0) {
        timespec ts{(time_t)wait, (long)((wait - (time_t)wait) * 1e9)};
        nanosleep(&ts, nullptr);
      }
    }
    // Frame 0 always carries a packet. With --klv-every 3, frames 0, 3 and 6 carry sequence
    // numbers 0, 1 and 2, so seq counts packets, not frames.
    if (n % o.klv_every == 0) {
      std::vector<uint8_t> klv = make_klv(o.klv_size, seq++);
      std::unique_ptr<AVPacket, void (*)(AVPacket*)> d(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
      if (av_new_packet(d.get(), (int)klv.size()) < 0) return fail("out of memory");
      memcpy(d->data, klv.data(), klv.size());
      d->stream_index = ds->index;
      // The packet gets the time of the video frame written after it: in a 90 kHz base at 25 fps,
      // frame 10 is at 36000.
      d->pts = d->dts = av_rescale_q(n, enc->time_base, ds->time_base);
      if (av_write_frame(oc.get(), d.get()) < 0) return fail("cannot write a KLV packet");
    }
    // The encoder may still hold a reference to the last picture, so paint() needs a buffer of its
    // own to write into.
    if (av_frame_make_writable(frame.get()) < 0) return fail("out of memory");
    paint(frame.get(), n);
    frame->pts = n;
    if (avcodec_send_frame(enc.get(), frame.get()) < 0 || drain() < 0) return fail("cannot encode");
    // Pushes this frame's bytes out now; left in the buffer they would spoil the pacing of
    // --realtime.
    avio_flush(oc->pb);
  }
  // A null frame puts the encoder into flushing, and the drain() below then collects what it still
  // holds before the trailer is written.
  avcodec_send_frame(enc.get(), nullptr);
  if (drain() < 0) return fail("cannot encode");
  av_write_trailer(oc.get());
  return 0;
}
