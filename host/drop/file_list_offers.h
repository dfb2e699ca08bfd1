// The file-list kind of `velmora-host drop`: the paths of --files (and
// --files-from) offered as a CF_HDROP list, and the browser options that
// make the source behave as asynchronous sources do (host/serving/
// browser_source.h): list copies in a temporary folder of its own, delete
// one of them before the helper reads it, keep writing a listed file, write
// a picture into the target folder during the drop or after it ended.
#pragma once

#include <string>

#include "host/drop/drop_options.h"
#include "host/serving/browser_source.h"
#include "host/serving/drop_server.h"

namespace velmora::host {

// Checks the paths and offers CF_HDROP on `server` (before its Start) when
// a file list was given; the browser's writes are configured on `browser`
// (late pictures also for a drop of another kind). False, with a one-line
// `problem` saying what to do, when a path cannot be used.
bool OfferFileList(const FileListOptions& options, const std::string& target, DropServer& server,
                   BrowserSource& browser, std::string* problem);

}  // namespace velmora::host
