// A fresh, empty folder for one test, removed with everything in it when the
// test ends. Created under $TMPDIR (else /tmp), or under `parent` when given.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace velmora::testing {

class TempDir {
 public:
  explicit TempDir(std::string parent = {}) {
    if (parent.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      parent = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    }
    std::string pattern = parent + "/velmora-test-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::u16string path16() const { return platform::FromUtf8(path_); }

  // Path of `name` inside the folder, as bytes and as UTF-16.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::u16string File16(std::string_view name) const { return platform::FromUtf8(File(name)); }

  // Writes `bytes` to `name` and returns its path.
  std::string Write(std::string_view name, std::string_view bytes) const {
    const std::string file = File(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file;
  }

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files directly in `folder`, name -> content; empty when the folder is
// missing.
inline std::map<std::string, std::string> FilesIn(const std::string& folder) {
  std::map<std::string, std::string> files;
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(folder, ignored)) {
    files[e.path().filename()] = ReadBytes(e.path());
  }
  return files;
}

}  // namespace velmora::testing
