/*
 * Checks a byte ring against known contents and then against a plain vector used as a reference
 * queue. A ring allocated with n bytes holds at most n - 1, so free space and stored size add up
 * to n - 1 after every step.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "ringbuf.h"

namespace {

TEST(Ringbuf, NeverFillsCompletely) {
  ringb_h r = ringb_alloc(10);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ringb_freespace(r), 9);
  uint8_t in[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(ringb_put(r, in, 9), 0);
  EXPECT_EQ(ringb_freespace(r), 0);
  EXPECT_EQ(ringb_dsize(r), 9);
  uint8_t out[9] = {};
  EXPECT_EQ(ringb_get(r, out, 9), 0);
  EXPECT_EQ(0, memcmp(in, out, 9));
  EXPECT_EQ(ringb_dsize(r), 0);
  ringb_free(r);
}

TEST(Ringbuf, WrapsKeepingOrder) {
  ringb_h r = ringb_alloc(10);
  uint8_t a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {7, 8, 9, 10, 11, 12};
  uint8_t out[8];
  ringb_put(r, a, 6);
  ringb_get(r, out, 4);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
  // Two bytes are left from the first put. The six new ones fill the four places up to the end of
  // the ring and continue with two at its start.
  ringb_put(r, b, 6);
  EXPECT_EQ(ringb_dsize(r), 8);
  ringb_get(r, out, 8);
  const uint8_t want[8] = {5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(0, memcmp(out, want, 8));
  ringb_free(r);
}

TEST(Ringbuf, LongRunOfOddSizesMatchesAReferenceQueue) {
  ringb_h r = ringb_alloc(97);
  std::vector<uint8_t> ref;
  uint8_t next = 0;
  // A fixed seed makes every run identical. The first step yields n = 38 and a get, which is cut
  // to 0 because the ring is still empty.
  unsigned seed = 1;
  for (int step = 0; step < 5000; ++step) {
    seed = seed * 1103515245u + 12345u;
    int n = (int)((seed >> 16) % 40);
    if ((seed >> 8) & 1) {
      // Puts are cut to the free space and gets to the stored size, so this run stays within the
      // limits.
      if (n > ringb_freespace(r)) n = ringb_freespace(r);
      std::vector<uint8_t> in((size_t)n);
      // Values repeat only after 256 bytes, more than the 96 the ring can hold, so a misplaced
      // byte is noticed.
      for (auto& x : in) x = next++;
      ringb_put(r, in.data(), n);
      ref.insert(ref.end(), in.begin(), in.end());
    } else {
      if (n > ringb_dsize(r)) n = ringb_dsize(r);
      std::vector<uint8_t> out((size_t)n);
      ringb_get(r, out.data(), n);
      ASSERT_TRUE(std::equal(out.begin(), out.end(), ref.begin())) << "step " << step;
      ref.erase(ref.begin(), ref.begin() + n);
    }
    ASSERT_EQ(ringb_dsize(r), (int)ref.size());
    ASSERT_EQ(ringb_freespace(r), 96 - (int)ref.size());
  }
  ringb_free(r);
}

TEST(Ringbuf, NullRing) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(ringb_put(nullptr, "x", 1), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not initialize"), std::string::npos);
  EXPECT_EQ(ringb_dsize(nullptr), 0);
  EXPECT_EQ(ringb_freespace(nullptr), 0);
}

}  // namespace
