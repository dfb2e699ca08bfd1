/*
 * Checks that IdleWorker runs tasks on another thread under idle CPU and I/O scheduling, and that
 * Run returns only after the task, since the plain locals are read right after it.
 */
#include "platform/process/priority.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace velmora::platform {
namespace {

TEST(IdleWorkerTest, TasksRunOnAnIdleThreadOneAtATime) {
  IdleWorker worker;
  int policy = -1;
  std::thread::id where;
  long io_class = -1;
  worker.Run([&] {
    policy = sched_getscheduler(0);
    // The class sits above the low 13 bits.
    io_class = ::syscall(SYS_ioprio_get, 1 /* who: this thread */, 0) >> 13;
    where = std::this_thread::get_id();
  });
  EXPECT_EQ(policy, SCHED_IDLE);
  EXPECT_EQ(io_class, 3);  // the idle I/O class
  EXPECT_NE(where, std::this_thread::get_id());
  int runs = 0;
  for (int i = 0; i < 3; ++i) worker.Run([&] { ++runs; });
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace velmora::platform
