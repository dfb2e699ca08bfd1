// A readable byte stream with the read semantics the transfer-helper relies
// on: a read returns S_OK with bytes, S_FALSE with the last bytes (possibly
// none) at the end of the stream, or a failure HRESULT.
//
// Streams come from the dropped data object (read piecewise over its socket)
// and from tests. The caller owns the stream; Read is not thread-safe.
#pragma once

#include <cstdint>

#include "platform/hresult.h"

namespace velmora::platform {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads up to `size` bytes into `buffer`; `*read` receives the count
  // delivered (0 on failure).
  virtual HRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* read) = 0;
};

}  // namespace velmora::platform
