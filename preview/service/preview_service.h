// The service loop of velmora-preview: it opens the host's shared block and
// events, then serves one request at a time until the host sets Shutdown.
//
// The host owns the block "<name>-Map" and the events "<name>-Request"
// (auto-reset), "<name>-Response" and "<name>-Shutdown"; the helper only opens
// and closes its own descriptors. One thread serves everything; cache fills
// run on an idle-priority worker while that thread waits for them.
#pragma once

#include <string>

namespace velmora::preview {

// Exit codes of the helper.
constexpr int kExitShutdown = 0;     // Shutdown was set, or waiting failed
constexpr int kExitCommandLine = 1;  // not exactly "--shared <name>"
constexpr int kExitOpenFailed = 2;   // the mapping or an event could not be opened
constexpr int kExitBadBlock = 3;     // mapping failed, or Magic/Version differ
constexpr int kExitInitFailed = 4;   // the runtime could not be set up

int RunPreviewService(const std::u16string& name);

}  // namespace velmora::preview
