// Random identifiers from the kernel's random source (getrandom). Nothing is
// seeded or cached in the process, so two helper processes never share a
// sequence. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/hresult.h"

namespace velmora::platform {

using Guid = std::array<std::uint8_t, 16>;

// Fills `size` bytes of `buffer`; blocks only until the kernel pool is first
// initialised after boot. Fails with the errno HRESULT of getrandom.
HRESULT RandomBytes(void* buffer, std::size_t size);

// A random (version 4, RFC 4122 variant) GUID.
HRESULT NewGuid(Guid* guid);

// The registry text form without braces: 8-4-4-4-12 upper-case hexadecimal
// digits, 36 characters, bytes in their stored order.
std::u16string GuidText(const Guid& guid);

}  // namespace velmora::platform
