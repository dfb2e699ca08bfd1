/*
 * Keeps a download address between two runs by sealing it to a file and opening it again. Both
 * directions share one description and one layout, UTF-16LE units ended by a NUL, so a change to
 * either must be made on both sides or stored files can no longer be read. Neither function
 * reports an error: the writer just returns and the reader gives an empty string.
 */
#include "transfer/adapters/url/retry_credential.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypto/credential.h"
#include "platform/text.h"
#include "transfer/batch.h"

namespace velmora::transfer {

void WriteRetryCredential(const std::u16string& url, const std::u16string& retry_path) {
  if (url.empty() || retry_path.empty()) return;
  std::u16string units = url;
  units.push_back(u'\0');
  std::string plain = platform::ToUtf16LeBytes(units);
  std::string sealed;
  if (Failed(platform::SealForUser(plain, kRetryCredentialDescription, &sealed))) return;
  platform::WritePrivateFile(retry_path, sealed);
}

std::u16string ReadRetryCredential(const Request& request) {
  if (request.RetryPath.empty()) return {};
  // A file of someone else's is never taken as ours, whatever it holds.
  if (!platform::IsOwnedRegularFile(request.RetryPath)) return {};
  std::vector<std::uint8_t> bytes;
  if (!ReadFileBytes(request.RetryPath, &bytes)) return {};
  std::string plain;
  const std::string_view sealed(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (Failed(platform::OpenSealedForUser(sealed, kRetryCredentialDescription, &plain))) return {};
  if (plain.size() < 2) return {};
  // Clearing the lowest bit drops an odd last byte, so 7 bytes are read as 6, three whole units.
  std::u16string units = platform::FromUtf16LeBytes(plain.substr(0, plain.size() & ~size_t{1}));
  const size_t nul = units.find(u'\0');
  if (nul != std::u16string::npos) units.resize(nul);
  return units;
}

}  // namespace velmora::transfer
