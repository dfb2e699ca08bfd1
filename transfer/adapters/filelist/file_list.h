// The file-list adapter: lands the files of a CF_HDROP drop, copying them
// from the source's folders or adopting those the source wrote into the
// target folder itself, and registers saved pictures in the reconcile
// context. Runs on the batch thread; the batch run owns every argument.
//
// Not built yet: it returns E_NOTIMPL and touches nothing.
#pragma once

#include <cstdint>

#include "platform/data_object.h"
#include "platform/hresult.h"
#include "transfer/adapters/images/reconcile_records.h"
#include "transfer/request.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {

HRESULT ExtractHDrop(const Request& request, platform::DataObject& data, StateWriter& writer,
                     std::int32_t& saved, std::int32_t& failed, ImageReconcileContext& context);

}  // namespace velmora::transfer
