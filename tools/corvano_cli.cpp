// corvano-cli: a command-line host of the engine. It loads libcorvano64.so by
// name exactly as the player does, runs one instance from its options and
// prints the engine's statistics once a second until Ctrl-C or the time
// limit. Useful on servers without a display, in scripts and in tests.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

extern "C" {
#include <libavcodec/codec_id.h>  // codec numbers only: the engine reports FFmpeg's ids
}

#include "cli_window.h"
#include "corvanoapi.h"

namespace {

constexpr const char* kProgram = "corvano-cli";
constexpr const char* kEngineLibrary = "libcorvano64.so";
constexpr int kDefaultRtspPort = 554;
constexpr int kDefaultRtmpPort = 1935;
// These two masks name both actions of a live run and both of a playback run. main hands one of
// them to Corvano_stop whatever was actually started, so an action added to a start mask must be
// added here too.
constexpr int kStopMask = (1 << STREAMING_BIT) | (1 << RECORD_BIT);
constexpr int kPlayStopMask = (1 << PLAYBACK_BIT) | (1 << PLAYBACK_STREAMING_BIT);
constexpr int kDefaultWindowWidth = 640;
constexpr int kDefaultWindowHeight = 480;

struct ProtocolName {
  const char* name;
  int protocol;
};

// parse_protocol scans this table from the top, so a name must be unique but a protocol need not
// be: "board" and "raw-h265" both select Protocol_RAW_H265.
const ProtocolName kProtocols[] = {
    {"udpts", Protocol_UDPTS},       {"rtp", Protocol_RTPUDP},     {"rtsp-udp", Protocol_RTSPUDP},
    {"rtsp-tcp", Protocol_RTSPTCP},  {"rtmp", Protocol_RTMP},      {"split", Protocol_Split},
    {"http", Protocol_HTTP},         {"raw-h265", Protocol_RAW_H265}, {"raw-h264", Protocol_RAW_H264},
    {"gige", Protocol_Gige},         {"stan82", Protocol_Stan82},     {"board", Protocol_RAW_H265},
};

// The defaults double as "not given" marks, and the later checks depend on them. Ports use 0,
// which is free because the parser accepts only 1 to 65535; the protocol, tag and seek use -1,
// because 0 is a valid value for them. All IPv4 addresses are kept in host order. The strings must
// outlive the setup structures in main, which point into them.
struct Options {
  int protocol = -1;
  int port = 0;
  uint32_t group = 0;  // host order
  std::string host;
  int server_port = 0;
  std::string path;
  std::string url;
  int payload = RTP_P_TYPE_H264;
  int delay_ms = 0;
  std::string record_dir;
  std::string record_name;
  int record_index = 0;
  long tag_after = -1;      // seconds after the start; -1: no tag
  std::string play_file;    // play this recording instead of a live input
  int play_reverse = 0, play_speed = PLAYER_SPD_NORMAL, play_loop = 0, resend_only = 0;
  long play_seek = -1;
  uint32_t resend_ip = 0;
  int resend_port = 0;
  uint32_t log_bits = 0;
  int hw_acc = 0;
  int deinterlace = 0;
  int stabilizer = 0;  // 0 off, 1 or 2
  long seconds = 0;  // 0: until Ctrl-C
  int window_w = 0, window_h = 0;  // 0: no window (headless)
  std::string background;  // encoder board: PNG shown until a background comes
  int pace = 0;            // encoder board: pacing controller on
  uint32_t reencode_ip = 0;  // split: re-encode and send MPEG-TS here
  int reencode_port = 0;
  uint32_t route_ip = 0;  // split: relay the raw datagrams here
  int route_port = 0;
};

void usage(FILE* out) {
  fprintf(out,
          "Usage: %s --protocol P [options]\n"
          "Runs one engine instance (without a window unless --window) and prints its\n"
          "statistics once a second until Ctrl-C (or --seconds).\n"
          "\n"
          "Input:\n"
          "  -p, --protocol P      udpts, rtp, rtsp-udp, rtsp-tcp, rtmp, http, raw-h264,\n"
          "                        split, raw-h265 or board (encoder board), gige, stan82,\n"
          "                        or the protocol number\n"
          "  -P, --port N          local UDP receive port (udpts, rtp, raw-h264, ...)\n"
          "  -g, --group ADDR      multicast group to join (or a unicast address); stan82:\n"
          "                        the SAP announcement group (e.g. 224.2.127.254)\n"
          "  -H, --host HOST       RTSP or RTMP server\n"
          "  -S, --server-port N   RTSP or RTMP server port (default 554 / 1935)\n"
          "  -a, --path PATH       RTSP path or RTMP stream key\n"
          "  -u, --url URL         the whole URL (http)\n"
          "  -t, --payload T       RTP payload: h264 (default), h265, stan82\n"
          "Processing:\n"
          "  -d, --delay MS        wanted display delay in milliseconds\n"
          "  -r, --record DIR      record the stream into folder DIR (gige: the raw\n"
          "                        pictures, DYYYY_MM_DDTHH_MM_SS.yuv)\n"
          "      --record-name N   name the recording N.ts (default: the start time)\n"
          "      --record-index    keep a tag index (N.sdx) beside the recording\n"
          "      --tag SEC         send a tag SEC seconds after the start (recording or\n"
          "                        playback)\n"
          "Playback (instead of an input):\n"
          "      --play FILE       play the recording FILE (.ts; trick modes with its .sdx)\n"
          "      --reverse         play backwards from the end\n"
          "      --speed N         0 pause, 1 normal, 2..6 fast\n"
          "      --seek SEC        jump to second SEC once playing\n"
          "      --loop            start again at the end\n"
          "      --resend ADDR:PORT  re-send the recording as MPEG-TS over UDP as well\n"
          "      --resend-only     only re-send, show nothing\n"
          "  -l, --log-bits MASK   log channel mask (decimal or 0x hex); files go to the\n"
          "                        current directory\n"
          "      --hw-acc          ask for hardware decoding\n"
          "      --deinterlace     deinterlace decoded video\n"
          "      --stabilizer N    steady a shaky picture with stabiliser 1 or 2\n"
          "                        (0: off, the default); needs --window\n"
          "      --window [WxH]    show the pictures in an X11 window of this program\n"
          "                        (client size WxH, default 640x480)\n"
          "      --background PNG  encoder board (raw-h265 or board): picture shown\n"
          "                        until the board sends a background\n"
          "      --pace            encoder board: even out the frames with the pacing\n"
          "                        controller (starts about a second late)\n"
          "      --reencode A:PORT split: re-encode the combined picture as H.264 and send\n"
          "                        it as MPEG-TS over UDP to A:PORT\n"
          "      --route A:PORT    split: relay every received datagram to A:PORT\n"
          "      --gige-packet-ring  gige: read the kernel's packet ring instead of the UDP\n"
          "                        socket (root or CAP_NET_RAW; bypasses the firewall)\n"
          "Run:\n"
          "  -s, --seconds N       stop after N seconds\n"
          "  -h, --help            this text\n",
          kProgram);
}

// One clear line and a non-zero exit for anything wrong on the command line.
[[noreturn]] void bad_argument(const char* fmt, const char* what) {
  fprintf(stderr, "%s: ", kProgram);
  // fmt has to hold exactly one %s. Fixed messages, and texts that quote user input, are passed as
  // the argument of a plain "%s", so a percent sign typed by the user is printed and not
  // interpreted.
  fprintf(stderr, fmt, what);
  fprintf(stderr, " (see --help)\n");
  exit(2);
}

// Returns only a value within lo and hi; anything else ends the program through bad_argument. Base
// 0 lets strtol read decimal, 0x hex and leading-zero octal, so "0x10" gives 16 and "010" gives 8.
long parse_number(const char* text, long lo, long hi, const char* option) {
  char* end = nullptr;
  long v = strtol(text, &end, 0);
  // The three kinds of bad text are caught together: an empty string, trailing characters such as
  // "80x", and values out of range. On overflow strtol returns the largest or smallest long, which
  // then fails the range test as well.
  if (!*text || *end || v < lo || v > hi) {
    std::string what = std::string(option) + " needs a number from " + std::to_string(lo) + " to " +
                       std::to_string(hi) + ", not '" + text + "'";
    bad_argument("%s", what.c_str());
  }
  return v;
}

// Names are tried first, then a plain decimal number from 0 to Protocol_Stan82. No return follows
// the last call because bad_argument never comes back; the same holds in parse_payload.
int parse_protocol(const char* text) {
  for (const ProtocolName& p : kProtocols) {
    if (strcmp(text, p.name) == 0) return p.protocol;
  }
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (*text && !*end && v >= 0 && v <= Protocol_Stan82) return (int)v;
  bad_argument("unknown protocol '%s'", text);
}

int parse_payload(const char* text) {
  if (strcmp(text, "h265") == 0) return RTP_P_TYPE_H265;
  if (strcmp(text, "h264") == 0) return RTP_P_TYPE_H264;
  if (strcmp(text, "stan82") == 0) return RTP_P_TYPE_STAN82;
  bad_argument("unknown RTP payload '%s'", text);
}

uint32_t parse_ipv4(const char* text) {
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) bad_argument("'%s' is not an IPv4 address", text);
  return ntohl(a.s_addr);
}

