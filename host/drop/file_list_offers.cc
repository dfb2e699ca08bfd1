#include "host/drop/file_list_offers.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "dataobject/data_object.h"
#include "host/serving/offers.h"
#include "platform/files.h"
#include "platform/text.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;

// Whether `path` is a plain file that can be read, without reading it: a
// listed file may be far larger than memory.
bool Readable(const std::string& path) {
  std::uint64_t size = 0;
  return Succeeded(platform::CheckReadableFile(platform::FromUtf8(path), &size));
}

// The content a simulated source writes again, as the string it writes.
bool ReadContent(const std::string& path, std::string* bytes) {
  std::vector<std::uint8_t> content;
  if (Failed(platform::ReadWholeFile(platform::FromUtf8(path), SIZE_MAX, &content))) return false;
  bytes->assign(content.begin(), content.end());
  return true;
}

// The paths of --files, then those of --files-from, one a line.
bool ListedPaths(const FileListOptions& o, std::vector<std::string>* paths, std::string* problem) {
  *paths = o.paths;
  if (o.paths_file.empty()) return true;
  std::ifstream in(o.paths_file);
  if (!in) {
    *problem = "cannot read the list of paths " + o.paths_file + "; give --files-from a file";
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths->push_back(std::move(line));
  }
  return true;
}

}  // namespace

bool OfferFileList(const FileListOptions& o, const std::string& target, DropServer& server,
                   BrowserSource& browser, std::string* problem) {
  std::vector<std::string> paths;
  if (!ListedPaths(o, &paths, problem)) return false;
  std::vector<std::string> listed;
  std::vector<std::string> originals;  // the user's paths, absolute
  std::vector<bool> own_copy;          // listed[i] is the source's copy, not the user's path
  listed.reserve(paths.size());
  for (const std::string& path : paths) {
    std::error_code error;
    const std::string absolute = fs::absolute(path, error).lexically_normal().string();
    const bool folder = fs::is_directory(absolute, error);
    if (!folder && !Readable(absolute)) {
      *problem = "cannot read " + path + "; list existing files or folders";
      return false;
    }
    std::string entry = absolute;
    if (o.via_temp && !folder && Failed(browser.CopyToTempFolder(absolute, &entry))) {
      *problem = "cannot copy " + path + " into a temporary folder; check $TMPDIR";
      return false;
    }
    listed.push_back(entry);
    // Only the browser's habits need the user's own paths back.
    if (o.via_temp) {
      originals.push_back(absolute);
      own_copy.push_back(!folder);
    }
  }
  auto index_ok = [&](int index, const char* option) {
    if (!o.via_temp) {
      *problem = std::string(option) + " changes the source's own copies; add --via-temp";
      return false;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= listed.size()) {
      *problem = std::string(option) + " " + std::to_string(index) +
                 " names no listed file; indices start at 0";
      return false;
    }
    // A folder is listed as the user's own path: never the source's to change.
    if (!own_copy[index]) {
      *problem = std::string(option) + " " + std::to_string(index) +
                 " names a folder, which the source lists as it is; name a file";
      return false;
    }
    return true;
  };
  for (int index : o.vanish) {
    if (!index_ok(index, "--vanish")) return false;
    std::error_code error;
    fs::remove(listed[index], error);
  }
  for (const auto& [index, ms] : o.write_slowly) {
    if (!index_ok(index, "--write-slowly")) return false;
    // Only a file the source rewrites is read whole, to be written again.
    std::string content;
    if (!ReadContent(originals[index], &content)) {
      *problem = "cannot read " + originals[index] + "; list existing files or folders";
      return false;
    }
    browser.WriteWhileDropping(listed[index], content, std::chrono::milliseconds(ms));
  }
  auto picture = [&](const std::string& path, std::string* destination, std::string* bytes) {
    if (!ReadContent(path, bytes)) {
      *problem = "cannot read " + path + "; name an existing picture to write into the target";
      return false;
    }
    *destination = (fs::path(target) / fs::path(path).filename()).string();
    return true;
  };
  for (const auto& [path, ms] : o.write_into_target) {
    std::string destination, bytes;
    if (!picture(path, &destination, &bytes)) return false;
    // Written while the drop lands, under exactly this name: one that is
    // taken already would not be the source's own file.
    std::error_code error;
    if (fs::exists(fs::symlink_status(destination, error))) {
      *problem = "the target already has " + fs::path(path).filename().string() +
                 "; remove it, or write a picture of another name";
      return false;
    }
    browser.WriteWhileDropping(destination, bytes, std::chrono::milliseconds(ms));
    if (o.list_target_writes) listed.push_back(destination);
  }
  for (const auto& [path, ms] : o.write_late) {
    // A late copy takes the next free name, as a browser's does.
    std::string destination, bytes;
    if (!picture(path, &destination, &bytes)) return false;
    browser.WriteAfterEndOperation(destination, bytes, std::chrono::milliseconds(ms));
  }
  if (!o.files) return true;  // late pictures for a drop of another kind
  Offer offer;
  offer.bytes = DropFilesBlock(listed);
  server.OfferStandard(dataobject::kCfHDrop, -1, std::move(offer));
  return true;
}

}  // namespace velmora::host
