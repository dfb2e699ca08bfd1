/*
 * Checks the choice of an 8-bit code page from a locale and the decoding of bytes in such a page
 * to UTF-16. The first two tests cover the choice, once from a locale name given directly and once
 * from the environment; the last two hand a page name to the decoder themselves. Bytes that do not
 * decode must become U+FFFD with the text around them kept.
 */
#include "platform/charset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/scoped_env.h"

namespace velmora::platform {
namespace {

struct LocaleCase {
  const char* locale;
  const char* code_page;
};

TEST(AnsiCodePageTest, ChosenFromTheLocaleName) {
  const LocaleCase cases[] = {
      {"zh_CN.UTF-8", "GB18030"},
      {"zh_SG.utf8", "GB18030"},
      {"zh_TW.UTF-8", "CP950"},
      {"zh_HK.UTF-8", "CP950"},
      {"ja_JP.UTF-8", "CP932"},
      {"ko_KR.UTF-8", "CP949"},
      {"ru_RU.UTF-8", "WINDOWS-1251"},
      {"uk_UA.UTF-8", "WINDOWS-1251"},
      {"pl_PL.UTF-8", "WINDOWS-1250"},
      {"de_DE.UTF-8", "WINDOWS-1252"},
      {"en_US.UTF-8@euro", "WINDOWS-1252"},
      {"C.UTF-8", "WINDOWS-1252"},
      {"C", "WINDOWS-1252"},
      {"POSIX", "WINDOWS-1252"},
      {"", "WINDOWS-1252"},
      // A locale that names its own 8-bit character set keeps it.
      {"de_DE.ISO-8859-15", "ISO-8859-15"},
      {"ru_RU.KOI8-R", "KOI8-R"},
      {"zh_CN.GBK", "GBK"},
      // A character set iconv does not know falls back to the language's.
      {"ja_JP.NO-SUCH-SET", "CP932"},
  };
  for (const LocaleCase& c : cases) {
    EXPECT_EQ(AnsiCodePageForLocale(c.locale), c.code_page) << c.locale;
  }
}

using velmora::testing::ScopedEnv;

TEST(AnsiCodePageTest, LcAllWinsOverLcCtypeAndLang) {
  ScopedEnv all("LC_ALL", "ja_JP.UTF-8");
  ScopedEnv ctype("LC_CTYPE", "ru_RU.UTF-8");
  ScopedEnv lang("LANG", "zh_CN.UTF-8");
  EXPECT_EQ(AnsiCodePage(), "CP932");
  // Set but empty counts the same as unset, so LC_CTYPE decides next. The scoped objects end in
  // reverse order, the newer override of a variable before the older one.
  ScopedEnv no_all("LC_ALL", "");
  EXPECT_EQ(AnsiCodePage(), "WINDOWS-1251");
  ScopedEnv no_ctype("LC_CTYPE", std::nullopt);
  EXPECT_EQ(AnsiCodePage(), "GB18030");
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  const char* code_page;
  std::u16string text;
};

TEST(DecodeWithCodePageTest, Table) {
  // In a double-byte page the second byte can fall in the ASCII range: 0x65 is 'e' alone but
  // completes テ after 0x83, so bytes cannot be judged singly.
  const DecodeCase cases[] = {
      {"gb18030", "\xC4\xE3\xBA\xC3.txt", "GB18030", u"你好.txt"},
      {"cp932 keeps the backslash", "\x83\x65\x83\x58\x83\x67\\~", "CP932", u"テスト\\~"},
      {"big5", "\xA4\xA4\xA4\xE5", "CP950", u"中文"},
      {"cp949", "\xC7\xD1\xB1\xDB", "CP949", u"한글"},
      {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "WINDOWS-1251", u"Привет"},
      {"windows-1252", "caf\xE9 \x80", "WINDOWS-1252", u"café €"},
      {"undefined byte", "a\x81z", "WINDOWS-1252", u"a\uFFFDz"},
      {"sequence cut at the end", "\xC4\xE3\xC4", "GB18030", u"你\uFFFD"},
      {"unknown code page reads as 1252", "\xE9", "NO-SUCH-CODE-PAGE", u"é"},
      {"empty", "", "GB18030", u""},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(DecodeWithCodePage(c.bytes, c.code_page), c.text) << c.name;
  }
}

TEST(DecodeWithCodePageTest, LongInputCrossesTheOutputBuffer) {
  std::string bytes;
  std::u16string expected;
  for (int i = 0; i < 5000; ++i) {
    bytes += "\xC4\xE3";
    expected += u"你";
    if (i % 1000 == 0) {
      bytes += "\x80";  // not defined in GB18030 on its own
      expected += u"\uFFFD";
    }
  }
  // 5000 pairs and the strays at i = 0, 1000, 2000, 3000 and 4000 make 10005 bytes and 5005 UTF-16
  // units. A stray must use up one byte only, or the pairs after it would be read out of step.
  EXPECT_EQ(DecodeWithCodePage(bytes, "GB18030"), expected);
}

}  // namespace
}  // namespace velmora::platform
