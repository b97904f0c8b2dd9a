// H.264 (RFC 6184: single NAL unit, STAP-A, FU-A) and H.265 (RFC 7798:
// single NAL unit, aggregation packet, fragmentation unit) RTP payloads
// turned back into pictures of Annex B NAL units. A picture ends with the
// packet that carries the marker bit, or, when that packet was lost, at
// the first packet of the next time stamp. Pure: payloads in, pictures out.
#ifndef CORVANO_RTP_H26X_H
#define CORVANO_RTP_H26X_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

enum class rtp_video_codec_t { h264, h265 };

struct rtp_picture_t {
  std::vector<uint8_t> data;  // NAL units, each behind a 4-byte start code
  uint32_t timestamp = 0;
  bool damaged = false;       // a packet of it was lost or could not be read
  bool key = false;           // holds an IDR (H.264) or IRAP (H.265) picture
  bool parameter_sets = false;  // holds a sequence parameter set of its own
};

struct rtp_h26x_stats_t {
  uint64_t pictures = 0;
  uint64_t damaged = 0;
  uint64_t refused = 0;  // payloads that could not be read, or of a mode not handled
};

class rtp_h26x_depacketizer_t {
 public:
  // Larger pictures are not gathered: nothing sound sends them, and an
  // endless time stamp must not grow memory without bound.
  static constexpr size_t kMaxPictureBytes = 16u << 20;

  explicit rtp_h26x_depacketizer_t(rtp_video_codec_t codec) : codec_(codec) {}

  // Parameter sets (Annex B) known from outside the stream; put in front of
  // every key picture that brings none of its own, so a decoder or a file
  // can start there.
  void set_parameter_sets(const std::vector<uint8_t>& annexb) { sets_ = annexb; }

  // One payload, in sequence order; events are the rtp_sequence_t bits
  // (kRtpGap, kRtpRestart, kRtpNewSource). Finished pictures are appended
  // to *out.
  void push(const uint8_t* payload, size_t size, uint32_t timestamp, bool marker, unsigned events,
            std::vector<rtp_picture_t>* out);
  // Ends the open picture now (the stream went quiet).
  void flush(std::vector<rtp_picture_t>* out);

  // The sender was seen to set the marker at the end of every NAL unit
  // rather than of every picture: pictures end at the time stamp change.
  bool nal_markers() const { return nal_markers_; }
  const rtp_h26x_stats_t& stats() const { return stats_; }

 private:
  void begin(uint32_t timestamp);
  void finish(std::vector<rtp_picture_t>* out);
  void add_nal(const uint8_t* nal, size_t size);
  void add_bytes(const uint8_t* p, size_t size);
  bool read_payload(const uint8_t* p, size_t size);
  bool read_aggregate(const uint8_t* p, size_t size);
  void note_nal_type(int type);

  rtp_video_codec_t codec_;
  std::vector<uint8_t> sets_;
  rtp_picture_t cur_;
  bool open_ = false;
  bool overflow_ = false;
  bool fragment_ = false;  // inside a fragmented NAL unit
  bool damage_next_ = false;
  bool ended_valid_ = false;
  uint32_t ended_ts_ = 0;  // time stamp of the last picture ended by its marker
  bool nal_markers_ = false;
  rtp_h26x_stats_t stats_;
};

// Whether a NAL unit header (first byte for H.264, first of two for H.265)
// is a parameter set.
bool rtp_nal_is_parameter_set(rtp_video_codec_t codec, const uint8_t* nal, size_t size);

#endif
