// The GVSP assembler and the display frames made from its pictures, fed
// with datagrams built byte by byte.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "block.h"
#include "gige_gvsp.h"
#include "gige_input.h"
#include "gvsp_packets.h"
#include "udp_datagram.h"

using namespace gvsp_test;
using datagrams = std::vector<std::vector<uint8_t>>;

namespace {

std::vector<uint8_t> pattern(size_t n, unsigned seed = 7) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)((i * 31 + seed + i / 251) & 0xFF);
  return v;
}

struct fed_t {
  std::vector<block_t*> pictures;
  std::vector<gvsp_event> events;
  ~fed_t() {
    for (block_t* b : pictures) block_Release(b);
  }
};

void feed_all(gvsp_assembler_t& a, const datagrams& d, fed_t* out) {
  for (const auto& g : d) {
    block_t* pic = nullptr;
    out->events.push_back(a.feed(g.data(), g.size(), 1234, &pic));
    if (pic) out->pictures.push_back(pic);
  }
}

TEST(GigeFormats, MapAndSize) {
  struct row {
    uint32_t code;
    int fmt;
    int w, h;
    int64_t bytes;
  } rows[] = {
      {kGigeMono8, 23, 1920, 1080, 3110400},
      {kGigeYuv422Packed, 15, 1920, 1080, 4147200},
      {kGigeYuyvPacked, 1, 1920, 1080, 4147200},
      {kGigeRgb8Packed, 2, 1920, 1080, 6220800},
      {kGigeNv12, 23, 1920, 1080, 3110400},
      {kGigeYuv422YuyvPacked, AV_PIX_FMT_YUYV422, 1920, 1080, 4147200},
      {kGigeBayerGR8, AV_PIX_FMT_BAYER_GRBG8, 1920, 1080, 2073600},
      {kGigeBayerRG8, AV_PIX_FMT_BAYER_RGGB8, 1920, 1080, 2073600},
      {kGigeBayerGB8, AV_PIX_FMT_BAYER_GBRG8, 1920, 1080, 2073600},
      {kGigeBayerBG8, AV_PIX_FMT_BAYER_BGGR8, 1920, 1080, 2073600},
      {kGigeMono10, AV_PIX_FMT_GRAY10LE, 1920, 1080, 4147200},
      {kGigeMono12, AV_PIX_FMT_GRAY12LE, 1920, 1080, 4147200},
      {kGigeMono16, AV_PIX_FMT_GRAY16LE, 1920, 1080, 4147200},
      {0x02180015, 0, 1920, 1080, 0},  // BGR8Packed
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(gige2V4L(r.code), r.fmt);
    EXPECT_EQ(calc_image_size(r.fmt, r.w, r.h), r.bytes);
    EXPECT_EQ(gige_picture_bytes(r.code, r.w, r.h), r.code == kGigeMono8 ? 3110400 : r.bytes);
  }
  // Packed grey: the bytes sent, not the unpacked picture's.
  EXPECT_EQ(gige2V4L(kGigeMono12Packed), AV_PIX_FMT_GRAY12LE);
  EXPECT_EQ(gige_picture_bytes(kGigeMono12Packed, 1920, 1080), 3110400);
  EXPECT_EQ(gige_picture_bytes(kGigeMono10Packed, 3, 1), 5);
  EXPECT_EQ(gige_picture_bytes(kGigeMono10p, 1920, 1080), 2592000);
  EXPECT_EQ(gige_picture_bytes(kGigeMono10p, 3, 1), 4);
  // Sizes beyond 32 bits do not wrap; sides no camera has give no size.
  EXPECT_EQ(calc_image_size(kGigeFmtRgb24, 1LL << 20, 1LL << 20), 3 * (1LL << 40));
  EXPECT_EQ(calc_image_size(kGigeFmtRgb24, 1LL << 31, 1LL << 31), 0);
  EXPECT_EQ(calc_image_size(kGigeFmtNv12, 1LL << 40, 1), 0);
  EXPECT_EQ(calc_image_size(kGigeFmtRgb24, 0, 1080), 0);
}

TEST(GigeAssembler, Mono8OddHeightIsNv12OfTwoThirds) {
  gvsp_assembler_t a;
  auto l = leader(kGigeMono8, 1920, 1621);
  EXPECT_EQ(a.feed(l.data(), l.size(), 0, nullptr), gvsp_event::leader);
  EXPECT_EQ(a.height, 1080);
  EXPECT_EQ(a.pixformat, kGigeFmtNv12);
  EXPECT_EQ(a.imagesize, 3110400);
  l = leader(kGigeMono8, 1920, 1080);
  EXPECT_EQ(a.feed(l.data(), l.size(), 0, nullptr), gvsp_event::leader);
  EXPECT_EQ(a.height, 1080);
  EXPECT_EQ(a.imagesize, 3110400);
}

