/*
 * Reads one frame from a socket: a 4-byte length prefix, checked against the caller's limit before
 * any body memory is reserved, then the body, which is decoded only once complete.
 */
#include "platform/data_object_channel.h"

#include <algorithm>
#include <vector>

namespace velmora::platform {
namespace {

constexpr std::size_t kReceivePiece = 64 * 1024;

}  // namespace

HRESULT ReceiveFrame(UnixSocket& socket, std::uint32_t max_length, int timeout_ms,
                     wire::Frame* frame, UniqueFd* descriptor) {
  std::uint8_t prefix[4];
  // A descriptor travels with the first byte of its frame.
  HRESULT hr = socket.ReceiveExact(prefix, sizeof(prefix), timeout_ms, descriptor);
  if (Failed(hr)) return hr;
  std::uint32_t length = 0;
  if (!wire::DecodeFrameLength(std::span<const std::uint8_t, 4>(prefix), &length) ||
      length > max_length) {
    return kHrInvalidData;
  }
  std::vector<std::uint8_t> body;
  while (body.size() < length) {
    // A body of 150000 bytes arrives as pieces of 65536, 65536 and 18928. Each piece gets the full
    // timeout_ms anew, so the limit is not one for the whole frame.
    const std::size_t piece = std::min<std::size_t>(kReceivePiece, length - body.size());
    const std::size_t at = body.size();
    body.resize(at + piece);
    hr = socket.ReceiveExact(body.data() + at, piece, timeout_ms, descriptor);
    if (Failed(hr)) return hr;
  }
  return wire::DecodeFrameBody(body, frame) ? S_OK : kHrInvalidData;
}

}  // namespace velmora::platform
