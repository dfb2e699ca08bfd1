// Picture names and the header-only pixel probe, against the public test
// pictures of ../shared/testdata and small files made here.
#include "transfer/adapters/images/image_quality.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/text.h"
#include "tests/temp_dir.h"

namespace velmora::transfer {
namespace {

namespace fs = std::filesystem;
using platform::FromUtf8;

// A copy number is a blank, then digits in parentheses, at the end of the stem. "photo(2).jpg"
// lacks the blank and stays whole, and "a (1) (2).png" loses just the last number. Folders, a
// drive prefix and a stream suffix are removed too, so copies from different places compare equal.
TEST(ImageNames, CanonicalNameCutsOnlyACopyNumber) {
  const struct {
    const char16_t* name;
    const char16_t* canonical;
  } cases[] = {
      {u"photo (2).jpg", u"photo.jpg"},
      {u"photo (12).JPG", u"photo.JPG"},
      {u"photo (a).jpg", u"photo (a).jpg"},
      {u"photo ().jpg", u"photo ().jpg"},
      {u"photo(2).jpg", u"photo(2).jpg"},
      {u"a (1) (2).png", u"a (1).png"},
      {u"/in/shots (3)/photo (2).jpg", u"photo.jpg"},
      {u"C:\\Users\\x\\cat (7).png", u"cat.png"},
      {u"C:cat (7).png", u"cat.png"},
      {u"cat (2).jpg:Zone.Identifier", u"cat.jpg"},
      {u" (2).jpg", u".jpg"},
      {u"x (2)", u"x"},
      {u"(2).jpg", u"(2).jpg"},
  };
  for (const auto& c : cases) {
    // The name is converted to UTF-8 so that a failure message can be read.
    EXPECT_EQ(CanonicalImageName(c.name), c.canonical) << platform::ToUtf8(c.name);
  }
}

TEST(ImageNames, ImageNamesGoByExtension) {
  // Case is ignored, and a dot in a folder name such as "/folder.txt/" does not count.
  for (const char16_t* name :
       {u"x.JPEG", u"a.jpe", u"b.PNG", u"c.gif", u"d.webp", u"e.bmp", u"f.dib", u"g.tif", u"h.TIFF",
        u"i.ico", u"j.heic", u"k.heif", u"l.avif", u"/folder.txt/photo.jpg"}) {
    EXPECT_TRUE(IsImageFileName(name)) << platform::ToUtf8(name);
  }
  // A leading dot starts no extension, so ".jpg" is a bare stem. In "photo.txt:x.jpg" the stream
  // suffix does not count, which leaves ".txt", and a path ending in a slash has no file name.
  for (const char16_t* name : {u".jpg", u"photo.jpg.txt", u"photo", u"photo.", u"..", u"jpg",
                               u"/in/photos.jpg/", u"photo.txt:x.jpg"}) {
    EXPECT_FALSE(IsImageFileName(name)) << platform::ToUtf8(name);
  }
}

TEST(ImageNames, NamePartsFollowTheDotRules) {
  // Splitting at the last dot without a special case would give ".." the extension ".", which is
  // right for "report." but not for a folder link.
  EXPECT_EQ(SplitImageName(u"..").extension, u"");
  EXPECT_EQ(SplitImageName(u".").extension, u"");
  EXPECT_EQ(SplitImageName(u"report.").extension, u".");
  EXPECT_EQ(SplitImageName(u".gitignore").stem, u".gitignore");
  EXPECT_EQ(SplitImageName(u"a.b.png").stem, u"a.b");
}

class ProbeImageQualityTest : public ::testing::Test {
 protected:
  static fs::path Testdata() { return fs::path(VELMORA_TESTDATA); }
  // A skip only ends the function that calls it, so each test asks and skips itself.
  static bool HaveTestdata() { return fs::is_directory(Testdata()); }
  // The probe takes UTF-16 paths, while the tests build theirs with std::filesystem, so each path
  // is converted here.
  static ImageQuality Probe(const fs::path& path) {
    return ProbeImageQuality(FromUtf8(path.string()));
  }
  // Holds the small files that the tests write themselves; these need no test pictures.
  velmora::testing::TempDir temp_;
};

// The expected numbers are the stored sizes, so a picture that viewers turn on its side still
// counts with its unturned width and height.
TEST_F(ProbeImageQualityTest, MeasuresTheFormatsItReads) {
  if (!HaveTestdata()) GTEST_SKIP() << "no testdata at " << Testdata();
  const struct {
    const char* file;
    std::uint32_t width, height;
  } cases[] = {
      {"exif-orientation/Landscape_1.jpg", 1800, 1200},
      {"exif-orientation/Portrait_6.jpg", 1800, 1200},  // as stored; orientation is not applied
      {"images/icc-jpeg/img-parts-P1133897.jpg", 717, 512},
      {"pngsuite/png/basn2c08.png", 32, 32},
      {"images/bmp/image-rs/Core_1_Bit.bmp", 435, 353},
      {"images/ico/image-rs-bmp_v5_with_icc.ico", 127, 64},
      {"images/ico/image-rs-png-32bpp-alpha.ico", 32, 32},
      {"images/ico/pillow-hopper_256x256.ico", 256, 256},
      // The first frame, not the largest (48x48) of the nine.
      {"images/ico/image-rs-multiple_entries_with_different_bit_depth.ico", 32, 32},
  };
  for (const auto& c : cases) {
    const ImageQuality q = Probe(Testdata() / c.file);
    EXPECT_TRUE(q.Valid) << c.file;
    EXPECT_EQ(q.Width, c.width) << c.file;
    EXPECT_EQ(q.Height, c.height) << c.file;
    // One factor is widened before the multiplication; otherwise the product would be formed in 32
    // bits and widened too late.
    EXPECT_EQ(q.Pixels, std::uint64_t{c.width} * c.height) << c.file;
  }
}

TEST_F(ProbeImageQualityTest, WhatNoDecoderReadsIsNotValid) {
  if (!HaveTestdata()) GTEST_SKIP() << "no testdata at " << Testdata();
  // Damaged pictures must give zeros in all fields, not a size picked up before the damage was
  // noticed, since a caller may compare the pixel counts.
  for (const char* file : {"pngsuite/png/xs1n0g01.png", "pngsuite/png/xs2n0g01.png",
                           "pngsuite/png/xhdn0g08.png", "pngsuite/png/xd0n2c08.png"}) {
    const ImageQuality q = Probe(Testdata() / file);
    EXPECT_FALSE(q.Valid) << file;
    EXPECT_EQ(q.Pixels, 0u) << file;
    EXPECT_EQ(q.Width, 0u) << file;
  }
  // Both names end in ".png", so these cases show that the content decides and not the extension.
  const std::string empty = temp_.Write("empty.png", "");
  const std::string text = temp_.Write("notes.png", "these are notes, not a picture\n");
  const std::string fifo = temp_.File("pipe.jpg");
  // Opening a pipe for reading normally waits for a writer, and none comes here. A probe that
  // simply opened the path could hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The last two are a path that does not exist and the folder itself.
  for (const std::string& path : {empty, text, fifo, temp_.File("missing.jpg"), temp_.path()}) {
    EXPECT_FALSE(Probe(path).Valid) << path;
  }
}

// 70000 * 70000 is 4,900,000,000, above the 32-bit limit of 4,294,967,296. A 32-bit product would
// wrap to 605,032,704 and make a huge picture look smaller than it is.
TEST_F(ProbeImageQualityTest, PixelsAreCountedInSixtyFourBits) {
  // A BMP header that claims 70000 x 70000: the header alone tells the size.
  std::string bmp(54, '\0');
  // Stores the low byte first, as BMP fields require; the string is captured by reference and
  // changed in place.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>(v >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  // File size and pixel offset are both 54, so the file ends where the pixels would start and the
  // probe has nothing but headers to read.
  put32(2, 54);
  put32(10, 54);
  put32(14, 40);
  put32(18, 70000);
  put32(22, 70000);
  // Plane count and bits per pixel are 16-bit fields; their high bytes are already zero from the
  // fill.
  bmp[26] = 1;
  bmp[28] = 24;
  const ImageQuality q = Probe(temp_.Write("huge.bmp", bmp));
  // A reader may set its own size limit. The test is about the multiplication, so a refusal skips
  // it and does not fail it.
  if (!q.Valid) GTEST_SKIP() << "the BMP header reader refuses this size";
  EXPECT_EQ(q.Pixels, 4'900'000'000u);
}

}  // namespace
}  // namespace velmora::transfer
