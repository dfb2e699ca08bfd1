// The name of a download: Content-Disposition values (our rules, including
// the odd corners), percent decoding, the URL path's last segment, and the
// real headers of a public suite that must never yield an unsafe name.
#include "transfer/adapters/url/response_name.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/text.h"
#include "transfer/adapters/url/url_download.h"

namespace velmora::transfer {
namespace {

const std::string kTestData = VELMORA_TESTDATA;

TEST(FileNameFromDisposition, FollowsTheExtendedThenThePlainForm) {
  struct Case {
    std::u16string value;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"attachment; filename=\"a.txt\"", u"a.txt"},
      {u"attachment; filename=a.txt", u"a.txt"},
      {u"attachment; FILENAME=\"A.TXT\"", u"A.TXT"},
      {u"inline", u""},
      {u"", u""},
      // The extended form wins wherever it stands.
      {u"attachment; filename=\"plain.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf", u"报告.pdf"},
      {u"attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A.pdf; filename=\"plain.pdf\"", u"报告.pdf"},
      {u"attachment; filename*=\"UTF-8''quoted%20name.txt\"", u"quoted name.txt"},
      // Another charset fails UTF-8 decoding and stays as written, prefix and all.
      {u"attachment; filename*=iso-8859-1''%E4rger.txt", u"iso-8859-1''%E4rger.txt"},
      // Only the prefix: empty, and the plain form is not consulted.
      {u"attachment; filename*=UTF-8''; filename=\"plain.txt\"", u""},
      // A quoted value is cut at its first semicolon: the opening quote stays.
      {u"attachment; filename=\"semi;colon.txt\"", u"\"semi"},
      // Escapes of the plain form are kept.
      {u"attachment; filename=\"50%25.txt\"", u"50%25.txt"},
      // White space in front of the semicolon stays.
      {u"attachment; filename=a.txt  ; size=3", u"a.txt  "},
      // A raw non-ASCII unit in the extended form is dropped before decoding.
      {u"attachment; filename*=UTF-8''caf\u00E9%20x.txt", u"caf x.txt"},
      // The search ignores parameter boundaries.
      {u"attachment; xfilename=\"inner.txt\"", u"inner.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileNameFromDisposition(c.value), c.expected) << platform::ToUtf8(c.value);
  }
}

TEST(PercentDecodeUtf8, DecodesValidUtf8AndOtherwiseReturnsTheInput) {
  struct Case {
    std::u16string text;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"%E6%8A%A5", u"报"},
      {u"a%20b", u"a b"},
      {u"100%", u"100%"},        // too short to escape
      {u"%zz.txt", u"%zz.txt"},  // not hexadecimal: taken as it is
      {u"%4", u"%4"},
      {u"%E4.txt", u"%E4.txt"},  // not UTF-8: everything back
      {u"", u""},
      {u"%+41",
       u"\u0004"
       u"1"},                  // strtol takes a sign: "+4" is 4
      {u"% 9x", u"\tx"},       // and a leading blank
      {u"\u00E9", u"\u00E9"},  // nothing left after dropping: unchanged
      {u"%C3%A9", u"\u00E9"},
      {u"%ED%A0%80", u"%ED%A0%80"},  // an encoded surrogate is not UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecodeUtf8(c.text), c.expected) << platform::ToUtf8(c.text);
  }
}

TEST(ChooseDownloadName, FallsBackToThePathAndThenTheDefault) {
  struct Case {
    std::u16string disposition;
    std::u16string path;
    std::u16string expected;
  };
  const Case cases[] = {
      {u"attachment; filename=\"report.pdf\"", u"/files/other.bin", u"report.pdf"},
      {u"", u"/files/my%20file.txt", u"my%20file.txt"},
      {u"", u"/", u"下载文件"},
      {u"", u"", u"下载文件"},
      {u"", u"/folder/", u"下载文件"},
      {u"", u"//server", u"下载文件"},
      {u"", u"//server/share.txt", u"share.txt"},
      {u"", u"/a\\b.txt", u"b.txt"},
      {u"attachment; filename*=UTF-8''", u"/from-path.txt", u"from-path.txt"},
      // Names from the network never leave the target folder.
      {u"attachment; filename=\"../../etc/passwd\"", u"/x", u"passwd"},
      {u"attachment; filename=\"..\\\\..\\\\evil.exe\"", u"/x", u"evil.exe"},
      {u"attachment; filename*=UTF-8''..%2F..%2Fup.txt", u"/x", u"up.txt"},
      {u"attachment; filename=\"..\"", u"/x", u"下载文件"},
      {u"attachment; filename=\"a:b*c?.txt\"", u"/x", u"b_c_.txt"},  // "a:" is a drive
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseDownloadName(c.disposition, c.path), c.expected)
        << platform::ToUtf8(c.disposition) << " " << platform::ToUtf8(c.path);
  }
}

TEST(ResponseHeaders, ContentLengthIsKnownOnlyWhenWhollyDecimal) {
  struct Case {
    std::u16string text;
    std::int64_t expected;
  };
  const Case cases[] = {
      {u"1234", 1234},
      {u"  42 \t", 42},
      {u"0", 0},
      {u"", -1},
      {u"  ", -1},
      {u"12a", -1},
      {u"-5", -1},
      {u"+5", -1},
      {u"1 2", -1},
      {u"9223372036854775807", 9223372036854775807LL},
      {u"9223372036854775808", -1},
      {u"99999999999999999999999", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseContentLength(c.text), c.expected) << platform::ToUtf8(c.text);
  }
  // Header bytes: UTF-8 when valid, else one unit per byte; cut at a NUL.
  EXPECT_EQ(HeaderText("\xE6\x8A\xA5.txt"), u"报.txt");
  EXPECT_EQ(HeaderText("caf\xE9"), u"caf\u00E9");
  EXPECT_EQ(HeaderText(std::string("a\0b", 3)), u"a");
}

// The suite's expected column is a strict parser's; ours differs on purpose.
// What must hold for every real header: the chosen name is one plain name.
TEST(ChooseDownloadName, RealHeadersGiveOnePlainName) {
  const std::string path = kTestData + "/content-disposition/cases.tsv";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no test data at " << path;
  std::ifstream in(path);
  std::string line;
  int headers = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::u16string value = platform::FromUtf8(line.substr(0, line.find('\t')));
    const std::u16string name = ChooseDownloadName(value, u"/fallback.bin");
    ++headers;
    EXPECT_FALSE(name.empty()) << line;
    EXPECT_EQ(name.find_first_of(u"/\\"), std::u16string::npos) << line;
    EXPECT_NE(name, u"..") << line;
    EXPECT_NE(name, u".") << line;
  }
  EXPECT_GE(headers, 50);
}

}  // namespace
}  // namespace velmora::transfer
