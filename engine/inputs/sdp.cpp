// SDP texts for the RTP input: made from the stream announcement, or from
// the fixed template for a known payload, and handed to the "sdp" demuxer
// through a read callback.
#include "sdp.h"

#include <stdio.h>
#include <string.h>

#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "debugmsg.h"
#include "instance.h"
#include "socket.h"

namespace {

// Announcement layout: offset of each field in the 14 bytes.
constexpr int kOffCodecType = 0;
constexpr int kOffCodecId = 1;
constexpr int kOffBitrate = 3;
constexpr int kOffSampleRate = 7;
constexpr int kOffChannels = 11;
constexpr int kOffPort = 12;

// Large enough for any UDP datagram, so an oversized one is seen whole and
// rejected rather than silently cut down to an announcement.
constexpr int kMaxDatagram = 65536;
constexpr unsigned kAnnounceWaitMs = 1000;

// The fixed description of an H.264/H.265 RTP stream on rx_port. The
// connection line carries two spaces after "IP4": peers have always been
// given this exact text.
constexpr const char* kSdpTemplate =
    "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=No Name\nc=IN IP4  %s\nt=0 0\na=tool:libavformat 54.62.100\n"
    "m=video %d RTP/AVP %d\na=rtpmap:%d %s\na=fmtp:%d packetization-mode=1\n";
constexpr const char* kSdpLocalAddr = "127.0.0.1";

bool has_codec(const rtp_info_t& info, int bit) { return (info.codec_id >> bit) & 1; }

void line(std::string& out, const std::string& text) {
  out += text;
  out += '\n';
}

// Little-endian reads of the announcement, independent of the host's order.
uint32_t le16(const uint8_t* b) { return (uint32_t)b[0] | (uint32_t)b[1] << 8; }
uint32_t le32(const uint8_t* b) { return le16(b) | (uint32_t)le16(b + 2) << 16; }

}  // namespace

bool rtp_info_from_datagram(const uint8_t* data, int size, rtp_info_t* out) {
  if (!data || size <= 0 || size > kAnnounceSize) return false;
  uint8_t raw[kAnnounceSize] = {};
  memcpy(raw, data, (size_t)size);
  out->codec_type = raw[kOffCodecType];
  out->codec_id = (uint16_t)le16(raw + kOffCodecId);
  out->a_bitrate = le32(raw + kOffBitrate);
  out->a_sample_rate = le32(raw + kOffSampleRate);
  out->a_channles = raw[kOffChannels];
  out->port = (uint16_t)le16(raw + kOffPort);
  return true;
}

