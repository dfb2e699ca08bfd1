/*
 * Splits a socket's byte stream into frames, each a four-byte length followed by that many bytes
 * of body. ReceiveFrame keeps nothing between calls and reads exactly one frame, while
 * FrameReader::Next may receive past a frame's end and keeps the surplus for later calls. Both
 * check the length against the limit before making room for the body.
 */
#include "dataobject/channel.h"

#include <algorithm>
#include <vector>

namespace velmora::dataobject {
namespace {

constexpr std::size_t kReceivePiece = 64 * 1024;

}  // namespace

HRESULT ReceiveFrame(platform::UnixSocket& socket, std::uint32_t max_length, int timeout_ms,
                     wire::Frame* frame, platform::File* descriptor) {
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
    // A length of 150000 is read as 65536, 65536 and 18928 bytes, and each piece gets the full
    // `timeout_ms` afresh.
    const std::size_t piece = std::min<std::size_t>(kReceivePiece, length - body.size());
    const std::size_t at = body.size();
    body.resize(at + piece);
    hr = socket.ReceiveExact(body.data() + at, piece, timeout_ms, descriptor);
    if (Failed(hr)) return hr;
  }
  return wire::DecodeFrameBody(body, frame) ? S_OK : kHrInvalidData;
}

HRESULT FrameReader::Next(int timeout_ms, wire::Frame* frame) {
  for (;;) {
    const std::size_t held = end_ - start_;
    std::size_t needed = 4;
    if (held >= 4) {
      std::uint32_t length = 0;
      if (!wire::DecodeFrameLength(std::span<const std::uint8_t, 4>(&buffer_[start_], 4),
                                   &length) ||
          length > max_length_) {
        return kHrInvalidData;
      }
      needed = 4 + static_cast<std::size_t>(length);
      if (held >= needed) {
        const std::span<const std::uint8_t> body(&buffer_[start_ + 4], length);
        // Taken before decoding, so a body that does not decode is still consumed.
        start_ += needed;
        if (start_ == end_) start_ = end_ = 0;
        return wire::DecodeFrameBody(body, frame) ? S_OK : kHrInvalidData;
      }
    }
    // Room for the rest of this frame, but never more than one piece
    // beyond what has arrived.
    if (start_ > 0) {
      // The unread bytes move to the front; copying forwards is sound on overlap because the
      // target lies before the source.
      std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
      start_ = 0;
      end_ = held;
    }
    constexpr std::size_t kSmallestBuffer = 4096;  // a few whole requests
    // With 4 bytes held of a 200004-byte frame this gives 65540. It always exceeds `held`, so the
    // receive below has space to fill.
    const std::size_t room = std::max(std::min(needed, held + kReceivePiece), kSmallestBuffer);
    if (buffer_.size() < room) buffer_.resize(room);
    std::size_t received = 0;
    const HRESULT hr =
        socket_.ReceiveSome(buffer_.data() + end_, buffer_.size() - end_, timeout_ms, &received);
    // Bytes already held stay in the buffer, so a call after a timeout resumes the partial frame.
    if (Failed(hr)) return hr;
    end_ += received;
  }
}

}  // namespace velmora::dataobject
