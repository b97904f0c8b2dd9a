// The raw recorder of an input whose receiver hands out whole pictures
// (GigE Vision, uncompressed RTP): a task of its own appends every picture
// to a file while the record bit is set, so the input never waits for the
// disk. The record is what the task shares with the input that runs it.
#ifndef CORVANO_RAW_RECORDER_H
#define CORVANO_RAW_RECORDER_H

#include <stdint.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "debugmsg.h"
#include "instance.h"
#include "oslite.h"

template <class Receiver>
struct raw_record_t {
  Receiver* receiver = nullptr;
  std::string dir;
  std::atomic<int> active{0};
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> dropped{0};
  // The file's name once it is open; empty when it could not be opened.
  std::string file_name;
  std::atomic<int> opened{0};
};

// Starts and stops the recorder's task (`task`, given the record) with the
// record bit; the input calls it on its own task only.
template <class Receiver>
class raw_recorder_t {
 public:
  raw_recorder_t(OS_TaskFunc_t task, const char* name) : task_fn_(task), name_(name) {}
  ~raw_recorder_t() { stop(); }
  raw_recorder_t(const raw_recorder_t&) = delete;
  raw_recorder_t& operator=(const raw_recorder_t&) = delete;

  void start(Receiver* rx, const char* dir) {
    rec_.reset(new (std::nothrow) raw_record_t<Receiver>);
    if (!rec_) return;
    rec_->receiver = rx;
    rec_->dir = dir ? dir : "";
    rec_->active = 1;
    // Below the receiver: the writer's queue bridges seconds, the socket's
    // buffer a fraction of one, so on a busy machine the receiver goes first.
    task_ = OS_TaskCreate(kTaskStack, name_, task_fn_, kPriorityNormal, rec_.get());
    if (!task_) rec_.reset();
  }

  void stop() {
    if (!task_) return;
    rec_->active = 0;
    OS_TaskDelete(task_);
    task_ = nullptr;
    if (rec_->dropped.load())
      DBG_MSG("raw recording %s: %llu pictures written, %llu dropped\n", rec_->file_name.c_str(),
              (unsigned long long)rec_->written.load(), (unsigned long long)rec_->dropped.load());
    rec_.reset();
  }

  bool running() const { return task_ != nullptr; }

 private:
  OS_TaskFunc_t task_fn_;
  const char* name_;
  std::unique_ptr<raw_record_t<Receiver>> rec_;
  OS_Task_t task_ = nullptr;
};

#endif
