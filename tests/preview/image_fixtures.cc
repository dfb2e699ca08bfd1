/*
 * Builds picture files from a per-pixel callback, edits the orientation entry of a finished JPEG
 * directly in its bytes, and reads files or previews back for comparison. WriteFixture must save
 * the JPEG with a non-zero orientation first, because the two rewriting functions search for an
 * existing entry and fail when they find none. A failed ASSERT leaves only the helper, so the
 * calling test carries on unless it checks for the failure itself.
 */
#include "tests/preview/image_fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace velmora::preview::testing_images {

void WriteFixture(const std::string& path, int width, int height,
                  const std::function<Rgba(int, int)>& colour, const FixtureOptions& options) {
  ASSERT_EQ(VIPS_INIT("velmora-tests"), 0);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * options.bands);
  std::uint8_t* p = pixels.data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgba c = colour(x, y);
      *p++ = c.r;
      *p++ = c.g;
      *p++ = c.b;
      if (options.bands == 4) *p++ = c.a;
    }
  }
  // libvips does not copy this buffer, so `pixels` must stay alive until the image has been saved
  // and released.
  VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), width, height,
                                                options.bands, VIPS_FORMAT_UCHAR);
  ASSERT_NE(image, nullptr);
  image->Type = VIPS_INTERPRETATION_sRGB;
  if (options.orientation != 0) {
    vips_image_set_int(image, VIPS_META_ORIENTATION, options.orientation);
    std::string tag = std::to_string(options.orientation) + " (x, Short)";
    vips_image_set_string(image, "exif-ifd0-Orientation", tag.c_str());
  }
  if (options.srgb_profile) {
    VipsBlob* profile = nullptr;
    ASSERT_EQ(vips_profile_load("srgb", &profile, nullptr), 0);
    std::size_t length = 0;
    const void* data = vips_blob_get(profile, &length);
    // The image gets its own copy, which lets the profile be released right below.
    vips_image_set_blob_copy(image, VIPS_META_ICC_NAME, data, length);
    vips_area_unref(VIPS_AREA(profile));
  }
  int rc;
  if (path.ends_with(".jpg")) {
    rc = vips_jpegsave(image, path.c_str(), "Q", options.jpeg_quality, nullptr);
  } else {
    rc = vips_image_write_to_file(image, path.c_str(), nullptr);
  }
  // Released before the result is checked, since a failed ASSERT returns at once and would skip
  // it.
  g_object_unref(image);
  ASSERT_EQ(rc, 0) << vips_error_buffer();
}

void PatchJpegOrientation(const std::string& path, int value) {
  std::vector<char> bytes;
  {
    // The inner scope closes the file before it is reopened for truncation.
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The IFD entry: tag 0x0112, type SHORT, count 1, then the value.
  const unsigned char intel[] = {0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00};
  const unsigned char motorola[] = {0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01};
  bool patched = false;
  // Ten bytes are needed: the eight matched plus the two-byte value. Only the first match changes;
  // value 6 becomes 06 00 in Intel order and 00 06 in Motorola order.
  for (std::size_t i = 0; i + 10 <= bytes.size() && !patched; ++i) {
    if (std::equal(intel, intel + 8, reinterpret_cast<unsigned char*>(&bytes[i]))) {
      bytes[i + 8] = static_cast<char>(value);
      bytes[i + 9] = 0;
      patched = true;
    } else if (std::equal(motorola, motorola + 8, reinterpret_cast<unsigned char*>(&bytes[i]))) {
      bytes[i + 8] = 0;
      bytes[i + 9] = static_cast<char>(value);
      patched = true;
    }
  }
  ASSERT_TRUE(patched);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void RewriteJpegOrientationEntry(const std::string& path, std::uint16_t type, std::uint32_t count,
                                 std::uint32_t value) {
  std::vector<unsigned char> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Only a SHORT entry with count 1 matches, so an entry already rewritten to another type or
  // count is not found again.
  const unsigned char intel[] = {0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00};
  const unsigned char motorola[] = {0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01};
  // SHORT and LONG values are numbers; a value of another type is the
  // bytes as they stand (ASCII "6" is the byte '6').
  const bool numeric = type == 3 || type == 4 || type == 8 || type == 9;
  bool patched = false;
  // Twelve bytes make up one whole entry: tag 2, type 2, count 4, value 4.
  for (std::size_t i = 0; i + 12 <= bytes.size() && !patched; ++i) {
    const bool little = std::equal(intel, intel + 8, &bytes[i]);
    if (!little && !std::equal(motorola, motorola + 8, &bytes[i])) continue;
    // Writes the low `width` bytes of `v` in the file's order: 65542 in four bytes is 06 00 01 00
    // for Intel and 00 01 00 06 for Motorola.
    auto put = [&](std::size_t at, std::uint32_t v, int width) {
      for (int k = 0; k < width; ++k) {
        const int shift = little ? 8 * k : 8 * (width - 1 - k);
        bytes[at + k] = static_cast<unsigned char>(v >> shift);
      }
    };
    put(i + 2, type, 2);
    put(i + 4, count, 4);
    const int width = type == 3 || type == 8 ? 2 : 4;
    if (numeric) {
      // Clears the whole field first, so a two-byte value leaves no old bytes behind it: Motorola
      // SHORT 6 gives 00 06 00 00.
      put(i + 8, 0, 4);
      put(i + 8, value, width);
    } else {
      // Lowest byte first whatever the file's order, so '6' is stored as 36 00 00 00.
      for (int k = 0; k < 4; ++k) bytes[i + 8 + k] = static_cast<unsigned char>(value >> (8 * k));
    }
    patched = true;
  }
  ASSERT_TRUE(patched);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> ReadRgba(const std::string& path, int& width, int& height) {
  // Both sizes stay zero when loading fails and the result is empty.
  width = height = 0;
  EXPECT_EQ(VIPS_INIT("velmora-tests"), 0);
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
  if (image == nullptr) return {};
  VipsImage* rgba = nullptr;
  // Three-band pictures gain an opaque alpha; others keep their bands unchanged.
  if (vips_image_get_bands(image) == 3) {
    vips_bandjoin_const1(image, &rgba, 255, nullptr);
  } else {
    vips_copy(image, &rgba, nullptr);
  }
  g_object_unref(image);
  if (rgba == nullptr) return {};
  std::size_t size = 0;
  void* data = vips_image_write_to_memory(rgba, &size);
  width = vips_image_get_width(rgba);
  height = vips_image_get_height(rgba);
  g_object_unref(rgba);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::vector<std::uint8_t> out(bytes, bytes + size);
  g_free(data);
  return out;
}

Rgba PixelOf(const PreviewBitmap& bitmap, std::uint32_t x, std::uint32_t y) {
  // Rows are found through Stride, which may exceed four bytes times the width. The caller keeps x
  // and y in range.
  const std::uint8_t* p = &bitmap.Pixels[static_cast<std::size_t>(y) * bitmap.Stride + x * 4];
  return Rgba{p[2], p[1], p[0], p[3]};
}

double MeanDifference(const PreviewBitmap& a, const PreviewBitmap& b) {
  // Far above 255, the largest possible mean, so mismatched or empty previews fail any closeness
  // check; this also avoids dividing by zero.
  if (a.Pixels.size() != b.Pixels.size() || a.Pixels.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.Pixels.size(); ++i) {
    sum += std::abs(static_cast<int>(a.Pixels[i]) - static_cast<int>(b.Pixels[i]));
  }
  return sum / static_cast<double>(a.Pixels.size());
}

}  // namespace velmora::preview::testing_images
