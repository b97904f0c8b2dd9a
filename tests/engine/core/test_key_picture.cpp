// What the decoder learns from an access unit's NAL headers: where a joined
// stream can start, what it must skip, and bytes that are no NAL units.
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "key_picture.h"

namespace {

using bytes = std::vector<uint8_t>;
const bytes kNoExtra;
// avcC record with four-byte NAL lengths; hvcC the same (lengthSizeMinusOne
// in byte 21).
const bytes kAvcC = {1, 0x64, 0, 0x1F, 0xFF, 0xE0, 0};
bytes hvcc() {
  bytes b(23, 0);
  b[0] = 1;
  b[21] = 0x03;
  return b;
}

struct Case {
  const char* what;
  int codec;
  bytes extra;
  bytes data;
  access_unit_t want;
};

// H.264 slice headers: first_mb_in_slice = 0 (bit 1), then slice_type.
// ue(0)=1, ue(2)=011, ue(5)=00110, ue(7)=0001000.
const std::vector<Case> kCases = {
    {"IDR slice", AV_CODEC_ID_H264, kNoExtra, {0, 0, 0, 1, 0x65, 0x88, 0x84}, access_unit_t::key_picture},
    {"SPS, PPS, IDR", AV_CODEC_ID_H264, kNoExtra,
     {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80, 0, 0, 1, 0x65, 0x88},
     access_unit_t::key_picture},
    // slice_type 5 (P, all alike): 1 00110 -> 0x98
    {"P slice", AV_CODEC_ID_H264, kNoExtra, {0, 0, 0, 1, 0x41, 0x9A, 0x20}, access_unit_t::picture},
    // slice_type 7 (I, all alike) in a non-IDR picture: 1 0001000 -> 0x88
    {"I slice without IDR", AV_CODEC_ID_H264, kNoExtra, {0, 0, 1, 0x41, 0x88, 0x40}, access_unit_t::key_picture},
    // slice_type 1 (B): 1 010 -> 0xA0
    {"B slice", AV_CODEC_ID_H264, kNoExtra, {0, 0, 1, 0x01, 0xA0, 0x00, 0x11}, access_unit_t::picture},
    {"parameter sets only", AV_CODEC_ID_H264, kNoExtra, {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0, 0, 1, 0x68, 0xEE},
     access_unit_t::no_picture},
    // SEI: user data (type 5, 2 bytes), then recovery point (type 6).
    {"recovery point SEI", AV_CODEC_ID_H264, kNoExtra,
     {0, 0, 1, 0x06, 0x05, 0x02, 0xAA, 0xBB, 0x06, 0x01, 0x84, 0x80, 0, 0, 1, 0x41, 0x9A},
     access_unit_t::key_picture},
    {"SEI without recovery point", AV_CODEC_ID_H264, kNoExtra, {0, 0, 1, 0x06, 0x05, 0x01, 0xAA, 0x80},
     access_unit_t::no_picture},
    {"no start code", AV_CODEC_ID_H264, kNoExtra, bytes(300, 0xFF), access_unit_t::garbage},
    {"empty", AV_CODEC_ID_H264, kNoExtra, {}, access_unit_t::garbage},
    {"start code only", AV_CODEC_ID_H264, kNoExtra, {0, 0, 1}, access_unit_t::garbage},
    {"forbidden bit set", AV_CODEC_ID_H264, kNoExtra, {0, 0, 1, 0xE5, 0x88}, access_unit_t::garbage},
    {"length-prefixed IDR", AV_CODEC_ID_H264, kAvcC, {0, 0, 0, 2, 0x65, 0x88}, access_unit_t::key_picture},
    {"length-prefixed P", AV_CODEC_ID_H264, kAvcC, {0, 0, 0, 3, 0x41, 0x9A, 0x20}, access_unit_t::picture},
    {"lengths past the end", AV_CODEC_ID_H264, kAvcC, {0, 0, 0, 9, 0x41, 0x9A}, access_unit_t::garbage},
    {"start codes despite avcC", AV_CODEC_ID_H264, kAvcC, {0, 0, 0, 1, 0x65, 0x88}, access_unit_t::key_picture},
    // H.265 NAL header: type in bits 1..6 of the first byte.
    {"H.265 IDR_W_RADL", AV_CODEC_ID_HEVC, kNoExtra, {0, 0, 0, 1, 19 << 1, 1, 0xAF}, access_unit_t::key_picture},
    {"H.265 CRA", AV_CODEC_ID_HEVC, kNoExtra, {0, 0, 1, 21 << 1, 1, 0xAF}, access_unit_t::key_picture},
    {"H.265 TRAIL_R", AV_CODEC_ID_HEVC, kNoExtra, {0, 0, 1, 1 << 1, 1, 0xD0}, access_unit_t::picture},
    {"H.265 VPS SPS PPS", AV_CODEC_ID_HEVC, kNoExtra,
     {0, 0, 1, 32 << 1, 1, 0x0C, 0, 0, 1, 33 << 1, 1, 0x01, 0, 0, 1, 34 << 1, 1, 0xC1}, access_unit_t::no_picture},
    {"H.265 recovery point SEI", AV_CODEC_ID_HEVC, kNoExtra, {0, 0, 1, 39 << 1, 1, 0x06, 0x02, 0x80, 0x00, 0x80},
     access_unit_t::key_picture},
    {"H.265 length-prefixed CRA", AV_CODEC_ID_HEVC, hvcc(), {0, 0, 0, 3, 21 << 1, 1, 0xAF}, access_unit_t::key_picture},
    {"MPEG-2 is not read", AV_CODEC_ID_MPEG2VIDEO, kNoExtra, {0, 0, 1, 0xB3}, access_unit_t::other_codec},
};

TEST(KeyPicture, ClassifiesAccessUnits) {
  for (const Case& c : kCases) {
    // An exact-size copy: a read past the end shows under the sanitizers.
    std::vector<uint8_t> data(c.data);
    EXPECT_EQ(classify_access_unit(c.codec, c.extra.empty() ? nullptr : c.extra.data(), c.extra.size(),
                                   data.empty() ? nullptr : data.data(), data.size()),
              c.want)
        << c.what;
  }
}

}  // namespace
