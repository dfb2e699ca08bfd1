#include "preview/render/image_decoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "imaging/image_codec.h"
#include "platform/text.h"
#include "tests/preview/image_fixtures.h"

namespace velmora::preview {
namespace {

using testing_images::FixtureOptions;
using testing_images::PixelOf;
using testing_images::Rgba;
using testing_images::TempFolder;
using testing_images::WriteFixture;

bool Decode(const std::string& path, std::uint32_t box_width, std::uint32_t box_height,
            const PreviewJob& job, PreviewBitmap& bitmap) {
  return DecodeImage(platform::FromUtf8(path), box_width, box_height, job, bitmap);
}

TEST(CopyConvertedPixels, FillsTheBitmapAndFindsAlpha) {
  std::vector<std::uint8_t> opaque(3 * 2 * 4, 255);
  PreviewBitmap bitmap;
  ASSERT_TRUE(CopyConvertedPixels(opaque.data(), 3, 2, bitmap));
  EXPECT_EQ(bitmap.Width, 3u);
  EXPECT_EQ(bitmap.Height, 2u);
  EXPECT_EQ(bitmap.Stride, 12u);
  EXPECT_EQ(bitmap.Pixels, opaque);
  EXPECT_FALSE(bitmap.HasAlpha);

  // Only alpha bytes count: a colour byte of 254 is not transparency.
  std::vector<std::uint8_t> colour = opaque;
  colour[4] = 254;
  ASSERT_TRUE(CopyConvertedPixels(colour.data(), 3, 2, bitmap));
  EXPECT_FALSE(bitmap.HasAlpha);
  std::vector<std::uint8_t> last = opaque;
  last.back() = 254;
  ASSERT_TRUE(CopyConvertedPixels(last.data(), 3, 2, bitmap));
  EXPECT_TRUE(bitmap.HasAlpha);
}

TEST(CopyConvertedPixels, RefusesWhatTheBlockCannotHold) {
  std::vector<std::uint8_t> pixels(1024 * 1025 * 4, 255);
  PreviewBitmap bitmap;
  EXPECT_TRUE(CopyConvertedPixels(pixels.data(), 1024, 1024, bitmap));
  EXPECT_EQ(bitmap.Pixels.size(), kMaxPreviewPixelBytes);
  EXPECT_FALSE(CopyConvertedPixels(pixels.data(), 1024, 1025, bitmap));
  EXPECT_TRUE(bitmap.Empty());
  EXPECT_TRUE(bitmap.Pixels.empty());
  // Width over the limit with a single row, and a product that would wrap.
  EXPECT_FALSE(CopyConvertedPixels(pixels.data(), kMaxPreviewWidth + 1, 1, bitmap));
  EXPECT_FALSE(CopyConvertedPixels(pixels.data(), 0x40000000, 0x40000000, bitmap));
  EXPECT_TRUE(CopyConvertedPixels(pixels.data(), kMaxPreviewWidth, 1, bitmap));
}

// Four corners of distinct colours on grey, as stored in the file.
constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255},
    kWhite{255, 255, 255, 255}, kGrey{128, 128, 128, 255};

Rgba Corners(int x, int y, int width, int height, int corner) {
  bool left = x < corner, right = x >= width - corner;
  bool top = y < corner, bottom = y >= height - corner;
  if (top && left) return kRed;
  if (top && right) return kGreen;
  if (bottom && left) return kBlue;
  if (bottom && right) return kWhite;
  return kGrey;
}

// Compares a pixel with a colour within JPEG's error.
void ExpectColour(const PreviewBitmap& bitmap, std::uint32_t x, std::uint32_t y, Rgba want,
                  const std::string& where) {
  Rgba got = PixelOf(bitmap, x, y);
  EXPECT_NEAR(got.r, want.r, 40) << where;
  EXPECT_NEAR(got.g, want.g, 40) << where;
  EXPECT_NEAR(got.b, want.b, 40) << where;
  EXPECT_EQ(got.a, 255) << where;
}

struct OrientationCase {
  int orientation;
  // The stored corner that must appear at the top-left, top-right,
  // bottom-left and bottom-right of the upright picture.
  Rgba top_left, top_right, bottom_left, bottom_right;
};

TEST(DecodeImage, TurnsEveryExifOrientationUpright) {
  const OrientationCase cases[] = {
      {1, kRed, kGreen, kBlue, kWhite}, {2, kGreen, kRed, kWhite, kBlue},
      {3, kWhite, kBlue, kGreen, kRed}, {4, kBlue, kWhite, kRed, kGreen},
      {5, kRed, kBlue, kGreen, kWhite}, {6, kBlue, kRed, kWhite, kGreen},
      {7, kWhite, kGreen, kBlue, kRed}, {8, kGreen, kWhite, kRed, kBlue},
  };
  TempFolder folder;
  for (const OrientationCase& c : cases) {
    std::string path = folder.Path("o" + std::to_string(c.orientation) + ".jpg");
    FixtureOptions options;
    options.orientation = c.orientation;
    WriteFixture(
        path, 80, 40, [](int x, int y) { return Corners(x, y, 80, 40, 10); }, options);
    PreviewBitmap bitmap;
    ASSERT_TRUE(Decode(path, 1024, 1024, PreviewJob{}, bitmap)) << c.orientation;
    bool sideways = c.orientation >= 5;
    ASSERT_EQ(bitmap.Width, sideways ? 40u : 80u) << c.orientation;
    ASSERT_EQ(bitmap.Height, sideways ? 80u : 40u) << c.orientation;
    std::uint32_t r = bitmap.Width - 3, b = bitmap.Height - 3;
    std::string name = "orientation " + std::to_string(c.orientation);
    ExpectColour(bitmap, 2, 2, c.top_left, name + " top-left");
    ExpectColour(bitmap, r, 2, c.top_right, name + " top-right");
    ExpectColour(bitmap, 2, b, c.bottom_left, name + " bottom-left");
    ExpectColour(bitmap, r, b, c.bottom_right, name + " bottom-right");
  }
}

TEST(DecodeImage, IgnoresAnOrientationOutsideOneToEight) {
  TempFolder folder;
  std::string path = folder.Path("o9.jpg");
  FixtureOptions options;
  options.orientation = 6;
  WriteFixture(
      path, 80, 40, [](int x, int y) { return Corners(x, y, 80, 40, 10); }, options);
  testing_images::PatchJpegOrientation(path, 9);
  PreviewBitmap bitmap;
  ASSERT_TRUE(Decode(path, 1024, 1024, PreviewJob{}, bitmap));
  EXPECT_EQ(bitmap.Width, 80u);
  EXPECT_EQ(bitmap.Height, 40u);
  ExpectColour(bitmap, 2, 2, kRed, "top-left");
}

// A 4000 x 3000 photo taken with the camera turned: stored sideways, shown
// upright at 768 x 1024, both through the reduced-size decode (no profile)
// and through the full-size decode (a profile forces it).
TEST(DecodeImage, LargeSidewaysPhotoComesOutUpright) {
  TempFolder folder;
  for (bool profile : {false, true}) {
    std::string path = folder.Path(profile ? "profile.jpg" : "plain.jpg");
    FixtureOptions options;
    options.orientation = 6;
    options.srgb_profile = profile;
    WriteFixture(
        path, 4000, 3000, [](int x, int y) { return Corners(x, y, 4000, 3000, 400); }, options);
    imaging::ImageHeader header;
    ASSERT_TRUE(imaging::ProbeImageFile(path, header));
    EXPECT_EQ(header.has_icc_profile, profile);
    EXPECT_EQ(header.orientation, 6u);

    PreviewBitmap bitmap;
    ASSERT_TRUE(Decode(path, 1024, 1024, PreviewJob{}, bitmap)) << profile;
    ASSERT_EQ(bitmap.Width, 768u);
    ASSERT_EQ(bitmap.Height, 1024u);
    EXPECT_EQ(bitmap.Stride, 768u * 4);
    EXPECT_FALSE(bitmap.HasAlpha);
    std::string name = profile ? "with profile" : "without profile";
    ExpectColour(bitmap, 20, 20, kBlue, name + " top-left");
    ExpectColour(bitmap, 747, 20, kRed, name + " top-right");
    ExpectColour(bitmap, 20, 1003, kWhite, name + " bottom-left");
    ExpectColour(bitmap, 747, 1003, kGreen, name + " bottom-right");
    ExpectColour(bitmap, 384, 512, kGrey, name + " centre");
  }
}

// Scaling must keep edges where they are: a 4000 x 3000 picture split into
// dark and light quadrants at its centre comes out 1024 x 768 with the
// split at (512, 384) to within a pixel, through the reduced-size decode and
// its scaling by 1.95 as well as through the full-size decode (scaled by
// 3.9). A row read from the wrong strip or a scaler off by a tap would move
// the edge or smear it.
TEST(DecodeImage, ScalingKeepsEdgesInPlace) {
  TempFolder folder;
  for (bool profile : {false, true}) {
    std::string path = folder.Path(profile ? "quadrants-profile.jpg" : "quadrants.jpg");
    FixtureOptions options;
    options.srgb_profile = profile;
    WriteFixture(
        path, 4000, 3000,
        [](int x, int y) {
          std::uint8_t v = (x < 2000) == (y < 1500) ? 30 : 225;
          return Rgba{v, v, v, 255};
        },
        options);
    PreviewBitmap bitmap;
    ASSERT_TRUE(Decode(path, 1024, 1024, PreviewJob{}, bitmap)) << profile;
    ASSERT_EQ(bitmap.Width, 1024u);
    ASSERT_EQ(bitmap.Height, 768u);
    const std::string name = profile ? "full size" : "reduced size";
    auto dark = [&](std::uint32_t x, std::uint32_t y) {
      const Rgba p = PixelOf(bitmap, x, y);
      return (p.r + p.g + p.b) / 3 < 60;
    };
    auto light = [&](std::uint32_t x, std::uint32_t y) {
      const Rgba p = PixelOf(bitmap, x, y);
      return (p.r + p.g + p.b) / 3 > 195;
    };
    for (std::uint32_t y : {2u, 190u, 381u, 387u, 600u, 765u}) {
      const bool top = y < 384;
      for (std::uint32_t x : {2u, 300u, 510u, 514u, 800u, 1021u}) {
        const bool left = x < 512;
        const bool want_dark = left == top;
        EXPECT_TRUE(want_dark ? dark(x, y) : light(x, y)) << name << " at " << x << "," << y;
      }
    }
  }
}

TEST(DecodeImage, RefusesSourcesOverTheLimits) {
  TempFolder folder;
  auto grey = [](int, int) { return kGrey; };
  struct LimitCase {
    const char* name;
    int width, height;
    bool profile;
    PreviewJob job;
    bool accepted;
  };
  PreviewJob side;
  side.MaxImageSide = 1024;
  PreviewJob megapixel;
  megapixel.MaxImageMegapixels = 1;
  PreviewJob decode;
  decode.MaxDecodeMiB = 1;
  const LimitCase cases[] = {
      {"side.png", 1024, 10, false, side, true},
      {"side_over.png", 1025, 10, false, side, false},
      {"side_tall.png", 10, 1025, false, side, false},
      {"mp.png", 1000, 1000, false, megapixel, true},
      {"mp_over.png", 1001, 1000, false, megapixel, false},
      // The decode limit guards the full-size decode: PNG always takes it.
      {"decode.png", 512, 512, false, decode, true},
      {"decode_over.png", 513, 512, false, decode, false},
      // A JPEG without profile decodes at reduced size, so the full-size
      // limit does not apply; with a profile it does.
      {"decode_reduced.jpg", 1024, 1024, false, decode, true},
      {"decode_full.jpg", 1024, 1024, true, decode, false},
  };
  for (const LimitCase& c : cases) {
    std::string path = folder.Path(c.name);
    FixtureOptions options;
    options.srgb_profile = c.profile;
    WriteFixture(path, c.width, c.height, grey, options);
    PreviewBitmap bitmap;
    bitmap.Width = 7;  // a failed decode leaves no stale contents behind
    EXPECT_EQ(Decode(path, 256, 256, c.job, bitmap), c.accepted) << c.name;
    EXPECT_EQ(bitmap.Empty(), !c.accepted) << c.name;
  }
}

// The limits are checked from the header: a picture whose header announces
// a huge size but whose pixel data is missing is refused for its size, and
// the header alone is enough to know it.
TEST(DecodeImage, RefusesFromTheHeaderAlone) {
  // A PNG signature and an IHDR announcing 30000 x 30000 (900 MP), nothing
  // else: no pixel data exists to decode.
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&png](std::vector<std::uint8_t> data) {
    std::uint32_t length = static_cast<std::uint32_t>(data.size() - 4);
    for (int shift : {24, 16, 8, 0}) png.push_back(static_cast<std::uint8_t>(length >> shift));
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t byte : data) {
      crc ^= byte;
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    crc ^= 0xFFFFFFFF;
    png.insert(png.end(), data.begin(), data.end());
    for (int shift : {24, 16, 8, 0}) png.push_back(static_cast<std::uint8_t>(crc >> shift));
  };
  chunk({'I', 'H', 'D', 'R', 0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30, 8, 2, 0, 0, 0});
  chunk({'I', 'D', 'A', 'T'});  // empty: the header ends here
  TempFolder folder;
  std::string path = folder.Path("huge.png");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));

  imaging::ImageHeader header;
  ASSERT_TRUE(imaging::ProbeImageFile(path, header));
  EXPECT_EQ(header.width, 30000u);
  EXPECT_EQ(header.height, 30000u);
  EXPECT_EQ(header.loader, "pngload");
  PreviewBitmap bitmap;
  EXPECT_FALSE(Decode(path, 256, 256, PreviewJob{}, bitmap));
  EXPECT_TRUE(bitmap.Empty());
}

