// split_sender: sends a test picture in split-picture mode: the picture is
// cut into N <= 16 rectangles, each encoded on its own with libx264 and sent
// in fragments after the configuration and per-frame metadata, to a UDP
// address. For tests and by hand; fault switches damage the stream on
// purpose, and --dump records what went out.
//
// The picture is a fixed pattern: slice i is filled with colour i of a
// palette plus a gentle diagonal ramp, so a receiver can tell every region
// apart and compare it with the picture written by --picture-out.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

// Length of the header in front of each payload. header_crc() runs over exactly this many bytes,
// and send() also writes the number into the header.
constexpr int kHeaderBytes = 16;
constexpr int kMaxSlices = 16;
constexpr uint8_t kMagic = 0xA5;
enum { kMsgConfig = 0, kMsgMeta = 1, kMsgPicture = 2, kMsgIntra = 3 };

// Picture size and grid. Two of these allow the stream to change its layout midway.
struct layout_t {
  int width = 640, height = 480, cols = 2, rows = 2;
};

struct options_t {
  std::string host = "127.0.0.1";
  int port = 0;
  layout_t layout;
  layout_t layout2;
  bool has_layout2 = false;
  // A negative value means no change of layout; parse() derives has_layout2 from it.
  int reconfig_at = -1;
  int margin = 8;
  bool odd = false;
  int fps = 25;
  int frames = 100;
  int frag_size = 1400;
  int gop = 25;
  int config_every = 25;
  bool no_config = false;
  bool no_meta = false;
  // faults
  int lose_every = 0;
  bool dup = false;
  bool shuffle = false;
  bool last_first = false;
  std::vector<int> drop_frames;
  int bad_crc_every = 0;
  std::string dump;
  std::string picture_out;
  std::string slices_out;
  bool moving = false;
};

void usage(FILE* f) {
  fprintf(f,
          "usage: split_sender --port N [options]\n"
          "  --host A             destination address (127.0.0.1)\n"
          "  --port N             destination UDP port\n"
          "  --size WxH           picture size, even (640x480)\n"
          "  --grid CxR           slices across and down, C*R <= 16 (2x2)\n"
          "  --margin N           pixels each slice codes beyond its rectangle (8)\n"
          "  --odd                odd offsets: virtual areas start 3 pixels before the rectangle\n"
          "  --fps N              frame rate (25)\n"
          "  --frames N           frames to send (100)\n"
          "  --frag-size N        payload bytes per fragment (1400)\n"
          "  --gop N              key frame interval (25)\n"
          "  --config-every N     repeat the configuration every N frames (25)\n"
          "  --no-config          never send the configuration\n"
          "  --no-meta            send no metadata\n"
          "  --moving             a picture that changes every frame (for benchmarks)\n"
          "  --reconfig-at N      from frame N on use the second layout\n"
          "  --size2 WxH, --grid2 CxR  the second layout (defaults: the first)\n"
          "faults:\n"
          "  --lose-every N       drop every Nth fragment\n"
          "  --dup                send every fragment twice\n"
          "  --shuffle            send each slice's fragments in random order\n"
          "  --last-first         send each slice's last fragment first\n"
          "  --drop-frame N       send nothing of frame N (repeatable)\n"
          "  --bad-crc-every N    spoil the checksum of every Nth datagram\n"
          "output:\n"
          "  --dump FILE          one line per datagram: frame slice type total number bytes\n"
          "  --picture-out FILE   the first layout's picture, raw RGBA\n"
          "  --slices-out DIR     each slice's coded stream as DIR/slice_<i>.h264, and\n"
          "                       DIR/layout.txt: one line per slice: x y w h vx vy vw vh\n"
          "  --help               this text\n");
}

// Reads "640x480" as well as "2x2", with a small or a capital x between the numbers.
bool parse_pair(const char* s, int* a, int* b) {
  char x;
  return sscanf(s, "%d%c%d", a, &x, b) == 3 && (x == 'x' || x == 'X');
}

