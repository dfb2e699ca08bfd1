#include <sys/xattr.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/zone_mark.h"

namespace velmora::platform {
namespace {

constexpr char kOriginAttribute[] = "user.xdg.origin.url";
constexpr std::string_view kMarkPrefix = "user.xdg.";

// getxattr/listxattr into a growing buffer: the size can change between the
// size query and the read, which shows as ERANGE.
// Most files carry a few short attributes or none: a first call into a
// buffer of a common size mostly does without the size query.
constexpr std::size_t kFirstReadBytes = 1024;

template <typename Call>
int ReadSized(Call call, std::vector<char>* buffer) {
  buffer->resize(kFirstReadBytes);
  const ssize_t first = call(buffer->data(), buffer->size());
  if (first >= 0) {
    buffer->resize(static_cast<std::size_t>(first));
    return 0;
  }
  if (errno != ERANGE) return errno;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return errno;
    buffer->resize(static_cast<std::size_t>(size));
    const ssize_t got = call(buffer->data(), buffer->size());
    if (got >= 0) {
      buffer->resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
  return ERANGE;
}

}  // namespace

std::u16string ZoneMarkValue(std::u16string_view source) {
  if (source.empty()) return u"about:internet";
  const std::size_t scheme_end = source.find(u"://");
  if (scheme_end == std::u16string_view::npos) return std::u16string(source);
  const std::size_t authority = scheme_end + 3;
  std::size_t authority_end = source.find_first_of(u"/?#", authority);
  if (authority_end == std::u16string_view::npos) authority_end = source.size();
  const std::size_t at = source.substr(authority, authority_end - authority).rfind(u'@');
  if (at == std::u16string_view::npos) return std::u16string(source);
  std::u16string value(source.substr(0, authority));
  value.append(source.substr(authority + at + 1));
  return value;
}

HRESULT WriteZoneMark(const std::u16string& path, std::u16string_view source) {
  const std::string target = ToUtf8(path);
  const std::string value = ToUtf8(ZoneMarkValue(source));
  if (::lsetxattr(target.c_str(), kOriginAttribute, value.data(), value.size(), 0) == 0) {
    return S_OK;
  }
  const int error = errno;
  // Most file systems hold a few KiB per attribute, and the address comes
  // from whoever made the link: a long one must not leave the file without
  // any mark of where it came from. It then says only "from the internet".
  if (error == ENOSPC || error == E2BIG || error == ERANGE) {
    const std::string_view unknown = "about:internet";
    if (::lsetxattr(target.c_str(), kOriginAttribute, unknown.data(), unknown.size(), 0) == 0) {
      return S_OK;
    }
  }
  return HResultFromErrnoForPath(error, target);
}

HRESULT CopyZoneMarkAttributes(const std::u16string& source_path,
                               const std::u16string& target_path) {
  const std::string source = ToUtf8(source_path);
  const std::string target = ToUtf8(target_path);
  std::vector<char> names;
  int error = ReadSized(
      [&](char* buffer, std::size_t size) { return ::listxattr(source.c_str(), buffer, size); },
      &names);
  if (error != 0) return HResultFromErrnoForPath(error, source);
  std::size_t start = 0;
  while (start < names.size()) {
    const std::string name(names.data() + start);
    start += name.size() + 1;
    if (!std::string_view(name).starts_with(kMarkPrefix)) continue;
    std::vector<char> value;
    error = ReadSized(
        [&](char* buffer, std::size_t size) {
          return ::getxattr(source.c_str(), name.c_str(), buffer, size);
        },
        &value);
    if (error == ENODATA) continue;  // removed meanwhile
    if (error != 0) return HResultFromErrnoForPath(error, source);
    if (::lsetxattr(target.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
      return HResultFromErrnoForPath(errno, target);
    }
  }
  return S_OK;
}

}  // namespace velmora::platform