// "A.B.C.D:PORT" into a host-order address and a port.
void parse_destination(const char* text, const char* option, uint32_t* ip, int* port) {
  std::string t(text);
  size_t colon = t.rfind(':');
  if (colon == std::string::npos) bad_argument("%s needs ADDRESS:PORT", option);
  *ip = parse_ipv4(t.substr(0, colon).c_str());
  *port = (int)parse_number(t.c_str() + colon + 1, 1, 65535, option);
}

// Works in two stages: the loop only converts single values, and the checks after it judge
// combinations, so the options may come in any order. Playback returns early with its own checks;
// everything below that return concerns live input. An Options value is returned only if no check
// failed, because each failure exits with status 2.
Options parse_options(int argc, char** argv) {
  // Long options without a short letter start at 1000, above any character code, so their return
  // values cannot collide with letters such as 'p' in the switch.
  enum { kHwAcc = 1000, kDeinterlace, kWindow, kStabilizer, kBackground, kPace, kRecordName, kRecordIndex, kTag,
         kPlay, kReverse, kSpeed, kSeek, kLoop, kResend, kResendOnly, kReencode, kRoute, kGigeRing };
  static const option kLong[] = {
      {"protocol", required_argument, nullptr, 'p'}, {"port", required_argument, nullptr, 'P'},
      {"group", required_argument, nullptr, 'g'},    {"host", required_argument, nullptr, 'H'},
      {"server-port", required_argument, nullptr, 'S'}, {"path", required_argument, nullptr, 'a'},
      {"url", required_argument, nullptr, 'u'},      {"payload", required_argument, nullptr, 't'},
      {"delay", required_argument, nullptr, 'd'},    {"record", required_argument, nullptr, 'r'},
      {"log-bits", required_argument, nullptr, 'l'}, {"hw-acc", no_argument, nullptr, kHwAcc},
      {"deinterlace", no_argument, nullptr, kDeinterlace}, {"seconds", required_argument, nullptr, 's'},
      {"window", optional_argument, nullptr, kWindow},
      {"stabilizer", required_argument, nullptr, kStabilizer},
      {"background", required_argument, nullptr, kBackground}, {"pace", no_argument, nullptr, kPace},
      {"record-name", required_argument, nullptr, kRecordName}, {"record-index", no_argument, nullptr, kRecordIndex},
      {"tag", required_argument, nullptr, kTag},     {"play", required_argument, nullptr, kPlay},
      {"reverse", no_argument, nullptr, kReverse},   {"speed", required_argument, nullptr, kSpeed},
      {"seek", required_argument, nullptr, kSeek},   {"loop", no_argument, nullptr, kLoop},
      {"resend", required_argument, nullptr, kResend}, {"resend-only", no_argument, nullptr, kResendOnly},
      {"reencode", required_argument, nullptr, kReencode}, {"route", required_argument, nullptr, kRoute},
      {"gige-packet-ring", no_argument, nullptr, kGigeRing},
      {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0},
  };
  Options o;
  opterr = 0;  // our own one-line messages
  int c;
  // The leading colon in the option string makes getopt_long return ':' for a missing value and
  // '?' for an unknown option. Without it both would arrive as '?' and the two messages below
  // could not be told apart.
  while ((c = getopt_long(argc, argv, ":p:P:g:H:S:a:u:t:d:r:l:s:h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'p': o.protocol = parse_protocol(optarg); break;
      case 'P': o.port = (int)parse_number(optarg, 1, 65535, "--port"); break;
      case 'g': o.group = parse_ipv4(optarg); break;
      case 'H': o.host = optarg; break;
      case 'S': o.server_port = (int)parse_number(optarg, 1, 65535, "--server-port"); break;
      case 'a': o.path = optarg; break;
      case 'u': o.url = optarg; break;
      case 't': o.payload = parse_payload(optarg); break;
      case 'd': o.delay_ms = (int)parse_number(optarg, 0, 60000, "--delay"); break;
      case 'r': o.record_dir = optarg; break;
      case 'l': o.log_bits = (uint32_t)parse_number(optarg, 0, 0xFFFFFFFFL, "--log-bits"); break;
      case kHwAcc: o.hw_acc = 1; break;
      case kRecordName: o.record_name = optarg; break;
      case kRecordIndex: o.record_index = 1; break;
      case kTag: o.tag_after = parse_number(optarg, 0, 365L * 24 * 3600, "--tag"); break;
      case kPlay: o.play_file = optarg; break;
      case kReverse: o.play_reverse = 1; break;
      case kSpeed: o.play_speed = (int)parse_number(optarg, PLAYER_SPD_PAUSE, PLAYER_SPD_FAST, "--speed"); break;
      case kSeek: o.play_seek = parse_number(optarg, 0, 0xFFFFFF, "--seek"); break;
      case kLoop: o.play_loop = 1; break;
      case kResendOnly: o.resend_only = 1; break;
      case kResend: {
        std::string a = optarg;
        size_t colon = a.rfind(':');
        if (colon == std::string::npos) bad_argument("--resend needs ADDR:PORT, not '%s'", optarg);
        o.resend_port = (int)parse_number(a.c_str() + colon + 1, 1, 65535, "--resend port");
        o.resend_ip = parse_ipv4(a.substr(0, colon).c_str());
        break;
      }
      case kDeinterlace: o.deinterlace = 1; break;
      case kStabilizer: o.stabilizer = (int)parse_number(optarg, 0, 2, "--stabilizer"); break;
      case kWindow: {
        // The size may follow as "--window=WxH" or as the next argument.
        const char* size = optarg;
        // For an optional argument getopt_long fills optarg only in the "=" form. In "--window
        // 800x600 --pace" the size is therefore taken from argv by hand, and optind is moved past
        // it so that it is not reported later as an unexpected argument. A following word that
        // begins with '-' is left alone as the next option.
        if (!size && optind < argc && argv[optind][0] != '-') size = argv[optind++];
        o.window_w = kDefaultWindowWidth;
        o.window_h = kDefaultWindowHeight;
        // The defaults are set first and stay in force when no size was given. A given text must
        // parse completely, or the program ends here.
        if (size && !parse_window_size(size, &o.window_w, &o.window_h))
          bad_argument("--window needs a size WxH from 16x16 to 8192x8192, not '%s'", size);
        break;
      }
      case kReencode: parse_destination(optarg, "--reencode", &o.reencode_ip, &o.reencode_port); break;
      case kRoute: parse_destination(optarg, "--route", &o.route_ip, &o.route_port); break;
      // Read by the engine's GigE input when it starts.
      case kGigeRing: setenv("CORVANO_GIGE_PACKET_RING", "1", 1); break;
      case 's': o.seconds = parse_number(optarg, 1, 365L * 24 * 3600, "--seconds"); break;
      case kBackground: o.background = optarg; break;
      case kPace: o.pace = 1; break;
      case 'h':
        usage(stdout);
        exit(0);
      case ':': bad_argument("option %s needs a value", argv[optind - 1]);
      default: bad_argument("unknown option %s", argv[optind - 1]);
    }
  }
  // getopt_long moves words that are not options to the end of argv, so after the loop optind
  // points at the first leftover, if there is one.
  if (optind < argc) bad_argument("unexpected argument '%s'", argv[optind]);
  if (!o.play_file.empty()) {
    // The comparison is >= because the terminating zero needs a byte too: main copies size() + 1
    // bytes into this array. The sizeof operand is never evaluated, so no structure is built.
    if (o.play_file.size() >= sizeof(playback_setup_t{}.file_name)) bad_argument("%s", "--play file name is too long");
    if (o.protocol >= 0) bad_argument("%s", "--play and --protocol exclude each other");
    if (o.resend_only && !o.resend_port) bad_argument("%s", "--resend-only needs --resend");
    return o;
  }
  // Seek is compared with >= 0 and not tested for truth, because --seek 0 is a real request and -1
  // means none.
  if (o.resend_port || o.play_reverse || o.play_loop || o.play_seek >= 0)
    bad_argument("%s", "playback options need --play");
  if (o.protocol < 0) bad_argument("%s", "no --protocol given");

  switch (o.protocol) {
    case Protocol_RTSPUDP:
    case Protocol_RTSPTCP:
    case Protocol_RTMP:
      if (o.host.empty() || o.path.empty()) bad_argument("%s", "RTSP and RTMP need --host and --path");
      // The default port can be filled in only here, once the protocol is known, because
      // --server-port may come before or after --protocol.
      if (!o.server_port) o.server_port = o.protocol == Protocol_RTMP ? kDefaultRtmpPort : kDefaultRtspPort;
      break;
    case Protocol_HTTP:
      if (o.url.empty()) bad_argument("%s", "HTTP needs --url");
      break;
    case Protocol_Stan82:
      // Address, port and picture size come from the SAP announcements;
      // --group picks the announcement group (default: any local address).
      break;
    // Any protocol not named above receives on a local port, and there is no default for it. A new
    // protocol that needs no port must get its own case, or it is refused here.
    default:
      if (!o.port) bad_argument("%s", "this protocol needs --port");
      break;
  }
  // Only pictures on their way to a window pass a stabiliser.
  if (o.stabilizer && !o.window_w) bad_argument("%s", "--stabilizer needs --window");
  if ((o.reencode_port || o.route_port) && o.protocol != Protocol_Split)
    bad_argument("%s", "--reencode and --route need --protocol split");
  // Keeps the memcpy of the folder name in main within its array, terminating zero included.
  // Playback has returned by now, which is fine because main ignores the record folder when
  // playing.
  if (o.record_dir.size() >= sizeof(record_setup_t{}.directory_path))
    bad_argument("%s", "--record folder name is too long");
  return o;
}

// The only state shared with the signal handler. volatile sig_atomic_t is the type the language
// allows a handler to write, so the handler just sets it and the main loop does the printing and
// closing.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void install_signal_handlers() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  // A second Ctrl-C kills at once should closing ever hang.
  sa.sa_flags = SA_RESETHAND;
  // No other signal is blocked while the handler runs. The reset flag works per signal, so a
  // SIGTERM after one Ctrl-C still reaches the handler the first time.
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Returns null for an id that is not in the list; codec_text turns that into "#" and the number,
// so an unfamiliar codec still shows up in the statistics.
const char* codec_name(int id) {
  switch (id) {
    case AV_CODEC_ID_NONE: return "-";
    case AV_CODEC_ID_H264: return "h264";
    case AV_CODEC_ID_HEVC: return "hevc";
    case AV_CODEC_ID_MPEG2VIDEO: return "mpeg2";
    case AV_CODEC_ID_MPEG4: return "mpeg4";
    case AV_CODEC_ID_MJPEG: return "mjpeg";
    case AV_CODEC_ID_RAWVIDEO: return "raw";
    case AV_CODEC_ID_MP2: return "mp2";
    case AV_CODEC_ID_MP3: return "mp3";
    case AV_CODEC_ID_AAC: return "aac";
    case AV_CODEC_ID_AC3: return "ac3";
    case AV_CODEC_ID_OPUS: return "opus";
    case AV_CODEC_ID_PCM_S16LE: return "pcm";
    default: return nullptr;
  }
}

std::string codec_text(int id) {
  const char* n = codec_name(id);
  return n ? n : "#" + std::to_string(id);
}

// Joins the names of the set bits with "+" in table order, for example "stream+record". The API
// constants are bit positions and not masks, hence the shift. A mask with none of the four bits
// gives "none".
std::string actions_text(int mask) {
  static const struct {
    int bit;
    const char* name;
  } kNames[] = {{PLAYBACK_BIT, "playback"},
                {PLAYBACK_STREAMING_BIT, "restream"},
                {STREAMING_BIT, "stream"},
                {RECORD_BIT, "record"}};
  std::string s;
  for (const auto& n : kNames) {
    if (!(mask & (1 << n.bit))) continue;
    if (!s.empty()) s += "+";
    s += n.name;
  }
  return s.empty() ? "none" : s;
}

void print_playback(long second, const corvano_info_t& i) {
  static const char* const kState[] = {"off", "playing", "paused", "end", "start"};
  const player_sdx_status& p = i.player_info;
  // The state comes from the engine and indexes a table of five, so it is range-checked first and
  // shown as "?" when outside 0 to 4.
  printf("[%4lds] actions=%s playback=%s second=%d/%d direction=%s speed=%d recording=%d shown=%d\n", second,
         actions_text(i.action_bit).c_str(), p.state >= 0 && p.state <= 4 ? kState[p.state] : "?", p.second,
         p.total_second, p.direction ? "back" : "forward", p.speed, p.is_recording, i.get_strm_info.inp_disp_frames);
  // stdout is fully buffered when it goes to a pipe or file, so without the flush a script would
  // not see the lines as they come.
  fflush(stdout);
}

void print_info(long second, const corvano_info_t& i) {
  const get_stream_info& s = i.get_strm_info;
  printf("[%4lds] actions=%s size=%dx%d fps=%d kbit/s=%d decoded=%d shown=%d errors=%d video=%s", second,
         actions_text(i.action_bit).c_str(), i.inp_width, i.inp_height, s.inp_fps, s.imp_bitrate, s.inp_dec_frame,
         s.inp_disp_frames, s.inp_dec_error, codec_text(s.v_codec).c_str());
  // Codec id 0 is AV_CODEC_ID_NONE, so the audio details are printed only when the engine has
  // reported an audio codec.
  if (s.a_codec)
    printf(" audio=%s/%dHz/%dch packets=%d", codec_text(s.a_codec).c_str(), s.a_sample_rate, s.a_channles,
           s.a_bitrate);
  else
    printf(" audio=-");
  printf(" data=%d packets/%d B", s.d_packets, s.d_bitrate);
  if (s.transcode_tx_frames) printf(" reencoded=%d", s.transcode_tx_frames);
  printf("\n");
  fflush(stdout);
}

// The text fields of the result are pointers into o, not copies, so o must stay alive and
// unchanged while the structure is in use. main passes its own Options, which lasts until the end
// of the program. Fields not set here are zero or null.
streaming_setup_t stream_setup(const Options& o) {
  streaming_setup_t s{};
  s.protocol = o.protocol;
  s.port = o.port;
  s.multicast_addr = o.group;
  s.delay_frame_ms = o.delay_ms;
  s.src_app = STREAMING_APP;
  s.hw_acc = o.hw_acc;
  s.rtp_payload_type = o.payload;
  s.deinterlace_flag = o.deinterlace;
  s.pid_controler_enable = o.pace;
  s.background_path = o.background.empty() ? nullptr : o.background.c_str();
  // A destination port is what switches split mode's re-encoding on.
  s.dst_ip = o.reencode_ip;
  s.dst_port = o.reencode_port;
  switch (o.protocol) {
    case Protocol_RTSPUDP:
    case Protocol_RTSPTCP:
      s.rtsp_url = o.host.c_str();
      s.rtsp_sdp = o.path.c_str();
      s.rtsp_port = o.server_port;
      break;
    case Protocol_RTMP:
      s.rtmp_url = o.host.c_str();
      s.rtmp_sdp = o.path.c_str();
      s.rtmp_port = o.server_port;
      break;
    case Protocol_HTTP:
      // HTTP has no field of its own here: the whole URL travels in rtsp_url, while for RTSP that
      // field holds only the host.
      s.rtsp_url = o.url.c_str();
      break;
    default:
      break;
  }
  return s;
}

// Splits the time as nanosleep requires, with nanoseconds below one second: 1500 ms becomes 1 s
// and 500000000 ns. A signal ends the sleep early and the rest is not slept, so the main loop sees
// g_stop without delay.
void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// The monotonic clock does not jump when the system time is set, so the statistics intervals and
// the --seconds limit stay true.
double monotonic_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

}  // namespace

