/*
 * Checks the origin mark kept in the user.xdg.origin.url attribute of a saved file: writing it,
 * copying it to another file, and the result where it cannot be stored. Origin reads the attribute
 * directly, so the checks do not depend on the code under test. The fixture skips its tests where
 * the temporary folder keeps no user attributes.
 */
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <string>

#include "tests/temp_dir.h"
#include "transfer/landing/zone_mark.h"

namespace velmora::transfer {
namespace {

using velmora::testing::TempDir;

std::string Origin(const std::string& path) {
  char value[512];
  // The value comes back without a closing NUL, so the returned size sets the string's length.
  const ssize_t size = ::lgetxattr(path.c_str(), "user.xdg.origin.url", value, sizeof value);
  return size < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(size));
}

class ZoneMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    probe_ = dir_.Write("probe", "");
    if (::lsetxattr(probe_.c_str(), "user.velmora.probe", "1", 1, 0) != 0) {
      GTEST_SKIP() << "the temp folder's file system keeps no user xattrs";
    }
  }
  TempDir dir_;
  std::string probe_;
};

TEST_F(ZoneMarkTest, MarkIsWrittenAndCarriedToACopy) {
  const std::string saved = dir_.Write("saved.png", "x");
  // The user name and password are dropped from the address before it is stored.
  ASSERT_EQ(MarkFromInternet(dir_.File16("saved.png"), u"https://me:pw@example.com/a.png"), S_OK);
  EXPECT_EQ(Origin(saved), "https://example.com/a.png");

  const std::string copy = dir_.Write("copy.png", "x");
  CopyZoneMark(dir_.File16("saved.png"), dir_.File16("copy.png"));
  EXPECT_EQ(Origin(copy), "https://example.com/a.png");

  const std::string unmarked = dir_.Write("empty-source.png", "x");
  ASSERT_EQ(MarkFromInternet(dir_.File16("empty-source.png"), u""), S_OK);
  EXPECT_EQ(Origin(unmarked), "about:internet");
}

// With nothing to copy, whether the source is unmarked or absent, the target keeps the mark it
// already had.
TEST_F(ZoneMarkTest, CopyFromAnUnmarkedSourceLeavesTheTarget) {
  dir_.Write("plain.png", "x");
  const std::string target = dir_.Write("target.png", "x");
  ASSERT_EQ(MarkFromInternet(dir_.File16("target.png"), u"https://example.com/"), S_OK);
  CopyZoneMark(dir_.File16("plain.png"), dir_.File16("target.png"));
  CopyZoneMark(dir_.File16("absent.png"), dir_.File16("target.png"));
  EXPECT_EQ(Origin(target), "https://example.com/");
}

// Uses no fixture, so it also runs where the temporary folder would cause a skip.
TEST(ZoneMarkFailureTest, FileSystemWithoutUserXattrsReportsTheFailure) {
  // procfs refuses extended attributes on a file its owner may write.
  EXPECT_EQ(MarkFromInternet(u"/proc/self/comm", u"https://example.com/"),
            MakeHResult(0x80070032u));
  CopyZoneMark(u"/proc/self/comm", u"/proc/self/comm");  // reports nothing, changes nothing
}

}  // namespace
}  // namespace velmora::transfer
