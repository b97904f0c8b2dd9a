/*
 * Turns SDP text into the facts needed to receive one video stream, and decides whether they
 * describe a stream that can be taken. Parsing walks the text line by line, follows the first
 * video section and the attributes of its first payload type, and gathers parameter sets behind
 * start codes. Attribute numbers that do not parse are stored as -1 and refused later by the
 * receivable check, so parsing can succeed for a stream that is then turned down. A separate pass
 * returns the text without that video section.
 */
#include "rtp_sdp.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>

extern "C" {
#include <libavutil/base64.h>
}

namespace {

constexpr int kVideoClock = 90000;
constexpr size_t kMaxParameterSetBytes = 64 * 1024;

std::string upper(std::string s) {
  for (auto& c : s) c = (char)toupper((unsigned char)c);
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && isspace((unsigned char)s[a])) ++a;
  while (b > a && isspace((unsigned char)s[b - 1])) --b;
  return s.substr(a, b - a);
}

// A decimal number that is the whole text, within [lo, hi]; -1 otherwise.
long number(const std::string& s, long lo, long hi) {
  // At most nine digits, so the value fits even a 32-bit long and strtol cannot overflow.
  if (s.empty() || s.size() > 9) return -1;
  for (char c : s)
    if (!isdigit((unsigned char)c)) return -1;
  long v = strtol(s.c_str(), nullptr, 10);
  return v >= lo && v <= hi ? v : -1;
}

// Base64 parameter sets separated by commas, each appended behind a start code.
void add_sets(const std::string& list, std::vector<uint8_t>* out) {
  std::stringstream ss(list);
  std::string one;
  while (std::getline(ss, one, ',')) {
    one = trim(one);
    // An empty or oversized entry is skipped on its own; the entries after it are still tried.
    if (one.empty() || out->size() + one.size() > kMaxParameterSetBytes) continue;
    // Four characters decode to at most three bytes: 8 characters give 6, and the buffer gets 10.
    std::vector<uint8_t> raw(one.size() * 3 / 4 + 4);
    const int n = av_base64_decode(raw.data(), one.c_str(), (int)raw.size());
    if (n <= 0) continue;
    static const uint8_t start[4] = {0, 0, 0, 1};
    out->insert(out->end(), start, start + 4);
    out->insert(out->end(), raw.begin(), raw.begin() + n);
  }
}

}  // namespace

bool rtp_sdp_parse_video(const std::string& sdp, rtp_sdp_video_t* out) {
  rtp_sdp_video_t v;
  std::stringstream lines(sdp);
  std::string line;
  bool in_video = false, found = false;
  std::string vps, sps, pps;
  while (std::getline(lines, line)) {
    // Trimming also removes the carriage return that getline leaves on CRLF text.
    line = trim(line);
    if (line.compare(0, 2, "m=") == 0) {
      std::stringstream m(line.substr(2));
      std::string media, port, proto, fmt;
      m >> media >> port >> proto >> fmt;
      // Each media line ends the section before it, so audio attributes are not read into the
      // video's fields.
      in_video = false;
      if (found || media != "video") {
        v.other_media++;
        continue;
      }
      // "port/count" names a range of ports: the first one is the stream's.
      const long p = number(port.substr(0, port.find('/')), 1, 65535);
      // Extraction stops at blanks, so "m=video 5004/2 RTP/AVP 96 97" gives port 5004 and payload
      // type 96; 97 is ignored.
      const long pt = number(fmt, 0, 127);
      if (p < 0 || pt < 0) return false;
      v.port = (int)p;
      v.payload_type = (int)pt;
      in_video = found = true;
      continue;
    }
    if (!in_video || line.compare(0, 2, "a=") != 0) continue;
    const std::string attr = line.substr(2);
    const size_t colon = attr.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(attr.substr(0, colon));
    const std::string value = attr.substr(colon + 1);
    const size_t space = value.find(' ');
    // A prefix that is no number yields -1, which cannot match here because an accepted payload
    // type is 0 to 127.
    if (space == std::string::npos || number(value.substr(0, space), 0, 127) != v.payload_type) continue;
    const std::string rest = trim(value.substr(space + 1));
    if (name == "rtpmap") {
      // encoding/clock[/channels]
      const size_t slash = rest.find('/');
      v.encoding = upper(rest.substr(0, slash));
      // Without a clock part the rate stays 0, which the receivable check refuses.
      if (slash != std::string::npos) {
        std::string clock = rest.substr(slash + 1);
        clock = clock.substr(0, clock.find('/'));
        v.clock_rate = (int)number(clock, 1, 10000000);
      }
    } else if (name == "fmtp") {
      std::stringstream params(rest);
      std::string kv;
      while (std::getline(params, kv, ';')) {
        // Splits at the first equals sign only, so base64 padding at the end of a value stays in
        // it.
        const size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = lower(trim(kv.substr(0, eq)));
        const std::string val = trim(kv.substr(eq + 1));
        if (key == "packetization-mode") v.packetization_mode = (int)number(val, 0, 2);
        else if (key == "sprop-max-don-diff") v.max_don_diff = (int)number(val, 0, 32767);
        else if (key == "sprop-parameter-sets") add_sets(val, &v.parameter_sets);
        else if (key == "sprop-vps") vps = val;
        else if (key == "sprop-sps") sps = val;
        else if (key == "sprop-pps") pps = val;
      }
    }
  }
  if (!found) return false;
  // H.265 sets go in decoding order whatever order the attributes came in.
  add_sets(vps, &v.parameter_sets);
  add_sets(sps, &v.parameter_sets);
  add_sets(pps, &v.parameter_sets);
  *out = v;
  return true;
}

// Drops lines from the first video line up to the next media line; a second video section is kept.
// Kept lines come out trimmed and end in a bare newline.
std::string rtp_sdp_without_video(const std::string& sdp) {
  std::stringstream lines(sdp);
  std::string line, out;
  bool skipping = false, done = false;
  while (std::getline(lines, line)) {
    const std::string t = trim(line);
    if (t.compare(0, 2, "m=") == 0) {
      skipping = !done && t.compare(2, 6, "video ") == 0;
      done = done || skipping;
    }
    if (!skipping) out += t + "\n";
  }
  return out;
}

// Writes *codec only when it returns true.
bool rtp_sdp_receivable(const rtp_sdp_video_t& v, rtp_video_codec_t* codec) {
  if (v.clock_rate != kVideoClock) return false;
  if (v.encoding == "H264") {
    if (v.packetization_mode != 0 && v.packetization_mode != 1) return false;
    *codec = rtp_video_codec_t::h264;
    return true;
  }
  if (v.encoding == "H265" || v.encoding == "HEVC") {
    if (v.max_don_diff != 0) return false;
    *codec = rtp_video_codec_t::h265;
    return true;
  }
  return false;
}
