/*
 * Carries bytes, and descriptors alongside them, over Unix-domain stream sockets, turning errno
 * failures into HRESULT values. A UnixSocket gets its connection from Connect or from a listener's
 * Accept; sends loop until all bytes are out, and both receive methods loop over ReceiveOnce,
 * which does the waiting and takes charge of arriving descriptors. Listen must succeed before
 * Accept can wait; Shutdown wakes a blocked thread but leaves the descriptors open for the
 * destructors to close.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/unix_socket.h"

namespace velmora::platform {
namespace {

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // The path must leave room for the terminating zero that memset supplied: with the 108-byte
  // sun_path of Linux, 107 bytes pass and 108 are refused.
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// Resetting to -1 makes a second call harmless; a stale number could by then belong to another
// open file.
void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

std::uint32_t CurrentUid() { return ::getuid(); }

UnixSocket::~UnixSocket() { CloseFd(&fd_); }

UnixSocket::UnixSocket(UnixSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UnixSocket& UnixSocket::operator=(UnixSocket&& other) noexcept {
  if (this != &other) {
    CloseFd(&fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HRESULT UnixSocket::Connect(const std::u16string& path, int send_timeout_ms, UnixSocket* socket) {
  sockaddr_un address;
  if (!FillAddress(ToUtf8(path), &address)) return E_INVALIDARG;
  UnixSocket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return HResultFromErrno(errno);
  // On a Unix socket the send timeout also bounds connect, which otherwise
  // waits while the listener's backlog is full.
  if (send_timeout_ms != kNoTimeout) {
    // Whole seconds, then the rest in microseconds: 1500 ms becomes {1, 500000}.
    timeval limit{send_timeout_ms / 1000, (send_timeout_ms % 1000) * 1000};
    if (::setsockopt(s.fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
      return HResultFromErrno(errno);
    }
  }
  int rc;
  do {
    rc = ::connect(s.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTSOCK) return CO_E_OBJNOTCONNECTED;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) return kHrTimeout;
    return HResultFromErrno(errno);
  }
  *socket = std::move(s);
  return S_OK;
}

HRESULT UnixSocket::PeerUid(std::uint32_t* uid) const {
  // The kernel recorded these credentials when the connection was set up, so nothing the peer
  // sends can change the answer.
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    return HResultFromErrno(errno);
  }
  *uid = cred.uid;
  return S_OK;
}

HRESULT UnixSocket::SendAll(const void* data, std::size_t size) {
  if (!valid()) return RPC_E_DISCONNECTED;
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // A send may take fewer bytes than offered, hence the loop. The send timeout bounds each call,
    // not the total, and after a failure part of the data may already have gone out.
    const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return RPC_E_DISCONNECTED;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kHrTimeout;
      return HResultFromErrno(errno);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return S_OK;
}

HRESULT UnixSocket::SendAllWithDescriptor(const void* data, std::size_t size, int descriptor) {
  if (!valid()) return RPC_E_DISCONNECTED;
  if (size == 0) return E_INVALIDARG;  // a descriptor travels with a byte
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec io{const_cast<void*>(data), size};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return RPC_E_DISCONNECTED;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kHrTimeout;
    return HResultFromErrno(errno);
  }
  // If sendmsg took 4 of 10 bytes, the other 6 go out here without control data, so the descriptor
  // is not sent twice.
  return SendAll(static_cast<const std::uint8_t*>(data) + n, size - static_cast<std::size_t>(n));
}

HRESULT UnixSocket::ReceiveOnce(std::uint8_t* data, std::size_t size, int timeout_ms,
                                File* descriptor, std::size_t* received) {
  *received = 0;
  if (timeout_ms != kNoTimeout) {
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeout_ms);
    // An interrupted wait counts as success with 0 bytes; the callers loop, and the next wait gets
    // the full timeout again.
    if (ready < 0) return errno == EINTR ? S_OK : HResultFromErrno(errno);
    if (ready == 0) return kHrTimeout;
  }
  // Room for a few descriptors, so that a peer sending more than one
  // cannot leave any of them open in this process unseen.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  iovec io{data, size};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
  if (n < 0) {
    if (errno == EINTR) return S_OK;
    if (errno == ECONNRESET || errno == ENOTCONN) return RPC_E_DISCONNECTED;
    return HResultFromErrno(errno);
  }
  for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
    // The payload length gives the count: two descriptors add 8 bytes to CMSG_LEN(0), and 8 / 4 is
    // 2.
    const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
      // Owned from here on, so a descriptor not moved out below is closed as the iteration ends. A
      // `descriptor` that already holds an open file keeps it.
      File received_fd(fd);
      if (descriptor != nullptr && descriptor->Descriptor() < 0)
        *descriptor = std::move(received_fd);
    }
  }
  if (n == 0) return RPC_E_DISCONNECTED;
  *received = static_cast<std::size_t>(n);
  return S_OK;
}

HRESULT UnixSocket::ReceiveExact(void* data, std::size_t size, int timeout_ms, File* descriptor) {
  if (!valid()) return RPC_E_DISCONNECTED;
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    std::size_t n = 0;
    const HRESULT hr = ReceiveOnce(p, size, timeout_ms, descriptor, &n);
    // Pieces received before the failure are already gone from the stream, so the same message
    // cannot be asked for again from its start.
    if (Failed(hr)) return hr;
    p += n;
    size -= n;
  }
  return S_OK;
}

HRESULT UnixSocket::ReceiveSome(void* data, std::size_t size, int timeout_ms,
                                std::size_t* received) {
  *received = 0;
  if (!valid()) return RPC_E_DISCONNECTED;
  // ReceiveOnce takes 0 bytes from recvmsg for the end of the stream, so an empty request must not
  // reach it.
  if (size == 0) return S_OK;
  while (*received == 0) {
    const HRESULT hr =
        ReceiveOnce(static_cast<std::uint8_t*>(data), size, timeout_ms, nullptr, received);
    if (Failed(hr)) return hr;
  }
  return S_OK;
}

void UnixSocket::Shutdown() {
  // Only shut down, not closed: a thread still blocked on fd_ wakes up, and the number cannot be
  // reused under it.
  if (valid()) ::shutdown(fd_, SHUT_RDWR);
}

UnixListener::~UnixListener() {
  if (fd_ >= 0 && !path_.empty()) ::unlink(path_.c_str());
  CloseFd(&fd_);
  CloseFd(&wake_[0]);
  CloseFd(&wake_[1]);
}

HRESULT UnixListener::Listen(const std::u16string& text_path, UnixListener* listener) {
  const std::string path = ToUtf8(text_path);
  sockaddr_un address;
  if (!FillAddress(path, &address)) return E_INVALIDARG;
  // Still true after Shutdown, which leaves fd_ set: a listener serves one successful Listen in
  // its life.
  if (listener->fd_ >= 0) return E_UNEXPECTED;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HResultFromErrno(errno);
  // The folder is already private; fchmod before bind keeps the socket file
  // itself from ever being reachable by others even if it were not.
  ::fchmod(fd, 0600);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    return HResultFromErrnoForPath(error, path);
  }
  ::chmod(path.c_str(), 0600);
  if (::pipe2(listener->wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    ::close(fd);
    return HResultFromErrno(error);
  }
  // Stored only after every step has succeeded, so a failed Listen leaves nothing for the
  // destructor to unlink or close.
  listener->fd_ = fd;
  listener->path_ = path;
  return S_OK;
}

HRESULT UnixListener::Accept(UnixSocket* socket) {
  if (fd_ < 0) return E_ABORT;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return HResultFromErrno(errno);
    }
    // Checked before accepting, so Shutdown wins over a connection already waiting. The byte is
    // never read from the pipe, so every later Accept aborts here too.
    if (fds[1].revents != 0) return E_ABORT;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return HResultFromErrno(errno);
    }
    *socket = UnixSocket(fd);
    return S_OK;
  }
}

void UnixListener::Shutdown() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    // Keeps the destructor, or a second Shutdown, from removing a file that someone else has since
    // created at the same path.
    path_.clear();
  }
  if (wake_[1] >= 0) {
    const char byte = 1;
    // The result can be ignored: the pipe does not block, and if it is full, earlier bytes already
    // keep Accept awake.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
  }
}

}  // namespace velmora::platform
