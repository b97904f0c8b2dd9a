// The engine's own receiver for H.264 and H.265 over RTP: it reads the
// datagrams itself, so a picture leaves for the decoder with the packet
// that carries its marker bit. Video payloads and modes it does not read
// stay with FFmpeg's demuxer.
#ifndef CORVANO_RTP_RECEIVE_H
#define CORVANO_RTP_RECEIVE_H

struct playhandle_t;

// Set to "demuxer" in the environment, every RTP stream goes through
// FFmpeg's demuxer (to compare the two, or as a way out in the field).
constexpr const char* kRtpReceiverEnv = "CORVANO_RTP_RECEIVER";

// The input task's body for an RTP stream whose SDP text (read_sdp_text)
// describes video this receiver reads; audio and data announced beside it
// are received by FFmpeg's demuxer on a task of the receiver's. Runs until
// the input's run flag is cleared and returns true; false, at once, for a
// stream it does not take.
bool rtp_receive_run(playhandle_t* p);

#endif
