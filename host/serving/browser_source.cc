#include "host/serving/browser_source.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

#include "host/serving/host_paths.h"
#include "platform/files.h"
#include "platform/process/child_process.h"
#include "platform/text.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kPieceInterval{50};
constexpr std::chrono::milliseconds kEndOperationPoll{50};

// The stem a browser numbers its copies from: "cat (2)" was itself named
// from "cat", so its next copy is "cat (3)", not "cat (2) (2)".
std::pair<std::string, int> NumberedStem(const std::string& stem) {
  const std::size_t open = stem.rfind(" (");
  if (open == std::string::npos || stem.size() < open + 4 || stem.back() != ')') return {stem, 1};
  const std::string digits = stem.substr(open + 2, stem.size() - open - 3);
  if (digits.empty() || digits.size() > 6 || digits[0] == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {stem, 1};
  }
  return {stem.substr(0, open), std::stoi(digits)};
}

}  // namespace

HRESULT CreateAsBrowserNames(std::string* path, platform::File* file) {
  const fs::path wanted(*path);
  std::string name = *path;
  HRESULT hr = platform::CreateNewFile(platform::FromUtf8(name), file);
  const auto [base, number] = NumberedStem(wanted.stem().string());
  for (int n = std::max(2, number + 1); hr == kHrFileExists && n < number + 1000; ++n) {
    name = (wanted.parent_path() /
            (base + " (" + std::to_string(n) + ")" + wanted.extension().string()))
               .string();
    hr = platform::CreateNewFile(platform::FromUtf8(name), file);
  }
  if (Succeeded(hr)) *path = name;
  return hr;
}

// Opened through the platform layer, close-on-exec: a descriptor inherited
// by the helper would keep the file "open for writing" for its whole life.
struct BrowserSource::OpenFile {
  platform::File out;
};

BrowserSource::BrowserSource(const DropServer& server) : server_(server) {}

BrowserSource::~BrowserSource() {
  Stop();
  std::error_code ignored;
  if (!temp_folder_.empty()) fs::remove_all(temp_folder_, ignored);
}

HRESULT BrowserSource::TempFolder(std::string* folder) {
  if (temp_folder_.empty()) {
    const HRESULT hr = CreatePrivateTempFolder("velmora-browser-", &temp_folder_);
    if (Failed(hr)) return hr;
  }
  *folder = temp_folder_;
  return S_OK;
}

HRESULT BrowserSource::CopyToTempFolder(const std::string& from, std::string* copy) {
  std::string folder;
  const HRESULT hr = TempFolder(&folder);
  if (Failed(hr)) return hr;
  // Listed files of one name keep a copy each, as a browser's downloads do:
  // the second and later ones in numbered folders of their own.
  const fs::path name = fs::path(from).filename();
  fs::path place = folder;
  std::error_code error;
  for (int k = 2; fs::exists(fs::symlink_status(place / name, error)); ++k) {
    place = fs::path(folder) / std::to_string(k);
    fs::create_directory(place, error);
  }
  *copy = (place / name).string();
  fs::copy_file(from, *copy, fs::copy_options::none, error);
  return error ? HResultFromWin32(win32::kFileNotFound) : S_OK;
}

void BrowserSource::WriteWhileDropping(std::string path, std::string content,
                                       std::chrono::milliseconds duration) {
  writes_.push_back({std::move(path), std::move(content), {}, duration, false, {}});
}

void BrowserSource::WriteAfterEndOperation(std::string path, std::string content,
                                           std::chrono::milliseconds delay,
                                           std::chrono::milliseconds duration,
                                           std::function<void(const std::string&)> written) {
  writes_.push_back(
      {std::move(path), std::move(content), delay, duration, true, std::move(written)});
}

HRESULT BrowserSource::Start(std::string* failed_path) {
  for (Write& write : writes_) {
    auto file = std::make_shared<OpenFile>();
    if (!write.after_end) {
      const HRESULT hr = platform::CreateOrTruncateFile(platform::FromUtf8(write.path), &file->out);
      if (Failed(hr)) {
        *failed_path = write.path;
        return hr;
      }
    }
    threads_.emplace_back(&BrowserSource::Run, this, std::move(write), std::move(file));
  }
  writes_.clear();
  return S_OK;
}

void BrowserSource::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

bool BrowserSource::Pause(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !stopping_changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void BrowserSource::Run(Write write, std::shared_ptr<OpenFile> file) {
  if (write.after_end) {
    while (!server_.WaitForEndOperation(kEndOperationPoll)) {
      if (!Pause(std::chrono::milliseconds(0))) return;
    }
    if (!Pause(write.delay)) return;
    if (Failed(CreateAsBrowserNames(&write.path, &file->out))) return;
  }
  // The content goes out in pieces, one every 50 ms, and the file stays
  // open for writing for the whole duration.
  const std::size_t pieces =
      std::max<std::size_t>(1, static_cast<std::size_t>(write.duration / kPieceInterval));
  const auto step = write.duration / static_cast<long>(pieces);
  std::size_t at = 0;
  for (std::size_t k = 0; k < pieces; ++k) {
    const std::size_t end = write.content.size() * (k + 1) / pieces;
    while (at < end) {
      std::size_t written = 0;
      if (Failed(file->out.Write(write.content.data() + at, end - at, &written)) || written == 0) {
        break;
      }
      at += written;
    }
    if (!Pause(step)) break;
  }
  // Still open, so the helper cannot judge the file before the hook is done.
  if (write.written) write.written(write.path);
  file->out.Close();
}

}  // namespace velmora::host
