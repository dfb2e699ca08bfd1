// The delayed-image reconciliation that the batch run calls after the
// adapter: CollectReconcilePlans registers saved pictures, and
// ReconcileDelayedImages watches the target folder for late copies of them
// once the source has been told that the drop is over.
//
// Both run on the batch thread. Until the reconciliation is built they leave
// the context and the state untouched: no plan is added, nothing is watched.
#pragma once

#include <cstdint>

#include "transfer/adapters/images/reconcile_records.h"
#include "transfer/request.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {

// Adds a plan for every saved picture item that has none.
void CollectReconcilePlans(StateWriter& writer, ImageReconcileContext& context);

// Watches for late copies of the planned pictures; may add to `failed`.
// True when no failure was recorded.
bool ReconcileDelayedImages(const Request& request, StateWriter& writer,
                            ImageReconcileContext& context, std::int32_t& failed);

}  // namespace velmora::transfer
