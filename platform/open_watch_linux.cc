#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/open_watch.h"
#include "platform/text.h"

namespace velmora::platform {

HRESULT OpenWatch::Start(const std::u16string& path) {
  File inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify.IsOpen()) return HResultFromErrno(errno);
  const std::string bytes = ToUtf8(path);
  if (::inotify_add_watch(inotify.Descriptor(), bytes.c_str(), IN_OPEN) < 0) {
    return HResultFromErrnoForPath(errno, bytes);
  }
  inotify_ = std::move(inotify);
  return S_OK;
}

HRESULT OpenWatch::WaitForOpen(std::chrono::milliseconds limit) {
  if (!inotify_.IsOpen()) return E_HANDLE;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    alignas(inotify_event) char events[4096];
    const ssize_t got = ::read(inotify_.Descriptor(), events, sizeof(events));
    if (got > 0) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if ((event->mask & IN_OPEN) != 0) return S_OK;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      continue;
    }
    if (got < 0 && errno != EAGAIN && errno != EINTR) return HResultFromErrno(errno);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return S_FALSE;
    pollfd ready{inotify_.Descriptor(), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()));
  }
}

}  // namespace velmora::platform
