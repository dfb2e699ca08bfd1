// The preview tests never touch the user's thumbnail cache: whatever a test
// makes a thumbnailer produce, or fail to produce, lands in a folder of this
// test program's own, removed at its end. Tests that look at the cache set
// their own folder on top of this one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/temp_dir.h"

namespace {

class ThumbnailCacheEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_.emplace();
    if (const char* old = std::getenv("XDG_CACHE_HOME")) saved_ = old;
    ::setenv("XDG_CACHE_HOME", folder_->path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CACHE_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
    folder_.reset();
  }

 private:
  std::optional<velmora::testing::TempDir> folder_;
  std::optional<std::string> saved_;
};

const ::testing::Environment* const kThumbnailCache =
    ::testing::AddGlobalTestEnvironment(new ThumbnailCacheEnvironment);

}  // namespace
