// Raw recording of a GigE input: every picture's bytes appended to one file,
// nothing else in it.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "gige_input.h"
#include "instance.h"

std::string gige_record_file_name(time_t when) {
  struct tm t;
  localtime_r(&when, &t);
  char name[64];
  snprintf(name, sizeof(name), "D%04d_%02d_%02dT%02d_%02d_%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec);
  return name;
}

void* start_raw_record(void* param) {
  gige_raw_record_t* rec = static_cast<gige_raw_record_t*>(param);
  pthread_setname_np(pthread_self(), "gige_raw");
  block_fifo_t* q = block_FifoNew();
  if (!q) return nullptr;
  // No folder given: the working directory, not the file system's root.
  const std::string dir = rec->dir.empty() ? "." : rec->dir;
  // A recording started again within the same second must not truncate
  // the one before it: the name then gets a number.
  const std::string base = dir + "/" + gige_record_file_name(time(nullptr));
  std::string name = base + ".yuv";
  FILE* out = fopen(name.c_str(), "wbx");
  for (int n = 1; !out && errno == EEXIST && n < 100; ++n) {
    name = base + "_" + std::to_string(n) + ".yuv";
    out = fopen(name.c_str(), "wbx");
  }
  if (!out) {
    fprintf(stderr, "Failed to open output file: %s\n", strerror(errno));
    block_FifoRelease(q);
    return nullptr;
  }
  rec->file_name = name;
  rec->opened = 1;
  if (rec->receiver) rec->receiver->connect(q, kGigeRawQueueDepth, &rec->dropped);

  bool write_failed = false;
  while (rec->active.load()) {
    block_t* b = block_FifoGetTimeout(q, kTaskPollMs);
    if (!b) continue;
    if (!write_failed && b->i_buffer > 0 && fwrite(b->p_buffer, 1, (size_t)b->i_buffer, out) != (size_t)b->i_buffer) {
      // A full disk: say so once; the live picture goes on.
      fprintf(stderr, "Failed to write output file %s: %s\n", name.c_str(), strerror(errno));
      write_failed = true;
    } else if (!write_failed) {
      rec->written++;
    }
    block_Release(b);
  }
  if (rec->receiver) rec->receiver->disconnect(q);
  // Pictures already taken from the camera are part of the recording.
  while (block_t* b = block_FifoGetTimeout(q, 0)) {
    if (!write_failed && fwrite(b->p_buffer, 1, (size_t)b->i_buffer, out) == (size_t)b->i_buffer) rec->written++;
    block_Release(b);
  }
  fclose(out);
  block_FifoRelease(q);
  return nullptr;
}
