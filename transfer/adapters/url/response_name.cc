#include "transfer/adapters/url/response_name.h"

#include <cstdlib>
#include <string>

#include "platform/text.h"
#include "transfer/landing/file_names.h"
#include "transfer/state/progress.h"

namespace velmora::transfer {
namespace {

// The value after `key` (already found at `at` in the lower-cased copy):
// trimmed, cut at its first ";", and stripped of one pair of enclosing
// double quotes.
std::u16string ParameterValue(std::u16string_view value, std::size_t at, std::size_t key_length) {
  std::u16string text = TrimWhitespace(value.substr(at + key_length));
  if (const std::size_t semicolon = text.find(u';'); semicolon != std::u16string::npos) {
    text.resize(semicolon);
  }
  if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

// Whether the two units starting at `at` make one escape: both ASCII and
// read as a whole by a base-16 strtol (which also takes a leading blank or
// sign, as the escapes of some senders rely on).
bool ReadEscape(std::u16string_view text, std::size_t at, long* value) {
  char digits[3] = {0, 0, 0};
  for (int k = 0; k < 2; ++k) {
    const char16_t unit = text[at + k];
    if (unit == 0 || unit >= 0x80) return false;
    digits[k] = static_cast<char>(unit);
  }
  char* end = nullptr;
  *value = std::strtol(digits, &end, 16);
  return end == digits + 2;
}

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

}  // namespace

std::u16string FileNameFromDisposition(std::u16string_view disposition) {
  const std::u16string lower = ToLowerCase(disposition);
  constexpr std::u16string_view kExtended = u"filename*=";
  constexpr std::u16string_view kPlain = u"filename=";
  constexpr std::u16string_view kUtf8Prefix = u"utf-8''";
  if (const std::size_t at = lower.find(kExtended); at != std::u16string::npos) {
    std::u16string text = ParameterValue(disposition, at, kExtended.size());
    if (ToLowerCase(std::u16string_view(text).substr(0, kUtf8Prefix.size())) == kUtf8Prefix) {
      text.erase(0, kUtf8Prefix.size());
    }
    return PercentDecodeUtf8(text);
  }
  if (const std::size_t at = lower.find(kPlain); at != std::u16string::npos) {
    return ParameterValue(disposition, at, kPlain.size());
  }
  return {};
}

std::u16string PercentDecodeUtf8(std::u16string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    long value = 0;
    if (unit == u'%' && i + 2 < text.size() && ReadEscape(text, i + 1, &value)) {
      bytes.push_back(static_cast<char>(value & 0xFF));
      i += 2;
    } else if (unit < 0x80) {
      bytes.push_back(static_cast<char>(unit));
    }
  }
  if (bytes.empty() || !platform::IsValidUtf8(bytes)) return std::u16string(text);
  return platform::FromUtf8(bytes);
}

std::u16string UrlPathFileName(std::u16string_view path) {
  std::size_t start = 0;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // A network-style root: the first name after it is the server.
    const std::size_t root_end = path.find_first_of(u"/\\", 2);
    if (root_end == std::u16string_view::npos) return {};
    start = root_end;
  }
  const std::size_t last = path.find_last_of(u"/\\");
  if (last == std::u16string_view::npos || last < start) return std::u16string(path.substr(start));
  return std::u16string(path.substr(last + 1));
}

std::u16string ChooseDownloadName(std::u16string_view disposition, std::u16string_view url_path) {
  std::u16string name = FileNameFromDisposition(disposition);
  if (name.empty()) name = UrlPathFileName(url_path);
  if (name.empty()) name = kDownloadFallbackName;
  return SanitizeFileName(name, kDownloadFallbackName);
}

}  // namespace velmora::transfer
