// The board command messages as bytes: each request against golden bytes,
// and the reply checks against every shape a datagram can have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board_command.h"

namespace {

using bytes = std::vector<uint8_t>;

// The test's own checksum: sum of every byte, byte 2 taken as 0.
bytes sealed(bytes b) {
  // Clearing byte 2 first lets a message that already has a checksum be sealed again, as the
  // tables below do after changing a byte.
  b[2] = 0;
  unsigned s = 0;
  for (uint8_t c : b) s += c;
  b[2] = (uint8_t)s;
  return b;
}

TEST(BoardRequest, GoldenBytes) {
  // Byte 3 counts the bytes after the four-byte head, so it is 0 here and 2 in the requests below.
  // The checksum in byte 2 is 0xA5 + 0x3B = 0xE0.
  EXPECT_EQ(build_streaming_state_request(), (bytes{0xA5, 0x3B, 0xE0, 0x00}));
  EXPECT_EQ(build_ai_encode_params_request(), (bytes{0xA5, 0x03, 0xB6, 0x02, 0x0B, 0x01}));
  // The stop/resume pair the main window sends around a re-sent recording.
  EXPECT_EQ(build_set_streaming_operation(0, 1), (bytes{0xA5, 0x2B, 0xD3, 0x02, 0x00, 0x01}));
  EXPECT_EQ(build_set_streaming_operation(0, 0), (bytes{0xA5, 0x2B, 0xD2, 0x02, 0x00, 0x00}));
}

TEST(BoardRequest, StillWithLongestPathWrapsTheLengthButNotTheChecksum) {
  bytes req;
  ASSERT_TRUE(build_save_still_request(1, std::string(511, 'a'), 100, &req));
  // Four head bytes, two of sub-command, one of mode, four for the number and a 512-byte path
  // field make 523. The 519 bytes after the head are 0x207, of which byte 3 keeps only 0x07.
  ASSERT_EQ(req.size(), 523u);
  bytes head{0xA5, 0x03, 0xCD, 0x07, 0x19, 0x01, 0x01, 0x64, 0x00, 0x00, 0x00};
  // The checksum still covers the whole path: the other bytes add up to 0x12E, 511 times 'a' ends
  // in 0x9F, and the low byte of the sum is 0xCD.
  EXPECT_EQ(bytes(req.begin(), req.begin() + 11), head);
  EXPECT_EQ(bytes(req.begin() + 11, req.begin() + 522), bytes(511, 'a'));
  EXPECT_EQ(req[522], 0);
}

TEST(BoardRequest, StillPathOf512BytesIsRefused) {
  bytes req{1, 2, 3};
  // 512 characters would fill the path field and leave no room for the NUL. A refused request must
  // also leave the caller's buffer as it was.
  EXPECT_FALSE(build_save_still_request(1, std::string(512, 'a'), 100, &req));
  EXPECT_EQ(req, (bytes{1, 2, 3}));
}

TEST(BoardRequest, StillModeAndShortPath) {
  bytes req;
  ASSERT_TRUE(build_save_still_request(0, "/tmp/s", 0x01020304, &req));
  // The path field has a fixed size, so a short path gives a message as long as the longest one
  // does.
  ASSERT_EQ(req.size(), 523u);
  EXPECT_EQ(req[6], REGULAR_STILLS);
  // Four different byte values show the order: the number goes out with its lowest byte first.
  EXPECT_EQ(bytes(req.begin() + 7, req.begin() + 11), (bytes{4, 3, 2, 1}));
  EXPECT_EQ(std::string((const char*)&req[11]), "/tmp/s");
  // The message already holds its checksum here, so board_checksum has to leave byte 2 out of its
  // sum to arrive at the same value.
  EXPECT_EQ(req[2], board_checksum(req.data(), req.size()));
  ASSERT_TRUE(build_save_still_request(7, "", 1, &req));
  EXPECT_EQ(req[6], AVG_STILLS);
}

// Bytes 4 to 11 hold one state for each of the 8 muxes: mux0 goes to byte 4, and the last byte,
// 0x03, belongs to mux 7, for which the reader must still report 1.
bytes state_reply(uint8_t mux0) { return sealed({0xA5, 59, 0, 8, mux0, 0, 1, 0, 0, 0, 0, 0x03}); }

bytes params_reply() {
  // A four-byte head and the 75 bytes announced in byte 3.
  bytes b(79, 0);
  b[0] = 0xA5, b[1] = 3, b[3] = 75, b[4] = 0x0B, b[5] = 0x01;
  b[19] = 5;                                  // mux
  // Lowest byte first: 0x10 and 0x27 are 0x2710, which is 10000.
  b[11] = 0x10, b[12] = 0x27;                 // fg_bitrate 10000
  const char name[] = "coco-30-bytes-name-exactly-30";  // 29 + more below
  std::copy(name, name + 29, b.begin() + 49);
  // With this byte the name fills its field, bytes 49 to 78, so a reader has to stop at 30
  // characters instead of looking for a NUL.
  b[78] = 'X';  // no NUL inside the field
  return sealed(b);
}

// The last byte is 0, so the sum over six bytes equals the sum over all seven; the ack tests
// change that byte to tell the two apart.
bytes ack(uint8_t code, uint8_t id = 3) { return sealed({0xA5, 0xFF, 0, 3, code, id, 0}); }

TEST(BoardReply, StreamingStateVariants) {
  uint8_t muxes[kMuxCount];
  bytes good = state_reply(1);
  EXPECT_EQ(check_streaming_state_reply(good.data(), good.size(), muxes), kReplyOk);
  EXPECT_EQ(streaming_state_of_mux(muxes, 0), 1);
  EXPECT_EQ(streaming_state_of_mux(muxes, 1), 0);
  EXPECT_EQ(streaming_state_of_mux(muxes, 7), 1);
  // Outside the table: never indexed.
  EXPECT_EQ(streaming_state_of_mux(muxes, 8), -1);
  EXPECT_EQ(streaming_state_of_mux(muxes, 255), -1);
  EXPECT_EQ(streaming_state_of_mux(muxes, -1), -1);

  // The rows also fix the order of the checks. The refusal has only 7 bytes and still counts as
  // another message, so the id is judged before the length; the cut reply no longer matches its
  // checksum and still counts as short, so the length is judged before the sum.
  struct {
    const char* name;
    bytes datagram;
    board_reply_t want;
  } cases[] = {
      {"bad checksum", [&] { bytes b = good; b[2] ^= 1; return b; }(), kReplyBadChecksum},
      {"short", bytes(good.begin(), good.end() - 1), kReplyShort},
      // Its missing last byte is 0: zero padding would restore a good sum.
      {"short, missing byte zero", [] {
         bytes b = sealed({0xA5, 59, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0});
         b.pop_back();
         return b;
       }(), kReplyShort},
      {"long, cut before the check", [&] { bytes b = good; b.push_back(9); return b; }(), kReplyOk},
      {"wrong id", sealed({0xA5, 58, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0}), kReplyOther},
      // An ack that names the command in byte 5 is not the state.
      {"ack matching by byte 5", sealed({0xA5, 0xFF, 0, 3, 0xBB, 59, 0, 0, 0, 0, 0, 0}), kReplyOther},
      {"refusal", ack(0xCC, 59), kReplyOther},
      {"bad sync", [&] { bytes b = good; b[0] = 0x5A; return b; }(), kReplyOther},
      {"empty", bytes{}, kReplyOther},
  };
  for (auto& c : cases) {
    uint8_t m[kMuxCount] = {};
    EXPECT_EQ(check_streaming_state_reply(c.datagram.data(), c.datagram.size(), m), c.want) << c.name;
  }
}

TEST(BoardReply, ParameterVariants) {
  bytes good = params_reply();
  ai_enc_params p{};
  ASSERT_EQ(check_ai_encode_params_reply(good.data(), good.size(), &p), kReplyOk);
  EXPECT_EQ(p.mux, 5);
  const uint32_t fg_bitrate = p.fg_bitrate;  // a packed field: no reference to it
  EXPECT_EQ(fg_bitrate, 10000u);
  EXPECT_EQ(ai_enc_model_name(p).size(), 30u);

  // Only the 79 bytes of the record are summed, so extra bytes behind them do no harm. A cut
  // record is short even at five bytes, while an ack of seven is another message.
  struct {
    const char* name;
    bytes datagram;
    board_reply_t want;
  } cases[] = {
      {"bad checksum", [&] { bytes b = good; b[40]++; return b; }(), kReplyBadChecksum},
      {"short", bytes(good.begin(), good.begin() + 78), kReplyShort},
      {"header only", bytes(good.begin(), good.begin() + 6), kReplyShort},
      {"long", [&] { bytes b = good; b.insert(b.end(), {1, 2, 3}); return b; }(), kReplyOk},
      // Boards that do not repeat the sub-command still answer with the record.
      {"other sub-command", [&] { bytes b = good; b[4] = 0x19; return sealed(b); }(), kReplyOk},
      {"no sub-command", [&] { bytes b = good; b[4] = b[5] = 0; return sealed(b); }(), kReplyOk},
      {"ack", ack(0xBB), kReplyOther},
      {"refusal", ack(0xCC), kReplyOther},
      {"five bytes", bytes(good.begin(), good.begin() + 5), kReplyShort},
  };
  for (auto& c : cases) {
    ai_enc_params q{};
    // A marker that differs from the mux of 5 in the good record, so a write to the output by a
    // rejected reply shows.
    q.mux = 77;
    EXPECT_EQ(check_ai_encode_params_reply(c.datagram.data(), c.datagram.size(), &q), c.want) << c.name;
    if (c.want != kReplyOk) {
      EXPECT_EQ(q.mux, 77) << c.name << ": output touched";
    }
  }
}

TEST(BoardReply, AckVariants) {
  // Either checksum is accepted. With 0x5C as the seventh byte, the first six sum to 0x65 and all
  // seven to 0xC1; the row that matches neither carries 0x66. A refusal is kReplyOk as well,
  // because the result only says that the ack is well formed and the code tells 0xBB from 0xCC.
  struct {
    const char* name;
    bytes datagram;
    board_reply_t want;
    uint8_t code;
  } cases[] = {
      {"good", ack(0xBB), kReplyOk, 0xBB},
      {"refusal", ack(0xCC), kReplyOk, 0xCC},
      {"six bytes", bytes{0xA5, 0xFF, 0x65, 0x03, 0xBB, 0x03}, kReplyOk, 0xBB},
      {"long", [] { bytes b = ack(0xBB); b.push_back(0x42); return b; }(), kReplyOk, 0xBB},
      {"bad checksum", [] { bytes b = ack(0xBB); b[2]++; return b; }(), kReplyBadChecksum, 0},
      // Six bytes summed, the seventh outside the checksum.
      {"trailing byte outside the sum", [] { bytes b = ack(0xBB); b[6] = 0x5C; return b; }(), kReplyOk, 0xBB},
      {"trailing byte inside the sum", [] { bytes b = ack(0xBB); b[6] = 0x5C; return sealed(b); }(), kReplyOk, 0xBB},
      {"trailing byte, neither sum", [] { bytes b = ack(0xBB); b[6] = 0x5C; b[2]++; return b; }(), kReplyBadChecksum, 0},
      {"short", bytes{0xA5, 0xFF, 0xE1, 0x03, 0xBB}, kReplyOther, 0},
      // Any acknowledgement answers the stills command, whatever id it names.
      {"ack naming another id", ack(0xBB, 59), kReplyOk, 0xBB},
      {"ack naming no id", ack(0xBB, 0), kReplyOk, 0xBB},
      {"state reply", state_reply(1), kReplyOther, 0},
  };
  for (auto& c : cases) {
    // Starts at 0 because the rows for rejected datagrams expect 0: no code may be reported from
    // them.
    uint8_t code = 0;
    EXPECT_EQ(check_save_still_ack(c.datagram.data(), c.datagram.size(), &code), c.want) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
}

}  // namespace
