// Pictures that fight back: orientation values of the wrong type, files that
// are not pictures at all (however large), and files another program
// shortens while they are decoded. The decoder answers each with a result
// and the process lives on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "imaging/exif_orientation.h"
#include "platform/text.h"
#include "preview/cache/cache_key.h"
#include "preview/cache/cache_store.h"
#include "preview/job/file_identity.h"
#include "preview/render/image_decoder.h"
#include "preview/render/picture_signature.h"
#include "tests/preview/image_fixtures.h"
#include "tests/preview/preview_test_support.h"

namespace velmora::preview {
namespace {

using testing_images::FixtureOptions;
using testing_images::Rgba;
using testing_images::TempFolder;
using testing_images::WriteFixture;

bool Decode(const std::string& path, const PreviewJob& job, PreviewBitmap& bitmap) {
  return DecodeImage(platform::FromUtf8(path), 1024, 1024, job, bitmap);
}

std::vector<std::uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// --- EXIF orientation -------------------------------------------------------

struct OrientationEntryCase {
  const char* name;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;
  bool turned;  // the 80 x 40 picture comes out 40 x 80
};

TEST(ExifOrientationRule, OnlyUnsignedShortOrLongOneToEightTurnsThePicture) {
  const OrientationEntryCase cases[] = {
      {"SHORT 6", 3, 1, 6, true},
      {"LONG 6", 4, 1, 6, true},
      {"SSHORT 6", 8, 1, 6, false},
      {"SLONG 6", 9, 1, 6, false},
      {"ASCII \"6\"", 2, 2, '6', false},
      {"LONG 65542 (6 in its low half)", 4, 1, 65542, false},
      {"SHORT 0", 3, 1, 0, false},
      {"SHORT 9", 3, 1, 9, false},
      {"SHORT with count 0", 3, 0, 6, false},
  };
  TempFolder folder;
  for (const OrientationEntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.Path("o.jpg");
    FixtureOptions options;
    options.orientation = 6;
    WriteFixture(
        path, 80, 40,
        [](int, int) {
          return Rgba{200, 40, 40, 255};
        },
        options);
    testing_images::RewriteJpegOrientationEntry(path, c.type, c.count, c.value);
    PreviewBitmap bitmap;
    ASSERT_TRUE(Decode(path, PreviewJob{}, bitmap));
    EXPECT_EQ(bitmap.Width, c.turned ? 40u : 80u);
    EXPECT_EQ(bitmap.Height, c.turned ? 80u : 40u);
  }
}

TEST(ExifOrientationRule, DamagedBlocksMeanUpright) {
  // II, 42, IFD at 8, one entry: tag 274 SHORT count 1 value 6.
  const std::vector<std::uint8_t> intel = {'I',  'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12,
                                           0x01, 3,   0,  1, 0, 0, 0, 6, 0, 0, 0};
  const std::vector<std::uint8_t> motorola = {'M',  'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01,
                                              0x12, 0,   3, 0,  0, 0, 1, 0, 6, 0, 0};
  std::vector<std::uint8_t> prefixed = {'E', 'x', 'i', 'f', 0, 0};
  prefixed.insert(prefixed.end(), intel.begin(), intel.end());
  EXPECT_EQ(imaging::ExifOrientation(intel), 6u);
  EXPECT_EQ(imaging::ExifOrientation(motorola), 6u);
  EXPECT_EQ(imaging::ExifOrientation(prefixed), 6u);

  std::vector<std::uint8_t> far_ifd = intel;
  far_ifd[4] = 0xF0;  // the first IFD lies past the end
  std::vector<std::uint8_t> many_entries = intel;
  many_entries[8] = 0xFF;  // 255 entries announced, one present, no tag 274 beyond it
  many_entries[10] = 0x13;
  std::vector<std::uint8_t> cut(intel.begin(), intel.begin() + 19);  // value half missing
  std::vector<std::uint8_t> bad_magic = intel;
  bad_magic[2] = 43;
  for (const auto& damaged : {far_ifd, many_entries, cut, bad_magic, std::vector<std::uint8_t>{}}) {
    EXPECT_EQ(imaging::ExifOrientation(damaged), 1u);
  }
}

// --- Which decoder may look at a file ---------------------------------------

TEST(PictureSignature, FirstBytesDecide) {
  struct Case {
    std::string head;
    PictureSignature want;
  };
  using std::string_literals::operator""s;
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0"s, PictureSignature::Codec},
      {"\x89PNG\r\n\x1A\n"s, PictureSignature::Codec},
      {"GIF89a"s, PictureSignature::Codec},
      {"RIFF\x10\0\0\0WEBPVP8 "s, PictureSignature::Codec},
      {"RIFF\x10\0\0\0WAVEfmt "s, PictureSignature::None},
      {"II*\0"s, PictureSignature::Codec},
      {"MM\0*"s, PictureSignature::Codec},
      {"\0\0\0\x18"
       "ftypheic\0\0\0\0mif1heic"s,
       PictureSignature::Codec},
      {"\0\0\0\x1C"
       "ftypavif\0\0\0\0avifmif1miaf"s,
       PictureSignature::Codec},
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0mif1avc1"s,
       PictureSignature::Codec},
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0isomavc1"s,
       PictureSignature::None},  // a video
      {"BM\x36\0\0\0\0\0\0\0\x36\0\0\0"s, PictureSignature::Dib},
      {"\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0"s, PictureSignature::Dib},
      {"CD001"s, PictureSignature::None},
      {std::string(64, '\0'), PictureSignature::None},
      {""s, PictureSignature::None},
  };
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.head.data());
    EXPECT_EQ(SignatureOf({bytes, c.head.size()}), c.want) << c.head;
  }
}

