// Secrets that only the current user can read back: the retry credential of
// URL drops is sealed here before it touches the disk.
//
// Sealing is AES-256-GCM under a per-user key kept in $XDG_DATA_HOME/velmora
// (else ~/.local/share/velmora): a 32-byte file of mode 0600 in a folder of
// mode 0700, both refused when another user owns them or group or others may
// reach them. The key is made on first use and published with a link that
// never replaces, so processes that start together agree on one key. The
// description is bound as associated data: a sealed blob opens only with the
// same description, and any altered byte is refused.
//
// Sealed layout (little-endian, versioned): "VLRC", version byte 1, a 12-byte
// random nonce, the ciphertext, the 16-byte tag.
#pragma once

#include <string>
#include <string_view>

#include "platform/hresult.h"

namespace velmora::platform {

// Seals `plain` for the current user. Fails when the key cannot be had or
// made (E_ACCESSDENIED for a key or folder that is not private) or when
// the cipher fails.
HRESULT SealForUser(std::string_view plain, std::string_view description, std::string* sealed);

// Opens what SealForUser produced. A blob sealed under another key, altered,
// truncated or of another layout fails with 0x8007000D; `*plain` is then empty.
HRESULT OpenSealedForUser(std::string_view sealed, std::string_view description,
                          std::string* plain);

// Writes `bytes` to `path` as a file of mode 0600 that only this user can
// read: a temporary name in the same folder, flushed, then renamed over
// `path`, then the folder flushed (ReplaceWithPrivateFile of files.h).
// Nothing is left behind on failure.
HRESULT WritePrivateFile(const std::u16string& path, std::string_view bytes);

// True when `path` is a regular file (not a symlink) owned by this user.
bool IsOwnedRegularFile(const std::u16string& path);

}  // namespace velmora::platform
