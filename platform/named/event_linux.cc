#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/errors.h"
#include "platform/named/event.h"
#include "platform/named/named_objects.h"
#include "platform/text.h"

namespace velmora::platform {
namespace {

// O_RDWR keeps the FIFO from signalling end-of-file when the other side is
// gone and lets open succeed without a reader; O_NONBLOCK keeps Set and the
// drain from ever blocking.
HRESULT OpenFifo(const std::string& path, int* fd) {
  const int opened = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (opened < 0) {
    // O_NOFOLLOW's ELOOP is a link planted at the name: not an event.
    return errno == ELOOP ? E_HANDLE : HResultFromErrnoForPath(errno, path);
  }
  struct stat st;
  if (::fstat(opened, &st) != 0) {
    const int error = errno;
    ::close(opened);
    return HResultFromErrno(error);
  }
  if (!S_ISFIFO(st.st_mode)) {
    ::close(opened);
    return E_HANDLE;
  }
  *fd = opened;
  return S_OK;
}

// True when at least one byte was taken; false when another waiter was first.
bool Drain(int fd) {
  bool took = false;
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      took = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return took;
  }
}

}  // namespace

NamedEvent::~NamedEvent() { Close(); }

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : fd_(other.fd_), reset_(other.reset_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    reset_ = other.reset_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

void NamedEvent::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

HRESULT NamedEvent::Open(std::u16string_view name, EventReset reset) {
  Close();
  std::u16string object_path;
  HRESULT hr = NamedObjectPath(name, &object_path);
  if (Failed(hr)) return hr;
  const std::string path = ToUtf8(object_path);
  hr = OpenFifo(path, &fd_);
  if (Failed(hr)) return hr;
  reset_ = reset;
  return S_OK;
}

HRESULT NamedEvent::Create(std::u16string_view name, EventReset reset) {
  Close();
  std::u16string object_path;
  HRESULT hr = NamedObjectPath(name, &object_path);
  if (Failed(hr)) return hr;
  const std::string path = ToUtf8(object_path);
  if (::mkfifo(path.c_str(), 0600) != 0) return HResultFromErrnoForPath(errno, path);
  hr = OpenFifo(path, &fd_);
  if (Failed(hr)) {
    ::unlink(path.c_str());
    return hr;
  }
  reset_ = reset;
  path_ = path;
  return S_OK;
}

void NamedEvent::Remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

HRESULT NamedEvent::Set() {
  if (fd_ < 0) return E_HANDLE;
  const char byte = 1;
  for (;;) {
    const ssize_t n = ::write(fd_, &byte, 1);
    if (n == 1) return S_OK;
    if (n < 0 && errno == EINTR) continue;
    // A full pipe holds unread bytes, so the event is set already.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return S_OK;
    return n < 0 ? HResultFromErrno(errno) : HResultFromWin32(win32::kWriteFault);
  }
}

bool NamedEvent::IsSet() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

int WaitForEvents(std::initializer_list<NamedEvent*> events, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (NamedEvent* event : events) {
    if (event == nullptr || event->fd_ < 0) return kWaitFailed;
    fds.push_back(pollfd{event->fd_, POLLIN, 0});
  }
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout.count() < 0;
  const Clock::time_point deadline = Clock::now() + (forever ? Clock::duration{} : timeout);
  for (;;) {
    int wait_ms = -1;
    if (!forever) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    for (pollfd& p : fds) p.revents = 0;
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kWaitFailed;
    }
    if (ready == 0) return kWaitTimeout;
    int index = 0;
    for (NamedEvent* event : events) {
      const pollfd& p = fds[index];
      // A hang-up without data would wake every poll at once and spin the
      // waiter; it cannot happen on a FIFO this process holds open for
      // writing too, so it is taken as a broken event.
      if ((p.revents & (POLLERR | POLLNVAL)) || (p.revents & (POLLHUP | POLLIN)) == POLLHUP) {
        return kWaitFailed;
      }
      if (p.revents & POLLIN) {
        if (event->reset_ == EventReset::Manual || Drain(event->fd_)) return index;
        // Another waiter drained it between our poll and read: not ours.
      }
      ++index;
    }
  }
}

}  // namespace velmora::platform
