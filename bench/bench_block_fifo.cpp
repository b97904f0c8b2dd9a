// Hand-over cost of the block FIFO against a plain mutex/condvar/deque queue,
// and block allocation against malloc/free. Prints the two ratios at the end.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "block.h"

namespace {

constexpr int kBlockSize = 1024;
constexpr int kHandOvers = 20000;

struct PlainQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<void*> q;
  // The lock is dropped before notifying, so the woken consumer does not run straight into a mutex
  // the producer still holds.
  void put(void* p) {
    {
      std::lock_guard<std::mutex> lk(m);
      q.push_back(p);
    }
    cv.notify_one();
  }
  // Returns null when the queue stays empty for 100 ms, so callers must loop. The predicate is
  // tested under the lock, which covers spurious wake-ups and an item queued before the wait
  // began.
  void* get() {
    std::unique_lock<std::mutex> lk(m);
    if (!cv.wait_for(lk, std::chrono::milliseconds(100), [this] { return !q.empty(); })) return nullptr;
    void* p = q.front();
    q.pop_front();
    return p;
  }
};

// One iteration covers creating the FIFO, starting the thread, all hand-overs and the teardown.
// The plain-queue benchmark has the same shape and also uses block_Alloc, so the ratio compares
// the queues.
void BM_BlockFifoHandOver(benchmark::State& state) {
  for (auto _ : state) {
    block_fifo_t* f = block_FifoNew();
    std::thread producer([f] {
      for (int i = 0; i < kHandOvers; ++i) block_FifoPut(f, block_Alloc(kBlockSize));
    });
    for (int got = 0; got < kHandOvers;) {
      block_t* b = block_FifoGetTimeout(f, 100);
      // A timeout yields null and is not counted, so the loop ends only after all kHandOvers
      // blocks have arrived.
      if (b) {
        block_Release(b);
        ++got;
      }
    }
    // The producer uses f through a copied pointer, so it must be joined before the FIFO is
    // released.
    producer.join();
    block_FifoRelease(f);
  }
  state.SetItemsProcessed(state.iterations() * kHandOvers);
}

void BM_PlainQueueHandOver(benchmark::State& state) {
  for (auto _ : state) {
    PlainQueue q;
    std::thread producer([&q] {
      for (int i = 0; i < kHandOvers; ++i) q.put(block_Alloc(kBlockSize));
    });
    for (int got = 0; got < kHandOvers;) {
      void* p = q.get();
      if (p) {
        block_Release(static_cast<block_t*>(p));
        ++got;
      }
    }
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kHandOvers);
}

void BM_BlockAllocRelease(benchmark::State& state) {
  for (auto _ : state) {
    block_t* b = block_Alloc(kBlockSize);
    benchmark::DoNotOptimize(b->p_buffer);
    block_Release(b);
  }
}

void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = malloc(kBlockSize);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}

// Real time is needed because half of the work runs in the producer thread, which the main
// thread's CPU time would miss.
BENCHMARK(BM_BlockFifoHandOver)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainQueueHandOver)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlockAllocRelease);
BENCHMARK(BM_MallocFree);

// Collects the real time per iteration of every run so the ratios can be
// printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      double per = r.GetAdjustedRealTime();
      // The adjusted time is in the run's own unit, so milliseconds are scaled to nanoseconds: 30
      // ms becomes 3e7 ns, which main divides by 20000 hand-overs to get 1500 ns each.
      if (r.time_unit == benchmark::kMillisecond) per *= 1e6;
      ns[r.benchmark_name()] = per;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Matches by prefix because the library appends suffixes such as "/real_time" to the registered
  // name. A benchmark that was filtered out gives 0, and its ratio line is then skipped.
  auto get = [&](const char* prefix) {
    for (auto& [k, v] : rep.ns)
      if (k.rfind(prefix, 0) == 0) return v;
    return 0.0;
  };
  double fifo = get("BM_BlockFifoHandOver"), plain = get("BM_PlainQueueHandOver");
  double alloc = get("BM_BlockAllocRelease"), mf = get("BM_MallocFree");
  if (fifo > 0 && plain > 0)
    printf("hand-over: block FIFO %.0f ns, plain queue %.0f ns, ratio %.2fx (goal <= 1.5x)\n", fifo / kHandOvers,
           plain / kHandOvers, fifo / plain);
  if (alloc > 0 && mf > 0)
    printf("allocation: block_Alloc/Release %.1f ns, malloc/free %.1f ns, ratio %.2fx\n", alloc, mf, alloc / mf);
  benchmark::Shutdown();
  return 0;
}
