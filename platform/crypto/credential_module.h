// The sealed secrets (credential.h) as a plug-in module of the project's
// own, for the transfer-helper: only a link drop seals or opens its retry
// credential, and OpenSSL's libcrypto, mapped and relocated at every start,
// would otherwise cost a drop of files about as much time as the rest of
// the helper's start together.
//
// The module `velmora-credential.so` holds credential_linux.cc (with the
// error conversion it uses) and exports one function, kCredentialEntry,
// which returns the table below. A program linked with
// velmora_platform_crypto_plugin opens it by its full path beside its
// executable at the first call and keeps it open; a module that is missing,
// fails to load or was built from another tree makes every call fail with
// E_FAIL (and IsOwnedRegularFile answer false).
//
// Module and program are built together from this tree with one compiler
// and standard library, so the table passes C++ types as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hresult.h"

namespace velmora::platform {

inline constexpr char kCredentialModule[] = "velmora-credential.so";
inline constexpr char kCredentialEntry[] = "VelmoraCredentialTable";
inline constexpr std::uint32_t kCredentialTableVersion = 2;

struct CredentialTable {
  std::uint32_t version;
  std::uint32_t size;  // sizeof(CredentialTable) where the module was built
  HRESULT (*seal)(std::string_view plain, std::string_view description, std::string* sealed);
  HRESULT (*open)(std::string_view sealed, std::string_view description, std::string* plain);
  HRESULT (*write_private_file)(const std::u16string& path, std::string_view bytes);
  bool (*is_owned_regular_file)(const std::u16string& path);
};

}  // namespace velmora::platform
