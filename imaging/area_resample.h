// Scaling 8-bit pixel rows by area averaging: every output pixel is the
// mean of the source area it covers, each source pixel weighted by how much
// of it lies inside. Nothing rings, so no value leaves the range its sources
// span, and a reduction by a factor f costs about f + 1 taps per axis instead
// of the several dozen of a windowed-sinc filter at preview sizes.
//
// The rows are pulled top-down, each at most once, so a sequential decoder
// can feed them as it produces them, and only a few scaled rows are held.
// Pure code; safe for any thread.
#pragma once

#include <cstdint>
#include <functional>

namespace velmora::imaging {

struct ResampleGeometry {
  std::uint32_t in_width = 0;
  std::uint32_t in_height = 0;
  std::uint32_t out_width = 0;
  std::uint32_t out_height = 0;
  // 1 to 4 interleaved 8-bit bands; with 4 the last one is alpha.
  int bands = 3;
  // Straight alpha in, premultiplied out: each colour is weighted by its
  // alpha before averaging, so the colour of invisible pixels never bleeds
  // into the visible edge.
  bool premultiply = false;
};

// Returns input row `row` (in_width * bands bytes), or nullptr when it
// cannot be had. Called with rows in ascending order, each at most once.
using RowSource = std::function<const std::uint8_t*(std::uint32_t row)>;

// Writes out_height rows of out_width * bands bytes, no padding, to `out`.
// False (with `out` partly written) for an empty or inconsistent geometry,
// or when `rows` fails.
bool ResampleArea(const ResampleGeometry& geometry, const RowSource& rows, std::uint8_t* out);

}  // namespace velmora::imaging
