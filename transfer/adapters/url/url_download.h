// The URL adapter: downloads the one resource of a "Url" drop (its address
// read from the data object) or of a "UrlRetry" run (its address read back
// from the retry credential, with no data object), anonymously, through a
// part file, and gives the saved file its zone mark.
//
// The item moves Preparing -> Connecting -> Receiving -> Finalizing ->
// Completed (or NeedsAttention, Failed, Cancelled). At most two downloads of
// the user's session fetch from one host at a time. Runs on the batch
// thread; the batch run owns every argument.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dataobject/data_object.h"
#include "platform/hresult.h"
#include "transfer/request.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {

inline constexpr char kDownloadUserAgent[] = "Velmora/0.9.0";
inline constexpr int kMaxRedirects = 10;

// `data` is null for "UrlRetry"; `url` is empty for "Url". S_OK when the file
// was saved (also when its zone mark failed), else the first failure.
HRESULT ExtractUrl(const Request& request, dataobject::DataObject* data, const std::u16string& url,
                   StateWriter& writer, std::int32_t& saved, std::int32_t& failed);

// The Content-Length value as a number: the trimmed text must be decimal
// digits only, consumed entirely, and at most 2^63 - 1. -1 otherwise.
std::int64_t ParseContentLength(std::u16string_view text);

// The text of a header value's bytes: UTF-8 when they are valid UTF-8, else
// one unit per byte (Latin-1), up to the first NUL.
std::u16string HeaderText(std::string_view bytes);

}  // namespace velmora::transfer
