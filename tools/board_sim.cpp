// board_sim: stands in for the encoder board. It renders a synthetic scene
// (a background, moving objects with boxes, the frame number painted into
// the picture), encodes the object, background and still pictures with
// libx265 through libavcodec, and sends them as frame packets over UDP, or
// writes them as an .ai recording. With --dump it writes what it sent (the
// access units, the boxes, the send times) for tests to predict the
// engine's pictures. --fault switches break chosen packets on purpose.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <signal.h>

#include "board_control.h"
#include "board_wire.h"

namespace {

const char* kProgram = "board_sim";

// Ends the program with status 2, so parse needs no error path after calling it. Failures at run
// time end with status 1 instead.
[[noreturn]] void bad_argument(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "%s: ", kProgram);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fprintf(stderr, " (see --help)\n");
  exit(2);
}

// The whole text is one fprintf format, so a percent sign added to it must be doubled. Its last %s
// takes in the board-mode options, whose text is kept with their parser.
void usage(FILE* out) {
  fprintf(out,
          "Usage: %s [options]\n"
          "Sends a synthetic encoder-board stream (frame packets with H.265 object,\n"
          "background and still pictures and detection boxes) over UDP.\n"
          "\n"
          "  -a, --addr IP          destination address or multicast group (127.0.0.1)\n"
          "  -p, --port N           destination UDP port (required unless --no-send)\n"
          "  -n, --frames N         packets to send (100)\n"
          "  -f, --fps N            packets per second, 1..240 (30)\n"
          "  -s, --size WxH         frame size, up to 1920x1080 (640x360)\n"
          "  -b, --boxes N          moving objects with boxes, 0..64 (3)\n"
          "      --bg-every N       a background picture every N packets (fps)\n"
          "      --keyint N         key picture interval of the object stream (fps)\n"
          "      --scale PCT        object patch size in percent of its box (50)\n"
          "      --flat             flat colours only (no gradient, no digits)\n"
          "      --lossless         lossless 4:4:4 coding\n"
          "      --coding KIND      zerolatency (one access unit out per picture in) or\n"
          "                         default: libx265 at its default settings, with\n"
          "                         look-ahead and B pictures; objects then leave in\n"
          "                         coding order, each background and still is coded\n"
          "                         alone and flushed out of its encoder (zerolatency)\n"
          "      --no-prev-bg       do not set use_prev_bg between backgrounds\n"
          "      --skip N           encode but do not send the first N packets\n"
          "                         (the stream then starts without a key picture)\n"
          "      --boxes-only-at N  packet N carries boxes but no object picture\n"
          "      --delete-fg-at N   packet N carries no objects and sets delete_last_fg\n"
          "      --still-at N       packet N also carries a still picture\n"
          "      --bg-still-at N    packet N carries a background and a still bit\n"
          "      --burst N          send N packets back to back, then pause N periods\n"
          "      --ai FILE          also write the packets as an .ai recording\n"
          "      --no-send          only write files, send nothing\n"
          "      --dump DIR         write obj.hevc, bg.hevc, still.hevc, packets.txt\n"
          "      --fault KIND@N     break packet N (repeatable); KIND is one of\n"
          "                         header-crc, data-crc, pic-crc, length=V, width=V,\n"
          "                         height=V, box-count=V, data-size=V, box-off-frame,\n"
          "                         stray, drop, dup, reorder\n"
          "  -h, --help             this text\n"
          "\n%s",
          kProgram, kBoardControlUsage);
}

// Base 0 lets strtol take decimal, 0x hex and leading-zero octal: "0x10" is 16 and "010" is 8.
// Empty text and trailing characters are refused, and a number too large for long is clamped by
// strtol and then fails the range check.
long number(const char* text, long lo, long hi, const char* what) {
  char* end = nullptr;
  long v = strtol(text, &end, 0);
  if (!text[0] || *end || v < lo || v > hi) bad_argument("%s must be %ld..%ld, not '%s'", what, lo, hi, text);
  return v;
}

// One entry of --fault, with the @N part cut off: the packet number is the key in
// options_t::faults. The value stays 0 for kinds given without "=V".
struct fault_t {
  std::string kind;
  long value = 0;
};

struct options_t {
  std::string addr = "127.0.0.1";
  int port = 0;
  int frames = 100;
  int fps = 30;
  int width = 640, height = 360;
  int boxes = 3;
  // 0 stands for "not given"; parse replaces it with the packet rate once all options are read.
  int bg_every = 0, keyint = 0;
  int scale = 50;
  bool flat = false, lossless = false, prev_bg = true, send = true;
  bool default_coding = false;
  int skip = 0;
  int burst = 1;
  // Packet numbers count from 0, and each of these options may be repeated to add another.
  std::vector<int> boxes_only_at, delete_fg_at, still_at, bg_still_at;
  std::string ai_file, dump_dir;
  // A multimap, because one packet may have several faults; those of one packet keep their
  // command-line order.
  std::multimap<int, fault_t> faults;
  // Set by any board-mode option, even one that only changes a default. The program then keeps
  // running after its last packet until a signal comes.
  bool board = false;
  board_control_options_t control;
};

