// The delayed-image reconciliation that the batch run calls after the
// adapter. A source that drops a web picture may write another copy of it
// into the target folder after the drop operation has ended: larger than the
// thumbnail that was saved, or a plain duplicate, usually under a
// copy-numbered name such as "x (2).jpg". Once the source has been told the
// drop is over, the target folder is watched for 5 seconds; a late file that
// matches a saved picture by canonical name either replaces it in place
// (more pixels, or failing that more bytes) or is deleted.
//
// Only files new or changed since the batch's first snapshot are judged: a
// file that lay unchanged in the target folder before the batch is never
// touched, whatever its name, nor is a file that another batch landed (its
// part file carried that batch's mark). Everything runs on the batch thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/hresult.h"
#include "transfer/adapters/images/reconcile_records.h"
#include "transfer/landing/file_names.h"
#include "transfer/request.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {

inline constexpr std::uint32_t kReconcileWatchMs = 5000;
inline constexpr std::uint32_t kReconcilePassMs = 200;

// Adds a plan (no source URL) for every saved picture item that has none:
// an item whose FinalPath is an existing file with an image name.
void CollectReconcilePlans(StateWriter& writer, ImageReconcileContext& context);

// The files of `target_folder` whose canonical name is that of a plan
// (letter case ignored), PathKey -> entry.
FolderSnapshot SnapshotCandidateFiles(std::u16string_view target_folder,
                                      const std::vector<ImageReconcilePlan>& plans);

// Watches for late copies of the planned pictures for `watch_ms` (returning
// at once without plans); may add to `failed`. True when no failure was
// recorded.
bool ReconcileDelayedImages(const Request& request, StateWriter& writer,
                            ImageReconcileContext& context, std::int32_t& failed,
                            std::uint32_t watch_ms = kReconcileWatchMs);

// Copies the late file over the plan's picture through a replacement part
// file, carries the zone marks over, deletes the late file and, once it is
// gone, updates the plan and the item ("Completed"). Returns the first
// failure, or the internet-zone mark's result.
HRESULT ReplaceReconciledImage(const Request& request, StateWriter& writer,
                               ImageReconcilePlan& plan, const std::u16string& late_path,
                               std::uint64_t late_size, const ImageQuality& late_quality);

}  // namespace velmora::transfer
