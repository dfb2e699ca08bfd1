/*
 * Turns the raw bytes of a drag into list entries, local paths, web links and file names, and
 * reports unusable input by false or an empty string. Percent-decoding comes before the
 * control-byte and name checks, so these see the bytes that would really be used. Both link
 * readers pass their first line through IsWebUrl, and NameFromUrl hands its decoded segment to
 * SafeDirectSaveName, so names from links and from direct saves obey the same rules.
 */
#include "shelf/drag_data.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"

namespace velmora::shelf {
namespace {

// Trailing NUL, CR and LF are removed only at the back; at the front only spaces and tabs go.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\0')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Only `s` is lowered, so `prefix` must be given in lower case or it cannot match.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On failure `out` keeps whatever was decoded before the bad escape, so callers must look at the
// result first.
bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both digits must exist: "%4" at the end is refused, while "%41" gives 4 * 16 + 1 = 65, the
    // letter "A".
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The cast matters where char is signed: without it, UTF-8 bytes from 0x80 up would be negative
// and count as control bytes.
bool HasControlBytes(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

std::vector<std::string> UriListEntries(std::string_view bytes) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = Trim(bytes.substr(start, end - start));
    if (!line.empty() && line.front() != '#') entries.emplace_back(line);
    start = end + 1;
  }
  return entries;
}

// `path` may already hold text when this returns false, because it is decoded before the last
// check; use it only after true.
bool FilePathFromUri(std::string_view uri, std::string_view hostname, std::string* path,
                     std::string* why) {
  if (!StartsWithNoCase(uri, "file://")) {
    *why = "not a file:// URI";
    return false;
  }
  std::string_view rest = uri.substr(7);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    *why = "a file:// URI without a path";
    return false;
  }
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost" && host != hostname) {
    *why = "a file on another machine";
    return false;
  }
  if (!PercentDecode(rest.substr(slash), path)) {
    *why = "a file:// URI with a bad %-escape";
    return false;
  }
  // Checked after decoding, since "%00" or "%0A" looks harmless in its escaped form.
  if (path->find('\0') != std::string::npos || HasControlBytes(*path)) {
    *why = "a path with control characters";
    return false;
  }
  return true;
}

std::string FileUriFromPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char c : path) {
    // The unsigned value is needed both by isalnum, which must not get a negative char, and by the
    // shift that indexes kHex. A space, 0x20, becomes "%20".
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[u >> 4]);
      uri.push_back(kHex[u & 15]);
    }
  }
  return uri;
}

bool IsWebUrl(std::string_view url) {
  std::size_t host_at = 0;
  if (StartsWithNoCase(url, "https://")) {
    host_at = 8;
  } else if (StartsWithNoCase(url, "http://")) {
    host_at = 7;
  } else {
    return false;
  }
  if (url.size() <= host_at || url[host_at] == '/' || url.size() > 32767) return false;
  return std::none_of(url.begin(), url.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

std::string LinkFromMozUrl(std::string_view utf16le_bytes) {
  std::string_view bytes = utf16le_bytes;
  // The byte-order mark is optional and must go before conversion, or it would stand in front of
  // the scheme and fail the URL test.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    bytes.remove_prefix(2);
  }
  const std::string text = platform::ToUtf8(platform::FromUtf16LeBytes(bytes));
  // Without a line feed, find returns npos and substr keeps the whole text, so a link without a
  // title works too.
  const std::string link(Trim(std::string_view(text).substr(0, text.find('\n'))));
  return IsWebUrl(link) ? link : std::string();
}

std::string LinkFromNetscapeUrl(std::string_view bytes) {
  const std::string link(Trim(bytes.substr(0, bytes.find('\n'))));
  return IsWebUrl(link) ? link : std::string();
}

// Directory parts are cut first, so "../../a.txt" becomes "a.txt" and a name ending in a slash
// becomes empty. An overlong name keeps its last 200 bytes, because the extension is at the end.
std::string SafeDirectSaveName(std::string_view suggested) {
  const std::size_t cut = suggested.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? suggested : suggested.substr(cut + 1);
  name = Trim(name);
  if (name.empty() || name == "." || name == ".." || HasControlBytes(name)) return {};
  // A name of 255 bytes is the most a Linux folder takes.
  if (name.size() > 200) name = name.substr(name.size() - 200);
  return std::string(name);
}

std::string NameFromUrl(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = rest.find("://");
  if (scheme == std::string_view::npos) return {};
  rest.remove_prefix(scheme + 3);
  const std::size_t path = rest.find('/');
  if (path == std::string_view::npos) return {};
  rest.remove_prefix(path);
  std::string decoded;
  // The segment is chosen before decoding, so an escaped slash can still appear in it;
  // SafeDirectSaveName then cuts there, and "a%2Fb.png" ends as "b.png".
  if (!PercentDecode(rest.substr(rest.rfind('/') + 1), &decoded)) return {};
  return SafeDirectSaveName(decoded);
}

std::string ExtensionForType(std::string_view type) {
  // Parameters are dropped and letters lowered, so "text/plain;charset=utf-8" gives ".txt"; keys
  // in kTypes must therefore be lower case and without parameters.
  std::string lower(type.substr(0, type.find(';')));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"image/png", ".png"},       {"image/jpeg", ".jpg"},    {"image/gif", ".gif"},
      {"image/webp", ".webp"},     {"image/tiff", ".tif"},    {"image/avif", ".avif"},
      {"image/heif", ".heif"},     {"image/svg+xml", ".svg"}, {"image/bmp", ".bmp"},
      {"application/pdf", ".pdf"}, {"text/html", ".html"},    {"text/plain", ".txt"},
      {"utf8_string", ".txt"},     {"text/csv", ".csv"},      {"text/markdown", ".md"},
  };
  for (const auto& [name, extension] : kTypes) {
    if (lower == name) return std::string(extension);
  }
  return ".bin";
}

std::string VirtualNameForType(std::string_view type, std::string_view stamp) {
  return "拖入数据_" + std::string(stamp) + ExtensionForType(type);
}

}  // namespace velmora::shelf
