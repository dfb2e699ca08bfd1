/*
 * Fills a token from the kernel's random source, looping because one call may return fewer bytes
 * than asked for.
 */
#include <sys/random.h>

#include <cerrno>

#include "dataobject/token.h"
#include "platform/errors.h"

namespace velmora::dataobject {

HRESULT NewDataObjectToken(wire::Token* token) {
  std::size_t filled = 0;
  while (filled < token->size()) {
    const ssize_t n = ::getrandom(token->data() + filled, token->size() - filled, 0);
    if (n < 0) {
      // A signal interrupted the call; ask again.
      if (errno == EINTR) continue;
      return platform::HResultFromErrno(errno);
    }
    filled += static_cast<std::size_t>(n);
  }
  return S_OK;
}

}  // namespace velmora::dataobject
