/*
 * Checks the path helpers as pure text work on UTF-16 strings: PathKey's normal form, joining and
 * splitting, and the choice of temp folder. The paths named need not exist. Two tests lean on
 * process state, the working directory and TMPDIR; the latter is changed and put back.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/text.h"

namespace velmora::platform {
namespace {

struct PathCase {
  std::u16string input;
  std::u16string expected;
};

TEST(PathKeyTest, AbsolutePathsAreNormalisedLexically) {
  const PathCase cases[] = {
      {u"/in/drops/", u"/in/drops"},
      {u"/in/drops///", u"/in/drops"},
      {u"/", u"/"},
      {u"//", u"/"},
      {u"//in//drops", u"/in/drops"},
      {u"/in/./drops/.", u"/in/drops"},
      {u"/in/sub/../drops", u"/in/drops"},
      {u"/in/a/b/../../drops", u"/in/drops"},
      {u"/..", u"/"},
      {u"/../in", u"/in"},
      {u"/in/..", u"/"},
      // Letter case is kept: these are two files on Linux.
      {u"/In/Photo.PNG", u"/In/Photo.PNG"},
      // "\" is an ordinary character of a Linux name.
      {u"/in/a\\b", u"/in/a\\b"},
      {u"/in/...", u"/in/..."},
      {u"", u""},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(PathKey(c.input), c.expected) << ToUtf8(c.input);
  }
}

TEST(PathKeyTest, RelativePathsJoinTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::u16string base = FromUtf8(cwd);
  // Both sides go through PathKey, so this holds for any working directory, even "/", where the
  // joined text starts with two slashes.
  EXPECT_EQ(PathKey(u"a/b.png"), PathKey(base + u"/a/b.png"));
  EXPECT_EQ(PathKey(u"./a/../b.png"), PathKey(base + u"/b.png"));
  EXPECT_EQ(PathKey(u"."), PathKey(base));
}

TEST(PathsTest, JoinParentAndName) {
  EXPECT_EQ(JoinPath(u"/in", u"a.png"), u"/in/a.png");
  EXPECT_EQ(JoinPath(u"/in/", u"a.png"), u"/in/a.png");
  EXPECT_EQ(JoinPath(u"/", u"a.png"), u"/a.png");
  EXPECT_EQ(JoinPath(u"", u"a.png"), u"a.png");
  // A backslash does not count as a trailing separator, so a slash is still added.
  EXPECT_EQ(JoinPath(u"/in\\", u"a.png"), u"/in\\/a.png");

  EXPECT_EQ(ParentPath(u"/in/a.png"), u"/in");
  EXPECT_EQ(ParentPath(u"/in//a.png"), u"/in");
  EXPECT_EQ(ParentPath(u"/in/sub/"), u"/in");
  EXPECT_EQ(ParentPath(u"/a.png"), u"/");
  EXPECT_EQ(ParentPath(u"a.png"), u"");
  EXPECT_EQ(ParentPath(u"/"), u"");

  EXPECT_EQ(FileNameOf(u"/in/a.png"), u"a.png");
  EXPECT_EQ(FileNameOf(u"a.png"), u"a.png");
  // A trailing slash leaves an empty name here, while ParentPath skips it and drops the folder
  // before it.
  EXPECT_EQ(FileNameOf(u"/in/"), u"");
}

TEST(PathsTest, TempFolderIsTmpdirElseTmp) {
  std::optional<std::string> old;
  // Copied into a string, since the setenv calls below may invalidate the pointer from getenv.
  if (const char* value = std::getenv("TMPDIR")) old = value;
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(TempFolder(), u"/var/tmp/x");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(TempFolder(), u"/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(TempFolder(), u"/tmp");
  // If TMPDIR was unset at the start, the unsetenv above has already restored that.
  if (old) ::setenv("TMPDIR", old->c_str(), 1);
}

}  // namespace
}  // namespace velmora::platform
