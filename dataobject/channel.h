// Whole frames of the data-object protocol over a Unix socket, for both
// sides. A frame's body is read in pieces and grown only as bytes arrive, so
// a length prefix alone never costs memory.
#pragma once

#include <cstdint>
#include <vector>

#include "dataobject/wire.h"
#include "platform/hresult.h"
#include "platform/unix_socket.h"

namespace velmora::dataobject {

// Reads one frame. A length above `max_length` or a body that does not decode
// is 0x8007000D; a closed peer RPC_E_DISCONNECTED; a silent one kHrTimeout.
// A descriptor sent with the frame goes to `descriptor`, else it is closed.
HRESULT ReceiveFrame(platform::UnixSocket& socket, std::uint32_t max_length, int timeout_ms,
                     wire::Frame* frame, platform::File* descriptor = nullptr);

// The frames one connection sends, read through a buffer: a receive takes
// whatever has arrived, so a frame's length and body, and frames sent close
// together (a stream's release and the next request), cost one system call
// rather than two each. For the side that is sent no descriptors: any that
// come are closed. The buffer grows only as bytes arrive, to at most one
// frame of `max_length`. Results as ReceiveFrame's.
class FrameReader {
 public:
  FrameReader(platform::UnixSocket& socket, std::uint32_t max_length)
      : socket_(socket), max_length_(max_length) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  HRESULT Next(int timeout_ms, wire::Frame* frame);

 private:
  platform::UnixSocket& socket_;
  const std::uint32_t max_length_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // the first byte not yet taken
  std::size_t end_ = 0;    // one past the last byte received
};

}  // namespace velmora::dataobject
