// The "ANSI code page" of the user: the 8-bit character set in which legacy
// text without a byte-order mark and without valid UTF-8 is read.
//
// It is the character set of the user's locale when that is not UTF-8. Under
// a UTF-8 locale (the usual case on Linux) it is the legacy code page a
// Windows system with the locale's language would use: zh_CN GB18030, zh_TW
// and zh_HK Big5, ja Shift_JIS, ko EUC-KR, ru Windows-1251, otherwise
// Windows-1252. The locale is taken from LC_ALL, LC_CTYPE, LANG in that
// order, so the process need not call setlocale. Decoding goes through iconv.
// All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velmora::platform {

// The iconv name of the code page for a locale name such as "zh_CN.UTF-8",
// "de_DE.ISO-8859-15" or "ru_RU". "C", "POSIX" and empty names give
// "WINDOWS-1252". A locale whose character set cannot be found falls back to
// its language's legacy code page.
std::string AnsiCodePageForLocale(std::string_view locale_name);

// AnsiCodePageForLocale of the process's environment.
std::string AnsiCodePage();

// Decodes `bytes` in `code_page` (an iconv name). Never fails: a byte
// sequence the code page does not define becomes U+FFFD, one per byte, and
// an unknown code page decodes as Windows-1252.
std::u16string DecodeWithCodePage(std::string_view bytes, const std::string& code_page);

// DecodeWithCodePage with AnsiCodePage().
std::u16string DecodeAnsi(std::string_view bytes);

}  // namespace velmora::platform
