// OpenWatch: tells when any process opens one file. The kernel queues each
// open as it happens (inotify), so a reader that opens and closes the file
// within a microsecond is still seen, however late the watcher looks.
//
// The watch is owned by its object and ends with it. Not thread-safe; one
// thread waits on it.
#pragma once

#include <chrono>
#include <string>

#include "platform/files.h"
#include "platform/hresult.h"

namespace velmora::platform {

class OpenWatch {
 public:
  OpenWatch() = default;
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Starts watching `path` (bytes), which must exist; opens before this
  // call are not seen.
  HRESULT Start(const std::string& path);

  // True once the file was opened since Start (or since the last true),
  // waiting at most `limit`; false at the limit or when not started.
  bool WaitForOpen(std::chrono::milliseconds limit);

 private:
  File inotify_;
};

}  // namespace velmora::platform
