#include "rtp_h26x.h"

#include <string.h>

#include "rtp_sequence.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// H.264 NAL unit types.
constexpr int kH264Idr = 5, kH264Sps = 7, kH264Pps = 8;
constexpr int kH264StapA = 24, kH264FuA = 28;
// H.265 NAL unit types.
constexpr int kH265IrapFirst = 16, kH265IrapLast = 21, kH265Vps = 32, kH265Sps = 33, kH265Pps = 34;
constexpr int kH265Ap = 48, kH265Fu = 49;

uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

int nal_type(rtp_video_codec_t codec, uint8_t first) {
  return codec == rtp_video_codec_t::h264 ? (first & 0x1F) : ((first >> 1) & 0x3F);
}

}  // namespace

bool rtp_nal_is_parameter_set(rtp_video_codec_t codec, const uint8_t* nal, size_t size) {
  if (size < 1) return false;
  const int t = nal_type(codec, nal[0]);
  if (codec == rtp_video_codec_t::h264) return t == kH264Sps || t == kH264Pps;
  return t == kH265Vps || t == kH265Sps || t == kH265Pps;
}

void rtp_h26x_depacketizer_t::begin(uint32_t timestamp) {
  cur_ = rtp_picture_t();
  cur_.timestamp = timestamp;
  cur_.damaged = damage_next_;
  damage_next_ = false;
  overflow_ = false;
  fragment_ = false;
  open_ = true;
}

void rtp_h26x_depacketizer_t::finish(std::vector<rtp_picture_t>* out) {
  if (!open_) return;
  open_ = false;
  if (fragment_) cur_.damaged = true;  // its last fragment never came
  fragment_ = false;
  if (overflow_ || cur_.data.empty()) {
    if (overflow_ || cur_.damaged) stats_.damaged++;
    return;
  }
  if (cur_.key && !cur_.parameter_sets && !sets_.empty()) cur_.data.insert(cur_.data.begin(), sets_.begin(), sets_.end());
  stats_.pictures++;
  if (cur_.damaged) stats_.damaged++;
  out->push_back(std::move(cur_));
  cur_ = rtp_picture_t();
}

void rtp_h26x_depacketizer_t::flush(std::vector<rtp_picture_t>* out) { finish(out); }

void rtp_h26x_depacketizer_t::add_bytes(const uint8_t* p, size_t size) {
  if (overflow_) return;
  if (cur_.data.size() + size > kMaxPictureBytes) {
    overflow_ = true;
    cur_.data.clear();
    cur_.data.shrink_to_fit();
    return;
  }
  cur_.data.insert(cur_.data.end(), p, p + size);
}

void rtp_h26x_depacketizer_t::note_nal_type(int type) {
  if (codec_ == rtp_video_codec_t::h264) {
    if (type == kH264Idr) cur_.key = true;
    if (type == kH264Sps) cur_.parameter_sets = true;
  } else {
    if (type >= kH265IrapFirst && type <= kH265IrapLast) cur_.key = true;
    if (type == kH265Sps) cur_.parameter_sets = true;
  }
}

void rtp_h26x_depacketizer_t::add_nal(const uint8_t* nal, size_t size) {
  note_nal_type(nal_type(codec_, nal[0]));
  add_bytes(kStartCode, sizeof(kStartCode));
  add_bytes(nal, size);
}

// The NAL units of an aggregation packet (STAP-A, AP) after its header:
// each behind its 16-bit size. False when a size runs past the payload.
bool rtp_h26x_depacketizer_t::read_aggregate(const uint8_t* p, size_t size) {
  const size_t min_nal = codec_ == rtp_video_codec_t::h264 ? 1 : 2;
  size_t at = 0;
  int units = 0;
  while (size - at >= 2) {
    const size_t n = be16(p + at);
    at += 2;
    if (n < min_nal || n > size - at) return false;
    add_nal(p + at, n);
    at += n;
    ++units;
  }
  return at == size && units > 0;
}

