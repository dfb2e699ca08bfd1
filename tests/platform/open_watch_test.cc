#include "platform/open_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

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
  ASSERT_EQ(watch.Start(path), S_OK);
  EXPECT_FALSE(watch.WaitForOpen(milliseconds(50)));

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(watch.WaitForOpen(milliseconds(0)));
  EXPECT_FALSE(watch.WaitForOpen(milliseconds(50)));
}

TEST(OpenWatchTest, AMissingFileOrAWatchNotStartedNeverReportsAnOpen) {
  TempDir dir;
  OpenWatch missing;
  EXPECT_NE(missing.Start(dir.path() + "/absent"), S_OK);
  EXPECT_FALSE(missing.WaitForOpen(milliseconds(10)));
  OpenWatch idle;
  EXPECT_FALSE(idle.WaitForOpen(milliseconds(10)));
}

}  // namespace
}  // namespace velmora::platform
