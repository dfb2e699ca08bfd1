#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/named/event.h"
#include "platform/named/file_mapping.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;

// Named objects live in a private folder under XDG_RUNTIME_DIR, here the
// test's own.
class NamedObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ::chmod(dir_.path().c_str(), 0700);
  }

  TempDir dir_;
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path()};
};

TEST_F(NamedObjectTest, AutoResetEventWakesOnceForSeveralSets) {
  NamedEvent host, helper;
  ASSERT_EQ(host.Create(u"t-Request", EventReset::Auto), S_OK);
  ASSERT_EQ(helper.Open(u"t-Request", EventReset::Auto), S_OK);
  EXPECT_EQ(WaitForEvents({&helper}, 0ms), kWaitTimeout);
  host.Set();
  host.Set();
  EXPECT_EQ(WaitForEvents({&helper}, 1000ms), 0);
  EXPECT_EQ(WaitForEvents({&helper}, 0ms), kWaitTimeout);
  EXPECT_FALSE(host.IsSet());
}

TEST_F(NamedObjectTest, ListOrderDecidesAndManualEventsStaySet) {
  NamedEvent shutdown, request;
  ASSERT_EQ(shutdown.Create(u"t-Shutdown", EventReset::Manual), S_OK);
  ASSERT_EQ(request.Create(u"t-Request", EventReset::Auto), S_OK);
  request.Set();
  shutdown.Set();
  EXPECT_EQ(WaitForEvents({&shutdown, &request}, 1000ms), 0);
  EXPECT_EQ(WaitForEvents({&shutdown, &request}, 1000ms), 0);  // not drained
  EXPECT_EQ(WaitForEvents({&request, &shutdown}, 1000ms), 0);
  EXPECT_EQ(WaitForEvents({&request, &shutdown}, 1000ms), 1);  // request drained
}

TEST_F(NamedObjectTest, SetFromAnotherThreadWakesAWaiter) {
  NamedEvent host, helper;
  ASSERT_EQ(host.Create(u"t-Response", EventReset::Auto), S_OK);
  ASSERT_EQ(helper.Open(u"t-Response", EventReset::Auto), S_OK);
  std::thread setter([&] { host.Set(); });
  EXPECT_EQ(WaitForEvents({&helper}, kWaitForever), 0);
  setter.join();
}

// The host tells a helper that was started too early or against the wrong
// name by these codes, as it would on Windows.
TEST_F(NamedObjectTest, MissingTakenOrWrongObjectsAnswerTheirErrors) {
  constexpr HRESULT kNotFound = HResultFromWin32(win32::kFileNotFound);
  constexpr HRESULT kTaken = HResultFromWin32(win32::kFileExists);
  NamedEvent event;
  EXPECT_EQ(event.Open(u"absent-Request", EventReset::Auto), kNotFound);
  EXPECT_FALSE(event.IsOpen());
  EXPECT_EQ(event.Set(), E_HANDLE);
  FileMapping map;
  EXPECT_EQ(map.Open(u"absent-Map"), kNotFound);
  EXPECT_EQ(map.Map(16), E_HANDLE);
  // A regular file where a FIFO should be is not an event, nor a FIFO a
  // mapping; a taken name is not created again.
  ASSERT_EQ(map.Create(u"plain", 16), S_OK);
  EXPECT_EQ(event.Open(u"plain", EventReset::Auto), E_HANDLE);
  EXPECT_EQ(FileMapping().Create(u"plain", 16), kTaken);
  NamedEvent fifo;
  ASSERT_EQ(fifo.Create(u"fifo", EventReset::Auto), S_OK);
  EXPECT_EQ(NamedEvent().Create(u"fifo", EventReset::Auto), kTaken);
  EXPECT_EQ(FileMapping().Open(u"fifo"), E_HANDLE);
  EXPECT_EQ(event.Open(u"Global\\fifo", EventReset::Auto), E_INVALIDARG);
  fifo.Remove();
  map.Remove();
}

TEST_F(NamedObjectTest, MappingIsSharedAndRefusesAViewLargerThanTheFile) {
  FileMapping host, helper;
  ASSERT_EQ(host.Create(u"t-Map", 4096), S_OK);
  ASSERT_EQ(host.Map(4096), S_OK);
  ASSERT_EQ(helper.Open(u"t-Map"), S_OK);
  EXPECT_EQ(helper.Map(8192), E_INVALIDARG);
  ASSERT_EQ(helper.Map(4096), S_OK);
  EXPECT_EQ(helper.Map(4096), E_UNEXPECTED);
  host.data()[100] = 42;
  EXPECT_EQ(helper.data()[100], 42);
  host.Remove();
  EXPECT_EQ(helper.data()[100], 42);  // the view outlives the name
}

}  // namespace
}  // namespace velmora::platform
