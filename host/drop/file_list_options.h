// The file-list kind of `velmora-host drop`: `--files PATH...` offers the
// paths as a CF_HDROP list (a wide DROPFILES block), and the browser
// options make the source behave as asynchronous sources do (host/
// browser_source.h): list copies in a temporary folder of its own, delete
// one of them before the helper reads it, keep writing a listed file, write
// a picture into the target folder during the drop or after it ended.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/serving/browser_source.h"
#include "host/serving/drop_server.h"

namespace velmora::host {

struct FileListOptions {
  bool files = false;  // --files given, possibly with no paths
  std::vector<std::string> paths;
  bool via_temp = false;
  bool list_target_writes = false;
  std::vector<int> vanish;                                     // listed indices
  std::vector<std::pair<int, int>> write_slowly;               // index, ms
  std::vector<std::pair<std::string, int>> write_into_target;  // path, ms
  std::vector<std::pair<std::string, int>> write_late;         // path, ms after the end
};

// Handles argv[*i] when it is one of these options (advancing *i over its
// values): 1 when taken, 0 when not one of them, -1 with `problem` set when
// its value is bad.
int ParseFileListOption(int argc, char** argv, int* i, FileListOptions* options,
                        std::string* problem);

// Checks the paths and offers CF_HDROP on `server` (before its Start) when
// --files was given; the browser's writes are configured on `browser` (late
// pictures also for a drop of another kind). False, with a one-line
// `problem` saying what to do, when a path cannot be used.
bool OfferFileList(const FileListOptions& options, const std::string& target, DropServer& server,
                   BrowserSource& browser, std::string* problem);

}  // namespace velmora::host
