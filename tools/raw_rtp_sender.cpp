// Paced sender of uncompressed 8- or 10-bit 4:2:2 video over RTP (RFC 4175) with
// SAP announcements, fast enough for 1080p25 (about 830 Mbit/s): every
// picture's datagrams are built before sending starts, then sent line by
// line at the picture rate. Its own packetiser: it shares no code with the
// engine's reader.
#include <arpa/inet.h>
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
#include <cerrno>
#include <string>
#include <vector>

namespace {

// Keeps pixel work out of the sending loop: main draws kPictures pictures, has packetise cut them
// into datagrams with blank RTP headers, and then cycles through these sets. For each datagram the
// loop writes sequence number and timestamp in place, waits on a line schedule and sends. The same
// socket carries the SAP announcement, repeated during the run and followed by a deletion at the
// end. A signal is noticed between pictures, so the picture in progress is finished before that
// deletion goes out.
const char* kProgram = "raw_rtp_sender";
constexpr int kPictures = 8;  // distinct pictures sent in turn (a moving bar)
constexpr int kSapIntervalMs = 1000;

struct Options {
  std::string dest = "127.0.0.1";
  int port = 5008;
  std::string sap = "127.0.0.1";
  int sap_port = 9875;
  int width = 1920, height = 1080, fps = 25;
  // Besides pixels, this budget pays for the 6-byte header of each segment in packetise. The
  // 12-byte RTP header and the 2 bytes after it come on top, so the default gives datagrams of at
  // most 1442 bytes.
  int payload = 1428;  // pixel bytes a datagram carries at most
  int depth = 8;       // bits per sample: two pixels in 4 bytes (8) or 5 (10)
  double seconds = 60;
  int drop_per_mille = 0;
};

void usage(FILE* out) {
  fprintf(out,
          "Usage: %s [options]\n"
          "Sends a moving test picture as RFC 4175 RTP (YCbCr 4:2:2, 8 or 10 bit) paced per line,\n"
          "and announces it by SAP once a second.\n"
          "  -d, --dest ADDR       video destination address (default 127.0.0.1)\n"
          "  -p, --port N          video destination port (default 5008)\n"
          "  -a, --sap ADDR        announcement destination (default 127.0.0.1; 224.2.127.254 is usual)\n"
          "  -P, --sap-port N      announcement port (default 9875)\n"
          "  -s, --size WxH        picture size (default 1920x1080)\n"
          "  -r, --rate N          pictures per second (default 25)\n"
          "  -b, --payload N       pixel bytes per datagram at most, up to 65000 (default 1428)\n"
          "  -D, --depth N         bits per sample: 8 or 10 (default 8)\n"
          "  -t, --seconds S       run time (default 60)\n"
          "  -l, --drop N          drop N per mille of the video datagrams\n"
          "  -h, --help            this text\n",
          kProgram);
}

[[noreturn]] void bad(const std::string& what) {
  fprintf(stderr, "%s: %s (see --help)\n", kProgram, what.c_str());
  exit(2);
}

long number(const char* text, long lo, long hi, const char* option) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (!*text || *end || v < lo || v > hi)
    bad(std::string(option) + " needs a number from " + std::to_string(lo) + " to " + std::to_string(hi));
  return v;
}

uint32_t address(const std::string& text, const char* option) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) bad(std::string(option) + " needs an IPv4 address");
  return a.s_addr;
}

