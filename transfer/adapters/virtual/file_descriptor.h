// The file-group descriptor of a virtual-file drop (FILEGROUPDESCRIPTORW):
// a u32 item count followed by that many 592-byte FILEDESCRIPTORW records.
//
// The block comes from another process and is read with every bound checked;
// ParseFileGroupDescriptor is pure so that it can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hresult.h"

namespace velmora::transfer {

constexpr std::uint32_t kMaxDescriptorCount = 10'000;
constexpr std::size_t kFileDescriptorBytes = 592;
constexpr std::size_t kDescriptorNameUnits = 260;
constexpr std::uint32_t kFdAttributes = 0x4;
constexpr std::uint32_t kFdFileSize = 0x40;
constexpr std::uint32_t kFileAttributeDirectory = 0x10;
// Declared sizes above this are refused (128 GiB).
constexpr std::int64_t kMaxDeclaredSize = 0x2000000000;

// The fields of one record that the adapter uses.
struct FileDescriptorRecord {
  std::uint32_t Flags = 0;
  std::uint32_t Attributes = 0;
  std::uint32_t SizeHigh = 0;
  std::uint32_t SizeLow = 0;
  std::u16string Name;          // up to the first NUL; empty when unterminated
  bool NameTerminated = false;  // a NUL lies within the 260 units
};

// Copies the records out of a descriptor block. 0x8007000D, with no record,
// for a block too short for its count, a count of 0 or above 10,000.
HRESULT ParseFileGroupDescriptor(const std::uint8_t* data, std::size_t size,
                                 std::vector<FileDescriptorRecord>* records);

// The declared size: the 64-bit size when FD_FILESIZE is set, -2 when it is
// above INT64_MAX, -1 when no size is given or the name is unterminated.
std::int64_t DeclaredSize(const FileDescriptorRecord& record);

// FD_ATTRIBUTES set together with FILE_ATTRIBUTE_DIRECTORY.
bool IsDirectoryRecord(const FileDescriptorRecord& record);

}  // namespace velmora::transfer
