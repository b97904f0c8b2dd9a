// What the engine's own RTP receiver needs from an SDP text: the video
// media line, its payload format, and the parameter sets it announces
// (sprop-parameter-sets for H.264, sprop-vps/sps/pps for H.265). Pure
// function over text.
#ifndef CORVANO_RTP_SDP_H
#define CORVANO_RTP_SDP_H

#include <stdint.h>

#include <string>
#include <vector>

#include "rtp_h26x.h"

struct rtp_sdp_video_t {
  int port = 0;
  int payload_type = -1;
  std::string encoding;        // as in a=rtpmap, upper case: "H264", "H265"
  int clock_rate = 0;
  int packetization_mode = 0;  // H.264
  int max_don_diff = 0;        // H.265 sprop-max-don-diff: DON fields present when above 0
  std::vector<uint8_t> parameter_sets;  // Annex B, in the order announced
  int other_media = 0;         // media lines that are not the first video line
};

// Reads the first m=video line and the attributes of its first payload type.
// False when the text has no usable video line.
bool rtp_sdp_parse_video(const std::string& sdp, rtp_sdp_video_t* out);

// The text without its first video media section: the session lines and
// every other media section, for a demuxer that receives those.
std::string rtp_sdp_without_video(const std::string& sdp);

// Whether the engine's receiver reads this video: H.264 in single NAL unit
// or non-interleaved mode, or H.265 without decoding order numbers, at
// 90 kHz; the codec through *codec.
bool rtp_sdp_receivable(const rtp_sdp_video_t& v, rtp_video_codec_t* codec);

#endif
