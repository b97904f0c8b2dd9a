// Reassembly of slices from fragments: order, duplicates, losses, slot
// sharing and placement bounds, against a sink that records what it gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <string.h>

#include "block.h"
#include "split_reassembly.h"
#include "split_wire.h"

using namespace split_wire;

namespace {

struct Slice {
  int slice, frame;
  std::vector<uint8_t> bytes;
};

// Entries are kept in call order, so tests can check sequence as well as content. sink() passes
// `this` as the context pointer, so a Recorder must outlive the reassembler that uses it and must
// not move; the tests declare it first for that reason.
struct Recorder {
  std::vector<Slice> slices;
  std::vector<std::pair<int, std::string>> meta;
  split_sink_t sink() {
    return split_sink_t{this,
                        [](void* c, const uint8_t* d, int n, int f) {
                          static_cast<Recorder*>(c)->meta.push_back({f, std::string((const char*)d, (size_t)n)});
                        },
                        [](void* c, const uint8_t* d, int slice, int n, int f) {
                          // The bytes are copied, so later datagrams cannot change what a test
                          // compares.
                          static_cast<Recorder*>(c)->slices.push_back({slice, f, std::vector<uint8_t>(d, d + n)});
                          return 0;
                        }};
  }
};

// The i >> 8 term keeps the pattern from repeating every 256 bytes, so a fragment put at the wrong
// offset shows. With seed 5, byte 0 is 5 and byte 1000 is 7008 mod 256 = 96.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(seed + i * 7 + (i >> 8));
  return v;
}

// The fragments of one slice, as datagrams, in sender order.
std::vector<std::vector<uint8_t>> fragments(const std::vector<uint8_t>& slice, size_t frag, int frame, int pic) {
  std::vector<std::vector<uint8_t>> out;
  // Rounded up: 10333 bytes in fragments of 1000 give 11, the last one 333 bytes long. An empty
  // slice gives no datagrams at all.
  uint16_t total = (uint16_t)((slice.size() + frag - 1) / frag);
  for (uint16_t k = 0; k < total; ++k) {
    Hdr h;
    h.frame = (uint8_t)frame;
    h.pic = (uint8_t)pic;
    h.type = k ? 2 : 3;
    h.total = total;
    h.number = k;
    size_t at = k * frag, len = std::min(frag, slice.size() - at);
    out.push_back(datagram(h, std::vector<uint8_t>(slice.begin() + at, slice.begin() + at + len)));
  }
  return out;
}

// Nothing is flushed at the end: an incomplete slice stays pending until later datagrams push it
// out.
void feed(split_reassembly_t& r, const std::vector<std::vector<uint8_t>>& dgs) {
  for (const auto& d : dgs) r.push_datagram(d.data(), d.size());
}

}  // namespace

// Every arrival order hands on the exact slice, once, as soon as its last
// missing fragment comes.
TEST(SplitReassembly, AnyOrderGivesTheExactSlice) {
  const auto slice = pattern(10 * 1000 + 333, 5);
  auto in_order = fragments(slice, 1000, 1, 2);
  std::vector<std::pair<const char*, std::vector<std::vector<uint8_t>>>> orders;
  orders.push_back({"in order", in_order});
  auto last_first = in_order;
  // The short fragment now comes before any full one, so its length says nothing about where it
  // belongs.
  std::rotate(last_first.begin(), last_first.end() - 1, last_first.end());
  orders.push_back({"last first", last_first});
  auto reversed = in_order;
  std::reverse(reversed.begin(), reversed.end());
  orders.push_back({"reversed", reversed});
  auto shuffled = in_order;
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  orders.push_back({"shuffled", shuffled});
  auto duplicated = in_order;
  // The second insert counts the first one in, so arrival runs 0, 1, 2, 0, 3, 1, 4 and so on.
  duplicated.insert(duplicated.begin() + 3, in_order[0]);
  duplicated.insert(duplicated.begin() + 5, in_order[1]);
  duplicated.push_back(in_order.back());  // after completion
  orders.push_back({"duplicates", duplicated});

  for (auto& [what, dgs] : orders) {
    // Each order starts fresh, since all of them reuse the same frame and slice numbers.
    Recorder rec;
    split_reassembly_t r(rec.sink());
    feed(r, dgs);
    ASSERT_EQ(rec.slices.size(), 1u) << what;
    EXPECT_EQ(rec.slices[0].slice, 2) << what;
    EXPECT_EQ(rec.slices[0].frame, 1) << what;
    EXPECT_EQ(rec.slices[0].bytes, slice) << what;
  }
}