// Each shown format, cut into payloads, comes out byte for byte; Mono8 keeps
// its chroma neutral.
TEST(GigeAssembler, EveryFormatWhole) {
  const uint32_t codes[] = {kGigeMono8, kGigeYuv422Packed, kGigeYuyvPacked, kGigeRgb8Packed, kGigeNv12};
  for (uint32_t code : codes) {
    SCOPED_TRACE(code);
    const int w = 96, h = 54;
    const size_t sent = code == kGigeMono8 ? (size_t)w * h : (size_t)calc_image_size(gige2V4L(code), w, h);
    std::vector<uint8_t> pic = pattern(sent, code);
    gvsp_assembler_t a;
    fed_t f;
    feed_all(a, block(code, w, h, pic, 1000), &f);
    ASSERT_EQ(f.pictures.size(), 1u);
    block_t* b = f.pictures[0];
    EXPECT_EQ((int)b->width, w);
    EXPECT_EQ((int)b->height, h);
    EXPECT_EQ((int)b->fmt, gige2V4L(code));
    EXPECT_EQ((int64_t)b->i_buffer, calc_image_size(gige2V4L(code), w, h));
    EXPECT_EQ(b->i_pts, 1234u);
    EXPECT_EQ(memcmp(b->p_buffer, pic.data(), pic.size()), 0);
    if (code == kGigeMono8) {
      EXPECT_EQ(b->map_type, kGigeLumaOnly);
      for (int i = w * h; i < b->i_buffer; ++i) ASSERT_EQ(b->p_buffer[i], kGigeNeutralChroma) << i;
    }
    EXPECT_EQ(a.counters.missing_packets, 0u);
  }
}

TEST(GigeAssembler, LastPacketEndingAtPictureEndIsPlaced) {
  const int w = 1920, h = 1080;
  std::vector<uint8_t> pic = pattern((size_t)w * h * 3);
  // 6,220,800 = 4800 × 1296: the last packet ends exactly at the end.
  gvsp_assembler_t a;
  fed_t f;
  feed_all(a, block(kGigeRgb8Packed, w, h, pic, 1296), &f);
  ASSERT_EQ(f.pictures.size(), 1u);
  EXPECT_EQ(a.counters.payload_dropped, 0u);
  EXPECT_EQ(memcmp(f.pictures[0]->p_buffer, pic.data(), pic.size()), 0);
}

// A lost packet leaves a black hole of its own size; the packets after it
// keep their places, whichever packet was lost.
TEST(GigeAssembler, LostPacketsLeaveOnlyTheirHoles) {
  const int w = 100, h = 40;
  const size_t chunk = 700;
  std::vector<uint8_t> pic = pattern((size_t)w * h * 3, 3);
  for (size_t lost : {1u, 2u, 5u}) {
    SCOPED_TRACE(lost);
    datagrams d = block(kGigeRgb8Packed, w, h, pic, chunk);
    d.erase(d.begin() + lost);  // datagram i is payload id i
    gvsp_assembler_t a;
    fed_t f;
    // A stream already running: the payload size is known from before.
    feed_all(a, block(kGigeRgb8Packed, w, h, pic, chunk), &f);
    feed_all(a, d, &f);
    ASSERT_EQ(f.pictures.size(), 2u);
    const uint8_t* got = f.pictures[1]->p_buffer;
    const size_t hole_at = (lost - 1) * chunk;
    const size_t hole_end = std::min(hole_at + chunk, pic.size());
    for (size_t i = 0; i < pic.size(); ++i) {
      if (i >= hole_at && i < hole_end)
        ASSERT_EQ(got[i], 0) << i;
      else
        ASSERT_EQ(got[i], pic[i]) << i;
    }
    EXPECT_EQ(a.counters.missing_packets, 1u);
  }
}

// A hole is black in the format's own terms, and never shows what the
// buffer held before (here: the block whose trailer was lost).
TEST(GigeAssembler, HolesAreBlackNotStale) {
  const int w = 40, h = 10;
  for (uint32_t code : {kGigeYuv422Packed, kGigeYuyvPacked, kGigeRgb8Packed}) {
    SCOPED_TRACE(code);
    std::vector<uint8_t> old = pattern(w * h * 3, 9), pic = pattern(w * h * 3, 4);
    const size_t bytes = (size_t)calc_image_size(gige2V4L(code), w, h);
    pic.resize(bytes);
    old.resize(bytes);
    datagrams d = block(code, w, h, old, 100);
    d.pop_back();  // trailer lost: the buffer is used again
    datagrams next = block(code, w, h, pic, 100, 2);
    next.erase(next.begin() + 3);  // payload id 3 lost
    d.insert(d.end(), next.begin(), next.end());
    gvsp_assembler_t a;
    fed_t f;
    feed_all(a, d, &f);
    ASSERT_EQ(f.pictures.size(), 1u);
    const uint8_t* got = f.pictures[0]->p_buffer;
    for (size_t i = 0; i < bytes; ++i) {
      uint8_t want = pic[i];
      if (i >= 200 && i < 300) {
        const bool chroma = code == kGigeYuv422Packed ? (i % 2 == 0) : code == kGigeYuyvPacked ? (i % 2 == 1) : false;
        want = chroma ? kGigeNeutralChroma : 0;
      }
      ASSERT_EQ(got[i], want) << i;
    }
  }
}

