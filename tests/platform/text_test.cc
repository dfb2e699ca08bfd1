/*
 * Checks the conversions between UTF-8, UTF-16 and UTF-16LE bytes, above all that file names which
 * are not valid UTF-8 come back byte for byte.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

TEST(TextTest, Utf8RoundTripsThroughUtf16) {
  const std::string cases[] = {"", "plain.txt", "拖入文件.png", "emoji \xF0\x9F\x98\x80 end"};
  for (const std::string& bytes : cases) {
    EXPECT_EQ(ToUtf8(FromUtf8(bytes)), bytes) << bytes;
    EXPECT_TRUE(IsValidUtf8(bytes));
  }
  EXPECT_EQ(FromUtf8("拖入"), u"拖入");
  EXPECT_EQ(FromUtf8("\xF0\x9F\x98\x80"), u"\U0001F600");
}

// Each byte that cannot be decoded becomes the lone surrogate 0xDC00 plus the byte, so 0xFF
// becomes U+DCFF and ToUtf8 can restore it.
TEST(TextTest, InvalidBytesSurviveAsLoneSurrogates) {
  struct Case {
    std::string bytes;
    std::u16string text;
  };
  const Case cases[] = {
      {"a\xFF" "b", u"a\xDCFF" u"b"},
      {"\xC3", u"\xDCC3"},                       // truncated sequence
      {"\xC0\xAF", u"\xDCC0\xDCAF"},             // overlong "/" must not become a separator
      {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},   // encoded surrogate
      {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromUtf8(c.bytes), c.text);
    EXPECT_EQ(ToUtf8(c.text), c.bytes);
    EXPECT_FALSE(IsValidUtf8(c.bytes));
  }
}

TEST(TextTest, OtherLoneSurrogatesBecomeReplacementCharacter) {
  // Only U+DC80 to U+DCFF can stand for an undecodable byte; U+D800 and U+DC10 lie outside and
  // become U+FFFD.
  EXPECT_EQ(ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(ToUtf8(u"\xDC10"), "\xEF\xBF\xBD");
}

TEST(TextTest, Utf16LittleEndianBytes) {
  const std::u16string text = u"A拖";
  const std::string bytes = ToUtf16LeBytes(text);
  // U+62D6 is stored low byte first; the explicit length keeps the zero byte.
  EXPECT_EQ(bytes, std::string("A\0\xD6\x62", 4));
  EXPECT_EQ(FromUtf16LeBytes(bytes), text);
  EXPECT_EQ(FromUtf16LeBytes(std::string("A\0B", 3)), u"A");  // odd byte dropped
}

}  // namespace
}  // namespace velmora::platform
