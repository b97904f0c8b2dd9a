// gvsp_sender: a GigE Vision stream (GVSP) source for tests and benchmarks.
// Sends leader, payload and trailer packets of a moving test picture to a
// UDP address at a given frame rate and packet size, paced evenly across
// each frame interval. It writes the wire format itself and shares no code
// with the engine's receiver.
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Turns checked options into a timed stream of pictures on one UDP socket. parse settles size,
// format and packet limits, and main sizes its buffers from them once. The main loop then draws a
// picture into frame, copies it with padding and chunk data into wire, cuts wire into fixed slots
// of store and hands those to sendmmsg in batches. The iovec and mmsghdr arrays point into store,
// so these vectors must not be resized while the loop runs. A signal sets g_stop, which the loops
// and sleep_until poll, so an interrupted run still prints its totals.
const char* const kProgram = "gvsp_sender";
// Also the step of the pacing: main sleeps before a batch, not before a packet. A larger value
// means fewer system calls but longer bursts at the receiver.
constexpr int kBatch = 32;

// How pixels of more than 8 bits are laid out.
enum class deep { none, le16, gev_packed, lsb_packed };

// num/den can leave part of a byte, so sizes must be worked out by multiplying before dividing:
// 1921 nv12 pixels take 1921 * 3 / 2 = 2881 bytes, rounded down.
struct format_t {
  const char* name;
  uint32_t code;
  int num, den;  // bytes per pixel as a fraction
  int bits;      // of a pixel's value (8: the byte ramp)
  deep layout;
};
const format_t kFormats[] = {
    {"mono8", 0x01080001, 1, 1, 8, deep::none},
    {"uyvy", 0x0210001F, 2, 1, 8, deep::none},
    {"yuyv", 0x02100032, 2, 1, 8, deep::none},         // YUV422_YUYV_Packed
    {"yuyv-0x02100018", 0x02100018, 2, 1, 8, deep::none},
    {"rgb8", 0x02180014, 3, 1, 8, deep::none},
    {"nv12", 0x8010000A, 3, 2, 8, deep::none},
    {"bayer-gr8", 0x01080008, 1, 1, 8, deep::none},
    {"bayer-rg8", 0x01080009, 1, 1, 8, deep::none},
    {"bayer-gb8", 0x0108000A, 1, 1, 8, deep::none},
    {"bayer-bg8", 0x0108000B, 1, 1, 8, deep::none},
    {"mono10", 0x01100003, 2, 1, 10, deep::le16},
    {"mono12", 0x01100005, 2, 1, 12, deep::le16},
    {"mono16", 0x01100007, 2, 1, 16, deep::le16},
    {"mono10-packed", 0x010C0004, 3, 2, 10, deep::gev_packed},
    {"mono12-packed", 0x010C0006, 3, 2, 12, deep::gev_packed},
    {"mono10p", 0x010A0046, 5, 4, 10, deep::lsb_packed},
    {"mono12p", 0x010C0047, 3, 2, 12, deep::lsb_packed},
};

// Port 0 stands for not given, which parse refuses, and seconds 0 means no time limit. format
// points into kFormats, so nothing here owns it.
struct options_t {
  std::string host = "127.0.0.1";
  int port = 0;
  int width = 1920, height = 1080;
  double fps = 60;
  const format_t* format = &kFormats[0];
  int packet_size = 1400;
  double seconds = 0;
  int lose_per_mille = 0;
  bool extended_id = false;
  int padding_x = 0;
  int payload_type = 1;
  bool still = false;
  std::string dump;
};

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void usage(FILE* out) {
  fprintf(out,
          "Usage: %s --port N [options]\n"
          "Sends a moving test picture as a GigE Vision stream (GVSP over UDP).\n"
          "  -H, --host ADDR        destination address (default 127.0.0.1); a multicast\n"
          "                         group is sent to with TTL 1, looped back to local members\n"
          "  -p, --port N           destination UDP port\n"
          "  -W, --width N          picture width (default 1920)\n"
          "  -E, --height N         picture height (default 1080)\n"
          "  -f, --fps F            pictures a second (default 60)\n"
          "  -F, --format NAME      mono8 (default), uyvy, yuyv (YUV422_YUYV_Packed),\n"
          "                         yuyv-0x02100018, rgb8, nv12, bayer-gr8, bayer-rg8,\n"
          "                         bayer-gb8, bayer-bg8, mono10, mono12, mono16 (two bytes\n"
          "                         a pixel, little-endian), mono10-packed, mono12-packed\n"
          "                         (two pixels in three bytes), mono10p, mono12p\n"
          "  -P, --packet-size N    UDP payload bytes of a packet, GVSP header included\n"
          "                         (default 1400)\n"
          "  -l, --lose N           leave out N per mille of the payload packets\n"
          "  -X, --extended-id      GigE Vision 2 extended-id headers (64-bit block id,\n"
          "                         32-bit packet id)\n"
          "  -x, --padding-x N      N bytes of padding after each line (the leader says so)\n"
          "  -T, --payload-type N   the leader's payload type (default 1, an image; with\n"
          "                         0x4000 set, chunk data follows each picture)\n"
          "  -S, --still            the same picture every time (default: it moves)\n"
          "  -D, --dump FILE        write the first picture's bytes (no padding) to FILE\n"
          "  -s, --seconds S        stop after S seconds (default: until Ctrl-C)\n"
          "  -h, --help             this text\n"
          "Prints one line a second: pictures and packets sent, packets left out.\n",
          kProgram);
}

