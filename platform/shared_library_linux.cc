#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/shared_library.h"
#include "platform/text.h"

namespace velmora::platform {

SharedLibrary::~SharedLibrary() { Close(); }

HRESULT SharedLibrary::Open(const std::u16string& path) {
  Close();
  // A name without "/" would make dlopen search the library path.
  if (path.empty() || path.front() != u'/') return E_INVALIDARG;
  const std::string bytes = ToUtf8(path);
  handle_ = ::dlopen(bytes.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ != nullptr) return S_OK;
  // dlopen tells why only in words; whether the file is there is what
  // tells a missing plug-in from a broken one.
  if (::access(bytes.c_str(), F_OK) != 0) return HResultFromErrnoForPath(errno, bytes);
  return HResultFromWin32(win32::kModNotFound);
}

void* SharedLibrary::Symbol(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

void SharedLibrary::Close() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace velmora::platform
