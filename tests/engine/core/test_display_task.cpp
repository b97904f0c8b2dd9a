// The display task's life without an X server: a stop that comes before the
// task's thread first runs still ends it, and the snapshot contract of
// corvano_read_frame before any picture, and the stabiliser setting written
// by a host thread while display tasks read it.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "instance.h"

namespace {

TEST(DisplayTask, AStopBeforeTheThreadRunsEndsIt) {
  corvano_handle_t h = 0;
  corvano_setup_t s{};
  s.hwnd = 1;  // never looked at: no picture arrives
  ASSERT_EQ(corvano_open(s, &h), 0);
  playhandle_t* p = instance_of(h);
  p->m_display_q = block_FifoNew();
  for (int i = 0; i < 20; ++i) {
    // The starter sets the flag, then stops at once: the task must not set
    // it again when its thread finally runs.
    p->active_task_display = 1;
    OS_Task_t t = OS_TaskCreate(kTaskStack, "display", task_display, kPriorityNormal, p);
    ASSERT_NE(t, nullptr);
    p->active_task_display = 0;
    block_FifoWake(p->m_display_q);
    EXPECT_EQ(OS_TaskWait(t, 3000), 0) << "the display task outlived its stop (run " << i << ")";
    p->active_task_display = 0;
    OS_TaskDelete(t);
  }
  block_FifoRelease(p->m_display_q);
  p->m_display_q = nullptr;

  int32_t w = 5, hh = 5;
  uint8_t pixel[4] = {};
  EXPECT_EQ(corvano_read_frame(h, &w, &hh, nullptr), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(hh, 0);
  EXPECT_EQ(corvano_read_frame(h, &w, &hh, pixel), 0);
  EXPECT_EQ(corvano_read_frame(0, &w, &hh, pixel), 0);
  corvano_close(h);
}

// The host sets the stabiliser from its own thread (the player's dialog on
// the GUI thread) while a display task reads it when it starts.
TEST(DisplayTask, TheStabiliserSettingMayChangeWhileTasksStart) {
  corvano_handle_t h = 0;
  corvano_setup_t s{};
  s.hwnd = 1;
  ASSERT_EQ(corvano_open(s, &h), 0);
  playhandle_t* p = instance_of(h);
  p->m_display_q = block_FifoNew();
  std::atomic<bool> done{false};
  std::thread host([&] {
    for (int i = 0; !done.load(); ++i) {
      stabilizer_params_t set{};
      set.state = i % 3;
      corvano_set_stabilizer_cs(h, set);
      stabilizer_params_t got{-1};
      EXPECT_EQ(corvano_get_stabilizer_cs(h, &got), 0);
      EXPECT_GE(got.state, 0);
      EXPECT_LE(got.state, 2);
    }
  });
  for (int i = 0; i < 10; ++i) {
    p->active_task_display = 1;
    OS_Task_t t = OS_TaskCreate(kTaskStack, "display", task_display, kPriorityNormal, p);
    ASSERT_NE(t, nullptr);
    OS_MSleep(5);
    p->active_task_display = 0;
    block_FifoWake(p->m_display_q);
    EXPECT_EQ(OS_TaskWait(t, 3000), 0);
    OS_TaskDelete(t);
  }
  done = true;
  host.join();
  block_FifoRelease(p->m_display_q);
  p->m_display_q = nullptr;
  corvano_close(h);
}

}  // namespace
