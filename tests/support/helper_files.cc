/*
 * Builds the paths, the request text and the private session folders that one helper run needs.
 * HelperFiles fixes the names inside a work folder, and RequestText copies those same names into
 * the request. Neither creates the files, so the caller must write the returned text itself.
 */
#include "tests/support/helper_files.h"

#include <stdlib.h>

namespace velmora::e2e {

namespace fs = std::filesystem;

HelperFiles::HelperFiles(const fs::path& work)
    : request(work / "request.ini"),
      marshal(work / "data-object.marshal"),
      state(work / "state.ini"),
      cancel(work / "cancel.txt"),
      ready(work / "ready"),
      retry(work / "retry.credential") {
  fs::create_directories(work);
}

std::string RequestText(const HelperFiles& files, const std::string& batch_id,
                        const std::string& adapter, const fs::path& target,
                        const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> keys = {
      {"Protocol", "2"},
      {"BatchId", batch_id},
      {"Adapter", adapter},
      {"TargetPath", target.string()},
      {"MarshalPath", files.marshal.string()},
      {"StatePath", files.state.string()},
      {"CancelPath", files.cancel.string()},
      {"ReadyPath", files.ready.string()},
      {"RetryPath", files.retry.string()},
  };
  for (const auto& [key, value] : overrides) {
    if (value.empty()) {
      keys.erase(key);
    } else {
      keys[key] = value;
    }
  }
  std::string text = "[Transfer]\r\n";
  // The map iterates in key order, not in the order listed above, so the default keys start with
  // Adapter and end with TargetPath.
  for (const auto& [key, value] : keys) text += key + "=" + value + "\r\n";
  return text;
}

fs::path UsePrivateSessionFolders(const fs::path& root) {
  const fs::path runtime = root / "runtime";
  const fs::path data = root / "data";
  for (const fs::path& folder : {runtime, data}) {
    fs::create_directories(folder);
    // Creation obeys the umask and leaves an existing folder's mode alone, so the mode is set
    // outright to 0700.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  return runtime;
}

}  // namespace velmora::e2e
