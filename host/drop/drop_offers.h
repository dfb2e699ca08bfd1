// What `velmora-host drop` checks and offers before any helper starts: the
// target folder, the retry credential, the link and the picture are looked
// at first, so that a slip is told in one line that says what is wrong and
// what to do, instead of as a helper that failed every item; then the
// options become the offers of the drop, bent by the fault options.
#pragma once

#include <string>
#include <vector>

#include "host/drop/drop_options.h"
#include "host/serving/offers.h"
#include "host/serving/state_file.h"

namespace velmora::host {

// The folder given to --into exists, is a folder, and a file can be made
// in it. False, with `*problem` saying which and what to do, otherwise.
bool CheckTargetFolder(const std::string& into, std::string* problem);

// --retry names a credential file that a retry drop (no --url) can read,
// or a place in an existing folder where a link drop can store one.
bool CheckRetryFile(const MediaDrop& media, std::string* problem);

// The link is one the helper takes: https://, or http:// with --allow-http.
bool CheckUrl(const MediaDrop& media, std::string* problem);

// The offers of the virtual files, the source page, the link and the
// picture, with the faults applied. False, with `*problem`, when a file
// cannot be read or a --png is not a PNG (unless --unchecked).
bool PlanDropOffers(const DropOptions& options, std::vector<FormatOffer>* offers,
                    std::string* problem);

// After a retry drop without --allow-http whose link the helper refused: a
// note that a plain http link needs --allow-http too (the address is sealed
// in the credential, so the host cannot tell before). Empty otherwise.
std::string RefusedRetryNote(const MediaDrop& media, const StateSection& item);

}  // namespace velmora::host
