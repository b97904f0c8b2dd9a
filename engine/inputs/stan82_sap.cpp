// SAP datagram and SDP text reading for the uncompressed RTP video input.
#include "stan82_sap.h"

#include <arpa/inet.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// SAP header: flags, authentication length (in 32-bit words), message hash.
constexpr size_t kSapFixedHeader = 4;
constexpr uint8_t kSapVersionShift = 5;
constexpr uint8_t kSapFlagIpv6 = 0x10;
constexpr uint8_t kSapFlagDeletion = 0x04;
constexpr uint8_t kSapFlagEncrypted = 0x02;
constexpr uint8_t kSapFlagCompressed = 0x01;

// A view of one line of the text, without its line end.
struct line_t {
  const char* p;
  size_t n;
  bool starts(const char* prefix) const {
    size_t k = strlen(prefix);
    return n >= k && memcmp(p, prefix, k) == 0;
  }
  line_t rest(size_t from) const { return from >= n ? line_t{p + n, 0} : line_t{p + from, n - from}; }
};

std::vector<line_t> split_lines(const char* text, size_t len) {
  std::vector<line_t> lines;
  size_t i = 0;
  while (i < len) {
    size_t j = i;
    // A zero byte ends the text: whatever follows is not part of it.
    while (j < len && text[j] != '\n' && text[j] != '\0') ++j;
    size_t end = j;
    if (end > i && text[end - 1] == '\r') --end;
    lines.push_back({text + i, end - i});
    if (j < len && text[j] == '\0') break;
    i = j + 1;
  }
  return lines;
}

// The next token: bytes up to a space, "/" or the end.
std::string token(line_t l, size_t* pos, const char* stops = " /") {
  while (*pos < l.n && l.p[*pos] == ' ') ++*pos;
  size_t start = *pos;
  while (*pos < l.n && !strchr(stops, l.p[*pos])) ++*pos;
  return std::string(l.p + start, *pos - start);
}

