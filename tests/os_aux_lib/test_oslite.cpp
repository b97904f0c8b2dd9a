/*
 * Exercises the wrappers for semaphores, signals, tasks, clocks and sleeps, mostly through their
 * return values and the time they take. A signal is a counting semaphore used together with a
 * lock: the caller holds the lock, the wait gives it up and takes it back before returning. Tasks
 * receive pointers to locals of the test, so each test has to see its task end before those locals
 * go out of scope. Time limits are loose enough for a busy machine.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "oslite.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point t0) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

TEST(OsSemaphore, MutexFlavourCountsOneAndEnforcesMaximum) {
  OS_Semaphore_t s = OS_AllocSemaphore();
  ASSERT_NE(s, nullptr);
  // A new semaphore starts at 1, so this wait returns at once and the set below brings it back to
  // 1.
  EXPECT_EQ(OS_WaitSemaphore(s), 0);
  EXPECT_EQ(OS_SetSemaphore(s), 0);
  // Already at 1: 99 more releases fit, the 100th beyond the maximum fails.
  for (int i = 0; i < 99; ++i) ASSERT_EQ(OS_SetSemaphore(s), 0) << i;
  EXPECT_EQ(OS_SetSemaphore(s), -1);
  EXPECT_EQ(OS_DeleteSemaphore(s), 0);
}

TEST(OsSemaphore, NullHandles) {
  EXPECT_EQ(OS_WaitSemaphore(nullptr), -1);
  EXPECT_EQ(OS_SetSemaphore(nullptr), -1);
  EXPECT_EQ(OS_DeleteSemaphore(nullptr), -1);
  // Signals accept a null handle as success, while the semaphore calls above report -1.
  EXPECT_EQ(OS_SetSignal(nullptr), 0);
  EXPECT_EQ(OS_DeleteSignal(nullptr), 0);
}

TEST(OsSignal, ReleaseBeyondMaximumIsSilentlyLost) {
  OS_Semaphore_t sig = OS_AllocSignal();
  OS_Semaphore_t lock = OS_AllocSemaphore();
  // Every set reports success, even the 50 that go beyond the maximum of 100; the caller cannot
  // tell from the result that a release was lost.
  for (int i = 0; i < 150; ++i) ASSERT_EQ(OS_SetSignal(sig), 0);
  ASSERT_EQ(OS_WaitSemaphore(lock), 0);
  int got = 0;
  while (OS_WaitSignal(sig, lock, 0) == 0) ++got;
  EXPECT_EQ(got, 100);
  OS_SetSemaphore(lock);
  OS_DeleteSignal(sig);
  OS_DeleteSemaphore(lock);
}

TEST(OsSignal, ZeroTimeoutWithoutCountFailsAndKeepsTheLock) {
  OS_Semaphore_t sig = OS_AllocSignal();
  OS_Semaphore_t lock = OS_AllocSemaphore();
  ASSERT_EQ(OS_WaitSemaphore(lock), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(OS_WaitSignal(sig, lock, 0), -1);
  EXPECT_LT(elapsed_ms(t0), 50);
  // The lock is held again: a second holder cannot get it.
  std::atomic<int> taken{0};
  // The task gets only a pointer to this pair, so it has to live until OS_TaskDelete below has
  // returned.
  std::pair<OS_Semaphore_t, std::atomic<int>*> args(lock, &taken);
  OS_Task_t t = OS_TaskCreate(4096, "probe", [](void* p) -> void* {
    auto* args = static_cast<std::pair<OS_Semaphore_t, std::atomic<int>*>*>(p);
    OS_WaitSemaphore(args->first);
    args->second->store(1);
    OS_SetSemaphore(args->first);
    return nullptr;
  }, 0, &args);
  // Long enough for the probe to reach its wait; it can store 1 only after the lock is released
  // below.
  OS_MSleep(50);
  EXPECT_EQ(taken.load(), 0);
  OS_SetSemaphore(lock);
  // Waits for the task to finish, which is why taken can be checked right after it.
  OS_TaskDelete(t);
  EXPECT_EQ(taken.load(), 1);
  OS_DeleteSignal(sig);
  OS_DeleteSemaphore(lock);
}

TEST(OsSignal, CountsAccumulate) {
  OS_Semaphore_t sig = OS_AllocSignal();
  OS_Semaphore_t lock = OS_AllocSemaphore();
  // Sets made while nobody waits are remembered, unlike those of a bare condition variable: the
  // next two waits return at once and the third runs into its timeout.
  OS_SetSignal(sig);
  OS_SetSignal(sig);
  OS_WaitSemaphore(lock);
  auto t0 = Clock::now();
  EXPECT_EQ(OS_WaitSignal(sig, lock, OS_WAIT_FOREVER), 0);
  EXPECT_EQ(OS_WaitSignal(sig, lock, OS_WAIT_FOREVER), 0);
  EXPECT_LT(elapsed_ms(t0), 50);
  t0 = Clock::now();
  EXPECT_EQ(OS_WaitSignal(sig, lock, 100), -1);
  long ms = elapsed_ms(t0);
  EXPECT_GE(ms, 95);
  EXPECT_LT(ms, 400);
  OS_SetSemaphore(lock);
  OS_DeleteSignal(sig);
  OS_DeleteSemaphore(lock);
}

TEST(OsSignal, NullSignalReleasesTheLockAndFails) {
  OS_Semaphore_t lock = OS_AllocSemaphore();
  OS_WaitSemaphore(lock);
  // Unlike a timeout, which returns with the lock held, this failure returns with it released, so
  // the caller must not release it again.
  EXPECT_EQ(OS_WaitSignal(nullptr, lock, 10), -1);
  // The lock was given back: it can be taken again without blocking.
  EXPECT_EQ(OS_WaitSemaphore(lock), 0);
  OS_SetSemaphore(lock);
  OS_DeleteSemaphore(lock);
}

TEST(OsSignal, WakesAWaiterOnAnotherThread) {
  struct Ctx {
    OS_Semaphore_t sig, lock;
    // -2 is neither success (0) nor failure (-1), so a waiter that never stored its result is
    // recognisable.
    std::atomic<int> result{-2};
  } c;
  c.sig = OS_AllocSignal();
  c.lock = OS_AllocSemaphore();
  OS_Task_t t = OS_TaskCreate(4096, "waiter", [](void* p) -> void* {
    Ctx* c = static_cast<Ctx*>(p);
    OS_WaitSemaphore(c->lock);
    c->result = OS_WaitSignal(c->sig, c->lock, 5000);
    OS_SetSemaphore(c->lock);
    return nullptr;
  }, 1, &c);
  OS_MSleep(30);
  OS_SetSignal(c.sig);
  // Shorter than the waiter's own 5000 ms, so a signal that gets lost shows up here as a failed
  // wait.
  EXPECT_EQ(OS_TaskWait(t, 2000), 0);
  OS_TaskDelete(t);
  EXPECT_EQ(c.result.load(), 0);
  OS_DeleteSignal(c.sig);
  OS_DeleteSemaphore(c.lock);
}

// Runs until the flag behind p becomes 0; the flag must outlive the task.
void* sleeper(void* p) {
  auto* flag = static_cast<std::atomic<int>*>(p);
  while (flag->load()) OS_MSleep(1);
  return nullptr;
}

TEST(OsTask, WaitReportsRunningAndEndedTasks) {
  std::atomic<int> run{1};
  OS_Task_t t = OS_TaskCreate(4096, "t", sleeper, 0, &run);
  ASSERT_NE(t, nullptr);
  auto t0 = Clock::now();
  // A zero timeout only polls, and -1 means the task is still running.
  EXPECT_EQ(OS_TaskWait(t, 0), -1);
  EXPECT_LT(elapsed_ms(t0), 20);
  t0 = Clock::now();
  EXPECT_EQ(OS_TaskWait(t, 50), -1);
  EXPECT_GE(elapsed_ms(t0), 45);
  // Has to come before the endless wait below, or the task would never end. An ended task can be
  // waited for again until it is deleted.
  run = 0;
  EXPECT_EQ(OS_TaskWait(t, OS_WAIT_FOREVER), 0);
  EXPECT_EQ(OS_TaskWait(t, 0), 0);
  OS_TaskDelete(t);
  EXPECT_EQ(OS_TaskWait(nullptr, 10), -1);
  OS_TaskDelete(nullptr);
}

TEST(OsTask, DetachedTaskRunsToTheEnd) {
  std::atomic<int> done{0};
  EXPECT_EQ(OS_TaskCreate2(4096, "d", [](void* p) -> void* {
    static_cast<std::atomic<int>*>(p)->store(1);
    return nullptr;
  }, 1, &done), 0);
  // A detached task leaves no handle to wait on, so the flag is polled for about two seconds at
  // least before giving up.
  for (int i = 0; i < 2000 && !done.load(); ++i) OS_MSleep(1);
  EXPECT_EQ(done.load(), 1);
  OS_MSleep(20);  // let the detached thread finish its exit path
}

TEST(OsTask, SmallStackArgumentStillGivesAUsableStack) {
  // Deep recursion that would overflow a 4 KiB or 16 KiB stack.
  std::atomic<int> ok{0};
  OS_Task_t t = OS_TaskCreate(4096, "deep", [](void* p) -> void* {
    // 256 KiB in a single frame, far above the 4096 asked for. Writing both ends touches the whole
    // span, and volatile keeps the compiler from dropping the array.
    volatile char big[256 * 1024];
    big[0] = 1;
    big[sizeof(big) - 1] = 1;
    static_cast<std::atomic<int>*>(p)->store(big[0] + big[sizeof(big) - 1]);
    return nullptr;
  }, 0, &ok);
  OS_TaskDelete(t);
  EXPECT_EQ(ok.load(), 2);
}

TEST(OsClock, RealTimeClockIsMicrosecondsSinceTheEpoch) {
  uint64_t now = OS_GetMHClock();
  // 2020-01-01 00:00:00 UTC is 1577836800000000 µs; the clock is past it.
  EXPECT_GT(now, 1577836800000000ull);
  EXPECT_EQ(now / 1000000ull, (uint64_t)time(nullptr)) << "within the same second, most of the time";
}

TEST(OsClock, MillisecondClockIsMonotonicAndStartsNearZero) {
  unsigned a = OS_GetKHClock();
  OS_MSleep(20);
  unsigned b = OS_GetKHClock();
  // Unsigned subtraction stays right even if the 32-bit counter wraps between the two readings.
  EXPECT_GE(b - a, 19u);
  EXPECT_LT(b - a, 500u);
  // Less than a day, 86,400,000 ms, which rules out a value counted from the epoch in most cases
  // and pins the start near zero.
  EXPECT_LT(a, 24u * 3600u * 1000u);
}

// Voluntary context switches of the calling thread: each real sleep is one,
// a yield is not (the thread stays runnable), however busy the machine is.
long voluntary_switches() {
  rusage u{};
  // RUSAGE_THREAD limits the count to the calling thread, so sleeps of other threads do not
  // disturb it.
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

TEST(OsSleep, MicroSleepBelowOneMillisecondOnlyYields) {
  long before = voluntary_switches();
  for (int i = 0; i < 100; ++i) OS_MicroSleep(999);
  // A real sleep of 999 µs each would give 100; allow a few for page faults.
  EXPECT_LT(voluntary_switches() - before, 20);
  auto t0 = std::chrono::steady_clock::now();
  // From 1000 µs upwards the call really sleeps; 4 instead of 5 allows for truncation.
  OS_MicroSleep(5000);
  EXPECT_GE(elapsed_ms(t0), 4);
}

TEST(OsPriority, RefusalIsNotAnError) {
  // Root or not, the call returns and the process carries on.
  (void)OS_SetPriortyClass(OS_PRIORITY_CLASS_REALTIME);
  SUCCEED();
}

}  // namespace
