/*
 * Turns the bytes of a file-group descriptor into records, then tells from a record how large its
 * file claims to be and whether it is a folder. Parsing copies the flags beside the fields without
 * judging them; the two later functions test the flags, so a size or attribute without its flag
 * counts as not given.
 */
#include "transfer/adapters/virtual/file_descriptor.h"

namespace velmora::transfer {
namespace {

constexpr std::size_t kFlagsOffset = 0;
constexpr std::size_t kAttributesOffset = 36;
constexpr std::size_t kSizeHighOffset = 64;
constexpr std::size_t kSizeLowOffset = 68;
// The 260 two-byte units of the name start here and fill the record to its end: 72 + 520 = 592.
constexpr std::size_t kNameOffset = 72;

std::uint32_t ReadU32(const std::uint8_t* p) {
  // Joined byte by byte, lowest first, so the address needs no alignment. Each byte is widened
  // before its shift, which keeps the top one out of a signed int's sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

HRESULT ParseFileGroupDescriptor(const std::uint8_t* data, std::size_t size,
                                 std::vector<FileDescriptorRecord>* records) {
  records->clear();
  if (size < 4) return kHrInvalidData;
  const std::uint32_t count = ReadU32(data);
  // The count is checked before it is multiplied, so the product stays small.
  if (count == 0 || count > kMaxDescriptorCount) return kHrInvalidData;
  // Two records need 2 * 592 + 4 = 1188 bytes. Bytes beyond the last record are ignored.
  if (size < static_cast<std::size_t>(count) * kFileDescriptorBytes + 4) return kHrInvalidData;

  records->reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* r = data + 4 + static_cast<std::size_t>(i) * kFileDescriptorBytes;
    FileDescriptorRecord record;
    record.Flags = ReadU32(r + kFlagsOffset);
    record.Attributes = ReadU32(r + kAttributesOffset);
    record.SizeHigh = ReadU32(r + kSizeHighOffset);
    record.SizeLow = ReadU32(r + kSizeLowOffset);
    std::u16string name;
    for (std::size_t u = 0; u < kDescriptorNameUnits; ++u) {
      const std::uint8_t* p = r + kNameOffset + 2 * u;
      const char16_t unit = static_cast<char16_t>(p[0] | (p[1] << 8));
      if (unit == u'\0') {
        record.NameTerminated = true;
        break;
      }
      name.push_back(unit);
    }
    // The record is kept even without its name, so positions in the vector still match those in
    // the block.
    if (record.NameTerminated) record.Name = std::move(name);
    records->push_back(std::move(record));
  }
  return S_OK;
}

std::int64_t DeclaredSize(const FileDescriptorRecord& record) {
  if (!record.NameTerminated || (record.Flags & kFdFileSize) == 0) return -1;
  const std::uint64_t size = static_cast<std::uint64_t>(record.SizeHigh) << 32 | record.SizeLow;
  // SizeHigh 1 with SizeLow 0 is 4,294,967,296 bytes; a SizeHigh of 0x80000000 or more would turn
  // negative in the cast below.
  if (size > 0x7FFFFFFFFFFFFFFFull) return -2;
  return static_cast<std::int64_t>(size);
}

bool IsDirectoryRecord(const FileDescriptorRecord& record) {
  return (record.Flags & kFdAttributes) != 0 && (record.Attributes & kFileAttributeDirectory) != 0;
}

}  // namespace velmora::transfer
