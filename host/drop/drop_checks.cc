/*
 * Checks a drop's target folder, retry file and URL, and words what is wrong so that the user can
 * act on it. The Check functions return false with a problem text, while the Note functions return
 * a message, or an empty string when there is nothing to say. RefusedRetryNote differs in reading
 * the items of a StateFile, not just the request.
 */
#include "host/drop/drop_checks.h"

#include <strings.h>

#include <filesystem>
#include <fstream>

namespace velmora::host {
namespace fs = std::filesystem;

namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const std::size_t n = std::char_traits<char>::length(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

}  // namespace

bool CheckTargetFolder(const std::string& into, std::string* problem) {
  std::error_code error;
  // The error_code overload does not throw; a link to a folder counts as a folder.
  const fs::file_status status = fs::status(into, error);
  if (fs::is_directory(status)) return true;
  if (fs::exists(status)) {
    *problem = "the target " + into + " is not a folder; give a folder to --into";
  } else {
    *problem = "the target folder " + into + " does not exist; create it (mkdir -p " + into +
               ") or give another --into";
  }
  return false;
}

// With a URL the file is going to be written, so only its place is checked; without one it must
// already exist and be readable.
bool CheckRetryFile(const MediaDrop& media, std::string* problem) {
  if (media.retry_path.empty()) return true;
  std::error_code error;
  if (!media.url.empty()) {
    // The helper stores the link there and goes on when it cannot, so a
    // path that can never be written would only show at the retry.
    const fs::path folder = fs::path(media.retry_path).parent_path();
    // A bare file name has an empty parent path and means the current folder, so it passes.
    if (fs::is_directory(media.retry_path, error)) {
      *problem = "the retry credential " + media.retry_path +
                 " is a folder; give --retry the path of a file";
    } else if (!folder.empty() && !fs::is_directory(folder, error)) {
      *problem = "cannot store the retry credential " + media.retry_path + ": the folder " +
                 folder.string() + " does not exist; create it or give another path";
    } else {
      return true;
    }
    return false;
  }
  if (fs::is_regular_file(media.retry_path, error) &&
      std::ifstream(media.retry_path, std::ios::binary)) {
    return true;
  }
  *problem = "cannot read the retry credential " + media.retry_path +
             "; give the file an earlier drop with --url URL --retry FILE wrote";
  return false;
}

std::string UrlNote(const MediaDrop& media) {
  if (media.url.empty()) return {};
  if (StartsWithNoCase(media.url, "https://")) return {};
  if (StartsWithNoCase(media.url, "http://")) {
    if (media.allow_http) return {};
    return media.url + " is plain http, which the helper refuses; add --allow-http to download it";
  }
  return media.url +
         " is not an http:// or https:// address, which the helper refuses; give an https:// URL "
         "(or http:// with --allow-http)";
}

std::string RefusedRetryNote(const MediaDrop& media, const StateFile& state) {
  // With allow_http set, the advice to add --allow-http would be pointless.
  if (media.Adapter() != "UrlRetry" || media.allow_http) return {};
  // One item with this code is enough; the note is given once, however many have it.
  for (const StateSection& item : state.items) {
    if (item.Get("ErrorCode") == "UnsafeUrl") {
      return "the helper refused the stored link; if it is plain http, add --allow-http";
    }
  }
  return {};
}

}  // namespace velmora::host
