// Whole frames of the data-object protocol over a Unix socket, for both
// sides. A frame's body is read in pieces and grown only as bytes arrive, so
// a length prefix alone never costs memory.
#pragma once

#include <cstdint>

#include "platform/data_object_wire.h"
#include "platform/hresult.h"
#include "platform/unix_socket.h"

namespace velmora::platform {

// Reads one frame. A length above `max_length` or a body that does not decode
// is 0x8007000D; a closed peer RPC_E_DISCONNECTED; a silent one kHrTimeout.
// A descriptor sent with the frame goes to `descriptor`, else it is closed.
HRESULT ReceiveFrame(UnixSocket& socket, std::uint32_t max_length, int timeout_ms,
                     wire::Frame* frame, UniqueFd* descriptor = nullptr);

}  // namespace velmora::platform
