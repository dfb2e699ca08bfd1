// Watching a child program end: real short-lived programs.
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(ChildProcessTest, WaitForEndReturnsWhenTheChildEndsOrAtTheLimit) {
  ChildProcess running;
  ASSERT_EQ(ChildProcess::Start({"/bin/sleep", "5"}, &running), S_OK);
  auto start = Clock::now();
  running.WaitForEnd(100ms);
  EXPECT_GE(Clock::now() - start, 100ms);
  int code = -1;
  // Reaching the limit ends the wait and not the child, which still runs; Kill then spares the
  // test the rest of the sleep.
  EXPECT_FALSE(running.TryWait(&code));
  running.Kill();

  ChildProcess quick;
  ASSERT_EQ(ChildProcess::Start({"/bin/sh", "-c", "exit 3"}, &quick), S_OK);
  start = Clock::now();
  quick.WaitForEnd(60s);
  // Half the limit is the margin: a wait that slept its full 60 seconds fails, while a slow
  // machine still has time to run the shell.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_TRUE(quick.TryWait(&code));
  EXPECT_EQ(code, 3);
  // Ended and reaped: nothing to wait for.
  start = Clock::now();
  quick.WaitForEnd(60s);
  EXPECT_LT(Clock::now() - start, 30s);
}

}  // namespace
}  // namespace velmora::platform
