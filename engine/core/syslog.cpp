#include "syslog.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "block.h"
#include "debugmsg.h"
#include "oslite.h"

namespace {

std::atomic<unsigned> log_bits{0};
std::atomic<block_fifo_t*> q{nullptr};
std::atomic<int> task_active{0};
std::atomic<int> task_status{0};
// The writer is joined at term: its code lives in this library, which a host
// may unload right after the last close.
OS_Task_t g_writer = nullptr;
// Serialises init and term, which the host may call from several threads.
std::mutex g_life;
// Writers of lines hold it shared while they put; the log writer takes it
// exclusively to retire the queue, so no line is put into a released queue.
std::shared_mutex g_qlock;

FILE* open_log_file() {
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  char name[64];
  snprintf(name, sizeof(name), "%02d-%02d-%02d_%02d-%02d-%02d.log", lt.tm_mday, lt.tm_mon + 1, lt.tm_year % 100,
           lt.tm_hour, lt.tm_min, lt.tm_sec);
  // Appending: two starts within one second share the name, and the second
  // must not wipe what the first one wrote.
  return fopen(name, "ab");
}

void write_line(FILE* f, block_t* b, unsigned origin) {
  char stamp[kSyslogStampSize + 1];
  snprintf(stamp, sizeof(stamp), "%08u", (unsigned)b->i_pts - origin);
  // The terminator and the rest of the reserved bytes become spaces.
  size_t len = strlen(stamp);
  memset(stamp + len, ' ', (size_t)kSyslogStampSize - len);
  memcpy(b->p_buffer, stamp, kSyslogStampSize);

  int n = b->i_buffer;
  debug_output("[%.*s]", n, reinterpret_cast<const char*>(b->p_buffer));
  fwrite(b->p_buffer, 1, (size_t)n, f);
  bool ends_in_space = (n >= 1 && b->p_buffer[n - 1] <= 32) || (n >= 2 && b->p_buffer[n - 2] <= 32);
  if (!ends_in_space) fputc('\n', f);
  fflush(f);
}

struct log_file_t {
  FILE* f = nullptr;
  unsigned origin = 0;

  void put(block_t* b) {
    if (!f) {
      f = open_log_file();
      origin = (unsigned)b->i_pts;
    }
    if (f) write_line(f, b, origin);
    block_Release(b);
  }
};

void* writer_task(void*) {
  block_fifo_t* fifo = q.load();
  log_file_t log;
  for (;;) {
    if (!task_active.load()) {
      {
        std::unique_lock<std::shared_mutex> lk(g_qlock);
        q = nullptr;
      }
      // Lines queued just before a stop usually tell why it stopped: write
      // them rather than dropping them with the queue.
      while (block_t* b = block_FifoGetTimeout(fifo, 0)) log.put(b);
      if (log.f) fclose(log.f);
      block_FifoRelease(fifo);
      task_status = 0;
      return nullptr;
    }
    if (block_t* b = block_FifoGetTimeout(fifo, 100)) log.put(b);
  }
}

}  // namespace

int syslog_init(void) {
  std::lock_guard<std::mutex> lk(g_life);
  if (q.load()) return 0;
  block_fifo_t* fifo = block_FifoNew();
  if (!fifo) return 0;
  task_status = 1;
  task_active = 1;
  q = fifo;
  g_writer = OS_TaskCreate(4096, "syslog", writer_task, 1, nullptr);
  if (!g_writer) {
    q = nullptr;
    task_active = 0;
    task_status = 0;
    block_FifoRelease(fifo);
  }
  return 0;
}

int syslog_term(void) {
  std::lock_guard<std::mutex> lk(g_life);
  if (!q.load()) return 0;
  task_active = 0;
  {
    // Cut the writer's 100 ms wait short; the queue cannot be retired while
    // the shared lock is held.
    std::shared_lock<std::shared_mutex> qlk(g_qlock);
    if (block_fifo_t* fifo = q.load()) block_FifoWake(fifo);
  }
  while (task_status.load()) OS_MSleep(10);
  OS_TaskDelete(g_writer);
  g_writer = nullptr;
  return 0;
}

void syslog_set_bits(unsigned bits) { log_bits = bits; }
unsigned syslog_get_bit(void) { return log_bits; }

int syslog_enable(int id) {
  if (id >= 0 && id < 32) log_bits |= 1u << id;
  return 0;
}

int syslog_disable(int id) {
  if (id >= 0 && id < 32) log_bits &= ~(1u << id);
  return 0;
}

void syslog_message(int id, const char* format, ...) {
  if (id < 0 || id >= 32 || !(log_bits.load() & (1u << id))) return;
  std::shared_lock<std::shared_mutex> lk(g_qlock);
  block_fifo_t* fifo = q.load();
  if (!fifo || !task_active.load()) return;
  block_t* b = block_Alloc(kSyslogLineSize);
  if (!b) return;
  b->i_pts = OS_GetKHClock();
  memset(b->p_buffer, 0, kSyslogStampSize);
  char* text = reinterpret_cast<char*>(b->p_buffer) + kSyslogStampSize;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, (size_t)(kSyslogLineSize - kSyslogStampSize), format, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (n > kSyslogLineSize - kSyslogStampSize - 1) n = kSyslogLineSize - kSyslogStampSize - 1;
  b->i_buffer = kSyslogStampSize + n;
  block_FifoPut(fifo, b);
}