bool parse(int argc, char** argv, options_t* o) {
  static const option longs[] = {
      {"host", required_argument, nullptr, 'H'},       {"port", required_argument, nullptr, 'p'},
      {"size", required_argument, nullptr, 's'},       {"grid", required_argument, nullptr, 'g'},
      {"margin", required_argument, nullptr, 'm'},     {"odd", no_argument, nullptr, 'o'},
      {"fps", required_argument, nullptr, 'f'},        {"frames", required_argument, nullptr, 'n'},
      {"frag-size", required_argument, nullptr, 'F'},  {"gop", required_argument, nullptr, 'G'},
      {"config-every", required_argument, nullptr, 'c'}, {"no-config", no_argument, nullptr, 'C'},
      {"no-meta", no_argument, nullptr, 'M'},          {"reconfig-at", required_argument, nullptr, 'r'},
      {"size2", required_argument, nullptr, 'S'},      {"grid2", required_argument, nullptr, 'R'},
      {"lose-every", required_argument, nullptr, 'l'}, {"dup", no_argument, nullptr, 'd'},
      {"shuffle", no_argument, nullptr, 'x'},          {"last-first", no_argument, nullptr, 'L'},
      {"drop-frame", required_argument, nullptr, 'D'}, {"bad-crc-every", required_argument, nullptr, 'B'},
      {"dump", required_argument, nullptr, 'u'},       {"picture-out", required_argument, nullptr, 'P'},
      {"slices-out", required_argument, nullptr, 'O'}, {"moving", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},             {nullptr, 0, nullptr, 0}};
  // Options may come in any order, so these flags record what was given, and the defaults are
  // copied from the first layout only after the loop.
  bool size2 = false, grid2 = false;
  int c;
  while ((c = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
    switch (c) {
      case 'H': o->host = optarg; break;
      case 'p': o->port = atoi(optarg); break;
      case 's': if (!parse_pair(optarg, &o->layout.width, &o->layout.height)) return false; break;
      case 'g': if (!parse_pair(optarg, &o->layout.cols, &o->layout.rows)) return false; break;
      case 'm': o->margin = atoi(optarg); break;
      case 'o': o->odd = true; break;
      case 'f': o->fps = atoi(optarg); break;
      case 'n': o->frames = atoi(optarg); break;
      case 'F': o->frag_size = atoi(optarg); break;
      case 'G': o->gop = atoi(optarg); break;
      case 'c': o->config_every = atoi(optarg); break;
      case 'C': o->no_config = true; break;
      case 'M': o->no_meta = true; break;
      case 'r': o->reconfig_at = atoi(optarg); break;
      case 'S': if (!parse_pair(optarg, &o->layout2.width, &o->layout2.height)) return false; size2 = true; break;
      case 'R': if (!parse_pair(optarg, &o->layout2.cols, &o->layout2.rows)) return false; grid2 = true; break;
      case 'l': o->lose_every = atoi(optarg); break;
      case 'd': o->dup = true; break;
      case 'x': o->shuffle = true; break;
      case 'L': o->last_first = true; break;
      case 'D': o->drop_frames.push_back(atoi(optarg)); break;
      case 'B': o->bad_crc_every = atoi(optarg); break;
      case 'u': o->dump = optarg; break;
      case 'P': o->picture_out = optarg; break;
      case 'O': o->slices_out = optarg; break;
      case 'v': o->moving = true; break;
      case 'h': usage(stdout); exit(0);
      default: return false;
    }
  }
  if (!size2) { o->layout2.width = o->layout.width; o->layout2.height = o->layout.height; }
  if (!grid2) { o->layout2.cols = o->layout.cols; o->layout2.rows = o->layout.rows; }
  o->has_layout2 = o->reconfig_at >= 0;
  // Each grid cell must be at least 16 pixels each way, after rounding down. A 640x480 picture in
  // a 4x4 grid has cells of 160x120 and passes; a 5x4 grid is refused for its 20 slices.
  auto ok = [](const layout_t& l) {
    return l.width >= 16 && l.height >= 16 && !(l.width & 1) && !(l.height & 1) && l.cols >= 1 && l.rows >= 1 &&
           l.cols * l.rows <= kMaxSlices && l.width / l.cols >= 16 && l.height / l.rows >= 16;
  };
  return optind == argc && o->port > 0 && o->port < 65536 && ok(o->layout) && ok(o->layout2) && o->fps > 0 &&
         o->frames > 0 && o->frag_size >= 1 && o->frag_size <= 65000 && o->margin >= 0 && o->gop > 0;
}

// x, y, w and h are the rectangle a slice contributes to the picture. The v fields are the larger
// area that is actually encoded, in the same picture coordinates, and vx and vy may be negative.
struct box_t {
  int x, y, w, h, vx, vy, vw, vh;
};

// Rectangles of an even grid; the virtual area adds the margin on every
// side that has a neighbour (with --odd: 3 pixels before, and after as many
// as keep the coded size even, on every side).
std::vector<box_t> make_boxes(const layout_t& l, int margin, bool odd) {
  std::vector<box_t> out;
  // Row by row from the top left. The position in the result is the slice number used for the
  // colour, the encoder, the file name and the datagram header.
  for (int r = 0; r < l.rows; ++r)
    for (int c = 0; c < l.cols; ++c) {
      // Rectangle edges on even pixels keep every coded size even.
      int x = (l.width * c / l.cols) & ~1, x1 = (l.width * (c + 1) / l.cols) & ~1;
      // Edges are computed from the whole size, so rounding does not build up. A height of 640 in
      // three rows gives edges 0, 212, 426 and 640, so heights of 212, 214 and 214 with no gap
      // between them.
      int y = (l.height * r / l.rows) & ~1, y1 = (l.height * (r + 1) / l.rows) & ~1;
      if (c + 1 == l.cols) x1 = l.width;
      if (r + 1 == l.rows) y1 = l.height;
      box_t b{x, y, x1 - x, y1 - y, 0, 0, 0, 0};
      // The margin is ignored here. 3 pixels before and 5 after add 8, so the size stays even
      // although the start is odd. At the borders the area reaches outside the picture, where
      // fill_slice() supplies black.
      if (odd) {
        b.vx = x - 3;
        b.vy = y - 3;
        b.vw = b.w + 3 + 5;
        b.vh = b.h + 3 + 5;
      } else {
        // An odd margin is rounded down, 7 to 6, to keep the coded size even. In a 640x480 picture
        // with a 2x2 grid and margin 8, slice 0 codes 328x248 from (0, 0), and slice 1 starts at x
        // = 312 and is also 328 wide.
        int m = margin & ~1;
        b.vx = c ? x - m : x;
        b.vy = r ? y - m : y;
        b.vw = (c + 1 < l.cols ? x1 + m : x1) - b.vx;
        b.vh = (r + 1 < l.rows ? y1 + m : y1) - b.vy;
      }
      out.push_back(b);
    }
  return out;
}

// Colour of slice i: far apart in RGB, so regions never blur into each other.
void palette(int i, uint8_t rgb[3]) {
  static const uint8_t p[kMaxSlices][3] = {
      {200, 40, 40},  {40, 200, 40},  {40, 40, 200},  {200, 200, 40}, {200, 40, 200}, {40, 200, 200},
      {230, 130, 30}, {130, 30, 230}, {30, 230, 130}, {120, 120, 120}, {230, 230, 230}, {60, 60, 60},
      {160, 90, 40},  {40, 90, 160},  {90, 160, 40},  {180, 140, 200}};
  memcpy(rgb, p[i % kMaxSlices], 3);
}

// Draws RGBA from the plain rectangles, not the virtual areas, so each pixel shows the colour of
// the slice that owns it. A negative moving_frame selects the still pattern.
std::vector<uint8_t> make_picture(const layout_t& l, const std::vector<box_t>& boxes, int moving_frame = -1) {
  std::vector<uint8_t> pic((size_t)l.width * l.height * 4, 0);
  for (size_t i = 0; i < boxes.size(); ++i) {
    const box_t& b = boxes[i];
    uint8_t rgb[3];
    palette((int)i, rgb);
    for (int y = b.y; y < b.y + b.h; ++y)
      for (int x = b.x; x < b.x + b.w; ++x) {
        uint8_t* px = &pic[((size_t)y * l.width + x) * 4];
        // Moving: a fine texture that shifts every frame, so each coded
        // picture has work in it, as a camera's would.
        int ramp = moving_frame < 0 ? ((x - b.x) + (y - b.y)) % 24
                                    : ((x * 7 + y * 13 + moving_frame * 5) ^ (x * y + moving_frame)) & 31;
        // The clamp matters for the moving texture: 230 + 31 would pass 255 and wrap to a dark
        // value.
        for (int k = 0; k < 3; ++k) px[k] = (uint8_t)std::min(255, rgb[k] + ramp);
        px[3] = 255;
      }
  }
  return pic;
}

// Encoder, converter and frame of one slice. The struct is copied into a vector and has no
// destructor, so copies share the same pointers, and free_slices() is what releases them.
struct slice_enc_t {
  AVCodecContext* ctx = nullptr;
  SwsContext* sws = nullptr;
  AVFrame* frame = nullptr;
  std::vector<uint8_t> rgba;  // the virtual area, black outside the picture
};

void free_slices(std::vector<slice_enc_t>& s) {
  for (auto& e : s) {
    avcodec_free_context(&e.ctx);
    sws_freeContext(e.sws);
    av_frame_free(&e.frame);
  }
  // Emptying the vector drops the old pointers, so main() can pass the same one to open_slices()
  // again after a change of layout.
  s.clear();
}

// The slice's virtual area out of the picture, black outside it.
void fill_slice(slice_enc_t* e, const box_t& b, const layout_t& l, const std::vector<uint8_t>& pic) {
  e->rgba.assign((size_t)b.vw * b.vh * 4, 0);
  for (int y = 0; y < b.vh; ++y)
    for (int x = 0; x < b.vw; ++x) {
      int px = b.vx + x, py = b.vy + y;
      uint8_t* d = &e->rgba[((size_t)y * b.vw + x) * 4];
      // The virtual area can reach past the picture, with --odd or with a margin wider than the
      // neighbouring slices. Such pixels stay black from the assign() above and only need their
      // alpha set.
      if (px < 0 || py < 0 || px >= l.width || py >= l.height) {
        d[3] = 255;
        continue;
      }
      memcpy(d, &pic[((size_t)py * l.width + px) * 4], 4);
    }
}

// Opens one encoder per box and appends it to out, in box order. If one cannot be opened, those
// already in out are freed, so after a false return the caller has nothing to release.
bool open_slices(const layout_t& l, const std::vector<box_t>& boxes, const std::vector<uint8_t>& pic,
                 const options_t& o, std::vector<slice_enc_t>* out) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    fprintf(stderr, "split_sender: libx264 is not available\n");
    return false;
  }
  for (const box_t& b : boxes) {
    slice_enc_t e;
    e.ctx = avcodec_alloc_context3(codec);
    e.ctx->width = b.vw;
    e.ctx->height = b.vh;
    e.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    e.ctx->time_base = {1, o.fps};
    e.ctx->framerate = {o.fps, 1};
    e.ctx->gop_size = o.gop;
    // Without B-frames and with zerolatency set below, a frame's packet comes out right after the
    // frame goes in. main() relies on this when it labels packets with the current frame number.
    e.ctx->max_b_frames = 0;
    e.ctx->thread_count = 1;
    av_opt_set(e.ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(e.ctx->priv_data, "tune", "zerolatency", 0);
    // Parameter sets with every key frame: a receiver may join at any one.
    av_opt_set(e.ctx->priv_data, "x264-params", "repeat-headers=1", 0);
    av_opt_set(e.ctx->priv_data, "crf", "18", 0);
    if (avcodec_open2(e.ctx, codec, nullptr) < 0) {
      fprintf(stderr, "split_sender: cannot open libx264 for %dx%d\n", b.vw, b.vh);
      avcodec_free_context(&e.ctx);
      free_slices(*out);
      return false;
    }
    fill_slice(&e, b, l, pic);
    // Source and target have the same size, so this converts the colour format without scaling the
    // picture.
    e.sws = sws_getContext(b.vw, b.vh, AV_PIX_FMT_RGBA, b.vw, b.vh, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr,
                           nullptr, nullptr);
    e.frame = av_frame_alloc();
    e.frame->format = AV_PIX_FMT_YUV420P;
    e.frame->width = b.vw;
    e.frame->height = b.vh;
    av_frame_get_buffer(e.frame, 0);
    const uint8_t* src[1] = {e.rgba.data()};
    int lines[1] = {b.vw * 4};
    sws_scale(e.sws, src, lines, 0, b.vh, e.frame->data, e.frame->linesize);
    // The copy in the vector takes over the pointers; e goes out of scope without freeing them.
    out->push_back(e);
  }
  return true;
}