// A 4 GiB sparse file that is no picture, and one that starts like a JPEG
// but is larger than the file-size limit: both refused after a short read,
// through the decoder and through a whole cache fill.
TEST(DecodeImage, LargeFilesAreRefusedWithoutBeingRead) {
  TempFolder folder;
  const std::string iso = folder.Path("disk.iso");
  const std::string jpeg = folder.Path("huge.jpg");
  for (const std::string& path : {iso, jpeg}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    if (path == jpeg) {
      ASSERT_EQ(::write(fd, "\xFF\xD8\xFF\xE0", 4), 4);
    }
    ASSERT_EQ(::ftruncate(fd, 4LL << 30), 0);
    ::close(fd);
  }
  const std::string cache = folder.Path("preview-cache-v1");
  for (const std::string& path : {iso, jpeg}) {
    SCOPED_TRACE(path);
    PreviewJob job;
    job.Path = platform::FromUtf8(path);
    job.CacheDirectory = platform::FromUtf8(cache);
    const std::uint64_t before = testing::BytesReadSoFar();
    PreviewBitmap bitmap;
    EXPECT_FALSE(Decode(path, job, bitmap));
    FileIdentity identity;
    ASSERT_TRUE(GetFileIdentity(job.Path, &identity));
    PreviewStatus status = PreviewStatus::Ready;
    EXPECT_FALSE(FillCache(job, identity, &status));
    EXPECT_EQ(status, PreviewStatus::Failed);
    EXPECT_LT(testing::BytesReadSoFar() - before, 4u << 20);
  }
}

// A picture cut in half fails on every path through the decoder (reduced-size
// load, scaling, straight read): a loader's error is never turned into a
// picture with a grey or black lower half.
TEST(DecodeImage, TruncatedPicturesFailOnEveryPath) {
  TempFolder folder;
  auto texture = [](int x, int y) {
    return Rgba{static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 5),
                static_cast<std::uint8_t>(x ^ y), 255};
  };
  struct Case {
    const char* name;
    int width, height;
    std::uint32_t box;
  };
  const Case cases[] = {
      {"shrunk.jpg", 2400, 1800, 256}, {"scaled.jpg", 900, 700, 500},
      {"whole.jpg", 600, 400, 1024},   {"scaled.png", 900, 700, 300},
      {"whole.png", 600, 400, 1024},   {"scaled.webp", 900, 700, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.Path(c.name);
    WriteFixture(path, c.width, c.height, texture);
    PreviewBitmap bitmap;
    ASSERT_TRUE(DecodeImage(platform::FromUtf8(path), c.box, c.box, PreviewJob{}, bitmap));
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    EXPECT_FALSE(DecodeImage(platform::FromUtf8(path), c.box, c.box, PreviewJob{}, bitmap));
  }
}

