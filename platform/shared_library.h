// A run-time plug-in: a shared library opened by its full path, with its
// symbols resolved at once and kept to itself (not offered to libraries
// opened later), and closed when the owner goes. Only the path given is
// tried; no search path is consulted.
#pragma once

#include <string>

namespace velmora::platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // False when the file is missing or does not load (a dependency missing,
  // not a library, an unresolved symbol). A library already open is closed
  // first.
  bool Open(const std::string& path);
  bool IsOpen() const { return handle_ != nullptr; }

  // The address of an exported symbol, or null.
  void* Symbol(const char* name) const;

  void Close();

 private:
  void* handle_ = nullptr;
};

}  // namespace velmora::platform