bool listed(const std::vector<int>& v, int i) { return std::find(v.begin(), v.end(), i) != v.end(); }

options_t parse(int argc, char** argv) {
  // Starts at 256 so that no long-only option collides with a character that getopt_long returns
  // for a short one.
  enum {
    kBgEvery = 256, kKeyint, kScale, kFlat, kLossless, kNoPrevBg, kSkip, kBoxesOnly, kDeleteFg, kStill, kBgStill,
    kBurst, kAi, kNoSend, kDump, kFault, kControl, kCoding
  };
  static const option longs[] = {
      {"addr", required_argument, nullptr, 'a'}, {"port", required_argument, nullptr, 'p'},
      {"frames", required_argument, nullptr, 'n'}, {"fps", required_argument, nullptr, 'f'},
      {"size", required_argument, nullptr, 's'}, {"boxes", required_argument, nullptr, 'b'},
      {"bg-every", required_argument, nullptr, kBgEvery}, {"keyint", required_argument, nullptr, kKeyint},
      {"scale", required_argument, nullptr, kScale}, {"flat", no_argument, nullptr, kFlat},
      {"lossless", no_argument, nullptr, kLossless}, {"coding", required_argument, nullptr, kCoding}, {"no-prev-bg", no_argument, nullptr, kNoPrevBg},
      {"skip", required_argument, nullptr, kSkip}, {"boxes-only-at", required_argument, nullptr, kBoxesOnly},
      {"delete-fg-at", required_argument, nullptr, kDeleteFg}, {"still-at", required_argument, nullptr, kStill},
      {"bg-still-at", required_argument, nullptr, kBgStill}, {"burst", required_argument, nullptr, kBurst},
      {"ai", required_argument, nullptr, kAi}, {"no-send", no_argument, nullptr, kNoSend},
      {"dump", required_argument, nullptr, kDump}, {"fault", required_argument, nullptr, kFault},
      {"help", no_argument, nullptr, 'h'},
      // Board mode, handled by board_control_option by name.
      {"board", required_argument, nullptr, kControl}, {"cmd-port", required_argument, nullptr, kControl},
      {"announce", required_argument, nullptr, kControl}, {"announce-ms", required_argument, nullptr, kControl},
      {"tcp-port", required_argument, nullptr, kControl}, {"reply", required_argument, nullptr, kControl},
      {"late-ms", required_argument, nullptr, kControl}, {"not-streaming", no_argument, nullptr, kControl},
      {"mux", required_argument, nullptr, kControl}, {"refuse-stills", no_argument, nullptr, kControl}, {"request-log", required_argument, nullptr, kControl},
      {nullptr, 0, nullptr, 0}};
  options_t o;
  // getopt_long fills this in for long options only. The kControl case may rely on it because its
  // options have no short form.
  int index = -1;
  int c;
  // Together with the leading ':' in the option string this keeps getopt_long silent and makes it
  // return ':' for a missing value, so the messages all come from bad_argument.
  opterr = 0;
  while ((c = getopt_long(argc, argv, ":a:p:n:f:s:b:h", longs, &index)) != -1) {
    switch (c) {
      case 'a': o.addr = optarg; break;
      case 'p': o.port = (int)number(optarg, 1, 65535, "--port"); break;
      case 'n': o.frames = (int)number(optarg, 1, 10000000, "--frames"); break;
      case 'f': o.fps = (int)number(optarg, 1, 240, "--fps"); break;
      case 's':
        // Sizes must be even because 4:2:0 coding stores chroma at half the width and half the
        // height.
        if (sscanf(optarg, "%dx%d", &o.width, &o.height) != 2 || o.width < 16 || o.height < 16 || o.width > 1920 ||
            o.height > 1080 || o.width % 2 || o.height % 2)
          bad_argument("--size must be an even WxH from 16x16 to 1920x1080, not '%s'", optarg);
        break;
      case 'b': o.boxes = (int)number(optarg, 0, 64, "--boxes"); break;
      case kBgEvery: o.bg_every = (int)number(optarg, 1, 1000000, "--bg-every"); break;
      case kKeyint: o.keyint = (int)number(optarg, 1, 1000, "--keyint"); break;
      case kScale: o.scale = (int)number(optarg, 1, 100, "--scale"); break;
      case kFlat: o.flat = true; break;
      case kLossless: o.lossless = true; break;
      case kCoding:
        if (strcmp(optarg, "default") && strcmp(optarg, "zerolatency"))
          bad_argument("--coding must be zerolatency or default, not '%s'", optarg);
        o.default_coding = strcmp(optarg, "default") == 0;
        break;
      case kNoPrevBg: o.prev_bg = false; break;
      case kSkip: o.skip = (int)number(optarg, 0, 1000000, "--skip"); break;
      case kBoxesOnly: o.boxes_only_at.push_back((int)number(optarg, 0, 10000000, "--boxes-only-at")); break;
      case kDeleteFg: o.delete_fg_at.push_back((int)number(optarg, 0, 10000000, "--delete-fg-at")); break;
      case kStill: o.still_at.push_back((int)number(optarg, 0, 10000000, "--still-at")); break;
      case kBgStill: o.bg_still_at.push_back((int)number(optarg, 0, 10000000, "--bg-still-at")); break;
      case kBurst: o.burst = (int)number(optarg, 1, 1000, "--burst"); break;
      case kAi: o.ai_file = optarg; break;
      case kNoSend: o.send = false; break;
      case kDump: o.dump_dir = optarg; break;
      case kFault: {
        std::string s = optarg;
        // "width=5000@12" is split at the last '@' into "width=5000" and packet 12, then at '='
        // into kind "width" and value 5000.
        size_t at = s.rfind('@');
        if (at == std::string::npos) bad_argument("--fault needs KIND@N, not '%s'", optarg);
        fault_t f;
        f.kind = s.substr(0, at);
        size_t eq = f.kind.find('=');
        if (eq != std::string::npos) {
          // No range check here, since a fault may need a value outside the normal limits. main
          // narrows it to the type of the field it lands in: width=70000 becomes 4464 in an
          // int16_t.
          f.value = strtol(f.kind.c_str() + eq + 1, nullptr, 0);
          f.kind.resize(eq);
        }
        static const char* kinds[] = {"header-crc", "data-crc", "pic-crc", "length", "width", "height", "box-count",
                                      "data-size", "box-off-frame", "stray", "drop", "dup", "reorder"};
        // main compares kinds by name and passes over one it does not know, so a misspelt kind has
        // to be stopped here.
        if (std::none_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return f.kind == k; }))
          bad_argument("unknown fault '%s'", f.kind.c_str());
        o.faults.emplace((int)number(s.c_str() + at + 1, 0, 10000000, "--fault packet"), f);
        break;
      }
      case 'h': usage(stdout); exit(0);
      case kControl:
        // Options without a value leave optarg null, and the empty string stands in for it.
        board_control_option(o.control, longs[index].name, optarg ? optarg : "");
        o.board = true;
        break;
      case ':': bad_argument("option %s needs a value", argv[optind - 1]);
      default: bad_argument("unknown option '%s'", argv[optind - 1]);
    }
  }
  // getopt_long moves plain arguments behind the options, so anything left at optind is an
  // argument that belongs to no option.
  if (optind < argc) bad_argument("unexpected argument '%s'", argv[optind]);
  if (o.send && !o.port) bad_argument("%s", "--port is required unless --no-send");
  // Filled in after the loop because --fps may come later on the command line than the options
  // that depend on it. At 30 packets per second, backgrounds fall on packets 0, 30, 60 and so on.
  if (!o.bg_every) o.bg_every = o.fps;
  if (!o.keyint) o.keyint = o.fps;
  return o;
}