// A cache file larger than MaxImageFileMiB but within MaxPreviewKiB is a
// valid preview: it is served, not refused and deleted.
TEST(LookupCache, ServesCacheFilesAboveThePictureFileLimit) {
  TempFolder folder;
  const std::string file = folder.Path("photo.png");
  WriteFixture(file, 10, 10, [](int, int) { return Rgba{1, 2, 3, 255}; });
  PreviewJob job;
  job.Path = platform::FromUtf8(file);
  job.CacheDirectory = platform::FromUtf8(folder.Path("preview-cache-v1"));
  job.Width = job.Height = 1024;
  job.MaxImageFileMiB = 1;
  job.MaxPreviewKiB = 2048;
  ASSERT_TRUE(EnsureCacheDirectory(job.CacheDirectory));
  FileIdentity identity;
  ASSERT_TRUE(GetFileIdentity(job.Path, &identity));
  const std::string cached = platform::ToUtf8(job.CacheDirectory) + "/" +
                             platform::ToUtf8(ComputeCacheKey(job, identity)) + ".png";
  auto noise = [](int x, int y) {
    const std::uint32_t h =
        static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u;
    return Rgba{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 9),
                static_cast<std::uint8_t>(h >> 17), 255};
  };
  WriteFixture(cached, 700, 700, noise);
  const auto size = std::filesystem::file_size(cached);
  ASSERT_GT(size, 1u << 20);
  ASSERT_LE(size, 2048u * 1024);
  PreviewBitmap bitmap;
  EXPECT_TRUE(LookupCache(job, identity, bitmap));
  EXPECT_EQ(bitmap.Width, 700u);
  EXPECT_TRUE(std::filesystem::exists(cached));
}

// --- Files that shrink under the decoder ------------------------------------

// Pictures whose loaders read the whole file at once: the ones a mapping of
// the file would have served. Large enough that a decode takes a while.
struct ShrinkFixture {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

std::vector<ShrinkFixture> ShrinkFixtures(const TempFolder& folder) {
  std::vector<ShrinkFixture> fixtures;
  // Noise, so that no codec makes the file small; eight colours for the GIF,
  // whose encoder would otherwise spend seconds choosing a palette.
  auto noise = [](int x, int y, bool few_colours) {
    std::uint32_t h =
        static_cast<std::uint32_t>(x) * 2654435761u ^ static_cast<std::uint32_t>(y) * 40503u;
    h ^= h >> 13;
    if (few_colours) h = (h & 1 ? 0xFF : 0) | (h & 2 ? 0xFF00 : 0) | (h & 4 ? 0xFF0000 : 0);
    return Rgba{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
                static_cast<std::uint8_t>(h >> 16), 255};
  };
  for (const std::string name : {"big.webp", "big.gif", "big.png", "big.jpg"}) {
    const std::string path = folder.Path(name);
    const bool gif = name.ends_with(".gif");
    WriteFixture(path, 700, 700, [&](int x, int y) { return noise(x, y, gif); });
    fixtures.push_back({name, ReadAll(path)});
  }
  const std::string heic =
      std::string(VELMORA_TESTDATA) + "/images/heic/libheif-rainbow-451x461.heic";
  if (std::filesystem::exists(heic)) fixtures.push_back({"rainbow.heic", ReadAll(heic)});
  return fixtures;
}

// Another thread flips the file between 200 bytes and its whole self while
// the decoder reads it, over and over, on the same inode, as a program
// rewriting it in place would. Every decode returns with a result; a loader
// reading a mapping of the file would die of SIGBUS here (the test runner
// runs each test in a process of its own, so that ends only this test).
TEST(DecodeImage, FilesShrinkingDuringTheDecodeNeverEndTheProcess) {
  TempFolder folder;
  for (const ShrinkFixture& fixture : ShrinkFixtures(folder)) {
    SCOPED_TRACE(fixture.name);
    const std::string path = folder.Path("flip-" + fixture.name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
      while (!stop) {
        if (::pwrite(fd, fixture.bytes.data(), fixture.bytes.size(), 0) < 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (::ftruncate(fd, 200) != 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    int decodes = 0;
    while (std::chrono::steady_clock::now() < end || decodes < 3) {
      PreviewBitmap bitmap;
      Decode(path, PreviewJob{}, bitmap);
      ++decodes;
    }
    stop = true;
    flipper.join();
    ::close(fd);
  }
}

}  // namespace
}  // namespace velmora::preview
