// A reader for INI files written by the host: the request file and, in the
// host tool, the state file. It follows the private-profile rules the host
// writes for:
//
// - Encoding: UTF-16LE or UTF-16BE with a byte-order mark; otherwise 8-bit
//   text, skipping a UTF-8 byte-order mark, read as UTF-8 when it is valid
//   UTF-8 and in the ANSI code page (platform/charset.h) when it is not.
// - "[Section]" lines open a section; "Key=Value" lines belong to the last
//   one; lines whose first non-blank character is ";" are comments; lines
//   before the first section are ignored. Lines end with CR, LF or CR LF.
// - Blanks (space, tab, VT, FF) around section names, keys and values are
//   trimmed; then one pair of matching surrounding quotes (" or ') is removed
//   from a value.
// - Section and key names are matched without regard to ASCII letter case.
//   The first section of a name is the only one searched, and within it the
//   first key of a name wins.
//
// An IniFile is an immutable value once parsed; reading it is thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::transfer {

class IniFile {
 public:
  // Values are cut to this many UTF-16 units, the capacity of the buffer the
  // host's own reader uses.
  static constexpr std::size_t kMaxValueLength = 32767;

  IniFile() = default;

  // Parses file content; `ansi_code_page` is the iconv name used for 8-bit
  // text that is not UTF-8 (empty: the user's ANSI code page).
  static IniFile Parse(std::string_view bytes, const std::string& ansi_code_page = {});

  // Reads and parses the file at `path`. A file that cannot be read (missing,
  // a folder, larger than 16 MiB) parses as an empty file.
  static IniFile Load(const std::u16string& path);

  // The value of `key` in `section`, cut to kMaxValueLength; nullopt when the
  // section or key is absent.
  std::optional<std::u16string> Find(std::u16string_view section, std::u16string_view key) const;

  // Find, or `fallback` when absent.
  std::u16string GetString(std::u16string_view section, std::u16string_view key,
                           std::u16string_view fallback = {}) const;

  // The value read as an integer the way the host's reader does: `fallback`
  // when the key is absent or its value empty; otherwise an optional sign and
  // the leading decimal digits, 0 when there are none ("12abc" is 12, "abc"
  // is 0), wrapping on overflow. Only the first 29 units of the value count.
  std::int32_t GetInt(std::u16string_view section, std::u16string_view key,
                      std::int32_t fallback) const;

 private:
  struct Entry {
    std::u16string key;
    std::u16string value;
  };
  struct Section {
    std::u16string name;
    std::vector<Entry> entries;
  };
  const Section* FindSection(std::u16string_view name) const;

  std::vector<Section> sections_;
};

}  // namespace velmora::transfer
