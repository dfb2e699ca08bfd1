// The session-wide slot semaphore: count fixed by the first opener, slots
// that never block, and slots that a killed holder gives back at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/named/semaphore.h"
#include "tests/temp_dir.h"

namespace velmora::platform {
namespace {

// The part after the backslash is also the file name that the last test writes to, under velmora/
// in the runtime folder, so the two must change together.
constexpr char16_t kName[] = u"Local\\Velmora.Test.Slots";

// Each test gets its own runtime folder, so parallel tests never share a
// semaphore.
class SlotsTest : public ::testing::Test {
 protected:
  // The variable has to be set before the first Open. Children made by fork inherit it, so they
  // meet the parent on the same semaphore.
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    runtime_ = temp_.path();
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }

  // Each call gives a separate opener that counts its own slots, which lets one process play
  // several competing parties.
  static std::unique_ptr<Semaphore> Open(int count, std::u16string_view name = kName) {
    std::unique_ptr<Semaphore> s;
    EXPECT_EQ(Semaphore::Open(name, count, &s), S_OK);
    return s;
  }

  // Finding no free slot is not an error: the call returns S_OK and only the flag says no.
  static bool Take(Semaphore& s) {
    bool acquired = false;
    EXPECT_EQ(s.TryAcquire(&acquired), S_OK);
    return acquired;
  }

  velmora::testing::TempDir temp_;  // removed with everything in it
  std::string runtime_;
};

TEST_F(SlotsTest, FirstOpenerFixesTheCountWhileAnyoneHasItOpen) {
  auto first = Open(2);
  auto second = Open(5);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->count(), 2);
  EXPECT_EQ(second->count(), 2);

  EXPECT_TRUE(Take(*first));
  EXPECT_TRUE(Take(*second));
  // Asking for 6 changes nothing: the count is 2, and first and second hold one slot each.
  auto third = Open(6);
  EXPECT_FALSE(Take(*third)) << "only two slots exist";

  // Once nobody has it open, the next opener sets a new count.
  first.reset();
  second.reset();
  third.reset();
  auto fresh = Open(4);
  EXPECT_EQ(fresh->count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Take(*fresh)) << i;
  EXPECT_FALSE(Take(*fresh));
  // The refused fifth attempt is not counted among the held slots.
  EXPECT_EQ(fresh->held(), 4);
}

TEST_F(SlotsTest, CountIsClampedToAtLeastOne) {
  auto s = Open(0);
  EXPECT_EQ(s->count(), 1);
}

TEST_F(SlotsTest, TakingAFullSemaphoreReturnsAtOnceAndReleaseFreesTheSlot) {
  auto holder = Open(1);
  auto other = Open(1);
  ASSERT_TRUE(Take(*holder));
  EXPECT_FALSE(Take(*other));
  // Starts as true, so the false checked below must have been written by Wait. Running out of time
  // is S_OK as well, not a timeout error.
  bool acquired = true;
  EXPECT_EQ(other->Wait(50, &acquired), S_OK);
  EXPECT_FALSE(acquired);

  EXPECT_EQ(holder->Release(), S_OK);
  EXPECT_EQ(holder->Release(), E_UNEXPECTED) << "nothing left to give back";
  EXPECT_TRUE(Take(*other));
}

TEST_F(SlotsTest, WaitPicksUpASlotReleasedWhileItWaits) {
  auto holder = Open(1);
  auto waiter = Open(1);
  ASSERT_TRUE(Take(*holder));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder->Release();
  });
  bool acquired = false;
  // The limit is far above the 50 ms delay, so a slow machine does not fail the test.
  EXPECT_EQ(waiter->Wait(30'000, &acquired), S_OK);
  releaser.join();
  EXPECT_TRUE(acquired);
}

TEST_F(SlotsTest, AKilledHolderGivesItsSlotBack) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<Semaphore> s;
    bool acquired = false;
    if (Failed(Semaphore::Open(kName, 1, &s)) || Failed(s->TryAcquire(&acquired)) || !acquired) {
      ::_exit(1);
    }
    const char byte = 'x';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    // The child keeps its slot until SIGKILL ends it. That signal allows no destructor or handler
    // to run, so the slot cannot come back through Release.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so a child that exits early makes this read return 0
  // instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not take its slot";
  ::close(ready[0]);

  auto mine = Open(3);
  EXPECT_EQ(mine->count(), 1) << "the child opened it first";
  EXPECT_FALSE(Take(*mine));

  ::kill(child, SIGKILL);
  int status = 0;
  // Once the child has been reaped its descriptors are closed, so the next attempt does not race
  // with its end.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(Take(*mine));
}

TEST_F(SlotsTest, ProcessesOpeningTogetherAgreeOnOneCount) {
  constexpr int kChildren = 8;
  int reports[2];
  // Nothing is ever written to this pipe: closing its last write end is the signal. Each child
  // therefore closes its own copy of go[1] first, or its read would never end.
  int go[2];
  ASSERT_EQ(::pipe(reports), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t children[kChildren];
  for (int i = 0; i < kChildren; ++i) {
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      ::close(go[1]);
      std::unique_ptr<Semaphore> s;
      // The eight children ask for 1, 2, 3, 4, 5, 6, 1 and 2. A report of 0 stands for a failed
      // open.
      const char count =
          Failed(Semaphore::Open(kName, 1 + i % 6, &s)) ? char{0} : static_cast<char>(s->count());
      if (::write(reports[1], &count, 1) != 1) ::_exit(1);
      char byte;
      // Stay open until every child has reported.
      if (::read(go[0], &byte, 1) < 0) ::_exit(1);
      ::_exit(0);
    }
  }
  ::close(reports[1]);
  ::close(go[0]);
  std::set<int> counts;
  for (int i = 0; i < kChildren; ++i) {
    char count = 0;
    ASSERT_EQ(::read(reports[0], &count, 1), 1);
    counts.insert(count);
  }
  ::close(go[1]);  // every child's read ends
  ::close(reports[0]);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  ASSERT_EQ(counts.size(), 1u) << "children saw different counts";
  // Rules out the case in which all children agree only because each open failed and reported 0.
  EXPECT_GE(*counts.begin(), 1);
}

TEST_F(SlotsTest, UnusableNamesAndStoredCountsAreRefused) {
  std::unique_ptr<Semaphore> s;
  EXPECT_EQ(Semaphore::Open(u"Global\\Velmora.TransferSlots.v2", 1, &s), E_INVALIDARG);
  EXPECT_EQ(Semaphore::Open(u"Local\\..", 1, &s), E_INVALIDARG);
  EXPECT_EQ(s, nullptr);

  // Someone has it open, but the stored count has been damaged: a later
  // opener must not guess a count.
  auto holder = Open(2);
  const std::string path = runtime_ + "/velmora/Velmora.Test.Slots";
  // Opened without O_CREAT or O_TRUNC: the file must already be there, and only its first four
  // bytes are overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "junk", 4, 0), 4);
  ::close(fd);
  EXPECT_EQ(Semaphore::Open(kName, 2, &s), HResultFromWin32(win32::kInvalidData));
}

}  // namespace
}  // namespace velmora::platform
