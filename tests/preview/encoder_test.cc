/*
 * Small bitmaps built in memory are encoded to PNG or JPEG files in a temporary folder and then
 * read back to see what was really written. Reading back goes through the fixtures' plain RGBA
 * reader, through the project's own `DecodeImage`, or straight to the JPEG bytes when the quality
 * is in question. The bitmaps hold premultiplied pixels while PNG stores straight alpha, so the
 * expected values allow for rounding in both directions. The last test covers bitmaps and paths
 * that must be refused, and checks that refusals leave no file or folder behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/text.h"
#include "preview/render/image_decoder.h"
#include "preview/render/preview_encoder.h"
#include "tests/preview/image_fixtures.h"

namespace velmora::preview {
namespace {

using testing_images::PixelOf;
using testing_images::ReadRgba;
using testing_images::Rgba;
using testing_images::TempFolder;

// A premultiplied bitmap from straight colours.
PreviewBitmap MakeBitmap(std::uint32_t width, std::uint32_t height,
                         const std::function<Rgba(std::uint32_t, std::uint32_t)>& colour) {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      Rgba c = colour(x, y);
      // Adding 127 before dividing by 255 rounds to the nearest value: 200 at alpha 128 gives
      // (25600 + 127) / 255 = 100.
      auto pre = [&](std::uint8_t v) { return static_cast<std::uint8_t>((v * c.a + 127) / 255); };
      // The bitmap stores blue, green, red, alpha, the reverse colour order of `Rgba`.
      pixels.insert(pixels.end(), {pre(c.b), pre(c.g), pre(c.r), c.a});
    }
  }
  PreviewBitmap bitmap;
  // This call also fills in the stride and finds out whether any pixel is transparent, so the
  // bitmap is consistent when it returns.
  EXPECT_TRUE(CopyConvertedPixels(pixels.data(), width, height, bitmap));
  return bitmap;
}

bool Encode(const std::string& path, const PreviewBitmap& bitmap, bool png,
            float quality = kPreviewJpegQuality) {
  return EncodePreview(platform::FromUtf8(path), bitmap, png, quality);
}

TEST(EncodePreview, PngKeepsTransparencyAsStraightAlpha) {
  TempFolder folder;
  PreviewBitmap bitmap = MakeBitmap(3, 1, [](std::uint32_t x, std::uint32_t) {
    // One pixel each of partly transparent, opaque and invisible. Premultiplying turns the
    // invisible white into zeros, so its colour cannot come back and only its alpha is checked
    // later.
    const Rgba colours[] = {{200, 100, 50, 128}, {10, 20, 30, 255}, {255, 255, 255, 0}};
    return colours[x];
  });
  ASSERT_TRUE(bitmap.HasAlpha);
  std::string path = folder.Path("alpha.png");
  ASSERT_TRUE(Encode(path, bitmap, true));

  int width, height;
  std::vector<std::uint8_t> rgba = ReadRgba(path, width, height);
  ASSERT_EQ(width, 3);
  ASSERT_EQ(height, 1);
  ASSERT_EQ(rgba.size(), 12u);
  // Straight colour back from premultiplied (100, 50, 25) at alpha 128.
  EXPECT_NEAR(rgba[0], 200, 2);
  // Premultiplying loses precision: 50 * 255 / 128 is about 99.6, not 100, hence the tolerance.
  EXPECT_NEAR(rgba[1], 100, 2);
  EXPECT_NEAR(rgba[2], 50, 2);
  EXPECT_EQ(rgba[3], 128);
  // Alpha 255 changes nothing in either direction, so the opaque pixel must match exactly. The
  // extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin() + 4, rgba.begin() + 8),
            (std::vector<std::uint8_t>{10, 20, 30, 255}));
  EXPECT_EQ(rgba[11], 0);

  // And decoded as a preview again, the premultiplied pixels return.
  PreviewBitmap again;
  ASSERT_TRUE(DecodeImage(platform::FromUtf8(path), 64, 64, PreviewJob{}, again));
  EXPECT_TRUE(again.HasAlpha);
  ASSERT_EQ(again.Pixels.size(), bitmap.Pixels.size());
  for (std::size_t i = 0; i < bitmap.Pixels.size(); ++i) {
    EXPECT_NEAR(again.Pixels[i], bitmap.Pixels[i], 1) << i;
  }
}

// The quality reaches the encoder: the luminance DC quantiser of libjpeg's
// standard table, scaled for quality q, is (16 * (200 - 2q) + 50) / 100.
int LuminanceDcQuantiser(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b(std::istreambuf_iterator<char>(in), {});
  for (std::size_t i = 0; i + 5 < b.size(); ++i) {
    // FF DB opens a quantisation table segment and two length bytes follow. The low half of the
    // next byte is the table number, 0 being the luminance table here, and with 8-bit entries the
    // byte after it is the DC value.
    if (b[i] == 0xFF && b[i + 1] == 0xDB && (b[i + 4] & 0x0F) == 0) return b[i + 5];
  }
  // No expected quantiser is negative, so a file without the table fails the comparison.
  return -1;
}

TEST(EncodePreview, JpegUsesTheGivenQuality) {
  TempFolder folder;
  PreviewBitmap bitmap = MakeBitmap(16, 16, [](std::uint32_t x, std::uint32_t y) {
    return Rgba{static_cast<std::uint8_t>(x * 16), static_cast<std::uint8_t>(y * 16), 90, 255};
  });
  std::string path = folder.Path("q.jpg");
  ASSERT_TRUE(Encode(path, bitmap, false, 0.82f));
  // Quality 82 gives 200 - 164 = 36, so the value is 626 / 100 = 6 in whole numbers. Quality 50
  // below gives 1650 / 100 = 16.
  EXPECT_EQ(LuminanceDcQuantiser(path), (16 * 36 + 50) / 100);
  ASSERT_TRUE(Encode(path, bitmap, false, 0.5f));  // overwrites
  EXPECT_EQ(LuminanceDcQuantiser(path), 16);

  PreviewBitmap decoded;
  ASSERT_TRUE(DecodeImage(platform::FromUtf8(path), 64, 64, PreviewJob{}, decoded));
  EXPECT_EQ(decoded.Width, 16u);
  EXPECT_FALSE(decoded.HasAlpha);
}

TEST(EncodePreview, OnePixelJpeg) {
  TempFolder folder;
  PreviewBitmap bitmap = MakeBitmap(1, 1, [](auto, auto) { return Rgba{10, 200, 30, 255}; });
  std::string path = folder.Path("one.jpg");
  ASSERT_TRUE(Encode(path, bitmap, false));
  int width, height;
  std::vector<std::uint8_t> rgba = ReadRgba(path, width, height);
  ASSERT_EQ(width, 1);
  ASSERT_EQ(height, 1);
  // JPEG is lossy even for a single flat pixel, so the colour is compared loosely.
  EXPECT_NEAR(rgba[1], 200, 8);
}

TEST(EncodePreview, RefusesBadBitmapsAndPaths) {
  TempFolder folder;
  PreviewBitmap good = MakeBitmap(2, 2, [](auto, auto) { return Rgba{1, 2, 3, 255}; });
  std::string missing_folder = folder.Path("absent/preview.png");
  EXPECT_FALSE(Encode(missing_folder, good, true));
  // The encoder must not create the folder that is missing.
  EXPECT_FALSE(std::filesystem::exists(folder.Path("absent")));

  PreviewBitmap empty;
  EXPECT_FALSE(Encode(folder.Path("empty.png"), empty, true));
  EXPECT_FALSE(Encode(folder.Path("empty.jpg"), empty, false));
  PreviewBitmap short_pixels = good;
  // A 2 x 2 bitmap needs 16 bytes, so 8 cover only its first row.
  short_pixels.Pixels.resize(8);
  EXPECT_FALSE(Encode(folder.Path("short.png"), short_pixels, true));
  PreviewBitmap wrong_stride = good;
  // The rows are 8 bytes long, so a stride of 12 contradicts both the width and the size of the
  // pixel data.
  wrong_stride.Stride = 12;
  EXPECT_FALSE(Encode(folder.Path("stride.png"), wrong_stride, true));
  EXPECT_FALSE(std::filesystem::exists(folder.Path("empty.png")));
  EXPECT_FALSE(std::filesystem::exists(folder.Path("short.png")));
}

}  // namespace
}  // namespace velmora::preview
