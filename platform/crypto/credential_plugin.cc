// credential.h for programs that load it on first use, from the module
// beside the executable (credential_module.h).
#include "platform/crypto/credential.h"
#include "platform/crypto/credential_module.h"
#include "platform/shared_library.h"

namespace velmora::platform {
namespace {

// Yields the module's function table, or null when it cannot be had; each wrapper below must test
// for null before calling through it.
const CredentialTable* Credentials() {
  return KeptModuleTable<CredentialTable>(kCredentialModule, kCredentialEntry,
                                          kCredentialTableVersion);
}

}  // namespace

HRESULT SealForUser(std::string_view plain, std::string_view description, std::string* sealed) {
  // Cleared before the lookup, so the caller finds no stale bytes in the output even when the
  // module's own function is never reached.
  sealed->clear();
  const CredentialTable* table = Credentials();
  return table != nullptr ? table->seal(plain, description, sealed) : E_FAIL;
}

HRESULT OpenSealedForUser(std::string_view sealed, std::string_view description,
                          std::string* plain) {
  // As in SealForUser, the output is emptied first, so a failed lookup leaves no earlier plain
  // text behind.
  plain->clear();
  const CredentialTable* table = Credentials();
  return table != nullptr ? table->open(sealed, description, plain) : E_FAIL;
}

HRESULT WritePrivateFile(const std::u16string& path, std::string_view bytes) {
  const CredentialTable* table = Credentials();
  return table != nullptr ? table->write_private_file(path, bytes) : E_FAIL;
}

bool IsOwnedRegularFile(const std::u16string& path) {
  const CredentialTable* table = Credentials();
  // A false answer can also mean that the table was unavailable, not only that the file failed the
  // test.
  return table != nullptr && table->is_owned_regular_file(path);
}

}  // namespace velmora::platform
