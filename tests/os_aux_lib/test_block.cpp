/*
 * Checks blocks first on their own and then as they travel through a FIFO shared between threads.
 * A block starts with one reference, may be chained through p_next, and goes away when its last
 * reference is released. The FIFO takes blocks over on put, hands them to the caller on get and
 * keeps a running total of their payload bytes. Leaks are found by comparing the process-wide
 * g_blocks_count with a value read at the start of a test, and waiting is judged by elapsed time
 * with generous upper bounds.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "block.h"

namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so a wait of 99.9 ms reads as 99; lower bounds in the tests
// therefore sit a little under the nominal timeout.
long elapsed_ms(Clock::time_point t0) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(Block, AllocAlignsPayloadAndInitialisesHeader) {
  // 15 and 16 lie on either side of the alignment step, and 0 must still give a usable, aligned
  // p_buffer.
  for (int size : {0, 1, 15, 16, 1000, 1 << 20}) {
    block_t* b = block_Alloc(size);
    ASSERT_NE(b, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->p_buffer) % 16, 0u) << size;
    EXPECT_EQ(b->i_buffer, size);
    EXPECT_EQ(b->alloc_size, (unsigned)size);
    EXPECT_EQ(b->use_count, 1);
    EXPECT_EQ(b->p_next, nullptr);
    EXPECT_EQ(b->i_pts, 0u);
    EXPECT_EQ(b->i_flags, 0u);
    EXPECT_NE(b->pf_release, nullptr);
    EXPECT_NE(b->pf_use_inc, nullptr);
    // Decoders may read up to 37 bytes past the payload: it must be ours.
    memset(b->p_buffer, 0xAB, (size_t)size + 37);
    block_Release(b);
  }
}

TEST(Block, ZeroSizedBlockCarriesAForeignPointer) {
  int payload = 42;
  block_t* b = block_Alloc(0);
  ASSERT_NE(b, nullptr);
  // The pointer refers to a stack variable, so releasing the block must leave it alone; ownership
  // passes only when free_buff_flag is set.
  b->p_buffer = reinterpret_cast<uint8_t*>(&payload);
  EXPECT_EQ(*reinterpret_cast<int*>(b->p_buffer), 42);
  block_Release(b);
}

TEST(Block, ChainIsReleasedTogetherAndRefCountHolds) {
  int before = g_blocks_count.load();
  block_t* a = block_Alloc(10);
  block_t* b = block_Alloc(20);
  block_t* c = block_Alloc(30);
  a->p_next = b;
  b->p_next = c;
  EXPECT_EQ(g_blocks_count.load(), before + 3);
  // Releasing the head also releases b and c through p_next, so neither may be touched afterwards.
  block_Release(a);
  EXPECT_EQ(g_blocks_count.load(), before);

  block_t* d = block_Alloc(8);
  // Raises use_count from 1 to 2: the first release only drops it back to 1 and the block stays
  // counted, the second one frees it.
  d->pf_use_inc(d);
  block_Release(d);
  EXPECT_EQ(g_blocks_count.load(), before + 1);
  block_Release(d);
  EXPECT_EQ(g_blocks_count.load(), before);
  block_Release(nullptr);
}

TEST(Block, SeparateBufferIsFreedWithTheBlock) {
  block_t* b = block_Alloc(0);
  b->p_buffer = static_cast<uint8_t*>(malloc(4096));
  b->free_buff_flag = 1;
  block_Release(b);  // LeakSanitizer reports the buffer if it is not freed
}

TEST(BlockFifo, PutReturnsQueuedBytesAndGetSubtracts) {
  block_fifo_t* f = block_FifoNew();
  ASSERT_NE(f, nullptr);
  block_t* b100 = block_Alloc(100);
  // Put returns the total queued after it, 100 and then 100 + 50 = 150. A null block is refused
  // with 0 and leaves the count at 2.
  EXPECT_EQ(block_FifoPut(f, b100), 100);
  EXPECT_EQ(block_FifoPut(f, block_Alloc(50)), 150);
  EXPECT_EQ(block_FifoPut(f, nullptr), 0);
  EXPECT_EQ(block_FifoCount(f), 2);
  block_t* got = block_FifoGetTimeout(f, 100);
  EXPECT_EQ(got, b100);
  EXPECT_EQ(block_FifoSize(f), 50);
  // A block obtained from the FIFO belongs to the caller; only the 50-byte one is left for
  // block_FifoEmpty to release.
  block_Release(got);
  block_FifoEmpty(f);
  EXPECT_EQ(block_FifoCount(f), 0);
  EXPECT_EQ(block_FifoSize(f), 0);
  block_FifoRelease(f);
}

TEST(BlockFifo, GetTimeoutOnEmptyWaitsAboutTheTimeout) {
  block_fifo_t* f = block_FifoNew();
  auto t0 = Clock::now();
  EXPECT_EQ(block_FifoGetTimeout(f, 100), nullptr);
  long ms = elapsed_ms(t0);
  EXPECT_GE(ms, 95);
  EXPECT_LT(ms, 500);
  block_FifoRelease(f);
}

TEST(BlockFifo, WakeOnEmptyStaysUntilAPut) {
  block_fifo_t* f = block_FifoNew();
  block_FifoWake(f);
  EXPECT_EQ(f->b_force_wake, 1);
  // The wake is not used up by a get: three calls in a row return null at once despite their
  // timeout of 1000 ms.
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    EXPECT_EQ(block_FifoGetTimeout(f, 1000), nullptr);
    EXPECT_LT(elapsed_ms(t0), 50) << "call " << i;
  }
  block_t* b = block_Alloc(5);
  block_FifoPut(f, b);
  EXPECT_EQ(block_FifoGetTimeout(f, 1000), b);
  block_Release(b);
  // The blocking get clears the wake after it returns.
  block_FifoWake(f);
  // On an empty FIFO this get has no timeout, so without the pending wake the test would hang
  // here.
  EXPECT_EQ(block_FifoGet(f), nullptr);
  EXPECT_EQ(f->b_force_wake, 0);
  block_FifoRelease(f);
}

TEST(BlockFifo, WakeOnNonEmptyDoesNotSetTheFlag) {
  block_fifo_t* f = block_FifoNew();
  block_t* b = block_Alloc(1);
  block_FifoPut(f, b);
  block_FifoWake(f);
  // With a block queued there is nobody to wake, and a flag left behind could cut short a later
  // wait on the emptied FIFO.
  EXPECT_EQ(f->b_force_wake, 0);
  EXPECT_EQ(block_FifoGetTimeout(f, 100), b);
  block_Release(b);
  block_FifoRelease(f);
}

TEST(BlockFifo, NullFifoIsHarmless) {
  block_FifoRelease(nullptr);
  testing::internal::CaptureStderr();
  block_FifoWake(nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("block_FifoWake."), std::string::npos) << err;
  EXPECT_EQ(block_FifoGetTimeout(nullptr, 10), nullptr);
  EXPECT_EQ(block_FifoCount(nullptr), 0);
  EXPECT_EQ(block_FifoSize(nullptr), 0);
}

TEST(BlockFifo, ReleaseFreesQueuedBlocks) {
  int before = g_blocks_count.load();
  block_fifo_t* f = block_FifoNew();
  for (int i = 0; i < 10; ++i) block_FifoPut(f, block_Alloc(64));
  block_FifoRelease(f);
  EXPECT_EQ(g_blocks_count.load(), before);
}

TEST(BlockFifo, WakeReleasesABlockedConsumer) {
  block_fifo_t* f = block_FifoNew();
  std::atomic<int> returned{0};
  std::thread consumer([&] {
    block_t* b = block_FifoGetTimeout(f, 5000);
    EXPECT_EQ(b, nullptr);
    returned = 1;
  });
  // Gives the consumer time to block. Should the wake come first, the flag stays set and the get
  // still returns null at once, so the result does not depend on timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto t0 = Clock::now();
  block_FifoWake(f);
  consumer.join();
  // A null alone could also mean the 5000 ms timeout ran out; the short join time shows that the
  // wake ended the wait.
  EXPECT_LT(elapsed_ms(t0), 1000);
  EXPECT_EQ(returned.load(), 1);
  block_FifoRelease(f);
}

TEST(BlockFifo, ManyProducersOneConsumerLoseNothing) {
  block_fifo_t* f = block_FifoNew();
  constexpr int kProducers = 3, kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([f, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        block_t* b = block_Alloc(8);
        // Producer number and sequence number travel in the header, so the consumer can check
        // order without any shared state.
        b->i_stream = (unsigned)p;
        b->frame_no = (unsigned)i;
        block_FifoPut(f, b);
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kPerProducer) {
    block_t* b = block_FifoGetTimeout(f, 1000);
    ASSERT_NE(b, nullptr) << "stalled after " << received;
    // Per-producer order is kept.
    EXPECT_EQ(b->frame_no, (unsigned)next[b->i_stream]);
    // Continues from the number received, so a gap is reported once: if 7 is expected and 9
    // arrives, the next expected number is 10.
    next[b->i_stream] = (int)b->frame_no + 1;
    block_Release(b);
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(block_FifoSize(f), 0);
  block_FifoRelease(f);
}

}  // namespace
