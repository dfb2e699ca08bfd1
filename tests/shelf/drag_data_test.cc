/*
 * Checks the string work behind a drop: file URIs to paths and back, web links in their various
 * encodings, file names suggested from outside, and the download folder named in user-dirs text.
 * Every input is a literal passed straight to the function under test, so the cases share no state
 * and their order does not matter. The larger groups are tables walked by one loop, and there a
 * nullptr or empty result stands for a refusal.
 */
#include "shelf/drag_data.h"

#include <gtest/gtest.h>

#include "shelf/download_folder.h"

namespace velmora::shelf {
namespace {

TEST(DragDataTest, FileUris) {
  struct Case {
    const char* uri;
    const char* path;  // nullptr: refused
    const char* why;
  };
  const Case cases[] = {
      {"file:///home/u/a.txt", "/home/u/a.txt", ""},
      {"FILE:///x", "/x", ""},
      {"file://localhost/home/u/a%20b.txt", "/home/u/a b.txt", ""},
      {"file://box/home/%E4%B8%AD.txt", "/home/中.txt", ""},
      {"file://other/etc/passwd", nullptr, "a file on another machine"},
      {"file:relative", nullptr, "not a file:// URI"},
      {"file://", nullptr, "a file:// URI without a path"},
      {"http://h/x", nullptr, "not a file:// URI"},
      {"file:///a%2", nullptr, "a file:// URI with a bad %-escape"},
      {"file:///a%0Ab", nullptr, "a path with control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    std::string path, why;
    const bool ok = FilePathFromUri(c.uri, "box", &path, &why);
    EXPECT_EQ(ok, c.path != nullptr);
    if (c.path != nullptr) {
      EXPECT_EQ(path, c.path);
    } else {
      // The reason is compared on refusal only; the empty strings in the accepted rows are not
      // checked.
      EXPECT_EQ(why, c.why);
    }
  }
  EXPECT_EQ(FileUriFromPath("/tmp/a b/中.txt"), "file:///tmp/a%20b/%E4%B8%AD.txt");
}

TEST(DragDataTest, UriListsAndLinks) {
  // Comment and blank lines yield no entry, surrounding spaces are trimmed, and a line may end in
  // CRLF or a bare LF.
  EXPECT_EQ(UriListEntries("# c\r\nfile:///a\r\n\r\n  file:///b  \nfile:///c\0"),
            (std::vector<std::string>{"file:///a", "file:///b", "file:///c"}));
  EXPECT_TRUE(IsWebUrl("https://example.org/x"));
  EXPECT_TRUE(IsWebUrl("HTTP://h"));
  EXPECT_FALSE(IsWebUrl("https:///x"));
  EXPECT_FALSE(IsWebUrl("https://h/a b"));
  EXPECT_FALSE(IsWebUrl("ftp://h/x"));
  // UTF-16LE text: address, newline, title. The length is explicit because the constructor would
  // otherwise stop at the first zero byte, after "h"; 11 characters of two bytes make 22.
  const std::string moz("h\0t\0t\0p\0:\0/\0/\0h\0/\0\n\0T\0", 22);
  EXPECT_EQ(LinkFromMozUrl(moz), "http://h/");
  // A leading byte order mark must not end up in the address.
  EXPECT_EQ(LinkFromMozUrl("\xFF\xFE" + moz), "http://h/");
  EXPECT_EQ(LinkFromNetscapeUrl("https://h/p\r\ntitle"), "https://h/p");
  EXPECT_EQ(LinkFromNetscapeUrl("javascript:x"), "");
}

TEST(DragDataTest, NamesFromOutsideStayInTheirFolder) {
  struct Case {
    const char* suggested;
    const char* safe;
  };
  // Both slash kinds separate folders and only the last part survives. When that part is "..",
  // empty or holds a control character, the whole name is refused, not repaired.
  const Case cases[] = {
      {"notes.txt", "notes.txt"},
      {"../../etc/passwd", "passwd"},
      {"/abs/path.png", "path.png"},
      {"..\\..\\win.ini", "win.ini"},
      {"..", ""},
      {"dir/", ""},
      {"a\nb", ""},
      {"  spaced.txt ", "spaced.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeDirectSaveName(c.suggested), c.safe) << c.suggested;
  EXPECT_EQ(NameFromUrl("https://h/a/b%20c.jpg?q=1#f"), "b c.jpg");
  EXPECT_EQ(NameFromUrl("https://h/"), "");
  // The order matters: the last segment "..%2F..%2Fetc" is first decoded to "../../etc" and then
  // cut to "etc". Cutting before decoding would let the slashes through.
  EXPECT_EQ(NameFromUrl("https://h/x/..%2F..%2Fetc"), "etc");
  EXPECT_EQ(VirtualNameForType("image/jpeg", "20270102_010203"), "拖入数据_20270102_010203.jpg");
  EXPECT_EQ(ExtensionForType("text/plain;charset=utf-8"), ".txt");
  EXPECT_EQ(ExtensionForType("application/x-unknown"), ".bin");
}

TEST(DownloadFolderTest, ReadsXdgUserDirs) {
  struct Case {
    const char* text;
    const char* folder;
  };
  // $HOME is replaced by the second argument, a trailing slash is dropped and \" becomes a plain
  // quote. A relative, unclosed or unquoted value gives an empty folder.
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n",
       "/home/u/下载"},
      {"XDG_DOWNLOAD_DIR=\"/data/in box/\"\n", "/data/in box"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", "/home/u/a\"b"},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", ""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/unclosed\n", ""},
      {"XDG_DOWNLOAD_DIR=$HOME/bare\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DownloadFolderFromUserDirs(c.text, "/home/u"), c.folder) << c.text;
  }
}

}  // namespace
}  // namespace velmora::shelf
