// A run-time plug-in: a shared library opened by its full path, with its
// symbols resolved at once and kept to itself (not offered to libraries
// opened later), and closed when the owner goes. Only the path given is
// tried; no search path is consulted.
#pragma once

#include <cstdint>
#include <string>

#include "platform/hresult.h"
#include "platform/paths.h"
#include "platform/process/child_process.h"
#include "platform/text.h"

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

// The function table a module of the project's own exports: the module
// `file` beside the running program, opened by the first call for this
// table and kept open for the rest of the process (a table's code must
// outlive every caller, and a library such as libvips keeps worker threads
// running in it, which closing the module at exit would pull away). The
// module's function `entry` answers the table; null when the module is
// missing or does not load, or its table is of another `version` or size.
template <typename Table>
const Table* KeptModuleTable(const char* file, const char* entry, std::uint32_t version) {
  struct Kept {
    SharedLibrary library;
    const Table* table = nullptr;
  };
  static Kept* const kept = [&] {
    auto* opened = new Kept;
    if (Failed(opened->library.Open(JoinPath(ExecutableFolder(), FromUtf8(file))))) return opened;
    using Entry = const Table* (*)();
    const auto answer = reinterpret_cast<Entry>(opened->library.Symbol(entry));
    const Table* table = answer != nullptr ? answer() : nullptr;
    if (table != nullptr && table->version == version && table->size == sizeof(Table)) {
      opened->table = table;
    }
    return opened;
  }();
  return kept->table;
}

}  // namespace velmora::platform
