// The entry of the credential module: the functions of credential.h as
// credential_linux.cc defines them inside the module, whose other symbols
// are all hidden.
#include "platform/crypto/credential_module.h"

#include "platform/crypto/credential.h"

namespace velmora::platform {
namespace {

const CredentialTable kTable = {
    kCredentialTableVersion, sizeof(CredentialTable), &SealForUser,
    &OpenSealedForUser,      &WritePrivateFile,       &IsOwnedRegularFile};

}  // namespace
}  // namespace velmora::platform

extern "C" __attribute__((visibility("default"))) const velmora::platform::CredentialTable*
VelmoraCredentialTable() {
  return &velmora::platform::kTable;
}
