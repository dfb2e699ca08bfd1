/*
 * Shrinks both sides by one common factor.
 */
#include "imaging/fit_size.h"

#include <algorithm>

namespace velmora::imaging {

std::pair<std::uint32_t, std::uint32_t> FitSize(std::uint32_t width, std::uint32_t height,
                                                std::uint32_t box_width, std::uint32_t box_height) {
  if (width == 0 || height == 0) return {0, 0};
  double scale = std::min(
      {1.0, static_cast<double>(box_width) / width, static_cast<double>(box_height) / height});
  // 1024 x 2 in a 256 x 256 box has scale 0.25 and gives 256 x 1, as 0.5 truncates to 0. A zero
  // box side gives 1 x 1.
  auto side = [scale](std::uint32_t length) {
    auto scaled = static_cast<std::uint32_t>(scale * length);
    return scaled <= 1 ? 1u : scaled;
  };
  return {side(width), side(height)};
}

}  // namespace velmora::imaging