// A decimal number without sign or trailing bytes, up to `max`; -1 otherwise.
long number(const std::string& s, long max) {
  if (s.empty() || s.size() > 9) return -1;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= max ? v : -1;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// "c=IN IP4 <address>[/ttl[/count]]": the address, read up to "/", a space
// or the line end; 0 when the line is of another kind or the address is
// not a dotted IPv4 address.
bool connection_address(line_t l, uint32_t* ip) {
  if (!l.starts("c=IN IP4 ")) return false;
  size_t pos = strlen("c=IN IP4 ");
  std::string addr = token(l, &pos);
  in_addr a{};
  if (addr.empty() || inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
  *ip = ntohl(a.s_addr);
  return true;
}

}  // namespace

int stan82_sap_parse(const uint8_t* data, size_t len, const char** sdp, size_t* sdp_len, uint64_t* session) {
  if (!data || len < kSapFixedHeader) return kSapShort;
  const uint8_t flags = data[0];
  if ((flags >> kSapVersionShift) != 1) return kSapBadVersion;
  const size_t origin = (flags & kSapFlagIpv6) ? 16 : 4;
  const size_t auth = (size_t)data[1] * 4;
  const size_t header = kSapFixedHeader + origin + auth;
  if (len <= header) return kSapShort;
  if (session) {
    // An IPv6 origin is folded into 32 bits: it only has to tell senders apart.
    uint32_t from = 0;
    for (size_t i = 0; i < origin; ++i) from = (from << 8 | from >> 24) ^ data[kSapFixedHeader + i];
    *session = (uint64_t)(data[2] << 8 | data[3]) << 32 | from;
  }
  // Encrypted and compressed payloads are refused before their bytes are
  // read as text: shown as garbage they would only mislead.
  if (flags & kSapFlagEncrypted) return kSapEncrypted;
  if (flags & kSapFlagCompressed) return kSapCompressed;

  const char* payload = reinterpret_cast<const char*>(data + header);
  size_t n = len - header;
  // The payload type is optional: an SDP text starts with "v=0" right away.
  if (!(n >= 3 && memcmp(payload, "v=0", 3) == 0)) {
    const void* nul = memchr(payload, '\0', n);
    if (!nul) return kSapNoPayloadType;
    size_t type_len = (size_t)(static_cast<const char*>(nul) - payload);
    if (type_len != strlen("application/sdp") || strncasecmp(payload, "application/sdp", type_len) != 0)
      return kSapNotSdp;
    payload += type_len + 1;
    n -= type_len + 1;
  }
  *sdp = payload;
  *sdp_len = n;
  return (flags & kSapFlagDeletion) ? kSapDeletion : kSapAnnouncement;
}

const char* stan82_sap_kind_text(int kind) {
  switch (kind) {
    case kSapAnnouncement: return "announcement";
    case kSapDeletion: return "deletion";
    case kSapShort: return "datagram shorter than its header";
    case kSapBadVersion: return "not SAP version 1";
    case kSapEncrypted: return "encrypted payload";
    case kSapCompressed: return "compressed payload";
    case kSapNoPayloadType: return "payload type without terminating zero";
    case kSapNotSdp: return "payload is not application/sdp";
    default: return "unknown";
  }
}

int stan82_sdp_parse(const char* text, size_t len, stan82_sdp_t* out, const char** why) {
  const char* dummy = nullptr;
  if (!why) why = &dummy;
  if (!text || !out) {
    *why = "no text";
    return -1;
  }
  std::vector<line_t> lines = split_lines(text, len);

  // Session-level connection address, then the first video description
  // (its own c= line wins over the session's).
  uint32_t ip = 0;
  bool have_ip = false;
  size_t media = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts("m=")) {
      if (lines[i].starts("m=video ") && media == lines.size()) media = i;
      if (media != lines.size()) break;
      continue;
    }
    if (!have_ip) have_ip = connection_address(lines[i], &ip);
  }
  if (media == lines.size()) {
    *why = "no m=video line";
    return -1;
  }
  size_t pos = strlen("m=video ");
  long port = number(token(lines[media], &pos), 65535);
  if (pos < lines[media].n && lines[media].p[pos] == '/') {
    ++pos;  // a port count: only the first port is used
    token(lines[media], &pos);
  }
  std::string proto = token(lines[media], &pos, " ");
  long pt = number(token(lines[media], &pos, " "), 127);
  if (port <= 0) {
    *why = "m=video without a port";
    return -1;
  }
  if (proto != "RTP/AVP" && proto != "RTP/AVPF") {
    *why = "m=video is not RTP/AVP";
    return -1;
  }
  if (pt < 0) {
    *why = "m=video without a payload type";
    return -1;
  }

  const std::string rtpmap = "a=rtpmap:" + std::to_string(pt) + " ";
  const std::string fmtp = "a=fmtp:" + std::to_string(pt) + " ";
  bool raw = false;
  line_t params{nullptr, 0};
  for (size_t i = media + 1; i < lines.size() && !lines[i].starts("m="); ++i) {
    const line_t& l = lines[i];
    uint32_t media_ip = 0;
    if (connection_address(l, &media_ip)) {
      ip = media_ip;
      have_ip = true;
    } else if (l.starts(rtpmap.c_str())) {
      line_t enc = l.rest(rtpmap.size());
      raw = enc.n >= 4 && strncasecmp(enc.p, "raw/", 4) == 0;
    } else if (l.starts(fmtp.c_str())) {
      params = l.rest(fmtp.size());
    }
  }
  if (!have_ip) {
    *why = "no c=IN IP4 address";
    return -1;
  }
  if (!raw) {
    *why = "video is not raw (a=rtpmap)";
    return -1;
  }
  if (!params.p) {
    *why = "no a=fmtp line for the video";
    return -1;
  }

  std::string sampling, depth_text;
  long width = -1, height = -1;
  bool interlaced = false;
  std::string all(params.p, params.n);
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find(';', at);
    if (end == std::string::npos) end = all.size();
    std::string item = trim(all.substr(at, end - at));
    size_t eq = item.find('=');
    std::string key = trim(item.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : trim(item.substr(eq + 1));
    if (key == "sampling") sampling = value;
    else if (key == "width") width = number(value, kStan82MaxSide);
    else if (key == "height") height = number(value, kStan82MaxSide);
    else if (key == "depth") depth_text = value;
    else if (key == "interlace") interlaced = true;
    at = end + 1;
  }
  if (sampling != "YCbCr-4:2:2") {
    *why = "sampling is not YCbCr-4:2:2";
    return -1;
  }
  if (depth_text != "8" && depth_text != "10") {
    *why = "depth is not 8 or 10 bits";
    return -1;
  }
  const int depth = depth_text == "8" ? 8 : 10;
  if (interlaced) {
    *why = "interlaced video is not supported";
    return -1;
  }
  if (width <= 0 || height <= 0) {
    *why = "width or height missing or out of range";
    return -1;
  }
  // Two pixels to a group of 4 (8-bit) or 5 (10-bit) bytes.
  if ((width + 1) / 2 * (int64_t)height * (depth == 8 ? 4 : 5) > kStan82MaxPictureBytes) {
    *why = "picture too large";
    return -1;
  }
  out->video_ip = ip;
  out->video_port = (int)port;
  out->payload_type = (int)pt;
  out->width = (int)width;
  out->height = (int)height;
  out->depth = depth;
  return 0;
}

