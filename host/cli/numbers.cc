/*
 * Reads command-line numbers with from_chars, which skips no blanks and ignores the locale. Each
 * parser works on a local variable and stores the result only once the whole text has passed, so a
 * refusal leaves the caller's value untouched. The narrower forms build on the 64-bit ones and add
 * their own limits.
 */
#include "host/cli/numbers.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace velmora::host::cli {

bool ParseCount(std::string_view text, std::uint64_t max, std::uint64_t* value) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // from_chars stops at the first character it cannot use: "12x" ends before the x and is refused
  // here, not read as 12.
  if (error != std::errc() || end != text.data() + text.size() || v > max) return false;
  *value = v;
  return true;
}

bool ParseCount(std::string_view text, int max, int* value) {
  std::uint64_t v = 0;
  // A negative max would turn into a huge unsigned limit in the cast.
  if (max < 0 || !ParseCount(text, static_cast<std::uint64_t>(max), &v)) return false;
  *value = static_cast<int>(v);
  return true;
}

bool ParseUnsigned(std::string_view text, std::uint64_t* value) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    if (text.empty()) return false;
    std::uint64_t v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    *value = v;
    return true;
  }
  return ParseCount(text, std::numeric_limits<std::uint64_t>::max(), value);
}

bool ParseSigned(std::string_view text, int* value) {
  if (text.empty() || text.front() == '+') return false;
  int v = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  *value = v;
  return true;
}

bool ParseHResult(std::string_view text, HRESULT* hr) {
  if (text.starts_with("-")) {
    int v = 0;
    if (!ParseSigned(text, &v)) return false;
    *hr = static_cast<HRESULT>(v);
    return true;
  }
  std::uint64_t v = 0;
  // Going through 32 unsigned bits keeps the pattern: "0x80004005" and "-2147467259" give the same
  // HRESULT.
  if (!ParseUnsigned(text, &v) || v > 0xFFFFFFFFu) return false;
  *hr = static_cast<HRESULT>(static_cast<std::uint32_t>(v));
  return true;
}

bool ParseBox(std::string_view text, std::uint32_t* width, std::uint32_t* height) {
  // Splits at the first x, so "1x2x3" fails on "2x3", while "0x10" is width 0 and height 10.
  const std::size_t x = text.find('x');
  std::uint64_t w = 0, h = 0;
  if (x == std::string_view::npos || !ParseCount(text.substr(0, x), 0xFFFFFFFFu, &w) ||
      !ParseCount(text.substr(x + 1), 0xFFFFFFFFu, &h)) {
    return false;
  }
  *width = static_cast<std::uint32_t>(w);
  *height = static_cast<std::uint32_t>(h);
  return true;
}

bool SplitIndexed(std::string_view text, int* index, std::string* value) {
  // Only the first = counts: "2=a=b" is index 2 with value "a=b", but "a=b" is refused because "a"
  // is no count.
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) {
    *index = -1;
    *value = std::string(text);
    return true;
  }
  int i = 0;
  if (!ParseCount(text.substr(0, eq), 1'000'000'000, &i)) return false;
  *index = i;
  *value = std::string(text.substr(eq + 1));
  return true;
}

std::string HResultHex(HRESULT hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<std::uint32_t>(hr));
  return buffer;
}

}  // namespace velmora::host::cli
