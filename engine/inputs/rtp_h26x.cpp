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

// One payload: a single NAL unit, an aggregation packet or a fragment. The
// two codecs differ only in the size of the NAL unit header, the type
// numbers and where the type sits in the header.
bool rtp_h26x_depacketizer_t::read_payload(const uint8_t* p, size_t size) {
  const bool h264 = codec_ == rtp_video_codec_t::h264;
  const size_t header = h264 ? 1 : 2;
  if (size < header) return false;
  const int type = nal_type(codec_, p[0]);
  const int aggregate = h264 ? kH264StapA : kH265Ap;
  const int fragment = h264 ? kH264FuA : kH265Fu;
  const bool single = h264 ? (type >= 1 && type <= 23) : type < kH265Ap;
  if (single || type == aggregate) {
    if (fragment_) cur_.damaged = true;  // a fragmented unit never ended
    fragment_ = false;
    if (single) {
      add_nal(p, size);
      return true;
    }
    return read_aggregate(p + header, size - header);
  }
  // STAP-B, MTAP and FU-B need the interleaved mode, which is not
  // received; PACI and the unassigned types carry nothing read here.
  if (type != fragment || size < header + 1) return false;
  const uint8_t fu = p[header];
  const bool start = (fu & 0x80) != 0, end = (fu & 0x40) != 0;
  if (start) {
    if (fragment_) cur_.damaged = true;
    // The unit's own header: the payload header with the fragment's type
    // in place of the fragment packet's.
    uint8_t unit[2] = {p[0], header > 1 ? p[1] : (uint8_t)0};
    unit[0] = h264 ? (uint8_t)((p[0] & 0xE0) | (fu & 0x1F)) : (uint8_t)((p[0] & 0x81) | ((fu & 0x3F) << 1));
    note_nal_type(nal_type(codec_, unit[0]));
    add_bytes(kStartCode, sizeof(kStartCode));
    add_bytes(unit, header);
    fragment_ = true;
  } else if (!fragment_) {
    // Its start was lost: the rest is of no use.
    cur_.damaged = true;
    return true;
  }
  add_bytes(p + header + 1, size - header - 1);
  if (end) fragment_ = false;
  return true;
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
  if (!read_payload(payload, size)) {
    stats_.refused++;
    cur_.damaged = true;
  }
  if (marker && !nal_markers_) {
    finish(out);
    ended_valid_ = true;
    ended_ts_ = timestamp;
  }
}
