// The metadata time stamp parser: BER lengths in both forms, items skipped
// by their lengths, and packets whose lengths run past their end.
#include <stdint.h>

#include <vector>

#include <gtest/gtest.h>

#include "klv_time.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kStamp = 1718000000123456;  // microseconds

Bytes be64(int64_t v) {
  Bytes b(8);
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v & 0xFF);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes key() { return Bytes(kUasLocalSetKey, kUasLocalSetKey + kKlvKeySize); }

// The packet is copied into a buffer of exactly its size, so a read past
// its end is caught by the sanitizers.
bool stamp_of(const Bytes& packet, int64_t* stamp) {
  Bytes exact(packet);
  return klv_precision_time(exact.data(), static_cast<int>(exact.size()), stamp);
}

TEST(KeyGetLen, ShortAndLongForms) {
  struct Case {
    Bytes bytes;
    int len;
    int next_pos;
  };
  const Case cases[] = {
      {{0x00}, 0, 1},
      {{0x7F}, 127, 1},
      {{0x81, 0x80}, 128, 2},
      {{0x81, 0x05}, 5, 2},
      {{0x82, 0x01, 0x00}, 256, 3},
      {{0x83, 0x01, 0x02, 0x03}, 0x010203, 4},
      {{0x84, 0x00, 0x00, 0x28, 0x0C}, 10252, 5},
      {{0x84, 0x7F, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFF, 5},
  };
  for (const Case& c : cases) {
    Bytes exact(c.bytes);
    int pos = 0;
    EXPECT_EQ(key_get_len(exact.data(), static_cast<int>(exact.size()), &pos), c.len);
    EXPECT_EQ(pos, c.next_pos);
  }
}

TEST(KeyGetLen, FieldsThatCannotBeReadEndTheParse) {
  const Bytes cases[] = {
      {},                                  // nothing left
      {0x80},                              // no length bytes
      {0x85, 1, 2, 3, 4, 5},               // five length bytes
      {0xFF},                              // 127 length bytes
      {0x82, 0x01},                        // one of two length bytes
      {0x84, 0x00, 0x00, 0x01},            // three of four
      {0x84, 0xFF, 0xFF, 0xFF, 0xFF},      // more than any packet
  };
  for (const Bytes& c : cases) {
    Bytes exact(c);
    int pos = 0;
    EXPECT_EQ(key_get_len(exact.data(), static_cast<int>(exact.size()), &pos), -1) << c.size();
  }
}

TEST(KlvTime, FindsTheStampAfterSkippedItems) {
  int64_t stamp = 0;
  // Short forms throughout.
  const Bytes plain = cat({key(), {0x15, 0x01, 0x02, 0xAA, 0xBB, 0x03, 0x01, 0x07, 0x02, 0x08}, be64(kStamp)});
  ASSERT_TRUE(stamp_of(plain, &stamp));
  EXPECT_EQ(stamp, kStamp);

  // Long forms: the set's length (0x82) and an item's (0x81) are skipped by
  // their lengths, and tag 2's own length in long form.
  Bytes big_item(200, 0x02);  // bytes that look like tag 2 must be skipped
  const Bytes longform = cat({key(), {0x82, 0x00, 0xD6, 0x05, 0x81, 0xC8}, big_item, {0x02, 0x81, 0x08}, be64(kStamp)});
  stamp = 0;
  ASSERT_TRUE(stamp_of(longform, &stamp));
  EXPECT_EQ(stamp, kStamp);
}

TEST(KlvTime, PacketsWithoutAStampOrCutShort) {
  int64_t stamp = -1;
  const Bytes stamp_item = cat({{0x02, 0x08}, be64(kStamp)});
  Bytes other_key = key();
  other_key[15] = 0x01;
  const Bytes cases[] = {
      {},
      Bytes(kUasLocalSetKey, kUasLocalSetKey + 15),                 // fewer than 16 bytes
      key(),                                                        // the key alone
      cat({other_key, {0x0A}, stamp_item}),                         // another key
      cat({key(), {0x04, 0x01, 0x02, 0xAA, 0xBB}}),                 // no tag 2
      cat({key(), {0x0A}, {0x02, 0x08}, Bytes(7, 0x11)}),           // stamp cut short
      cat({key(), {0x10, 0x05, 0x30, 0x01}, stamp_item}),           // an item running past the end
      cat({key(), {0x10, 0x05, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}, stamp_item}),  // a huge item length
      cat({key(), {0x10, 0x05, 0x82, 0x01}}),                       // an item length cut short
      cat({key(), {0x85, 1, 2, 3, 4, 5}, stamp_item}),              // a set length of five bytes
      cat({key(), {0x0C, 0x02, 0x04, 0x01, 0x02, 0x03, 0x04}, stamp_item}),  // tag 2 of 4 bytes
      cat({key(), {0x0A, 0x05}}),                                   // a tag without a length
  };
  for (const Bytes& c : cases) EXPECT_FALSE(stamp_of(c, &stamp)) << c.size();
  EXPECT_EQ(stamp, -1);
}

TEST(KlvTime, DifferenceInMilliseconds) {
  EXPECT_EQ(klv_time_diff_ms(kStamp, kStamp / 1000 - 250), 250);
  EXPECT_EQ(klv_time_diff_ms(kStamp, kStamp / 1000 + 40), -40);
  EXPECT_EQ(klv_time_diff_ms(kStamp, 0), static_cast<int32_t>(static_cast<uint32_t>(kStamp / 1000)));
}

}  // namespace