bool rtp_h26x_depacketizer_t::read_h264(const uint8_t* p, size_t size) {
  if (size < 1) return false;
  const int type = p[0] & 0x1F;
  if (type >= 1 && type <= 23) {
    if (fragment_) cur_.damaged = true;
    fragment_ = false;
    add_nal(p, size);
    return true;
  }
  if (type == kH264StapA) {
    if (fragment_) cur_.damaged = true;
    fragment_ = false;
    return read_aggregate(p + 1, size - 1);
  }
  if (type == kH264FuA) {
    if (size < 2) return false;
    const bool start = (p[1] & 0x80) != 0, end = (p[1] & 0x40) != 0;
    if (start) {
      if (fragment_) cur_.damaged = true;
      // The NAL header: F and NRI from the indicator, the type from the FU header.
      const uint8_t header = (uint8_t)((p[0] & 0xE0) | (p[1] & 0x1F));
      note_nal_type(header & 0x1F);
      add_bytes(kStartCode, sizeof(kStartCode));
      add_bytes(&header, 1);
      fragment_ = true;
    } else if (!fragment_) {
      // Its start was lost: the rest is of no use.
      cur_.damaged = true;
      return true;
    }
    add_bytes(p + 2, size - 2);
    if (end) fragment_ = false;
    return true;
  }
  // STAP-B, MTAP and FU-B need the interleaved mode, which is not received.
  return false;
}

bool rtp_h26x_depacketizer_t::read_h265(const uint8_t* p, size_t size) {
  if (size < 2) return false;
  const int type = (p[0] >> 1) & 0x3F;
  if (type < kH265Ap) {
    if (fragment_) cur_.damaged = true;
    fragment_ = false;
    add_nal(p, size);
    return true;
  }
  if (type == kH265Ap) {
    if (fragment_) cur_.damaged = true;
    fragment_ = false;
    return read_aggregate(p + 2, size - 2);
  }
  if (type == kH265Fu) {
    if (size < 3) return false;
    const bool start = (p[2] & 0x80) != 0, end = (p[2] & 0x40) != 0;
    if (start) {
      if (fragment_) cur_.damaged = true;
      // The payload header with the fragment's type in place of 49.
      const uint8_t header[2] = {(uint8_t)((p[0] & 0x81) | ((p[2] & 0x3F) << 1)), p[1]};
      note_nal_type(p[2] & 0x3F);
      add_bytes(kStartCode, sizeof(kStartCode));
      add_bytes(header, 2);
      fragment_ = true;
    } else if (!fragment_) {
      cur_.damaged = true;
      return true;
    }
    add_bytes(p + 3, size - 3);
    if (end) fragment_ = false;
    return true;
  }
  // PACI and the unassigned types carry nothing this receiver reads.
  return false;
}

void rtp_h26x_depacketizer_t::push(const uint8_t* payload, size_t size, uint32_t timestamp, bool marker,
                                   unsigned events, std::vector<rtp_picture_t>* out) {
  if (events & kRtpNewSource) {
    nal_markers_ = false;
  }
  if (events & (kRtpRestart | kRtpNewSource)) {
    // What is open belongs to the sequence that ended.
    if (open_) {
      cur_.damaged = true;
      finish(out);
    }
    ended_valid_ = false;
    damage_next_ = false;
  }
  if (events & kRtpGap) {
    // The lost packets may be the end of the open picture or the start of
    // the one this packet begins: both are marked.
    if (open_) {
      cur_.damaged = true;
      fragment_ = false;
    }
    damage_next_ = true;
  }
  if (open_ && timestamp != cur_.timestamp) finish(out);  // its marker was lost
  if (!open_ && ended_valid_ && timestamp == ended_ts_ && !nal_markers_) {
    // More of a picture that its marker claimed had ended.
    nal_markers_ = true;
  }
  if (!open_) begin(timestamp);
  damage_next_ = false;
  const bool ok = codec_ == rtp_video_codec_t::h264 ? read_h264(payload, size) : read_h265(payload, size);
  if (!ok) {
    stats_.refused++;
    cur_.damaged = true;
  }
  if (marker && !nal_markers_) {
    finish(out);
    ended_valid_ = true;
    ended_ts_ = timestamp;
  }
}