TEST(DecodeImage, AlphaIsPremultipliedAndReported) {
  TempFolder folder;
  FixtureOptions rgba;
  rgba.bands = 4;
  std::string opaque = folder.Path("opaque.png");
  WriteFixture(
      opaque, 4, 4,
      [](int, int) {
        return Rgba{200, 100, 50, 255};
      },
      rgba);
  std::string one = folder.Path("one.png");
  WriteFixture(
      one, 4, 4,
      [](int x, int y) {
        return Rgba{200, 100, 50, static_cast<std::uint8_t>(x == 3 && y == 3 ? 254 : 255)};
      },
      rgba);
  std::string half = folder.Path("half.png");
  WriteFixture(
      half, 4, 4,
      [](int, int) {
        return Rgba{200, 100, 50, 128};
      },
      rgba);

  PreviewBitmap bitmap;
  ASSERT_TRUE(Decode(opaque, 64, 64, PreviewJob{}, bitmap));
  EXPECT_FALSE(bitmap.HasAlpha);
  ASSERT_TRUE(Decode(one, 64, 64, PreviewJob{}, bitmap));
  EXPECT_TRUE(bitmap.HasAlpha);
  EXPECT_EQ(PixelOf(bitmap, 3, 3).a, 254);
  ASSERT_TRUE(Decode(half, 64, 64, PreviewJob{}, bitmap));
  Rgba p = PixelOf(bitmap, 1, 1);
  EXPECT_NEAR(p.r, 100, 1);
  EXPECT_NEAR(p.g, 50, 1);
  EXPECT_NEAR(p.b, 25, 1);
  EXPECT_EQ(p.a, 128);
}

