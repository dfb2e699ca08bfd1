/*
 * Checks the INI reader from raw bytes to typed values. Each test hands bytes to Parse, or a file
 * to Load, and asks the result through Find, GetString or GetInt. Decoding comes first: a byte
 * order mark decides, then valid UTF-8, then the code page passed in. The lookups differ in how
 * they treat a gap: Find tells an absent key from an empty one, GetString falls back when the key
 * is absent, and GetInt also when the value is empty.
 */
#include "transfer/ini.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"
#include "tests/temp_dir.h"

namespace velmora::transfer {
namespace {

// The leading FF FE marks the bytes as little-endian UTF-16; the zero bytes of ASCII text would
// otherwise be taken as 8-bit characters.
std::string Utf16File(std::u16string_view text) {
  return "\xFF\xFE" + platform::ToUtf16LeBytes(text);
}

struct StringCase {
  const char* name;
  std::string bytes;
  std::u16string section;
  std::u16string key;
  // An empty string here means that the key exists without a value, which has to stay distinct
  // from nullopt.
  std::optional<std::u16string> value;  // nullopt: absent
};

TEST(IniFileTest, FindStrings) {
  const std::string utf8 = "[Transfer]\r\nTargetPath=/in/图片\r\n";
  const StringCase cases[] = {
      {"utf-16le with bom", Utf16File(u"[Transfer]\r\nTargetPath=/in/图片\r\n"), u"Transfer",
       u"TargetPath", u"/in/图片"},
      {"utf-16be with bom",
       [] {
         std::string be = "\xFE\xFF";
         // Wrapped in a string because a loop over the bare literal would also visit its closing
         // zero. The high byte goes first: 图 is U+56FE and becomes 56 FE.
         for (char16_t c : std::u16string(u"[T]\nK=图\n")) {
           be.push_back(static_cast<char>(c >> 8));
           be.push_back(static_cast<char>(c & 0xFF));
         }
         return be;
       }(),
       u"T", u"K", u"图"},
      {"utf-8", utf8, u"Transfer", u"TargetPath", u"/in/图片"},
      {"utf-8 with bom", "\xEF\xBB\xBF" + utf8, u"Transfer", u"TargetPath", u"/in/图片"},
      {"lf and cr line ends", "[A]\nx=1\ry=2\n", u"A", u"y", u"2"},
      {"section case", "[transfer]\nKey=v\n", u"TRANSFER", u"key", u"v"},
      {"only ascii letters fold", "[Ä]\nk=v\n", u"ä", u"k", std::nullopt},
      {"first key wins", "[A]\nk=first\nK=second\n", u"A", u"k", u"first"},
      {"first section only", "[A]\nx=1\n[a]\nk=second\n", u"A", u"k", std::nullopt},
      {"key of another section", "[A]\n[B]\nk=b\n", u"A", u"k", std::nullopt},
      {"blanks trimmed", "  [ A ]  \n\t k \t=  v  w \t\n", u"A", u"k", u"v  w"},
      {"double quotes", "[A]\nk=\"  quoted  \"\n", u"A", u"k", u"  quoted  "},
      {"single quotes", "[A]\nk='x'\n", u"A", u"k", u"x"},
      {"one pair only", "[A]\nk=\"\"x\"\"\n", u"A", u"k", u"\"x\""},
      {"mismatched quotes kept", "[A]\nk=\"x'\n", u"A", u"k", u"\"x'"},
      {"lone quote kept", "[A]\nk=\"\n", u"A", u"k", u"\""},
      {"comment line", "[A]\n;k=hidden\n  ; k=also\nk=shown\n", u"A", u"k", u"shown"},
      {"semicolon inside a value", "[A]\nk=a;b\n", u"A", u"k", u"a;b"},
      {"equals inside a value", "[A]\nk=a=b\n", u"A", u"k", u"a=b"},
      {"empty value", "[A]\nk=\n", u"A", u"k", u""},
      {"line without equals", "[A]\nk\n", u"A", u"k", u""},
      {"key before any section", "k=v\n[A]\n", u"A", u"k", std::nullopt},
      {"unclosed section header", "[A\nk=v\n", u"A", u"k", u"v"},
      {"empty file", "", u"A", u"k", std::nullopt},
  };
  for (const StringCase& c : cases) {
    // The code page is a trap for the UTF-8 rows: if it were used for them, 图片 would come back as
    // other characters.
    EXPECT_EQ(IniFile::Parse(c.bytes, "WINDOWS-1252").Find(c.section, c.key), c.value) << c.name;
  }
}

TEST(IniFileTest, EightBitTextThatIsNotUtf8UsesTheAnsiCodePage) {
  // C4 opens a two-byte UTF-8 sequence, but E3 cannot continue it, so the text is not UTF-8 and
  // the code page applies.
  const std::string gbk = "[Transfer]\nTargetName=\xC4\xE3\xBA\xC3\n";
  EXPECT_EQ(IniFile::Parse(gbk, "GB18030").GetString(u"Transfer", u"TargetName"), u"你好");
  // E9 would need two continuation bytes in UTF-8 and is followed by a line end, so this text
  // falls back as well.
  const std::string latin = "[Transfer]\nTargetName=caf\xE9\n";
  EXPECT_EQ(IniFile::Parse(latin, "WINDOWS-1252").GetString(u"Transfer", u"TargetName"), u"café");
}

TEST(IniFileTest, ValuesAreCutAt32767Units) {
  const std::u16string long_value(40000, u'x');
  const IniFile file = IniFile::Parse(Utf16File(u"[A]\r\nk=" + long_value + u"\r\nn=1\r\n"));
  EXPECT_EQ(file.GetString(u"A", u"k"), std::u16string(32767, u'x'));
  // The cut shortens the value alone; the line after it is still read from its own start.
  EXPECT_EQ(file.GetInt(u"A", u"n", 0), 1);
  // Quotes are removed before the cut.
  const IniFile quoted = IniFile::Parse(Utf16File(u"[A]\r\nk=\"" + long_value + u"\"\r\n"));
  // With the cut first, the closing quote would be lost, the pair would no longer match, and the
  // value would begin with a quote.
  EXPECT_EQ(quoted.GetString(u"A", u"k"), std::u16string(32767, u'x'));
}

TEST(IniFileTest, GetStringFallsBackOnlyWhenAbsent) {
  const IniFile file = IniFile::Parse("[A]\nempty=\n");
  // A key that is present but empty is an answer, so the default must not replace it.
  EXPECT_EQ(file.GetString(u"A", u"empty", u"d"), u"");
  EXPECT_EQ(file.GetString(u"A", u"absent", u"d"), u"d");
  EXPECT_EQ(file.GetString(u"B", u"empty", u"d"), u"d");
}

// Reading stops at the first unit that is not a digit, so "12abc" gives 12 and "0x10" gives 0.
// Text without a leading number is 0, while an absent or empty value gives the default of 42.
// Large numbers wrap at 32 bits: 4294967297 is 2^32 + 1 and becomes 1.
TEST(IniFileTest, IntegersAsThePrivateProfileReaderReadsThem) {
  const struct {
    const char* value;  // nullptr: key absent
    std::int32_t expected;
  } cases[] = {
      {nullptr, 42},
      {"", 42},
      {"7", 7},
      {"12abc", 12},
      {"-5", -5},
      {" +7", 7},
      {"abc", 0},
      {"+", 0},
      {"-", 0},
      {"0x10", 0},
      {"\"3\"", 3},
      {"1.9", 1},
      {"- 5", 0},
      {"007", 7},
      {"2147483647", 2147483647},
      {"4294967297", 1},
      {"-2147483648", -2147483647 - 1},
  };
  for (const auto& c : cases) {
    const std::string text =
        c.value == nullptr ? std::string("[A]\n") : std::string("[A]\nn=") + c.value + "\n";
    EXPECT_EQ(IniFile::Parse(text).GetInt(u"A", u"n", 42), c.expected)
        << (c.value ? c.value : "<absent>");
  }
  // Only 29 units are looked at: a digit in the 30th place does not count.
  const std::string digits29 = std::string(28, '0') + "9";
  const std::string digits30 = std::string(29, '0') + "9";
  EXPECT_EQ(IniFile::Parse("[A]\nn=" + digits29 + "\n").GetInt(u"A", u"n", 42), 9);
  EXPECT_EQ(IniFile::Parse("[A]\nn=" + digits30 + "\n").GetInt(u"A", u"n", 42), 0);
}

TEST(IniFileTest, LoadReadsAFileAndToleratesAMissingOne) {
  velmora::testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  dir.Write("r.ini", Utf16File(u"[Transfer]\r\nBatchId=b-1\r\n"));
  EXPECT_EQ(IniFile::Load(dir.File16("r.ini")).GetString(u"Transfer", u"BatchId"), u"b-1");
  EXPECT_EQ(IniFile::Load(dir.File16("absent.ini")).Find(u"Transfer", u"BatchId"), std::nullopt);
  // The path is a folder, which must look like a missing file and not cause an error.
  EXPECT_EQ(IniFile::Load(dir.path16()).Find(u"Transfer", u"BatchId"), std::nullopt);
}

}  // namespace
}  // namespace velmora::transfer
