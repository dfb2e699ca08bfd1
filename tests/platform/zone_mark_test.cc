#include "platform/zone_mark.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <string>

#include "platform/text.h"
#include "tests/temp_dir.h"

namespace velmora::platform {
namespace {

using velmora::testing::TempDir;

constexpr HRESULT kHrNotSupported = MakeHResult(0x80070032u);

std::string Attribute(const std::string& path, const char* name) {
  char value[1024];
  const ssize_t size = ::lgetxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? std::string("<none>") : std::string(value, static_cast<std::size_t>(size));
}

bool SupportsUserAttributes(const std::string& path) {
  return ::lsetxattr(path.c_str(), "user.velmora.probe", "1", 1, 0) == 0;
}

TEST(ZoneMarkValueTest, CredentialsAreRemoved) {
  const struct {
    std::u16string source;
    std::u16string value;
  } cases[] = {
      {u"", u"about:internet"},
      {u"https://example.com/a.png", u"https://example.com/a.png"},
      {u"https://user:secret@example.com/a.png", u"https://example.com/a.png"},
      {u"http://user@example.com:8080/", u"http://example.com:8080/"},
      {u"https://a@b@example.com?q=1", u"https://example.com?q=1"},
      {u"https://example.com/mail@home.png", u"https://example.com/mail@home.png"},
      {u"https://example.com#x@y", u"https://example.com#x@y"},
      {u"mailto:someone@example.com", u"mailto:someone@example.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZoneMarkValue(c.source), c.value) << ToUtf8(c.source);
  }
}

TEST(ZoneMarkTest, RecordsAndCopiesTheOrigin) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string source = dir.Write("source.png", "x");
  const std::string target = dir.Write("target.png", "y");
  if (!SupportsUserAttributes(source)) GTEST_SKIP() << "temp folder has no user xattrs";

  ASSERT_EQ(WriteZoneMark(FromUtf8(source), u"https://u:p@example.com/图.png"), S_OK);
  EXPECT_EQ(Attribute(source, "user.xdg.origin.url"), "https://example.com/图.png");
  ASSERT_EQ(::lsetxattr(source.c_str(), "user.xdg.referrer.url", "https://r/", 10, 0), 0);
  ASSERT_EQ(::lsetxattr(source.c_str(), "user.other", "o", 1, 0), 0);
  ASSERT_EQ(::lsetxattr(target.c_str(), "user.xdg.origin.url", "old", 3, 0), 0);

  ASSERT_EQ(CopyZoneMarkAttributes(FromUtf8(source), FromUtf8(target)), S_OK);
  EXPECT_EQ(Attribute(target, "user.xdg.origin.url"), "https://example.com/图.png");
  EXPECT_EQ(Attribute(target, "user.xdg.referrer.url"), "https://r/");
  EXPECT_EQ(Attribute(target, "user.other"), "<none>");

  ASSERT_EQ(WriteZoneMark(FromUtf8(target), u""), S_OK);
  EXPECT_EQ(Attribute(target, "user.xdg.origin.url"), "about:internet");
}

// The address comes from whoever made the link; one too long for the file
// system's attribute still leaves the file marked as from the internet.
TEST(ZoneMarkTest, AnAddressTooLongForTheFileSystemStillMarksTheFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Write("long.bin", "x");
  if (!SupportsUserAttributes(path)) GTEST_SKIP() << "temp folder has no user xattrs";
  const std::string too_long(70'000, 'a');  // beyond any file system's 64 KiB limit
  const std::u16string url = u"https://example.com/" + FromUtf8(too_long);
  ASSERT_EQ(WriteZoneMark(FromUtf8(path), url), S_OK);
  EXPECT_EQ(Attribute(path, "user.xdg.origin.url"), "about:internet");
}

TEST(ZoneMarkTest, FileSystemWithoutUserAttributesFails) {
  // procfs keeps no extended attributes; /proc/self/comm is writable by its
  // owner, so the refusal is the file system's and not a permission check.
  const std::string path = "/proc/self/comm";
  if (SupportsUserAttributes(path)) GTEST_SKIP() << "procfs accepted a user xattr";
  EXPECT_EQ(WriteZoneMark(FromUtf8(path), u"https://example.com/"), kHrNotSupported);

  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string source = dir.Write("source.png", "x");
  if (!SupportsUserAttributes(source)) GTEST_SKIP() << "temp folder has no user xattrs";
  ASSERT_EQ(WriteZoneMark(FromUtf8(source), u"https://example.com/"), S_OK);
  EXPECT_EQ(CopyZoneMarkAttributes(FromUtf8(source), FromUtf8(path)), kHrNotSupported);
}

TEST(ZoneMarkTest, MissingFileFails) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(WriteZoneMark(dir.File16("absent"), u""), MakeHResult(0x80070002u));
}

}  // namespace
}  // namespace velmora::platform
