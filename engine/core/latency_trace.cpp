// Latency trace: text lines to a file, one per picture and stage.
#include "latency_trace.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <string>

// Appends stage, pts and monotonic time to a file named by the environment; arming opens it and
// sets the flag, and one mutex guards file and path.
std::atomic<bool> g_latency_trace_on{false};

namespace {

std::mutex g_trace_lock;
FILE* g_trace_file = nullptr;
std::string g_trace_path;

int64_t monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Rounds down: 2 s and 5999 ns give 2000005.
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

void latency_trace_arm() {
  const char* path = getenv("CORVANO_LATENCY_TRACE");
  std::lock_guard<std::mutex> lk(g_trace_lock);
  if (!path || !*path) {
    // The file stays open, so arming again with the same path continues it.
    g_latency_trace_on = false;
    return;
  }
  if (!g_trace_file || g_trace_path != path) {
    if (g_trace_file) fclose(g_trace_file);
    g_trace_file = fopen(path, "a");
    g_trace_path = path;
  }
  g_latency_trace_on = g_trace_file != nullptr;
}

void latency_trace_flush() {
  std::lock_guard<std::mutex> lk(g_trace_lock);
  if (g_trace_file) fflush(g_trace_file);
}

void latency_trace_write(int stage, int64_t pts) {
  // Read before locking, so waiting for another writer does not delay the timestamp.
  const int64_t t = monotonic_us();
  std::lock_guard<std::mutex> lk(g_trace_lock);
  if (g_trace_file) fprintf(g_trace_file, "%d %lld %lld\n", stage, (long long)pts, (long long)t);
}
