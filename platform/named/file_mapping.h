// Named shared memory, realised as a regular file "<name>" in the user's
// private object folder, mapped MAP_SHARED. The host creates and sizes the
// file (Create) and removes it; a helper opens it (Open) and maps a view of a
// size it chooses (Map), which fails when the file is smaller, since touching
// a page past the end of a mapped file kills the process with SIGBUS.
//
// Open, Create and Map return HRESULT (errno through platform/errors.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hresult.h"

namespace velmora::platform {

class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping();
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Opens an existing mapping file for reading and writing:
  // ERROR_FILE_NOT_FOUND when it is missing, E_HANDLE when the name is not a
  // plain file.
  HRESULT Open(std::u16string_view name);
  // Creates a new mapping file of `bytes` zero bytes (0600);
  // ERROR_FILE_EXISTS when the name is taken.
  HRESULT Create(std::u16string_view name, std::size_t bytes);
  // Maps `bytes` from the start. E_INVALIDARG for 0 bytes or more than the
  // file holds, E_HANDLE when nothing is open, E_UNEXPECTED when a view is
  // mapped already; else mmap's error.
  HRESULT Map(std::size_t bytes);
  // Removes the file made by Create; a view stays valid.
  void Remove();

  std::uint8_t* data() const { return view_; }
  std::size_t size() const { return view_bytes_; }

 private:
  void Close();

  int fd_ = -1;
  std::uint8_t* view_ = nullptr;
  std::size_t view_bytes_ = 0;
  std::string path_;  // kept only by Create, for Remove
};

}  // namespace velmora::platform
