// Outside code run in a contained child: what it writes comes back, and
// every way it can fail (a crash, an escaping exception, a loop, a wait
// without end, an allocation without end) is an outcome for the caller,
// who goes on.
#include "platform/process/contained_call.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

constexpr ContainmentLimits kLimits{300ms, 2s, 256ull << 20};

TEST(ContainedCallTest, WhatTheWorkWritesComesBack) {
  ContainedCall call(16);
  const int outside = 41;
  const ContainedEnd end = call.Run(kLimits, [&](std::span<std::uint8_t> result) {
    ASSERT_EQ(result.size(), 16u);
    const int answer = outside + 1;  // the child sees this process's memory
    std::memcpy(result.data(), &answer, sizeof answer);
  });
  ASSERT_EQ(end, ContainedEnd::Finished);
  int answer = 0;
  std::memcpy(&answer, call.result().data(), sizeof answer);
  EXPECT_EQ(answer, 42);
}

TEST(ContainedCallTest, EveryFailureOfTheWorkIsAnOutcome) {
  // What the child does must not reach this process: it writes into a
  // copy of our memory.
  int touched = 0;
  struct Case {
    const char* name;
    std::function<void(std::span<std::uint8_t>)> work;
    ContainedEnd end;
  };
  const Case cases[] = {
      {"crash", [](auto) { ::raise(SIGSEGV); }, ContainedEnd::Crashed},
      {"exception", [](auto) { throw std::runtime_error("escaped"); }, ContainedEnd::Crashed},
      {"exit", [](auto) { ::_exit(0); }, ContainedEnd::Crashed},
      {"bad_alloc", [](auto) { throw std::bad_alloc(); }, ContainedEnd::OutOfMemory},
      {"loop",
       [&](auto) {
         touched = 1;
         volatile unsigned long spin = 0;
         for (;;) spin = spin + 1u;
       },
       ContainedEnd::OutOfTime},
      {"wait without end", [](auto) { ::pause(); }, ContainedEnd::OutOfTime},
      {"allocation without end",
       [](auto) {
         std::vector<std::vector<char>> kept;
         for (;;) kept.emplace_back(16u << 20, '\1');
       },
       ContainedEnd::OutOfMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContainedCall call(16);
    EXPECT_EQ(call.Run(kLimits, c.work), c.end);
    EXPECT_EQ(touched, 0);
  }
  // And the next call is served as if nothing had happened.
  ContainedCall call(16);
  EXPECT_EQ(call.Run(kLimits, [](auto result) { result[0] = 7; }), ContainedEnd::Finished);
  EXPECT_EQ(call.result()[0], 7);
}

}  // namespace
}  // namespace velmora::platform
