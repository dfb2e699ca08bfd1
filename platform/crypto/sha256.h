// SHA-256 through the system's crypto library (OpenSSL EVP), for the keys
// of the preview cache. The digest is the caller's; nothing is kept between
// calls, so it is thread-safe. A failure (the provider cannot be set up)
// comes back as an HRESULT with an all-zero digest, never as an exception.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/hresult.h"

namespace velmora::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// E_OUTOFMEMORY when the hash context cannot be had, E_FAIL when the
// provider cannot be set up or a step fails; the digest is then all zero
// bytes.
HRESULT Sha256(std::string_view bytes, Sha256Digest* digest);

}  // namespace velmora::platform
