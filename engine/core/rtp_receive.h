// The engine's own receiver for H.264 and H.265 over RTP: it reads the
// datagrams itself, so a picture leaves for the decoder with the packet
// that carries its marker bit. Payloads and SDP texts it does not read stay
// with FFmpeg's demuxer.
#ifndef CORVANO_RTP_RECEIVE_H
#define CORVANO_RTP_RECEIVE_H

#include <string>

struct playhandle_t;

// Set to "demuxer" in the environment, every RTP stream goes through
// FFmpeg's demuxer (to compare the two, or as a way out in the field).
constexpr const char* kRtpReceiverEnv = "CORVANO_RTP_RECEIVER";

// Whether this receiver takes the stream the SDP text describes: video it
// reads, and no other media (announced audio and data keep FFmpeg's
// demuxer, which receives every stream of the text together).
bool rtp_receive_takes(const std::string& sdp);

// The input task's body for an RTP stream this receiver takes (see
// rtp_receive_takes on read_sdp_text): runs until the input's run flag is
// cleared and returns true; false, at once, for a stream it does not take.
bool rtp_receive_run(playhandle_t* p);

#endif