// --- the scene, drawn in RGB24

struct image_t {
  int w = 0, h = 0;
  // Three bytes per pixel, row after row without padding. encoder_t::encode passes w * 3 as the
  // line size and depends on that.
  std::vector<uint8_t> px;
  // Must run before anything is drawn, as the drawing code indexes px by w and h. The picture
  // starts out black.
  void make(int width, int height) {
    w = width;
    h = height;
    px.assign((size_t)w * h * 3, 0);
  }
  // Clips the rectangle to the picture, so callers may pass one that is partly or wholly outside.
  // With x0 = -5 and fw = 10, columns 0 to 4 are painted.
  void fill(int x0, int y0, int fw, int fh, uint8_t r, uint8_t g, uint8_t b) {
    for (int y = std::max(0, y0); y < std::min(h, y0 + fh); ++y)
      for (int x = std::max(0, x0); x < std::min(w, x0 + fw); ++x) {
        uint8_t* p = &px[((size_t)y * w + x) * 3];
        p[0] = r, p[1] = g, p[2] = b;
      }
  }
};

// 3x5 digits, one row per nibble of three bits.
const uint8_t kDigits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
                                {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

// Pads to six digits, so 123 is drawn as 000123; larger numbers simply take more digits. Each
// digit is 3 cells wide with one empty cell after it, which makes six digits 23 cells wide and 5
// high. In a row of kDigits, bit 4 is the left cell and bit 1 the right: 5 paints the two outer
// cells.
void draw_number(image_t& img, int x0, int y0, int cell, unsigned n) {
  char text[16];
  snprintf(text, sizeof(text), "%06u", n);
  for (int i = 0; text[i]; ++i)
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 3; ++c)
        if (kDigits[text[i] - '0'][r] & (4 >> c))
          img.fill(x0 + (i * 4 + c) * cell, y0 + r * cell, cell, cell, 255, 255, 255);
}

