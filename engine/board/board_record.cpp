#include "board_record.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "debugmsg.h"
#include "recorder.h"
#include "write_all.h"

namespace {
// Packets waiting for the disk: beyond this the disk is not keeping up and
// the recording stops rather than taking the memory of the process.
constexpr size_t kMaxQueuedBytes = 64u * 1024 * 1024;
}  // namespace

struct board_record_t {
  int fd = -1;
  std::string path;
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> queue;
  size_t queued_bytes = 0;
  bool closing = false;
  bool failed = false;
  std::thread writer;

  void run() {
    std::unique_lock<std::mutex> lk(lock);
    for (;;) {
      cv.wait(lk, [&] { return closing || !queue.empty(); });
      if (queue.empty()) return;
      std::vector<uint8_t> packet = std::move(queue.front());
      queue.pop_front();
      queued_bytes -= packet.size();
      lk.unlock();
      const bool ok = write_all(fd, packet.data(), packet.size());
      const int err = errno;
      lk.lock();
      if (!ok && !failed) {
        failed = true;
        DBG_MSG("recording %s stopped: %s\n", path.c_str(), strerror(err));
      }
    }
  }
};

board_record_t* board_record_open(const char* folder, const char* file_name) {
  if (!folder || !folder[0]) return nullptr;
  const bool given = file_name && file_name[0];
  board_record_t* r = new board_record_t();
  r->fd = record_create_file(folder, record_base_name(file_name), ".ai", given, 0, &r->path);
  if (r->fd < 0) {
    delete r;
    return nullptr;
  }
  try {
    r->writer = std::thread(&board_record_t::run, r);
  } catch (const std::system_error& e) {
    // No writer (the process is out of threads): no recording, and no
    // empty file left behind for each retry.
    DBG_MSG("recording %s not started: %s\n", r->path.c_str(), e.what());
    struct stat st;
    if (fstat(r->fd, &st) == 0 && S_ISREG(st.st_mode)) unlink(r->path.c_str());
    close(r->fd);
    delete r;
    return nullptr;
  }
  return r;
}

int board_record_put(board_record_t* r, const uint8_t* packet, size_t size) {
  if (!r || !packet) return -1;
  {
    std::lock_guard<std::mutex> lk(r->lock);
    if (r->failed) return -1;
    if (r->queued_bytes + size > kMaxQueuedBytes) {
      // A gap in the file would break the packets after it for no one's
      // benefit: what was written stays, the rest is not recorded.
      r->failed = true;
      DBG_MSG("recording %s stopped: the disk is not keeping up\n", r->path.c_str());
      return -1;
    }
    r->queue.emplace_back(packet, packet + size);
    r->queued_bytes += size;
  }
  r->cv.notify_one();
  return 0;
}

void board_record_close(board_record_t* r) {
  if (!r) return;
  {
    std::lock_guard<std::mutex> lk(r->lock);
    r->closing = true;
  }
  r->cv.notify_one();
  if (r->writer.joinable()) r->writer.join();
  close(r->fd);
  delete r;
}

const char* board_record_path(const board_record_t* r) { return r ? r->path.c_str() : ""; }