// Packets put straight into their place (as the receive thread has the
// network do) give the same picture as fed packets, lost and stray packets
// included; a packet that is not the one foreseen is fed instead.
TEST(GigeAssembler, PlacedInPictureEqualsFed) {
  const int w = 100, h = 40;
  const size_t chunk = 700;
  std::vector<uint8_t> first = pattern((size_t)w * h * 3, 1), pic = pattern((size_t)w * h * 3, 2);
  datagrams d = block(kGigeRgb8Packed, w, h, first, chunk);
  datagrams next = block(kGigeRgb8Packed, w, h, pic, chunk, 2);
  next.erase(next.begin() + 4);                      // payload id 4 lost
  next.insert(next.begin() + 8, payload(3, first.data(), chunk, 1));  // a late packet of block 1
  d.insert(d.end(), next.begin(), next.end());

  gvsp_assembler_t fed, direct;
  fed_t f, g;
  feed_all(fed, d, &f);
  size_t placed_directly = 0;
  for (const auto& dg : d) {
    gvsp_header_t hd;
    int64_t off = 0, room = 0;
    const int64_t body = (int64_t)dg.size() - 8;
    uint8_t* dst = direct.picture_bytes();
    if (gvsp_parse_header(dg.data(), dg.size(), &hd) == 0 && hd.format == GVSP_FORMAT_PAYLOAD && dst &&
        hd.blockid == direct.block_id() && hd.packetid >= direct.next_payload_id() &&
        direct.payload_place(hd.packetid, &off, &room) && body <= room) {
      memcpy(dst + off, dg.data() + 8, (size_t)body);
      EXPECT_EQ(direct.placed_in_picture(hd, off, body), gvsp_event::payload);
      ++placed_directly;
      continue;
    }
    block_t* p = nullptr;
    direct.feed(dg.data(), dg.size(), 1234, &p);
    if (p) g.pictures.push_back(p);
  }
  EXPECT_GT(placed_directly, 10u);
  ASSERT_EQ(f.pictures.size(), 2u);
  ASSERT_EQ(g.pictures.size(), 2u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(memcmp(f.pictures[i]->p_buffer, g.pictures[i]->p_buffer, pic.size()), 0) << i;
  EXPECT_EQ(fed.counters.missing_packets, 1u);
  EXPECT_EQ(direct.counters.missing_packets, 1u);
  EXPECT_EQ(direct.counters.payload_placed, fed.counters.payload_placed);
  EXPECT_EQ(direct.counters.payload_dropped, 1u);  // the late packet of block 1

  // Nothing is foreseen past the picture, without a picture, or for id 0;
  // a packet reported where it does not belong is dropped.
  int64_t off = 0, room = 0;
  gvsp_assembler_t a;
  EXPECT_FALSE(a.payload_place(1, &off, &room));
  EXPECT_EQ(a.picture_bytes(), nullptr);
  feed_all(a, block(kGigeRgb8Packed, w, h, pic, chunk), &f);  // learns the packet size
  auto l = leader(kGigeRgb8Packed, w, h, 5);
  a.feed(l.data(), l.size(), 0, nullptr);
  EXPECT_FALSE(a.payload_place(0, &off, &room));
  ASSERT_TRUE(a.payload_place(18, &off, &room));
  EXPECT_EQ(off, 17 * 700);
  EXPECT_EQ(room, w * h * 3 - 17 * 700);
  EXPECT_FALSE(a.payload_place(19, &off, &room));
  gvsp_header_t hd{0, 5, GVSP_FORMAT_PAYLOAD, 18};
  EXPECT_EQ(a.placed_in_picture(hd, off, room + 1), gvsp_event::payload_dropped);
  hd.blockid = 6;
  EXPECT_EQ(a.placed_in_picture(hd, off, room), gvsp_event::payload_dropped);
  hd.blockid = 5;
  hd.format = GVSP_FORMAT_TRAILER;
  EXPECT_EQ(a.placed_in_picture(hd, off, room), gvsp_event::payload_dropped);
}

// A Mono8 picture's chroma is neutral whatever its buffer held before (a
// colour picture, reused from the pool), and its packets cannot reach it.
TEST(GigeAssembler, Mono8ChromaStaysNeutralInReusedBuffers) {
  const int w = 64, h = 32;
  std::vector<uint8_t> colour = pattern((size_t)w * h * 3, 8), grey = pattern((size_t)w * h, 9);
  gvsp_assembler_t a;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      fed_t f;
      feed_all(a, block(kGigeRgb8Packed, w, h, colour, 512), &f);
      ASSERT_EQ(f.pictures.size(), 1u);
    }  // released: its buffer goes back to the pool
    for (int i = 0; i < 2; ++i) {
      // The sender sends more than the luma plane: the rest is not placed.
      std::vector<uint8_t> more(colour.begin(), colour.begin() + 3 * 512 + grey.size());
      std::copy(grey.begin(), grey.end(), more.begin());
      fed_t f;
      feed_all(a, block(kGigeMono8, w, h, more, 512), &f);
      ASSERT_EQ(f.pictures.size(), 1u);
      const block_t* b = f.pictures[0];
      ASSERT_EQ(memcmp(b->p_buffer, grey.data(), grey.size()), 0);
      for (int k = w * h; k < b->i_buffer; ++k) ASSERT_EQ(b->p_buffer[k], kGigeNeutralChroma) << k;
    }
  }
}

