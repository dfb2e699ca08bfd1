// Small helpers for the image tests: a temporary folder, pictures written
// with libvips from pixels the test chooses, and pixel comparisons.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "preview/preview_types.h"
#include "tests/temp_dir.h"

namespace velmora::preview::testing_images {

// A fresh folder under the temporary directory, removed with its contents.
// A fresh folder for one test, removed with everything in it.
class TempFolder : public velmora::testing::TempDir {
 public:
  std::string Path(const std::string& name) const { return File(name); }
};

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct FixtureOptions {
  int bands = 3;              // 3 = RGB, 4 = RGBA
  int orientation = 0;        // EXIF orientation to write; 0 = none
  bool srgb_profile = false;  // embed the sRGB profile
  int jpeg_quality = 90;
};

// Writes a width x height picture whose pixel (x, y) is `colour(x, y)`; the
// format follows the file name's suffix (.png, .jpg, .webp, .tif).
void WriteFixture(const std::string& path, int width, int height,
                  const std::function<Rgba(int, int)>& colour, const FixtureOptions& options = {});

// Rewrites the EXIF orientation value in a JPEG written with an orientation.
void PatchJpegOrientation(const std::string& path, int value);

// Rewrites the whole orientation entry of a JPEG written with an
// orientation: its field type, count and four value bytes, the numbers in
// the file's own byte order (a value shorter than four bytes sits first).
void RewriteJpegOrientationEntry(const std::string& path, std::uint16_t type, std::uint32_t count,
                                 std::uint32_t value);

// Reads a PNG or JPEG back with libvips as straight RGBA bytes.
std::vector<std::uint8_t> ReadRgba(const std::string& path, int& width, int& height);

// Premultiplied BGRA pixel (x, y) of a preview.
Rgba PixelOf(const PreviewBitmap& bitmap, std::uint32_t x, std::uint32_t y);

// Mean absolute difference over all bytes of two previews of equal size.
double MeanDifference(const PreviewBitmap& a, const PreviewBitmap& b);

}  // namespace velmora::preview::testing_images
