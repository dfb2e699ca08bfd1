// The files one velmora-transfer run is handed, all in one work folder, the
// request that names them, and the session folders the helper works in.
// Shared by the end-to-end and stress suites, which start the helper
// themselves when they must act mid-run.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace velmora::e2e {

struct HelperFiles {
  // Names the files in `work`, which is created; none of the files is.
  explicit HelperFiles(const std::filesystem::path& work);

  std::filesystem::path request, marshal, state, cancel, ready, retry;
};

// The request file's text for a batch landing in `target`: every path key
// of `files`, with `overrides` laid over them (an empty value removes the
// key, so a test can leave one out).
std::string RequestText(const HelperFiles& files, const std::string& batch_id,
                        const std::string& adapter, const std::filesystem::path& target,
                        const std::map<std::string, std::string>& overrides);

// Makes `root`/runtime and `root`/data, owner-only as the helper requires
// its runtime folder to be, and sets them as XDG_RUNTIME_DIR (the helper's
// named objects) and XDG_DATA_HOME (the Trash it moves copies to), so that
// no other drop on the machine shares either. The caller restores the two
// variables. Returns the runtime folder.
std::filesystem::path UsePrivateSessionFolders(const std::filesystem::path& root);

}  // namespace velmora::e2e
