/*
 * Finds the address in a data object by asking for one format after another, decoding the block to
 * text and taking its first usable line. ReadSourceUrl drives the two helpers, which hold no state
 * and work on plain bytes and text. A format that is absent, comes in another medium or holds only
 * blanks and comments just leads to the next.
 */
#include "transfer/adapters/url/source_url.h"

#include <algorithm>
#include <string_view>

#include "platform/charset.h"
#include "platform/text.h"
#include "transfer/state/progress.h"

namespace velmora::transfer {
namespace {

struct UrlFormat {
  std::u16string_view name;
  // Chooses the decoder: true for UTF-16LE units, false for bytes.
  bool wide;
};

constexpr UrlFormat kUrlFormats[] = {
    {u"UniformResourceLocatorW", true},
    {u"text/uri-list", false},
    {u"UniformResourceLocator", false},
};

}  // namespace

std::u16string DecodeUrlBlock(const std::vector<std::uint8_t>& block, bool wide) {
  if (wide) {
    std::u16string text;
    // Testing i + 1 drops an odd last byte: 5 bytes give at most 2 units.
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
      const char16_t unit = static_cast<char16_t>(block[i] | (block[i + 1] << 8));
      if (unit == u'\0') break;
      text.push_back(unit);
    }
    return text;
  }
  const auto end = std::find(block.begin(), block.end(), std::uint8_t{0});
  const std::string_view bytes(reinterpret_cast<const char*>(block.data()),
                               static_cast<std::size_t>(end - block.begin()));
  if (!bytes.empty() && platform::IsValidUtf8(bytes)) return platform::FromUtf8(bytes);
  return platform::DecodeAnsi(bytes);
}

std::u16string FirstUrlLine(std::u16string_view text) {
  std::size_t start = 0;
  // The last line needs no LF: end becomes the text's size, and start then passes it, which ends
  // the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(u'\n', start);
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string line = TrimWhitespace(text.substr(start, end - start));
    if (!line.empty() && line[0] != u'#') return line;
    start = end + 1;
  }
  return {};
}

std::u16string ReadSourceUrl(dataobject::DataObject& data) {
  for (const UrlFormat& format : kUrlFormats) {
    dataobject::Medium medium;
    if (Failed(data.GetData(dataobject::FormatRequest::Registered(std::u16string(format.name)),
                            &medium))) {
      continue;
    }
    // Destroying the medium releases it, on every path through this loop.
    if (medium.tymed != dataobject::kTymedHGlobal) continue;
    std::u16string line = FirstUrlLine(DecodeUrlBlock(medium.hglobal, format.wide));
    if (!line.empty()) return line;
  }
  return {};
}

}  // namespace velmora::transfer
