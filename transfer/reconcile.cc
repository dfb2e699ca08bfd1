#include "transfer/reconcile.h"

namespace velmora::transfer {

void CollectReconcilePlans(StateWriter&, ImageReconcileContext&) {}

bool ReconcileDelayedImages(const Request&, StateWriter&, ImageReconcileContext&, std::int32_t&) {
  return true;
}

}  // namespace velmora::transfer
