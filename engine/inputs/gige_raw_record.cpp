// Raw recording of a GigE input: every picture's bytes appended to one file,
// nothing else in it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "debugmsg.h"
#include "gige_input.h"
#include "instance.h"
#include "write_all.h"

namespace {

// Pictures written per system call, and the bytes they may add up to: few
// large writes, whatever the picture size.
constexpr int kWriteBatch = 64;
constexpr int64_t kWriteBatchBytes = 64LL * 1024 * 1024;

// The side file of a recording: one line per run of pictures of one format
// and size, from the byte where the run starts, so the bytes can be read
// back (ffmpeg -f rawvideo -pix_fmt F -video_size WxH).
class raw_format_log_t {
 public:
  explicit raw_format_log_t(std::string path) : path_(std::move(path)) {}
  void note(const block_t* b, uint64_t at) {
    const uint32_t code = (uint32_t)b->i_codec;
    if (noted_ && code == code_ && b->width == w_ && b->height == h_) return;
    noted_ = true;
    code_ = code;
    w_ = b->width;
    h_ = b->height;
    const gige_format_t* info = gige_format(code);
    char line[256];
    snprintf(line, sizeof(line), "offset=%llu format=%s code=0x%08X width=%u height=%u picture_bytes=%d pix_fmt=%s\n",
             (unsigned long long)at, gige_format_name(code), code, w_, h_, b->i_buffer,
             info && info->raw_name ? info->raw_name : "none");
    DBG_MSG("raw recording %s: %s", path_.c_str(), line);
    FILE* f = fopen(path_.c_str(), "ae");
    if (!f) return;
    fputs(line, f);
    fclose(f);
  }

 private:
  std::string path_;
  bool noted_ = false;
  uint32_t code_ = 0;
  unsigned w_ = 0, h_ = 0;
};

}  // namespace

std::string gige_raw_format_file(const std::string& recording) {
  const std::string ext = ".yuv";
  if (recording.size() > ext.size() && recording.compare(recording.size() - ext.size(), ext.size(), ext) == 0)
    return recording.substr(0, recording.size() - ext.size()) + ".txt";
  return recording + ".txt";
}

int64_t gige_raw_queue_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kGigeRawQueueBytes;
  return std::max<int64_t>(std::min<int64_t>(kGigeRawQueueBytes, (int64_t)pages * page / 4), 64LL * 1024 * 1024);
}

std::string gige_record_file_name(time_t when) {
  struct tm t;
  localtime_r(&when, &t);
  char name[64];
  snprintf(name, sizeof(name), "D%04d_%02d_%02dT%02d_%02d_%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec);
  return name;
}

int raw_record_open(const std::string& folder, std::string* name) {
  // No folder given: the working directory, not the file system's root.
  const std::string dir = folder.empty() ? "." : folder;
  // A recording started again within the same second must not truncate
  // the one before it: the name then gets a number.
  const std::string base = dir + "/" + gige_record_file_name(time(nullptr));
  *name = base + ".yuv";
  int out = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  for (int n = 1; out < 0 && errno == EEXIST && n < 100; ++n) {
    *name = base + "_" + std::to_string(n) + ".yuv";
    out = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  }
  if (out < 0) fprintf(stderr, "Failed to open output file: %s\n", strerror(errno));
  return out;
}

void* start_raw_record(void* param) {
  gige_raw_record_t* rec = static_cast<gige_raw_record_t*>(param);
  pthread_setname_np(pthread_self(), "gige_raw");
  block_fifo_t* q = block_FifoNew();
  if (!q) return nullptr;
  std::string name;
  const int out = raw_record_open(rec->dir, &name);
  if (out < 0) {
    block_FifoRelease(q);
    return nullptr;
  }
  rec->file_name = name;
  rec->opened = 1;
  // Bounded by bytes: a second or two of stream waits while the disk or the
  // machine is busy; beyond that pictures are dropped and counted.
  if (rec->receiver) rec->receiver->connect(q, INT_MAX, &rec->dropped, gige_raw_queue_bytes());

  bool write_failed = false;
  std::vector<block_t*> batch;
  std::vector<iovec> iov;
  raw_format_log_t formats(gige_raw_format_file(name));
  uint64_t bytes_written = 0;
  // Whatever waits, up to a batch, goes out in one write.
  auto write_batch = [&]() {
    iov.clear();
    for (block_t* b : batch) {
      if (b->i_buffer <= 0) continue;
      if (!write_failed) formats.note(b, bytes_written);
      bytes_written += (uint64_t)b->i_buffer;
      iov.push_back(iovec{b->p_buffer, (size_t)b->i_buffer});
    }
    if (!write_failed && !write_all(out, iov)) {
      // A full disk: say so once; the live picture goes on.
      fprintf(stderr, "Failed to write output file %s: %s\n", name.c_str(), strerror(errno));
      write_failed = true;
    } else if (!write_failed) {
      rec->written += batch.size();
    }
    for (block_t* b : batch) block_Release(b);
    batch.clear();
  };
  auto take = [&](int wait_ms) {
    block_t* b = block_FifoGetTimeout(q, wait_ms);
    if (!b) return false;
    batch.push_back(b);
    int64_t bytes = b->i_buffer;
    while ((int)batch.size() < kWriteBatch && bytes < kWriteBatchBytes) {
      block_t* more = block_FifoGetTimeout(q, 0);
      if (!more) break;
      batch.push_back(more);
      bytes += more->i_buffer;
    }
    return true;
  };
  while (rec->active.load()) {
    if (take(kTaskPollMs)) write_batch();
  }
  if (rec->receiver) rec->receiver->disconnect(q);
  // Pictures already taken from the camera are part of the recording.
  while (take(0)) write_batch();
  close(out);
  block_FifoRelease(q);
  return nullptr;
}
