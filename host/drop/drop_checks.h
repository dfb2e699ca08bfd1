// What `velmora-host drop` checks before any helper starts, so that a slip
// in the command line is told in one line that says what is wrong and what
// to do, instead of as a helper that ended without a state.
#pragma once

#include <string>

#include "host/serving/offers.h"
#include "host/serving/state_file.h"

namespace velmora::host {

// The folder given to --into exists and is a folder. False, with `*problem`
// saying which and what to do, otherwise.
bool CheckTargetFolder(const std::string& into, std::string* problem);

// --retry names a credential file that a retry drop (no --url) can read,
// or a place in an existing folder where a link drop can store one. False,
// with `*problem` set, otherwise.
bool CheckRetryFile(const MediaDrop& media, std::string* problem);

// A note when the helper is bound to refuse the link as given: no http:// or
// https:// in front, or plain http without --allow-http. Empty otherwise.
// Only a note: the helper's own refusal still runs, and tests rely on it.
std::string UrlNote(const MediaDrop& media);

// After a retry drop without --allow-http whose link the helper refused: a
// note that a plain http link needs --allow-http too (the address is sealed
// in the credential, so the host cannot tell before). Empty otherwise.
std::string RefusedRetryNote(const MediaDrop& media, const StateFile& state);

}  // namespace velmora::host
