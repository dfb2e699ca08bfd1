// Unix-domain stream sockets for the dropped-data-object protocol: the
// client's connection and the serving side's listener.
//
// Each object owns its descriptor (close-on-exec) and closes it when
// destroyed; a listener also removes its socket file. Errors come back as
// HRESULT values: a peer that has closed or reset the connection is
// RPC_E_DISCONNECTED, a deadline that passed is HRESULT_FROM_WIN32
// (ERROR_TIMEOUT). Shutdown may be called from another thread to wake a
// thread blocked in Receive or Accept; everything else is for one thread.
// Socket paths are UTF-16 like every path platform/ takes; the bytes sent
// and received are bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "platform/hresult.h"

namespace velmora::platform {

constexpr HRESULT kHrTimeout = HResultFromWin32(win32::kTimeout);

// No deadline: wait until the peer answers, closes or Shutdown is called.
constexpr int kNoTimeout = -1;

class UnixSocket {
 public:
  UnixSocket() = default;
  explicit UnixSocket(int fd) : fd_(fd) {}
  ~UnixSocket();
  UnixSocket(UnixSocket&& other) noexcept;
  UnixSocket& operator=(UnixSocket&& other) noexcept;
  UnixSocket(const UnixSocket&) = delete;
  UnixSocket& operator=(const UnixSocket&) = delete;

  // Connects to the socket file at `path` (at most 107 bytes as UTF-8,
  // else E_INVALIDARG). A missing
  // file or a socket nobody listens on is CO_E_OBJNOTCONNECTED. The connect
  // and every later send give up after `send_timeout_ms` (kHrTimeout), so a
  // live server that stopped accepting or reading cannot hold us.
  static HRESULT Connect(const std::u16string& path, int send_timeout_ms, UnixSocket* socket);

  bool valid() const { return fd_ >= 0; }

  // The uid of the process at the other end, from the kernel.
  HRESULT PeerUid(std::uint32_t* uid) const;

  // Sends every byte; never raises SIGPIPE.
  HRESULT SendAll(const void* data, std::size_t size);
  // The same, with a copy of `descriptor` attached to the first byte
  // (SCM_RIGHTS).
  HRESULT SendAllWithDescriptor(const void* data, std::size_t size, int descriptor);

  // Receives exactly `size` bytes. `timeout_ms` bounds the wait for each
  // piece of data (kNoTimeout: no bound). End of stream before `size` bytes
  // is RPC_E_DISCONNECTED. A descriptor that came with the bytes is handed
  // to `descriptor` (the first one; others, and all when `descriptor` is
  // null, are closed at once).
  HRESULT ReceiveExact(void* data, std::size_t size, int timeout_ms, File* descriptor = nullptr);

  // Receives what has arrived: at least one byte and at most `size`, in
  // one receive after the same wait as ReceiveExact's for a piece. End of
  // stream is RPC_E_DISCONNECTED. Descriptors that came with the bytes are
  // closed.
  HRESULT ReceiveSome(void* data, std::size_t size, int timeout_ms, std::size_t* received);

  // Ends both directions; a blocked ReceiveExact returns at once.
  void Shutdown();

 private:
  // One wait (unless kNoTimeout) and one recvmsg; 0 bytes with S_OK after
  // EINTR, RPC_E_DISCONNECTED at the end of the stream.
  HRESULT ReceiveOnce(std::uint8_t* data, std::size_t size, int timeout_ms, File* descriptor,
                      std::size_t* received);

  int fd_ = -1;
};

class UnixListener {
 public:
  UnixListener() = default;
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  // Creates and listens on a new socket file at `path` (at most 107 bytes as
  // UTF-8), mode 0600. An existing file at the path is an error, never
  // replaced.
  static HRESULT Listen(const std::u16string& path, UnixListener* listener);

  // Waits for the next connection. After Shutdown it fails with E_ABORT.
  HRESULT Accept(UnixSocket* socket);

  // Stops accepting and wakes a blocked Accept; the socket file is removed
  // so that later connects fail at once.
  void Shutdown();

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe: Shutdown writes, Accept polls
  std::string path_;        // as bytes, for the unlink
};

// The uid of this process.
std::uint32_t CurrentUid();

}  // namespace velmora::platform