// The low byte comes first in this protocol, for the header fields as well as for the 32-bit
// values of put32().
void put16(uint8_t* p, unsigned v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
void put32(std::vector<uint8_t>& v, int32_t x) {
  // The cast keeps negative numbers in two's complement: a vx of -3 is sent as FD FF FF FF.
  for (int i = 0; i < 4; ++i) v.push_back((uint8_t)((uint32_t)x >> (8 * i)));
}

// The header checksum the receivers expect: table of the reflected 0xA001
// polynomial, left-shifting update.
uint16_t header_crc(const uint8_t* d) {
  static uint16_t t[256];
  static bool made = false;
  // The table is built on the first call and kept for the rest of the run.
  if (!made) {
    for (int i = 0; i < 256; ++i) {
      uint16_t c = (uint16_t)i;
      for (int b = 0; b < 8; ++b) c = (c & 1) ? (uint16_t)((c >> 1) ^ 0xA001) : (uint16_t)(c >> 1);
      t[i] = c;
    }
    made = true;
  }
  uint16_t crc = 0;
  // Runs over the whole header, including bytes 12 and 13 where the result goes. The caller must
  // have them at zero when it calls.
  for (int i = 0; i < kHeaderBytes; ++i) crc = (uint16_t)((crc << 8) ^ t[((crc >> 8) ^ d[i]) & 0xFF]);
  return crc;
}

// The UDP socket and the optional dump file. It keeps a reference to the options, so these must
// outlive it.
class link_t {
 public:
  // A constructor cannot return an error, so a failed socket or dump file shows only in ok(),
  // which main() asks before sending.
  link_t(const options_t& o) : o_(o), sock_(socket(AF_INET, SOCK_DGRAM, 0)) {
    dest_.sin_family = AF_INET;
    dest_.sin_port = htons((uint16_t)o.port);
    inet_pton(AF_INET, o.host.c_str(), &dest_.sin_addr);
    int size = 4 << 20;
    setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (!o.dump.empty()) dump_ = fopen(o.dump.c_str(), "w");
  }
  ~link_t() {
    close(sock_);
    if (dump_) fclose(dump_);
  }
  bool ok() const { return sock_ >= 0 && (o_.dump.empty() || dump_); }

  // One datagram: header, checksum (spoilt on request), payload.
  void send(unsigned frame, unsigned pic, int type, unsigned total, unsigned number, const uint8_t* data,
            size_t n) {
    // Filled with zeros, which leaves bytes 6 and 7 at zero and clears the checksum field for
    // header_crc().
    std::vector<uint8_t> d(kHeaderBytes + n, 0);
    d[0] = kMagic;
    d[1] = kHeaderBytes;
    d[2] = (uint8_t)frame;
    d[3] = (uint8_t)pic;
    d[4] = (uint8_t)type;
    d[5] = 1;  // H.264
    put16(&d[8], total);
    put16(&d[10], number);
    put16(&d[14], (unsigned)n);
    // Must come after the other header fields are set, because the checksum covers them. It does
    // not cover the payload.
    put16(&d[12], header_crc(d.data()));
    if (n) memcpy(&d[kHeaderBytes], data, n);
    ++count_;
    // Counts every datagram, configuration and metadata included: with N = 3 the 3rd, 6th and 9th
    // are hit. Flipping bits after the checksum is stored makes sure it no longer matches, while
    // the rest of the header stays right.
    if (o_.bad_crc_every > 0 && count_ % o_.bad_crc_every == 0) d[12] ^= 0x5A;
    sendto(sock_, d.data(), d.size(), 0, (const sockaddr*)&dest_, sizeof(dest_));
    // The line is written whatever sendto() returned, and it shows the frame number as the header
    // carries it, in 8 bits.
    if (dump_) fprintf(dump_, "%u %u %d %u %u %zu\n", frame & 0xFF, pic, type, total, number, n);
  }

 private:
  const options_t& o_;
  int sock_;
  sockaddr_in dest_{};
  FILE* dump_ = nullptr;
  uint64_t count_ = 0;
};

// Sends width, height and slice count, then eight numbers per slice, each in 4 bytes. Four slices
// make 12 + 4 * 32 = 140 bytes, and the limit of 16 slices makes 524, so one datagram is enough.
void send_config(link_t& link, const layout_t& l, const std::vector<box_t>& boxes, unsigned frame) {
  std::vector<uint8_t> v;
  put32(v, l.width);
  put32(v, l.height);
  put32(v, (int32_t)boxes.size());
  for (const box_t& b : boxes)
    for (int32_t x : {b.x, b.y, b.w, b.h, b.vx, b.vy, b.vw, b.vh}) put32(v, x);
  link.send(frame, 0, kMsgConfig, 1, 0, v.data(), v.size());
}

// The fragments of one coded slice in the order the faults ask for.
void send_slice(link_t& link, const options_t& o, std::mt19937& rng, uint64_t* frag_counter, unsigned frame,
                unsigned pic, bool key, const uint8_t* data, size_t n) {
  const size_t fs = (size_t)o.frag_size;
  // Rounds up: 3000 bytes at 1400 per fragment make three fragments of 1400, 1400 and 200 bytes.
  const unsigned total = (unsigned)((n + fs - 1) / fs);
  // Totals and numbers travel in 16-bit fields, so a slice that needs more fragments is not sent
  // at all.
  if (total > 65535) return;
  std::vector<unsigned> order(total);
  for (unsigned i = 0; i < total; ++i) order[i] = i;
  if (o.shuffle) std::shuffle(order.begin(), order.end(), rng);
  // Moves the last entry to the front and keeps the rest in order: 0, 1, 2 becomes 2, 0, 1.
  if (o.last_first && total > 1) std::rotate(order.begin(), order.end() - 1, order.end());
  for (unsigned k : order) {
    // The count runs on across slices and frames, and it is taken once per fragment before --dup
    // applies. A lost fragment therefore loses both of its copies.
    ++*frag_counter;
    if (o.lose_every > 0 && *frag_counter % o.lose_every == 0) continue;
    // k is the fragment's place in the data, whatever its turn in the sending order, so the header
    // number always fits the bytes. The last fragment takes just what is left.
    size_t at = k * fs, len = std::min(fs, n - at);
    for (int rep = 0; rep < (o.dup ? 2 : 1); ++rep)
      link.send(frame, pic, key ? kMsgIntra : kMsgPicture, total, k, data + at, len);
  }
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  options_t o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr, "split_sender: bad arguments (see --help)\n");
    return 2;
  }
  link_t link(o);
  if (!link.ok()) {
    fprintf(stderr, "split_sender: cannot open the socket or the dump file\n");
    return 1;
  }
  layout_t layout = o.layout;
  std::vector<box_t> boxes = make_boxes(layout, o.margin, o.odd);
  std::vector<uint8_t> pic = make_picture(layout, boxes);
  // Written before any encoding, so the file holds the exact colours without coding loss. It stays
  // the still picture even with --moving.
  if (!o.picture_out.empty()) {
    FILE* f = fopen(o.picture_out.c_str(), "wb");
    if (!f || fwrite(pic.data(), 1, pic.size(), f) != pic.size()) {
      fprintf(stderr, "split_sender: cannot write %s\n", o.picture_out.c_str());
      if (f) fclose(f);
      return 1;
    }
    fclose(f);
  }
  std::vector<slice_enc_t> slices;
  if (!open_slices(layout, boxes, pic, o, &slices)) return 1;

  // The coded slices as elementary streams, for comparisons with other
  // decoders (the first layout only).
  std::vector<FILE*> slice_files;
  if (!o.slices_out.empty()) {
    // Lists the boxes in slice order, so line i describes slice_<i>.h264.
    FILE* lf = fopen((o.slices_out + "/layout.txt").c_str(), "w");
    if (!lf) {
      fprintf(stderr, "split_sender: cannot write into %s\n", o.slices_out.c_str());
      return 1;
    }
    for (const box_t& b : boxes) fprintf(lf, "%d %d %d %d %d %d %d %d\n", b.x, b.y, b.w, b.h, b.vx, b.vy, b.vw, b.vh);
    fclose(lf);
    for (size_t i = 0; i < boxes.size(); ++i) {
      FILE* f = fopen((o.slices_out + "/slice_" + std::to_string(i) + ".h264").c_str(), "wb");
      if (!f) return 1;
      slice_files.push_back(f);
    }
  }
  // A fixed seed gives the same shuffled order on each run with the same options.
  std::mt19937 rng(12345);
  AVPacket* pkt = av_packet_alloc();
  uint64_t frag_counter = 0;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long period_ns = 1000000000L / o.fps;
  // Frames since the last configuration. Zero means one is due now, at the start and after a
  // change of layout.
  int since_config = 0;
  for (int n = 0; n < o.frames; ++n) {
    // The slice sizes may change, so the encoders are closed and opened anew, and new ones begin
    // with a key frame. Resetting since_config puts the new configuration ahead of the first slice
    // that needs it. The frame number runs on.
    if (o.has_layout2 && n == o.reconfig_at) {
      free_slices(slices);
      layout = o.layout2;
      boxes = make_boxes(layout, o.margin, o.odd);
      pic = make_picture(layout, boxes);
      if (!open_slices(layout, boxes, pic, o, &slices)) return 1;
      since_config = 0;
    }
    // The header has one byte for the frame number, so frame 256 is sent as 0 again. --drop-frame
    // compares the full n and so hits one frame only.
    const unsigned frame = (unsigned)n & 0xFF;
    const bool dropped = std::find(o.drop_frames.begin(), o.drop_frames.end(), n) != o.drop_frames.end();
    // With the default of 25 this sends at frames 0, 25, 50 and so on. An interval of 0 sends the
    // configuration with every frame.
    if (!o.no_config && (since_config == 0 || since_config >= o.config_every)) {
      send_config(link, layout, boxes, frame);
      since_config = 0;
    }
    ++since_config;
    if (!o.no_meta && !dropped) {
      char meta[64];
      // The text carries the full frame number, which goes on counting when the header byte wraps.
      int len = snprintf(meta, sizeof(meta), "frame=%d", n);
      link.send(frame, 0, kMsgMeta, 1, 0, (const uint8_t*)meta, (size_t)len);
    }
    if (o.moving) pic = make_picture(layout, boxes, n);
    for (size_t i = 0; i < slices.size(); ++i) {
      slice_enc_t& e = slices[i];
      // For a still picture the pixels from open_slices() remain valid, so only --moving has to
      // cut them out again.
      if (o.moving) fill_slice(&e, boxes[i], layout, pic);
      e.frame->pts = n;
      // Each frame is written afresh: the encoder may keep references.
      av_frame_make_writable(e.frame);
      const uint8_t* src[1] = {e.rgba.data()};
      int lines[1] = {boxes[i].vw * 4};
      sws_scale(e.sws, src, lines, 0, boxes[i].vh, e.frame->data, e.frame->linesize);
      // A slice whose encoder refuses the frame is skipped for this frame, and the others go on.
      if (avcodec_send_frame(e.ctx, e.frame) < 0) continue;
      while (avcodec_receive_packet(e.ctx, pkt) == 0) {
        // Writes the coded data before any loss is applied, so the files are complete even when
        // --drop-frame or --lose-every damages what is sent. They end where the second layout
        // begins.
        if (i < slice_files.size() && (!o.has_layout2 || n < o.reconfig_at))
          fwrite(pkt->data, 1, (size_t)pkt->size, slice_files[i]);
        // A dropped frame has still been encoded, so later frames may refer to a picture that the
        // receiver never got, as with a real loss.
        if (!dropped)
          send_slice(link, o, rng, &frag_counter, frame, (unsigned)i, (pkt->flags & AV_PKT_FLAG_KEY) != 0, pkt->data,
                     (size_t)pkt->size);
        av_packet_unref(pkt);
      }
    }
    // The deadline moves on by one period from the last deadline, not from the current time, so
    // the time spent encoding does not slow the frame rate. After a late frame the sleep returns
    // at once until the loop has caught up.
    next.tv_nsec += period_ns;
    // tv_nsec has to stay below one second, or clock_nanosleep() rejects the time. At 1 fps the
    // period alone is a full second, so the carry happens on each frame.
    while (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      next.tv_sec += 1;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  av_packet_free(&pkt);
  for (FILE* f : slice_files) fclose(f);
  free_slices(slices);
  return 0;
}
