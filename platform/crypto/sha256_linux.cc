/*
 * Computes a SHA-256 digest in one pass through an EVP context that is freed on every return path.
 */
#include <openssl/evp.h>

#include <memory>

#include "platform/crypto/sha256.h"

namespace velmora::platform {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

HRESULT Sha256(std::string_view bytes, Sha256Digest* digest) {
  digest->fill(0);
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) return E_OUTOFMEMORY;
  unsigned int length = 0;
  // The hash goes into a local first, so a failing step leaves the caller's digest at the zeros
  // set above.
  Sha256Digest out{};
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    return E_FAIL;
  }
  *digest = out;
  return S_OK;
}

}  // namespace velmora::platform
