// The desktop's thumbnails: the cache entries and their validity, the
// thumbnailer command line, generation through registered thumbnailers
// (the system's and small ones registered here for the test), the alpha
// rule, and the interactive PDF path that ends in the preview cache.
#include "preview/render/shell_thumbnail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "documents/thumbnails.h"
#include "imaging/image_codec.h"
#include "preview/job/file_identity.h"
#include "preview/job/preview_file.h"
#include "tests/preview/image_fixtures.h"
#include "tests/preview/pdf_fixtures.h"
#include "tests/preview/preview_test_support.h"

namespace velmora::preview {
namespace {

namespace fs = std::filesystem;
using testing_images::FixtureOptions;
using testing_images::Rgba;
using testing_images::WriteFixture;

constexpr bool kCacheOnly = true;
constexpr bool kGenerating = false;

// Points an environment variable elsewhere for one test.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Every test gets a desktop cache and a user data folder of its own, so
// that neither the user's thumbnails nor another test's are seen.
class ShellThumbnailTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    cache_.emplace("XDG_CACHE_HOME", (root() / "cache").string());
    data_.emplace("XDG_DATA_HOME", (root() / "data").string());
  }
  void TearDown() override {
    data_.reset();
    cache_.reset();
    TempFolderTest::TearDown();
  }

  void RegisterThumbnailer(const std::string& name, const std::string& exec,
                           const std::string& mime_types) {
    Write("data/thumbnailers/" + name + ".thumbnailer",
          "[Thumbnailer Entry]\nExec=" + exec + "\nMimeType=" + mime_types + "\n");
  }

  fs::path Picture(const std::string& name, int bands, std::uint8_t alpha = 255) {
    const fs::path path = root() / name;
    FixtureOptions options;
    options.bands = bands;
    WriteFixture(
        path.string(), 300, 200,
        [alpha](int x, int) {
          return Rgba{static_cast<std::uint8_t>(x % 256), 90, 160, alpha};
        },
        options);
    return path;
  }

  // The thumbnails in the desktop's cache; with `failures`, the failure
  // entries instead.
  std::vector<fs::path> CacheEntries(bool failures = false) const {
    std::vector<fs::path> entries;
    const fs::path folder = root() / "cache" / "thumbnails";
    if (!fs::exists(folder)) return entries;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
      const bool failure = item.path().parent_path() == folder / "fail" / "velmora";
      if (item.is_regular_file() && failure == failures) entries.push_back(item.path());
    }
    return entries;
  }

 private:
  std::optional<ScopedEnvironment> cache_;
  std::optional<ScopedEnvironment> data_;
};

TEST(ThumbnailerCommandTest, FieldCodesFillWholeArgumentsWithoutAShell) {
  const platform::ThumbnailerFields fields{"/in/a b;rm -rf ~.pdf", "file:///in/a%20b.pdf",
                                           "/out/t.png", 256};
  struct Case {
    const char* exec;
    std::optional<std::vector<std::string>> argv;
  };
  const Case cases[] = {
      {"evince-thumbnailer -s %s %u %o",
       std::vector<std::string>{"evince-thumbnailer", "-s", "256", "file:///in/a%20b.pdf",
                                "/out/t.png"}},
      {"gsf-office-thumbnailer -i %i -o %o -s %s",
       std::vector<std::string>{"gsf-office-thumbnailer", "-i", "/in/a b;rm -rf ~.pdf", "-o",
                                "/out/t.png", "-s", "256"}},
      {"\"/opt/my tools/thumb\" --size=%s %%i %o",
       std::vector<std::string>{"/opt/my tools/thumb", "--size=256", "%i", "/out/t.png"}},
      {"thumb %i", std::nullopt},       // nowhere to write
      {"thumb %x %o", std::nullopt},    // unknown field code
      {"thumb %o %", std::nullopt},     // dangling "%"
      {"thumb \"%i %o", std::nullopt},  // unbalanced quote
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec);
    EXPECT_EQ(platform::ExpandThumbnailerCommand(c.exec, fields), c.argv);
  }
}

