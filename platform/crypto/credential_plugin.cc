// credential.h for programs that load it on first use, from the module
// beside the executable (credential_module.h).
#include "platform/crypto/credential.h"
#include "platform/crypto/credential_module.h"
#include "platform/paths.h"
#include "platform/process/child_process.h"
#include "platform/shared_library.h"
#include "platform/text.h"

namespace velmora::platform {
namespace {

struct Module {
  SharedLibrary library;
  const CredentialTable* table = nullptr;
};

Module* OpenModule() {
  auto* module = new Module;
  if (Failed(module->library.Open(JoinPath(ExecutableFolder(), FromUtf8(kCredentialModule))))) {
    return module;
  }
  using Entry = const CredentialTable* (*)();
  const auto entry = reinterpret_cast<Entry>(module->library.Symbol(kCredentialEntry));
  const CredentialTable* table = entry != nullptr ? entry() : nullptr;
  if (table != nullptr && table->version == kCredentialTableVersion &&
      table->size == sizeof(CredentialTable)) {
    module->table = table;
  }
  return module;
}

// Opened by the first call and kept for the rest of the process, as a
// library linked in would be.
const CredentialTable* Credentials() {
  static Module* const module = OpenModule();
  return module->table;
}

}  // namespace

HRESULT SealForUser(std::string_view plain, std::string_view description, std::string* sealed) {
  sealed->clear();
  const CredentialTable* table = Credentials();
  return table != nullptr ? table->seal(plain, description, sealed) : E_FAIL;
}

HRESULT OpenSealedForUser(std::string_view sealed, std::string_view description,
                          std::string* plain) {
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
  return table != nullptr && table->is_owned_regular_file(path);
}

}  // namespace velmora::platform