// The tint steps by 13 per frame within 40..159 and repeats after 120 frames, so backgrounds close
// together differ even when flat. Frame 30 gives 40 + 390 % 120 = 70.
void draw_background(image_t& img, int frame, bool flat) {
  const uint8_t tint = (uint8_t)(40 + (frame * 13) % 120);
  if (flat) {
    img.fill(0, 0, img.w, img.h, tint, 96, 160);
    return;
  }
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      uint8_t* p = &img.px[((size_t)y * img.w + x) * 3];
      p[0] = (uint8_t)(x * 255 / img.w);
      p[1] = (uint8_t)(y * 255 / img.h);
      p[2] = tint;
    }
  // The digits are 30 pixels high, which leaves 10 below them. In a picture lower than 40 pixels
  // their top is clipped by fill.
  draw_number(img, 8, img.h - 40, 6, (unsigned)frame);
}

// Depends only on its arguments, so the same options give the same boxes in every run. The
// position runs back and forth between the edges, each object at its own horizontal speed, and the
// box stays at least one pixel inside the frame.
board_wire::Box object_box(const options_t& o, int obj, int frame) {
  board_wire::Box b;
  b.cls = (uint8_t)(obj % 5);
  b.id = (uint8_t)obj;
  b.w = (int16_t)std::max(8, o.width / 6);
  b.h = (int16_t)std::max(8, o.height / 5);
  int span_x = std::max(1, o.width - b.w - 2), span_y = std::max(1, o.height - b.h - 2);
  // A sawtooth over twice the span, folded back below into a bounce. For object 0 at 640x360 the
  // box is 106 wide and the span 532: frame 177 gives 531 and x = 532, frame 178 gives 534, folded
  // to 530, and x = 531.
  int px = (obj * 97 + frame * (3 + obj)) % (2 * span_x);
  int py = (obj * 53 + frame * (2 + obj % 3)) % (2 * span_y);
  b.x = (int16_t)(1 + (px < span_x ? px : 2 * span_x - px));
  b.y = (int16_t)(1 + (py < span_y ? py : 2 * span_y - py));
  // The size of the patch as drawn in the object picture, against w and h for the full box: at 50
  // percent a box of 106x72 has a patch of 53x36. Small percentages still leave one pixel.
  b.sw = (int16_t)std::max(1, b.w * o.scale / 100);
  b.sh = (int16_t)std::max(1, b.h * o.scale / 100);
  return b;
}

// The object picture: black, with each object's reduced patch at its box.
void draw_objects(image_t& img, const std::vector<board_wire::Box>& boxes, int frame, bool flat) {
  img.fill(0, 0, img.w, img.h, 0, 0, 0);
  for (const board_wire::Box& b : boxes) {
    // No channel reaches 0, so a patch always stands out from the black around it. The remainders
    // by 5, 4 and 3 together give ids 0 to 59 different colours; 60 to 63 repeat those of 0 to 3.
    uint8_t r = (uint8_t)(200 - 30 * (b.id % 5)), g = (uint8_t)(60 + 40 * (b.id % 4)), bl = (uint8_t)(30 + 50 * (b.id % 3));
    img.fill(b.x, b.y, b.sw, b.sh, r, g, bl);
    // Six digits at one pixel per cell take 23x5 pixels, so 26x8 is enough to keep them inside the
    // patch with a margin. Only object 0 carries the number.
    if (!flat && b.id == 0 && b.sw >= 26 && b.sh >= 8) draw_number(img, b.x + 1, b.y + 1, 1, (unsigned)frame);
  }
}

// --- one H.265 stream