TEST(SplitReassembly, DuplicatesDoNotCompleteEarly) {
  const auto slice = pattern(5000, 1);
  auto dgs = fragments(slice, 1000, 3, 0);  // 5 fragments
  Recorder rec;
  split_reassembly_t r(rec.sink());
  // Five arrivals equal the fragment total, so counting datagrams instead of distinct fragment
  // numbers would complete the slice here.
  for (int rep = 0; rep < 5; ++rep) r.push_datagram(dgs[0].data(), dgs[0].size());
  for (int k = 1; k < 4; ++k) r.push_datagram(dgs[k].data(), dgs[k].size());
  EXPECT_TRUE(rec.slices.empty());
  EXPECT_EQ(r.duplicate_fragments(), 4u);
  r.push_datagram(dgs[4].data(), dgs[4].size());
  ASSERT_EQ(rec.slices.size(), 1u);
  EXPECT_EQ(rec.slices[0].bytes, slice);
}

TEST(SplitReassembly, IncompleteSliceGoesOnAtTheNextFrame) {
  const auto slice = pattern(4000, 9);
  auto dgs = fragments(slice, 1000, 10, 1);
  Recorder rec;
  split_reassembly_t r(rec.sink());
  feed(r, {dgs[0], dgs[1]});  // the rest is lost
  EXPECT_TRUE(rec.slices.empty());
  // A different slice number is used, so it is the new frame that pushes the old slice out, not a
  // reused slot.
  feed(r, fragments(pattern(100, 3), 1000, 11, 0));
  ASSERT_EQ(rec.slices.size(), 2u);
  EXPECT_EQ(rec.slices[0].frame, 10);
  // Only the unbroken start is handed on: two fragments of 1000 bytes out of 4000.
  EXPECT_EQ(rec.slices[0].bytes, std::vector<uint8_t>(slice.begin(), slice.begin() + 2000));
  EXPECT_EQ(rec.slices[1].frame, 11);
}

// One fragment of frame 10 overtaken by the first of frame 11: frame 10's
// slice is cut where the fragment was missing, frame 11 stays whole (the
// late fragment does not end it and start frame 10 again). A sender that
// restarts far behind is still followed.
TEST(SplitReassembly, FragmentReorderedAcrossAFrameCostsOnlyItsFrame) {
  const auto a = pattern(4000, 1), b = pattern(4000, 2), c = pattern(800, 3);
  auto fa = fragments(a, 1000, 10, 0), fb = fragments(b, 1000, 11, 0);
  Recorder rec;
  split_reassembly_t r(rec.sink());
  feed(r, {fa[0], fa[1], fa[2], fb[0], fa[3], fb[1], fb[2], fb[3]});
  ASSERT_EQ(rec.slices.size(), 2u);
  EXPECT_EQ(rec.slices[0].frame, 10);
  EXPECT_EQ(rec.slices[0].bytes, std::vector<uint8_t>(a.begin(), a.begin() + 3000));
  EXPECT_EQ(rec.slices[1].frame, 11);
  EXPECT_EQ(rec.slices[1].bytes, b);
  EXPECT_EQ(r.late_fragments(), 1u);
  // Frame 200 is 67 frames behind 11: a new sender, not a late fragment.
  feed(r, fragments(c, 1000, 200, 0));
  ASSERT_EQ(rec.slices.size(), 3u);
  EXPECT_EQ(rec.slices[2].frame, 200);
  EXPECT_EQ(rec.slices[2].bytes, c);
}

// A queue filled faster than it is taken: whole frames go from the old
// end, configurations stay, and what is taken is the newest few frames.
TEST(SplitQueueBound, OldestFramesAreDroppedWhole) {
  block_fifo_t* q = block_FifoNew();
  split_queue_bound_t bound;
  auto put = [&](const std::vector<uint8_t>& d) {
    block_t* b = block_Alloc((int)d.size());
    memcpy(b->p_buffer, d.data(), d.size());
    b->i_buffer = (int)d.size();
    split_bounded_put(q, &bound, b);
  };
  Hdr cfg;
  cfg.type = 0;
  put(datagram(cfg, config(64, 32, 1, {Box{0, 0, 64, 32, 0, 0, 64, 32}})));
  // 40 frames of four 60 KB fragments each: 9.6 MB, beyond the byte bound.
  for (int f = 0; f < 40; ++f)
    for (const auto& d : fragments(pattern(240000, (uint8_t)f), 60000, f, 0)) put(d);
  std::vector<int> frames;
  int configs = 0;
  while (block_t* b = split_bounded_take(q, &bound, 0)) {
    if (b->p_buffer[4] == 0) configs++;
    else frames.push_back(b->p_buffer[2]);
    block_Release(b);
  }
  block_FifoRelease(q);
  EXPECT_EQ(configs, 1);
  ASSERT_FALSE(frames.empty());
  // Only the newest frames, each whole (all four fragments), in order.
  EXPECT_GE(frames.front(), 39 - kSplitMaxQueuedFrames);
  EXPECT_EQ(frames.size() % 4, 0u);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GE(frames[i], frames[i - 1]);
  EXPECT_EQ(frames.back(), 39);
  EXPECT_EQ(bound.dropped_frames.load(), (uint64_t)(40 - frames.size() / 4));
}