[[noreturn]] void bad(const std::string& why) {
  fprintf(stderr, "%s: %s (see --help)\n", kProgram, why.c_str());
  exit(2);
}

// Reads a decimal number and exits through bad if it is empty, has trailing characters or lies
// outside lo to hi. Overflow needs no errno check: strtol then returns LONG_MIN or LONG_MAX, which
// the bounds passed here reject.
long number(const char* text, long lo, long hi, const char* what) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (!*text || *end || v < lo || v > hi) bad(std::string(what) + " must be a number from " + std::to_string(lo) +
                                               " to " + std::to_string(hi) + ", not '" + text + "'");
  return v;
}

options_t parse(int argc, char** argv) {
  options_t o;
  static const option longs[] = {
      {"host", required_argument, nullptr, 'H'},   {"port", required_argument, nullptr, 'p'},
      {"width", required_argument, nullptr, 'W'},  {"height", required_argument, nullptr, 'E'},
      {"fps", required_argument, nullptr, 'f'},    {"format", required_argument, nullptr, 'F'},
      {"packet-size", required_argument, nullptr, 'P'}, {"lose", required_argument, nullptr, 'l'},
      {"seconds", required_argument, nullptr, 's'}, {"help", no_argument, nullptr, 'h'},
      {"extended-id", no_argument, nullptr, 'X'},   {"padding-x", required_argument, nullptr, 'x'},
      {"payload-type", required_argument, nullptr, 'T'}, {"still", no_argument, nullptr, 'S'},
      {"dump", required_argument, nullptr, 'D'},
      {nullptr, 0, nullptr, 0}};
  int c;
  opterr = 0;
  while ((c = getopt_long(argc, argv, "H:p:W:E:f:F:P:l:s:hXx:T:SD:", longs, nullptr)) != -1) {
    switch (c) {
      case 'H': o.host = optarg; break;
      case 'p': o.port = (int)number(optarg, 1, 65535, "--port"); break;
      case 'W': o.width = (int)number(optarg, 2, 16384, "--width"); break;
      case 'E': o.height = (int)number(optarg, 2, 16384, "--height"); break;
      case 'f': {
        char* end = nullptr;
        o.fps = strtod(optarg, &end);
        // Written as a negated range so that NaN, which strtod accepts and which fails both
        // comparisons, is refused too.
        if (!*optarg || *end || !(o.fps > 0 && o.fps <= 1000)) bad(std::string("--fps must be from 0 to 1000, not '") + optarg + "'");
        break;
      }
      case 'F': {
        o.format = nullptr;
        for (const format_t& f : kFormats)
          if (!strcmp(f.name, optarg)) o.format = &f;
        if (!o.format) bad(std::string("unknown --format '") + optarg + "'");
        break;
      }
      case 'P': o.packet_size = (int)number(optarg, 64, 65000, "--packet-size"); break;
      case 'l': o.lose_per_mille = (int)number(optarg, 0, 999, "--lose"); break;
      case 's': {
        char* end = nullptr;
        o.seconds = strtod(optarg, &end);
        if (!*optarg || *end || o.seconds <= 0) bad(std::string("--seconds must be above 0, not '") + optarg + "'");
        break;
      }
      case 'X': o.extended_id = true; break;
      case 'x': o.padding_x = (int)number(optarg, 0, 65535, "--padding-x"); break;
      case 'T': {
        char* end = nullptr;
        const long v = strtol(optarg, &end, 0);
        if (!*optarg || *end || v < 0 || v > 0xFFFF) bad(std::string("--payload-type must be from 0 to 0xFFFF, not '") + optarg + "'");
        o.payload_type = (int)v;
        break;
      }
      case 'S': o.still = true; break;
      case 'D': o.dump = optarg; break;
      case 'h': usage(stdout); exit(0);
      default: bad(std::string("unknown or incomplete option '") + argv[optind - 1] + "'");
    }
  }
  if (optind < argc) bad(std::string("unexpected argument '") + argv[optind] + "'");
  if (!o.port) bad("no --port given");
  in_addr a;
  if (inet_pton(AF_INET, o.host.c_str(), &a) != 1) bad("--host must be a dotted IPv4 address");
  // Padding goes in after each line, so a line must end on a byte: mono10p at width 1922 gives
  // 1922 * 5 = 9610, which leaves 2 when divided by 4, and is refused.
  if (o.padding_x && ((long)o.width * o.format->num) % o.format->den)
    bad("--padding-x needs lines of whole bytes: this width does not give them in this format");
  if (o.packet_size <= (o.extended_id ? 20 : 8) + 36) bad("--packet-size too small for the leader");
  return o;
}