class encoder_t {
 public:
  // A failed setup step that is checked ends the program through die. The name is kept as a
  // pointer, not copied, so it must outlive the encoder; the callers pass string literals.
  encoder_t(const options_t& o, const char* name, int keyint) : name_(name) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (!codec) die("libx265 encoder not found");
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->width = o.width;
    ctx_->height = o.height;
    // One tick is one picture, which is why encode can simply count pts up by one.
    ctx_->time_base = AVRational{1, o.fps};
    ctx_->framerate = AVRational{o.fps, 1};
    ctx_->gop_size = keyint;
    ctx_->pix_fmt = o.lossless ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    // Parameter sets in every key picture: a receiver may join at any one.
    std::string params = "log-level=error:repeat-headers=1:frame-threads=1:pools=none:keyint=" +
                         std::to_string(keyint) + ":min-keyint=" + std::to_string(keyint);
    if (o.default_coding) {
      // The preset, look-ahead and B pictures stay libx265's own: the
      // stream marks pictures for reordering, as a board's encoder at its
      // defaults does.
      delayed_ = true;
    } else {
      // encode relies on these settings: without B pictures and look-ahead each picture comes out
      // before the next goes in, and encode stops the program if one does not.
      ctx_->max_b_frames = 0;
      av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
      av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
      params += ":bframes=0:rc-lookahead=0";
    }
    if (o.lossless) params += ":lossless=1";
    // The private options have to be in place before avcodec_open2, which is where the encoder is
    // created from them.
    av_opt_set(ctx_->priv_data, "x265-params", params.c_str(), 0);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) die("cannot open libx265");
    frame_ = av_frame_alloc();
    // av_frame_get_buffer reads format, width and height to size the planes, so they are set
    // first.
    frame_->format = ctx_->pix_fmt;
    frame_->width = o.width;
    frame_->height = o.height;
    av_frame_get_buffer(frame_, 0);
    // Source and target have the same size; the context is there to convert RGB to the encoder's
    // YUV format.
    sws_ = sws_getContext(o.width, o.height, AV_PIX_FMT_RGB24, o.width, o.height, ctx_->pix_fmt, SWS_BICUBIC, nullptr,
                          nullptr, nullptr);
    pkt_ = av_packet_alloc();
  }
  ~encoder_t() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    sws_freeContext(sws_);
    avcodec_free_context(&ctx_);
  }
  // One picture in; zero latency gives its access unit back at once, the
  // default settings give whatever left the encoder (often nothing).
  board_wire::Picture encode(const image_t& img) {
    // With look-ahead the encoder may still hold a reference to the previous picture's buffer.
    // This gives the frame a buffer of its own in that case, so that a queued picture is not
    // painted over.
    av_frame_make_writable(frame_);
    const uint8_t* src[1] = {img.px.data()};
    int line[1] = {img.w * 3};
    sws_scale(sws_, src, line, 0, img.h, frame_->data, frame_->linesize);
    frame_->pts = pts_++;
    if (avcodec_send_frame(ctx_, frame_) < 0) die("encode failed");
    collect();
    // Callers in zero-latency mode do not check for an empty result, so a held picture is treated
    // as an error here.
    if (!delayed_ && ready_.empty()) die("the encoder held a picture back");
    return next();
  }
  // Flushes the encoder: every access unit it still held is ready.
  void finish() {
    // A null frame starts draining, after which the encoder takes no more pictures. Use it only on
    // an encoder about to be discarded, as encode_alone does.
    avcodec_send_frame(ctx_, nullptr);
    collect();
  }
  // The oldest access unit that left the encoder, empty bits when none.
  board_wire::Picture next() {
    board_wire::Picture p;
    if (ready_.empty()) return p;
    p = ready_.front();
    // First in, first out: access units go out in the coding order in which the encoder released
    // them, which with B pictures is not the order they were drawn in.
    ready_.erase(ready_.begin());
    return p;
  }
  bool delayed() const { return delayed_; }

 private:
  // One picture sent may release none, one or several access units, so this reads until the
  // encoder has nothing to give. Wanting more input and being fully drained both end the loop.
  void collect() {
    while (avcodec_receive_packet(ctx_, pkt_) == 0) {
      board_wire::Picture p;
      p.w = (int16_t)ctx_->width;
      p.h = (int16_t)ctx_->height;
      // The bytes are copied because av_packet_unref gives up the packet's buffer.
      p.bits.assign(pkt_->data, pkt_->data + pkt_->size);
      p.key = is_key(p.bits);
      ready_.push_back(p);
      av_packet_unref(pkt_);
    }
  }
  // An access unit with an IDR or CRA slice is one a decoder can start from.
  static bool is_key(const std::vector<uint8_t>& b) {
    // Looks for the start code 00 00 01, which is also the tail of the four-byte form, and takes
    // the NAL type from bits 1 to 6 of the next byte. 0x26 gives 19, an IDR slice; 0x40 gives 32,
    // a parameter set, and the search goes on. Types 16 to 21 are the BLA, IDR and CRA slices.
    for (size_t i = 0; i + 3 < b.size(); ++i) {
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
        int type = (b[i + 3] >> 1) & 0x3f;
        if (type >= 16 && type <= 21) return true;
      }
    }
    return false;
  }
  [[noreturn]] void die(const char* why) {
    fprintf(stderr, "%s: %s stream: %s\n", kProgram, name_, why);
    exit(1);
  }
  const char* name_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  SwsContext* sws_ = nullptr;
  int64_t pts_ = 0;
  // When set, encode may return a picture with empty bits, and the caller has to check for that.
  bool delayed_ = false;
  std::vector<board_wire::Picture> ready_;
};

