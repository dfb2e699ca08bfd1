/*
 * Walks the first IFD of a TIFF block and lets the first orientation entry decide, returning 1 as
 * soon as a read or a test fails. The first two bytes settle the byte order, and a TiffReader made
 * with it does the later reads. Its offsets count from the TIFF header, so an EXIF prefix is cut
 * off before the reader is made.
 */
#include "imaging/exif_orientation.h"

#include <cstddef>
#include <cstring>

namespace velmora::imaging {
namespace {

constexpr std::uint16_t kOrientationTag = 274;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::size_t kEntryBytes = 12;

class TiffReader {
 public:
  TiffReader(std::span<const std::uint8_t> bytes, bool big_endian)
      : bytes_(bytes), big_endian_(big_endian) {}

  bool U16(std::size_t offset, std::uint16_t& value) const {
    // Comparing the bytes left, rather than offset + 2, keeps a huge offset from wrapping past the
    // check.
    if (offset > bytes_.size() || bytes_.size() - offset < 2) return false;
    const std::uint8_t* p = bytes_.data() + offset;
    value = big_endian_ ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
                        : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
    return true;
  }
  bool U32(std::size_t offset, std::uint32_t& value) const {
    std::uint16_t a, b;
    if (!U16(offset, a) || !U16(offset + 2, b)) return false;
    value = big_endian_ ? (std::uint32_t{a} << 16 | b) : (std::uint32_t{b} << 16 | a);
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool big_endian_;
};

}  // namespace

std::uint32_t ExifOrientation(std::span<const std::uint8_t> exif) {
  static constexpr std::uint8_t kExifPrefix[] = {'E', 'x', 'i', 'f', 0, 0};
  if (exif.size() >= sizeof kExifPrefix &&
      std::memcmp(exif.data(), kExifPrefix, sizeof kExifPrefix) == 0) {
    exif = exif.subspan(sizeof kExifPrefix);
  }
  if (exif.size() < 8) return 1;
  bool big_endian;
  if (exif[0] == 'I' && exif[1] == 'I') {
    big_endian = false;
  } else if (exif[0] == 'M' && exif[1] == 'M') {
    big_endian = true;
  } else {
    return 1;
  }
  TiffReader tiff(exif, big_endian);
  std::uint16_t magic;
  std::uint32_t ifd;
  std::uint16_t count;
  if (!tiff.U16(2, magic) || magic != 42 || !tiff.U32(4, ifd) || !tiff.U16(ifd, count)) return 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Entries follow the 2-byte count: with ifd 8, entry 1 starts at 8 + 2 + 12 = 22.
    const std::size_t entry = std::size_t{ifd} + 2 + i * kEntryBytes;
    std::uint16_t tag, type;
    std::uint32_t values;
    if (!tiff.U16(entry, tag) || !tiff.U16(entry + 2, type) || !tiff.U32(entry + 4, values)) {
      return 1;
    }
    if (tag != kOrientationTag) continue;
    if (values < 1) return 1;
    std::uint32_t value;
    if (type == kTypeShort) {
      std::uint16_t narrow;
      // A short fills the first two bytes of the 4-byte value field in either byte order; read as
      // four bytes, a big-endian 6 would come out as 393216.
      if (!tiff.U16(entry + 8, narrow)) return 1;
      value = narrow;
    } else if (type == kTypeLong) {
      if (!tiff.U32(entry + 8, value)) return 1;
    } else {
      return 1;
    }
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

}  // namespace velmora::imaging
