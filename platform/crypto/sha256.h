// SHA-256 through the system's crypto library (OpenSSL EVP).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velmora::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// False when the hash provider cannot be set up or a step fails; the digest
// is then all zero bytes.
bool Sha256(std::string_view bytes, Sha256Digest* digest);

}  // namespace velmora::platform