// A picture coded on its own: with the default settings the encoder keeps
// it for its look-ahead, so it is flushed out of a fresh encoder.
board_wire::Picture encode_alone(const options_t& o, const char* name, encoder_t& zero, const image_t& img) {
  // In zero-latency mode the long-lived encoder is enough. With default coding it is left unused,
  // and a new encoder is opened and closed for each picture.
  if (!o.default_coding) return zero.encode(img);
  // The key interval of the objects, not 1: an encoder told to code key
  // pictures only could leave the reordering out of its stream.
  encoder_t enc(o, name, o.keyint);
  board_wire::Picture p = enc.encode(img);
  // The single picture is normally still inside the encoder at this point. Being the first of its
  // stream it is a key picture, so it can be decoded without any other.
  if (p.bits.empty()) {
    enc.finish();
    p = enc.next();
  }
  return p;
}

// --- output

class sender_t {
 public:
  explicit sender_t(const options_t& o) {
    // Leaves sock_ at -1, which turns send into a no-op, so main need not ask whether sending is
    // on.
    if (!o.send) return;
    sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 * 1024 * 1024;
    // A packet is handed over as a run of datagrams without pause, and bursts add more. The system
    // may grant less than the size asked for.
    setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    // Keeps multicast on the local network; unicast destinations are not affected.
    unsigned char ttl = 1;
    setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    to_.sin_family = AF_INET;
    to_.sin_port = htons((uint16_t)o.port);
    // Takes dotted IPv4 addresses only; a host name ends the program here.
    if (inet_pton(AF_INET, o.addr.c_str(), &to_.sin_addr) != 1) bad_argument("bad --addr '%s'", o.addr.c_str());
  }
  ~sender_t() {
    if (sock_ >= 0) close(sock_);
  }
  // Datagrams of at most 32768 bytes, as the board's socket layer cuts them.
  void send(const std::vector<uint8_t>& b) {
    if (sock_ < 0) return;
    // 70000 bytes go out as 32768, 32768 and 4464. The pieces get no header of their own, so
    // joining them again depends on their order and on the packet's own contents.
    for (size_t off = 0; off < b.size(); off += 32768) {
      size_t n = std::min<size_t>(32768, b.size() - off);
      sendto(sock_, b.data() + off, n, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_));
    }
  }

 private:
  int sock_ = -1;
  sockaddr_in to_{};
};

// A steady clock, so a change of the system time does not disturb the pacing. Only differences
// between two readings mean anything.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The signal handler does nothing but set this flag; main polls it between packets and while
// waiting at the end.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Does nothing without a dump file or with an empty picture, so callers need not check either.
void write_file(FILE* f, const board_wire::Picture& p) {
  if (f && !p.bits.empty()) fwrite(p.bits.data(), 1, p.bits.size(), f);
}

}  // namespace

