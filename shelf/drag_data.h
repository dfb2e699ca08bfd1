// Reading what a drag target carries: URI lists, browser link formats,
// direct-save names, and the names the shelf gives to data without one.
//
// Sources are not trusted: a URI list may hold anything (no URIs at all,
// device paths, a hundred thousand lines), a direct-save name may try to
// climb out of its folder. Every function here returns something safe or
// says why not. Pure functions, no I/O. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::shelf {

// The entries of a text/uri-list: one per line (CR LF or LF), comments
// ("#") and blank lines skipped, blanks and a trailing NUL trimmed.
std::vector<std::string> UriListEntries(std::string_view bytes);

// The local path a file:// URI names ("file:///p", "file://localhost/p",
// or "file://HOST/p" with this machine's `hostname`), %XX decoded. False
// with `*why` set for anything else: another scheme, another host, a
// relative or NUL-bearing path, a bad escape.
bool FilePathFromUri(std::string_view uri, std::string_view hostname, std::string* path,
                     std::string* why);

// A file:// URI for a local absolute path, every byte outside the
// unreserved set and "/" %XX-escaped.
std::string FileUriFromPath(std::string_view path);

// An http:// or https:// URL with a host and no blanks or control bytes.
bool IsWebUrl(std::string_view url);

// The link of text/x-moz-url (UTF-16LE, "url\ntitle") and of _NETSCAPE_URL
// (8-bit, "url\ntitle"): the first line, trimmed; empty when not a web URL.
std::string LinkFromMozUrl(std::string_view utf16le_bytes);
std::string LinkFromNetscapeUrl(std::string_view bytes);

// A name the source suggested for a direct save, cut to its last path
// component ("/" and "\" both count), with ".", ".." and control bytes
// refused: a safe single name, or empty when nothing usable is left.
std::string SafeDirectSaveName(std::string_view suggested);

// The last path segment of a web URL, %XX decoded and made safe as above;
// empty when it has none.
std::string NameFromUrl(std::string_view url);

// The file-name extension for a MIME type ("image/jpeg" -> ".jpg"), ".bin"
// when unknown.
std::string ExtensionForType(std::string_view type);

// The name of a virtual file made from data of `type`: "拖入数据_" +
// `stamp` (YYYYMMDD_hhmmss) + the type's extension.
std::string VirtualNameForType(std::string_view type, std::string_view stamp);

}  // namespace velmora::shelf
