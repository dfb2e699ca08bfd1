// The file-list adapter: lands the files of a CF_HDROP drop. Asynchronous
// sources (a browser, a mail client) list files they keep in a temporary
// folder of their own, or that they are still writing, sometimes straight
// into the target folder. A listed file outside the target folder is copied
// through a part file; one inside it is waited for and adopted as it is,
// never copied. Before that, files that stand for one picture are grouped
// and only the best of each group becomes an item (candidate_groups.h).
// Saved pictures are registered in the reconcile context for the batch
// run's watch for late copies.
//
// A listed file is only ever read. The only target-folder files this adapter
// replaces or deletes are those the grouping ties to this drop: new since the
// folder was first seen, or created after the request file, and matched by
// canonical name. A file that lay unchanged in the target folder before the
// batch is never replaced or deleted, also when its name matches.
//
// Runs on the batch thread; the batch run owns every argument.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "dataobject/data_object.h"
#include "platform/hresult.h"
#include "transfer/adapters/images/reconcile_records.h"
#include "transfer/request.h"
#include "transfer/state/state_writer.h"

namespace velmora::transfer {

// One listed file (or one the grouping found in the target folder).
struct DropFileEntry {
  std::u16string SourcePath;               // as listed
  std::u16string LeafName;                 // file-name part of SourcePath
  std::u16string TargetName;               // the item's name; the grouping may change it
  std::u16string ReplacePath;              // target-folder file the copy replaces
  std::vector<std::u16string> LoserPaths;  // target-folder files deleted after saving
  std::uint64_t Size = 0;
  bool HasSize = false;
  bool IsDirectory = false;
  bool InTempFolder = false;
  bool InTargetFolder = false;
  bool Waited = false;  // a readiness wait ran during grouping
  bool Ready = false;   // ... and succeeded
  HRESULT WaitResult = S_OK;
  ImageQuality Quality;
  bool Selected = true;  // becomes an item
};

// The entries of one drop, in the list's order. A deque, so that each entry
// can be let go from the front once it has landed: the list of a drop of
// 100,000 files is as large as its state file.
using DropFileList = std::deque<DropFileEntry>;

// Lands the listed files. S_OK when something was saved, else E_FAIL; the
// GetData failure when there is no file list (then nothing else happens),
// 0x8007000D when the list block is malformed.
HRESULT ExtractHDrop(const Request& request, dataobject::DataObject& data, StateWriter& writer,
                     std::int32_t& saved, std::int32_t& failed, ImageReconcileContext& context);

// Deletes the entry's LoserPaths in order, skipping `kept_path` and paths
// already gone; the first failing deletion is returned at once and the rest
// are left alone.
HRESULT DeleteLoserFiles(const DropFileEntry& entry, std::u16string_view kept_path);

}  // namespace velmora::transfer
