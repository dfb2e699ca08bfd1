// Starting and watching child programs: real short-lived programs.
#include "platform/process/child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A descriptor opened without close-on-exec must not reach the child: the
// reader of a pipe whose write end the child kept would wait for an end that
// comes only when the child does.
TEST(ChildProcessTest, TheChildKeepsNoDescriptorButTheStandardStreams) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // deliberately without O_CLOEXEC
  ChildProcess child;
  ASSERT_TRUE(Succeeded(ChildProcess::Start({"/bin/sleep", "5"}, &child)));
  ::close(ends[1]);

  pollfd reader{ends[0], POLLIN, 0};
  const int ready = ::poll(&reader, 1, 2000);
  EXPECT_EQ(ready, 1) << "the write end stayed open in the child";
  char byte;
  if (ready == 1) {
    EXPECT_EQ(::read(ends[0], &byte, 1), 0);
  }
  ::close(ends[0]);
  child.Kill();
}

TEST(ChildProcessTest, ExitCodeAndMissingProgram) {
  ChildProcess child;
  ASSERT_TRUE(Succeeded(ChildProcess::Start({"/bin/sh", "-c", "exit 7"}, &child)));
  int code = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (child.TryWait(&code) == S_FALSE && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(code, 7);

  ChildProcess missing;
  EXPECT_TRUE(Failed(ChildProcess::Start({"/no/such/program"}, &missing)));
  EXPECT_FALSE(missing.running());
}

TEST(ChildProcessTest, WaitForEndReturnsWhenTheChildEndsOrAtTheLimit) {
  ChildProcess running;
  ASSERT_EQ(ChildProcess::Start({"/bin/sleep", "5"}, &running), S_OK);
  auto start = Clock::now();
  running.WaitForEnd(100ms);
  EXPECT_GE(Clock::now() - start, 100ms);
  int code = -1;
  EXPECT_EQ(running.TryWait(&code), S_FALSE);
  running.Kill();

  ChildProcess quick;
  ASSERT_EQ(ChildProcess::Start({"/bin/sh", "-c", "exit 3"}, &quick), S_OK);
  start = Clock::now();
  quick.WaitForEnd(60s);
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(quick.TryWait(&code), S_OK);
  EXPECT_EQ(code, 3);
  // Ended and reaped: nothing to wait for, and no child to ask about.
  EXPECT_EQ(quick.TryWait(&code), E_HANDLE);
  start = Clock::now();
  quick.WaitForEnd(60s);
  EXPECT_LT(Clock::now() - start, 30s);
}

// A watcher sleeps until the child ends or Ctrl-C comes: a stop request
// (here a SIGTERM to ourselves, held by StopRequests) wakes the wait at once.
TEST(ChildProcessTest, WaitForEndAlsoReturnsAtAStopRequest) {
  StopRequests stop;
  ASSERT_GE(stop.descriptor(), 0);
  ChildProcess running;
  ASSERT_EQ(ChildProcess::Start({"/bin/sleep", "60"}, &running), S_OK);
  auto start = Clock::now();
  running.WaitForEnd(50ms, stop.descriptor());
  EXPECT_GE(Clock::now() - start, 50ms) << "woken with no request pending";

  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
  start = Clock::now();
  running.WaitForEnd(20s, stop.descriptor());
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(stop.Take());
  EXPECT_FALSE(stop.Take());
  int code = -1;
  EXPECT_EQ(running.TryWait(&code), S_FALSE);
  running.Kill();
}

}  // namespace
}  // namespace velmora::platform
