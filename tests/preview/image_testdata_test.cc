// Decoding real third-party material: camera orientations, PngSuite, colour
// profiles, the other codecs, icons and the BMP suite. Every test skips when
// the material is absent. Pictures are decoded into small boxes so the whole
// set takes a moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "imaging/image_codec.h"
#include "platform/text.h"
#include "preview/render/image_decoder.h"
#include "tests/preview/image_fixtures.h"

namespace velmora::preview {
namespace {

namespace fs = std::filesystem;
using testing_images::MeanDifference;

const std::string kTestData = VELMORA_TESTDATA;

#define REQUIRE_TESTDATA(folder) \
  if (!fs::is_directory(kTestData + "/" + (folder))) GTEST_SKIP() << "test data absent"

PreviewBitmap DecodeInto(const std::string& path, std::uint32_t box, bool expect_success = true) {
  PreviewBitmap bitmap;
  bool ok = DecodeImage(platform::FromUtf8(path), box, box, PreviewJob{}, bitmap);
  EXPECT_EQ(ok, expect_success) << path;
  EXPECT_EQ(bitmap.Empty(), !ok) << path;
  if (ok) {
    EXPECT_EQ(bitmap.Stride, bitmap.Width * 4) << path;
    EXPECT_EQ(bitmap.Pixels.size(), std::size_t{bitmap.Stride} * bitmap.Height) << path;
  }
  return bitmap;
}

std::vector<fs::path> FilesIn(const std::string& folder, const std::string& extension) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kTestData + "/" + folder)) {
    if (entry.path().extension() == extension) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Every Landscape_N and Portrait_N shows the same upright picture as the
// file that needs no turning; N = 0 carries no orientation at all.
TEST(ImageTestData, ExifOrientationSetComesOutUpright) {
  REQUIRE_TESTDATA("exif-orientation");
  for (const std::string kind : {"Landscape", "Portrait"}) {
    std::string folder = kTestData + "/exif-orientation/" + kind + "_";
    PreviewBitmap upright = DecodeInto(folder + "1.jpg", 96);
    ASSERT_EQ(upright.Width, kind == "Landscape" ? 96u : 64u);
    ASSERT_EQ(upright.Height, kind == "Landscape" ? 64u : 96u);
    for (int n = 0; n <= 8; ++n) {
      PreviewBitmap bitmap = DecodeInto(folder + std::to_string(n) + ".jpg", 96);
      ASSERT_EQ(bitmap.Width, upright.Width) << kind << n;
      ASSERT_EQ(bitmap.Height, upright.Height) << kind << n;
      EXPECT_LT(MeanDifference(bitmap, upright), 4.0) << kind << n;
    }
    // The comparison is sharp enough to see a mirrored picture.
    PreviewBitmap mirrored = upright;
    for (std::uint32_t y = 0; y < mirrored.Height; ++y) {
      for (std::uint32_t x = 0; x < mirrored.Width; ++x) {
        std::copy_n(&upright.Pixels[(y * upright.Width + upright.Width - 1 - x) * 4], 4,
                    &mirrored.Pixels[(y * mirrored.Width + x) * 4]);
      }
    }
    EXPECT_GT(MeanDifference(mirrored, upright), 12.0) << kind;
  }
}

TEST(ImageTestData, PngSuiteDecodesAndRefusesTheCorruptFiles) {
  REQUIRE_TESTDATA("pngsuite/png");
  std::vector<fs::path> files = FilesIn("pngsuite/png", ".png");
  ASSERT_GT(files.size(), 150u);
  for (const fs::path& file : files) {
    bool corrupt = file.filename().string().starts_with("x");
    PreviewBitmap bitmap = DecodeInto(file.string(), 24, !corrupt);
    if (!corrupt) {
      EXPECT_LE(std::max(bitmap.Width, bitmap.Height), 24u) << file;
    }
  }
}

TEST(ImageTestData, PngSuiteTransparency) {
  REQUIRE_TESTDATA("pngsuite/png");
  struct AlphaCase {
    const char* file;
    bool has_alpha;
  };
  const AlphaCase cases[] = {
      {"basn2c08.png", false}, {"basn0g16.png", false}, {"basn3p08.png", false},
      {"basn6a08.png", true},  {"basn4a16.png", true},  {"tbbn0g04.png", true},
      {"tp1n3p08.png", true},  {"tm3n3p02.png", true},  {"tp0n2c08.png", false},
  };
  for (const AlphaCase& c : cases) {
    PreviewBitmap bitmap = DecodeInto(kTestData + "/pngsuite/png/" + c.file, 32);
    EXPECT_EQ(bitmap.HasAlpha, c.has_alpha) << c.file;
  }
  // 16-bit greyscale: a left-to-right ramp must stay a ramp (no byte
  // swap, no truncation to the low byte).
  PreviewBitmap ramp = DecodeInto(kTestData + "/pngsuite/png/basn0g16.png", 32);
  ASSERT_EQ(ramp.Width, 32u);
  EXPECT_EQ(ramp.Pixels[0], ramp.Pixels[1]);
}

// A colour-managed preview of a profiled picture matches its sRGB twin.
TEST(ImageTestData, ColourProfilesAreConvertedToSrgb) {
  REQUIRE_TESTDATA("images/icc-jpeg");
  std::string folder = kTestData + "/images/icc-jpeg/";
  PreviewBitmap srgb = DecodeInto(folder + "img-parts-P1133897_sRGB.jpg", 64);
  PreviewBitmap adobe = DecodeInto(folder + "img-parts-P1133897_AdobeRGB.jpg", 64);
  PreviewBitmap untagged = DecodeInto(folder + "img-parts-P1133897.jpg", 64);
  double managed = MeanDifference(adobe, srgb);
  EXPECT_LT(managed, 3.0);
  EXPECT_LT(managed * 2, MeanDifference(untagged, srgb));

  struct Twin {
    const char* jpeg;
    const char* reference;
  };
  for (const Twin& twin :
       {Twin{"wide-gamut-rgb-to-gbr-test.jpg", "wide-gamut-rgb-to-gbr-test.png"},
        Twin{"wide-gamut-P3-sRGB-color-bars.jpg", "wide-gamut-P3-sRGB-color-bars.png"}}) {
    PreviewBitmap decoded = DecodeInto(folder + twin.jpeg, 64);
    PreviewBitmap reference = DecodeInto(folder + twin.reference, 64);
    EXPECT_LT(MeanDifference(decoded, reference), 6.0) << twin.jpeg;
  }

  // A large profile split over many segments is found and used.
  imaging::ImageHeader header;
  ASSERT_TRUE(imaging::ProbeImageFile(folder + "pillow-icc_profile_big.jpg", header));
  EXPECT_TRUE(header.has_icc_profile);
  DecodeInto(folder + "pillow-icc_profile_big.jpg", 64);
  DecodeInto(folder + "pillow-truncated_exif_dpi-GenericRGB.jpg", 64);
}

// The hopper photo comes in many containers; each one, upright, is the same
// picture as the plain GIF.
TEST(ImageTestData, OtherCodecsShowTheSamePicture) {
  REQUIRE_TESTDATA("images");
  std::string images = kTestData + "/images/";
  PreviewBitmap hopper = DecodeInto(images + "gif/pillow-hopper.gif", 48);
  ASSERT_EQ(hopper.Width, 48u);
  for (const char* file : {"webp/pillow-hopper_orientation_6.webp", "avif/pillow-hopper.avif",
                           "avif/pillow-hopper.heif", "tiff/pillow-hopper.iccprofile.tif",
                           "tiff/pillow-hopper_bigtiff.tif", "tiff/pillow-hopper_jpg.tif"}) {
    PreviewBitmap bitmap = DecodeInto(images + file, 48);
    ASSERT_EQ(bitmap.Width, 48u) << file;
    ASSERT_EQ(bitmap.Height, 48u) << file;
    EXPECT_LT(MeanDifference(bitmap, hopper), 8.0) << file;
  }
}

// HEIF carries its rotation and mirroring as properties that the decoder
// applies; an EXIF orientation in such a file must not turn it once more.
TEST(ImageTestData, HeifTransformsAreAppliedOnce) {
  REQUIRE_TESTDATA("images/avif");
  std::string avif = kTestData + "/images/avif/";
  PreviewBitmap plain = DecodeInto(avif + "pillow-rot0mir0.avif", 64);
  for (const char* file : {"pillow-rot1mir0.avif", "pillow-rot3mir1.avif"}) {
    PreviewBitmap bitmap = DecodeInto(avif + file, 64);
    ASSERT_EQ(bitmap.Width, plain.Width) << file;
    ASSERT_EQ(bitmap.Height, plain.Height) << file;
    EXPECT_LT(MeanDifference(bitmap, plain), 8.0) << file;
  }
}

TEST(ImageTestData, OtherCodecsDecodeOrFailCleanly) {
  REQUIRE_TESTDATA("images");
  struct CodecCase {
    const char* file;
    bool decodes;
    std::uint32_t width, height;  // in a 128 box
    bool has_alpha;
  };
  const CodecCase cases[] = {
      {"webp/image-rs-simple-rgb.webp", true, 100, 100, false},
      {"webp/image-rs-simple-gray.webp", true, 100, 100, false},
      {"webp/image-rs-2-color.webp", true, 128, 128, false},
      {"webp/image-rs-lossy_alpha.webp", true, 100, 100, true},
      {"webp/pillow-transparent.webp", true, 128, 96, true},
      {"webp/image-rs-anim.webp", true, 128, 128, true},
      {"webp/img-parts-P1133897_AdobeRGB.webp", true, 128, 91, false},
      {"gif/image-rs-interlaced.gif", true, 32, 32, false},
      {"gif/image-rs-oob.gif", true, 40, 40, true},
      {"gif/image-rs-sample_1.gif", true, 10, 10, false},
      {"gif/pillow-dispose_prev.gif", true, 100, 100, false},
      // A 65535 x 65535 frame on a 32 x 32 screen.
      {"gif/pillow-decompression_bomb.gif", false, 0, 0, false},
      {"tiff/pillow-multipage.tiff", true, 10, 10, false},
      // Stored 88 x 590 with orientation 6.
      {"tiff/pillow-g4_orientation_6.tif", true, 128, 19, false},
      {"tiff/image-rs-fax4.tiff", true, 128, 85, false},
      {"tiff/image-rs-l1.tiff", true, 100, 100, false},
      {"tiff/image-rs-rgb-3c-16b.tiff", true, 128, 123, false},
      {"tiff/pillow-16bit.cropped.tif", true, 64, 64, false},
      {"tiff/image-rs-ycbcr_jpeg_8bit.tif", true, 128, 96, false},
      {"heic/libheif-rainbow-451x461.heic", true, 125, 128, false},
      {"heic/libheif-with-alpha-512x512.heic", true, 128, 128, true},
      {"avif/pillow-transparency.avif", true, 64, 64, true},
      {"avif/pillow-icc_profile.avif", true, 57, 57, false},
      {"avif/pillow-xmp_tags_orientation.avif", true, 128, 105, false},
      {"ico/pillow-black_and_white.ico", true, 16, 16, false},
      {"ico/pillow-hopper_256x256.ico", true, 128, 128, false},  // size byte 0
      {"ico/image-rs-bmp-24bpp-mask.ico", true, 32, 32, true},
      {"ico/image-rs-bmp-32bpp-alpha.ico", true, 32, 32, true},
      {"ico/image-rs-png-32bpp-alpha.ico", true, 32, 32, true},
      {"ico/image-rs-multiple_entries_with_different_bit_depth.ico", true, 48, 48, true},
      {"ico/image-rs-truncated_mask_32bpp.ico", true, 64, 64, false},
      // The directory says 16 x 16; the entry's own header is huge.
      {"ico/pillow-decompression_bomb.ico", false, 0, 0, false},
  };
  for (const CodecCase& c : cases) {
    PreviewBitmap bitmap = DecodeInto(kTestData + "/images/" + c.file, 128, c.decodes);
    if (!c.decodes) continue;
    EXPECT_EQ(bitmap.Width, c.width) << c.file;
    EXPECT_EQ(bitmap.Height, c.height) << c.file;
    EXPECT_EQ(bitmap.HasAlpha, c.has_alpha) << c.file;
  }
}

// An icon's transparent pixels are premultiplied to zero, never left as
// coloured pixels with alpha 0 (which would draw as a dark fringe).
TEST(ImageTestData, IconTransparencyIsPremultiplied) {
  REQUIRE_TESTDATA("images/ico");
  PreviewBitmap bitmap = DecodeInto(kTestData + "/images/ico/image-rs-bmp-24bpp-mask.ico", 64);
  std::size_t transparent = 0;
  for (std::size_t i = 0; i < bitmap.Pixels.size(); i += 4) {
    if (bitmap.Pixels[i + 3] != 0) continue;
    ++transparent;
    EXPECT_EQ(bitmap.Pixels[i] | bitmap.Pixels[i + 1] | bitmap.Pixels[i + 2], 0) << i;
  }
  EXPECT_GT(transparent, 0u);
}

TEST(ImageTestData, BmpSuiteGoodFilesMatchTheirReferences) {
  REQUIRE_TESTDATA("images/bmp/bmpsuite");
  std::string suite = kTestData + "/images/bmp/bmpsuite/";
  std::vector<fs::path> good = FilesIn("images/bmp/bmpsuite/g", ".bmp");
  ASSERT_GE(good.size(), 20u);
  int compared = 0;
  for (const fs::path& file : good) {
    PreviewBitmap bitmap = DecodeInto(file.string(), 1024);
    EXPECT_FALSE(bitmap.HasAlpha) << file;
    fs::path reference = suite + "html/" + file.stem().string() + ".png";
    if (!fs::exists(reference)) continue;
    PreviewBitmap expected = DecodeInto(reference.string(), 1024);
    ASSERT_EQ(bitmap.Width, expected.Width) << file;
    ASSERT_EQ(bitmap.Height, expected.Height) << file;
    EXPECT_LT(MeanDifference(bitmap, expected), 1.0) << file;
    ++compared;
  }
  EXPECT_GE(compared, 10);

  // Variants of the same picture that the suite draws alike.
  PreviewBitmap pal8 = DecodeInto(suite + "g/pal8.bmp", 1024);
  for (const char* same :
       {"g/pal8topdown.bmp", "g/pal8rle.bmp", "g/pal8v4.bmp", "g/pal8v5.bmp", "g/pal8os2.bmp",
        "g/pal8-0.bmp", "q/pal8offs.bmp", "q/pal8oversizepal.bmp"}) {
    EXPECT_LT(MeanDifference(DecodeInto(suite + same, 1024), pal8), 1.0) << same;
  }
  PreviewBitmap rgb24 = DecodeInto(suite + "g/rgb24.bmp", 1024);
  for (const char* same : {"g/rgb32.bmp", "g/rgb32bf.bmp", "g/rgb24pal.bmp", "q/rgb32h52.bmp",
                           "q/rgb32bf-xbgr.bmp", "q/rgb32fakealpha.bmp"}) {
    EXPECT_LT(MeanDifference(DecodeInto(suite + same, 1024), rgb24), 1.0) << same;
  }
}

TEST(ImageTestData, BmpSuiteBadFilesFailCleanly) {
  REQUIRE_TESTDATA("images/bmp/bmpsuite");
  // These are broken beyond any reading; the rest of b/ holds wrong but
  // harmless numbers (density, file size, bits size, palette size, an index
  // past the palette) and may decode.
  const std::set<std::string> must_fail = {"badbitcount.bmp", "badheadersize.bmp", "badplanes.bmp",
                                           "badrle.bmp",      "badwidth.bmp",      "reallybig.bmp",
                                           "rletopdown.bmp",  "shortfile.bmp"};
  for (const fs::path& file : FilesIn("images/bmp/bmpsuite/b", ".bmp")) {
    PreviewBitmap bitmap;
    bool ok = DecodeImage(platform::FromUtf8(file.string()), 64, 64, PreviewJob{}, bitmap);
    if (must_fail.count(file.filename().string())) {
      EXPECT_FALSE(ok) << file;
    }
    EXPECT_EQ(bitmap.Empty(), !ok) << file;
  }
  // Questionable files either decode into a proper bitmap or fail cleanly.
  for (const std::string folder : {"images/bmp/bmpsuite/q", "images/bmp/image-rs"}) {
    for (const fs::path& file : FilesIn(folder, ".bmp")) {
      PreviewBitmap bitmap;
      bool ok = DecodeImage(platform::FromUtf8(file.string()), 64, 64, PreviewJob{}, bitmap);
      EXPECT_EQ(bitmap.Empty(), !ok) << file;
      if (ok) {
        EXPECT_EQ(bitmap.Pixels.size(), std::size_t{bitmap.Stride} * bitmap.Height);
      }
    }
  }
}

TEST(ImageTestData, BmpAlphaVariants) {
  REQUIRE_TESTDATA("images/bmp/bmpsuite");
  std::string suite = kTestData + "/images/bmp/bmpsuite/q/";
  // Alpha through bit fields: the same picture in two layouts.
  PreviewBitmap rgba32 = DecodeInto(suite + "rgba32.bmp", 1024);
  EXPECT_TRUE(rgba32.HasAlpha);
  EXPECT_LT(MeanDifference(DecodeInto(suite + "rgba32h56.bmp", 1024), rgba32), 1.0);
  EXPECT_TRUE(DecodeInto(suite + "rgba16-4444.bmp", 1024).HasAlpha);
  // Pixels an RLE stream skips are transparent.
  EXPECT_TRUE(DecodeInto(suite + "pal8rletrns.bmp", 1024).HasAlpha);
  // Scaled down, a BMP matches its reference scaled the same way, and
  // scaled alpha stays premultiplied (no colour above its alpha).
  std::string suite_g = kTestData + "/images/bmp/bmpsuite/";
  EXPECT_LT(MeanDifference(DecodeInto(suite_g + "g/rgb24.bmp", 50),
                           DecodeInto(suite_g + "html/rgb24.png", 50)),
            2.0);
  PreviewBitmap scaled = DecodeInto(suite + "rgba32.bmp", 50);
  ASSERT_EQ(scaled.Width, 50u);
  for (std::size_t i = 0; i < scaled.Pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) EXPECT_LE(scaled.Pixels[i + c], scaled.Pixels[i + 3]) << i;
  }
  // Image-rs's small samples: every layout of one picture looks the same.
  std::string small = kTestData + "/images/bmp/image-rs/";
  PreviewBitmap info24 = DecodeInto(small + "Info_R8_G8_B8_Top_Down.bmp", 64);
  for (const char* same : {"Info_8_Bit.bmp", "Info_8_Bit_Top_Down.bmp",
                           "Info_A8_R8_G8_B8_Top_Down.bmp", "V3_X8_R8_G8_B8_Top_Down.bmp"}) {
    EXPECT_LT(MeanDifference(DecodeInto(small + same, 64), info24), 1.0) << same;
  }
}

}  // namespace
}  // namespace velmora::preview
