/*
 * Parses the file-list options into a FileListOptions, then turns that into an offered file list
 * and configured browser writes. ParseFileListOption only records values; whether an index or a
 * path is usable is decided in OfferFileList, once the list is known. There the order matters:
 * paths are resolved and perhaps copied, copies are deleted, rewrites and target writes are set
 * up, and the block is built from `listed` last. A failure returns false with `problem` set before
 * anything is offered on the server, but copies and writes already configured are not undone here.
 */
#include "host/drop/file_list_options.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dataobject/data_object.h"

namespace velmora::host {
namespace {

namespace fs = std::filesystem;

// Applies to --write-late when its value has no "=MS"; --write-into-target falls back to 0
// instead.
constexpr int kDefaultLateMs = 500;

// Takes one to nine digits and nothing else, so the largest value is 999999999 and atoi cannot
// overflow an int. A sign, a space or an empty text is refused and leaves `value` as it was.
bool ParseCount(const std::string& text, int* value) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *value = std::atoi(text.c_str());
  return true;
}

// Whether `path` is a plain file that can be read, without reading it: a
// listed file may be far larger than memory.
bool Readable(const std::string& path) {
  std::error_code error;
  // The type is tested before the open because opening a named pipe for reading would block until
  // a writer came.
  return fs::is_regular_file(path, error) && std::ifstream(path, std::ios::binary).good();
}

bool ReadWhole(const std::string& path, std::string* bytes) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// "PATH" or "PATH=MS".
bool ParsePathAndMs(const std::string& text, int default_ms, std::pair<std::string, int>* out) {
  // The last '=' splits, so "a=b.png=200" gives the path "a=b.png" and 200 ms. A path holding a
  // '=' therefore needs its MS spelled out: "a=b.png" alone fails, since "b.png" is not a count.
  const std::size_t eq = text.rfind('=');
  out->first = text;
  out->second = default_ms;
  if (eq == std::string::npos) return !text.empty();
  out->first = text.substr(0, eq);
  return !out->first.empty() && ParseCount(text.substr(eq + 1), &out->second);
}

}  // namespace

int ParseFileListOption(int argc, char** argv, int* i, FileListOptions* o, std::string* problem) {
  const std::string a = argv[*i];
  const bool has_value = *i + 1 < argc;
  const std::string value = has_value ? argv[*i + 1] : "";
  auto bad = [&]() {
    *problem = has_value ? "bad value for " + a + ": " + value : "missing value for " + a;
    return -1;
  };
  if (a == "--files") {
    // Stops in front of the next argument that starts with "--", so *i ends on the last path
    // taken, or on --files itself when there is none. A second --files adds to the same list.
    while (*i + 1 < argc && !std::string(argv[*i + 1]).starts_with("--")) {
      o->paths.push_back(argv[++*i]);
    }
    o->files = true;
    return 1;
  }
  if (a == "--via-temp" || a == "--list-target-writes") {
    (a == "--via-temp" ? o->via_temp : o->list_target_writes) = true;
    return 1;
  }
  // Foreign options leave here, before the value check, so none of them is reported as missing a
  // value and *i stays put.
  if (a != "--vanish" && a != "--write-slowly" && a != "--write-into-target" &&
      a != "--write-late") {
    return 0;
  }
  if (!has_value) return bad();
  ++*i;
  int n = 0;
  if (a == "--vanish") {
    if (!ParseCount(value, &n)) return bad();
    o->vanish.push_back(n);
  } else if (a == "--write-slowly") {
    const std::size_t eq = value.find('=');
    int ms = 0;
    // Both halves must be counts: "2=300" rewrites listed file 2 with 300 ms, while "2" or "2=" is
    // bad.
    if (eq == std::string::npos || !ParseCount(value.substr(0, eq), &n) ||
        !ParseCount(value.substr(eq + 1), &ms)) {
      return bad();
    }
    o->write_slowly.emplace_back(n, ms);
  } else {
    const bool late = a == "--write-late";
    std::pair<std::string, int> write;
    if (!ParsePathAndMs(value, late ? kDefaultLateMs : 0, &write)) return bad();
    (late ? o->write_late : o->write_into_target).push_back(std::move(write));
  }
  return 1;
}