TEST(GigeAssembler, NewLeaderRestartsCollection) {
  const int w = 32, h = 8;
  std::vector<uint8_t> first = pattern(w * h * 3, 1), second = pattern(w * h * 3, 2);
  datagrams d = block(kGigeRgb8Packed, w, h, first, 200);
  d.pop_back();  // its trailer is lost
  datagrams next = block(kGigeRgb8Packed, w, h, second, 200, 2);
  d.insert(d.end(), next.begin(), next.end());
  gvsp_assembler_t a;
  fed_t f;
  feed_all(a, d, &f);
  ASSERT_EQ(f.pictures.size(), 1u);
  EXPECT_EQ(memcmp(f.pictures[0]->p_buffer, second.data(), second.size()), 0);
}

// Bad input: each case is a run of datagrams after which the assembler
// must not have crashed, must have delivered `pictures` pictures, and the
// last datagram must have had the listed effect.
TEST(GigeAssembler, BadInputTable) {
  const int w = 64, h = 16;
  std::vector<uint8_t> pic = pattern(w * h * 3);
  auto good = [&]() { return block(kGigeRgb8Packed, w, h, pic, 512); };
  struct bad_case {
    const char* name;
    std::function<datagrams()> make;
    size_t pictures;
    gvsp_event last;
  } cases[] = {
      {"leader of size 0", [&] { return datagrams{leader(kGigeRgb8Packed, 0, 0), payload(1, pic.data(), 512), trailer(2)}; },
       0, gvsp_event::ignored},
      {"leader of width 2^31", [&] { return datagrams{leader(kGigeRgb8Packed, 1u << 31, 1u << 31)}; }, 0,
       gvsp_event::leader_refused},
      {"leader 2^31 then payload and trailer",
       [&] { return datagrams{leader(kGigeRgb8Packed, 1u << 31, 1), payload(1, pic.data(), 512), trailer(2)}; }, 0,
       gvsp_event::ignored},
      {"leader of 2^16 × 2^16 Mono8", [&] { return datagrams{leader(kGigeMono8, 65536, 65536)}; }, 0,
       gvsp_event::leader_refused},
      {"leader of 2^31 × 2^31 Mono8", [&] { return datagrams{leader(kGigeMono8, 3u << 30, 3u << 30)}; }, 0,
       gvsp_event::leader_refused},
      {"payload with packet id 0",
       [&] { return datagrams{leader(kGigeRgb8Packed, w, h), payload(0, pic.data(), 512)}; }, 0,
       gvsp_event::payload_dropped},
      {"payload with packet id 2^24-1",
       [&] { return datagrams{leader(kGigeRgb8Packed, w, h), payload(0xFFFFFF, pic.data(), 512)}; }, 0,
       gvsp_event::payload_dropped},
      {"payload with packet id 2^24-1 of a big packet",
       [&] {
         std::vector<uint8_t> big(9000, 1);
         return datagrams{payload(1, big.data(), big.size()), leader(kGigeRgb8Packed, w, h),
                          payload(0xFFFFFF, big.data(), big.size()), trailer(3)};
       },
       1, gvsp_event::picture},
      {"two trailers in a row",
       [&] {
         datagrams d = good();
         d.push_back(trailer(99));
         return d;
       },
       1, gvsp_event::ignored},
      {"payload before any leader", [&] { return datagrams{payload(1, pic.data(), 512), trailer(2)}; }, 0,
       gvsp_event::ignored},
      {"unknown format (BGR8Packed)",
       [&] { return datagrams{leader(0x02180015, w, h), payload(1, pic.data(), 512), trailer(2)}; }, 0,
       gvsp_event::ignored},
      {"extended header cut short", [&] { return datagrams{std::vector<uint8_t>{0, 0, 0, 1, 0x81, 0, 0, 0, 0, 0}}; }, 0,
       gvsp_event::ignored},
      {"extended leader of 55 bytes",
       [&] {
         form_t ext;
         ext.extended = true;
         datagrams d = block_of(ext, kGigeRgb8Packed, w, h, pic, 512, 1);
         d[0].resize(55);
         return datagrams{d[0]};
       },
       0, gvsp_event::leader_refused},
      {"extended payload in a plain block",
       [&] {
         form_t ext;
         ext.extended = true;
         datagrams e = block_of(ext, kGigeRgb8Packed, w, h, pic, 512, 1);
         return datagrams{leader(kGigeRgb8Packed, w, h), e[1]};
       },
       0, gvsp_event::payload_dropped},
      {"leader of 43 bytes",
       [&] { return datagrams{leader(kGigeRgb8Packed, w, h, 1, 43)}; }, 0, gvsp_event::leader_refused},
      {"leader of 43 bytes, then payload and trailer",
       [&] { return datagrams{leader(kGigeRgb8Packed, w, h, 1, 43), payload(1, pic.data(), 512), trailer(2)}; }, 0,
       gvsp_event::ignored},
      {"datagram of 7 bytes", [&] { return datagrams{std::vector<uint8_t>(7, 1)}; }, 0, gvsp_event::ignored},
      {"empty datagram", [&] { return datagrams{std::vector<uint8_t>()}; }, 0, gvsp_event::ignored},
      {"header only payload", [&] { return datagrams{leader(kGigeRgb8Packed, w, h), header(3, 1)}; }, 0,
       gvsp_event::payload_dropped},
      {"unknown packet format", [&] { return datagrams{header(4, 1, 1, 100)}; }, 0, gvsp_event::ignored},
      {"payload of another block",
       [&] { return datagrams{leader(kGigeRgb8Packed, w, h, 1), payload(1, pic.data(), 512, 2)}; }, 0,
       gvsp_event::payload_dropped},
      {"trailer of another block",
       [&] {
         datagrams d = good();
         d.back() = trailer(3, 2);
         return d;
       },
       0, gvsp_event::ignored},
      {"payload running past the picture",
       [&] { return datagrams{leader(kGigeRgb8Packed, w, h), payload(7, pic.data(), 512)}; }, 0,
       gvsp_event::payload_dropped},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.name);
    gvsp_assembler_t a;
    fed_t f;
    feed_all(a, c.make(), &f);
    EXPECT_EQ(f.pictures.size(), c.pictures);
    ASSERT_FALSE(f.events.empty());
    EXPECT_EQ((int)f.events.back(), (int)c.last);
    // The assembler is still good for a proper picture afterwards.
    fed_t g;
    feed_all(a, good(), &g);
    ASSERT_EQ(g.pictures.size(), 1u);
    EXPECT_EQ(memcmp(g.pictures[0]->p_buffer, pic.data(), pic.size()), 0);
  }
}

