#include "transfer/ini.h"

#include "platform/charset.h"
#include "platform/files.h"
#include "platform/text.h"

namespace velmora::transfer {
namespace {

constexpr std::size_t kMaxFileBytes = 16u << 20;
// The host's integer reader looks at a 30-unit buffer, NUL included.
constexpr std::size_t kMaxIntegerUnits = 29;

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f'; }

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

std::u16string DecodeText(std::string_view bytes, const std::string& ansi_code_page) {
  // Byte-order marks are tested first, since the 8-bit branches further down would read the mark
  // as part of the text.
  if (bytes.starts_with("\xFF\xFE")) return platform::FromUtf16LeBytes(bytes.substr(2));
  if (bytes.starts_with("\xFE\xFF")) {
    std::string swapped(bytes.substr(2));
    // Swapping each pair lets one decoder serve both byte orders; the i + 1 bound leaves an odd
    // last byte where it is.
    for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    return platform::FromUtf16LeBytes(swapped);
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) return platform::FromUtf8(bytes.substr(3));
  if (platform::IsValidUtf8(bytes)) return platform::FromUtf8(bytes);
  return ansi_code_page.empty() ? platform::DecodeAnsi(bytes)
                                : platform::DecodeWithCodePage(bytes, ansi_code_page);
}

}  // namespace

IniFile IniFile::Parse(std::string_view bytes, const std::string& ansi_code_page) {
  const std::u16string text = DecodeText(bytes, ansi_code_page);
  IniFile file;
  Section* current = nullptr;
  std::size_t start = 0;
  while (start < text.size()) {
    // CR LF ends a line twice; the empty piece between the two is skipped below like a blank line.
    std::size_t end = text.find_first_of(u"\r\n", start);
    if (end == std::u16string::npos) end = text.size();
    const std::u16string_view line = Trim(std::u16string_view(text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == u';') continue;
    if (line.front() == u'[') {
      // Without a "]" the rest of the line is the name; text after the first "]" is dropped.
      const std::size_t close = line.find(u']');
      const std::u16string_view name = line.substr(
          1, close == std::u16string_view::npos ? std::u16string_view::npos : close - 1);
      file.sections_.push_back(Section{std::u16string(Trim(name)), {}});
      // push_back may move the sections in memory, so the pointer is taken afresh after each one.
      current = &file.sections_.back();
      continue;
    }
    if (current == nullptr) continue;
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c". A line without one
    // becomes a key with an empty value, which Find reports as present.
    const std::size_t equals = line.find(u'=');
    Entry entry;
    if (equals == std::u16string_view::npos) {
      entry.key = std::u16string(line);
    } else {
      entry.key = std::u16string(Trim(line.substr(0, equals)));
      entry.value = std::u16string(Trim(line.substr(equals + 1)));
    }
    if (entry.key.empty()) continue;
    current->entries.push_back(std::move(entry));
  }
  return file;
}

IniFile IniFile::Load(const std::u16string& path) {
  std::vector<std::uint8_t> bytes;
  if (Failed(platform::ReadWholeFile(path, kMaxFileBytes, &bytes))) return IniFile();
  return Parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

const IniFile::Section* IniFile::FindSection(std::u16string_view name) const {
  for (const Section& section : sections_) {
    if (EqualsIgnoringAsciiCase(section.name, name)) return &section;
  }
  return nullptr;
}

std::optional<std::u16string> IniFile::Find(std::u16string_view section,
                                            std::u16string_view key) const {
  const Section* found = FindSection(section);
  if (found == nullptr) return std::nullopt;
  for (const Entry& entry : found->entries) {
    if (!EqualsIgnoringAsciiCase(entry.key, key)) continue;
    std::u16string_view value = entry.value;
    // Trimming happened before this, so blanks inside the quotes survive. The size test stops a
    // lone quote from matching itself.
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::u16string(value.substr(0, kMaxValueLength));
  }
  return std::nullopt;
}

std::u16string IniFile::GetString(std::u16string_view section, std::u16string_view key,
                                  std::u16string_view fallback) const {
  std::optional<std::u16string> value = Find(section, key);
  return value ? std::move(*value) : std::u16string(fallback);
}

std::int32_t IniFile::GetInt(std::u16string_view section, std::u16string_view key,
                             std::int32_t fallback) const {
  const std::optional<std::u16string> found = Find(section, key);
  if (!found || found->empty()) return fallback;
  const std::u16string_view value = std::u16string_view(*found).substr(0, kMaxIntegerUnits);
  // A quoted value such as " 5" can still begin with blanks here.
  std::size_t i = 0;
  while (i < value.size() && value[i] <= u' ') ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == u'+' || value[i] == u'-')) {
    negative = value[i] == u'-';
    ++i;
  }
  // Unsigned arithmetic makes overflow wrap: "4294967297" gives 1, and "-5" becomes 0 - 5 =
  // 4294967291, which the cast turns into -5.
  std::uint32_t number = 0;
  for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i) {
    number = number * 10u + static_cast<std::uint32_t>(value[i] - u'0');
  }
  if (negative) number = 0u - number;
  return static_cast<std::int32_t>(number);
}

}  // namespace velmora::transfer
