// SAP announcements (RFC 2974) and the SDP text they carry, as far as the
// uncompressed RTP video input needs them: where the video is sent and how
// large its pictures are. Pure functions over bytes: no sockets, no state.
#ifndef CORVANO_STAN82_SAP_H
#define CORVANO_STAN82_SAP_H

#include <stddef.h>
#include <stdint.h>

// Well-known port of session announcements, and their usual group.
constexpr int kSapPort = 9875;
constexpr uint32_t kSapDefaultGroup = 0xE0027FFEu;  // 224.2.127.254
// A SAP datagram is read up to this size.
constexpr int kSapDatagramSize = 4096;

// Largest picture the input accepts: each side, and the whole buffer (two
// bytes per pixel). 8K UHD fits; anything larger is refused rather than
// allocated on the word of a datagram.
constexpr int kStan82MaxSide = 8192;
constexpr int64_t kStan82MaxPictureBytes = 8192LL * 4352 * 2;

enum stan82_sap_kind_t {
  kSapAnnouncement = 0,
  kSapDeletion = 1,
  // Refused datagrams: why, for the log line.
  kSapShort = -1,        // shorter than its own header says
  kSapBadVersion = -2,   // not SAP version 1
  kSapEncrypted = -3,    // the payload cannot be read without the key
  kSapCompressed = -4,   // zlib-compressed payload (not supported)
  kSapNoPayloadType = -5,  // payload type text without its terminating zero
  kSapNotSdp = -6,       // payload of another type than application/sdp
};

// Splits one SAP datagram. On an announcement or a deletion *sdp points at
// the payload inside `data` and *sdp_len is its length (the payload is not
// zero-terminated). Any other result leaves them unset.
int stan82_sap_parse(const uint8_t* data, size_t len, const char** sdp, size_t* sdp_len);
// Text for a stan82_sap_parse result.
const char* stan82_sap_kind_text(int kind);

// What an announcement tells the video input.
struct stan82_sdp_t {
  uint32_t video_ip;  // host order; the c= address of the video
  int video_port;     // m=video port
  int payload_type;   // RTP payload type of the video
  int width;          // pixels
  int height;         // lines
};

// Reads an SDP text of `len` bytes (not necessarily zero-terminated).
// Returns 0 when it describes progressive 8-bit YCbCr 4:2:2 raw video over
// RTP with an IPv4 address, a port and a picture size within the limits;
// -1 otherwise, with *why (when given) naming what was missing or refused.
// *out is written only on success, so a refused text keeps what the caller
// had.
int stan82_sdp_parse(const char* text, size_t len, stan82_sdp_t* out, const char** why);

#endif