void be16(uint8_t* p, uint32_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
void be32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (24 - 8 * i)); }
// The packet header, 8 bytes or (extended ids) 20; returns its size.
size_t header(uint8_t* p, bool extended, uint64_t block, uint8_t format, uint32_t id) {
  // main passes format 1 for the leader, 3 for payload and 2 for the trailer. The short form keeps
  // the low 16 bits of block and the low 24 of id; the extended form sets the top bit of byte 4
  // and has room for both in full.
  be16(p, 0);
  if (extended) {
    be16(p + 2, 0);
    p[4] = (uint8_t)(0x80 | format);
    p[5] = p[6] = p[7] = 0;
    be32(p + 8, (uint32_t)(block >> 32));
    be32(p + 12, (uint32_t)block);
    be32(p + 16, id);
    return 20;
  }
  be16(p + 2, (uint16_t)block);
  p[4] = format;
  p[5] = (uint8_t)(id >> 16);
  p[6] = (uint8_t)(id >> 8);
  p[7] = (uint8_t)id;
  return 8;
}

// The picture of frame f in a format of more than 8 bits: pixel values that
// use every bit of the format, laid out as the format says.
void deep_picture(const format_t& fmt, int w, int h, unsigned f, std::vector<uint8_t>* out) {
  const uint32_t mask = (1u << fmt.bits) - 1;
  std::vector<uint16_t> v((size_t)w * h);
  // Multiplying by a large odd constant scatters neighbouring values over the whole range. In 10
  // bits a sum of 1 gives 2654435761 >> 7 = 20737779, which the mask 1023 turns into 755. The
  // value depends on x + 2 * y + f alone, so one step of f shifts the picture left by a pixel.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) v[(size_t)y * w + x] = (uint16_t)(((uint32_t)(x + 2 * y + (int)f) * 2654435761u >> 7) & mask);
  // Rounds up so that a part-filled last byte has room: three mono10p pixels are 30 bits, and (3 *
  // 5 + 3) / 4 gives 4 bytes.
  out->assign(((size_t)w * h * fmt.num + fmt.den - 1) / fmt.den, 0);
  uint8_t* o = out->data();
  switch (fmt.layout) {
    case deep::le16:
      for (size_t i = 0; i < v.size(); ++i) {
        o[2 * i] = (uint8_t)v[i];
        o[2 * i + 1] = (uint8_t)(v[i] >> 8);
      }
      break;
    case deep::gev_packed:
      // A B in three bytes: A's high bits, B's low bits << 4 | A's low bits,
      // B's high bits.
      for (size_t i = 0, at = 0; i < v.size(); i += 2, at += 3) {
        // lo is how many low bits of a pixel go into the shared middle byte, 2 or 4. In
        // mono10-packed, a = 755 and b = 486 become 188, 3 | 2 << 4 = 35 and 121.
        const int lo = fmt.bits - 8;
        const uint16_t a = v[i], b = i + 1 < v.size() ? v[i + 1] : 0;
        o[at] = (uint8_t)(a >> lo);
        o[at + 1] = (uint8_t)((a & ((1 << lo) - 1)) | ((b & ((1 << lo) - 1)) << 4));
        // An odd pixel count ends inside a triple: three pixels take 5 bytes, so index 5 lies past
        // the end.
        if (at + 2 < out->size()) o[at + 2] = (uint8_t)(b >> lo);
      }
      break;
    case deep::lsb_packed: {
      // Bits queue in acc with the oldest lowest, and whole bytes leave from the bottom. With 10
      // bits, 755 gives byte 243 and leaves 2; then 2 | 486 << 2 = 1946 gives 154 and leaves 7,
      // with 4 bits waiting for the next pixel.
      uint64_t acc = 0;
      int have = 0;
      size_t at = 0;
      for (uint16_t x : v) {
        acc |= (uint64_t)x << have;
        have += fmt.bits;
        while (have >= 8 && at < out->size()) {
          o[at++] = (uint8_t)acc;
          acc >>= 8;
          have -= 8;
        }
      }
      if (have > 0 && at < out->size()) o[at] = (uint8_t)acc;
      break;
    }
    case deep::none:
      break;
  }
}

