// The URL adapter: downloads the one resource of a "Url" drop (its address
// read from the data object) or of a "UrlRetry" run (its address read back
// from the retry credential, with no data object). Runs on the batch thread;
// the batch run owns every argument.
//
// Not built yet: it returns E_NOTIMPL and touches nothing.
#pragma once

#include <cstdint>
#include <string>

#include "platform/data_object.h"
#include "platform/hresult.h"
#include "transfer/request.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {

// `data` is null for "UrlRetry"; `url` is empty for "Url".
HRESULT ExtractUrl(const Request& request, platform::DataObject* data, const std::u16string& url,
                   StateWriter& writer, std::int32_t& saved, std::int32_t& failed);

}  // namespace velmora::transfer