// Scaling happens on premultiplied pixels: the colour of fully transparent
// pixels must not darken or tint the visible ones next to them.
TEST(DecodeImage, TransparentNeighboursLeaveNoHalo) {
  TempFolder folder;
  FixtureOptions rgba;
  rgba.bands = 4;
  std::string path = folder.Path("edge.png");
  // Vertical white stripes, 4 pixels wide, between invisible black ones.
  WriteFixture(
      path, 400, 40,
      [](int x, int) {
        return (x / 4) % 2 == 0 ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 0};
      },
      rgba);
  PreviewBitmap bitmap;
  ASSERT_TRUE(Decode(path, 133, 133, PreviewJob{}, bitmap));
  ASSERT_EQ(bitmap.Width, 133u);
  for (std::uint32_t x = 0; x < bitmap.Width; ++x) {
    Rgba p = PixelOf(bitmap, x, 5);
    // White over any alpha: premultiplied colour equals alpha.
    EXPECT_NEAR(p.r, p.a, 2) << x;
    EXPECT_LE(p.r, p.a) << x;
  }
}

// Names are taken as they are: a trailing "[...]" is part of the name, not
// a list of load options, and never leads to another file.
TEST(DecodeImage, ReadsTheFileByItsExactName) {
  TempFolder folder;
  std::string bracketed = folder.Path("photo.jpg[shrink=8]");
  WriteFixture(folder.Path("photo.jpg"), 80, 40,
               [](int x, int y) { return Corners(x, y, 80, 40, 10); });
  std::filesystem::rename(folder.Path("photo.jpg"), bracketed);
  PreviewBitmap bitmap;
  ASSERT_TRUE(Decode(bracketed, 1024, 1024, PreviewJob{}, bitmap));
  EXPECT_EQ(bitmap.Width, 80u);

  std::string decoy = folder.Path("real.jpg");
  WriteFixture(decoy, 80, 40, [](int x, int y) { return Corners(x, y, 80, 40, 10); });
  std::string text = folder.Path("real.jpg[0]");
  std::ofstream(text) << "not a picture";
  EXPECT_FALSE(Decode(text, 1024, 1024, PreviewJob{}, bitmap));
}