TEST(SplitReassembly, OnlyTheLastFragmentMeansNothingToDecode) {
  auto dgs = fragments(pattern(2500, 4), 1000, 5, 0);
  Recorder rec;
  split_reassembly_t r(rec.sink());
  feed(r, {dgs[2]});
  feed(r, fragments(pattern(10, 3), 1000, 6, 1));
  // The lone last fragment had no known position: no 0-byte or misplaced slice.
  ASSERT_EQ(rec.slices.size(), 1u);
  EXPECT_EQ(rec.slices[0].slice, 1);
}

TEST(SplitReassembly, SlicesSixteenApartShareASlot) {
  auto a = fragments(pattern(3000, 1), 1000, 2, 3);
  auto b = fragments(pattern(2000, 2), 1000, 2, 19);
  Recorder rec;
  split_reassembly_t r(rec.sink());
  // 3 and 19 both leave 3 when divided by 16. The 2000 bytes held for slice 3 are discarded, not
  // handed on as they are at a frame change.
  feed(r, {a[0], a[1]});
  feed(r, b);
  ASSERT_EQ(rec.slices.size(), 1u);
  EXPECT_EQ(rec.slices[0].slice, 19);
  EXPECT_EQ(rec.slices[0].bytes, pattern(2000, 2));
}

// Fragment placement in 64 bits and against the real payload: fragments
// that would end beyond the 2 MiB slot are dropped, the rest still land.
TEST(SplitReassembly, PlacementStaysInsideTheSlot) {
  Recorder rec;
  split_reassembly_t r(rec.sink());
  auto frag = [&](uint16_t total, uint16_t number, size_t n, uint8_t fill, uint8_t pic = 0) {
    Hdr h;
    h.frame = 1;
    h.pic = pic;
    h.total = total;
    h.number = number;
    auto d = datagram(h, std::vector<uint8_t>(n, fill));
    r.push_datagram(d.data(), d.size());
  };
  // Nominal 60000 bytes: fragment 34 would start at 2 040 000 and end past
  // 2 MiB (2 097 152) with its full payload.
  frag(36, 0, 60000, 1);
  frag(36, 34, 60000, 2);
  frag(36, 35, 100, 3);  // last: starts beyond the slot
  // Fragments 1 to 33 complete the slice without a new frame, so the two dropped ones must count
  // as arrived.
  for (uint16_t k = 1; k < 34; ++k) frag(36, k, 60000, 4);
  ASSERT_EQ(rec.slices.size(), 1u);
  EXPECT_EQ(rec.slices[0].bytes.size(), 34u * 60000u);
  EXPECT_EQ(r.dropped_fragments(), 2u);

  // 65535 fragments of 65535 bytes: positions far beyond 32 bits of bytes.
  frag(65535, 65534, 65535, 9, 1);
  frag(65535, 0, 65535, 8, 1);
  frag(65535, 65533, 65535, 7, 1);
  Hdr next;
  next.frame = 2;
  auto d = datagram(next, {1});
  // The new frame pushes out slice 1, which holds just fragment 0.
  r.push_datagram(d.data(), d.size());
  ASSERT_GE(rec.slices.size(), 2u);
  EXPECT_EQ(rec.slices[1].bytes.size(), 65535u);
}

TEST(SplitReassembly, MetadataGoesThroughWithItsFrame) {
  Recorder rec;
  split_reassembly_t r(rec.sink());
  Hdr h;
  h.type = 1;
  // Above 127 on purpose: read as a signed byte, 200 would come out as -56.
  h.frame = 200;
  auto d = datagram(h, {'a', 'b'});
  r.push_datagram(d.data(), d.size());
  ASSERT_EQ(rec.meta.size(), 1u);
  EXPECT_EQ(rec.meta[0].first, 200);
  EXPECT_EQ(rec.meta[0].second, "ab");
}

// Damaged datagrams never reach the sink.
TEST(SplitReassembly, BadDatagramsAreDropped) {
  Recorder rec;
  split_reassembly_t r(rec.sink());
  auto good = fragments(pattern(10, 1), 1000, 1, 0)[0];
  auto bad_crc = good;
  // Byte 3 is the slice number, which the header checksum covers.
  bad_crc[3] ^= 1;
  // The checksum still matches here, as it covers the header alone; the header announces 10
  // payload bytes and 9 arrive.
  auto cut = std::vector<uint8_t>(good.begin(), good.end() - 1);
  for (const auto& d : {bad_crc, cut}) r.push_datagram(d.data(), d.size());
  EXPECT_TRUE(rec.slices.empty());
  EXPECT_EQ(r.dropped_fragments(), 2u);
}
