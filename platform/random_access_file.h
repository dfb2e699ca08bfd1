// A file opened read-only for reads at arbitrary positions, as a document
// library pulls its blocks. Only plain files open; a FIFO or a device in the
// file's place is refused without waiting. Closed when the owner goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/hresult.h"

namespace velmora::platform {

class RandomAccessFile {
 public:
  RandomAccessFile() = default;
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;

  // The HRESULT of open(2) (ERROR_FILE_NOT_FOUND, E_ACCESSDENIED, ...);
  // E_ACCESSDENIED for anything but a plain file.
  HRESULT Open(const std::u16string& path);
  bool IsOpen() const { return fd_.Descriptor() >= 0; }

  HRESULT Size(std::uint64_t* size) const;

  // Reads exactly `size` bytes at `position`; false on a failed or short
  // read (the file ends first).
  bool ReadExactlyAt(std::uint64_t position, void* buffer, std::size_t size) const;

 private:
  File fd_;
};

}  // namespace velmora::platform
