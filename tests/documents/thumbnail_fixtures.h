// The desktop's thumbnail cache and thumbnailers as a test sees them: a
// cache and a user data folder of the test's own, thumbnailers registered
// there, pictures for them to thumbnail, and the entries the cache holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/preview/image_fixtures.h"
#include "tests/preview/preview_test_support.h"
#include "tests/scoped_env.h"

namespace velmora::preview {

// Every test gets a desktop cache and a user data folder of its own, so
// that neither the user's thumbnails nor another test's are seen.
class DesktopThumbnailTest : public testing::TempFolderTest {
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

  std::filesystem::path Picture(const std::string& name, int bands, std::uint8_t alpha = 255) {
    const std::filesystem::path path = root() / name;
    testing_images::FixtureOptions options;
    options.bands = bands;
    testing_images::WriteFixture(
        path.string(), 300, 200,
        [alpha](int x, int) {
          return testing_images::Rgba{static_cast<std::uint8_t>(x % 256), 90, 160, alpha};
        },
        options);
    return path;
  }

  // The thumbnails in the desktop's cache; with `failures`, the failure
  // entries instead.
  std::vector<std::filesystem::path> CacheEntries(bool failures = false) const {
    std::vector<std::filesystem::path> entries;
    const std::filesystem::path folder = root() / "cache" / "thumbnails";
    if (!std::filesystem::exists(folder)) return entries;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
      const bool failure = item.path().parent_path() == folder / "fail" / "velmora";
      if (item.is_regular_file() && failure == failures) entries.push_back(item.path());
    }
    return entries;
  }

 private:
  std::optional<velmora::testing::ScopedEnv> cache_;
  std::optional<velmora::testing::ScopedEnv> data_;
};

}  // namespace velmora::preview
