// The candidate-group pass of the file-list adapter. A web picture can
// arrive as several files that stand for one picture: a small temporary copy
// in the source's folder, a larger one the source writes into the target
// folder during the drop, copies named "x (2).jpg". The pass groups the
// entries by canonical name, waits until every member is readable, adds
// target-folder files the source wrote during the drop, ranks each group so
// that the most pixels win (then the most bytes), and tells the winner which
// target-folder file its copy replaces and which ones to delete once it is
// saved. Losers are deselected and get no item.
//
// A target-folder file that lay there unchanged before the batch (in the
// batch's first snapshot with the same times and size, and created before
// the request file) is never made a replacement or a loser: it is the
// user's, not the source's. Nor is a file another batch landed: the scan
// leaves it out, and listed, it is never replaced or deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transfer/adapters/filelist/file_list.h"
#include "transfer/landing/file_names.h"
#include "transfer/request.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {

struct CandidateGroupInputs {
  std::u16string SourceUrl;
  FolderSnapshot Snapshot;                        // the target folder when the adapter started
  std::uint64_t RequestCreated = 0;               // FILETIME; 0 when unknown
  const FolderSnapshot* BatchSnapshot = nullptr;  // the target folder before the take-over
};

// Runs the pass over `entries` (appending the scan's finds); may set the
// batch status "Receiving" while it waits.
void RunCandidateGroups(const Request& request, StateWriter& writer, DropFileList& entries,
                        const CandidateGroupInputs& inputs);

}  // namespace velmora::transfer
