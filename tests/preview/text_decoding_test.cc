/*
 * Feeds byte strings to the text decoder and compares the UTF-16 result, or the refusal, with a
 * table of expectations. The parameterized test names the code page in each case, so the legacy
 * fallback gives the same text under any locale. The last test calls the variant without a code
 * page argument, with input whose outcome does not depend on one. Text and status are preset
 * before the calls, so an output left untouched can be told from one that was written.
 */
#include "preview/text/text_decoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::preview {
namespace {

// The length comes from the view, so NULs inside a std::string argument survive. A plain literal
// would end at its first NUL, which is why such cases carry the s suffix or are joined with
// Nuls().
std::vector<std::uint8_t> Bytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  const char* code_page;
  bool ok;
  std::u16string text;
};

class DecodeTextBytesTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTextBytesTest, DecodesOrRefuses) {
  const DecodeCase& c = GetParam();
  // Neither preset is an expected result of a refusal: text must be cleared and status must change
  // to Unreadable. The empty successful cases also have to overwrite "stale".
  std::u16string text = u"stale";
  PreviewStatus status = PreviewStatus::Failed;
  const bool ok = DecodeTextBytesWithCodePage(Bytes(c.bytes), c.code_page, text, status);
  EXPECT_EQ(ok, c.ok);
  if (c.ok) {
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(status, PreviewStatus::Failed) << "success leaves the status alone";
  } else {
    EXPECT_EQ(status, PreviewStatus::Unreadable);
    EXPECT_TRUE(text.empty());
  }
}

using namespace std::string_literals;

std::string Nuls(std::size_t count) { return std::string(count, '\0'); }

// The NUL limit has a floor for short text: 8 NULs in 12 bytes pass and 9 in 13 are refused,
// though both are far above one fiftieth. Text with a UTF-16 mark is exempt, since one of its two
// bytes is often zero: "hi" after the mark is two letters and two NULs. The same kind of bytes
// without a mark count as binary.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTextBytesTest,
    ::testing::Values(
        DecodeCase{"Empty", "", "WINDOWS-1252", true, u""},
        DecodeCase{"PlainUtf8KeepsLineEnds", "a\r\nb\n", "WINDOWS-1252", true, u"a\r\nb\n"},
        DecodeCase{"Utf8Chinese", "\xE4\xB8\xAD\xE6\x96\x87", "WINDOWS-1252", true, u"中文"},
        DecodeCase{"Utf8MarkSkipped", "\xEF\xBB\xBFh\xC3\xA9", "WINDOWS-1252", true, u"hé"},
        DecodeCase{"OnlyUtf8MarkRefused", "\xEF\xBB\xBF", "WINDOWS-1252", false, u""},
        DecodeCase{"Utf16LeMark", "\xFF\xFEh\0i\0"s, "WINDOWS-1252", true, u"hi"},
        DecodeCase{"Utf16LeOddByteDropped", "\xFF\xFEh\0i\0!"s, "WINDOWS-1252", true, u"hi"},
        DecodeCase{"Utf16LeChinese", "\xFF\xFE\x2D\x4E\x87\x65"s, "WINDOWS-1252", true, u"中文"},
        DecodeCase{"Utf16BeMark", "\xFE\xFF\0h\0i\x4E\x2D"s, "WINDOWS-1252", true, u"hi中"},
        DecodeCase{"OnlyUtf16MarkIsEmptyText", "\xFF\xFE", "WINDOWS-1252", true, u""},
        DecodeCase{"Utf16LeMarkWithNulUnits", "\xFF\xFE\0\0a\0"s, "WINDOWS-1252", true, u"\0a"s},
        DecodeCase{"Utf16WithoutMarkIsBinary", "h\0e\0l\0l\0o\0 \0w\0o\0r\0l\0d\0"s, "WINDOWS-1252",
                   false, u""},
        DecodeCase{"EightNulsStayInText", "ab" + Nuls(8) + "cd", "WINDOWS-1252", true,
                   u"ab" + std::u16string(8, u'\0') + u"cd"},
        DecodeCase{"NineNulsInShortTextAreBinary", "ab" + Nuls(9) + "cd", "WINDOWS-1252", false,
                   u""},
        // 1,000 bytes allow 20 NULs (one fiftieth), not 21.
        DecodeCase{"OneFiftiethOfNulsAllowed", std::string(980, 'x') + Nuls(20), "WINDOWS-1252",
                   true, std::u16string(980, u'x') + std::u16string(20, u'\0')},
        DecodeCase{"MoreThanOneFiftiethIsBinary", std::string(979, 'x') + Nuls(21), "WINDOWS-1252",
                   false, u""},
        DecodeCase{"Latin1FallsBackToCodePage", "caf\xE9", "WINDOWS-1252", true, u"café"},
        DecodeCase{"GbkFallsBackToCodePage", "\xD6\xD0\xCE\xC4", "GB18030", true, u"中文"},
        // A read cut inside the last character makes the whole text legacy.
        DecodeCase{"CutUtf8DecodedWholeInCodePage", "ok\xE4\xB8", "WINDOWS-1252", true,
                   u"ok\u00E4\u00B8"},
        DecodeCase{"MarkThenInvalidUtf8UsesBytesAfterMark", "\xEF\xBB\xBF\xE9t\xE9", "WINDOWS-1252",
                   true, u"été"},
        DecodeCase{"EncodedSurrogateIsInvalidUtf8", "\xED\xA0\x80", "WINDOWS-1252", true,
                   u"\u00ED\u00A0\u20AC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeTextBytes, UsesTheEnvironmentsCodePageOnlyForInvalidUtf8) {
  // Valid UTF-8 never reaches the code page, so this holds in any locale.
  std::u16string text;
  PreviewStatus status = PreviewStatus::Failed;
  ASSERT_TRUE(DecodeTextBytes(Bytes("\xE4\xB8\xAD line"), text, status));
  EXPECT_EQ(text, u"中 line");
  // 30 NULs in 32 bytes exceed the short-text allowance of 8. The status still holds its preset
  // until this call, because the successful one before it does not write it.
  EXPECT_FALSE(DecodeTextBytes(Bytes("\x01\x02" + Nuls(30)), text, status));
  EXPECT_EQ(status, PreviewStatus::Unreadable);
}

}  // namespace
}  // namespace velmora::preview
