#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/errors.h"
#include "platform/named/named_objects.h"
#include "platform/text.h"

namespace velmora::platform {
namespace {

constexpr std::u16string_view kLocalPrefix = u"Local\\";
constexpr std::u16string_view kGlobalPrefix = u"Global\\";

std::string ObjectFolderPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/velmora";
  return "/tmp/velmora-" + std::to_string(::getuid());
}

// Checked with lstat so that a symlink planted at the folder name is refused
// rather than followed into somebody else's directory.
bool IsPrivateFolder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool HasDotDotPart(std::u16string_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find(u'\\', start);
    if (end == std::u16string_view::npos) end = name.size();
    if (name.substr(start, end - start) == u"..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

HRESULT PrivateObjectFolder(std::u16string* folder) {
  const std::string path = ObjectFolderPath();
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return HResultFromErrnoForPath(errno, path);
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return HResultFromErrnoForPath(errno, path);
  if (!IsPrivateFolder(st)) return E_ACCESSDENIED;
  *folder = FromUtf8(path);
  return S_OK;
}

HRESULT NamedObjectPath(std::u16string_view name, std::u16string* path) {
  if (name.starts_with(kGlobalPrefix)) return E_INVALIDARG;
  if (name.starts_with(kLocalPrefix)) name.remove_prefix(kLocalPrefix.size());
  if (name.empty() || name == u"." || HasDotDotPart(name) ||
      name.find_first_of(std::u16string_view(u"/\0", 2)) != std::u16string_view::npos) {
    return E_INVALIDARG;
  }
  std::u16string folder;
  const HRESULT hr = PrivateObjectFolder(&folder);
  if (Failed(hr)) return hr;
  *path = folder + u"/" + std::u16string(name);
  return S_OK;
}

}  // namespace velmora::platform