namespace {
bool same_video(const stan82_sdp_t& a, const stan82_sdp_t& b) {
  return a.video_ip == b.video_ip && a.video_port == b.video_port;
}
bool same_picture(const stan82_sdp_t& a, const stan82_sdp_t& b) {
  return same_video(a, b) && a.width == b.width && a.height == b.height && a.depth == b.depth &&
         a.payload_type == b.payload_type;
}
// Sessions not announced for this many silence times are forgotten: a
// sender that went away without a deletion.
constexpr int64_t kForgetSilences = 3;
}  // namespace

bool stan82_sessions_t::preferred(const stan82_sdp_t& d) const {
  return (prefer_ip_ && d.video_ip == prefer_ip_) || (prefer_port_ && d.video_port == prefer_port_);
}

void stan82_sessions_t::drop(size_t i) {
  list_.erase(list_.begin() + (ptrdiff_t)i);
  if (followed_ == (int)i) followed_ = -1;
  else if (followed_ > (int)i) --followed_;
}

bool stan82_sessions_t::choose(int64_t now_ms) {
  int best = -1;
  for (size_t i = 0; i < list_.size(); ++i) {
    if (best < 0) {
      best = (int)i;
      continue;
    }
    const entry_t& b = list_[(size_t)best];
    const bool pi = preferred(list_[i].sdp), pb = preferred(b.sdp);
    if ((pi && !pb) || (pi == pb && list_[i].first_ms < b.first_ms)) best = (int)i;
  }
  followed_ = best;
  followed_since_ms_ = now_ms;
  return best >= 0;
}

bool stan82_sessions_t::announce(uint64_t session, const stan82_sdp_t& d, int64_t now_ms) {
  // The same key, or else the same video destination: a sender that changed
  // its session (a new hash) still sends the same video.
  int at = -1;
  for (size_t i = 0; i < list_.size() && at < 0; ++i)
    if (list_[i].session == session) at = (int)i;
  for (size_t i = 0; i < list_.size() && at < 0; ++i)
    if (same_video(list_[i].sdp, d)) at = (int)i;
  bool changed = false;
  if (at >= 0) {
    entry_t& e = list_[(size_t)at];
    changed = at == followed_ && !same_picture(e.sdp, d);
    e.session = session;
    e.sdp = d;
    e.last_ms = now_ms;
  } else {
    list_.push_back(entry_t{session, d, now_ms, now_ms});
    at = (int)list_.size() - 1;
  }
  if (followed_ < 0) return choose(now_ms);
  // A preferred session takes over from one that is not: once, and never back.
  if (at != followed_ && preferred(d) && !preferred(followed())) {
    followed_ = at;
    followed_since_ms_ = now_ms;
    return true;
  }
  return changed;
}

bool stan82_sessions_t::remove(uint64_t session, const stan82_sdp_t* d, int64_t now_ms) {
  int at = -1;
  for (size_t i = 0; i < list_.size() && at < 0; ++i)
    if (list_[i].session == session) at = (int)i;
  for (size_t i = 0; d && i < list_.size() && at < 0; ++i)
    if (same_video(list_[i].sdp, *d)) at = (int)i;
  if (at < 0) return false;
  const bool was_followed = at == followed_;
  drop((size_t)at);
  return was_followed && choose(now_ms);
}

bool stan82_sessions_t::tick(int64_t now_ms, int64_t last_video_ms) {
  bool changed = false;
  if (followed_ >= 0) {
    const entry_t& f = list_[(size_t)followed_];
    const int64_t heard = std::max({f.last_ms, last_video_ms, followed_since_ms_});
    if (now_ms - heard > silence_ms_) {
      drop((size_t)followed_);
      changed = choose(now_ms);
    }
  }
  for (size_t i = list_.size(); i-- > 0;)
    if ((int)i != followed_ && now_ms - list_[i].last_ms > kForgetSilences * silence_ms_) drop(i);
  return changed;
}
