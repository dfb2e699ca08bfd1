#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/charset.h"

namespace velmora::platform {
namespace {

constexpr char kDefaultCodePage[] = "WINDOWS-1252";
constexpr char16_t kReplacement = 0xFFFD;

// The code page a Windows system of each language uses for its ANSI
// functions. The Windows variants (CP932, CP949, CP950) are chosen over
// their standard namesakes because they are what such systems wrote: plain
// SHIFT_JIS, for one, turns the byte 0x5C into a yen sign instead of "\".
struct LanguageCodePage {
  std::string_view language;  // "zh_CN" (language and territory) or "ja"
  const char* code_page;
};
constexpr LanguageCodePage kLegacyCodePages[] = {
    {"zh_TW", "CP950"},     {"zh_HK", "CP950"},     {"zh_MO", "CP950"},     {"zh", "GB18030"},
    {"ja", "CP932"},        {"ko", "CP949"},        {"ru", "WINDOWS-1251"}, {"uk", "WINDOWS-1251"},
    {"be", "WINDOWS-1251"}, {"bg", "WINDOWS-1251"}, {"sr", "WINDOWS-1251"}, {"mk", "WINDOWS-1251"},
    {"kk", "WINDOWS-1251"}, {"pl", "WINDOWS-1250"}, {"cs", "WINDOWS-1250"}, {"sk", "WINDOWS-1250"},
    {"hu", "WINDOWS-1250"}, {"sl", "WINDOWS-1250"}, {"hr", "WINDOWS-1250"}, {"ro", "WINDOWS-1250"},
    {"el", "WINDOWS-1253"}, {"tr", "WINDOWS-1254"}, {"he", "WINDOWS-1255"}, {"ar", "WINDOWS-1256"},
    {"fa", "WINDOWS-1256"}, {"ur", "WINDOWS-1256"}, {"lt", "WINDOWS-1257"}, {"lv", "WINDOWS-1257"},
    {"et", "WINDOWS-1257"}, {"vi", "WINDOWS-1258"}, {"th", "CP874"},
};

const char* LegacyCodePage(std::string_view language_territory) {
  const std::string_view language = language_territory.substr(0, language_territory.find('_'));
  for (const LanguageCodePage& entry : kLegacyCodePages) {
    if (entry.language == language_territory || entry.language == language) {
      return entry.code_page;
    }
  }
  return kDefaultCodePage;
}

bool IsUtf8Name(std::string_view codeset) {
  std::string folded;
  for (char c : codeset) {
    if (c == '-' || c == '_') continue;
    folded.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  return folded == "UTF8";
}

// An iconv conversion descriptor into UTF-16LE, closed on every path.
class Converter {
 public:
  explicit Converter(const std::string& from) : cd_(::iconv_open("UTF-16LE", from.c_str())) {}
  ~Converter() {
    if (ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

bool IconvKnows(const std::string& code_page) { return Converter(code_page).ok(); }

// The character set glibc gives a locale name without an explicit one
// ("de_DE" is ISO-8859-1); empty when the locale is not installed.
std::string InstalledLocaleCodeset(const std::string& locale_name) {
  locale_t locale = ::newlocale(LC_CTYPE_MASK, locale_name.c_str(), static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return {};
  std::string codeset = ::nl_langinfo_l(CODESET, locale);
  ::freelocale(locale);
  return codeset;
}

void AppendUtf16Le(const char* bytes, std::size_t size, std::u16string* text) {
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    text->push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
}

}  // namespace

std::string AnsiCodePageForLocale(std::string_view locale_name) {
  std::string_view name = locale_name.substr(0, locale_name.find('@'));
  const std::size_t dot = name.find('.');
  const std::string_view language_territory = name.substr(0, dot);
  if (language_territory.empty() || language_territory == "C" || language_territory == "POSIX") {
    return kDefaultCodePage;
  }
  std::string codeset;
  if (dot != std::string_view::npos) {
    codeset = std::string(name.substr(dot + 1));
  } else {
    codeset = InstalledLocaleCodeset(std::string(name));
  }
  if (!codeset.empty() && !IsUtf8Name(codeset) && IconvKnows(codeset)) return codeset;
  return LegacyCodePage(language_territory);
}

std::string AnsiCodePage() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return AnsiCodePageForLocale(value);
  }
  return kDefaultCodePage;
}

std::u16string DecodeWithCodePage(std::string_view bytes, const std::string& code_page) {
  std::optional<Converter> converter(std::in_place, code_page);
  if (!converter->ok()) converter.emplace(kDefaultCodePage);
  const iconv_t cd = converter->get();
  std::u16string text;
  if (!converter->ok()) {
    // Without iconv's tables, at least keep ASCII readable.
    for (char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      text.push_back(byte < 0x80 ? byte : kReplacement);
    }
    return text;
  }
  text.reserve(bytes.size());
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; not written
  std::size_t in_left = bytes.size();
  char out_buffer[4096];
  while (in_left > 0) {
    char* out = out_buffer;
    std::size_t out_left = sizeof out_buffer;
    const std::size_t result = ::iconv(cd, &in, &in_left, &out, &out_left);
    const int error = errno;
    AppendUtf16Le(out_buffer, sizeof out_buffer - out_left, &text);
    if (result != static_cast<std::size_t>(-1)) break;
    if (error == E2BIG) continue;
    // Some converters fail after taking the last byte; there is then no
    // byte left to replace, and stepping over one would leave the input.
    if (in_left == 0) break;
    // EILSEQ or a sequence cut off at the end: one replacement per byte.
    text.push_back(kReplacement);
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* out = out_buffer;
  std::size_t out_left = sizeof out_buffer;
  ::iconv(cd, nullptr, nullptr, &out, &out_left);  // flush any shift state
  AppendUtf16Le(out_buffer, sizeof out_buffer - out_left, &text);
  return text;
}

std::u16string DecodeAnsi(std::string_view bytes) {
  return DecodeWithCodePage(bytes, AnsiCodePage());
}

}  // namespace velmora::platform
