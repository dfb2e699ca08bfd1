#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/named/event.h"
#include "platform/named/named_objects.h"

namespace velmora::platform {
namespace {

// O_RDWR keeps the FIFO from signalling end-of-file when the other side is
// gone and lets open succeed without a reader; O_NONBLOCK keeps Set and the
// drain from ever blocking.
int OpenFifo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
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

bool NamedEvent::Open(std::u16string_view name, EventReset reset) {
  Close();
  std::string path;
  if (Failed(NamedObjectPath(name, &path))) return false;
  fd_ = OpenFifo(path);
  reset_ = reset;
  return fd_ >= 0;
}

bool NamedEvent::Create(std::u16string_view name, EventReset reset) {
  Close();
  std::string path;
  if (Failed(NamedObjectPath(name, &path))) return false;
  if (::mkfifo(path.c_str(), 0600) != 0) return false;
  fd_ = OpenFifo(path);
  if (fd_ < 0) {
    ::unlink(path.c_str());
    return false;
  }
  reset_ = reset;
  path_ = path;
  return true;
}

void NamedEvent::Remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

bool NamedEvent::Set() {
  if (fd_ < 0) return false;
  const char byte = 1;
  for (;;) {
    const ssize_t n = ::write(fd_, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    // A full pipe holds unread bytes, so the event is set already.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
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