TEST(GigeAssembler, UnknownFormatIsNamed) {
  gvsp_assembler_t a;
  auto l = leader(0x02180015, 64, 64);
  EXPECT_EQ(a.feed(l.data(), l.size(), 0, nullptr), gvsp_event::leader_refused);
  EXPECT_EQ(a.refused_code, 0x02180015u);
  EXPECT_STREQ(gige_format_name(0x02180015), "BGR8Packed");
  EXPECT_STREQ(gige_format_name(kGigeBayerRG8), "BayerRG8");
  EXPECT_STREQ(gige_format_name(0x12345678), "unknown");
}

// GigE Vision 2's extended ids: a block id past 16 bits and packet ids past
// 24 bits still give the picture; a late packet of a block whose low 16 bits
// are the same is not taken for this block's.
TEST(GigeAssembler, ExtendedIdBlocks) {
  const int w = 64, h = 20;
  std::vector<uint8_t> pic = pattern((size_t)w * h * 3, 6), old = pattern((size_t)w * h * 3, 2);
  form_t ext;
  ext.extended = true;
  const uint64_t id = 0x123456789ABCull;
  datagrams d = block_of(ext, kGigeRgb8Packed, w, h, pic, 500, id);
  datagrams stale = block_of(ext, kGigeRgb8Packed, w, h, old, 500, id - 0x10000);
  d.insert(d.begin() + 3, stale[2]);  // same low 16 bits, another block
  gvsp_assembler_t a;
  fed_t f;
  feed_all(a, d, &f);
  ASSERT_EQ(f.pictures.size(), 1u);
  EXPECT_EQ(a.block_id(), id);
  EXPECT_EQ(memcmp(f.pictures[0]->p_buffer, pic.data(), pic.size()), 0);
  EXPECT_EQ(a.counters.payload_dropped, 1u);
  EXPECT_EQ(a.counters.missing_packets, 0u);

  gvsp_header_t hd;
  ASSERT_EQ(gvsp_parse_header(d[1].data(), d[1].size(), &hd), 0);
  EXPECT_TRUE(hd.extended);
  EXPECT_EQ(hd.format, GVSP_FORMAT_PAYLOAD);
  EXPECT_EQ(hd.size, 20);
  EXPECT_EQ(gvsp_block_of(hd), id);
  // A 32-bit packet id beyond 2^24 is read whole.
  std::vector<uint8_t> far = header_of(ext, 3, 0x01000002u, id, 20);
  ASSERT_EQ(gvsp_parse_header(far.data(), far.size(), &hd), 0);
  EXPECT_EQ(hd.packetid, 0x01000002u);
}

