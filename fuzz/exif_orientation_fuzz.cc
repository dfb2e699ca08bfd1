// Fuzzes the EXIF orientation reader: any bytes give a value from 1 to 8,
// and nothing is read outside the block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "imaging/exif_orientation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t orientation = velmora::imaging::ExifOrientation(std::span(data, size));
  if (orientation < 1 || orientation > 8) std::abort();
  return 0;
}
