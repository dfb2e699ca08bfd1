// The records that carry saved pictures from the adapters and the batch run
// to the delayed-image reconciliation.
//
// The batch run owns the one ImageReconcileContext of a batch on its stack:
// its Snapshot is the target folder as it was before the data object was
// taken over; its Plans are appended by the file-list adapter and by
// CollectReconcilePlans, and read and updated by ReconcileDelayedImages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transfer/landing/file_names.h"

namespace velmora::transfer {

// The pixel size of a picture; all zero (and Valid false) when it could not
// be measured. Comparisons use Valid and Pixels only.
struct ImageQuality {
  bool Valid = false;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint64_t Pixels = 0;
};

// One saved picture that a late copy may still replace.
struct ImageReconcilePlan {
  std::uint64_t ItemIndex = 0;
  std::u16string ItemId;
  std::u16string CanonicalName;
  std::u16string Path;
  std::u16string SourceUrl;
  ImageQuality Quality;
  std::uint64_t Size = 0;
};

struct ImageReconcileContext {
  FolderSnapshot Snapshot;  // PathKey -> entry, before the take-over
  std::vector<ImageReconcilePlan> Plans;
};

}  // namespace velmora::transfer