// The leader's line padding is left out of the picture, for every format
// whose lines are whole bytes; Mono8 keeps its neutral chroma.
TEST(GigeAssembler, PaddedLinesAreClosedUp) {
  struct pad_case {
    uint32_t code;
    int bytes_per_pixel;
    uint16_t padding;
  } cases[] = {{kGigeMono8, 1, 3},     {kGigeRgb8Packed, 3, 8}, {kGigeBayerRG8, 1, 16},
               {kGigeMono16, 2, 4},    {kGigeYuv422YuyvPacked, 2, 2}, {kGigeMono8, 1, 200}};
  const int w = 50, h = 12;
  for (const pad_case& c : cases) {
    SCOPED_TRACE(c.code);
    SCOPED_TRACE(c.padding);
    const size_t line = (size_t)w * c.bytes_per_pixel;
    std::vector<uint8_t> pic = pattern(line * h, c.code), sent;
    for (int y = 0; y < h; ++y) {
      sent.insert(sent.end(), pic.begin() + (long)(y * line), pic.begin() + (long)((y + 1) * line));
      sent.insert(sent.end(), c.padding, 0xEE);
    }
    form_t padded;
    padded.padding_x = c.padding;
    gvsp_assembler_t a;
    fed_t f;
    for (int round = 0; round < 2; ++round) feed_all(a, block_of(padded, c.code, w, h, sent, 333, round + 1), &f);
    ASSERT_EQ(f.pictures.size(), 2u);
    for (block_t* b : f.pictures) {
      EXPECT_EQ((int64_t)b->i_buffer, gige_picture_bytes(c.code, w, h));
      EXPECT_EQ(memcmp(b->p_buffer, pic.data(), pic.size()), 0);
      for (int64_t i = (int64_t)pic.size(); i < b->i_buffer; ++i) ASSERT_EQ(b->p_buffer[i], kGigeNeutralChroma) << i;
    }
  }
}

// Only images are pictures: chunk data and the other payload types are
// refused (and named for the log); an image followed by chunk data gives
// the image, the chunk bytes left out.
TEST(GigeAssembler, PayloadTypes) {
  const int w = 40, h = 10;
  std::vector<uint8_t> pic = pattern((size_t)w * h, 4);
  for (uint16_t type : {0, 2, 4, 5, 8, 0x4004}) {
    SCOPED_TRACE(type);
    form_t other;
    other.payload_type = type;
    gvsp_assembler_t a;
    fed_t f;
    feed_all(a, block_of(other, kGigeBayerGB8, w, h, pic, 100, 1), &f);
    EXPECT_TRUE(f.pictures.empty());
    EXPECT_EQ(f.events[0], gvsp_event::leader_refused);
    EXPECT_EQ(a.refused_payload_type, type);
  }
  EXPECT_STREQ(gvsp_payload_type_name(4), "chunk data");
  EXPECT_STREQ(gvsp_payload_type_name(0x4001), "image");

  form_t chunked;
  chunked.payload_type = kGvspPayloadImage | kGvspPayloadExtendedChunk;
  std::vector<uint8_t> sent = pic;
  sent.insert(sent.end(), 150, 0x5A);  // chunk data: 1.5 packets past the picture
  gvsp_assembler_t a;
  fed_t f;
  feed_all(a, block_of(chunked, kGigeBayerGB8, w, h, sent, 100, 1), &f);
  ASSERT_EQ(f.pictures.size(), 1u);
  EXPECT_EQ(f.pictures[0]->i_buffer, w * h);
  EXPECT_EQ(memcmp(f.pictures[0]->p_buffer, pic.data(), pic.size()), 0);
}

