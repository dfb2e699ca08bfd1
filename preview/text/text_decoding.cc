#include "preview/text/text_decoding.h"

#include <algorithm>
#include <string_view>

#include "platform/charset.h"
#include "platform/text.h"

namespace velmora::preview {
namespace {

std::u16string Utf16Units(std::span<const std::uint8_t> bytes, bool big_endian) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned first = bytes[i];
    const unsigned second = bytes[i + 1];
    text.push_back(
        static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first));
  }
  return text;
}

bool StartsWith(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> mark) {
  return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
}

}  // namespace

bool DecodeTextBytes(std::span<const std::uint8_t> bytes, std::u16string& text,
                     PreviewStatus& status) {
  return DecodeTextBytesWithCodePage(bytes, platform::AnsiCodePage(), text, status);
}

bool DecodeTextBytesWithCodePage(std::span<const std::uint8_t> bytes,
                                 const std::string& ansi_code_page, std::u16string& text,
                                 PreviewStatus& status) {
  text.clear();
  if (bytes.empty()) return true;
  // A UTF-16 mark is trusted even though its text is full of NUL bytes.
  if (StartsWith(bytes, {0xFF, 0xFE})) {
    text = Utf16Units(bytes.subspan(2), /*big_endian=*/false);
    return true;
  }
  if (StartsWith(bytes, {0xFE, 0xFF})) {
    text = Utf16Units(bytes.subspan(2), /*big_endian=*/true);
    return true;
  }
  const auto nuls = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), 0));
  if (nuls > std::max<std::size_t>(8, bytes.size() / 50)) {
    status = PreviewStatus::Unreadable;
    return false;
  }
  if (StartsWith(bytes, {0xEF, 0xBB, 0xBF})) bytes = bytes.subspan(3);
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Strict UTF-8 first: one bad sequence (a cut at the read budget
  // included) sends the whole text to the code page, as legacy files are.
  if (platform::IsValidUtf8(raw)) text = platform::FromUtf8(raw);
  if (text.empty()) text = platform::DecodeWithCodePage(raw, ansi_code_page);
  if (text.empty()) {
    status = PreviewStatus::Unreadable;
    return false;
  }
  return true;
}

}  // namespace velmora::preview
