// Fuzzes the BMP / packed DIB / ICO decoder with its input read three ways.
// A decode that succeeds must keep its promises: the size within the limits
// and exactly four bytes a pixel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "imaging/dib_codec.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

void CheckImage(velmora::imaging::DibError error, const velmora::imaging::DibImage& image,
                const velmora::imaging::DibLimits& limits) {
  if (error != velmora::imaging::DibError::None) {
    Check(image.pixels.empty() && image.width == 0 && image.height == 0);
    return;
  }
  Check(image.width > 0 && image.height > 0);
  Check(image.width <= limits.max_side && image.height <= limits.max_side);
  Check(std::uint64_t{image.width} * image.height <= limits.max_pixels);
  Check(image.pixels.size() == std::size_t{image.width} * image.height * 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::imaging;
  std::span<const std::uint8_t> bytes(data, size);
  // Small limits keep each run fast; the limit logic itself is what is tested.
  DibLimits limits;
  limits.max_side = 4096;
  limits.max_pixels = 1u << 22;
  limits.max_bytes = 1u << 24;
  DibImage image;
  CheckImage(DecodeBmp(bytes, limits, image), image, limits);
  CheckImage(DecodePackedDib(bytes, limits, image), image, limits);
  IcoEntry entry;
  if (SelectIcoEntry(bytes, entry) == DibError::None) {
    Check(entry.offset <= size && entry.size <= size - entry.offset);
    if (!entry.png) {
      CheckImage(DecodeIcoBitmap(bytes.subspan(entry.offset, entry.size), limits, image), image,
                 limits);
    }
  }
  return 0;
}