bool OfferFileList(const FileListOptions& o, const std::string& target, DropServer& server,
                   BrowserSource& browser, std::string* problem) {
  // These three run in parallel, one entry per path of --files, until the target writes below
  // append to `listed` alone.
  std::vector<std::string> listed;
  std::vector<std::string> originals;  // the user's paths, absolute
  std::vector<bool> own_copy;          // listed[i] is the source's copy, not the user's path
  for (const std::string& path : o.paths) {
    std::error_code error;
    const std::string absolute = fs::absolute(path, error).lexically_normal().string();
    const bool folder = fs::is_directory(absolute, error);
    if (!folder && !Readable(absolute)) {
      *problem = "cannot read " + path + "; list existing files or folders";
      return false;
    }
    std::string entry = absolute;
    // Only files are copied; on success `entry` is the path that goes into the list, while
    // `absolute` is kept to read the content from later.
    if (o.via_temp && !folder && Failed(browser.CopyToTempFolder(absolute, &entry))) {
      *problem = "cannot copy " + path + " into a temporary folder; check $TMPDIR";
      return false;
    }
    listed.push_back(entry);
    originals.push_back(absolute);
    own_copy.push_back(o.via_temp && !folder);
  }
  // Shared check for --vanish and --write-slowly. It must pass before `listed`, `originals` or
  // `own_copy` is indexed, and it keeps both options away from the user's own files.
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
  // The deleted copy keeps its entry in `listed`, so the offered list names a file that is gone.
  // Naming an index twice does no harm: removing a missing file is not an error.
  for (int index : o.vanish) {
    if (!index_ok(index, "--vanish")) return false;
    std::error_code error;
    fs::remove(listed[index], error);
  }
  for (const auto& [index, ms] : o.write_slowly) {
    if (!index_ok(index, "--write-slowly")) return false;
    // Only a file the source rewrites is read whole, to be written again.
    std::string content;
    // Read from the user's path, not the copy, so this works even when --vanish has just deleted
    // that copy.
    if (!ReadWhole(originals[index], &content)) {
      *problem = "cannot read " + originals[index] + "; list existing files or folders";
      return false;
    }
    browser.WriteWhileDropping(listed[index], content, std::chrono::milliseconds(ms));
  }
  // Maps a picture to its place in the target and loads it: with target "/in", "/pics/cat.png"
  // goes to "/in/cat.png". symlink_status does not follow links, so a dangling link also counts as
  // a taken name.
  auto into_target = [&](const std::string& path, std::string* destination, std::string* bytes) {
    if (!ReadWhole(path, bytes)) {
      *problem = "cannot read " + path + "; name an existing picture to write into the target";
      return false;
    }
    *destination = (fs::path(target) / fs::path(path).filename()).string();
    std::error_code error;
    if (fs::exists(fs::symlink_status(*destination, error))) {
      *problem = "the target already has " + fs::path(path).filename().string() +
                 "; remove it, or write a picture of another name";
      return false;
    }
    return true;
  };
  for (const auto& [path, ms] : o.write_into_target) {
    std::string destination, bytes;
    if (!into_target(path, &destination, &bytes)) return false;
    browser.WriteWhileDropping(destination, bytes, std::chrono::milliseconds(ms));
    // Appended only after the index checks above, so --vanish and --write-slowly can never reach a
    // file in the target.
    if (o.list_target_writes) listed.push_back(destination);
  }
  for (const auto& [path, ms] : o.write_late) {
    std::string destination, bytes;
    if (!into_target(path, &destination, &bytes)) return false;
    browser.WriteAfterEndOperation(destination, bytes, std::chrono::milliseconds(ms));
  }
  // `files` decides, not whether `listed` is empty: --files without paths still offers a list, an
  // empty one.
  if (!o.files) return true;  // late pictures for a drop of another kind
  Offer offer;
  offer.bytes = DropFilesBlock(listed);
  server.OfferStandard(platform::kCfHDrop, -1, std::move(offer));
  return true;
}

}  // namespace velmora::host
