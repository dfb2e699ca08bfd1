// The size a picture is drawn at in a box: as large as fits, never
// enlarged, its proportions kept. Every picture a preview shows (decoded
// images, PDF pages, desktop thumbnails) is fitted the same way.
// Pure code; safe for any thread.
#pragma once

#include <cstdint>
#include <utility>

namespace velmora::imaging {

// scale = min(1, box_width / width, box_height / height), each side scaled
// and truncated, a side of 0 becoming 1. A zero width or height gives (0, 0).
std::pair<std::uint32_t, std::uint32_t> FitSize(std::uint32_t width, std::uint32_t height,
                                                std::uint32_t box_width, std::uint32_t box_height);

}  // namespace velmora::imaging
