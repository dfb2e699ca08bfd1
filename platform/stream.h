// A readable byte stream with the read semantics the transfer-helper relies
// on: a read returns S_OK with bytes, S_FALSE with the last bytes (possibly
// none) at the end of the stream, or a failure HRESULT.
//
// Streams come from the dropped data object (read piecewise over its socket)
// and from tests. The caller owns the stream; Read is not thread-safe.
#pragma once

#include <cstdint>

#include "platform/files.h"
#include "platform/hresult.h"

namespace velmora::platform {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads up to `size` bytes into `buffer`; `*read` receives the count
  // delivered (0 on failure).
  virtual HRESULT Read(void* buffer, std::uint32_t size, std::uint32_t* read) = 0;

  // Moves up to `size` bytes straight into `file` at its position, with the
  // read semantics above (`*written` is what reached the file). A stream
  // that can do so without a buffer of the caller's (a pipe spliced into
  // the file) overrides this; the others answer E_NOTIMPL and are Read.
  virtual HRESULT ReadToFile(File& file, std::uint32_t size, std::uint32_t* written) {
    (void)file;
    (void)size;
    *written = 0;
    return E_NOTIMPL;
  }
};

}  // namespace velmora::platform
