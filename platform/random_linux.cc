/*
 * Fills buffers from the kernel's random generator and builds GUIDs on top of that, with a
 * separate formatter that prints the bytes in storage order.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/random.h"

namespace velmora::platform {

HRESULT RandomBytes(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // One call may deliver fewer bytes than asked, so the loop advances by what arrived.
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return HResultFromErrno(errno);
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return S_OK;
}

HRESULT NewGuid(Guid* guid) {
  const HRESULT hr = RandomBytes(guid->data(), guid->size());
  if (Failed(hr)) return hr;
  (*guid)[6] = static_cast<std::uint8_t>(((*guid)[6] & 0x0F) | 0x40);  // version 4
  (*guid)[8] = static_cast<std::uint8_t>(((*guid)[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return S_OK;
}

std::u16string GuidText(const Guid& guid) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string text;
  text.reserve(36);
  for (std::size_t i = 0; i < guid.size(); ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping; 32 digits plus 4 hyphens fill the
    // 36 reserved units.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back(u'-');
    text.push_back(kHex[guid[i] >> 4]);
    text.push_back(kHex[guid[i] & 0x0F]);
  }
  return text;
}

}  // namespace velmora::platform
