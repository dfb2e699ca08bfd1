// The image adapter: lands one in-memory picture of a "Png", "DibV5" or
// "Dib" drop as a PNG file. Runs on the batch thread; the batch run owns
// every argument.
//
// Not built yet: it returns E_NOTIMPL and touches nothing.
#pragma once

#include <cstdint>

#include "platform/data_object.h"
#include "platform/hresult.h"
#include "transfer/request.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {

HRESULT ExtractImage(const Request& request, platform::DataObject& data, StateWriter& writer,
                     std::int32_t& saved, std::int32_t& failed);

}  // namespace velmora::transfer
