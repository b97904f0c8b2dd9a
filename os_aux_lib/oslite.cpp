#include "oslite.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr int kSemMax = 100;

struct Clock {
  std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
};
// Constructed at load time so the millisecond clock counts from process start.
const Clock g_clock;

}  // namespace

// A counting semaphore that enforces its maximum, on a monotonic clock
// (std::condition_variable waits on steady_clock).
struct os_sem_s {
  std::mutex m;
  std::condition_variable cv;
  int count;
  int waiters = 0;
  explicit os_sem_s(int initial) : count(initial) {}
};

struct os_task_s {
  pthread_t thread{};
  OS_TaskFunc_t func = nullptr;
  void* param = nullptr;
  int priority = 0;
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  // Two owners: the thread itself and the handle; the last one frees.
  std::atomic<int> refs{2};
};

static void task_unref(os_task_s* t) {
  if (t->refs.fetch_sub(1) == 1) delete t;
}

static void* task_trampoline(void* arg) {
  os_task_s* t = static_cast<os_task_s*>(arg);
  if (t->priority > 0) {
    // A slightly better nice value for this thread only; refusal is fine.
    pid_t tid = (pid_t)syscall(SYS_gettid);
    errno = 0;
    int cur = getpriority(PRIO_PROCESS, (id_t)tid);
    if (errno == 0) (void)setpriority(PRIO_PROCESS, (id_t)tid, cur - 1);
  }
  t->func(t->param);
  {
    std::lock_guard<std::mutex> lk(t->m);
    t->ended = true;
  }
  t->cv.notify_all();
  task_unref(t);
  return nullptr;
}

static int sem_wait_ms(os_sem_s* s, U32 ms) {
  std::unique_lock<std::mutex> lk(s->m);
  if (s->count == 0) {
    if (ms == 0) return -1;
    ++s->waiters;
    if (ms == OS_WAIT_FOREVER) {
      s->cv.wait(lk, [s] { return s->count > 0; });
    } else {
      bool got = s->cv.wait_for(lk, std::chrono::milliseconds(ms), [s] { return s->count > 0; });
      if (!got) {
        --s->waiters;
        return -1;
      }
    }
    --s->waiters;
  }
  --s->count;
  return 0;
}

static int sem_post(os_sem_s* s) {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(s->m);
    if (s->count >= kSemMax) return -1;
    ++s->count;
    wake = s->waiters > 0;
  }
  if (wake) s->cv.notify_one();
  return 0;
}

OS_Semaphore_t OS_AllocSemaphore(void) { return new (std::nothrow) os_sem_s(1); }

int OS_WaitSemaphore(OS_Semaphore_t sem) {
  if (!sem) return -1;
  return sem_wait_ms(sem, OS_WAIT_FOREVER);
}

int OS_SetSemaphore(OS_Semaphore_t sem) {
  if (!sem) return -1;
  return sem_post(sem);
}

int OS_DeleteSemaphore(OS_Semaphore_t sem) {
  if (!sem) return -1;
  delete sem;
  return 0;
}

OS_Semaphore_t OS_AllocSignal(void) { return new (std::nothrow) os_sem_s(0); }

int OS_SetSignal(OS_Semaphore_t signal) {
  if (signal) (void)sem_post(signal);  // beyond the maximum the release is lost
  return 0;
}

int OS_WaitSignal(OS_Semaphore_t signal, OS_Semaphore_t lock, U32 Time) {
  OS_SetSemaphore(lock);
  if (!signal) return -1;
  int r = sem_wait_ms(signal, Time);
  if (OS_WaitSemaphore(lock) != 0) return -1;
  return r;
}

int OS_DeleteSignal(OS_Semaphore_t signal) {
  delete signal;
  return 0;
}

OS_Task_t OS_TaskCreate(U32 StackSize, const char* TaskName, OS_TaskFunc_t func, int Priority, void* Param) {
  (void)TaskName;
  if (!func) return nullptr;
  os_task_s* t = new (std::nothrow) os_task_s;
  if (!t) return nullptr;
  t->func = func;
  t->param = Param;
  t->priority = Priority;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The stack argument is a lower bound: callers pass small values that were
  // only the committed part of a much larger reserve, and FFmpeg's decoders
  // need a full-size stack. Keep the platform default unless more is asked.
  size_t def = 0;
  pthread_attr_getstacksize(&attr, &def);
  size_t want = StackSize;
  if (want < (size_t)PTHREAD_STACK_MIN) want = PTHREAD_STACK_MIN;
  if (want > def) pthread_attr_setstacksize(&attr, want);
  int rc = pthread_create(&t->thread, &attr, task_trampoline, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

int OS_TaskCreate2(U32 StackSize, const char* TaskName, OS_TaskFunc_t func, int Priority, void* Param) {
  OS_Task_t t = OS_TaskCreate(StackSize, TaskName, func, Priority, Param);
  if (t) {
    pthread_detach(t->thread);
    task_unref(t);
  }
  return 0;
}

int OS_TaskWait(OS_Task_t task, U32 TimeOut) {
  if (!task) return -1;
  std::unique_lock<std::mutex> lk(task->m);
  if (task->ended) return 0;
  if (TimeOut == 0) return -1;
  if (TimeOut == OS_WAIT_FOREVER) {
    task->cv.wait(lk, [task] { return task->ended; });
    return 0;
  }
  return task->cv.wait_for(lk, std::chrono::milliseconds(TimeOut), [task] { return task->ended; }) ? 0 : -1;
}

void OS_TaskDelete(OS_Task_t task) {
  if (!task) return;
  OS_TaskWait(task, OS_WAIT_FOREVER);
  pthread_join(task->thread, nullptr);
  task_unref(task);
}

void OS_MSleep(unsigned ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (long)(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
  }
}

void OS_MicroSleep(uint64_t us) { OS_MSleep((unsigned)(us / 1000)); }

unsigned OS_GetKHClock(void) {
  auto d = std::chrono::steady_clock::now() - g_clock.origin;
  return (unsigned)std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

uint64_t OS_GetMHClock(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000ull + (uint64_t)ts.tv_nsec / 1000ull;
}

int OS_SetPriortyClass(int cls) {
  // Only a nicer process priority: a real-time scheduling class would let the
  // dispatcher's busy-wait starve the machine. Refusal is not an error for
  // the callers, who carry on at the priority they have.
  if (cls != OS_PRIORITY_CLASS_REALTIME) return 0;
  return setpriority(PRIO_PROCESS, 0, -10);
}