double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// Takes an absolute time on the clock that now_s reads, so time spent building or sending does not
// add to the wait, and a time already past returns at once. An interrupted sleep resumes unless
// g_stop is set.
void sleep_until(double t) {
  timespec ts;
  ts.tv_sec = (time_t)t;
  ts.tv_nsec = (long)((t - (double)ts.tv_sec) * 1e9);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR && !g_stop) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  options_t o = parse(argc, argv);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    perror("socket");
    return 1;
  }
  int sndbuf = 8 * 1024 * 1024;
  // The forced option may exceed the system's limit but needs privilege; without it the plain one
  // asks for the same size and the kernel caps it.
  if (setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof(sndbuf)) != 0)
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)o.port);
  inet_pton(AF_INET, o.host.c_str(), &to.sin_addr);
  // A group is sent to by address on an unconnected socket: some kernels do
  // not loop a connected socket's multicast back to local members.
  const bool group = (ntohl(to.sin_addr.s_addr) >> 28) == 0xE;
  // Group addresses have 1110 as their top four bits. A single destination is connected instead,
  // so its packets need no address; add fills in msg_name for a group.
  if (group) {
    unsigned char ttl = 1, loop = 1;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
  } else if (connect(s, (sockaddr*)&to, sizeof(to)) != 0) {
    perror("connect");
    return 1;
  }

  // line rounds down while picture comes from the whole pixel count, so the two can disagree. For
  // nv12 at 1921x1080, line is 2881 and picture 3112020, 540 bytes more than 1080 lines; rows is
  // then 1081, the last one 540 bytes long.
  const long line = (long)o.width * o.format->num / o.format->den;
  const long picture = ((long)o.width * o.height * o.format->num + o.format->den - 1) / o.format->den;
  const long rows = (picture + line - 1) / line;
  const size_t hs = o.extended_id ? 20 : 8;
  const int chunk = o.packet_size - (int)hs;
  // What goes out: the lines with their padding, then any chunk data.
  const bool chunks = (o.payload_type & 0x4000) != 0;
  constexpr long kChunkBytes = 40;
  const long sent_bytes = (o.padding_x ? (line + o.padding_x) * o.height : picture) + (chunks ? kChunkBytes : 0);
  // At the defaults chunk is 1400 - 8 = 1392 and the picture 2073600 bytes, which makes 1490
  // payload packets, the last with 912 bytes.
  const long payloads = (sent_bytes + chunk - 1) / chunk;
  // Padding keeps this 0xEE for the whole run, because the copies into wire touch picture and
  // chunk bytes alone.
  std::vector<uint8_t> wire((size_t)sent_bytes, 0xEE);
  // The picture of frame f: row r is ramp[(r + f) % 255 ...], so it moves one
  // step along the diagonal per frame.
  std::vector<uint8_t> ramp((size_t)(line + 255));
  // A row starts at offset 0 to 254 and reads at most line bytes, hence the 255 extra.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = (uint8_t)(i % 255);
  std::vector<uint8_t> frame((size_t)picture);

  // Every packet of a frame: leader, payloads, trailer.
  const long packets = payloads + 2;
  std::vector<uint8_t> store((size_t)packets * (size_t)o.packet_size);
  std::vector<iovec> iov((size_t)packets);
  std::vector<mmsghdr> msgs((size_t)packets);
  unsigned rng = 12345;

  const double interval = 1.0 / o.fps;
  const double t0 = now_s();
  double next_frame = t0, next_report = t0 + 1;
  unsigned long frames = 0, sent = 0, left_out = 0;
  // Extended ids start past what 16 bits hold.
  uint64_t block = o.extended_id ? 0xFFFF0 : 0;
  while (!g_stop && (o.seconds <= 0 || now_s() - t0 < o.seconds)) {
    // Skips block id 0 when the counter wraps. Short headers carry the low 16 bits, so there the
    // id after 65535 is 1.
    if (++block == 0 || (!o.extended_id && (uint16_t)block == 0)) block = 1;
    const unsigned f = o.still ? 0 : (unsigned)(frames % 255);
    if (o.format->layout != deep::none) {
      deep_picture(*o.format, o.width, o.height, f, &frame);
    } else {
      for (long r = 0; r < rows; ++r) {
        const long n = std::min(line, picture - r * line);
        memcpy(frame.data() + r * line, ramp.data() + (r + f) % 255, (size_t)n);
      }
    }
    if (frames == 0 && !o.dump.empty()) {
      FILE* d = fopen(o.dump.c_str(), "wb");
      if (!d || fwrite(frame.data(), 1, frame.size(), d) != frame.size()) perror(o.dump.c_str());
      if (d) fclose(d);
    }
    if (o.padding_x) {
      for (long r = 0; r < o.height; ++r) memcpy(wire.data() + r * (line + o.padding_x), frame.data() + r * line, (size_t)line);
    } else {
      memcpy(wire.data(), frame.data(), (size_t)picture);
    }
    if (chunks) memset(wire.data() + sent_bytes - kChunkBytes, 0xC7, (size_t)kChunkBytes);
    long count = 0;
    // Queues slot number count of store, which the caller must have written first. A left-out
    // packet never gets here and so takes no slot, which keeps the queued packets contiguous for
    // sendmmsg.
    auto add = [&](size_t len) {
      iov[(size_t)count].iov_base = store.data() + (size_t)count * (size_t)o.packet_size;
      iov[(size_t)count].iov_len = len;
      memset(&msgs[(size_t)count], 0, sizeof(mmsghdr));
      msgs[(size_t)count].msg_hdr.msg_iov = &iov[(size_t)count];
      msgs[(size_t)count].msg_hdr.msg_iovlen = 1;
      if (group) {
        msgs[(size_t)count].msg_hdr.msg_name = &to;
        msgs[(size_t)count].msg_hdr.msg_namelen = sizeof(to);
      }
      ++count;
    };
    uint8_t* p = store.data();
    // Slots are reused from picture to picture, so the leader is cleared first and the fields not
    // set below go out as zero.
    memset(p, 0, hs + 36);
    header(p, o.extended_id, block, 1, 0);
    be16(p + hs + 2, (uint32_t)o.payload_type);
    be32(p + hs + 12, o.format->code);
    be32(p + hs + 16, (uint32_t)o.width);
    be32(p + hs + 20, (uint32_t)o.height);
    be16(p + hs + 32, (uint32_t)o.padding_x);
    add(hs + 36);
    for (long i = 0; i < payloads; ++i) {
      const long off = i * chunk;
      const long n = std::min<long>(chunk, sent_bytes - off);
      // A fixed seed makes the same options leave out the same packets in each run. The test below
      // uses the bits from 8 up, as the low bits of such a generator repeat quickly. Ids come from
      // i, not count, so a left-out packet shows as a gap; leader and trailer are exempt.
      rng = rng * 1103515245u + 12345u;
      if (o.lose_per_mille && (rng >> 8) % 1000 < (unsigned)o.lose_per_mille) {
        ++left_out;
        continue;
      }
      p = store.data() + (size_t)count * (size_t)o.packet_size;
      header(p, o.extended_id, block, 3, (uint32_t)(i + 1));
      memcpy(p + hs, wire.data() + off, (size_t)n);
      add((size_t)n + hs);
    }
    p = store.data() + (size_t)count * (size_t)o.packet_size;
    memset(p, 0, hs + 8);
    header(p, o.extended_id, block, 2, (uint32_t)(payloads + 1));
    be16(p + hs + 2, (uint32_t)o.payload_type);
    add(hs + 8);

    // Paced: batches spread evenly over most of the frame interval.
    const double spread = interval * 0.9;
    for (long at = 0; at < count && !g_stop; at += kBatch) {
      sleep_until(next_frame + spread * (double)at / (double)count);
      int n = (int)std::min<long>(kBatch, count - at);
      int r = sendmmsg(s, msgs.data() + at, (unsigned)n, 0);
      if (r > 0) sent += (unsigned long)r;
    }
    ++frames;
    // Adding to the planned time, not to the clock, keeps the average rate: a short delay is made
    // up by the next pictures, whose sleeps return at once. When more than a second behind, the
    // schedule restarts, which avoids a long unpaced burst.
    next_frame += interval;
    if (now_s() > next_frame + 1) next_frame = now_s();  // fell far behind: start afresh
    if (now_s() >= next_report) {
      printf("pictures=%lu packets=%lu left_out=%lu\n", frames, sent, left_out);
      fflush(stdout);
      next_report += 1;
    }
    sleep_until(next_frame);
  }
  printf("done pictures=%lu packets=%lu left_out=%lu\n", frames, sent, left_out);
  close(s);
  return 0;
}