Options parse(int argc, char** argv) {
  Options o;
  const option longs[] = {{"dest", required_argument, nullptr, 'd'},   {"port", required_argument, nullptr, 'p'},
                          {"sap", required_argument, nullptr, 'a'},    {"sap-port", required_argument, nullptr, 'P'},
                          {"size", required_argument, nullptr, 's'},   {"rate", required_argument, nullptr, 'r'},
                          {"payload", required_argument, nullptr, 'b'}, {"seconds", required_argument, nullptr, 't'},
                          {"drop", required_argument, nullptr, 'l'},   {"depth", required_argument, nullptr, 'D'},
                          {"help", no_argument, nullptr, 'h'},
                          {nullptr, 0, nullptr, 0}};
  int c;
  opterr = 0;  // one line of our own instead of getopt's
  while ((c = getopt_long(argc, argv, "d:p:a:P:s:r:b:t:l:D:h", longs, nullptr)) != -1) {
    switch (c) {
      case 'd': o.dest = optarg; break;
      case 'p': o.port = (int)number(optarg, 1, 65535, "--port"); break;
      case 'a': o.sap = optarg; break;
      case 'P': o.sap_port = (int)number(optarg, 1, 65535, "--sap-port"); break;
      case 's':
        // Two pixels share one Cb and one Cr, so an odd width would end in half a group. The 8192
        // limit keeps line numbers and offsets below 0x8000, the bit packetise uses as a flag.
        if (sscanf(optarg, "%dx%d", &o.width, &o.height) != 2 || o.width < 2 || o.height < 1 || o.width > 8192 ||
            o.height > 8192 || o.width % 2)
          bad("--size needs WxH with an even width up to 8192x8192");
        break;
      case 'r': o.fps = (int)number(optarg, 1, 120, "--rate"); break;
      case 'b':
        o.payload = (int)number(optarg, 5, 65000, "--payload");
        break;
      case 'D':
        o.depth = (int)number(optarg, 8, 10, "--depth");
        if (o.depth != 8 && o.depth != 10) bad("--depth needs 8 or 10");
        break;
      case 't': o.seconds = (double)number(optarg, 1, 86400, "--seconds"); break;
      case 'l': o.drop_per_mille = (int)number(optarg, 0, 1000, "--drop"); break;
      case 'h': usage(stdout); exit(0);
      default: bad(std::string("unknown option or missing value: ") + argv[optind - 1]);
    }
  }
  if (optind < argc) bad(std::string("unexpected argument '") + argv[optind] + "'");
  // Called for the check alone: a bad address ends the program here, before the pictures are
  // built.
  address(o.dest, "--dest");
  address(o.sap, "--sap");
  return o;
}

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

void put16(std::vector<uint8_t>& b, unsigned v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}

// Bytes of two pixels (one group: Cb Y Cr Y).
int group_bytes(const Options& o) { return o.depth == 10 ? 5 : 4; }
int line_bytes(const Options& o) { return o.width / 2 * group_bytes(o); }

// Picture k: grey ramp with a white bar at a position that moves with k.
std::vector<uint8_t> picture(const Options& o, int k) {
  const int g = group_bytes(o);
  std::vector<uint8_t> p((size_t)line_bytes(o) * o.height);
  // The bar moves by an eighth of the width per picture: at 1920, picture 3 has it at 720 to 839,
  // 120 pixels wide. Its luma 235 stands out from the ramp, which runs from 16 to 215 there.
  const int bar = (o.width / kPictures) * k;
  for (int y = 0; y < o.height; ++y) {
    uint8_t* line = &p[(size_t)y * line_bytes(o)];
    for (int x = 0; x < o.width; x += 2) {
      unsigned luma = (x >= bar && x < bar + o.width / 16) ? 235 : (unsigned)(16 + (x * 200) / o.width);
      unsigned cb = 128, cr = (unsigned)(64 + (y * 128) / o.height);
      uint8_t* q = line + (size_t)x / 2 * g;
      if (o.depth == 8) {
        q[0] = (uint8_t)cb;
        q[1] = (uint8_t)luma;
        q[2] = (uint8_t)cr;
        q[3] = (uint8_t)luma;
      } else {
        // Four 10-bit samples, most significant bit first.
        const uint64_t v = (uint64_t)(cb << 2) << 30 | (uint64_t)(luma << 2) << 20 | (uint64_t)(cr << 2) << 10 | (luma << 2);
        // The 40 bits leave from the top byte down. With cb 128, luma 16 and cr 64 the samples are
        // 512, 64, 256 and 64, and the bytes 0x80, 0x04, 0x04, 0x00, 0x40.
        for (int i = 0; i < 5; ++i) q[i] = (uint8_t)(v >> (8 * (4 - i)));
      }
    }
  }
  return p;
}

