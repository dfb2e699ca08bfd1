// Fuzzes the URL splitter and the download policy with any UTF-16 text
// (the input's bytes taken in pairs). A split that succeeds must hold every
// component within its capacity, and each must stand in the URL as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transfer/adapters/url/url_policy.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::transfer;
  std::u16string url;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    url.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  }
  UrlParts parts;
  if (SplitUrl(url, &parts)) {
    Check(parts.SchemeText.size() < kUrlSchemeCapacity);
    Check(parts.Host.size() < kUrlHostCapacity);
    Check(parts.User.size() < kUrlUserCapacity);
    Check(parts.Password.size() < kUrlPasswordCapacity);
    Check(parts.Path.size() < kUrlPathCapacity);
    Check(parts.Extra.size() < kUrlExtraCapacity);
    // Nothing decoded: every component is a piece of the URL itself.
    for (const std::u16string* part : {&parts.SchemeText, &parts.Host, &parts.User, &parts.Password,
                                       &parts.Path, &parts.Extra}) {
      Check(url.find(*part) != std::u16string::npos);
    }
    Check(parts.Path.empty() || parts.Path[0] == u'/');
    Check(parts.Extra.empty() || parts.Extra[0] == u'?' || parts.Extra[0] == u'#');
  }
  UrlParts checked;
  for (bool allow_http : {false, true}) {
    if (CheckUrlPolicy(url, allow_http, &checked)) {
      Check(!checked.Host.empty() && checked.User.empty() && checked.Password.empty());
      Check(checked.Scheme == UrlScheme::kHttps ||
            (allow_http && checked.Scheme == UrlScheme::kHttp));
    }
  }
  Check(HostKey(parts.Host) == HostKey(parts.Host));
  return 0;
}