// Options are parsed before the engine is loaded, so --help and argument errors work without the
// library. After that the order is load, window, open instance, set parameters, start, poll, then
// stop, close and unload. A failure before the instance exists returns 1 directly; a failed start
// still passes through the common shutdown at the end.
int main(int argc, char** argv) {
  Options o = parse_options(argc, argv);

  // A name without a slash is looked up on the dynamic loader's search path. RTLD_NOW resolves all
  // functions at once, so an unresolved symbol is reported here and not in the middle of a run.
  void* lib = dlopen(kEngineLibrary, RTLD_NOW);
  if (!lib) {
    fprintf(stderr, "%s: cannot load the engine: %s\n", kProgram, dlerror());
    return 1;
  }
  auto get_handle = reinterpret_cast<corvano_get_handle_fn>(dlsym(lib, "corvano_get_handle"));
  corvano_t* api = get_handle ? get_handle() : nullptr;
  if (!api) {
    fprintf(stderr, "%s: %s has no corvano_get_handle\n", kProgram, kEngineLibrary);
    dlclose(lib);
    return 1;
  }
  int32_t version = 0;
  api->Corvano_get_dll_ver(&version);
  printf("corvano engine version %d\n", version);
  fflush(stdout);

  install_signal_handlers();
  cli_window_t window;
  if (o.window_w) {
    std::string why;
    if (!window.open(o.window_w, o.window_h, kProgram, &why)) {
      fprintf(stderr, "%s: --window: %s\n", kProgram, why.c_str());
      dlclose(lib);
      return 1;
    }
  }
  corvano_setup_t setup{};
  setup.hw_acc = o.hw_acc;
  // Without --window the window was never opened and its id is still 0, which is how the engine is
  // given no window.
  setup.hwnd = window.id();
  corvano_handle_t h = 0;
  if (api->Corvano_open(setup, &h) != 0 || !h) {
    fprintf(stderr, "%s: the engine could not open an instance\n", kProgram);
    dlclose(lib);
    return 1;
  }
  api->Corvano_set_log_bits(h, o.log_bits);
  api->Corvano_set_hw_acc(h, o.hw_acc);
  if (o.stabilizer) {
    api->Corvano_set_stabilizer(h, stabilizer_params_t{o.stabilizer});
    // The state is read back so that the printed line shows what the engine reports, not merely
    // what was asked for.
    stabilizer_params_t got{0};
    api->Corvano_get_stabilizer(h, &got);
    printf("stabilizer %d of %d\n", got.state, api->Corvano_get_stabilizer_alg_cnt(h));
    fflush(stdout);
  }
  const bool playing = !o.play_file.empty();
  // Collects the action bits to start. They are not started in one call: the code below takes
  // restreaming first, then recording, then whatever remains.
  int mask = 0;
  if (playing) {
    playback_setup_t pb{};
    memcpy(pb.file_name, o.play_file.c_str(), o.play_file.size() + 1);
    pb.is_trick_mode = 1;
    pb.direction = o.play_reverse ? PLAYER_DIR_PREVWARD : PLAYER_DIR_FORWARD;
    pb.speed = o.play_speed;
    pb.loop_playback = o.play_loop;
    pb.ip = (int32_t)o.resend_ip;
    pb.port = o.resend_port;
    // Without a resend port playback is display only. With one it is both, unless --resend-only
    // drops the display; parse_options has already refused --resend-only without --resend.
    pb.play_type = !o.resend_port ? DISPLAY : o.resend_only ? STREAM : DISPLAY_AND_STREAM;
    api->Corvano_set_playback_param(h, pb);
    // The stream socket exists before the file is opened.
    if (o.resend_port) mask |= 1 << PLAYBACK_STREAMING_BIT;
    mask |= 1 << PLAYBACK_BIT;
  } else {
    api->Corvano_set_streaming_param(h, stream_setup(o));
    if (o.route_port) api->Corvano_set_route_stream(h, 1, o.route_ip, o.route_port);
    mask = 1 << STREAMING_BIT;
  }
  if (!playing && !o.record_dir.empty()) {
    record_setup_t r{};
    memcpy(r.directory_path, o.record_dir.c_str(), o.record_dir.size() + 1);
    // A null name asks for the default one, which the help text gives as the start time. Otherwise
    // the pointer refers to the string inside o.
    r.file_name = o.record_name.empty() ? nullptr : o.record_name.c_str();
    r.is_trick_mode = o.record_index;
    api->Corvano_set_record_param(h, r);
    mask |= 1 << RECORD_BIT;
  }

  int rc = 0;
  if (playing && (mask & (1 << PLAYBACK_STREAMING_BIT))) api->Corvano_start(h, 1 << PLAYBACK_STREAMING_BIT);
  // An input that cannot record refuses the record bit: said, and the
  // stream runs without it.
  if ((mask & (1 << RECORD_BIT)) && api->Corvano_start(h, 1 << RECORD_BIT) != 0)
    fprintf(stderr, "%s: protocol %d cannot record; streaming without recording\n", kProgram, o.protocol);
  // The restream and record bits were dealt with above, so they are masked out. A live run with
  // recording has the stream and record bits set and starts just the stream bit here; its result
  // alone decides whether the run goes on.
  const int started = api->Corvano_start(h, mask & ~(1 << PLAYBACK_STREAMING_BIT | 1 << RECORD_BIT));
  if (started != 0) {
    if (started == CORVANO_ERR_PORT_IN_USE && o.protocol == Protocol_RTPUDP)
      fprintf(stderr, "%s: UDP port %d or %d (RTCP) is in use by another program\n", kProgram, o.port, o.port + 1);
    else if (started == CORVANO_ERR_PORT_IN_USE)
      fprintf(stderr, "%s: UDP port %d is in use by another program\n", kProgram, o.port);
    else if (playing)
      fprintf(stderr, "%s: cannot play '%s'\n", kProgram, o.play_file.c_str());
    else
      fprintf(stderr, "%s: the engine has no input for protocol %d in this build\n", kProgram, o.protocol);
    rc = 1;
  } else {
    // Time counts from the successful start, so loading and opening the engine do not use up
    // --seconds.
    double t0 = monotonic_s();
    long printed = 0;
    bool window_closed = false;
    while (!g_stop) {
      sleep_ms(100);
      // The assignment inside the condition is intended: the result is kept to choose the closing
      // message after the loop.
      if ((window_closed = window.pump())) break;
      double elapsed = monotonic_s() - t0;
      // printed holds the last whole second reported. With polls every 100 ms, an elapsed time of
      // 3.04 is the first to exceed 2 as a whole number and prints second 3. After a stall from 2
      // to 5.2 seconds one line for 5 appears, not three.
      if ((long)elapsed > printed) {
        printed = (long)elapsed;
        corvano_info_t info{};
        api->Corvano_get_info(h, &info, 0);
        if (playing)
          print_playback(printed, info);
        else
          print_info(printed, info);
        // printed only grows, so this holds for at most one pass and the seek is not repeated. It
        // is sent with the first statistics line, when playback has been running for about a
        // second.
        if (playing && o.play_seek >= 0 && printed == 1) {
          playback_event_t ev{};
          ev.event_type = SEEK_EVENT;
          ev.sec = (int32_t)o.play_seek;
          api->Corvano_set_event(h, ev);
        }
        // This block is first reached with printed at 1 or more, so the added 1 is what lets --tag
        // 0 match at all.
        if (o.tag_after >= 0 && printed == o.tag_after + 1) {
          playback_event_t ev{};
          ev.event_type = playing ? PLAYBACK_TAG_EVENT : RECORD_TAG_EVENT;
          api->Corvano_set_event(h, ev);
        }
      }
      // Tested after the printing, so with --seconds 10 a pass at 10.03 still prints the line for
      // second 10 before the loop ends.
      if (o.seconds && elapsed >= (double)o.seconds) break;
    }
    printf("%s\n", g_stop ? "interrupted: stopping" : window_closed ? "window closed: stopping" : "time is up: stopping");
    fflush(stdout);
  }
  // Also runs when the start failed, because recording or restreaming may have been started before
  // the main action was refused.
  api->Corvano_stop(h, playing ? kPlayStopMask : kStopMask);
  api->Corvano_close(h);
  // The library goes last, since api and the code behind it live in it. The window object is
  // destroyed only when main returns, so the engine has closed its instance before the window it
  // drew into disappears.
  dlclose(lib);
  return rc;
}
