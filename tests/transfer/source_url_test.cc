// The source address of a drop: which format wins, which line counts, and
// how 8-bit blocks are decoded.
#include "transfer/adapters/url/source_url.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "tests/transfer/virtual_data_object.h"

namespace velmora::transfer {
namespace {

using testing::MemoryDataObject;
using testing::Offer;

// The bytes are offered exactly as given, with no terminator added, so each case decides for
// itself whether its block ends in a NUL.
Offer Block(std::string bytes, std::uint32_t tymed = dataobject::kTymedHGlobal) {
  Offer o;
  o.bytes = std::move(bytes);
  o.tymed = tymed;
  return o;
}

Offer Failing() {
  Offer o;
  o.result = E_FAIL;
  return o;
}

// Gives UTF-16LE without a terminator, which is why the first wide case appends two zero bytes
// itself.
std::string Wide(std::u16string_view text) { return platform::ToUtf16LeBytes(text); }

// The order of preference is UniformResourceLocatorW, then text/uri-list, then
// UniformResourceLocator. A format that fails or comes on a stream is passed over for the next
// one, and an empty result means that no format had a usable line.
TEST(ReadSourceUrl, TakesTheFirstUsableLineOfTheFirstUsableFormat) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::u16string, Offer>> offers;
    std::u16string expected;
  };
  const Case cases[] = {
      {"nothing offered", {}, u""},
      {"wide wins over 8-bit",
       {{u"UniformResourceLocatorW", Block(Wide(u"https://wide/") + std::string(2, '\0'))},
        {u"UniformResourceLocator", Block("https://narrow/")}},
       u"https://wide/"},
      {"uri list: comment, blank line, two URIs",
       {{u"text/uri-list", Block("# comment\r\n\r\nhttps://one/\r\nhttps://two/\r\n")}},
       u"https://one/"},
      {"uri list before the 8-bit single URL",
       {{u"text/uri-list", Block("https://list/")},
        {u"UniformResourceLocator", Block("https://single/")}},
       u"https://list/"},
      {"blanks and tabs trimmed, blank-only line skipped",
       {{u"UniformResourceLocator", Block(" \t \n\t https://t/ \t\n")}},
       u"https://t/"},
      {"a comment after leading blanks",
       {{u"UniformResourceLocator", Block("   # not this\nhttps://after/")}},
       u"https://after/"},
      {"only comments and blanks",
       {{u"text/uri-list", Block("#a\n  \n#b")}, {u"UniformResourceLocator", Block("\n\n")}},
       u""},
      {"wide block without NUL read to its last whole unit",
       {{u"UniformResourceLocatorW", Block(Wide(u"https://odd/") + "x")}},
       u"https://odd/"},
      {"8-bit block cut at its first NUL",
       {{u"UniformResourceLocator", Block(std::string("https://a/\0https://b/", 21))}},
       u"https://a/"},
      {"stream medium skipped, next format used",
       {{u"UniformResourceLocatorW", Block(Wide(u"https://stream/"), dataobject::kTymedIStream)},
        {u"UniformResourceLocator", Block("https://next/")}},
       u"https://next/"},
      {"a failing format is passed over",
       {{u"UniformResourceLocatorW", Failing()}, {u"text/uri-list", Block("https://ok/")}},
       u"https://ok/"},
      {"UTF-8 decoded",
       {{u"UniformResourceLocator", Block("https://例子.cn/")}},
       u"https://例子.cn/"},
      {"wide multi-line keeps its first line",
       {{u"UniformResourceLocatorW", Block(Wide(u"\r\nhttps://x/\r\nhttps://y/"))}},
       u"https://x/"},
  };
  for (const Case& c : cases) {
    // A new object for each case, so no format offered by an earlier case can answer for a later
    // one.
    MemoryDataObject data;
    for (const auto& [format, offer] : c.offers) data.Add(format, offer);
    EXPECT_EQ(ReadSourceUrl(data), c.expected) << c.what;
  }
}

TEST(ReadSourceUrl, InvalidUtf8FallsBackToTheAnsiCodePage) {
  // Latin-1 "é" is not valid UTF-8; under a western locale the ANSI code page
  // is Windows-1252, which has it at 0xE9.
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  MemoryDataObject data;
  // The escape ends at the dot because a dot is no hexadecimal digit. A letter from a to f in its
  // place would be read as part of the escape.
  data.Add(u"UniformResourceLocator", Block("https://caf\xE9.example/"));
  EXPECT_EQ(ReadSourceUrl(data), u"https://café.example/");
  ::unsetenv("LC_ALL");
}

}  // namespace
}  // namespace velmora::transfer
