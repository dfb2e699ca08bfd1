#include "platform/open_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/text.h"
#include "tests/temp_dir.h"

namespace velmora::platform {
namespace {

using std::chrono::milliseconds;
using velmora::testing::TempDir;

// An open that is over long before the watcher looks is still reported,
// once; without an open, the wait ends at its limit.
TEST(OpenWatchTest, AnOpenClosedAtOnceIsSeenLaterAndOnlyOnce) {
  TempDir dir;
  const std::string path = dir.path() + "/watched";
  std::ofstream(path) << "x";
  OpenWatch watch;
  ASSERT_EQ(watch.Start(FromUtf8(path)), S_OK);
  EXPECT_EQ(watch.WaitForOpen(milliseconds(50)), S_FALSE);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(watch.WaitForOpen(milliseconds(0)), S_OK);
  EXPECT_EQ(watch.WaitForOpen(milliseconds(50)), S_FALSE);
}

TEST(OpenWatchTest, AMissingFileOrAWatchNotStartedNeverReportsAnOpen) {
  TempDir dir;
  OpenWatch missing;
  EXPECT_EQ(missing.Start(FromUtf8(dir.path() + "/absent")),
            HResultFromWin32(win32::kFileNotFound));
  EXPECT_EQ(missing.WaitForOpen(milliseconds(10)), E_HANDLE);
  OpenWatch idle;
  EXPECT_EQ(idle.WaitForOpen(milliseconds(10)), E_HANDLE);
}

}  // namespace
}  // namespace velmora::platform
