// A browser-like drop source, for tests and demonstrations of file-list
// drops. Browsers and mail clients drop files asynchronously: they list
// files they keep in a temporary folder of their own, keep writing a listed
// file while the drop is already landing, write the full-size picture
// straight into the target folder while the drop goes on, or write another
// copy of it there only after they were told the drop is over.
// BrowserSource plays those habits around a DropServer, through its public
// calls only (the offer of CF_HDROP, and the wait for EndOperation).
//
// Ownership: the BrowserSource refers to the DropServer, which must outlive
// it; it owns its temporary folder (removed when it is destroyed) and the
// threads that write. Configure before Start; Stop (or destruction) ends
// unfinished writes early and joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/serving/drop_server.h"
#include "platform/files.h"
#include "platform/hresult.h"

namespace velmora::host {

// Creates the file `*path` (never replacing one), or when the name is taken
// the next free "stem (n).ext" as a browser saving another copy names it:
// the copy after "cat (2).jpg" is "cat (3).jpg". `*path` is set to the name
// created.
HRESULT CreateAsBrowserNames(std::string* path, platform::File* file);

class BrowserSource {
 public:
  explicit BrowserSource(const DropServer& server);
  ~BrowserSource();
  BrowserSource(const BrowserSource&) = delete;
  BrowserSource& operator=(const BrowserSource&) = delete;

  // A folder of the source's own under the user's temporary folder, made on
  // first use (0700) and removed with the BrowserSource.
  HRESULT TempFolder(std::string* folder);
  // A copy of the file `from` in that folder, under its own name.
  HRESULT CopyToTempFolder(const std::string& from, std::string* copy);

  // From Start on, `path` is held open for writing and `content` written
  // into it in pieces spread over `duration`, then it is closed. The file is
  // created (or emptied) by Start itself, so it is open before the helper
  // starts.
  void WriteWhileDropping(std::string path, std::string content,
                          std::chrono::milliseconds duration);

  // `delay` after the helper ended the asynchronous operation, `path` is
  // created (CreateAsBrowserNames: "stem (n).ext" when the name is taken by
  // then) and `content`
  // written as above over `duration`; then `written` runs with the path
  // created while the file is still open for writing (a test may change the
  // file there before the helper can take it).
  void WriteAfterEndOperation(std::string path, std::string content,
                              std::chrono::milliseconds delay,
                              std::chrono::milliseconds duration = {},
                              std::function<void(const std::string&)> written = {});

  // Opens the files written while dropping and starts the writers. Fails
  // with the first file that cannot be created.
  HRESULT Start(std::string* failed_path);
  void Stop();

 private:
  struct Write {
    std::string path;
    std::string content;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds duration{0};
    bool after_end = false;
    std::function<void(const std::string&)> written;
  };
  struct OpenFile;

  void Run(Write write, std::shared_ptr<OpenFile> file);
  // Sleeps up to `delay`; false once stopping.
  bool Pause(std::chrono::milliseconds delay);

  const DropServer& server_;
  std::string temp_folder_;
  std::vector<Write> writes_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
};

}  // namespace velmora::host