// Each packet passes through the same steps: place the boxes, encode the pictures, apply the
// faults, build the bytes, wait for the send time, record and send, then dump and log. Faults come
// after encoding, so they leave the encoders' state and the dumped pictures as they would be
// without them.
int main(int argc, char** argv) {
  options_t o = parse(argc, argv);
  // Backgrounds and stills come seldom: each is a key picture of its own,
  // so a receiver that missed one loses nothing else.
  encoder_t obj_enc(o, "object", o.keyint), bg_enc(o, "background", 1), still_enc(o, "still", 1);
  // Built before the output files are opened, so a bad --addr ends the program before an existing
  // file is emptied.
  sender_t sender(o);
  FILE* ai = nullptr;
  if (!o.ai_file.empty() && !(ai = fopen(o.ai_file.c_str(), "wb"))) {
    fprintf(stderr, "%s: cannot write %s\n", kProgram, o.ai_file.c_str());
    return 1;
  }
  FILE *obj_f = nullptr, *bg_f = nullptr, *still_f = nullptr, *log_f = nullptr;
  if (!o.dump_dir.empty()) {
    obj_f = fopen((o.dump_dir + "/obj.hevc").c_str(), "wb");
    bg_f = fopen((o.dump_dir + "/bg.hevc").c_str(), "wb");
    still_f = fopen((o.dump_dir + "/still.hevc").c_str(), "wb");
    log_f = fopen((o.dump_dir + "/packets.txt").c_str(), "w");
    // fopen does not create directories, so the dump directory must already exist.
    if (!obj_f || !bg_f || !still_f || !log_f) {
      fprintf(stderr, "%s: cannot write into %s\n", kProgram, o.dump_dir.c_str());
      return 1;
    }
  }

  // Board mode: the command port answers while the stream runs, and after
  // it until the program is stopped.
  signal(SIGTERM, on_signal);
  // With these handlers a signal ends the loop at its next check instead of killing the process,
  // so the files are flushed and closed in order. They are in place before the board threads
  // start.
  signal(SIGINT, on_signal);
  std::unique_ptr<board_control_t> control;
  if (o.board) {
    control.reset(new board_control_t(o.control));
    if (!control->start()) return 1;
  }

  image_t bg, objects, still;
  bg.make(o.width, o.height);
  objects.make(o.width, o.height);
  still.make(o.width, o.height);
  // Empty until a packet with boxes has been made, so the first object picture is plain black.
  std::vector<board_wire::Box> last_boxes;
  // Running numbers of the access units in the dump files; packets.txt refers to them by these.
  int obj_count = 0, bg_count = 0, still_count = 0;
  const int64_t period_us = 1000000 / o.fps;
  const int64_t start = now_us();
  std::vector<uint8_t> held;  // a packet held back to be sent after the next
  for (int i = 0; i < o.frames && !g_stop; ++i) {
    board_wire::Packet k;
    // Wraps at 256: packet 256 carries 0 again.
    k.frame_count = (uint8_t)i;
    k.width = (int16_t)o.width;
    k.height = (int16_t)o.height;
    k.fps = (uint8_t)o.fps;
    // Worked out from the packet number, not the clock, so it is the same in every run: packet 45
    // at 30 per second carries 1500. The product is 64-bit because a high packet number times 1000
    // overflows an int.
    k.time_ms = (uint32_t)((int64_t)i * 1000 / o.fps);
    std::vector<board_wire::Box> boxes;
    for (int b = 0; b < o.boxes; ++b) boxes.push_back(object_box(o, b, i));

    const bool delete_fg = listed(o.delete_fg_at, i);
    const bool boxes_only = listed(o.boxes_only_at, i);
    k.send_boxes = !boxes.empty() && !delete_fg;
    k.boxes = boxes;
    // The object picture holds the patches at the boxes of the previous
    // packet with boxes: that is the list the receiver pastes it with.
    int obj_index = -1;
    // A boxes-only packet does not feed the object encoder at all, yet its boxes still become
    // last_boxes for the next object picture.
    if (!delete_fg && !boxes_only && !boxes.empty()) {
      draw_objects(objects, last_boxes, i, o.flat);
      k.object = obj_enc.encode(objects);
      // Coding with look-ahead gives nothing out for the first pictures.
      k.has_object = !k.object.bits.empty();
      if (k.has_object) obj_index = obj_count++;
    }
    k.delete_last_fg = delete_fg ? 1 : 0;
    int bg_index = -1, still_index = -1;
    const bool bg_still = listed(o.bg_still_at, i);
    // Packet 0 always gets a background, as 0 is a multiple of any interval.
    if (i % o.bg_every == 0 || bg_still) {
      draw_background(bg, i, o.flat);
      k.has_background = true;
      k.has_still = bg_still;
      // A packet with both bits carries its picture as a still.
      if (bg_still) {
        k.picture = encode_alone(o, "still", still_enc, bg);
        still_index = still_count++;
      } else {
        k.picture = encode_alone(o, "background", bg_enc, bg);
        bg_index = bg_count++;
      }
    } else if (listed(o.still_at, i) || (control && control->take_still_request())) {
      // A save-still request is taken up only by a packet with no background and no listed still;
      // otherwise it stays pending for a later one. Adding 1000 sets the still apart from a
      // background of the same packet: packet 5 shows 001005, in another tint.
      draw_background(still, i + 1000, o.flat);
      k.has_still = true;
      k.picture = encode_alone(o, "still", still_enc, still);
      still_index = still_count++;
    }
    k.use_prev_bg = o.prev_bg ? 1 : 0;
    // Done before the faults, so boxes added by box-off-frame never reach the next object picture.
    // A packet without boxes leaves the list as it was.
    if (k.send_boxes) last_boxes = boxes;

    std::string fault_names;
    bool drop = false, dup = false, reorder = false, stray = false;
    auto range = o.faults.equal_range(i);
    for (auto it = range.first; it != range.second; ++it) {
      const fault_t& f = it->second;
      fault_names += (fault_names.empty() ? "" : ",") + f.kind;
      if (f.kind == "header-crc") k.bad_header_crc = true;
      if (f.kind == "data-crc") k.bad_data_crc = true;
      // Hits the object picture if the packet has one, otherwise the background or still;
      // data-size chooses in the same way.
      if (f.kind == "pic-crc") (k.has_object ? k.object : k.picture).bad_crc = true;
      if (f.kind == "length") k.length_override = true, k.length_value = (uint32_t)f.value;
      // Changes the packet's own field only; the coded pictures keep the size they were encoded
      // with.
      if (f.kind == "width") k.width = (int16_t)f.value;
      if (f.kind == "height") k.height = (int16_t)f.value;
      // Turns the boxes on as well, so that the false count is sent even in a packet that would
      // have none.
      if (f.kind == "box-count") k.send_boxes = true, k.box_count_override = true, k.box_count_value = (uint32_t)f.value;
      if (f.kind == "data-size") {
        board_wire::Picture& p = k.has_object ? k.object : k.picture;
        p.size_override = true;
        p.size_value = (int32_t)f.value;
      }
      // Adds boxes a receiver has to clip or reject: across the frame's edges, with negative or
      // zero sizes, and with 32767, the largest int16_t. Two of those add up to 65534, which no
      // longer fits the type.
      if (f.kind == "box-off-frame") {
        k.send_boxes = true;
        k.boxes.push_back({9, 90, (int16_t)(o.width - 5), (int16_t)(o.height - 5), 400, 300, 800, 600});
        k.boxes.push_back({9, 91, -50, -50, 120, 120, 60, 60});
        k.boxes.push_back({9, 92, 10, 10, 30, 30, 0, -4});
        k.boxes.push_back({9, 93, 10, 10, 30, 30, 32767, 32767});
        k.boxes.push_back({9, 94, 32767, 32767, 32767, 32767, 5, 5});
      }
      drop |= f.kind == "drop";
      dup |= f.kind == "dup";
      reorder |= f.kind == "reorder";
      stray |= f.kind == "stray";
    }
    std::vector<uint8_t> bytes = board_wire::build(k);
    // Put in after the packet is built, so its contents are intact and a receiver has to skip six
    // bytes to find its start.
    if (stray) bytes.insert(bytes.begin(), {0xA5, 0x00, 0xA5, 0xA5, 0x42, 0xA5});

    // Pacing: packet i leaves at start + i periods; a burst leaves together.
    int64_t due = start + (int64_t)(i / o.burst * o.burst) * period_us;
    int64_t wait = due - now_us();
    // Skipped packets and --no-send runs do not wait; they go as fast as the encoders allow.
    if (o.send && i >= o.skip && wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
    int64_t sent_at = now_us() - start;
    // Skipped packets have been through the encoders, so later object pictures may refer to ones
    // the receiver never got. They are still dumped and logged, but neither sent nor recorded.
    if (i >= o.skip) {
      // The recording takes each packet once and in order: drop, dup and reorder act on the
      // sending alone.
      if (ai) fwrite(bytes.data(), 1, bytes.size(), ai);
      if (!drop) {
        if (reorder) {
          // With reorder@5 the packets leave as 4, 6, 5, 7: the held one follows the next packet
          // that is really sent.
          held = bytes;
        } else {
          sender.send(bytes);
          if (dup) sender.send(bytes);
          if (!held.empty()) {
            sender.send(held);
            held.clear();
          }
        }
      }
    }
    // Written for dropped and skipped packets too, so that the numbers in packets.txt match the
    // position in the file.
    write_file(obj_f, k.object.bits.empty() || !k.has_object ? board_wire::Picture{} : k.object);
    if (bg_index >= 0) write_file(bg_f, k.picture);
    if (still_index >= 0) write_file(still_f, k.picture);
    if (log_f) {
      // The bits field adds up 1 for boxes, 2 for an object picture, 4 for a background and 8 for
      // a still, so 7 is a packet with the first three. An index of -1 means no such picture. A
      // packet held for reordering counts as sent.
      fprintf(log_f, "packet %d sent %d t_us %lld bits %d del %d prev %d obj %d %zu %d bg %d %zu still %d %zu boxes %zu",
              i, i >= o.skip && !drop ? 1 : 0, (long long)sent_at, (k.send_boxes ? 1 : 0) | (k.has_object ? 2 : 0) |
                  (k.has_background ? 4 : 0) | (k.has_still ? 8 : 0),
              k.delete_last_fg, k.use_prev_bg, obj_index, k.has_object ? k.object.bits.size() : (size_t)0,
              k.has_object && k.object.key ? 1 : 0, bg_index, bg_index >= 0 ? k.picture.bits.size() : (size_t)0,
              still_index, still_index >= 0 ? k.picture.bits.size() : (size_t)0, k.send_boxes ? k.boxes.size() : (size_t)0);
      if (k.send_boxes)
        for (const board_wire::Box& b : k.boxes) fprintf(log_f, " %d,%d,%d,%d,%d,%d", b.x, b.y, b.w, b.h, b.sw, b.sh);
      fprintf(log_f, " fault %s\n", fault_names.empty() ? "-" : fault_names.c_str());
    }
    // A board runs until stopped: what it dumped must be readable meanwhile.
    if (control)
      for (FILE* f : {ai, obj_f, bg_f, still_f, log_f})
        if (f) fflush(f);
  }
  // If no packet was sent after the held one, it goes out here.
  if (!held.empty()) sender.send(held);
  for (FILE* f : {ai, obj_f, bg_f, still_f, log_f})
    if (f) fflush(f);
  while (control && !g_stop) usleep(50000);
  // Reached at once without board mode. With it, the loop above looks for a signal every 50 ms
  // while the command port goes on answering.
  if (control) control->stop();
  for (FILE* f : {ai, obj_f, bg_f, still_f, log_f})
    if (f) fclose(f);
  return 0;
}