std::string generateSDP(const rtp_info_t& info) {
  std::string sdp;
  line(sdp, "v=0");
  line(sdp, "o=- 0 0 IN IP4 127.0.0.1");
  line(sdp, "s=No Name");
  line(sdp, "c=IN IP4 127.0.0.1");
  line(sdp, "t=0 0");
  DBG_MSG("codec_id = %d\n\r", info.codec_id);

  const std::string rate = std::to_string(info.a_sample_rate);
  const std::string channels = std::to_string(info.a_channles);

  if (info.codec_type & RTP_INFO_HAS_VIDEO) {
    line(sdp, "m=video " + std::to_string(info.port) + " RTP/AVP 96");
    if (has_codec(info, e_VIDEO_CODEC_H264)) {
      line(sdp, "a=tool:libavformat 54.62.100");
      line(sdp, "a=rtpmap:96 H264/90000");
      line(sdp, "a=fmtp:96 packetization-mode=1");
    } else if (has_codec(info, e_VIDEO_CODEC_MP4)) {
      line(sdp, "a=rtpmap:96 MP4V-ES/90000");
    } else if (has_codec(info, e_VIDEO_CODEC_JPEG)) {
      line(sdp, "a=rtpmap:96 JPEG/90000");
    } else if (has_codec(info, e_VIDEO_CODEC_H265)) {
      line(sdp, "a=rtpmap:96 H265/90000");
      line(sdp, "a=fmtp:96 packetization-mode=1");
    }
  }

  if (info.codec_type & RTP_INFO_HAS_AUDIO) {
    line(sdp, "m=audio " + std::to_string((int)info.port + kSdpAudioPortOffset) + " RTP/AVP 97");
    if (has_codec(info, e_AUDIO_CODEC_G711A)) {
      line(sdp, "a=rtpmap:97 PCMA/" + rate);
    } else if (has_codec(info, e_AUDIO_CODEC_G726)) {
      line(sdp, "a=rtpmap:97 G726-32/" + rate);
    } else if (has_codec(info, e_AUDIO_CODEC_OPUS)) {
      line(sdp, "a=rtpmap:97 OPUS/" + rate + "/" + channels);
      line(sdp, "a=fmtp:97 packetization-mode=1");
    } else if (has_codec(info, e_AUDIO_CODEC_MP2)) {
      line(sdp, "a=rtpmap:97 MP2/" + rate);
    } else if (has_codec(info, e_AUDIO_CODEC_MP3)) {
      line(sdp, "a=rtpmap:97 MP3/" + rate);
    } else if (has_codec(info, e_AUDIO_CODEC_G711U)) {
      line(sdp, "a=rtpmap:97 PCMU/" + rate + "/" + channels);
    } else if (has_codec(info, e_AUDIO_CODEC_AAC)) {
      line(sdp, "a=rtpmap:97 MPEG4-GENERIC/" + rate + "/" + channels);
    } else if (has_codec(info, e_AUDIO_CODEC_G722)) {
      line(sdp, "a=rtpmap:97 G722/" + rate + "/" + channels);
    }
  }

  if (info.codec_type & RTP_INFO_HAS_DATA) {
    line(sdp, "m=application RTP/AVP 98");
    if (has_codec(info, e_DATA_CODEC_KLV)) line(sdp, "a=rtpmap:98 X-DATA/90000");
  }
  return sdp;
}

std::string get_rtp_info(playhandle_t* p) {
  int sock = Socket_UDPServer((unsigned short)kAnnouncePort);
  if (sock <= 0) {
    DBG_MSG("open socket failed \n\r");
    return std::string();
  }
  std::vector<uint8_t> datagram(kMaxDatagram);
  std::string sdp;
  while (p->active_task_video_rx.load()) {
    int ready = Socket_IsRxPacketMS(sock, kAnnounceWaitMs);
    if (ready < 0) break;
    if (ready == 0) {
      DBG_MSG("wait get rtp info... \n\r");
      continue;
    }
    int n = Socket_ReceiveFrom(sock, datagram.data(), (int)datagram.size(), nullptr, nullptr);
    rtp_info_t info;
    if (!rtp_info_from_datagram(datagram.data(), n, &info)) continue;
    sdp = generateSDP(info);
    break;
  }
  Socket_Close(sock);
  return sdp;
}

std::string read_sdp_text(const playhandle_t* p) {
  if (p->rtp_payload_type == RTP_P_TYPE_STAN82) return p->sdp_string ? std::string(p->sdp_string) : std::string();
  const char* rtpmap = p->h265_rtp_flag ? "H265/90000" : "H264/90000";
  char text[512];
  snprintf(text, sizeof(text), kSdpTemplate, kSdpLocalAddr, p->rx_port, p->rtp_pt, p->rtp_pt, rtpmap, p->rtp_pt);
  return text;
}

int read_sdp(void* opaque, uint8_t* buffer, int size) {
  playhandle_t* p = static_cast<playhandle_t*>(opaque);
  // The whole description goes out in the first read; after it, the end.
  if (!p || !p->read_sdp_flag || !buffer || size <= 0) return AVERROR_EOF;
  std::string text = read_sdp_text(p);
  // Cut so the text and its terminator fit the demuxer's buffer.
  if (text.size() >= (size_t)size) text.resize((size_t)size - 1);
  memset(buffer, 0, (size_t)size);
  memcpy(buffer, text.c_str(), text.size() + 1);
  p->read_sdp_flag = 0;
  return text.empty() ? AVERROR_EOF : (int)text.size();
}
