// A run-time plug-in: a shared library opened by its full path, with its
// symbols resolved at once and kept to itself (not offered to libraries
// opened later), and closed when the owner goes. Only the path given is
// tried; no search path is consulted.
#pragma once

#include <string>

#include "platform/hresult.h"

namespace velmora::platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // A library already open is closed first. Fails with E_INVALIDARG for a
  // path that is not absolute, the file's own error when it cannot be
  // reached (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...), and
  // ERROR_MOD_NOT_FOUND, as Windows answers, when it is there but does not
  // load (a dependency missing, not a library, an unresolved symbol).
  HRESULT Open(const std::u16string& path);
  bool IsOpen() const { return handle_ != nullptr; }

  // The address of an exported symbol, or null.
  void* Symbol(const char* name) const;

  void Close();

 private:
  void* handle_ = nullptr;
};

}  // namespace velmora::platform
