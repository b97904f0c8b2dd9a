// RTP input description: the stream announcement datagram, the SDP text
// made from it, and the SDP read callback the "sdp" demuxer pulls from.
#ifndef CORVANO_SDP_H
#define CORVANO_SDP_H

#include <stdint.h>

#include <string>

struct playhandle_t;

// The announcement arrives on this UDP port, 14 bytes, packed, little-endian.
constexpr int kAnnouncePort = 5004;
constexpr int kAnnounceSize = 14;
// RTP payload types of the generated SDP texts.
constexpr int kSdpVideoPt = 96;
constexpr int kSdpAudioPt = 97;
constexpr int kSdpDataPt = 98;
// The audio of an announced stream is two ports above its video.
constexpr int kSdpAudioPortOffset = 2;

// codec_type bits
enum { RTP_INFO_HAS_VIDEO = 1, RTP_INFO_HAS_AUDIO = 2, RTP_INFO_HAS_DATA = 4 };

// Bit numbers of rtp_info_t.codec_id.
enum e_rtp_codec_id {
  e_VIDEO_CODEC_H264 = 0,
  e_VIDEO_CODEC_MP4 = 1,
  e_VIDEO_CODEC_JPEG = 2,
  e_VIDEO_CODEC_H265 = 3,
  e_AUDIO_CODEC_G711A = 4,
  e_AUDIO_CODEC_G726 = 5,
  e_AUDIO_CODEC_OPUS = 6,
  e_AUDIO_CODEC_MP2 = 7,
  e_AUDIO_CODEC_MP3 = 8,
  e_AUDIO_CODEC_G711U = 9,
  e_AUDIO_CODEC_AAC = 10,
  e_AUDIO_CODEC_G722 = 11,
  e_DATA_CODEC_KLV = 12
};

// The announcement as decoded; the wire layout is in rtp_info_from_datagram.
struct rtp_info_t {
  uint8_t codec_type;
  uint16_t codec_id;
  uint32_t a_bitrate;
  uint32_t a_sample_rate;
  uint8_t a_channles;
  // The wire field is 16 bits; read unsigned so ports above 32767 (the
  // usual ephemeral range) are announced as themselves, not as negatives.
  uint16_t port;
};

// Decodes one received datagram. A shorter datagram leaves the missing
// fields zero; an empty one, or one longer than an announcement, is not an
// announcement (false).
bool rtp_info_from_datagram(const uint8_t* data, int size, rtp_info_t* out);

std::string generateSDP(const rtp_info_t& info);

// Waits on the announcement port while the input's run flag is set and
// returns the SDP made from the first announcement; empty when the port
// cannot be opened or the input stops first.
std::string get_rtp_info(playhandle_t* p);

// The SDP text the RTP input describes itself with: the announced text for
// payload type 2, otherwise the fixed H.264/H.265 template for rx_port.
std::string read_sdp_text(const playhandle_t* p);

// AVIO read callback of the "sdp" demuxer (opaque = the instance): the whole
// text in one read, then end of text.
int read_sdp(void* opaque, uint8_t* buffer, int size);

#endif