TEST(ThumbnailPngTest, TextChunksAddedAreReadBackAndThePictureStillDecodes) {
  std::vector<std::uint8_t> bgra(8 * 4 * 4, 200);
  std::vector<std::uint8_t> png;
  ASSERT_TRUE(platform::EncodePngMemory(bgra.data(), 8, 4, false, png));
  const auto tagged = platform::AddPngText(
      png, {{"Thumb::URI", "file:///a%20b.pdf"}, {"Thumb::MTime", "1700000000"}});
  const auto text = platform::ReadPngText(tagged);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->at("Thumb::URI"), "file:///a%20b.pdf");
  EXPECT_EQ(text->at("Thumb::MTime"), "1700000000");
  platform::ImageHeader header;
  ASSERT_TRUE(platform::ProbeImageMemory(tagged, header));
  std::vector<std::uint8_t> decoded;
  EXPECT_TRUE(platform::DecodeImageMemory(tagged, {8, 4, 1, false, false}, decoded));

  const std::vector<std::uint8_t> not_png = {'G', 'I', 'F', '8'};
  EXPECT_FALSE(platform::ReadPngText(not_png).has_value());
  EXPECT_TRUE(platform::AddPngText(not_png, {{"k", "v"}}).empty());
  const std::vector<std::uint8_t> cut(png.begin(), png.begin() + 20);
  EXPECT_FALSE(platform::ReadPngText(cut).has_value());
}

TEST(ThumbnailFlavourTest, BoxesMapOntoTheStandardSizes) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {96, "normal"},   {128, "normal"},   {129, "large"},     {256, "large"},
      {512, "x-large"}, {513, "xx-large"}, {4096, "xx-large"},
  };
  for (const auto& [side, folder] : cases) {
    EXPECT_EQ(platform::FlavourForBox(side).folder, folder) << side;
  }
}

