// The retry credential: the address of a URL drop, kept sealed for the
// current user at RetryPath so that a later "UrlRetry" run can fetch it again
// without the data object of the first drop.
//
// The host chooses RetryPath and owns the file's lifetime; the helper writes
// (and overwrites) it and never deletes it. Only the same user can open it,
// and a file with any byte altered opens to nothing.
#pragma once

#include <string>

#include "transfer/request.h"

namespace velmora::transfer {

// The description bound into every sealed credential.
inline constexpr char kRetryCredentialDescription[] = "Velmora URL retry";

// Seals `url` (UTF-16LE units plus a NUL unit) and writes it over
// `retry_path` (mode 0600, through a temporary name). Silent: any failure
// just leaves nothing new stored.
void WriteRetryCredential(const std::u16string& url, const std::u16string& retry_path);

// The address stored at the request's RetryPath, or empty when there is none
// this user can open: missing, empty, too large, altered, sealed by another
// user, or a file another user owns.
std::u16string ReadRetryCredential(const Request& request);

}  // namespace velmora::transfer
