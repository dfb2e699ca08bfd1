// Small fixtures shared by the preview service, job and cache tests: a fresh
// temporary folder per test and writers for the files the tests feed in.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "imaging/image_codec.h"
#include "platform/text.h"
#include "tests/temp_dir.h"

namespace velmora::preview::testing {

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    root_ = temp_.path();
  }
  // A test may have taken the folder's rights away; give them back so that
  // the folder can be removed.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }

  const std::filesystem::path& root() const { return root_; }

  std::filesystem::path Write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = root_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    return path;
  }

  // A PNG of random pixels, which no encoder can make small; alpha below
  // 255 everywhere when `translucent`.
  std::filesystem::path WriteNoisePng(const std::string& name, std::uint32_t width,
                                      std::uint32_t height, bool translucent) {
    std::mt19937 random(width * 31 + height);
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
      const std::uint8_t alpha = translucent ? 200 : 255;
      for (int c = 0; c < 3; ++c) bgra[i + c] = static_cast<std::uint8_t>(random() % (alpha + 1));
      bgra[i + 3] = alpha;
    }
    const std::filesystem::path path = root_ / name;
    EXPECT_TRUE(imaging::EncodePngFile(path.string(), bgra.data(), width, height, true));
    return path;
  }

  // A PNG of one flat colour.
  std::filesystem::path WriteFlatPng(const std::string& name, std::uint32_t width,
                                     std::uint32_t height) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4, 0);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
      bgra[i] = 40;
      bgra[i + 1] = 120;
      bgra[i + 2] = 200;
      bgra[i + 3] = 255;
    }
    const std::filesystem::path path = root_ / name;
    EXPECT_TRUE(imaging::EncodePngFile(path.string(), bgra.data(), width, height, true));
    return path;
  }

  static std::u16string U16(const std::filesystem::path& path) {
    return platform::FromUtf8(path.string());
  }

 private:
  velmora::testing::TempDir temp_;  // removed with everything in it
  std::filesystem::path root_;
};

// Sets a file's access and modification times (seconds since 1970).
inline void SetTimes(const std::filesystem::path& path, std::int64_t access, std::int64_t write) {
  const timespec times[2] = {{access, 0}, {write, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Bytes this process has read through read-type calls so far (rchar of
// /proc/self/io): what a bounded reader may have cost at most.
inline std::uint64_t BytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

}  // namespace velmora::preview::testing