TEST_F(ShellThumbnailTest, GeneratedThumbnailIsCachedAndServedWhileTheFileIsUnchanged) {
  RegisterThumbnailer("copy", "cp %i %o", "image/png;");
  const fs::path picture = Picture("photo.png", 4);
  PreviewBitmap bitmap;
  EXPECT_FALSE(ShellThumbnail(U16(picture), 256, 256, kCacheOnly, bitmap));

  ASSERT_TRUE(ShellThumbnail(U16(picture), 256, 256, kGenerating, bitmap));
  EXPECT_EQ(bitmap.Width, 256u);
  EXPECT_EQ(bitmap.Height, 170u);
  const auto entries = CacheEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].parent_path().filename(), "large");
  EXPECT_EQ(fs::status(entries[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(entries[0].parent_path()).permissions(), fs::perms::owner_all);

  bitmap.Clear();
  ASSERT_TRUE(ShellThumbnail(U16(picture), 256, 256, kCacheOnly, bitmap));
  EXPECT_EQ(bitmap.Width, 256u);
  // A smaller box is served from the larger entry; a larger box is not.
  ASSERT_TRUE(ShellThumbnail(U16(picture), 100, 100, kCacheOnly, bitmap));
  EXPECT_EQ(bitmap.Width, 100u);
  EXPECT_FALSE(ShellThumbnail(U16(picture), 512, 512, kCacheOnly, bitmap));

  // Another modification time makes the entry stale.
  testing::SetTimes(picture, 1'600'000'000, 1'600'000'000);
  EXPECT_FALSE(ShellThumbnail(U16(picture), 256, 256, kCacheOnly, bitmap));
  EXPECT_TRUE(bitmap.Empty());
}

TEST_F(ShellThumbnailTest, AlphaIsKeptOnlyWhenTheThumbnailCarriesSome) {
  RegisterThumbnailer("copy", "cp %i %o", "image/png;");
  struct Case {
    const char* name;
    int bands;
    std::uint8_t alpha;
    bool has_alpha;
  };
  const Case cases[] = {
      {"rgb.png", 3, 255, false},
      {"opaque-rgba.png", 4, 255, true},
      {"translucent.png", 4, 128, true},
      {"zero-alpha.png", 4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewBitmap bitmap;
    ASSERT_TRUE(
        ShellThumbnail(U16(Picture(c.name, c.bands, c.alpha)), 128, 128, kGenerating, bitmap));
    EXPECT_EQ(bitmap.HasAlpha, c.has_alpha);
    if (!c.has_alpha) {
      // Made opaque with the colours it carries: a thumbnail whose alpha
      // is all zero still shows its picture, never a black square.
      for (std::size_t i = 3; i < bitmap.Pixels.size(); i += 4) {
        ASSERT_EQ(bitmap.Pixels[i], 255);
        ASSERT_NEAR(bitmap.Pixels[i - 3], 160, 2) << "blue at " << i / 4;
        ASSERT_NEAR(bitmap.Pixels[i - 2], 90, 2) << "green at " << i / 4;
      }
    }
  }
}

TEST_F(ShellThumbnailTest, NoThumbnailWithoutAWorkingThumbnailer) {
  RegisterThumbnailer("fails", "false %o", "image/png;");
  RegisterThumbnailer("writes-nothing", "true %o", "image/gif;");
  RegisterThumbnailer("writes-text", "cp %i %o", "text/plain;");
  const fs::path files[] = {
      Picture("photo.png", 4),
      Write("anim.gif", "GIF89a not really"),
      Write("notes.txt", "plain text is not a PNG"),
      Write("unknown.velmora-unknown", std::string("\x01\x02\x03\x04", 4)),
      root() / "missing.png",
      root(),
  };
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    PreviewBitmap bitmap;
    EXPECT_FALSE(ShellThumbnail(U16(file), 128, 128, kGenerating, bitmap));
    EXPECT_TRUE(bitmap.Empty());
  }
  EXPECT_TRUE(CacheEntries().empty());
  // The three that ran and failed are recorded; nothing ran for the rest.
  EXPECT_EQ(CacheEntries(/*failures=*/true).size(), 3u);
}

TEST_F(ShellThumbnailTest, FailureIsNotRetriedUntilTheFileChanges) {
  const fs::path picture = Picture("photo.png", 3);
  RegisterThumbnailer("copy", "false %o", "image/png;");
  PreviewBitmap bitmap;
  EXPECT_FALSE(ShellThumbnail(U16(picture), 128, 128, kGenerating, bitmap));
  const auto failures = CacheEntries(/*failures=*/true);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(fs::status(failures[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A thumbnailer that would work now is not asked while the file is as it was.
  RegisterThumbnailer("copy", "cp %i %o", "image/png;");
  EXPECT_FALSE(ShellThumbnail(U16(picture), 128, 128, kGenerating, bitmap));
  testing::SetTimes(picture, 1'600'000'000, 1'600'000'000);
  EXPECT_TRUE(ShellThumbnail(U16(picture), 128, 128, kGenerating, bitmap));
}

TEST_F(ShellThumbnailTest, ThumbnailerThatRunsTooLongIsStopped) {
  RegisterThumbnailer("slow", "sh -c \"sleep 30\" %o", "image/png;");
  const fs::path picture = Picture("photo.png", 3);
  std::vector<std::uint8_t> png;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::GenerateThumbnail(U16(picture), 128, png, std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(png.empty());
  EXPECT_TRUE(CacheEntries().empty());
  EXPECT_EQ(CacheEntries(/*failures=*/true).size(), 1u);
}

TEST_F(ShellThumbnailTest, FileNameNeverBecomesACommand) {
  RegisterThumbnailer("copy", "cp %i %o", "image/png;");
  const char* names[] = {"a; touch injected; .png", "$(touch injected).png", "`touch injected`.png",
                         "-rf.png"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    PreviewBitmap bitmap;
    EXPECT_TRUE(ShellThumbnail(U16(Picture(name, 3)), 128, 128, kGenerating, bitmap));
  }
  EXPECT_FALSE(fs::exists(root() / "injected"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "injected"));
}

// The system's PDF thumbnailer, as setup installs it: the first request
// makes the thumbnail and fills the preview cache, the next finds the
// cached preview, and without that the desktop's cached thumbnail.
TEST_F(ShellThumbnailTest, InteractivePdfPathFillsBothCaches) {
  if (!fs::exists("/usr/share/thumbnailers/evince.thumbnailer")) {
    GTEST_SKIP() << "no PDF thumbnailer installed";
  }
  const fs::path pdf = Write("letter.pdf", testing::MakePdf({testing::PdfPage{}}));
  fs::create_directories(root() / "previews");
  PreviewJob job;
  job.Path = U16(pdf);
  job.Width = 256;
  job.Height = 256;
  job.CacheDirectory = U16(root() / "previews" / "preview-cache-v1");

  PreviewBitmap bitmap;
  PreviewSource source = PreviewSource::None;
  ASSERT_EQ(PreviewFile(job, bitmap, source), PreviewStatus::Ready);
  EXPECT_EQ(source, PreviewSource::ShellDocument);
  EXPECT_EQ(CacheEntries().size(), 1u);
  ASSERT_EQ(std::distance(fs::directory_iterator(root() / "previews" / "preview-cache-v1"),
                          fs::directory_iterator()),
            1);

  ASSERT_EQ(PreviewFile(job, bitmap, source), PreviewStatus::Ready);
  EXPECT_EQ(source, PreviewSource::CachedDocument);
  EXPECT_EQ(bitmap.Width, 197u);
  EXPECT_EQ(bitmap.Height, 256u);

  fs::remove_all(root() / "previews" / "preview-cache-v1");
  ASSERT_EQ(PreviewFile(job, bitmap, source), PreviewStatus::Ready);
  EXPECT_EQ(source, PreviewSource::ShellDocument);
}

}  // namespace
}  // namespace velmora::preview