// A prepared datagram whose first 14 bytes main overwrites each time its picture comes round;
// segment headers and pixels stay as built.
struct Datagram {
  std::vector<uint8_t> bytes;
  int line;  // last line it touches: pacing goal
};

// The datagrams of one picture: segments packed in line order, several per
// datagram, a line split where the datagram is full.
std::vector<Datagram> packetise(const Options& o, const std::vector<uint8_t>& pic) {
  std::vector<Datagram> out;
  const int stride = line_bytes(o), g = group_bytes(o);
  int line = 0, offset = 0;  // offset in pixels
  while (line < o.height) {
    struct Seg { int len, line, offset; };
    std::vector<Seg> segs;
    int room = o.payload;
    int l = line, off = offset;
    while (l < o.height && room >= g + 6) {
      int left = (o.width - off) / 2 * g;
      // Cuts to whole groups, since the offset field counts pixels and cannot point inside one:
      // (1428 - 6) / 4 * 4 = 1420.
      int len = std::min(left, (room - 6) / g * g);
      if (len <= 0) break;
      segs.push_back({len, l, off});
      room -= len + 6;
      off += len / g * 2;
      if (off >= o.width) {
        off = 0;
        ++l;
      }
    }
    Datagram d;
    d.bytes.reserve(12 + 2 + segs.size() * 6 + o.payload);
    d.bytes.resize(12);  // RTP header filled at send time
    put16(d.bytes, 0);   // extended sequence number, filled at send time
    // All segment headers come before the first pixel byte. The 0x8000 bit in the offset field
    // says that another header follows, so the last one must leave it clear.
    for (size_t i = 0; i < segs.size(); ++i) {
      put16(d.bytes, (unsigned)segs[i].len);
      put16(d.bytes, (unsigned)segs[i].line);
      put16(d.bytes, (unsigned)segs[i].offset | (i + 1 < segs.size() ? 0x8000u : 0u));
    }
    for (const Seg& s : segs) {
      const uint8_t* src = &pic[(size_t)s.line * stride + (size_t)s.offset / 2 * g];
      d.bytes.insert(d.bytes.end(), src, src + s.len);
    }
    d.line = segs.back().line;
    out.push_back(std::move(d));
    line = l;
    offset = off;
  }
  return out;
}

std::vector<uint8_t> announcement(const Options& o, bool deletion) {
  char sdp[1024];
  // An IPv4 group address in the SDP connection line needs a TTL, hence the "/1", which agrees
  // with the TTL main sets on the socket.
  snprintf(sdp, sizeof(sdp),
           "v=0\r\no=- 1 1 IN IP4 %s\r\ns=raw_rtp_sender\r\nc=IN IP4 %s%s\r\nt=0 0\r\nm=video %d RTP/AVP 96\r\n"
           "a=rtpmap:96 raw/90000\r\na=fmtp:96 sampling=YCbCr-4:2:2; width=%d; height=%d; depth=%d\r\n",
           o.dest.c_str(), o.dest.c_str(), (ntohl(address(o.dest, "--dest")) >> 28) == 14 ? "/1" : "", o.port,
           o.width, o.height, o.depth);
  // Only the deletion bit differs between announcement and goodbye; the identifier and source
  // bytes stay the same, which lets a listener tie the deletion to its session.
  std::vector<uint8_t> b = {(uint8_t)(0x20 | (deletion ? 0x04 : 0)), 0, 0x5A, 0x82, 127, 0, 0, 1};
  const char type[] = "application/sdp";
  b.insert(b.end(), type, type + sizeof(type));  // with its zero byte
  b.insert(b.end(), sdp, sdp + strlen(sdp));
  return b;
}

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

