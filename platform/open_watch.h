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

  // Starts watching `path`, which must exist (else ERROR_FILE_NOT_FOUND or
  // ERROR_PATH_NOT_FOUND); opens before this call are not seen.
  HRESULT Start(const std::u16string& path);

  // Waits at most `limit` for an open since Start (or since the last S_OK):
  // S_OK when the file was opened, S_FALSE at the limit, E_HANDLE when not
  // started, the errno HRESULT of a failed read of the watch.
  HRESULT WaitForOpen(std::chrono::milliseconds limit);

 private:
  File inotify_;
};

}  // namespace velmora::platform
