// The board's frame packets: checksum vectors, the stream parser over every
// chunking of one stream, resynchronisation, lengths and the sections.
// Streams are built with the simulator's own wire code (tools/board_wire.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_wire.h"
#include "frame_protocol.h"
#include "ringbuf.h"

namespace {

using bytes = std::vector<uint8_t>;

// Builds a valid packet with one box and one object picture. The time stamp 1000 + 40 * i
// identifies it in the tests, so i = 2 is found as 1080. Everything but the picture bits takes 49
// bytes, 21 of them the header.
board_wire::Packet picture_packet(int i, size_t bits_size) {
  board_wire::Packet k;
  k.frame_count = (uint8_t)i;
  k.width = 640;
  k.height = 480;
  k.time_ms = 1000 + 40 * i;
  k.send_boxes = true;
  k.boxes.push_back({1, 2, 10, 20, 30, 40, 15, 20});
  k.has_object = true;
  k.object.w = 640;
  k.object.h = 480;
  // Neighbouring bytes differ by 7 modulo 256, so a long payload contains single 0xA5 bytes but
  // never a sync pair.
  for (size_t j = 0; j < bits_size; ++j) k.object.bits.push_back((uint8_t)(j * 7 + i));
  return k;
}

// A stream with the kinds of packets and foreign bytes a link carries.
struct stream_t {
  bytes data;
  std::vector<uint32_t> stamps;  // time stamps of the packets to be found
};

stream_t mixed_stream() {
  stream_t s;
  // Appends the built packet and its stamp together, which keeps stamps in stream order; foreign
  // bytes go into data alone.
  auto add = [&s](const board_wire::Packet& k) {
    bytes b = board_wire::build(k);
    s.data.insert(s.data.end(), b.begin(), b.end());
    s.stamps.push_back(k.time_ms);
  };
  // Stray bytes, a lone sync byte and a sync pair with a broken header.
  s.data.insert(s.data.end(), {0x00, 0xA5, 0x13, 0xA5});
  board_wire::Packet header_only;
  header_only.width = 320;
  header_only.height = 240;
  header_only.time_ms = 7;
  add(header_only);
  add(picture_packet(1, 500));
  // The 21-byte header read from here also covers the first 17 bytes of the next packet. That
  // packet is found only if the parser rescans those bytes instead of discarding them with the bad
  // header.
  s.data.insert(s.data.end(), {0xA5, 0xA5, 0x01, 0x02});
  add(picture_packet(2, 100000 - 21 - 4 - 14 - 10));
  // Three 0xA5 bytes now stand in a row, and the first two are not the start of the packet: the
  // parser has to shift by one byte.
  s.data.push_back(0xA5);  // a stray sync byte right before a packet
  add(picture_packet(3, 3));
  return s;
}

// Feeds the stream in chunks of `chunk` bytes and lists the packets found.
std::vector<uint32_t> parse_in_chunks(const bytes& data, size_t chunk, int* others = nullptr) {
  // One parser serves all chunks, since a packet cut at a chunk end must carry over to the next
  // call.
  ai_frame_parser_t parser;
  std::vector<uint32_t> found;
  for (size_t pos = 0; pos < data.size(); pos += chunk) {
    size_t n = std::min(chunk, data.size() - pos);
    size_t used = 0;
    // feed may return at an event with input left over, so its count moves the position and the
    // rest is offered again. A parser that stopped taking bytes would keep this loop running.
    while (used < n) {
      ai_parse_event_t ev;
      used += parser.feed(data.data() + pos + used, n - used, &ev);
      if (ev == ai_parse_packet) {
        ai_packet_view_t v;
        // The sections are read as soon as the packet is reported, before the next feed call works
        // on the same parser.
        EXPECT_EQ(ai_parse_sections(parser.header(), parser.data(), parser.data_size(), &v), ai_sections_ok);
        found.push_back(parser.header().time_stamp);
      } else if (ev != ai_parse_none && others) {
        ++*others;
      }
    }
  }
  return found;
}

TEST(Crc8, VectorsAndTable) {
  const uint8_t one = 0x01, a0 = 0xA0;
  // No input leaves the start value 0, and the null pointer is not read.
  EXPECT_EQ(crc8(nullptr, 0), 0);
  EXPECT_EQ(crc8(&one, 1), 0x07);
  // 0xA0 is entry 160, the first one off the polynomial, which would give 0x69 here.
  EXPECT_EQ(crc8(&a0, 1), 0xF0);
  EXPECT_EQ(crc8("123456789", 9), 0x90);  // the polynomial-0x07 table gives 0xF4
  // Rows 0..9 are the polynomial's, rows 10..15 are not.
  for (int i = 0; i < 256; ++i) {
    uint8_t c = (uint8_t)i;
    // Computes one polynomial entry bit by bit: 0x01 is shifted up to 0x80 in seven steps, and the
    // eighth drops the top bit and gives 0x07.
    for (int b = 0; b < 8; ++b) c = (uint8_t)((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    if (i < 160) {
      EXPECT_EQ(crc8_table[i], c) << i;
    } else if (i % 16 == 0) {
      // Only the first entry of each later row is required to differ; the others in those rows are
      // not compared with the polynomial.
      EXPECT_NE(crc8_table[i], c) << i;
    }
  }
  // The simulator's own table agrees.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(board_wire::table()[i], crc8_table[i]);
}

TEST(FrameParser, EveryChunkingFindsTheSamePackets) {
  stream_t s = mixed_stream();
  const std::vector<uint32_t> want = s.stamps;
  // Chunks of 1 to 64 bytes put the cuts at many places within the 21-byte headers as well as in
  // the data.
  for (size_t chunk = 1; chunk <= 64; ++chunk) EXPECT_EQ(parse_in_chunks(s.data, chunk), want) << chunk;
  // The stream is a little over 100,000 bytes, so the 200000 case hands it over in a single chunk.
  for (size_t chunk : {1000u, 4095u, 32768u, 65280u, 200000u}) EXPECT_EQ(parse_in_chunks(s.data, chunk), want) << chunk;
}

TEST(FrameParser, PacketAcrossDatagramsThroughTheRing) {
  // A 100,000-byte packet leaves the sender as 32768, 32768, 32768 and 1696
  // bytes; the decode side moves what the parser wants out of the ring.
  bytes pk = board_wire::build(picture_packet(9, 100000 - 21 - 4 - 14 - 10));
  ASSERT_EQ(pk.size(), 100000u);
  bytes two = board_wire::build(picture_packet(10, 50));
  bytes three = board_wire::build(picture_packet(11, 60));
  ringb_h ring = ringb_alloc(1 << 20);
  ai_frame_parser_t parser;
  std::vector<uint32_t> found;
  // Uses the parser without feed: ask want() for a size, copy that many bytes to write_ptr(), then
  // commit the same number. Bytes short of the wanted size stay in the ring for the next call. The
  // loop ends only on such a shortage, so want() must not return 0.
  auto drain = [&] {
    for (;;) {
      size_t w = parser.want();
      if ((size_t)ringb_dsize(ring) < w) return;
      ringb_get(ring, parser.write_ptr(), (int)w);
      if (parser.commit(w) == ai_parse_packet) found.push_back(parser.header().time_stamp);
    }
  };
  for (size_t off = 0; off < pk.size(); off += 32768) {
    ringb_put(ring, pk.data() + off, (int)std::min<size_t>(32768, pk.size() - off));
    drain();
    // Until the last piece of 1696 bytes is in, no packet may be reported.
    if (off + 32768 < pk.size()) {
      EXPECT_TRUE(found.empty());
    }
  }
  bytes both = two;  // two packets in one datagram
  both.insert(both.end(), three.begin(), three.end());
  ringb_put(ring, both.data(), (int)both.size());
  drain();
  // The stamps are 1000 + 40 * i for packets 9, 10 and 11; the last two require drain to go on
  // after a finished packet.
  EXPECT_EQ(found, (std::vector<uint32_t>{1360, 1400, 1440}));
  ringb_free(ring);
}

TEST(FrameParser, HeaderFaultsDropOneByteAndRescan) {
  struct fault_case {
    const char* name;
    bool bad_crc;
    bool set_length;
    uint32_t length;
    int16_t width, height;
    ai_parse_event_t expect;
  };
  // The length column counts only where set_length is true; the 0 in the size rows is a filler. 20
  // is one byte less than a header, and 8 MiB + 1 is just over the limit.
  const fault_case cases[] = {
      {"header crc", true, false, 0, 640, 480, ai_parse_bad_header},
      {"length 0", false, true, 0, 640, 480, ai_parse_bad_length},
      {"length 20", false, true, 20, 640, 480, ai_parse_bad_length},
      {"length over 8 MiB", false, true, 8u * 1024 * 1024 + 1, 640, 480, ai_parse_bad_length},
      {"length 0xffffffff", false, true, 0xffffffffu, 640, 480, ai_parse_bad_length},
      {"width 1921", false, false, 0, 1921, 480, ai_parse_bad_size},
      {"height 1081", false, false, 0, 640, 1081, ai_parse_bad_size},
      {"width -1", false, false, 0, -1, 480, ai_parse_bad_size},
      {"height 0", false, false, 0, 640, 0, ai_parse_bad_size},
  };
  for (const fault_case& c : cases) {
    board_wire::Packet bad = picture_packet(1, 40);
    bad.bad_header_crc = c.bad_crc;
    bad.length_override = c.set_length;
    bad.length_value = c.length;
    bad.width = c.width;
    bad.height = c.height;
    bytes s = board_wire::build(bad);
    // A good packet follows directly, so a parser that believed a false length would swallow it
    // and miss stamp 1080.
    bytes good = board_wire::build(picture_packet(2, 40));
    s.insert(s.end(), good.begin(), good.end());
    for (size_t chunk : {1u, 7u, 100000u}) {
      int others = 0;
      EXPECT_EQ(parse_in_chunks(s, chunk, &others), std::vector<uint32_t>{1080}) << c.name << " chunk " << chunk;
      // The count is a minimum because rescanning the bad packet's bytes may raise further events.
      EXPECT_GE(others, 1) << c.name;
    }
    // A fresh parser gets everything in one call and must stop at the first event, which shows the
    // exact reason for the refusal.
    ai_frame_parser_t parser;
    ai_parse_event_t ev;
    parser.feed(s.data(), s.size(), &ev);
    EXPECT_EQ(ev, c.expect) << c.name;
  }
}

TEST(FrameParser, LengthBeyondTheRingIsRejectedAtTheHeader) {
  // A packet the ring can never hold whole would wait for ever.
  ai_frame_parser_t parser(4096);
  // The packet is 5000 + 49 = 5049 bytes, more than the 4096 given to the parser.
  bytes s = board_wire::build(picture_packet(1, 5000));
  ai_parse_event_t ev;
  parser.feed(s.data(), s.size(), &ev);
  EXPECT_EQ(ev, ai_parse_bad_length);
}

TEST(FrameParser, HeaderOnlyPacketCompletesAtOnce) {
  board_wire::Packet k;
  k.width = 16;
  k.height = 16;
  bytes s = board_wire::build(k);
  ASSERT_EQ(s.size(), 21u);
  ai_frame_parser_t parser;
  ai_parse_event_t ev;
  // The same call that takes byte 21 must report the packet, since no data or data checksum
  // follows.
  EXPECT_EQ(parser.feed(s.data(), s.size(), &ev), 21u);
  EXPECT_EQ(ev, ai_parse_packet);
}

TEST(FrameParser, DataCrcMismatchDropsThePacket) {
  board_wire::Packet k = picture_packet(1, 30);
  k.bad_data_crc = true;
  bytes s = board_wire::build(k);
  int others = 0;
  EXPECT_TRUE(parse_in_chunks(s, 5, &others).empty());
  // A bad data checksum costs one event for the whole packet, unlike a bad header, which may cause
  // several.
  EXPECT_EQ(others, 1);
}

TEST(FrameSections, CountsAndSizesAreBoundedByThePacket) {
  struct section_case {
    const char* name;
    // Each edit changes one thing in an otherwise valid packet, so the result can be put down to
    // that change.
    void (*edit)(board_wire::Packet&);
    int expect;
  };
  const section_case cases[] = {
      {"plain", [](board_wire::Packet&) {}, ai_sections_ok},
      {"huge box_count", [](board_wire::Packet& k) { k.box_count_override = true, k.box_count_value = 0xffffffffu; },
       ai_sections_short},
      {"box_count one too many", [](board_wire::Packet& k) { k.box_count_override = true, k.box_count_value = 2; },
       ai_sections_short},
      {"data_size -1", [](board_wire::Packet& k) { k.object.size_override = true, k.object.size_value = -1; },
       ai_sections_bad_size},
      {"data_size too large", [](board_wire::Packet& k) { k.object.size_override = true, k.object.size_value = 0x7fffffff; },
       ai_sections_short},
      {"picture crc", [](board_wire::Packet& k) { k.object.bad_crc = true; }, ai_sections_bad_crc},
      {"background crc",
       [](board_wire::Packet& k) {
         k.has_background = true;
         k.picture.bits = {0, 0, 1, 2};
         k.picture.bad_crc = true;
       },
       ai_sections_bad_crc},
  };
  for (const section_case& c : cases) {
    board_wire::Packet k = picture_packet(1, 64);
    c.edit(k);
    bytes s = board_wire::build(k);
    ai_frame_parser_t parser;
    ai_parse_event_t ev;
    parser.feed(s.data(), s.size(), &ev);
    // The frame parser must accept all these packets, as it checks only the header and the data
    // checksum; the counts and sizes inside are left to ai_parse_sections.
    ASSERT_EQ(ev, ai_parse_packet) << c.name;
    ai_packet_view_t v;
    EXPECT_EQ(ai_parse_sections(parser.header(), parser.data(), parser.data_size(), &v), c.expect) << c.name;
  }
}

TEST(FrameSections, EmptyBoxListStillPassesItsCount) {
  board_wire::Packet k = picture_packet(1, 64);
  // send_boxes stays true, so a count of 0 is still sent. A reader that did not step over it would
  // take the object picture from the wrong place.
  k.boxes.clear();
  k.has_background = true;
  // The bits begin with the start code 00 00 00 01 of a video stream, and the picture is expected
  // not to be a still.
  k.picture.bits = {0, 0, 0, 1, 0x40};
  bytes s = board_wire::build(k);
  ai_frame_parser_t parser;
  ai_parse_event_t ev;
  parser.feed(s.data(), s.size(), &ev);
  ASSERT_EQ(ev, ai_parse_packet);
  ai_packet_view_t v;
  ASSERT_EQ(ai_parse_sections(parser.header(), parser.data(), parser.data_size(), &v), ai_sections_ok);
  EXPECT_TRUE(v.boxes.empty());
  ASSERT_TRUE(v.has_object);
  EXPECT_EQ(v.object.data_size, 64);
  // Byte 1 of the payload is 1 * 7 + 1 = 8, which shows that frame_bits points at the first
  // picture byte.
  EXPECT_EQ(v.object.frame_bits[1], 7 + 1);
  ASSERT_TRUE(v.has_picture);
  EXPECT_FALSE(v.picture_is_still);
  EXPECT_EQ(v.picture.data_size, 5);
}

}  // namespace