TEST(DecodeImage, FailsCleanlyOnWhatItCannotRead) {
  TempFolder folder;
  std::string text = folder.Path("notes.jpg");
  std::ofstream(text) << "not a picture at all\n";
  std::string empty = folder.Path("empty.png");
  std::ofstream(empty).flush();
  std::string svg = folder.Path("drawing.svg");
  std::ofstream(svg) << "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>";
  std::string truncated = folder.Path("cut.jpg");
  WriteFixture(truncated, 300, 300, [](int x, int y) {
    return Rgba{uint8_t(x), uint8_t(y), 0, 255};
  });
  std::filesystem::resize_file(truncated, std::filesystem::file_size(truncated) / 2);

  for (const std::string& path :
       {text, empty, svg, truncated, folder.Path("missing.png"), folder.Path("")}) {
    PreviewBitmap bitmap;
    EXPECT_FALSE(Decode(path, 64, 64, PreviewJob{}, bitmap)) << path;
    EXPECT_TRUE(bitmap.Empty()) << path;
  }
}

// A FIFO put where a picture was (after the file was looked at) must not
// hold the decoder in an open that waits for a writer.
TEST(DecodeImage, CodecRefusesAFifoWithoutWaiting) {
  TempFolder folder;
  const std::string fifo = folder.Path("photo.jpg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto probe = std::async(std::launch::async, [&] {
    imaging::ImageHeader header;
    imaging::ImageDecodeRequest request;
    request.width = request.height = 8;
    std::vector<std::uint8_t> pixels;
    return imaging::ProbeImageFile(fifo, header) || imaging::DecodeImageFile(fifo, request, pixels);
  });
  if (probe.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
    ADD_FAILURE() << "the codec waits for a writer of the FIFO";
    // Let the blocked open through so the test can end.
    for (int i = 0; i < 2; ++i) {
      const int writer = ::open(fifo.c_str(), O_WRONLY);
      if (writer >= 0) ::close(writer);
    }
  }
  EXPECT_FALSE(probe.get());
}

}  // namespace
}  // namespace velmora::preview