// The packed grey forms, worked out by hand: GigE Vision's two pixels in
// three bytes (low bits of both in the middle byte), and the bit streams of
// the p forms.
TEST(GigeFormats, UnpackGrey) {
  struct unpack_case {
    const char* name;
    gige_packing packing;
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> want;
  } cases[] = {
      // A = 0xABC, B = 0x123: A[11:4], B[3:0] A[3:0], B[11:4].
      {"Mono12Packed", gige_packing::gev12, {0xAB, 0x3C, 0x12}, {0xABC, 0x123}},
      // A = 0x3FF, B = 0x201: A[9:2], B[1:0] << 4 | A[1:0], B[9:2].
      {"Mono10Packed", gige_packing::gev10, {0xFF, 0x13, 0x80}, {0x3FF, 0x201}},
      {"Mono12p", gige_packing::lsb12, {0xBC, 0x3A, 0x12}, {0xABC, 0x123}},
      // 0x3FF, 0x001, 0x200, 0x155 from bit 0 up.
      {"Mono10p", gige_packing::lsb10, {0xFF, 0x07, 0x00, 0x60, 0x55}, {0x3FF, 0x001, 0x200, 0x155}},
      // Bytes run out: the pixels past them are 0.
      {"Mono12Packed cut", gige_packing::gev12, {0xAB, 0x3C}, {0, 0}},
  };
  for (const unpack_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> out(c.want.size() + 1, 0xFFFF);
    gige_unpack_grey(c.packing, c.bytes.data(), (int64_t)c.bytes.size(), out.data(), (int64_t)c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(out[i], c.want[i]) << i;
    EXPECT_EQ(out.back(), 0xFFFF);  // nothing written past the pixels asked for
  }
}

// The frame for the display: the planes and line sizes of the format, and
// nothing read past the picture (the sanitizers watch the copies).
TEST(GigeDisplayFrame, PlanesAndLineSizes) {
  struct row {
    uint32_t code;
    int w, h;
    int av_fmt;
    int min_line0;
    bool two_planes;
  } rows[] = {
      {kGigeMono8, 64, 48, AV_PIX_FMT_GRAY8, 64, false},
      {kGigeMono8, 64, 73, AV_PIX_FMT_NV12, 64, true},  // NV12 as odd-height Mono8: 48 lines
      {kGigeNv12, 64, 48, AV_PIX_FMT_NV12, 64, true},
      {kGigeNv12, 63, 47, AV_PIX_FMT_NV12, 63, true},
      {kGigeYuv422Packed, 64, 48, AV_PIX_FMT_UYVY422, 128, false},
      {kGigeYuyvPacked, 64, 48, AV_PIX_FMT_YUYV422, 128, false},
      {kGigeRgb8Packed, 64, 48, AV_PIX_FMT_RGB24, 192, false},
      {kGigeRgb8Packed, 3840, 2160, AV_PIX_FMT_RGB24, 3840 * 3, false},
      {kGigeYuv422YuyvPacked, 64, 48, AV_PIX_FMT_YUYV422, 128, false},
      {kGigeBayerGR8, 64, 48, AV_PIX_FMT_BAYER_GRBG8, 64, false},
      {kGigeBayerRG8, 64, 48, AV_PIX_FMT_BAYER_RGGB8, 64, false},
      {kGigeBayerGB8, 64, 48, AV_PIX_FMT_BAYER_GBRG8, 64, false},
      {kGigeBayerBG8, 64, 48, AV_PIX_FMT_BAYER_BGGR8, 64, false},
      {kGigeMono10, 64, 48, AV_PIX_FMT_GRAY10LE, 128, false},
      {kGigeMono12, 64, 48, AV_PIX_FMT_GRAY12LE, 128, false},
      {kGigeMono16, 63, 47, AV_PIX_FMT_GRAY16LE, 126, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.code);
    SCOPED_TRACE(r.w);
    const int fmt = gige2V4L(r.code);
    const int h = r.code == kGigeMono8 && (r.h & 1) ? 2 * r.h / 3 : r.h;
    const size_t bytes = (size_t)calc_image_size(fmt, r.w, h);
    std::vector<uint8_t> pic = pattern(r.code == kGigeMono8 && !(r.h & 1) ? (size_t)r.w * h : bytes, 5);
    gvsp_assembler_t a;
    fed_t f;
    feed_all(a, block(r.code, r.w, r.h, pic, 8000), &f);
    ASSERT_EQ(f.pictures.size(), 1u);
    AVFrame* fr = gige_display_frame(f.pictures[0]);
    ASSERT_NE(fr, nullptr);
    EXPECT_EQ(fr->format, r.av_fmt);
    EXPECT_EQ(fr->width, r.w);
    EXPECT_EQ(fr->height, h);
    EXPECT_GE(fr->linesize[0], r.min_line0);
    const int line0 = r.min_line0;
    // Every line of the first plane is the picture's line.
    for (int y = 0; y < h; ++y)
      ASSERT_EQ(memcmp(fr->data[0] + (size_t)y * fr->linesize[0], f.pictures[0]->p_buffer + (size_t)y * line0, line0), 0)
          << y;
    if (r.two_planes) {
      ASSERT_NE(fr->data[1], nullptr);
      const int cw = 2 * ((r.w + 1) / 2);
      const uint8_t* chroma = f.pictures[0]->p_buffer + (size_t)r.w * h;
      for (int y = 0; y < (h + 1) / 2; ++y)
        ASSERT_EQ(memcmp(fr->data[1] + (size_t)y * fr->linesize[1], chroma + (size_t)y * cw, cw), 0) << y;
    }
    av_frame_free(&fr);
  }
}

// A packed grey picture reaches the display unpacked, whatever its width
// (odd widths share a byte group between lines).
TEST(GigeDisplayFrame, PackedGreyIsUnpacked) {
  for (uint32_t code : {kGigeMono12Packed, kGigeMono10Packed, kGigeMono12p, kGigeMono10p}) {
    for (int w : {64, 33}) {
      SCOPED_TRACE(code);
      SCOPED_TRACE(w);
      const int h = 9;
      const gige_format_t* info = gige_format(code);
      ASSERT_NE(info, nullptr);
      std::vector<uint8_t> sent = pattern((size_t)gige_picture_bytes(code, w, h), 3);
      std::vector<uint16_t> want((size_t)w * h);
      gige_unpack_grey(info->packing, sent.data(), (int64_t)sent.size(), want.data(), (int64_t)want.size());
      gvsp_assembler_t a;
      fed_t f;
      feed_all(a, block(code, w, h, sent, 1000), &f);
      ASSERT_EQ(f.pictures.size(), 1u);
      AVFrame* fr = gige_display_frame(f.pictures[0]);
      ASSERT_NE(fr, nullptr);
      EXPECT_EQ(fr->format, info->fmt);
      for (int y = 0; y < h; ++y)
        ASSERT_EQ(memcmp(fr->data[0] + (size_t)y * fr->linesize[0], want.data() + (size_t)y * w, (size_t)w * 2), 0)
            << y;
      av_frame_free(&fr);
    }
  }
}

TEST(GigeDisplayFrame, RefusesPicturesItCannotShow) {
  block_t* b = block_Alloc(100);
  b->width = 64;
  b->height = 48;
  b->fmt = kGigeFmtRgb24;  // needs 9216 bytes, holds 100
  EXPECT_EQ(gige_display_frame(b), nullptr);
  b->fmt = 0;
  EXPECT_EQ(gige_display_frame(b), nullptr);
  block_Release(b);
  EXPECT_EQ(gige_display_frame(nullptr), nullptr);
}

}  // namespace

