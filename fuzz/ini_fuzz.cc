// Feeds arbitrary bytes to the INI reader the request and state files go
// through: every encoding path (UTF-16 with either byte-order mark, UTF-8,
// and 8-bit text through iconv) and the lookups after parsing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "transfer/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks the 8-bit code page, so multi-byte decoders are fuzzed too.
  static const char* const kCodePages[] = {"WINDOWS-1252", "GB18030", "CP932", "CP949", "CP950"};
  const std::string code_page = size > 0 ? kCodePages[data[0] % 5] : kCodePages[0];
  const velmora::transfer::IniFile file = velmora::transfer::IniFile::Parse(bytes, code_page);

  (void)file.GetString(u"Transfer", u"TargetPath");
  (void)file.GetInt(u"Transfer", u"Protocol", 0);
  (void)file.GetInt(u"transfer", u"maxconcurrent", 3);
  // A lookup named by the input itself, so present keys are reached.
  const std::u16string text = velmora::platform::FromUtf8(bytes.substr(0, 64));
  const std::size_t split = text.find(u'=');
  if (split != std::u16string::npos) {
    const std::u16string key = text.substr(0, split);
    (void)file.Find(key, key);
    (void)file.GetInt(key, key, -1);
  }
  return 0;
}