void sleep_until(int64_t ns) {
  timespec t{(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);

  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    perror("socket");
    return 1;
  }
  int big = 8 << 20, ttl = 1;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
  sockaddr_in video{}, sap{};
  video.sin_family = sap.sin_family = AF_INET;
  video.sin_addr.s_addr = address(o.dest, "--dest");
  video.sin_port = htons((uint16_t)o.port);
  sap.sin_addr.s_addr = address(o.sap, "--sap");
  sap.sin_port = htons((uint16_t)o.sap_port);

  std::vector<std::vector<Datagram>> pictures;
  // Building ahead costs memory, about 4.1 MB of pixels for each picture at the defaults, but
  // leaves the sending loop with little more than header writes.
  for (int k = 0; k < kPictures; ++k) pictures.push_back(packetise(o, picture(o, k)));
  const std::vector<uint8_t> announce = announcement(o, false);

  const int64_t period = 1000000000LL / o.fps;
  const int64_t start = now_ns();
  const int64_t end = start + (int64_t)(o.seconds * 1e9);
  int64_t next_sap = start;
  uint32_t seq = 0, sent = 0, dropped = 0, pictures_sent = 0;
  uint32_t drop_state = 12345;
  for (int64_t n = 0; !g_stop; ++n) {
    // Start times are derived from n and not from the previous picture's end, so delays do not add
    // up; after one, sleep_until returns at once until the schedule is met again.
    const int64_t t0 = start + n * period;
    if (t0 >= end) break;
    if (t0 >= next_sap) {
      sendto(s, announce.data(), announce.size(), 0, (sockaddr*)&sap, sizeof(sap));
      next_sap += kSapIntervalMs * 1000000LL;
    }
    std::vector<Datagram>& pic = pictures[n % kPictures];
    // Picture time in 90 kHz units, shared by all datagrams of the picture: steps of 3600 at 25
    // pictures a second. Dividing the whole product keeps rates such as 7 from drifting.
    const uint32_t ts = (uint32_t)(n * 90000 / o.fps);
    // Lines spread over 90% of the picture period: a sender at line rate.
    const int64_t line_ns = period * 9 / 10 / o.height;
    // Matches no group of lines, so the first datagram of a picture waits for its time; without
    // that wait the pictures would run into each other.
    int paced_line = -1;
    for (size_t i = 0; i < pic.size(); ++i) {
      Datagram& d = pic[i];
      uint8_t* h = d.bytes.data();
      const bool last = i + 1 == pic.size();
      h[0] = 0x80;
      h[1] = (uint8_t)((last ? 0x80 : 0) | 96);
      h[2] = (uint8_t)(seq >> 8);
      h[3] = (uint8_t)seq;
      h[4] = (uint8_t)(ts >> 24);
      h[5] = (uint8_t)(ts >> 16);
      h[6] = (uint8_t)(ts >> 8);
      h[7] = (uint8_t)ts;
      h[8] = 0x13;
      h[9] = 0x57;
      h[10] = 0x9B;
      h[11] = 0xDF;
      h[12] = (uint8_t)(seq >> 24);
      h[13] = (uint8_t)(seq >> 16);
      // Counted before the drop test, so a dropped datagram leaves a gap in the sequence numbers
      // as real loss would.
      ++seq;
      if (d.line / 8 != paced_line) {
        // Every 8 lines: wait for their time.
        paced_line = d.line / 8;
        // At 1080p25 a line gets 40 ms * 9 / 10 / 1080 = 33333 ns, so groups of eight lines go out
        // about 0.27 ms apart.
        sleep_until(t0 + (int64_t)d.line * line_ns);
      }
      drop_state = drop_state * 1103515245u + 12345u;
      // Tests the higher bits, as the low bits of this generator repeat quickly. The fixed seed
      // makes the same options drop the same datagrams in each run.
      if (o.drop_per_mille && (drop_state >> 16) % 1000 < (uint32_t)o.drop_per_mille) {
        dropped++;
        continue;
      }
      if (sendto(s, d.bytes.data(), d.bytes.size(), 0, (sockaddr*)&video, sizeof(video)) > 0) sent++;
    }
    pictures_sent++;
  }
  // Reached both at the time limit and after a signal, so listeners can remove the session without
  // waiting for it to expire.
  const std::vector<uint8_t> bye = announcement(o, true);
  sendto(s, bye.data(), bye.size(), 0, (sockaddr*)&sap, sizeof(sap));
  fprintf(stderr, "%s: %u pictures, %u datagrams sent, %u dropped on purpose\n", kProgram, pictures_sent, sent,
          dropped);
  close(s);
  return 0;
}