// An IPv4 packet from the kernel's ring read as a UDP datagram: whole ones
// give their payload, fragments are told apart, lengths that do not add up
// are refused without reading past the packet.
TEST(UdpDatagram, ParseTable) {
  // 10.0.0.1:5000 -> 239.1.2.3:6000, payload "GVSP", two bytes of padding.
  const std::vector<uint8_t> good = {0x45, 0, 0, 32, 0, 1, 0x40, 0,   64,  17,  0,   0,   10,  0,    0,    1,   239,
                                     1,    2, 3, 0x13, 0x88, 0x17, 0x70, 0, 12, 0, 0, 'G', 'V', 'S', 'P', 0xEE, 0xEE};
  struct tcase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    udp_datagram_kind want;
    size_t payload;
  };
  const tcase cases[] = {
      {"whole datagram", [](std::vector<uint8_t>&) {}, udp_datagram_kind::datagram, 4},
      {"UDP length shorter than the packet", [](std::vector<uint8_t>& p) { p[25] = 10; }, udp_datagram_kind::datagram, 2},
      {"IP options", [](std::vector<uint8_t>& p) {
         p[0] = 0x46;
         p.insert(p.begin() + 20, {1, 1, 1, 1});
         p[3] = 36;
       }, udp_datagram_kind::datagram, 4},
      {"first fragment", [](std::vector<uint8_t>& p) { p[6] = 0x20; }, udp_datagram_kind::fragment, 0},
      {"later fragment", [](std::vector<uint8_t>& p) { p[7] = 0x10; }, udp_datagram_kind::fragment, 0},
      {"IPv6", [](std::vector<uint8_t>& p) { p[0] = 0x65; }, udp_datagram_kind::other, 0},
      {"TCP", [](std::vector<uint8_t>& p) { p[9] = 6; }, udp_datagram_kind::other, 0},
      {"header length below 20", [](std::vector<uint8_t>& p) { p[0] = 0x44; }, udp_datagram_kind::other, 0},
      {"header past the packet", [](std::vector<uint8_t>& p) { p[0] = 0x4F; }, udp_datagram_kind::other, 0},
      {"IP length past the bytes", [](std::vector<uint8_t>& p) { p[3] = 40; }, udp_datagram_kind::other, 0},
      {"IP length below its header", [](std::vector<uint8_t>& p) { p[3] = 12; }, udp_datagram_kind::other, 0},
      {"no room for the UDP header", [](std::vector<uint8_t>& p) { p[3] = 24; }, udp_datagram_kind::other, 0},
      {"UDP length past the IP length", [](std::vector<uint8_t>& p) { p[25] = 20; }, udp_datagram_kind::other, 0},
      {"UDP length below 8", [](std::vector<uint8_t>& p) { p[25] = 7; }, udp_datagram_kind::other, 0},
      {"cut short", [](std::vector<uint8_t>& p) { p.resize(19); }, udp_datagram_kind::other, 0},
      {"empty", [](std::vector<uint8_t>& p) { p.clear(); }, udp_datagram_kind::other, 0},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> p = good;
    c.change(p);
    // Exactly the packet's bytes, so a read past them shows under ASan.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[p.size() + 1]);
    if (!p.empty()) memcpy(exact.get(), p.data(), p.size());
    udp_datagram_t u{};
    ASSERT_EQ(udp_datagram_parse(exact.get(), p.size(), &u), c.want);
    if (c.want != udp_datagram_kind::datagram) continue;
    EXPECT_EQ(u.src_addr, 0x0A000001u);
    EXPECT_EQ(u.dst_addr, 0xEF010203u);
    EXPECT_EQ(u.src_port, 5000);
    EXPECT_EQ(u.dst_port, 6000);
    EXPECT_EQ(u.payload_size, c.payload);
    EXPECT_EQ(memcmp(u.payload, "GVSP", c.payload), 0);
  }
}
