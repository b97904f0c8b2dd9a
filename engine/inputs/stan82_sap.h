// SAP announcements (RFC 2974) and the SDP text they carry, as far as the
// uncompressed RTP video input needs them: where the video is sent and how
// large its pictures are. Pure functions over bytes: no sockets, no state.
#ifndef CORVANO_STAN82_SAP_H
#define CORVANO_STAN82_SAP_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

// Well-known port of session announcements, and their usual group.
constexpr int kSapPort = 9875;
constexpr uint32_t kSapDefaultGroup = 0xE0027FFEu;  // 224.2.127.254
// A SAP datagram is read up to this size.
constexpr int kSapDatagramSize = 4096;

// Largest picture the input accepts: each side, and the whole buffer (two
// bytes per pixel at 8 bits, two and a half at 10). 8K UHD fits; anything
// larger is refused rather than allocated on the word of a datagram.
constexpr int kStan82MaxSide = 8192;
constexpr int64_t kStan82MaxPictureBytes = 8192LL * 4352 * 5 / 2;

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
// *session (when given) identifies the announcing session: the message
// identifier hash and the origin address, as the two together name one
// session at one sender.
int stan82_sap_parse(const uint8_t* data, size_t len, const char** sdp, size_t* sdp_len,
                     uint64_t* session = nullptr);
// Text for a stan82_sap_parse result.
const char* stan82_sap_kind_text(int kind);

// What an announcement tells the video input.
struct stan82_sdp_t {
  uint32_t video_ip;  // host order; the c= address of the video
  int video_port;     // m=video port
  int payload_type;   // RTP payload type of the video
  int width;          // pixels
  int height;         // lines
  int depth;          // bits per sample: 8 or 10
};

// Reads an SDP text of `len` bytes (not necessarily zero-terminated).
// Returns 0 when it describes progressive 8- or 10-bit YCbCr 4:2:2 raw video over
// RTP with an IPv4 address, a port and a picture size within the limits;
// -1 otherwise, with *why (when given) naming what was missing or refused.
// *out is written only on success, so a refused text keeps what the caller
// had.
int stan82_sdp_parse(const char* text, size_t len, stan82_sdp_t* out, const char** why);

// The sessions heard on the announcement group, and the one whose video the
// input follows. Several senders may announce on one group; jumping to
// whichever spoke last would move the video socket at every announcement.
// So one session is followed: one whose video address or port is the
// preferred one, else the first heard; another only once the followed one
// is deleted or has been silent (no announcement and no video) for the
// silence time. Pure: the caller gives the clock.
class stan82_sessions_t {
 public:
  // prefer_ip / prefer_port: 0 for none.
  stan82_sessions_t(uint32_t prefer_ip, int prefer_port, int64_t silence_ms)
      : prefer_ip_(prefer_ip), prefer_port_(prefer_port), silence_ms_(silence_ms) {}

  // Each returns true when the followed session (or what it says) changed.
  bool announce(uint64_t session, const stan82_sdp_t& d, int64_t now_ms);
  // `d` null: the deletion's text did not describe the video.
  bool remove(uint64_t session, const stan82_sdp_t* d, int64_t now_ms);
  // last_video_ms: when the followed session's video was last received.
  bool tick(int64_t now_ms, int64_t last_video_ms);

  bool following() const { return followed_ >= 0; }
  const stan82_sdp_t& followed() const { return list_[(size_t)followed_].sdp; }
  size_t known() const { return list_.size(); }

 private:
  struct entry_t {
    uint64_t session;
    stan82_sdp_t sdp;
    int64_t first_ms, last_ms;
  };
  bool preferred(const stan82_sdp_t& d) const;
  bool choose(int64_t now_ms);
  void drop(size_t i);

  uint32_t prefer_ip_;
  int prefer_port_;
  int64_t silence_ms_;
  std::vector<entry_t> list_;
  int followed_ = -1;
  int64_t followed_since_ms_ = 0;
};

#endif
